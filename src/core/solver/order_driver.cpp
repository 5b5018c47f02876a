#include "solver/order_driver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "foundation/vector_lanes.hpp"
#include "solver/boundary_coupling.hpp"
#include "solver/first_order.hpp"
#include "state/rtutility.hpp"
#include "solver/source_integration.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

using namespace rtutility;

int last_atmosphere_level() { return alyr(nalyr).last_level; }
int first_ocean_level() { return olyr(1).first_level; }

// Hemispheric sum over pi of the intensities of one medium's field at one
// level at Fourier order 0: 2 sum w |mu| L_I over the streams lo..hi.
double flux_sum(const FArray<double, 1>& wt, const FArray<double, 1>& xj,
                const FArray<Array4, 3>& field, int lo, int hi, int level) {
  double sum = 0.0;
  for (int i = lo; i <= hi; ++i) sum += wt(i) * std::fabs(xj(i)) * field(i, level, 0).I();
  return sum;
}

// Which kept-order array, if any, receives order n: 2 for the order before
// the last (ncol - 1), 3 for the one before that (ncol - 2), 0 for none. The
// last order itself is read where it is, in the field of the current order,
// when the tail is applied to each element as that order is added.
int kept_slot(int n) {
  if (geosr == 0) return 0;
  if (n == ncol - 1) return 2;
  if (n == ncol - 2) return 3;
  return 0;
}

// Whether order n is the last one and the tail is applied as it is added.
bool tail_order(int n) { return geosr != 0 && n == ncol; }

// dst + v into dst. Where dst is known to hold zeros (a sum before its
// first order, a kept-order array before its one order) the sum is formed
// as 0 + v without reading dst, the same value to the bit: the first touch
// of a page of a new array is then a write, not a read that maps a page of
// zeros and a write that replaces it.
inline void add_into(Array4& dst, const Array4& v, bool dst_zero) {
  if (dst_zero)
    dst = Array4{} + v;
  else
    dst += v;
}

// The kept-order array of a slot of kept_slot (prev, before_prev), or none
// for slot 0.
template <class A>
A* kept_array(int slot, A& prev, A& before_prev) {
  switch (slot) {
    case 2: return &prev;
    case 3: return &before_prev;
    default: return nullptr;
  }
}

// The kept-order array of a detector irradiance sum that receives order n:
// these keep the last order too (last, prev, before_prev), since the tail
// of the detector sums is applied after the orders, and the order before
// before_prev (third) for the estimate of what the orders not computed may
// still change.
template <class A>
A* kept_detector_array(int n, A& last, A& prev, A& before_prev, A& third) {
  if (tail_order(n)) return &last;
  if (geosr != 0 && n == ncol - 3) return &third;
  return kept_array(kept_slot(n), prev, before_prev);
}

// Adds order n's field at the detector levels (index indx(d) of the field
// at Fourier order 0) into the detector sums and, when kept is not null,
// into its kept-order array.
template <class Index>
void add_detector_sums(const FArray<Array4, 3>& field, FArray<Array4, 2>& sums,
                       FArray<Array4, 2>* kept, int streams, int ndet, const Index& indx,
                       bool first) {
  for (int i = 1; i <= streams; ++i)
    for (int d = 1; d <= ndet; ++d) {
      const Array4& v = field(i, indx(d), 0);
      add_into(sums(i, d), v, first);
      if (kept != nullptr) add_into((*kept)(i, d), v, true);
    }
}

// The two orders before the last, kept for the tail of a medium's field.
struct KeptFields {
  const FArray<Array4, 3>& before_prev;
  const FArray<Array4, 3>& prev;
};

using lanes::Lanes4;
using lanes::load4;
using lanes::store4;

