#include "single_scattering/radout_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/linexp.hpp"
#include "foundation/numutil.hpp"
#include "foundation/vector_lanes.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "state/gsf_tables.hpp"
#include "surface/bottom_brdf_matrices.hpp"
#include "surface/rough_sea_matrices.hpp"

namespace vrt {

namespace mapping_detail {

namespace {

using lanes::Lanes4;
using lanes::load4;
using lanes::spread4;

// Each lane holds one row and performs the scalar operations of that row in
// the scalar order: the block applied to the Stokes vector as the scalar
// operator*(Matrix44, Array4) does (the row summed over the columns in order
// from +0), the result scaled by c_j, then added to the sum; so every element
// is the scalar loop's to the bit.
template <int NB>
void user_source_block(int ns, const Matrix44* p, std::ptrdiff_t stride, const double* c,
                       const Array4* const* f, Array4* const* out) {
  const Lanes4 zero = spread4(0.0);
  Lanes4 acc[NB];
  for (int b = 0; b < NB; ++b) acc[b] = zero;
  for (int j = 0; j < ns; ++j) {
    const double* a = p[stride * j].a;
    const Lanes4 c1 = load4(a), c2 = load4(a + 4), c3 = load4(a + 8), c4 = load4(a + 12);
    const Lanes4 cj = spread4(c[j]);
    for (int b = 0; b < NB; ++b) {
      const double* x = f[b][j].s;
      Lanes4 r = zero + c1 * spread4(x[0]);
      r = r + c2 * spread4(x[1]);
      r = r + c3 * spread4(x[2]);
      r = r + c4 * spread4(x[3]);
      acc[b] = acc[b] + r * cj;
    }
  }
  for (int b = 0; b < NB; ++b) __builtin_memcpy(out[b]->s, &acc[b], sizeof acc[b]);
}

}  // namespace

void user_source(int ns, const Matrix44* p, std::ptrdiff_t stride, const double* c, int nb,
                 const Array4* const* f, Array4* const* out) {
  switch (nb) {
    case 1: user_source_block<1>(ns, p, stride, c, f, out); break;
    case 2: user_source_block<2>(ns, p, stride, c, f, out); break;
    case 3: user_source_block<3>(ns, p, stride, c, f, out); break;
    case 4: user_source_block<4>(ns, p, stride, c, f, out); break;
    case 5: user_source_block<5>(ns, p, stride, c, f, out); break;
    case 6: user_source_block<6>(ns, p, stride, c, f, out); break;
    case 7: user_source_block<7>(ns, p, stride, c, f, out); break;
    default: user_source_block<8>(ns, p, stride, c, f, out); break;
  }
}

}  // namespace mapping_detail

namespace {

// The arrays and counts of one medium along the output directions.
struct UserMedium {
  int ncos;
  const double* mu;
  int nstream;
  int nlyr;
  const FArray<double, 1>& wt;
  const FArray<Pixel, 1>& lyr;
  const SlotArray<Matrix44, 4>& pm;  // (output cosine, stream, slot, m)
  const FArray<Array4, 3>& field;  // sum over the orders, at the streams
  FArray<Array4, 3>& out;
  bool upward_sweep;  // whether the up-going directions are integrated
};

// Bottom boundary level of layer k: the first level of the next layer, or the
// medium's last level for its last layer.
inline int bottom_level(const UserMedium& md, int k) {
  return k < md.nlyr ? md.lyr(k).last_level + 1 : md.lyr(k).last_level;
}

// Level of layer boundary b = 0..nlyr (0 the top of the medium).
inline int boundary_level(const FArray<Pixel, 1>& lyr, int nlyr, int b) {
  if (b == 0) return lyr(1).first_level;
  return b < nlyr ? lyr(b).last_level + 1 : lyr(nlyr).last_level;
}

// The source of the summed field at Fourier order m along every output
// cosine: (w/2) sum_j w_j P(i, j) L_j, the sum over the streams in
// increasing order, at each layer's levels (src) and at its bottom boundary
// with the layer's own optics (srcb).
void user_sources(const UserMedium& md, int m, FArray<Array4, 3>& src, FArray<Array4, 3>& srcb) {
  const int ns = md.nstream;
  std::vector<double> c(static_cast<std::size_t>(ns));
  const Array4* f[mapping_detail::user_source_levels];
  Array4* out[mapping_detail::user_source_levels];
  for (int k = 1; k <= md.nlyr; ++k) {
    const Pixel& layer = md.lyr(k);
    for (int j = 1; j <= ns; ++j) c[static_cast<std::size_t>(j - 1)] = 0.5 * layer.ssa * md.wt(j);
    const int count = layer.last_level - layer.first_level + 2;  // its levels, then its bottom
    for (int i = 1; i <= md.ncos; ++i) {
      const Matrix44* p = &md.pm(i, 1, layer.ipt, m);
      const std::ptrdiff_t stride = ns > 1 ? &md.pm(i, 2, layer.ipt, m) - p : 0;
      for (int b0 = 0; b0 < count; b0 += mapping_detail::user_source_levels) {
        const int nb = std::min(mapping_detail::user_source_levels, count - b0);
        for (int b = 0; b < nb; ++b) {
          const bool bottom = b0 + b == count - 1;
          const int l = bottom ? bottom_level(md, k) : layer.first_level + b0 + b;
          f[b] = &md.field(1, l, m);
          out[b] = bottom ? &srcb(i, k, m) : &src(i, l, m);
        }
        mapping_detail::user_source(ns, p, stride, c.data(), nb, f, out);
      }
    }
  }
}

// The integration of the source along every output cosine at Fourier order
// m: the exponential-linear steps down from the top of the medium and up from
// its bottom. At m = 0 each cosine fits its own rates into coefaldw and
// coefalup; every m > 0 steps with the rates that m = 0 left there.
void user_sweeps(const UserMedium& md, int m, const FArray<Array4, 3>& src,
                 const FArray<Array4, 3>& srcb, const FArray<double, 2>& trans) {
  using namespace rtutility;
  auto& coefaldw = rtutility::coefaldw;
  auto& coefalup = rtutility::coefalup;
  for (int i = 1; i <= md.ncos; ++i) {
    const double mu = md.mu[i - 1];
    if (mu == 0.0) continue;
    if (mu < 0.0) {
      // Downward sweep from the top of the medium, pairs ending at l2.
      for (int k = 1; k <= md.nlyr; ++k) {
        const int lb = bottom_level(md, k);
        for (int l2 = md.lyr(k).first_level + 2; l2 <= lb; l2 += 2) {
          const int l0 = l2 - 2, l1 = l0 + 1;
          const double d = tau(l1) - tau(l0);
          const Array4& j0 = src(i, l0, m);
          const Array4& j2 = l2 == lb ? srcb(i, k, m) : src(i, l2, m);
          if (m == 0) coefaldw(l2) = linexp_rate_down(j0.I(), src(i, l1, m).I(), j2.I(), d);
          Array4 mid, bottom;
          linexp_step_down(j0, j2, d, mu, coefaldw(l2), trans(i, l1), trans(i, l2),
                           md.out(i, l0, m), mid, bottom);
          md.out(i, l1, m) = mid;
          md.out(i, l2, m) = bottom;
        }
      }
    } else if (md.upward_sweep) {
      // Upward sweep from the bottom of the medium, pairs starting at l0.
      for (int k = md.nlyr; k >= 1; --k) {
        const int lb = bottom_level(md, k);
        for (int l0 = lb - 2; l0 >= md.lyr(k).first_level; l0 -= 2) {
          const int l1 = l0 + 1, l2 = l0 + 2;
          const double d = tau(l1) - tau(l0);
          const Array4& j0 = src(i, l0, m);
          const Array4& j2 = l2 == lb ? srcb(i, k, m) : src(i, l2, m);
          if (m == 0) coefalup(l0) = linexp_rate_up(j0.I(), src(i, l1, m).I(), j2.I(), d).rate;
          Array4 mid, upper;
          linexp_step_up(j0, j2, d, mu, coefalup(l0), trans(i, l1), trans(i, l2),
                         md.out(i, l2, m), mid, upper);
          md.out(i, l1, m) = mid;
          md.out(i, l0, m) = upper;
        }
      }
    }
  }
}

// Source at the output cosines and its integration along them, all Fourier
// orders. The scratch arrays are created before the loops and released
// after. The Fourier orders are independent items (each writes only its own
// slices) but for the rates: the sources of every order first, then the
// sweeps of m = 0, which fit the rates, then those of every m > 0, which
// read them. The results are the same to the last bit for any number of
// threads.
void integrate_medium(const UserMedium& md) {
  using namespace rtutility;
  const int top = md.lyr(1).first_level;
  const int last = md.lyr(md.nlyr).last_level;
  const int mmax = maxmord;

  FArray<Array4, 3> src("src");    // (output cosine, level, m)
  FArray<Array4, 3> srcb("srcb");  // (output cosine, layer, m)
  FArray<double, 2> trans("trans");  // (output cosine, level): sub-layer ending at the level
  src.allocate(Dim(md.ncos), Dim(top, last), Dim(0, mmax));
  srcb.allocate(Dim(md.ncos), Dim(md.nlyr), Dim(0, mmax));
  trans.allocate(Dim(md.ncos), Dim(top, last));

  for (int i = 1; i <= md.ncos; ++i) {
    const double amu = std::fabs(md.mu[i - 1]);
    if (amu == 0.0) continue;
    for (int l = top + 1; l <= last; ++l) trans(i, l) = std::exp(-std::fabs(tau(l) - tau(l - 1)) / amu);
  }

  // The work of one Fourier order: the source couples every output cosine
  // with every stream through a 4 x 4 matrix at every level, and the sweeps
  // take a few tens of operations per cosine and level.
  const double levels = last - top + 1 + md.nlyr;
  const double order_work = work_estimate::view_mapping_order(md.ncos, levels, md.nstream);
  const long orders = mmax + 1;
  for_each_item(orders, true, orders * order_work,
                [&](long m) { user_sources(md, static_cast<int>(m), src, srcb); });
  if (mmax < 0) return;
  user_sweeps(md, 0, src, srcb, trans);
  for_each_item(orders - 1, true, (orders - 1) * order_work,
                [&](long k) { user_sweeps(md, static_cast<int>(k + 1), src, srcb, trans); });
}

// Adds s exp(-|tau_b - t|/|mu|) to the intensity at Fourier order 0 at every
// layer boundary, for the up-going (up) or down-going directions.
void add_boundary_term(FArray<Array4, 3>& out, int ncos, const double* mu,
                       const FArray<Pixel, 1>& lyr, int nlyr, bool up, double s, double t) {
  // A call that walks no Fourier order has no order 0 to carry the term.
  if (out.extent(3) == 0) return;
  for (int i = 1; i <= ncos; ++i) {
    const double x = mu[i - 1];
    if (x == 0.0) continue;
    if (up ? x < 0.0 : x > 0.0) continue;
    for (int b = 0; b <= nlyr; ++b) {
      const int l = boundary_level(lyr, nlyr, b);
      out(i, l, 0).I() += s * std::exp(-std::fabs(rtutility::tau(l) - t) / std::fabs(x));
    }
  }
}

}  // namespace

void mapping_user_angle_fields(const Array4& el, const Array4& ed, const Array4& eu, int n_a,
                               const double* mu_a, int n_o, const double* mu_o) {
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  lspa_out.allocate(Dim(n_a), Dim(la), Dim(0, maxmord));
  lspa_out.fill(Array4{});

  const bool atmosphere_runs = (deta != 0 && !(wlr_flag != 0 && ocean != 0)) ||
                               (deto != 0 && flato != 0);
  if (atmosphere_runs)
    integrate_medium(UserMedium{n_a, mu_a, nquada, nalyr, wta, alyr, pmax, lspa, lspa_out,
                                wlr_flag == 0});

  if (deta != 0) {
    if (ocean != 0) {
      if (wcflg != 0) {
        const double s = wlr_flag != 0 ? fwc * (1.0 - wclbdo) * eu.I()
                                       : fwc * (wclbdo * ed.I() + (1.0 - wclbdo) * eu.I());
        add_boundary_term(lspa_out, n_a, mu_a, alyr, nalyr, true, s, oitau);
      }
      if (rsraddflg != 0)
        add_boundary_term(lspa_out, n_a, mu_a, alyr, nalyr, true,
                          std::numbers::pi * rsr0p * ed.I(), oitau);
    } else if (lamb != 0) {
      add_boundary_term(lspa_out, n_a, mu_a, alyr, nalyr, true, el.I(), totaltau);
    }
  }

  if (has_water()) {
    const int fo = olyr(1).first_level;
    lspo_out.allocate(Dim(n_o), Dim(fo, nttau), Dim(0, maxmord));
    lspo_out.fill(Array4{});
    if (deto != 0 || flato != 0) {
      integrate_medium(UserMedium{n_o, mu_o, nquado, nolyr, wto, olyr, pmox, lspo, lspo_out, true});
      if (lamb != 0) add_boundary_term(lspo_out, n_o, mu_o, olyr, nolyr, true, el.I(), totaltau);
    }
    if (wcflg != 0)
      add_boundary_term(lspo_out, n_o, mu_o, olyr, nolyr, false,
                        fwc * ((1.0 - wclbdo) * ed.I() + wclbdo * eu.I()), oitau);
  }
}

namespace {

// Adds r, the surface term of order m along the output cosine mu (index i),
// to the work field at the given levels, attenuated from the optical depth
// t along the direction.
void add_attenuated(FArray<Array4, 3>& out, int m, int i, double mu, const std::vector<int>& levels,
                    const Array4& r, double t) {
  for (const int l : levels)
    out(i, l, m) += r * std::exp(-std::fabs(rtutility::tau(l) - t) / std::fabs(mu));
}

std::vector<int> boundary_levels(const FArray<Pixel, 1>& lyr, int nlyr) {
  std::vector<int> levels;
  for (int b = nlyr; b >= 0; --b) levels.push_back(boundary_level(lyr, nlyr, b));
  return levels;
}

// The distinct levels of the atmosphere detectors: a level shared by two
// detectors receives a detector-level term once.
std::vector<int> detector_levels() {
  std::vector<int> levels;
  for (int d = 1; d <= rtutility::ndtaua; ++d) {
    const int l = rtutility::indxdeta(d);
    bool seen = false;
    for (const int k : levels) seen = seen || k == l;
    if (!seen) levels.push_back(l);
  }
  return levels;
}

inline const Array4& at(const std::vector<Array4>& field, int n, int i, int k) {
  return field[static_cast<std::size_t>(i - 1) +
               static_cast<std::size_t>(n) * static_cast<std::size_t>(k - 1)];
}

// The indices (1-based) of the output cosines that go up (up) or down; a
// horizontal direction has no finite attenuation and receives no surface
// term.
std::vector<int> hemisphere(int n, const double* mu, bool up) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i)
    if (up ? mu[i - 1] > 0.0 : mu[i - 1] < 0.0) v.push_back(i);
  return v;
}

