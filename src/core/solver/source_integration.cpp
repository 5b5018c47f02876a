#include "solver/source_integration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "solver/order_coefficients.hpp"
#include "solver/scattering_source_kernel.hpp"
#include "state/rtutility.hpp"

namespace vrt {

namespace {

// Whether this run has reported a negative root of the water's upward fit.
bool negative_root_reported = false;

// The coefficient sets of the m > 0 steps of each medium (order_coefficients.hpp).
OrderCoefficientSets atmosphere_coefficients, water_coefficients;

// The arrays and counts of one medium (atmosphere or water).
struct Medium {
  int nstream;  // streams, both hemispheres
  int nhalf;    // last down-going stream
  int nlyr;
  const FArray<double, 1>& xj;
  const FArray<double, 1>& wt;
  const FArray<Pixel, 1>& lyr;
  const SlotArray<Matrix44, 4>& pm;
  FArray<Array4, 3>& field;  // radiance of the current order
  FArray<Array4, 3>& src;    // source at every level
  FArray<Array4, 3>& srcb;   // source at each layer's bottom with the layer's optics
  const FArray<double, 2>& expdw;
  const FArray<double, 2>& expup;
  OrderCoefficientSets& coefficients;
  bool water;
};

Medium atmosphere() {
  using namespace rtutility;
  return Medium{nquada, nqdad2,   nalyr,  xja,       wta,       alyr,
                pma,    lspmna,   sourcefa, srcfap,  exptauadw, exptauaup,
                atmosphere_coefficients, false};
}

Medium water() {
  using namespace rtutility;
  return Medium{nquado, nqdod2,   nolyr,  xjo,       wto,       olyr,
                pmo,    lspmno,   sourcefo, srcfop,  exptauodw, exptauoup,
                water_coefficients, true};
}

// Bottom boundary level of layer k: the first level of the next layer, or the
// medium's last level for its last layer.
inline int bottom_level(const Medium& md, int k) {
  return k < md.nlyr ? md.lyr(k).last_level + 1 : md.lyr(k).last_level;
}

// Whether the radiances of the ns streams are finite: a value is infinite
// or NaN exactly when its exponent bits are all set, a test that the
// components take side by side.
bool finite_radiances(const Array4* f, int ns) {
  constexpr std::uint64_t exponent = 0x7ff0000000000000u;
  std::uint64_t bad = 0;
  const double* x = f[0].s;
  for (int e = 0; e < 4 * ns; ++e)
    bad |= static_cast<std::uint64_t>((__builtin_bit_cast(std::uint64_t, x[e]) & exponent) == exponent);
  return bad == 0;
}

// The layer's phase-matrix blocks at Fourier order m: the first, and the
// distance between the columns of two incident streams.
struct LayerBlocks {
  const Matrix44* p;
  std::ptrdiff_t stride;
};

LayerBlocks layer_blocks(const Medium& md, int slot, int m) {
  const Matrix44* p = &md.pm(1, 1, slot, m);
  return {p, md.nstream > 1 ? &md.pm(1, 2, slot, m) - p : 0};
}

// The levels of a run of layers that share their phase-matrix slot and
// their albedo, and so their scaled blocks: per level the radiance of every
// incident stream (field) and where the source of every outgoing stream
// goes (out), each layer's levels and then its bottom boundary with its own
// optics.
struct LevelRun {
  std::vector<const Array4*> field;
  std::vector<Array4*> out;
};

void add_layer_levels(const Medium& md, int k, int m, LevelRun& run) {
  const Pixel& layer = md.lyr(k);
  for (int l = layer.first_level; l <= layer.last_level; ++l) {
    run.field.push_back(&md.field(1, l, m));
    run.out.push_back(&md.src(1, l, m));
  }
  run.field.push_back(&md.field(1, bottom_level(md, k), m));
  run.out.push_back(&md.srcb(1, k, m));
}

// The source at the levels of a run, a few levels per pass of the kernel;
// every element is the sum over the incident streams j in increasing order,
// written whole. v_apart: the slot's blocks couple V only with itself (the
// shorter form is taken for a pass whose radiances are all finite).
void run_source(const Medium& md, const LayerBlocks& blocks, double h, bool v_apart,
                const LevelRun& run) {
  const int ns = md.nstream;
  const int count = static_cast<int>(run.field.size());
  for (int b0 = 0; b0 < count; b0 += scattering_source_levels) {
    const int nb = std::min(scattering_source_levels, count - b0);
    bool finite = true;
    for (int b = 0; b < nb; ++b) finite = finite && finite_radiances(run.field[b0 + b], ns);
    scattering_source(ns, blocks.p, blocks.stride, h, &md.wt(1), nb, run.field.data() + b0,
                      run.out.data() + b0, v_apart && finite);
  }
}

// The levels of the layers follow one another from the top of the medium to
// its last level, so the layers' sources write every element of src and
// srcb at this Fourier order. The layers are taken slot by slot, so that
// the phase-matrix blocks of a slot are read from memory once for all the
// layers that share them, and the levels of neighbouring layers (in that
// order) that share the slot and the albedo, whose scaled blocks are the
// same, go through the kernel together (each level's sums are its own: the
// order of the layers and their grouping change no value).
void source_function(int m, const Medium& md) {
  // Per thread: the Fourier orders may run at once.
  thread_local std::vector<int> order;
  thread_local LevelRun run;
  order.clear();
  for (int k = 1; k <= md.nlyr; ++k) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return md.lyr(a).ipt < md.lyr(b).ipt; });
  std::size_t next = 0;
  int slot = 0;
  bool have_slot = false, v_apart = false;
  LayerBlocks blocks{nullptr, 0};
  while (next < order.size()) {
    const Pixel& first = md.lyr(order[next]);
    if (!have_slot || first.ipt != slot) {
      slot = first.ipt;
      have_slot = true;
      blocks = layer_blocks(md, slot, m);
      v_apart = v_apart_blocks(md.nstream, blocks.p, blocks.stride);
    }
    const double h = 0.5 * first.ssa;
    run.field.clear();
    run.out.clear();
    // The run's first layer always, so that the loop advances whatever the
    // albedo holds (a NaN compares unequal to itself).
    do {
      add_layer_levels(md, order[next], m, run);
      ++next;
    } while (next < order.size() && md.lyr(order[next]).ipt == slot &&
             0.5 * md.lyr(order[next]).ssa == h);
    run_source(md, blocks, h, v_apart, run);
  }
}