// One level's n elements of the field f added into the sum s (formed as
// 0 + v without reading s when first), copied as 0 + v into the kept order
// k when keep, and cleared when clear: component by component the
// operations of add_into, four at a time.
template <bool first, bool keep, bool clear>
void add_level(Array4* f, Array4* s, Array4* k, int n) {
  const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
  for (int e = 0; e < n; ++e) {
    const Lanes4 v = load4(f[e].s);
    store4(s[e].s, (first ? zero : load4(s[e].s)) + v);
    if (keep) store4(k[e].s, zero + v);
    if (clear) store4(f[e].s, zero);
  }
}

using LevelAdd = void (*)(Array4*, Array4*, Array4*, int);

LevelAdd level_add(bool first, bool keep, bool clear) {
  static const LevelAdd forms[8] = {
      add_level<false, false, false>, add_level<false, false, true>,
      add_level<false, true, false>,  add_level<false, true, true>,
      add_level<true, false, false>,  add_level<true, false, true>,
      add_level<true, true, false>,   add_level<true, true, true>};
  return forms[(first ? 4 : 0) + (keep ? 2 : 0) + (clear ? 1 : 0)];
}

// Adds the slice (levels lo..hi at Fourier order m) of a medium's field of
// the current order into its sum and, when the order is kept for the tail,
// into its kept-order array. One pass in storage order. first says that the
// sum holds no order yet. Unless the order is the last one, the field is
// cleared as it goes: the next order's integration starts from a zero
// slice. With tail (the last order, the tail on) each element of the sum is
// replaced by its geometric-series tail (qmax the column's bound), formed
// from the two kept orders and the last order as it stands in the field:
// the same values as a pass over the finished sums, without a third kept
// field.
void add_and_clear(FArray<Array4, 3>& field, FArray<Array4, 3>& sum, FArray<Array4, 3>* kept,
                   int streams, int lo, int hi, int m, bool first, bool last,
                   const KeptFields* tail, double qmax) {
  const Array4 zero{};
  if (tail != nullptr) {
    for (int l = lo; l <= hi; ++l)
      for (int i = 1; i <= streams; ++i) {
        Array4& v = field(i, l, m);
        Array4& s = sum(i, l, m);
        add_into(s, v, first);
        if (kept != nullptr) add_into((*kept)(i, l, m), v, true);
        s = geometric_tail(s, KeptOrders{tail->before_prev(i, l, m), tail->prev(i, l, m), zero + v},
                           qmax);
        if (!last) v = zero;
      }
    return;
  }
  const LevelAdd add = level_add(first, kept != nullptr, !last);
  for (int l = lo; l <= hi; ++l)
    add(&field(1, l, m), &sum(1, l, m), kept != nullptr ? &(*kept)(1, l, m) : nullptr, streams);
}

// Adds the m slice of order n into the sums and, when the order is kept for
// the tail, into its kept-order arrays (each receives one order only); then
// clears the slice, unless n is the last order, after which no integration
// reads the field. With the tail on, the last order applies it to every
// element of the field sums as it adds them. The sums hold no order before
// the first.
void add_order(int n, int m) {
  const bool water = has_water();
  const int la = last_atmosphere_level();
  const int keep = kept_slot(n);
  const bool first = n == 1;
  const bool last = n == ncol;
  const bool tail = tail_order(n);
  const double qmax = tail ? order_ratio_bound() : 0.0;

  if (m == 0)
    add_detector_sums(lspmna, lspairad,
                      kept_detector_array(n, lspairadn, lspairadnm1, lspairadnm2, lspairadnm3),
                      nquada, ndtaua, indxdeta, first);
  if (water && m == 0)
    add_detector_sums(lspmno, lspoirad,
                      kept_detector_array(n, lspoiradn, lspoiradnm1, lspoiradnm2, lspoiradnm3),
                      nquado, ndtauo, indxdeto, first);
  const KeptFields air{lspanm2, lspanm1};
  add_and_clear(lspmna, lspa, kept_array(keep, lspanm1, lspanm2), nquada, 1, la, m, first, last,
                tail ? &air : nullptr, qmax);
  if (water) {
    const KeptFields sea{lsponm2, lsponm1};
    add_and_clear(lspmno, lspo, kept_array(keep, lsponm1, lsponm2), nquado, first_ocean_level(),
                  nttau, m, first, last, tail ? &sea : nullptr, qmax);
  }
}