// The stream first..last of the cosines x whose cosine is mu, or 0. A view
// along a stream takes that stream's column of the surface matrices, which
// the column of the view would repeat to the last bit.
int stream_at(const FArray<double, 1>& x, int first, int last, double mu) {
  for (int j = first; j <= last; ++j)
    if (x(j) == mu) return j;
  return 0;
}

// The column of the stream family a into its outgoing stream j, with the
// nodes and weights of the incident side (node(q), weight(q) for the
// incident index first + q).
template <class Node, class Weight>
void stream_column(const FArray<Matrix44, 3>& a, int first, int nodes, int j, const Node& node,
                   const Weight& weight, InterfaceColumn& c) {
  const int mm = rtutility::maxmord;
  c.orders = mm + 1;
  c.x.resize(static_cast<std::size_t>(nodes));
  c.w.resize(static_cast<std::size_t>(nodes));
  c.k.resize(static_cast<std::size_t>(nodes) * static_cast<std::size_t>(c.orders));
  for (int q = 0; q < nodes; ++q) {
    c.x[static_cast<std::size_t>(q)] = node(first + q);
    c.w[static_cast<std::size_t>(q)] = weight(first + q);
    for (int m = 0; m <= mm; ++m)
      c.k[static_cast<std::size_t>(q) * static_cast<std::size_t>(c.orders) +
          static_cast<std::size_t>(m)] = a(first + q, j, m);
  }
}