void report_negative_root(int m, int t, int i, double j0, double j1, double j2) {
  if (negative_root_reported) return;
  negative_root_reported = true;
  notice("TESTING SOURCEFUNC_INTEGRATION_OCEAN" + free_format(static_cast<long>(m)) +
         free_format(static_cast<long>(t)) + free_format(static_cast<long>(i)) + free_format(j0) +
         free_format(j1) + free_format(j2));
}

// The first negative root of the water's upward fit along one stream, by
// the position of its pair in the sweep (none: pair < 0).
struct NegativeRoot {
  long pair = -1;
  int t = 0;
  double j0 = 0.0, j1 = 0.0, j2 = 0.0;
};

// The coefficients of the m > 0 steps along the down-going streams lo..hi,
// filed in table: formed from each pair's kept rate coefaldw(j) and its
// factors decay (by level from top_level), pair by pair.
void keep_down(const Medium& md, int lo, int hi, SweepCoefficients& table,
               const std::vector<LinexpDecay>& decay, int top_level) {
  const auto& tau = rtutility::tau;
  const auto& coefaldw = rtutility::coefaldw;
  for (int k = 1; k <= md.nlyr; ++k) {
    const int lb = bottom_level(md, k);
    for (int j = md.lyr(k).first_level + 2; j <= lb; j += 2) {
      const double d = tau(j - 1) - tau(j - 2);
      const LinexpDecay& x = decay[static_cast<std::size_t>(j - top_level)];
      for (int i = lo; i <= hi; ++i)
        table.at(j, i) = linexp_coefficients_down(x, coefaldw(j), d, md.xj(i), md.expdw(j - 1, i));
    }
  }
}

// The same along the up-going streams lo..hi, from the kept rates
// coefalup(t).
void keep_up(const Medium& md, int lo, int hi, SweepCoefficients& table,
             const std::vector<LinexpDecay>& decay, int top_level) {
  const auto& tau = rtutility::tau;
  const auto& coefalup = rtutility::coefalup;
  for (int k = md.nlyr; k >= 1; --k) {
    const int lb = bottom_level(md, k);
    for (int t = lb - 2; t >= md.lyr(k).first_level; t -= 2) {
      const double d = tau(t + 1) - tau(t);
      const LinexpDecay& x = decay[static_cast<std::size_t>(t - top_level)];
      for (int i = lo; i <= hi; ++i)
        table.at(t, i) = linexp_coefficients_up(x, coefalup(t), d, md.xj(i));
    }
  }
}