// With an inelastic source in the water, its first order is integrated on
// its own (m <= 2) and kept apart, before the elastic first order.
void inelastic_first_order(const pmt::CoefficientStore& store, int m, const OrderSteps& steps) {
  if (m > 2 || !has_water() || (raman_source_flag == 0 && fluorescence_source_flag == 0)) return;
  const int fo = first_ocean_level();
  const Array4 zero{};
  for (int i = 1; i <= nquado; ++i)
    for (int l = fo; l <= nttau; ++l) lspmno(i, l, m) = zero;
  steps.inelastic_source(m, store);
  steps.integrate_ocean(m);
  for (int i = 1; i <= nquado; ++i)
    for (int l = fo; l <= nttau; ++l) {
      lspmno_inelastic_sng(i, l, m) = lspmno(i, l, m);
      lspmno(i, l, m) = zero;
    }
}

// The integration of the field of order n at Fourier order m: the source
// function of order n - 1 through both media, or in the first order the
// inelastic first order of the water. At m = 0 it fits the rates that every
// m > 0 reads.
void integration_step(const pmt::CoefficientStore& store, int n, int m, const OrderSteps& steps) {
  if (n == 1) {
    inelastic_first_order(store, m, steps);
    return;
  }
  steps.integrate_atmosphere(m);
  if (has_water()) steps.integrate_ocean(m);
}

// The steps that follow the integration of order n at Fourier order m: the
// elastic first order (n = 1), the coupling with the boundary fluxes of
// order n - 1 (incoming), the boundary fluxes of order n (m = 0, into
// outgoing), the next order's source function (none after the last order:
// no integration reads it), the sums and the clearing.
void fourier_order_steps(int n, int m, double mu0, const BoundaryFluxes& incoming,
                         BoundaryFluxes& outgoing, const OrderSteps& steps) {
  if (n == 1) steps.first_order(m, mu0);
  steps.coupling(m, incoming);
  if (m == 0) outgoing = order_boundary_fluxes();
  if (n < ncol) {
    if (has_water()) steps.source_ocean(m);
    steps.source_atmosphere(m);
  }
  add_order(n, m);
}

// The work of the steps of one Fourier order of one order of scattering in
// both media.
double fourier_order_work() {
  double w = work_estimate::fourier_order(last_atmosphere_level(), nquada);
  if (has_water()) w += work_estimate::fourier_order(nttau - first_ocean_level() + 1, nquado);
  return w;
}

// The extra work of the integration at m = 0 (its fits) in both media.
double fitting_work() {
  double w = work_estimate::integration_fits(0.5 * last_atmosphere_level(), nquada);
  if (has_water()) w += work_estimate::integration_fits(0.5 * (nttau - first_ocean_level() + 1), nquado);
  return w;
}

// Order n at every Fourier order as independent items. The other Fourier
// orders read the rates that the integration at m = 0 fits: it runs first,
// or, where the steps can form what it keeps ahead of it, the first Fourier
// order of each order forms that for the next order once it has formed the
// next order's source, and from the second order on the m = 0 integration
// runs as the first item, at the same time as the others. fluxes holds those
// of order n - 1 on entry and those of order n on return.
void order_step(const pmt::CoefficientStore& store, int n, double mu0, BoundaryFluxes& fluxes,
                const OrderSteps& steps) {
  const int mmax = maxmord;
  if (mmax < 0) return;
  const bool water = has_water();
  const bool ahead = mmax > 0 && steps.form_next_order != nullptr && steps.start_next_order != nullptr;
  if (ahead && n > 1)
    steps.start_next_order(water);
  else
    integration_step(store, n, 0, steps);
  const BoundaryFluxes incoming = fluxes;
  double work = (mmax + 1) * fourier_order_work();
  if (ahead) work += (n > 1 ? 1.0 : 0.0) * fitting_work() + (n < ncol ? 1.0 : 0.0) * fitting_work();
  for_each_item(mmax + 1, steps.concurrent_fourier_orders, work, [&](long item) {
    const int m = static_cast<int>(item);
    if (m > 0 || (ahead && n > 1)) integration_step(store, n, m, steps);
    fourier_order_steps(n, m, mu0, incoming, fluxes, steps);
    if (m == 0 && ahead && n < ncol) steps.form_next_order(water);
  });
}