// Work of one column of product-integrated matrices (a few hundred fine
// cosines, each an azimuth rule of fifty kernels and the harmonics of every
// order), in multiply-adds.
double column_work(int orders) { return 100.0 * 50.0 * (400.0 + 32.0 * orders); }

// The surface terms of one hemisphere of output cosines: body(i, mu) for
// each, every one an item of its own (it writes only the slices of its own
// cosine in the work fields).
template <class Body>
void for_each_output(const std::vector<int>& outs, const double* mu, double work,
                     const Body& body) {
  for_each_item(static_cast<long>(outs.size()), true, work * static_cast<double>(outs.size()),
                [&](long k) {
                  const int i = outs[static_cast<std::size_t>(k)];
                  body(i, mu[i - 1]);
                });
}

// The exact first order of the sky at the bottom of the atmosphere
// (sky_single_scattering_components), in Fourier components, at the nodes
// of the fine rule of the down-going hemisphere (sky_fine_rule), and at
// any down-going cosine by the interpolating polynomial of its panel in the
// zenith angle. The rough sea's air-side terms weigh it on their fine
// rules in place of the streams' own first order, whose phase series is
// truncated at the stream count and misses the sun's aureole: a narrow
// kernel that samples the sky next to the sun (the view straight down
// just below the surface, whose sky lies a few degrees about the zenith)
// needs the aureole the truncated series leaves out.
class ExactSky {
 public:
  // Orders 0..max(maxmord, orders - 1); with orders_at, node f of the fine
  // rule takes only orders_at[f] of them (at least the run's).
  ExactSky(const phase_matrix_truncation::CoefficientStore& store, double mu0, int orders = 0,
           const std::vector<int>* orders_at = nullptr)
      : orders_(static_cast<std::size_t>(std::max(rtutility::maxmord + 1, orders))) {
    std::vector<double> mu, w;
    sky_fine_rule(mu, w);
    theta_.resize(mu.size());
    for (std::size_t f = 0; f < mu.size(); ++f) theta_[f] = std::acos(-mu[f]);
    sky_single_scattering_components(store, mu0, static_cast<int>(mu.size()), mu.data(), c_,
                                     static_cast<int>(orders_), orders_at);
  }
  // The components of all its orders at the cosine mu (< 0) into out.
  void at(double mu, std::vector<Array4>& out) const {
    constexpr int np = sky_fine_nodes_per_panel;
    const double theta = std::acos(std::min(1.0, -mu));
    const int p = std::clamp(static_cast<int>(theta / sky_fine_panel_width), 0, sky_fine_panels - 1);
    const double* t = theta_.data() + static_cast<std::ptrdiff_t>(p) * np;
    double l[np];
    for (int q = 0; q < np; ++q) {
      l[q] = 1.0;
      for (int r = 0; r < np; ++r)
        if (r != q) l[q] *= (theta - t[r]) / (t[q] - t[r]);
    }
    out.assign(orders_, Array4{});
    for (int q = 0; q < np; ++q) {
      const Array4* c = c_.data() + (static_cast<std::size_t>(p) * np + static_cast<std::size_t>(q)) * orders_;
      for (std::size_t m = 0; m < orders_; ++m) out[m] += c[m] * l[q];
    }
  }