// The down-going streams lo..hi through the downward sweep (pairs ending at
// level j, from the top of the medium), pair by pair: the streams of a pair
// are independent, so that their steps overlap. At m = 0 a stream steps
// with its own fitted rate; at m > 0 with the coefficients of table.
void sweep_down(int m, const Medium& md, int lo, int hi, const SweepCoefficients& table) {
  const auto& tau = rtutility::tau;
  for (int k = 1; k <= md.nlyr; ++k) {
    const int lb = bottom_level(md, k);
    for (int j = md.lyr(k).first_level + 2; j <= lb; j += 2) {
      const int t = j - 2;
      const double d = tau(t + 1) - tau(t);
      for (int i = lo; i <= hi; ++i) {
        const Array4& j0 = md.src(i, t, m);
        const Array4& j2 = j == lb ? md.srcb(i, k, m) : md.src(i, j, m);
        LinexpCoefficients c;
        if (m == 0) {
          const double a = linexp_rate_down(j0.I(), md.src(i, t + 1, m).I(), j2.I(), d);
          c = linexp_coefficients_down(a, d, md.xj(i), md.expdw(j - 1, i));
        } else {
          c = table.at(j, i);
        }
        Array4 mid, bottom;
        linexp_step_down(c, j0, j2, d, md.expdw(j - 1, i), md.expdw(j, i), md.field(i, t, m), mid,
                         bottom);
        md.field(i, t + 1, m) = mid;
        md.field(i, j, m) = bottom;
      }
    }
  }
}

// The up-going streams lo..hi through the upward sweep (pairs starting at
// level t, from the bottom of the medium), pair by pair; root[i] receives
// stream i's first negative root of the water's fit at m = 0.
void sweep_up(int m, const Medium& md, int lo, int hi, const SweepCoefficients& table,
              NegativeRoot* root) {
  const auto& tau = rtutility::tau;
  long pair = 0;
  for (int k = md.nlyr; k >= 1; --k) {
    const int lb = bottom_level(md, k);
    for (int t = lb - 2; t >= md.lyr(k).first_level; t -= 2, ++pair) {
      const double d = tau(t + 1) - tau(t);
      for (int i = lo; i <= hi; ++i) {
        const Array4& j0 = md.src(i, t, m);
        const Array4& j2 = t + 2 == lb ? md.srcb(i, k, m) : md.src(i, t + 2, m);
        LinexpCoefficients c;
        if (m == 0) {
          const double j1 = md.src(i, t + 1, m).I();
          const LinexpUpRate fit = linexp_rate_up(j0.I(), j1, j2.I(), d);
          if (fit.negative_root && md.water && root[i].pair < 0)
            root[i] = {pair, t, j0.I(), j1, j2.I()};
          c = linexp_coefficients_up(fit.rate, d, md.xj(i));
        } else {
          c = table.at(t, i);
        }
        Array4 mid, top;
        linexp_step_up(c, j0, j2, d, md.expup(t, i), md.expup(t + 1, i), md.field(i, t + 2, m),
                       mid, top);
        md.field(i, t + 1, m) = mid;
        md.field(i, t, m) = top;
      }
    }
  }
}

// The kept rates of order m = 0, the last down-going and the last up-going
// stream's (the values that stream's own fit gives), into coefaldw and
// coefalup and, with factors, their factors exp(-a d) and exp(a D) into
// decay_down and decay_up (by level from the medium's top).
void fit_kept_rates(const Medium& md, bool factors, std::vector<LinexpDecay>& decay_down,
                    std::vector<LinexpDecay>& decay_up) {
  const auto& tau = rtutility::tau;
  auto& coefaldw = rtutility::coefaldw;
  auto& coefalup = rtutility::coefalup;
  const int ns = md.nstream;
  const int nh = md.nhalf;
  const int top_level = md.lyr(1).first_level;
  const int last_level = md.lyr(md.nlyr).last_level;
  if (factors) {
    const std::size_t levels = static_cast<std::size_t>(last_level - top_level + 1);
    decay_down.resize(levels);
    decay_up.resize(levels);
  }
  for (int k = 1; k <= md.nlyr && nh >= 1; ++k) {
    const int lb = bottom_level(md, k);
    for (int j = md.lyr(k).first_level + 2; j <= lb; j += 2) {
      const int t = j - 2;
      const double d = tau(t + 1) - tau(t);
      const double j2 = j == lb ? md.srcb(nh, k, 0).I() : md.src(nh, j, 0).I();
      const double a = linexp_rate_down(md.src(nh, t, 0).I(), md.src(nh, t + 1, 0).I(), j2, d);
      coefaldw(j) = a;
      if (factors) decay_down[static_cast<std::size_t>(j - top_level)] = linexp_decay(a, d);
    }
  }
  for (int k = md.nlyr; k >= 1 && ns > nh; --k) {
    const int lb = bottom_level(md, k);
    for (int t = lb - 2; t >= md.lyr(k).first_level; t -= 2) {
      const double d = tau(t + 1) - tau(t);
      const double j2 = t + 2 == lb ? md.srcb(ns, k, 0).I() : md.src(ns, t + 2, 0).I();
      const double a = linexp_rate_up(md.src(ns, t, 0).I(), md.src(ns, t + 1, 0).I(), j2, d).rate;
      coefalup(t) = a;
      if (factors) decay_up[static_cast<std::size_t>(t - top_level)] = linexp_decay(a, d);
    }
  }
}