void coupling(int m, const BoundaryFluxes& f) { boundary_coupling(m, f.fb, f.fd, f.fu); }

}  // namespace

OrderSteps solver_order_steps() {
  return OrderSteps{single_scattering,           sourcef_ocean_inelastic, sourcefunc_integration_atmos,
                    sourcefunc_integration_ocean, coupling,                sourcef_atmos,
                    sourcef_ocean,                true,
                    sourcefunc_integration_form_next_order, sourcefunc_integration_start_next_order};
}

BoundaryFluxes order_boundary_fluxes() {
  BoundaryFluxes f{};
  const bool water = has_water();
  if (ocean == 0 && lamb != 0) {
    f.fb.I() = 2.0 * glbdo * flux_sum(wta, xja, lspmna, 1, nqdad2, last_atmosphere_level());
  }
  if (water && lamb != 0) {
    f.fb.I() = 2.0 * glbdo * flux_sum(wto, xjo, lspmno, 1, nqdod2, nttau);
  }
  if (water && wcflg != 0) {
    f.fd.I() = 2.0 * flux_sum(wta, xja, lspmna, 1, nqdad2, last_atmosphere_level());
    f.fu.I() = 2.0 * flux_sum(wto, xjo, lspmno, nqdod2 + 1, nquado, first_ocean_level());
  }
  return f;
}

BoundaryFluxes order_driver(const pmt::CoefficientStore& store, double mu0, BoundaryFluxes& fluxes,
                            const OrderSteps& steps, TailFluxes* tail) {
  const BoundaryFluxes saved = fluxes;
  const int norders = ncol;
  if (tail != nullptr) *tail = TailFluxes{};
  if (norders <= 0) return saved;

  for (int n = 1; n <= norders; ++n) order_step(store, n, mu0, fluxes, steps);

  TailFluxes t = geometric_series_tail();
  if (tail != nullptr) *tail = std::move(t);
  return saved;
}

BoundaryFluxes order_driver(const pmt::CoefficientStore& store, double mu0, BoundaryFluxes& fluxes,
                            TailFluxes* tail) {
  return order_driver(store, mu0, fluxes, solver_order_steps(), tail);
}

// ---------------------------------------------------------------------------
// Geometric-series tail