 private:
  std::size_t orders_;
  std::vector<double> theta_;
  std::vector<Array4> c_;  // node f, order m at f orders + m
};

// The kernel of a column's fine part weighed with the exact sky: sum over
// the fine cosines of w_f K_f(m) L_f(m), order by order into sum.
void exact_sky_through(const InterfaceColumn& c, const ExactSky& sky, std::vector<Array4>& sum) {
  sum.assign(static_cast<std::size_t>(c.fine_orders), Array4{});
  std::vector<Array4> l;
  for (std::size_t f = 0; f < c.fx.size(); ++f) {
    sky.at(c.fx[f], l);
    for (int m = 0; m < c.fine_orders; ++m)
      sum[static_cast<std::size_t>(m)] += (c.fine(static_cast<int>(f), m) * l[static_cast<std::size_t>(m)]) * c.fw[f];
  }
}

// Whether the down-going streams weigh the sky light that an air-side
// reflection column sends into its view as well as its fine rule does: the
// kernel's integral over the incident directions (order 0, intensity) on
// the streams within streams_kernel_tolerance of that on the fine rule.
// Where they hold it, the streams' Gauss rule integrates the product of
// the kernel and the smooth sky of many orders better than the sky
// interpolated between the streams onto the fine rule; where they miss it
// (a calm sea, whose kernel is narrower than the streams' spacing), the
// fine rule holds it.
inline constexpr double streams_kernel_tolerance = 1e-3;
bool streams_hold_kernel(const InterfaceColumn& c) {
  double on_streams = 0.0, on_fine = 0.0;
  for (std::size_t q = 0; q < c.w.size(); ++q)
    on_streams += c(static_cast<int>(q), 0).a[0] * c.w[q];
  for (std::size_t f = 0; f < c.fw.size(); ++f)
    on_fine += c.fine(static_cast<int>(f), 0).a[0] * c.fw[f];
  return std::fabs(on_streams - on_fine) <= streams_kernel_tolerance * std::fabs(on_fine);
}

}  // namespace