// The tables of a set of the m > 0 steps shaped for the medium's levels and
// streams.
void shape_tables(const Medium& md, OrderCoefficientSet& set) {
  const int top_level = md.lyr(1).first_level;
  const int last_level = md.lyr(md.nlyr).last_level;
  set.down.shape(top_level, last_level, 1, md.nhalf);
  set.up.shape(top_level, last_level, md.nhalf + 1, md.nstream);
}

// What the m = 0 integration of an order forms for its m > 0 orders, formed
// whole from its m = 0 source into set: the kept rates and, when the run
// has Fourier orders m > 0, the coefficients of their steps.
void form_set(const Medium& md, OrderCoefficientSet& set) {
  const bool tables = rtutility::maxmord > 0;
  if (tables) shape_tables(md, set);
  std::vector<LinexpDecay> decay_down, decay_up;
  fit_kept_rates(md, tables, decay_down, decay_up);
  if (tables) {
    const int top_level = md.lyr(1).first_level;
    keep_down(md, 1, md.nhalf, set.down, decay_down, top_level);
    keep_up(md, md.nhalf + 1, md.nstream, set.up, decay_up, top_level);
  }
}

// The next order's set, formed ahead of its m = 0 integration from its
// m = 0 source once the current order has formed that source.
void form_next_order(const Medium& md) {
  md.coefficients.form_next([&](OrderCoefficientSet& set) { form_set(md, set); });
}

// The next order's integrations take what was formed ahead for them (formed
// now where it was not): its m = 0 integration then only sweeps, and its
// m > 0 integrations may run at the same time as that.
void start_next_order(const Medium& md) {
  md.coefficients.start_next_order([&](OrderCoefficientSet& set) { form_set(md, set); });
}