namespace {

// Whether one component (k, 0-based) of an element may be extrapolated.
bool component_gate(int k, const KeptOrders& o, double qmax) {
  const double a = o.before_prev.s[k], b = o.prev.s[k], c = o.last.s[k];
  const double d = b - c;
  if (!(k == 0 ? d > 1e-12 : std::fabs(d) > 1e-12)) return false;
  // Ratios of successive orders; a zero order below gives no ratio.
  if (a == 0.0 || b == 0.0) return false;
  const double q = c / b, q0 = b / a;
  if (!(q >= 0.0 && q <= qmax && q < 1.0)) return false;
  return std::fabs(q - q0) <= tail_settled_tolerance * (1.0 - q);
}

// The hemispheric sums over pi, 2 sum w |mu| I, of one detector's element
// column (streams 1..n, the first half going down).
LevelFluxes hemispheric(const FArray<double, 1>& wt, const FArray<double, 1>& xj, int half, int n,
                        const FArray<Array4, 2>& sums, int d) {
  LevelFluxes f;
  for (int i = 1; i <= half; ++i) f.down += wt(i) * std::fabs(xj(i)) * sums(i, d).I();
  for (int i = half + 1; i <= n; ++i) f.up += wt(i) * std::fabs(xj(i)) * sums(i, d).I();
  f.down *= 2.0;
  f.up *= 2.0;
  return f;
}

// The last four orders of a medium's detector sums.
struct KeptDetectorOrders {
  const FArray<Array4, 2>& third;  // order ncol - 3
  const FArray<Array4, 2>& before_prev;
  const FArray<Array4, 2>& prev;
  const FArray<Array4, 2>& last;
};

// An intensity below this part of the largest at its level is not judged
// for what the orders not computed may still change it by: in the result
// such radiances carry no weight.
constexpr double remaining_radiance_floor = 0.01;

// The tail over one medium's detector sums: what its last order and the tail
// gave each detector's irradiances, and what the orders not computed may
// still change there, are appended to out.
void detector_tail(FArray<Array4, 2>& sums, const KeptDetectorOrders& k,
                   const FArray<double, 1>& wt, const FArray<double, 1>& xj, int half, int n,
                   int ndet, double qmax, TailFluxes& out) {
  std::vector<double> moves(static_cast<std::size_t>(n));
  for (int d = 1; d <= ndet; ++d) {
    const LevelFluxes plain = hemispheric(wt, xj, half, n, sums, d);
    LevelFluxes remaining, relative;
    double largest = 0.0;
    for (int i = 1; i <= n; ++i) {
      const double before = sums(i, d).I();
      sums(i, d) = geometric_tail(
          sums(i, d), KeptOrders{k.before_prev(i, d), k.prev(i, d), k.last(i, d)}, qmax);
      const double s = sums(i, d).I();
      largest = std::max(largest, s);
      const double r = remaining_orders(k.third(i, d).I(), k.before_prev(i, d).I(),
                                        k.prev(i, d).I(), k.last(i, d).I(), s - before, qmax);
      moves[static_cast<std::size_t>(i - 1)] = r;
      (i <= half ? remaining.down : remaining.up) += wt(i) * std::fabs(xj(i)) * r;
    }
    remaining.down *= 2.0;
    remaining.up *= 2.0;
    for (int i = 1; i <= n; ++i) {
      const double s = sums(i, d).I();
      if (!(s > remaining_radiance_floor * largest)) continue;
      double& worst = i <= half ? relative.down : relative.up;
      worst = std::max(worst, moves[static_cast<std::size_t>(i - 1)] / s);
    }
    const LevelFluxes with_tail = hemispheric(wt, xj, half, n, sums, d);
    out.last_order.push_back(hemispheric(wt, xj, half, n, k.last, d));
    out.tail.push_back(LevelFluxes{with_tail.down - plain.down, with_tail.up - plain.up});
    out.remaining.push_back(remaining);
    out.remaining_radiance.push_back(relative);
  }
}

}  // namespace

TailGates geometric_tail_gates(const KeptOrders& k, double qmax) {
  return TailGates{component_gate(0, k, qmax), component_gate(1, k, qmax),
                   component_gate(2, k, qmax), component_gate(3, k, qmax)};
}

Array4 geometric_tail(const Array4& sum, const KeptOrders& k, double qmax) {
  const TailGates g = geometric_tail_gates(k, qmax);
  const bool pass[4] = {g.i, g.q, g.u, g.v};
  Array4 x = sum;
  for (int c = 0; c < 4; ++c)
    if (pass[c]) x.s[c] = sum.s[c] + k.last.s[c] * k.last.s[c] / (k.prev.s[c] - k.last.s[c]);
  const double pol = std::sqrt(x.Q() * x.Q() + x.U() * x.U() + x.V() * x.V());
  return x.I() > pol ? x : sum;
}