// Every term is formed at the output cosine itself: the surface matrices
// from the incident streams (or the sub-grid nodes of the cosine, onto which
// the incident radiance is interpolated from the streams, as the coupling of
// the streams does) into the output direction, Fourier order by Fourier
// order. The kernels are narrow (a few degrees in the water at 5 m/s), so a
// surface radiance formed at the streams and carried to the output cosines
// by a polynomial misses them, overshoots where the water-side reflection
// jumps at the critical angle and, extrapolated to the vertical directions,
// can turn negative.
void mapping_surface_terms(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                           int n_a, const double* mu_a, int n_o, const double* mu_o, int np,
                           ExactSkyHighOrders* high) {
  using namespace rtutility;
  const int ha = nqdad2;
  const int ho = nqdod2, no = nquado;
  const int mm = maxmord;
  const int lb = alyr(nalyr).last_level;
  const bool rough = ocean != 0 && flato == 0;
  const bool water = has_water();
  const double cover = wcflg != 0 ? 1.0 - fwc : 1.0;
  const double work = column_work(mm + 1);

  // The upwelling light just below the surface at the up-going water
  // streams, which (a) and (b) carry through the surface: the solver's
  // field of every order with its own first order, built from truncated
  // phase matrices on the streams, replaced by the exact single scattering
  // of the refracted beam (as along the view directions).
  std::vector<Array4> upwelling;
  if (rough && water && (deta != 0 || deto != 0)) {
    const int lw = olyr(1).first_level;
    const std::vector<double> up_mu(xjo.data() + ho, xjo.data() + no);
    std::vector<Array4> first;
    rough_sea_upwelling_single_scattering(store, mu0, no - ho, up_mu.data(), first);
    upwelling.resize(first.size());
    for (int q = 0; q < no - ho; ++q)
      for (int m = 0; m <= mm; ++m) {
        const std::size_t k = static_cast<std::size_t>(q) * static_cast<std::size_t>(mm + 1) +
                              static_cast<std::size_t>(m);
        upwelling[k] = (lspo(ho + 1 + q, lw, m) - lspmno_sng(ho + 1 + q, lw, m)) + first[k];
      }
  }
  auto up_field = [&](int q, int m) -> const Array4& {  // q = 0..no-ho-1
    return upwelling[static_cast<std::size_t>(q) * static_cast<std::size_t>(mm + 1) +
                     static_cast<std::size_t>(m)];
  };

  // The sky light on the rough sea: the solver's field at the down-going
  // streams at the bottom of the atmosphere, of every order, with its own
  // first order taken out where the exact one stands in for it on the
  // columns' fine rules (ExactSky).
  const bool sky_terms = rough && ((water && deto != 0) || (deta != 0 && wlr_flag == 0));
  const bool exact_sky = sky_terms && views_take_exact_sky();
  // The reflected exact sky's orders above the run's, where the caller
  // takes them.
  const bool sea_reflection = ocean != 0 && flato == 0 && deta != 0 && wlr_flag == 0;
  // As many as the kernels into the views carry, at most exact_sky_orders,
  // each node of the sky's fine rule as many as its own kernels carry.
  int high_orders = 0;
  std::vector<int> node_orders;
  if (high != nullptr && exact_sky && mm >= 0) {
    std::vector<double> views;
    if (sea_reflection)
      for (const int i : hemisphere(n_a, mu_a, true)) views.push_back(mu_a[i - 1]);
    if (water && deto != 0)
      for (const int i : hemisphere(n_o, mu_o, false)) views.push_back(mu_o[i - 1]);
    node_orders = sky_orders_carried(views, exact_sky_orders);
    high_orders = mm + 1;
    for (const int n : node_orders) high_orders = std::max(high_orders, n);
  }
  if (high != nullptr) {
    high->first = mm + 1;
    high->surface_tau = oitau;
    high->air.assign(static_cast<std::size_t>(n_a > 0 ? n_a : 0), {});
    high->water.assign(static_cast<std::size_t>(n_o > 0 ? n_o : 0), {});
  }
  std::optional<ExactSky> sky_first_order;
  if (exact_sky)
    sky_first_order.emplace(store, mu0, high_orders, node_orders.empty() ? nullptr : &node_orders);
  auto sky_streams = [&](int j, int m) {
    return exact_sky ? lspa(j, lb, m) - lspa_sng_bottom(j, m) : lspa(j, lb, m);
  };
  // The same at the down-going streams as columns of every order, which the
  // terms interpolate onto their incident cosines.
  std::vector<StokesColumns> sky;
  if (sky_terms) {
    sky.assign(static_cast<std::size_t>(mm + 1), StokesColumns(ha));
    for (int m = 0; m <= mm; ++m)
      for (int j = 1; j <= ha; ++j) sky[static_cast<std::size_t>(m)].put(j, sky_streams(j, m));
  }

  // (a) The upwelling light in the water transmitted through the rough
  // surface into the up-going directions of the air.
  if (rough && water && deta != 0) {
    const std::vector<int> levels = boundary_levels(alyr, nalyr);
    std::vector<StokesColumns> up(static_cast<std::size_t>(mm + 1), StokesColumns(ho));
    for (int m = 0; m <= mm; ++m)
      for (int q = 0; q < ho; ++q) up[static_cast<std::size_t>(m)].put(q + 1, up_field(q, m));
    for_each_output(hemisphere(n_a, mu_a, true), mu_a, work, [&](int i, double mu) {
      InterfaceColumn c;
      if (const int j = stream_at(xja, ha + 1, nquada, mu))
        stream_column(fres_trano, ho + 1, ho, j, [&](int k) { return xjot(k, j); },
                      [&](int k) { return wtot(k, j); }, c);
      else
        water_to_air_column(mu, c);
      StokesColumns below(ho);
      for (int m = 0; m <= mm; ++m) {
        radintpl2(np, ho, xjo.data() + ho, up[static_cast<std::size_t>(m)].v.data(), ho,
                  c.x.data(), below.data());
        Array4 sum;
        for (int q = 0; q < ho; ++q)
          sum += (c(q, m) * below.get(q + 1)) * (2.0 * c.w[static_cast<std::size_t>(q)]);
        add_attenuated(lspa_out, m, i, mu, levels, sum * cover, oitau);
      }
    });
  }

  // (b) The upwelling light in the water reflected by the rough surface back
  // down into the water.
  if (rough && water && deto != 0) {
    const std::vector<int> levels = boundary_levels(olyr, nolyr);
    for_each_output(hemisphere(n_o, mu_o, false), mu_o, work, [&](int i, double mu) {
      InterfaceColumn c;
      if (const int i = stream_at(xjo, 1, ho, mu))
        stream_column(fres_reflo, ho + 1, no - ho, i, [](int k) { return xjo(k); },
                      [](int k) { return wto(k); }, c);
      else
        water_reflection_column(mu, c);
      for (int m = 0; m <= mm; ++m) {
        Array4 sum;
        for (int q = 0; q < no - ho; ++q)
          sum += (c(q, m) * up_field(q, m)) * c.w[static_cast<std::size_t>(q)];
        add_attenuated(lspo_out, m, i, mu, levels, (sum * 2.0) * cover, oitau);
      }
    });
  }

  // (c) The sky light reflected by the rough sea surface (opaque or not) or
  // by a BRDF bottom into the up-going directions of the air, added at the
  // detector levels.
  const bool ground_reflection = ocean == 0 && brdf_bottom();
  if (sea_reflection || ground_reflection) {
    const double t = ocean != 0 ? oitau : totaltau;
    const std::vector<int> levels = detector_levels();
    const double lambda = alyr(1).wavelength;
    const double ground_work = ha * 500.0 * (300.0 + 16.0 * (mm + 1));
    for_each_output(hemisphere(n_a, mu_a, true), mu_a, sea_reflection ? work : ground_work,
                    [&](int i, double mu) {
                      InterfaceColumn c;
                      if (sea_reflection && exact_sky) {
                        air_reflection_column(mu, c, true, high_orders);
                      } else if (const int j = stream_at(xja, ha + 1, nquada, mu)) {
                        stream_column(fres_refla, 1, ha, j, [](int i) { return xja(i); },
                                      [](int i) { return wta(i); }, c);
                      } else if (sea_reflection) {
                        air_reflection_column(mu, c);
                      } else {
                        c.orders = mm + 1;
                        bottom_brdf_column(lambda, mu, c.k);
                      }
                      std::vector<Array4> fine;
                      if (sea_reflection && exact_sky) exact_sky_through(c, *sky_first_order, fine);
                      // Over a calm sea the kernel is narrower than the
                      // spacing of the streams: the streams' light is then
                      // interpolated onto the fine rule and weighed there,
                      // as the first order is.
                      const bool on_fine_rule = !fine.empty() && !streams_hold_kernel(c);
                      const int nf = on_fine_rule ? static_cast<int>(c.fx.size()) : 0;
                      StokesColumns on_fine(nf);
                      for (int m = 0; m <= mm; ++m) {
                        Array4 sum;
                        if (on_fine_rule) {
                          if (nf > 0)
                            radintpl2(np, ha, xja.data(), sky[static_cast<std::size_t>(m)].v.data(),
                                      nf, c.fx.data(), on_fine.data());
                          for (int f = 0; f < nf; ++f)
                            sum += (c.fine(f, m) * on_fine.get(f + 1)) *
                                   (2.0 * c.fw[static_cast<std::size_t>(f)]);
                        } else {
                          for (int j = 1; j <= ha; ++j)
                            sum += (c(j - 1, m) * sky_streams(j, m)) * (2.0 * wta(j));
                        }
                        if (!fine.empty()) sum += fine[static_cast<std::size_t>(m)] * 2.0;
                        add_attenuated(lspa_out, m, i, mu, levels, sum * cover, t);
                      }
                      if (high != nullptr && static_cast<int>(fine.size()) > mm + 1) {
                        std::vector<Array4>& h = high->air[static_cast<std::size_t>(i - 1)];
                        for (std::size_t m = static_cast<std::size_t>(mm + 1); m < fine.size(); ++m)
                          h.push_back((fine[m] * 2.0) * cover);
                      }
                    });
  }

  // (d) The sky light transmitted through the rough surface into the
  // down-going directions of the water.
  if (rough && water && deto != 0) {
    const std::vector<int> levels = boundary_levels(olyr, nolyr);
    for_each_output(hemisphere(n_o, mu_o, false), mu_o, work, [&](int i, double mu) {
      InterfaceColumn c;
      if (exact_sky)
        air_to_water_column(mu, c, true, high_orders);
      else if (const int q = stream_at(xjo, 1, ho, mu))
        stream_column(fres_trana, 1, ha, q, [&](int i) { return xjat(i, q); },
                      [&](int i) { return wtat(i, q); }, c);
      else
        air_to_water_column(mu, c);
      std::vector<Array4> fine;
      if (exact_sky) exact_sky_through(c, *sky_first_order, fine);
      StokesColumns above(ha);
      for (int m = 0; m <= mm; ++m) {
        radintpl2(np, ha, xja.data(), sky[static_cast<std::size_t>(m)].v.data(), ha, c.x.data(),
                  above.data());
        Array4 sum;
        for (int q = 0; q < ha; ++q)
          sum += (c(q, m) * above.get(q + 1)) * c.w[static_cast<std::size_t>(q)];
        if (!fine.empty()) sum += fine[static_cast<std::size_t>(m)];
        add_attenuated(lspo_out, m, i, mu, levels, (sum * 2.0) * cover, oitau);
      }
      if (high != nullptr && static_cast<int>(fine.size()) > mm + 1) {
        std::vector<Array4>& h = high->water[static_cast<std::size_t>(i - 1)];
        for (std::size_t m = static_cast<std::size_t>(mm + 1); m < fine.size(); ++m)
          h.push_back((fine[m] * 2.0) * cover);
      }
    });
  }
}