// At m = 0 each stream steps with its own fitted rate, and each pair keeps
// the rate of the last stream of its sweep, from which the coefficients of
// the m > 0 steps are formed (when the run has such orders; unless formed
// ahead). The streams are independent items: each sweeps all its pairs and
// writes only its own radiances and coefficients. The kept rates (and their
// factors) are fitted first from the last stream's source, the values that
// stream's own fit gives; the first negative root of the water's fit is
// reported in the order of a sweep pair by pair, stream by stream.
void integrate(int m, const Medium& md) {
  const int ns = md.nstream;
  const int nh = md.nhalf;
  const int top_level = md.lyr(1).first_level;
  const int last_level = md.lyr(md.nlyr).last_level;
  // At m = 0 the set this order's m > 0 read, where the integration forms
  // it (nothing formed ahead); at m > 0 the set they read.
  OrderCoefficientSet* const in_place = m == 0 ? md.coefficients.form_in_place() : nullptr;
  const OrderCoefficientSet& read = md.coefficients.read();
  const bool fit = m == 0 && in_place != nullptr;
  const bool keep = fit && rtutility::maxmord > 0;
  if (keep) {
    shape_tables(md, *in_place);
  } else if (m > 0 && !(read.down.shaped_for(top_level, last_level, 1, nh) &&
                        read.up.shaped_for(top_level, last_level, nh + 1, ns))) {
    fatal_stop("SOURCE INTEGRATION AT FOURIER ORDER" + free_format(static_cast<long>(m)) +
               " BEFORE ORDER 0");
  }
  // Per thread: media of several calls may be integrated at once.
  thread_local std::vector<LinexpDecay> decay_down, decay_up;
  if (fit) fit_kept_rates(md, keep, decay_down, decay_up);

  // The streams in groups as items, one group per thread that pays (all the
  // streams in one on a single thread).
  const double pairs = 0.5 * (last_level - top_level);
  const double work = work_estimate::integration(pairs, ns, m == 0);
  const int groups = region_threads(ns, work);
  thread_local std::vector<NegativeRoot> roots;
  roots.assign(static_cast<std::size_t>(ns) + 1, NegativeRoot{});
  // The calling thread's storage, named here: inside an item a thread-local
  // name would be the running thread's own.
  NegativeRoot* const root = roots.data();
  const std::vector<LinexpDecay>& kept_down = decay_down;
  const std::vector<LinexpDecay>& kept_up = decay_up;
  for_each_item(groups, true, work, [&](long g) {
    const int lo = static_cast<int>(g * ns / groups) + 1;
    const int hi = static_cast<int>((g + 1) * ns / groups);
    const int down_hi = std::min(hi, nh), up_lo = std::max(lo, nh + 1);
    if (lo <= down_hi) {
      sweep_down(m, md, lo, down_hi, read.down);
      if (keep) keep_down(md, lo, down_hi, in_place->down, kept_down, top_level);
    }
    if (up_lo <= hi) {
      sweep_up(m, md, up_lo, hi, read.up, root);
      if (keep) keep_up(md, up_lo, hi, in_place->up, kept_up, top_level);
    }
  });
  // The first in the order of the sweep: the earliest pair, and on that
  // pair the first stream.
  const NegativeRoot* first = nullptr;
  for (int i = nh + 1; i <= ns; ++i)
    if (root[i].pair >= 0 && (first == nullptr || root[i].pair < first->pair)) first = &root[i];
  if (first != nullptr)
    report_negative_root(m, first->t, static_cast<int>(first - root), first->j0, first->j1,
                         first->j2);
}

// 2 sum_i w_i |mu_i| L_I(i, level, 0) over the streams lo..hi in order.
double flux_over_pi(const FArray<double, 1>& wt, const FArray<double, 1>& xj,
                    const FArray<Array4, 3>& field, int lo, int hi, int level) {
  // A call that walks no Fourier order has no order-0 field: no diffuse flux.
  if (field.extent(3) == 0) return 0.0;
  double sum = 0.0;
  for (int i = lo; i <= hi; ++i) sum += wt(i) * std::fabs(xj(i)) * field(i, level, 0).I();
  return sum;
}

}  // namespace

void sourcef_atmos(int m) { source_function(m, atmosphere()); }

void sourcef_ocean(int m) { source_function(m, water()); }

void sourcefunc_integration_atmos(int m) { integrate(m, atmosphere()); }

void sourcefunc_integration_ocean(int m) { integrate(m, water()); }

void sourcefunc_integration_form_next_order(bool ocean) {
  form_next_order(atmosphere());
  if (ocean) form_next_order(water());
}

void sourcefunc_integration_start_next_order(bool ocean) {
  start_next_order(atmosphere());
  if (ocean) start_next_order(water());
}

void sourcefunc_integration_reset() {
  negative_root_reported = false;
  atmosphere_coefficients.reset();
  water_coefficients.reset();
}

void irrad_update(const Array4& saved_lambertian, const Array4& saved_down, const Array4& saved_up,
                  Array4& lambertian, Array4& down, Array4& up) {
  using namespace rtutility;
  // The saved values are read before any output is written, so the outputs
  // may be the very records that hold them.
  const Array4 sl = saved_lambertian;
  const Array4 sd = saved_down;
  const Array4 su = saved_up;
  Array4 fl, fd, fu;
  if (ocean != 0) {
    if (has_water()) {
      const int la = alyr(nalyr).last_level;
      const int fo = olyr(1).first_level;
      const int lo = nttau;
      if (lamb != 0) fl.I() = 2.0 * glbdo * flux_over_pi(wto, xjo, lspo, 1, nqdod2, lo);
      if (wcflg != 0) {
        fd.I() = 2.0 * flux_over_pi(wta, xja, lspa, 1, nqdad2, la);
        fu.I() = 2.0 * flux_over_pi(wto, xjo, lspo, nqdod2 + 1, nquado, fo);
      }
    }
  } else if (lamb != 0) {
    const int la = alyr(nalyr).last_level;
    fl.I() = 2.0 * glbdo * flux_over_pi(wta, xja, lspa, 1, nqdad2, la);
  }
  lambertian = fl + sl;
  down = fd + sd;
  up = fu + su;
}

}  // namespace vrt