namespace {

// The geometric remainder o0 q / (1 - q) of a ratio q below 1.
double geometric_remainder(double o0, double q) { return o0 * q / (1.0 - q); }

// The sum of the orders after o0 when the ratio of successive orders moves
// from r3 toward r at the pace p: o0 times the products of r + (r3 - r) p^j,
// j = 1, 2, ..., summed until the ratio is within 1e-6 of (1 - r) of r (at
// most 1000 terms), then closed by the geometric remainder of the ratio
// reached.
double settling_remainder(double o0, double r3, double r, double p, double cap) {
  const double d = r3 - r;
  double term = o0, sum = 0.0, f = p;
  for (int j = 1; j <= 1000; ++j) {
    term *= r + d * f;
    sum += term;
    f *= p;
    if (std::fabs(d * f) <= 1e-6 * (1.0 - r)) break;
  }
  return sum + geometric_remainder(term, std::min(r + d * f, cap));
}

}  // namespace

double remaining_orders(double o3, double o2, double o1, double o0, double added, double qmax) {
  // Without a ratio: the size of the last order.
  if (!(o0 > 0.0 && o1 > 0.0 && o2 > 0.0)) return std::fabs(o0);
  const double cap = std::min(qmax, remaining_ratio_cap);
  const double r2 = o1 / o2, r3 = o0 / o1;
  double lo = std::min(r2, r3), hi = std::max(r2, r3);
  if (o3 > 0.0) {
    const double r1 = o2 / o3;
    lo = std::min(lo, r1);
    hi = std::max(hi, r1);
    if (r2 != r1) {
      const double p = (r3 - r2) / (r2 - r1);
      if (p > 0.0 && p < 1.0) {
        const double r = std::clamp(r3 + (r3 - r2) * p / (1.0 - p), 0.0, cap);
        return std::fabs(settling_remainder(o0, r3, r, p, cap) - added);
      }
      if (p < 0.0) {
        // The ratio swings from one order to the next (the light's passages
        // through the column alternate between two paths, as between a thin
        // layer and a bright ground): the orders after o0 repeat the last
        // two ratios, r2 then r3, o0 (r2 + r2 r3 + r2 r3 r2 + ...). Only
        // the ratio over two orders is bound.
        const double two = std::min(r2 * r3, cap);
        return std::fabs(o0 * r2 * (1.0 + r3) / (1.0 - two) - added);
      }
    }
  }
  // The ratio moves as fast as before or faster, or three orders give no
  // pace: the remainder lies between those of the smallest and the largest
  // ratio.
  lo = std::clamp(lo, 0.0, cap);
  hi = std::clamp(hi, 0.0, cap);
  return std::max(std::fabs(geometric_remainder(o0, hi) - added),
                  std::fabs(geometric_remainder(o0, lo) - added));
}

double order_ratio_bound() {
  double w = 0.0;
  for (int k = 1; k <= nalyr; ++k) w = std::max(w, alyr(k).ssa);
  if (has_water())
    for (int k = 1; k <= nolyr; ++k) w = std::max(w, olyr(k).ssa);
  if (lamb != 0) w = std::max(w, glbdo);
  if (has_water() && wcflg != 0) w = std::max(w, wclbdo);
  return w;
}

TailFluxes geometric_series_tail() {
  TailFluxes out;
  if (geosr == 0) return out;
  out.kept = true;
  const double qmax = order_ratio_bound();
  detector_tail(lspairad, KeptDetectorOrders{lspairadnm3, lspairadnm2, lspairadnm1, lspairadn},
                wta, xja, nqdad2, nquada, ndtaua, qmax, out);
  if (!has_water()) return out;
  detector_tail(lspoirad, KeptDetectorOrders{lspoiradnm3, lspoiradnm2, lspoiradnm1, lspoiradn},
                wto, xjo, nqdod2, nquado, ndtauo, qmax, out);
  return out;
}

}  // namespace vrt