void synthesise_at_level(const FArray<Array4, 3>& out, int n, int l, int nphi, const double* phi,
                         std::vector<Array4>& coefficients, std::vector<Array4>& field) {
  const int mm = rtutility::maxmord;
  const std::size_t nn = static_cast<std::size_t>(n);
  coefficients.assign(nn * static_cast<std::size_t>(mm >= 0 ? mm + 1 : 0), Array4{});
  field.assign(nn * static_cast<std::size_t>(nphi > 0 ? nphi : 0), Array4{});
  for (int m = 0; m <= mm; ++m)
    for (int i = 1; i <= n; ++i)
      coefficients[static_cast<std::size_t>(i - 1) + nn * static_cast<std::size_t>(m)] =
          out(i, l, m);
  rad_fourier_inverse(n, mm, nphi, phi, coefficients.data(), field.data());
}

void merge_single_scattering(Array4& b, const Array4& s, const Array4* p) {
  const Array4 t = b + s;
  if (p == nullptr || p->I() <= single(1e-6f) || s.I() == 0.0 || t.I() == 0.0) {
    b = t;
    return;
  }
  const double f = (1.0 + b.I() / s.I()) * p->I();
  b = Array4{{f, t.Q() / t.I() * f, t.U() / t.I() * f, t.V() / t.I() * f}};
}

namespace {

// The orders of the exact sky through the sea above the run's at output
// cosine mu, azimuth phi, attenuated from the surface to level l.
Array4 high_order_sky(const std::vector<Array4>& h, int first, double surface_tau, int l,
                      double mu, double phi) {
  Array4 s;
  for (std::size_t k = 0; k < h.size(); ++k) {
    const double angle = static_cast<double>(first + static_cast<int>(k)) * phi;
    const double c = 2.0 * std::cos(angle), sn = 2.0 * std::sin(angle);
    s(1) += c * h[k](1);
    s(2) += c * h[k](2);
    s(3) += sn * h[k](3);
    s(4) += sn * h[k](4);
  }
  return s * std::exp(-std::fabs(rtutility::tau(l) - surface_tau) / std::fabs(mu));
}

// Atmosphere detectors: the mapped field plus the exact single scattering
// of the detector's layer boundary.
void atmosphere_detectors(int n_a, const double* mu_a, int nphi, const double* phi, bool spsh,
                          const ExactSkyHighOrders* high, std::vector<Array4>& coefficients,
                          std::vector<Array4>& field) {
  using namespace rtutility;
  lrada.allocate(Dim(n_a), Dim(ndtaua), Dim(nphi));
  for (int d = 1; d <= ndtaua; ++d) {
    synthesise_at_level(lspa_out, n_a, indxdeta(d), nphi, phi, coefficients, field);
    const int b = indxdeta_sngscat(d);
    for (int k = 1; k <= nphi; ++k)
      for (int i = 1; i <= n_a; ++i) {
        Array4 v = at(field, n_a, i, k);
        if (high != nullptr && static_cast<std::size_t>(i) <= high->air.size() &&
            !high->air[static_cast<std::size_t>(i - 1)].empty())
          v += high_order_sky(high->air[static_cast<std::size_t>(i - 1)], high->first,
                              high->surface_tau, indxdeta(d), mu_a[i - 1], phi[k - 1]);
        if (wlr_flag == 0) merge_single_scattering(v, lrada_sng(i, b, k), spsh ? &lrada_sng_spsh(i, b, k) : nullptr);
        lrada(i, d, k) = v;
      }
  }
}

// Ocean detectors: the mapped field plus the exact single scattering in
// the water.
void ocean_detectors(int n_o, const double* mu_o, int nphi, const double* phi,
                     const ExactSkyHighOrders* high, std::vector<Array4>& coefficients,
                     std::vector<Array4>& field) {
  using namespace rtutility;
  lrado.allocate(Dim(n_o), Dim(ndtauo), Dim(nphi));
  for (int d = 1; d <= ndtauo; ++d) {
    synthesise_at_level(lspo_out, n_o, indxdeto(d), nphi, phi, coefficients, field);
    const int b = indxdeto_sngscat(d);
    for (int k = 1; k <= nphi; ++k)
      for (int i = 1; i <= n_o; ++i) {
        Array4 v = at(field, n_o, i, k);
        if (high != nullptr && static_cast<std::size_t>(i) <= high->water.size() &&
            !high->water[static_cast<std::size_t>(i - 1)].empty())
          v += high_order_sky(high->water[static_cast<std::size_t>(i - 1)], high->first,
                              high->surface_tau, indxdeto(d), mu_o[i - 1], phi[k - 1]);
        lrado(i, d, k) = v + lrado_sng(i, b, k);
      }
  }
}

// Sky light on the surface: the mapped field at the bottom of the
// atmosphere plus the single scattering there (a plain sum), at the
// down-going air cosines.
std::vector<Array4> sky_light(int n_a, int nphi, const double* phi, bool spsh,
                              std::vector<Array4>& coefficients, std::vector<Array4>& field) {
  using namespace rtutility;
  const int lb = alyr(nalyr).last_level;
  synthesise_at_level(lspa_out, n_a, lb, nphi, phi, coefficients, field);
  std::vector<Array4> sky(field);
  const FArray<Array4, 3>& single_air = spsh ? lrada_sng_spsh : lrada_sng;
  const int half_a = n_a / 2;
  for (int k = 1; k <= nphi; ++k)
    for (int i = 1; i <= half_a; ++i)
      sky[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(n_a) * static_cast<std::size_t>(k - 1)] +=
          single_air(i, nalyr, k);
  return sky;
}

// Reflection of the sky light at a flat sea or a partly specular ground into
// the mirror (up-going) direction at the same azimuth.
void reflected_sky(int n_a, const double* mu_a, int nphi, bool flat_sea,
                   const std::vector<Array4>& sky) {
  using namespace rtutility;
  const double t = flat_sea ? oitau : totaltau;
  for (int i = 1; i <= n_a / 2; ++i) {
    const double theta = std::acos(-mu_a[i - 1]);
    Matrix44 r;
    if (flat_sea) {
      if (wlr_flag == 0) frsnl_r2(nwre, nwim, theta, r);
    } else {
      frsnl_r2(nmbre, nmbim, theta, r);
      for (double& e : r.a) e *= 1.0 - flam;
    }
    const double amu = std::fabs(mu_a[i - 1]);
    for (int d = 1; d <= ndtaua; ++d) {
      const double att = std::exp(-std::fabs(tau(indxdeta(d)) - t) / amu);
      for (int k = 1; k <= nphi; ++k)
        lrada(n_a + 1 - i, d, k) += (r * at(sky, n_a, i, k)) * att;
    }
  }
}

// Sky light refracted into the down-going directions of the water; a
// water direction outside the cone of refraction, or without its image
// among the down-going air cosines, receives none.
void refracted_sky(int n_a, const double* mu_a, int n_o, const double* mu_o, int nphi,
                   const std::vector<Array4>& sky) {
  using namespace rtutility;
  for (int j = 1; j <= n_o; ++j) {
    if (mu_o[j - 1] > 0.0) continue;
    const double theta_w = std::acos(-mu_o[j - 1]);
    const double s = nwre * std::sin(theta_w);
    if (s > 1.0) continue;
    const double theta_a = std::asin(s);
    Matrix44 tr;
    frsnl_t2(nwre, nwim, theta_a, tr);
    double dist = 0.0;
    const int a = nearest_cosine(-std::cos(theta_a), n_a, mu_a, nullptr, &dist);
    if (a > n_a / 2 || dist > single(1e-5f)) continue;
    const double amu = std::fabs(mu_o[j - 1]);
    for (int d = 1; d <= ndtauo; ++d) {
      const double att = std::exp(-std::fabs(tau(indxdeto(d)) - oitau) / amu);
      for (int k = 1; k <= nphi; ++k)
        lrado(j, d, k) += (tr * at(sky, n_a, a, k)) * (nsqw * att);
    }
  }
}

// Light just below the surface: the mapped field at the first water level
// plus the single scattering there, into field.
void light_below_surface(int n_o, int nphi, const double* phi, std::vector<Array4>& coefficients,
                         std::vector<Array4>& field) {
  using namespace rtutility;
  const int fo = olyr(1).first_level;
  synthesise_at_level(lspo_out, n_o, fo, nphi, phi, coefficients, field);
  for (int k = 1; k <= nphi; ++k)
    for (int j = 1; j <= n_o; ++j)
      field[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(n_o) * static_cast<std::size_t>(k - 1)] +=
          lrado_sng(j, 0, k);
}

// Reflection of the light below at the underside of the surface into the
// mirror (down-going) direction.
void reflected_below(int n_o, const double* mu_o, int nphi, const std::vector<Array4>& below) {
  using namespace rtutility;
  for (int j = 1; j <= n_o; ++j) {
    const double mu = mu_o[j - 1];
    if (!(mu > 0.0)) continue;
    Matrix44 r;
    frsnl_r2(nrelre, nrelim, std::acos(mu), r);
    for (int d = 1; d <= ndtauo; ++d) {
      const double att = std::exp(-std::fabs(tau(indxdeto(d)) - oitau) / mu);
      for (int k = 1; k <= nphi; ++k)
        lrado(n_o + 1 - j, d, k) += (r * at(below, n_o, j, k)) * att;
    }
  }
}

// Transmission of the upwelling water light into the up-going directions of
// the air; each needs the image of its refracted direction among the water
// cosines.
void transmitted_upwelling(int n_a, const double* mu_a, int n_o, const double* mu_o, int nphi,
                           const std::vector<Array4>& below) {
  using namespace rtutility;
  for (int i = n_a / 2 + 1; i <= n_a; ++i) {
    const double mu = mu_a[i - 1];
    const double theta_w = std::asin(std::sin(std::acos(mu)) / nwre);
    Matrix44 tr;
    frsnl_t2(nrelre, nrelim, theta_w, tr);
    double dist = 0.0;
    const int j = nearest_cosine(std::cos(theta_w), n_o, mu_o, nullptr, &dist);
    if (dist > single(1e-5f)) fatal_stop("check imu search 6");
    for (int d = 1; d <= ndtaua; ++d) {
      const double att = std::exp(-std::fabs(tau(indxdeta(d)) - oitau) / mu);
      for (int k = 1; k <= nphi; ++k) lrada(i, d, k) += (tr * at(below, n_o, j, k)) * (nsqa * att);
    }
  }
}

// The specular bottoms (flat sea, partly specular ground), in the azimuth
// domain after synthesis: they are not subject to the spherical-shell
// rescaling of the merge with the single scattering.
void specular_bottoms(int n_a, const double* mu_a, int n_o, const double* mu_o, int nphi,
                      const double* phi, bool spsh, std::vector<Array4>& coefficients,
                      std::vector<Array4>& field) {
  using namespace rtutility;
  const bool flat_sea = ocean != 0 && flato != 0;
  const bool specular_ground = ocean == 0 && lamb != 0 && flam < 1.0;
  if (!flat_sea && !specular_ground) return;
  const std::vector<Array4> sky = sky_light(n_a, nphi, phi, spsh, coefficients, field);
  if (deta != 0) reflected_sky(n_a, mu_a, nphi, flat_sea, sky);
  if (!flat_sea || ocean_no_tran != 0) return;
  if (deto != 0) refracted_sky(n_a, mu_a, n_o, mu_o, nphi, sky);
  light_below_surface(n_o, nphi, phi, coefficients, field);
  if (deto != 0) reflected_below(n_o, mu_o, nphi, field);
  if (deta != 0) transmitted_upwelling(n_a, mu_a, n_o, mu_o, nphi, field);
}

}  // namespace

void mapping_detectors(int n_a, const double* mu_a, int n_o, const double* mu_o, int nphi,
                       const double* phi, const ExactSkyHighOrders* high) {
  using namespace rtutility;
  const bool spsh = spherical_shell_singlescattering_correction != 0;
  std::vector<Array4> coefficients, field;
  if (deta != 0) atmosphere_detectors(n_a, mu_a, nphi, phi, spsh, high, coefficients, field);
  if (deto != 0) ocean_detectors(n_o, mu_o, nphi, phi, high, coefficients, field);
  specular_bottoms(n_a, mu_a, n_o, mu_o, nphi, phi, spsh, coefficients, field);
  lspa_out.deallocate();
  if (has_water()) lspo_out.deallocate();
}

void radout_mapping(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                    const Array4& el, const Array4& ed, const Array4& eu, int n_a,
                    const double* mu_a, int n_o, const double* mu_o, int nphi, const double* phi,
                    int np) {
  user_phase_components(store, n_a, n_o);
  mapping_user_angle_fields(el, ed, eu, n_a, mu_a, n_o, mu_o);
  ExactSkyHighOrders high;
  mapping_surface_terms(store, mu0, n_a, mu_a, n_o, mu_o, np, &high);
  mapping_detectors(n_a, mu_a, n_o, mu_o, nphi, phi, &high);
}

void release_mapping_work_fields() {
  lspa_out.release_if_allocated();
  lspo_out.release_if_allocated();
}

}  // namespace vrt
