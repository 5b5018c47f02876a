#include "surface/rough_sea_matrices.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/records.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "foundation/work_estimates.hpp"
#include "state/gsf_tables.hpp"
#include "state/rtutility.hpp"
#include "surface/azimuth_expansion.hpp"
#include "surface/double_interaction.hpp"
#include "surface/glint_facets.hpp"
#include "surface/hemispherical_tables.hpp"
#include "surface/rough_sea.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
// ln 10^20: the azimuths where the slope factor exp(N cos phi) has fallen
// below 1e-20 of its peak exp(N) at phi = 0 are left out.
constexpr double azimuth_cutoff = 46.051701859880914;
constexpr int n_azimuth = 100;

// Elements formed with cos(m phi) and with sin(m phi), as (row, column).
struct Element {
  int r, c;
};
constexpr Element cosine_set[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr Element sine_set[] = {{1, 3}, {2, 3}, {3, 1}, {3, 2}};
// The further elements of the water-side reflection.
constexpr Element cosine_extra[] = {{3, 4}, {4, 3}};
constexpr Element sine_extra[] = {{1, 4}, {2, 4}, {4, 1}, {4, 2}};

// The harmonic each element of a kernel matrix (in the storage order of
// Matrix44) is formed with; none for the elements left at zero.
enum class Harmonic : unsigned char { none, cosine, sine };
struct ElementHarmonics {
  Harmonic h[16] = {};
};

constexpr ElementHarmonics element_harmonics(bool all_elements) {
  ElementHarmonics t;
  auto mark = [&t](const Element& e, Harmonic h) { t.h[(e.c - 1) * 4 + (e.r - 1)] = h; };
  for (const Element& e : cosine_set) mark(e, Harmonic::cosine);
  for (const Element& e : sine_set) mark(e, Harmonic::sine);
  if (all_elements) {
    for (const Element& e : cosine_extra) mark(e, Harmonic::cosine);
    for (const Element& e : sine_extra) mark(e, Harmonic::sine);
  }
  return t;
}

// Indexed by all_elements.
constexpr ElementHarmonics kept_elements[2] = {element_harmonics(false), element_harmonics(true)};

int highest_order() { return std::max(rtutility::maxmord, rtutility::maxsord); }

// The columns of a family (the matrices into one outgoing stream, or of one
// pair) are independent: each writes only its own matrices and reads the
// streams and the surface. They are spread over the threads of the process,
// body(j) for j = lo..hi, or body(i, j) for every pair of i = ilo..ihi and
// j = jlo..jhi, with the work of one column or pair (work_estimates.hpp).
template <class Body>
void for_each_column(int lo, int hi, double column_work, const Body& body) {
  const long n = hi - lo + 1;
  for_each_item(n, true, static_cast<double>(n) * column_work,
                [&](long k) { body(lo + static_cast<int>(k)); });
}

template <class Body>
void for_each_pair(int ilo, int ihi, int jlo, int jhi, double pair_work, const Body& body) {
  const long nj = jhi - jlo + 1;
  const long n = (ihi - ilo + 1) * nj;
  for_each_item(n, true, static_cast<double>(n) * pair_work, [&](long k) {
    body(ilo + static_cast<int>(k / nj), jlo + static_cast<int>(k % nj));
  });
}

double sine_of(double mu) { return std::sqrt(1.0 - mu * mu); }

// Coefficient N of cos(phi) in the exponent of the slope density of a
// reflecting facet, and of a refracting facet between an air direction and a
// water direction (d the vertical component of the facet normal, mu_a - n mu_w
// for air into water, n mu_w - mu_a for water into air).
double n_reflection(double mu_in, double mu_out) {
  const double d = mu_out - mu_in;
  return 2.0 * sine_of(mu_in) * sine_of(mu_out) / (rtutility::sigmasq * (d * d));
}
// The Fourier orders 0..n-1 that carry a kernel whose slope density has
// the azimuthal factor exp(N (cos phi - 1)) to 1e-7 of its order 0: its
// components exp(-N) I_m(N) fall as exp(-m^2 / 2N), so n = 6 sqrt(N), at
// least 1 and at most cap.
int carried_orders(double n_coef, int cap) {
  const double n = 6.0 * std::sqrt(std::max(n_coef, 0.0));
  return n >= static_cast<double>(cap) ? cap : std::max(1, static_cast<int>(std::ceil(n)));
}
double n_refraction(double mu_in, double mu_out, double d) {
  return 2.0 * rtutility::nwre * sine_of(mu_in) * sine_of(mu_out) / (rtutility::sigmasq * (d * d));
}

// The imaginary part of the index of air relative to water, -nwim / |n|^2.
// Under total reflection the complex square root of the Fresnel coefficients
// must take the branch continuous with a slightly absorbing water, the one of
// a negative imaginary part; a zero is given the sign of that limit.
double water_side_index_im() {
  return rtutility::nrelim == 0.0 ? -0.0 : rtutility::nrelim;
}

// The 100-point Gauss rule on [-1, 1], found once; each pair's azimuth rule
// is this rule scaled to the pair's window.
struct UnitRule {
  double x[n_azimuth], w[n_azimuth];
  UnitRule() { gauss_legendre(-1.0, 1.0, x, w, n_azimuth); }
};
const UnitRule& unit_rule() {
  static const UnitRule unit;
  return unit;
}

// The kernels are evaluated on the half of the nodes at phi > 0 (nodes
// half..n_azimuth-1 of the rule).
constexpr int half = n_azimuth / 2;

// The work of one azimuth rule of the kernel at Fourier orders 0..mmax, and
// of a pair whose two-facet terms alone are formed (nothing where the
// two-facet road is off: the pair only checks it).
double rule_work(int mmax) { return work_estimate::azimuth_rule(half, mmax + 1.0); }
double two_facet_pair_work(int mmax) {
  return rtutility::oc_if_ds != 0 ? rule_work(mmax) : work_estimate::road_check;
}

// Orders at which the harmonics of a pair's own window are formed anew.
constexpr int harmonics_restart = 4;

// cos(m phi) and sin(m phi) at the nodes phi > 0 of the full window
// [-pi, pi], orders 0..orders-1, order by order, and cos phi, sin phi of
// each node. Every pair whose window is the whole circle has these same
// nodes, so they are formed once per thread (again when a run asks for more
// orders) with the very operations a pair would apply to its own nodes: the
// components are the same to the last bit.
struct FullWindowHarmonics {
  int orders = 0;
  std::vector<double> c, s;  // [m * half + q - half]
  double c1[half], s1[half];
};

const FullWindowHarmonics& full_window_harmonics(int mmax) {
  thread_local FullWindowHarmonics h;
  if (h.orders >= mmax + 1) return h;
  const UnitRule& unit = unit_rule();
  h.orders = mmax + 1;
  h.c.resize(static_cast<std::size_t>(h.orders) * half);
  h.s.resize(static_cast<std::size_t>(h.orders) * half);
  for (int q = half; q < n_azimuth; ++q) {
    const double phi = pi * unit.x[q];
    h.c1[q - half] = std::cos(phi);
    h.s1[q - half] = std::sin(phi);
  }
  for (int m = 0; m <= mmax; ++m) {
    const double dm = static_cast<double>(m);
    for (int q = half; q < n_azimuth; ++q) {
      const double phi = pi * unit.x[q];
      const std::size_t k = static_cast<std::size_t>(m) * half + static_cast<std::size_t>(q - half);
      h.c[k] = std::cos(dm * phi);
      h.s[k] = std::sin(dm * phi);
    }
  }
  return h;
}

// One node of a pair's azimuth rule: the relative azimuth and its cosine and
// sine.
struct AzimuthNode {
  double phi, cos_phi, sin_phi;
};

// The facet kernel of the pair from mu_in at azimuth 0 into mu_out at the
// nodes of a pair's azimuth rule, kernel(nodes, n, matrices) for n <= half
// nodes: the factors of the pair (its incident direction, shadowing factor
// and outgoing sine) are formed once, then the outgoing direction at each
// node's azimuth, whose difference from the incident azimuth 0 is the
// azimuth itself.
using FacetKernel = void (*)(const FacetPair&, int, const FrameDirection*, const double*, double,
                             double, Matrix44*);

auto pair_kernel(FacetKernel kernel, double mu_in, double mu_out, double n_re, double n_im) {
  const FacetPair pair = facet_pair(mu_in, 0.0, mu_out);
  const double s_out = sine_of(mu_out);
  return [=](const AzimuthNode* a, int n, Matrix44* k) {
    FrameDirection out[half];
    double cos_dphi[half];
    for (int q = 0; q < n; ++q) {
      out[q] = frame_direction(mu_out, s_out, a[q].phi, a[q].cos_phi, a[q].sin_phi);
      cos_dphi[q] = a[q].cos_phi;
    }
    kernel(pair, n, out, cos_dphi, n_re, n_im, k);
  };
}

// A kernel given node by node, kernel(node, matrix), in the form that
// azimuth_components takes.
template <class NodeKernel>
auto each_node(NodeKernel kernel) {
  return [kernel](const AzimuthNode* a, int n, Matrix44* k) {
    for (int q = 0; q < n; ++q) kernel(a[q], k[q]);
  };
}

// Fourier components of orders 0..mmax of one pair: the kernel is evaluated
// at all azimuth nodes at once, kernel(nodes, n, matrices), and each node's
// matrix reused for every order. store(m, matrix) receives each order's
// matrix; elements outside the kept sets are zero.
template <class Kernel, class Store>
void azimuth_components(double n_coef, bool all_elements, int mmax, const Kernel& kernel,
                        const Store& store) {
  // The window is measured from the peak: exp(N (cos phi - 1)) >= 1e-20. For
  // a pair of grazing directions N reaches 1e5 and more, and the peak is only
  // about 1 / sqrt(N) wide; a window measured from exp(0) instead would never
  // be narrower than pi / 2, and its nodes would step over the peak, losing
  // most of such a pair's reflection.
  const bool full_window = !(n_coef > 0.5 * azimuth_cutoff);
  const double phi_max = full_window ? pi : std::acos(1.0 - azimuth_cutoff / n_coef);
  const UnitRule& unit = unit_rule();
  double phi[n_azimuth], w[n_azimuth];
  for (int q = 0; q < n_azimuth; ++q) {
    phi[q] = phi_max * unit.x[q];
    w[q] = phi_max * unit.w[q];
  }
  // The surface is mirror-symmetric about the plane of incidence: at -phi
  // the elements of the cosine set are those at phi and the elements of the
  // sine set change sign. The nodes are symmetric (node n - 1 - q at -phi_q),
  // so each pair of mirror nodes gives twice the contribution of its node at
  // phi > 0, and the kernel is evaluated on that half only. cos phi and
  // sin phi of the nodes serve the kernel and the harmonics below.
  const FullWindowHarmonics* table = full_window ? &full_window_harmonics(mmax) : nullptr;
  Matrix44 k[half];
  double c1[half], s1[half];
  AzimuthNode nodes[half];
  for (int q = half; q < n_azimuth; ++q) {
    w[q] = 2.0 * (w[q] / two_pi);
    if (table != nullptr) {
      c1[q - half] = table->c1[q - half];
      s1[q - half] = table->s1[q - half];
    } else {
      c1[q - half] = std::cos(phi[q]);
      s1[q - half] = std::sin(phi[q]);
    }
    nodes[q - half] = AzimuthNode{phi[q], c1[q - half], s1[q - half]};
  }
  kernel(nodes, half, k);
  // The components, node by node: each element of each order is summed over
  // the nodes in increasing order. cos(m phi) and sin(m phi) come from the
  // table of the full window, or for the pair's own window by angle addition
  // from order m - 1,
  //   cos(m phi) = cos((m - 1) phi) cos(phi) - sin((m - 1) phi) sin(phi),
  //   sin(m phi) = sin((m - 1) phi) cos(phi) + cos((m - 1) phi) sin(phi),
  // formed anew by the library functions at every harmonics_restart-th
  // order, so that the rounding of the additions stays within a few units
  // of 1e-16. At order 0, m phi = +0 at these nodes, whose cosine 1 and
  // sine +0 are exact.
  const Harmonic* kept = kept_elements[all_elements ? 1 : 0].h;
  std::vector<Matrix44> acc(static_cast<std::size_t>(mmax + 1));
  for (int q = half; q < n_azimuth; ++q) {
    const Matrix44& kq = k[q - half];
    double cm = 1.0, sm = 0.0;
    for (int m = 0; m <= mmax; ++m) {
      if (table != nullptr) {
        const std::size_t t = static_cast<std::size_t>(m) * half + static_cast<std::size_t>(q - half);
        cm = table->c[t];
        sm = table->s[t];
      } else if (m == 0) {
        cm = 1.0;
        sm = 0.0;
      } else if (m % harmonics_restart == 0) {
        const double dm = static_cast<double>(m);
        cm = std::cos(dm * phi[q]);
        sm = std::sin(dm * phi[q]);
      } else {
        const double c = cm * c1[q - half] - sm * s1[q - half];
        sm = sm * c1[q - half] + cm * s1[q - half];
        cm = c;
      }
      const double wc = w[q] * cm;
      const double ws = w[q] * sm;
      // All sixteen elements in one pass; an element outside the kept sets
      // adds +0 to its +0 and stays zero.
      Matrix44& a = acc[static_cast<std::size_t>(m)];
      for (int e = 0; e < 16; ++e) {
        const double p = (kept[e] == Harmonic::sine ? ws : wc) * kq.a[e];
        a.a[e] += kept[e] == Harmonic::none ? 0.0 : p;
      }
    }
  }
  for (int m = 0; m <= mmax; ++m) store(m, acc[static_cast<std::size_t>(m)]);
}

// The Fresnel transmission matrix of the direct beam at a flat surface, for
// the single in-water direction of the refracted beam.
Matrix44 direct_beam_fresnel_transmission(double mu0) {
  Matrix44 t;
  frsnl_t2(rtutility::nwre, rtutility::nwim, pi - std::acos(mu0), t);
  return t;
}

// Product integration of a transmission over the incident cosine.
//
// The transmission kernel of a refracting facet population is a narrow peak
// in the incident cosine (about the Snell direction, a few degrees wide at
// low wind), while the radiance it multiplies varies smoothly. A Gauss rule
// on the sub-grid's own nodes samples that peak far too coarsely to carry
// the transmitted flux (several per cent lost or gained, erratically with
// the stream count). Instead, the incident radiance is represented by its
// polynomial interpolant through the sub-grid nodes, and the kernel times
// each node's Lagrange basis polynomial is integrated on a fine rule: the
// matrix stored at node q is that integral divided by the node's weight, so
// that the readers' sum over the nodes, weight times matrix times radiance,
// is the integral of the kernel against the interpolated radiance. It is
// exact for any radiance that is a polynomial of degree below the node count
// over the sub-grid range, in particular for an isotropic field, whose
// transmitted flux is then that of the kernel itself. A single node's matrix
// is no longer the kernel at that node and may be negative where the peak
// lies between nodes; only the sum over a column has a meaning.

// Fine rule on the incident cosines [lo, hi] of one hemisphere (sign -1 for
// the down-going air directions, +1 for the up-going water directions), in
// the zenith angle theta (mu = sign cos theta, d mu = sin theta d theta), so
// that the square-root behaviour of the azimuth-integrated kernel at the
// vertical is integrated smoothly: 6-point Gauss panels no wider than
// panel_width. The transmissions use two degrees, the water-side reflection
// one degree, and half a degree from the streams beyond the critical angle,
// where the onset of total reflection puts a square-root kink into the
// Fresnel factor.
constexpr int fine_nodes_per_panel = 6;
constexpr double transmission_panel_width = pi / 90.0;
constexpr double reflection_panel_width = pi / 180.0;
constexpr double total_reflection_panel_width = pi / 360.0;

void fine_cosine_rule(double lo, double hi, double sign, double panel_width,
                      std::vector<double>& mu, std::vector<double>& w) {
  mu.clear();
  w.clear();
  auto angle = [](double c) { return std::acos(std::min(1.0, std::max(-1.0, c))); };
  const double t1 = sign < 0.0 ? angle(-lo) : angle(hi);
  const double t2 = sign < 0.0 ? angle(-hi) : angle(lo);
  if (!(t2 > t1)) return;
  const int panels = std::max(2, static_cast<int>(std::ceil((t2 - t1) / panel_width)));
  double x[fine_nodes_per_panel], v[fine_nodes_per_panel];
  for (int p = 0; p < panels; ++p) {
    const double p1 = t1 + (t2 - t1) * p / panels;
    const double p2 = t1 + (t2 - t1) * (p + 1) / panels;
    gauss_legendre(p1, p2, x, v, fine_nodes_per_panel);
    for (int k = 0; k < fine_nodes_per_panel; ++k) {
      mu.push_back(sign * std::cos(x[k]));
      w.push_back(v[k] * std::sin(x[k]));
    }
  }
}

// Lagrange basis polynomials of the distinct nodes x (n of them) on
// [lo, hi] at t, in the barycentric form on the nodes mapped to [-1, 1];
// they sum to 1 up to rounding.
class LagrangeBasis {
 public:
  LagrangeBasis(const double* x, int n, double lo, double hi)
      : c_(0.5 * (lo + hi)), h_(0.5 * (hi - lo)), z_(static_cast<size_t>(n)),
        lam_(static_cast<size_t>(n)) {
    for (size_t q = 0; q < z_.size(); ++q) z_[q] = (x[q] - c_) / h_;
    for (size_t q = 0; q < z_.size(); ++q) {
      double p = 1.0;
      for (size_t r = 0; r < z_.size(); ++r)
        if (r != q) p *= z_[q] - z_[r];
      lam_[q] = 1.0 / p;
    }
  }
  void at(double t, std::vector<double>& l) const {
    const size_t n = z_.size();
    l.assign(n, 0.0);
    const double zt = (t - c_) / h_;
    double den = 0.0;
    for (size_t q = 0; q < n; ++q) {
      const double d = zt - z_[q];
      if (d == 0.0) {
        l.assign(n, 0.0);
        l[q] = 1.0;
        return;
      }
      l[q] = lam_[q] / d;
      den += l[q];
    }
    for (size_t q = 0; q < n; ++q) l[q] /= den;
  }

 private:
  double c_, h_;
  std::vector<double> z_, lam_;
};

// The product-integrated matrices of one sub-grid column: nodes x and
// weights w (n of them) on [lo, hi] in the hemisphere of the sign;
// kernel_components(mu, comps) gives the Fourier components of orders
// 0..mmax of the kernel from the incident cosine mu into the column's
// outgoing stream; significant(mu) is false where the kernel is negligible
// at every azimuth, and such fine nodes are skipped; store(q, m, matrix)
// receives the matrix of node q (0-based) and order m. A column that is
// not one of many items (fine_nodes_as_items) has the kernel's components
// at its fine cosines formed as items of their own, then summed in the
// same order as one by one. keep(mu, w, comps) sees every significant fine
// cosine, its weight and the kernel's components there, in the order of
// the rule.
struct KeepNothing {
  void operator()(double, double, const std::vector<Matrix44>&) const {}
};

template <class Significant, class Components, class Store, class Keep = KeepNothing>
void product_integrated_column(const double* x, const double* w, int n, double lo, double hi,
                               double sign, double panel_width, int mmax,
                               const Significant& significant,
                               const Components& kernel_components, const Store& store,
                               bool fine_nodes_as_items = false, const Keep& keep = Keep{},
                               int kernel_orders = 0) {
  std::vector<double> fmu, fw;
  fine_cosine_rule(lo, hi, sign, panel_width, fmu, fw);
  const LagrangeBasis basis(x, n, lo, hi);
  const size_t orders = static_cast<size_t>(mmax + 1);
  // The kernel's orders at the fine cosines: the nodes take the first
  // `orders`, what keeps the fine rule may take more.
  const size_t formed_orders = std::max(orders, static_cast<size_t>(std::max(kernel_orders, 0)));
  const size_t nodes = static_cast<size_t>(n);
  std::vector<Matrix44> acc(nodes * orders), comps(formed_orders);
  std::vector<std::vector<Matrix44>> formed;
  if (fine_nodes_as_items) {
    // Per fine cosine an azimuth rule of n_azimuth / 2 kernel values and the
    // harmonics' sums of every order.
    formed.resize(fmu.size());
    const double work = work_estimate::fine_cosines(static_cast<double>(fmu.size()), half, orders);
    for_each_item(static_cast<long>(fmu.size()), true, work, [&](long k) {
      const size_t f = static_cast<size_t>(k);
      if (!significant(fmu[f])) return;
      formed[f].resize(formed_orders);
      kernel_components(fmu[f], formed[f]);
    });
  }
  std::vector<double> l;
  for (size_t f = 0; f < fmu.size(); ++f) {
    if (fine_nodes_as_items) {
      if (formed[f].empty()) continue;
      comps.swap(formed[f]);
    } else {
      if (!significant(fmu[f])) continue;
      kernel_components(fmu[f], comps);
    }
    keep(fmu[f], fw[f], comps);
    basis.at(fmu[f], l);
    for (size_t q = 0; q < nodes; ++q) {
      const double c = fw[f] * l[q];
      if (c == 0.0) continue;
      for (size_t m = 0; m < orders; ++m) {
        Matrix44& a = acc[q * orders + m];
        for (int e = 0; e < 16; ++e) a.a[e] += c * comps[m].a[e];
      }
    }
  }
  for (size_t q = 0; q < nodes; ++q)
    for (size_t m = 0; m < orders; ++m) {
      Matrix44 r = acc[q * orders + m];
      for (int e = 0; e < 16; ++e) r.a[e] = r.a[e] / w[q];
      store(static_cast<int>(q), static_cast<int>(m), r);
    }
}

// The largest slope factor over the relative azimuth of a pair, the one at
// azimuth 0, falls below 1e-20: every kernel value of the pair is
// negligible, as beyond the azimuth window.
constexpr double negligible_slope_exponent = azimuth_cutoff;

bool reflection_significant(double mu_in, double mu_out) {
  // At azimuth 0 the directions are in one plane: 1 - x = 1 - cos(theta_in -
  // theta_out) in terms of the cosines and sines.
  const double x = std::min(1.0, mu_in * mu_out + sine_of(mu_in) * sine_of(mu_out));
  const double d = mu_out - mu_in;
  const double tan2 = 2.0 * (1.0 - x) / (d * d) - 1.0;
  return tan2 / rtutility::sigmasq < negligible_slope_exponent;
}

// The in-plane slope factor of the refracting facet for an air cosine and a
// water cosine, both down-going (an up-going pair is the reverse path).
bool refraction_significant(double mu_air, double mu_water) {
  return fbtmat(mu_air, mu_water) > std::exp(-negligible_slope_exponent);
}

// Range [a, b] of the air cosines that refract into the down-going water
// stream mu_o: from the cosine at which the joining facet is vertical (or
// straight down) to the cosine, found in steps of 0.001 from the Snell
// cosine, where the in-plane slope factor has fallen to 1e-6 (or the
// horizon).
void air_subgrid_range(double mu_o, double& a, double& b) {
  const double n = rtutility::nwre;
  const double s_o = std::sqrt(1.0 - mu_o * mu_o);
  a = std::max(-1.0, n * mu_o);
  const double s_t = n * s_o;
  b = 0.0;
  if (s_t > 1.0) return;
  double g = -std::sqrt(1.0 - s_t * s_t);
  for (;;) {
    g = g + 0.001;
    if (g > 0.0) {
      b = 0.0;
      return;
    }
    if (fbtmat(g, mu_o) <= 1e-6) {
      b = g;
      return;
    }
  }
}

// The refracted direct beam spans the in-water cosines from L to the
// horizon; L is the first cosine, scanning up from straight down, that a
// facet with an in-plane slope factor of at least 1e-6 reaches.
double refracted_beam_lower_end(double mu0) {
  if (fbtmat(mu0, -1.0) >= 1e-6) return -1.0;
  double h = -0.999;
  int icont = 1000;
  for (;;) {
    if (fbtmat(mu0, h) >= 1e-6) return h < -1.0 ? -1.0 : h;
    icont -= 1;
    if (icont == 0) fatal_stop(" ERROR: ICONT OUT OF LIMIT 2");
    h = h + 0.001;
    if (h > 0.0) return -1.0;
  }
}

// Adds the two-facet term of one pair to its stored components of orders
// 0..mmax (at(m) gives the matrix of order m), on the pair's own azimuth
// rule. The term varies slowly with the directions, so the pair's nodes
// sample it as they stand.
template <class At>
void add_two_facet_components(DoubleInteraction kind, InterfaceMatrix family, double n_coef,
                              double mu_in, double mu_out, double n_re, double n_im,
                              bool all_elements, int mmax, const At& at) {
  if (!double_interaction_applies(mu_in)) return;
  const double scale = interface_normalisation(family, mu_in);
  azimuth_components(
      n_coef, all_elements, mmax,
      each_node([&](const AzimuthNode& a, Matrix44& k) {
        k.set_zero();
        add_double_interaction(kind, mu_in, mu_out, a.phi, n_re, n_im, k);
      }),
      [&](int m, const Matrix44& r) {
        Matrix44& a = at(m);
        for (int e = 0; e < 16; ++e) a.a[e] += scale * r.a[e];
      });
}

// Rescales orders 0..mmax of one pair (at(m) its matrix of order m) by the
// normalisation of the family at the pair's incident cosine.
template <class At>
void normalise_pair(InterfaceMatrix family, double mu_in, int mmax, const At& at) {
  const double scale = interface_normalisation(family, mu_in);
  if (scale == 1.0) return;
  for (int m = 0; m <= mmax; ++m)
    for (double& e : at(m).a) e = e * scale;
}

// Transmission of the direct beam into the in-water directions of the
// refracted beam, rtutility::sfres_trana(k, m) for the Gauss directions
// xjso(k) on [L, 0].
//
// Seen from the water, the transmitted sunlight is a peak in the in-water
// cosine about the Snell direction, a degree or two wide at low wind and
// against the vertical under a high sun, while the readers weigh it with
// smooth functions of that cosine: its magnitude for the flux, the
// attenuation down to each level and the phase matrices of the first order.
// Point values of the kernel at the directions are not enough: a handful of
// Gauss points spread over the whole refracted range hit or miss the peak
// depending on their count, and the transmitted flux came out anywhere
// between nothing and several times the kernel's own (at 5 m/s with the sun
// at 30 degrees, 47 per cent short with 14 directions; at 2 m/s, 13 per cent
// over with 26 and 6 per cent short with 29; within 1e-6 only from about 50
// directions). So the matrices are product-integrated over the in-water
// cosine, as the diffuse transmissions are over the incident one
// (product_integrated_column): the matrix of direction k is the kernel's
// component integrated against the Lagrange basis polynomial of k on the
// directions, on the fine rule in the zenith angle, divided by wtso(k), each
// fine cosine's azimuth rule taking its window from the slope peak. The
// readers' weighted sum over the directions is then the integral of the
// kernel against the interpolated weighing function, and the transmitted
// flux just below the surface is the kernel's own at any direction count.
// The two-facet term, smooth in the directions, is taken at the directions
// (on the quadrature road; the expansion's product has none, as for the
// stream pairs it takes).
void direct_beam_transmission(double mu0) {
  using namespace rtutility;
  const int mmax = maxmord;
  const double n = nwre;
  const double nrel_im = water_side_index_im();
  const double lower = refracted_beam_lower_end(mu0);
  product_integrated_column(
      &xjso(1), &wtso(1), nquadso, lower, 0.0, -1.0, transmission_panel_width, mmax,
      [&](double mu_t) { return refraction_significant(mu0, mu_t); },
      [&](double mu_t, std::vector<Matrix44>& comps) {
        if (osfrexp != 0) {
          expansion_components(ExpansionFamily::air_to_water, mu0, mu_t, comps);
          return;
        }
        azimuth_components(
            n_refraction(mu0, mu_t, mu0 - n * mu_t), false, mmax,
            pair_kernel(btdm_at_ocean, mu0, mu_t, nwre, nwim),
            [&](int m, const Matrix44& r) { comps[static_cast<size_t>(m)] = r; });
      },
      [&](int q, int m, const Matrix44& r) { sfres_trana(q + 1, m) = r; }, true);
  if (osfrexp != 0 || !double_interaction_applies(mu0)) return;
  for_each_column(1, nquadso, rule_work(mmax), [&](int k) {
    const double mu_t = xjso(k);
    azimuth_components(
        n_refraction(mu0, mu_t, mu0 - n * mu_t), false, mmax,
        each_node([&](const AzimuthNode& a, Matrix44& kk) {
          kk.set_zero();
          add_double_interaction(DoubleInteraction::air_to_water, mu0, mu_t, a.phi, nrelre,
                                 nrel_im, kk);
        }),
        [&](int m, const Matrix44& r) {
          Matrix44& a = sfres_trana(k, m);
          for (int e = 0; e < 16; ++e) a.a[e] += r.a[e];
        });
  });
}

}  // namespace

void xjatallo() {
  using namespace rtutility;
  xjat.allocate(Dim(nqdad2), Dim(nqdod2));
  wtat.allocate(Dim(nqdad2), Dim(nqdod2));
  std::vector<double> x(static_cast<size_t>(nqdad2)), w(static_cast<size_t>(nqdad2));
  for (int j = 1; j <= nqdod2; ++j) {
    double a = 0.0, b = 0.0;
    air_subgrid_range(xjo(j), a, b);
    gauss_legendre(a, b, x.data(), w.data(), nqdad2);
    for (int i = 1; i <= nqdad2; ++i) {
      xjat(i, j) = x[static_cast<size_t>(i - 1)];
      wtat(i, j) = w[static_cast<size_t>(i - 1)];
    }
  }
}

void xjotallo() {
  using namespace rtutility;
  xjot.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdad2 + 1, nquada));
  wtot.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdad2 + 1, nquada));
  std::vector<double> x(static_cast<size_t>(nqdod2)), w(static_cast<size_t>(nqdod2));
  for (int j = nqdad2 + 1; j <= nquada; ++j) {
    gauss_legendre(xja(j) / nwre, 1.0, x.data(), w.data(), nqdod2);
    for (int q = 1; q <= nqdod2; ++q) {
      xjot(nqdod2 + q, j) = x[static_cast<size_t>(q - 1)];
      wtot(nqdod2 + q, j) = w[static_cast<size_t>(q - 1)];
    }
  }
}

void rtwvsf() {
  using namespace rtutility;
  const Dim orders(0, highest_order());
  fres_refla.allocate(Dim(nqdad2), Dim(nqdad2 + 1, nquada), orders);
  if (ocean_no_tran == 0) {
    fres_trana.allocate(Dim(nqdad2), Dim(nqdod2), orders);
    fres_reflo.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdod2), orders);
    fres_trano.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdad2 + 1, nquada), orders);
  }
  if (osfrexp != 0) expansion_surface_part();
}

namespace {

// Shadowing factors at the air streams and, with water, at the water
// streams.
void shadow_factors(bool water) {
  using namespace rtutility;
  shdwxja.allocate(Dim(nquada));
  for (int i = 1; i <= nquada; ++i) shdwxja(i) = shadow(xja(i), sigmasq);
  if (water) {
    shdwxjo.allocate(Dim(nquado));
    for (int i = 1; i <= nquado; ++i) shdwxjo(i) = shadow(xjo(i), sigmasq);
  }
}

// The reflection above the surface from the down-going air cosine mu_in
// into the up-going mu_out, orders 0..mmax into at(m), by the azimuthal
// quadrature: the kernel's components, normalised, with the two-facet term.
template <class At>
void air_reflection_pair(double mu_in, double mu_out, int mmax, const At& at) {
  using namespace rtutility;
  azimuth_components(n_reflection(mu_in, mu_out), false, mmax,
                     pair_kernel(brdm_ocean, mu_in, mu_out, nwre, nwim),
                     [&](int m, const Matrix44& r) { at(m) = r; });
  normalise_pair(InterfaceMatrix::air_reflection, mu_in, mmax, at);
  add_two_facet_components(DoubleInteraction::reflection, InterfaceMatrix::air_reflection,
                           n_reflection(mu_in, mu_out), mu_in, mu_out, nwre, nwim, false, mmax, at);
}

// The direct beam of cosine mu0 reflected into the up-going air cosine
// mu_out, orders 0..mmax into at(m, matrix), before the normalisation: the
// kernel's components with the two-facet term.
template <class At>
void direct_beam_reflection_pair(double mu0, double mu_out, int mmax, const At& at) {
  using namespace rtutility;
  const auto reflection = pair_kernel(brdm_ocean, mu0, mu_out, nwre, nwim);
  azimuth_components(
      n_reflection(mu0, mu_out), false, mmax,
      [&](const AzimuthNode* a, int n, Matrix44* k) {
        reflection(a, n, k);
        for (int q = 0; q < n; ++q)
          add_double_interaction(DoubleInteraction::reflection, mu0, mu_out, a[q].phi, nwre, nwim,
                                 k[q]);
      },
      at);
}

// Reflection above the surface, down-going air stream i into up-going j.
void air_reflection(int mmax) {
  using namespace rtutility;
  for_each_pair(1, nqdad2, nqdad2 + 1, nquada, rule_work(mmax), [&](int i, int j) {
    if (expansion_takes_pair(ExpansionFamily::air_reflection, i, j)) return;
    air_reflection_pair(xja(i), xja(j), mmax,
                        [&](int m) -> Matrix44& { return fres_refla(i, j, m); });
  });
}

// The transmission from the air nodes x (weights w, nqdad2 of them, the
// sub-grid [a, b] of the down-going water cosine mu_out) into mu_out,
// product-integrated over the incident cosine: store(q, m, matrix) for node
// q (0-based) and order m.
// With kernel_orders above mmax + 1, keep receives that many orders (the
// nodes take mmax + 1 of them either way).
template <class Store, class Keep = KeepNothing>
void air_to_water_product(double mu_out, const double* x, const double* w, double a, double b,
                          int mmax, const Store& store, const Keep& keep = Keep{},
                          int kernel_orders = 0) {
  using namespace rtutility;
  const double n = nwre;
  const int most = std::max(mmax, kernel_orders - 1);
  product_integrated_column(
      x, w, nqdad2, a, b, -1.0, transmission_panel_width, mmax,
      [&](double mu_in) { return refraction_significant(mu_in, mu_out); },
      [&](double mu_in, std::vector<Matrix44>& comps) {
        if (expansion_takes_cosines(ExpansionFamily::air_to_water, mu_in, mu_out)) {
          expansion_components(ExpansionFamily::air_to_water, mu_in, mu_out, comps);
          normalise_pair(InterfaceMatrix::air_to_water, mu_in, mmax,
                         [&](int m) -> Matrix44& { return comps[static_cast<size_t>(m)]; });
          return;
        }
        // Orders beyond the run's that the kernel of this pair no longer
        // carries are zero.
        const double coefficient = n_refraction(mu_in, mu_out, mu_in - n * mu_out);
        const int kmax = std::max(mmax, std::min(most, carried_orders(coefficient, most + 1) - 1));
        std::fill(comps.begin() + (kmax + 1), comps.end(), Matrix44{});
        azimuth_components(
            coefficient, false, kmax, pair_kernel(btdm_at_ocean, mu_in, mu_out, nwre, nwim),
            [&](int m, const Matrix44& r) { comps[static_cast<size_t>(m)] = r; });
        normalise_pair(InterfaceMatrix::air_to_water, mu_in, kmax,
                       [&](int m) -> Matrix44& { return comps[static_cast<size_t>(m)]; });
      },
      store, false, keep, most + 1);
}

// The two-facet term of the transmission from the air node mu_in into the
// water cosine mu_out, added to at(m); none where the expansion takes the
// pair.
template <class At>
void air_to_water_two_facet(double mu_in, double mu_out, int mmax, double nrel_im, const At& at) {
  using namespace rtutility;
  if (expansion_takes_cosines(ExpansionFamily::air_to_water, mu_in, mu_out)) return;
  add_two_facet_components(DoubleInteraction::air_to_water, InterfaceMatrix::air_to_water,
                           n_refraction(mu_in, mu_out, mu_in - nwre * mu_out), mu_in, mu_out,
                           nrelre, nrel_im, false, mmax, at);
}

// Transmission into each down-going water stream j from the air cosines of
// its sub-grid, product-integrated over the incident cosine; then the
// two-facet terms, smooth in the incident cosine, at the nodes.
void air_to_water(int mmax, double nrel_im) {
  using namespace rtutility;
  for_each_column(1, nqdod2, work_estimate::stream_columns(1.0, nqdad2, half, mmax + 1.0), [&](int j) {
    const double mu_out = xjo(j);
    double a = 0.0, b = 0.0;
    air_subgrid_range(mu_out, a, b);
    air_to_water_product(mu_out, &xjat(1, j), &wtat(1, j), a, b, mmax,
                         [&](int q, int m, const Matrix44& r) { fres_trana(q + 1, j, m) = r; });
  });
  for_each_pair(1, nqdod2, 1, nqdad2, two_facet_pair_work(mmax), [&](int j, int i) {
    air_to_water_two_facet(xjat(i, j), xjo(j), mmax, nrel_im,
                           [&](int m) -> Matrix44& { return fres_trana(i, j, m); });
  });
}

// The normalised reflection components below the surface from the water
// cosine mu_in into mu_out.
void water_reflection_components(double mu_in, double mu_out, int mmax, double nrel_im,
                                 std::vector<Matrix44>& comps) {
  using namespace rtutility;
  azimuth_components(
      n_reflection(mu_in, mu_out), true, mmax,
      pair_kernel(brdm_ocean, mu_in, mu_out, nrelre, nrel_im),
      [&](int m, const Matrix44& r) { comps[static_cast<size_t>(m)] = r; });
  normalise_pair(InterfaceMatrix::water_reflection, mu_in, mmax,
                 [&](int m) -> Matrix44& { return comps[static_cast<size_t>(m)]; });
}

// A group of up-going water streams ks (their cosines x and weights w) that
// share one interpolating polynomial over their range [lo, hi].
struct ReflectionGroup {
  std::vector<int> ks;
  std::vector<double> x, w;
  double lo = 0.0, hi = 0.0;
};

ReflectionGroup reflection_group(const std::vector<int>& ks, double lo, double hi) {
  ReflectionGroup g{ks, {}, {}, lo, hi};
  for (int k : ks) {
    g.x.push_back(rtutility::xjo(k));
    g.w.push_back(rtutility::wto(k));
  }
  return g;
}

// The reflection below into the down-going water cosine mu_out from the
// streams of one group, product-integrated over the group's range:
// store(q, m, matrix) for the group's stream q (0-based) and order m.
template <class Store>
void water_reflection_product(const ReflectionGroup& g, double mu_out, double mu_c, int mmax,
                              double nrel_im, const Store& store) {
  product_integrated_column(
      g.x.data(), g.w.data(), static_cast<int>(g.ks.size()), g.lo, g.hi, 1.0,
      g.lo < mu_c ? total_reflection_panel_width : reflection_panel_width, mmax,
      [&](double mu_in) { return reflection_significant(mu_in, mu_out); },
      [&](double mu_in, std::vector<Matrix44>& comps) {
        water_reflection_components(mu_in, mu_out, mmax, nrel_im, comps);
      },
      store);
}

// How the up-going water streams enter the reflection below the surface.
// The reflection from below is strong (total beyond the critical angle) and
// its specular peak is as narrow as the transmitted one, so it is
// product-integrated over the incident cosine too, on the stream quadrature
// itself: the up-going streams of non-zero weight fall into the streams
// outside the refraction cone, Gauss points on [0, mu_c], and the refracted
// images of the air streams on [mu_c, 1] (mu_c the cosine of the critical
// angle), across whose boundary the field is not smooth; each group gets
// its own interpolating polynomial over its own range. A stream of zero
// weight (straight up) keeps the kernel's own components; the readers'
// weight makes its contribution vanish.
struct ReflectionStreams {
  double mu_c = 0.0;
  std::vector<ReflectionGroup> groups;
  std::vector<int> unweighted;
};

ReflectionStreams reflection_streams() {
  using namespace rtutility;
  ReflectionStreams r;
  r.mu_c = std::sqrt(1.0 - 1.0 / nsqw);
  std::vector<int> group[2];
  for (int k = nqdod2 + 1; k <= nquado; ++k) {
    if (wto(k) > 0.0)
      group[xjo(k) < r.mu_c ? 0 : 1].push_back(k);
    else
      r.unweighted.push_back(k);
  }
  // Without streams on one side of the critical cosine, one polynomial
  // spans the whole hemisphere.
  double bounds[3] = {0.0, r.mu_c, 1.0};
  if (group[0].empty() || group[1].empty()) {
    group[0].insert(group[0].end(), group[1].begin(), group[1].end());
    group[1].clear();
    bounds[1] = 1.0;
  }
  for (int g = 0; g < 2; ++g)
    if (!group[g].empty()) r.groups.push_back(reflection_group(group[g], bounds[g], bounds[g + 1]));
  return r;
}

// Reflection below the surface, up-going water stream k into down-going i;
// then the two-facet terms of the reflection below, at the streams.
void water_reflection(int mmax, double nrel_im) {
  using namespace rtutility;
  const ReflectionStreams streams = reflection_streams();
  for (const int k : streams.unweighted) {
    std::vector<Matrix44> comps(static_cast<size_t>(mmax + 1));
    for (int i = 1; i <= nqdod2; ++i) {
      water_reflection_components(xjo(k), xjo(i), mmax, nrel_im, comps);
      for (int m = 0; m <= mmax; ++m) fres_reflo(k, i, m) = comps[static_cast<size_t>(m)];
    }
  }
  const auto& groups = streams.groups;
  // A group's column: a rule for each of its cosines at least (the smaller
  // group's count for all).
  std::size_t fewest = groups.empty() ? 0 : groups.front().ks.size();
  for (const ReflectionGroup& g : groups) fewest = std::min(fewest, g.ks.size());
  const double column_work =
      work_estimate::stream_columns(1.0, static_cast<double>(fewest), half, mmax + 1.0);
  for_each_pair(0, static_cast<int>(groups.size()) - 1, 1, nqdod2, column_work, [&](int g, int i) {
    const ReflectionGroup& group = groups[static_cast<size_t>(g)];
    water_reflection_product(group, xjo(i), streams.mu_c, mmax, nrel_im,
                             [&](int q, int m, const Matrix44& r) {
                               fres_reflo(group.ks[static_cast<size_t>(q)], i, m) = r;
                             });
  });

  for_each_pair(nqdod2 + 1, nquado, 1, nqdod2, two_facet_pair_work(mmax), [&](int k, int i) {
    add_two_facet_components(DoubleInteraction::reflection, InterfaceMatrix::water_reflection,
                             n_reflection(xjo(k), xjo(i)), xjo(k), xjo(i), nrelre, nrel_im, true,
                             mmax, [&](int m) -> Matrix44& { return fres_reflo(k, i, m); });
  });
}

// The transmission from the water nodes x (weights w, nqdod2 of them on
// [mu_out / n, 1]) into the up-going air cosine mu_out, product-integrated
// over the incident cosine: store(q, m, matrix) for node q (0-based) and
// order m.
template <class Store>
void water_to_air_product(double mu_out, const double* x, const double* w, int mmax,
                          double nrel_im, const Store& store) {
  using namespace rtutility;
  const double n = nwre;
  product_integrated_column(
      x, w, nqdod2, mu_out / n, 1.0, 1.0, transmission_panel_width, mmax,
      [&](double mu_in) { return refraction_significant(-mu_out, -mu_in); },
      [&](double mu_in, std::vector<Matrix44>& comps) {
        if (expansion_takes_cosines(ExpansionFamily::water_to_air, mu_in, mu_out))
          expansion_components(ExpansionFamily::water_to_air, mu_in, mu_out, comps);
        else
          azimuth_components(
              n_refraction(mu_in, mu_out, n * mu_in - mu_out), false, mmax,
              pair_kernel(btdm_ot_ocean, mu_in, mu_out, nrelre, nrel_im),
              [&](int m, const Matrix44& r) { comps[static_cast<size_t>(m)] = r; });
        normalise_pair(InterfaceMatrix::water_to_air, mu_in, mmax,
                       [&](int m) -> Matrix44& { return comps[static_cast<size_t>(m)]; });
      },
      store);
}

// The two-facet term of the transmission from the water node mu_in into the
// air cosine mu_out, added to at(m); none where the expansion takes the
// pair.
template <class At>
void water_to_air_two_facet(double mu_in, double mu_out, int mmax, double nrel_im, const At& at) {
  using namespace rtutility;
  if (expansion_takes_cosines(ExpansionFamily::water_to_air, mu_in, mu_out)) return;
  add_two_facet_components(DoubleInteraction::water_to_air, InterfaceMatrix::water_to_air,
                           n_refraction(mu_in, mu_out, nwre * mu_in - mu_out), mu_in, mu_out,
                           nrelre, nrel_im, false, mmax, at);
}

// Transmission into each up-going air stream j from the water cosines of
// its sub-grid [mu_j / n, 1], product-integrated over the incident cosine;
// then the two-facet terms at the nodes.
void water_to_air(int mmax, double nrel_im) {
  using namespace rtutility;
  for_each_column(nqdad2 + 1, nquada, work_estimate::stream_columns(1.0, nqdod2, half, mmax + 1.0),
                  [&](int j) {
    water_to_air_product(xja(j), &xjot(nqdod2 + 1, j), &wtot(nqdod2 + 1, j), mmax, nrel_im,
                         [&](int q, int m, const Matrix44& r) { fres_trano(nqdod2 + 1 + q, j, m) = r; });
  });
  for_each_pair(nqdad2 + 1, nquada, nqdod2 + 1, nquado, two_facet_pair_work(mmax), [&](int j, int k) {
    water_to_air_two_facet(xjot(k, j), xja(j), mmax, nrel_im,
                           [&](int m) -> Matrix44& { return fres_trano(k, j, m); });
  });
}

}  // namespace

void calhkw() {
  using namespace rtutility;
  const bool water = ocean_no_tran == 0;
  shadow_factors(water);
  rtwvsf();
  const int mmax = maxmord;
  air_reflection(mmax);
  if (osfrexp != 0) expansion_reflection_product();
  if (!water) return;

  const double nrel_im = water_side_index_im();
  air_to_water(mmax, nrel_im);
  water_reflection(mmax, nrel_im);
  water_to_air(mmax, nrel_im);
  shdwxjo.deallocate();
}

const Matrix44& InterfaceColumn::operator()(int q, int m) const {
  return k[static_cast<size_t>(q) * static_cast<size_t>(orders) + static_cast<size_t>(m)];
}

const Matrix44& InterfaceColumn::fine(int f, int m) const {
  return fk[static_cast<size_t>(f) * static_cast<size_t>(fine_orders) + static_cast<size_t>(m)];
}

namespace {

void start_column(int nodes, InterfaceColumn& c) {
  c.orders = rtutility::maxmord + 1;
  c.fine_orders = c.orders;
  c.x.assign(static_cast<size_t>(nodes), 0.0);
  c.w.assign(static_cast<size_t>(nodes), 0.0);
  c.k.assign(static_cast<size_t>(nodes) * static_cast<size_t>(c.orders), Matrix44{});
  c.fx.clear();
  c.fw.clear();
  c.fk.clear();
}

// The column's matrices of node q as at(m).
auto node_of(InterfaceColumn& c, int q) {
  return [&c, q](int m) -> Matrix44& {
    return c.k[static_cast<size_t>(q) * static_cast<size_t>(c.orders) + static_cast<size_t>(m)];
  };
}

}  // namespace

namespace {

// The reflection above the surface from the down-going air cosine mu_in
// into the up-going mu_out, orders 0..mmax into at(m), as the streams'
// matrices take it: from the analytic expansion where it takes the pair,
// else by the azimuthal quadrature.
template <class At>
void air_reflection_at(double mu_in, double mu_out, int mmax, const At& at) {
  if (expansion_takes_cosines(ExpansionFamily::air_reflection, mu_in, mu_out)) {
    std::vector<Matrix44> comps;
    expansion_components(ExpansionFamily::air_reflection, mu_in, mu_out, comps);
    for (int m = 0; m <= mmax; ++m) at(m) = comps[static_cast<size_t>(m)];
    normalise_pair(InterfaceMatrix::air_reflection, mu_in, mmax, at);
  } else {
    air_reflection_pair(mu_in, mu_out, mmax, at);
  }
}

// Appends a fine cosine, its weight and the kernel's components there.
void keep_fine(InterfaceColumn& c, double mu, double w, const std::vector<Matrix44>& comps) {
  c.fx.push_back(mu);
  c.fw.push_back(w);
  c.fk.insert(c.fk.end(), comps.begin(), comps.begin() + c.fine_orders);
}

}  // namespace

static_assert(sky_fine_nodes_per_panel == fine_nodes_per_panel);
static_assert(sky_fine_panels * sky_fine_panel_width > 0.5 * pi * (1.0 - 1e-12) &&
              (sky_fine_panels - 1) * sky_fine_panel_width < 0.5 * pi);

void sky_fine_rule(std::vector<double>& mu, std::vector<double>& w) {
  fine_cosine_rule(-1.0, 0.0, -1.0, sky_fine_panel_width, mu, w);
}

int reflection_orders(double mu_in, double mu_out, int cap) {
  return carried_orders(n_reflection(mu_in, mu_out), cap);
}

std::vector<int> sky_orders_carried(const std::vector<double>& mu_out, int cap) {
  // A pair counts where its in-plane slope factor is above 1e-8 of the
  // peak: the orders of a kernel that weak are not worth their cost.
  constexpr double weak = 18.420680743952367;  // ln 1e8
  std::vector<double> fmu, fw;
  sky_fine_rule(fmu, fw);
  std::vector<int> most(fmu.size(), 0);
  for (std::size_t f = 0; f < fmu.size(); ++f) {
    const double mu_in = fmu[f];
    for (const double mu : mu_out) {
      if (mu > 0.0) {
        const double x = std::min(1.0, mu_in * mu + sine_of(mu_in) * sine_of(mu));
        const double d = mu - mu_in;
        const double tan2 = 2.0 * (1.0 - x) / (d * d) - 1.0;
        if (tan2 / rtutility::sigmasq < weak)
          most[f] = std::max(most[f], carried_orders(n_reflection(mu_in, mu), cap));
      } else if (mu < 0.0 && fbtmat(mu_in, mu) > std::exp(-weak)) {
        const double d = mu_in - rtutility::nwre * mu;
        most[f] = std::max(most[f], carried_orders(n_refraction(mu_in, mu, d), cap));
      }
    }
  }
  return most;
}

void air_reflection_column(double mu_out, InterfaceColumn& c, bool fine, int fine_orders) {
  using namespace rtutility;
  const int mmax = maxmord;
  start_column(nqdad2, c);
  // The analytic expansion holds orders up to maxmord only.
  if (fine && fine_orders > c.orders && osfrexp == 0) c.fine_orders = fine_orders;
  for (int q = 0; q < nqdad2; ++q) {
    const double mu_in = xja(q + 1);
    c.x[static_cast<size_t>(q)] = mu_in;
    c.w[static_cast<size_t>(q)] = wta(q + 1);
    air_reflection_at(mu_in, mu_out, mmax, node_of(c, q));
  }
  if (!fine) return;
  // The fine rule over the whole down-going hemisphere: the reflection
  // kernel is a broad lobe about the mirror direction, but the light it
  // weighs may be a narrow peak (the sun's aureole).
  std::vector<double> fmu, fw;
  sky_fine_rule(fmu, fw);
  std::vector<Matrix44> comps(static_cast<size_t>(c.fine_orders));
  for (size_t f = 0; f < fmu.size(); ++f) {
    if (!reflection_significant(fmu[f], mu_out)) continue;
    // Orders beyond the run's that the kernel of this pair no longer
    // carries are zero.
    const int n = std::max(c.orders, reflection_orders(fmu[f], mu_out, c.fine_orders));
    std::fill(comps.begin() + n, comps.end(), Matrix44{});
    air_reflection_at(fmu[f], mu_out, n - 1,
                      [&](int m) -> Matrix44& { return comps[static_cast<size_t>(m)]; });
    keep_fine(c, fmu[f], fw[f], comps);
  }
}

void air_to_water_column(double mu_out, InterfaceColumn& c, bool fine, int fine_orders) {
  using namespace rtutility;
  const int mmax = maxmord;
  start_column(nqdad2, c);
  // The analytic expansion holds orders up to maxmord only.
  if (fine && fine_orders > c.orders && osfrexp == 0) c.fine_orders = fine_orders;
  double a = 0.0, b = 0.0;
  air_subgrid_range(mu_out, a, b);
  gauss_legendre(a, b, c.x.data(), c.w.data(), nqdad2);
  const double nrel_im = water_side_index_im();
  std::vector<Matrix44> with_two_facet;
  air_to_water_product(mu_out, c.x.data(), c.w.data(), a, b, mmax,
                       [&](int q, int m, const Matrix44& r) { node_of(c, q)(m) = r; },
                       [&](double mu, double w, const std::vector<Matrix44>& comps) {
                         if (!fine) return;
                         with_two_facet = comps;
                         air_to_water_two_facet(mu, mu_out, c.fine_orders - 1, nrel_im,
                                                [&](int m) -> Matrix44& {
                                                  return with_two_facet[static_cast<size_t>(m)];
                                                });
                         keep_fine(c, mu, w, with_two_facet);
                       },
                       c.fine_orders);
  for (int q = 0; q < nqdad2; ++q)
    air_to_water_two_facet(c.x[static_cast<size_t>(q)], mu_out, mmax, nrel_im, node_of(c, q));
}

void water_reflection_column(double mu_out, InterfaceColumn& c) {
  using namespace rtutility;
  const int mmax = maxmord;
  const int nodes = nquado - nqdod2;
  start_column(nodes, c);
  for (int q = 0; q < nodes; ++q) {
    c.x[static_cast<size_t>(q)] = xjo(nqdod2 + 1 + q);
    c.w[static_cast<size_t>(q)] = wto(nqdod2 + 1 + q);
  }
  const double nrel_im = water_side_index_im();
  const ReflectionStreams streams = reflection_streams();
  std::vector<Matrix44> comps(static_cast<size_t>(mmax + 1));
  for (const int k : streams.unweighted) {
    water_reflection_components(xjo(k), mu_out, mmax, nrel_im, comps);
    for (int m = 0; m <= mmax; ++m) node_of(c, k - nqdod2 - 1)(m) = comps[static_cast<size_t>(m)];
  }
  for (const ReflectionGroup& g : streams.groups)
    water_reflection_product(g, mu_out, streams.mu_c, mmax, nrel_im,
                             [&](int q, int m, const Matrix44& r) {
                               node_of(c, g.ks[static_cast<size_t>(q)] - nqdod2 - 1)(m) = r;
                             });
  for (int q = 0; q < nodes; ++q) {
    const double mu_in = c.x[static_cast<size_t>(q)];
    add_two_facet_components(DoubleInteraction::reflection, InterfaceMatrix::water_reflection,
                             n_reflection(mu_in, mu_out), mu_in, mu_out, nrelre, nrel_im, true,
                             mmax, node_of(c, q));
  }
}

void water_to_air_column(double mu_out, InterfaceColumn& c) {
  using namespace rtutility;
  const int mmax = maxmord;
  start_column(nqdod2, c);
  gauss_legendre(mu_out / nwre, 1.0, c.x.data(), c.w.data(), nqdod2);
  const double nrel_im = water_side_index_im();
  water_to_air_product(mu_out, c.x.data(), c.w.data(), mmax, nrel_im,
                       [&](int q, int m, const Matrix44& r) { node_of(c, q)(m) = r; });
  for (int q = 0; q < nqdod2; ++q)
    water_to_air_two_facet(c.x[static_cast<size_t>(q)], mu_out, mmax, nrel_im, node_of(c, q));
}

namespace {

// The azimuth nodes of the refracted beam at the in-water cosine mu_t: n
// Gauss nodes on the window where the slope factor stays above
// refracted_beam_floor, each with the kernel from the sun and the weight of
// d mu d phi (w_mu that of d mu); none where the in-plane factor is below
// the floor.
void refracted_beam_azimuths_at(double mu0, double mu_t, double w_mu, int n, double floor,
                                std::vector<RefractedBeamNode>& nodes) {
  using namespace rtutility;
  const double slope = fbtmat(mu0, mu_t);
  if (!(slope > floor)) return;
  // The factor falls from its in-plane value as exp(N (cos phi - 1)).
  const double nc = n_refraction(mu0, mu_t, mu0 - nwre * mu_t);
  const double drop = std::log(slope / floor);
  const double phi_max = nc > 0.5 * drop ? std::acos(1.0 - drop / nc) : pi;
  // n < 0: as many nodes as keep the arc between them within
  // refracted_beam_core_step, within the core's bounds.
  if (n < 0) {
    const double arc = 2.0 * phi_max * std::sqrt(1.0 - mu_t * mu_t);
    n = std::clamp(static_cast<int>(std::ceil(arc / refracted_beam_core_step)),
                   refracted_beam_core_nodes_min, refracted_beam_core_nodes_max);
    n += n % 2;
  }
  std::vector<double> x(static_cast<size_t>(n)), v(static_cast<size_t>(n));
  gauss_legendre(-phi_max, phi_max, x.data(), v.data(), n);
  for (int q = 0; q < n; ++q) {
    RefractedBeamNode node;
    node.mu = mu_t;
    node.phi = x[static_cast<size_t>(q)];
    node.w = w_mu * v[static_cast<size_t>(q)];
    btdm_at_ocean(mu0, 0.0, mu_t, node.phi, nwre, nwim, node.k);
    nodes.push_back(node);
  }
}

}  // namespace

void refracted_beam_rule(double mu0, std::vector<RefractedBeamNode>& nodes) {
  nodes.clear();
  std::vector<double> fmu, fw;
  fine_cosine_rule(refracted_beam_lower_end(mu0), 0.0, -1.0, transmission_panel_width, fmu, fw);
  for (size_t f = 0; f < fmu.size(); ++f)
    refracted_beam_azimuths_at(mu0, fmu[f], fw[f], refracted_beam_azimuths, refracted_beam_floor,
                               nodes);
}

void refracted_beam_core_rule(double mu0, std::vector<RefractedBeamNode>& nodes) {
  nodes.clear();
  // The runs of fine cosines where the beam is significant, each widened by
  // the fine cosines on either side: the in-plane slope factor peaks at the
  // Snell cosine and, under a low sun and a strong wind, rises again towards
  // the horizon, so the beam may hold two separate ranges; each takes a
  // rule of its own.
  std::vector<double> fmu, fw;
  fine_cosine_rule(refracted_beam_lower_end(mu0), 0.0, -1.0, transmission_panel_width, fmu, fw);
  const long n = static_cast<long>(fmu.size());
  auto significant = [&](long f) { return fbtmat(mu0, fmu[static_cast<size_t>(f)]) > refracted_beam_core_floor; };
  auto zenith = [](double mu) { return std::acos(std::min(1.0, -mu)); };
  std::vector<size_t> runs;  // the first node of every range
  for (long f = 0; f < n;) {
    if (!significant(f)) {
      ++f;
      continue;
    }
    const long first = f;
    while (f + 1 < n && significant(f + 1)) ++f;
    const long last = f++;
    const double t1 = first > 0 ? zenith(fmu[static_cast<size_t>(first - 1)]) : 0.0;
    const double t2 = last + 1 < n ? zenith(fmu[static_cast<size_t>(last + 1)]) : 0.5 * pi;
    const int nz = std::clamp(static_cast<int>(std::ceil(std::fabs(t2 - t1) / refracted_beam_core_step)),
                              refracted_beam_core_nodes_min, refracted_beam_core_nodes_max);
    std::vector<double> x(static_cast<size_t>(nz)), v(static_cast<size_t>(nz));
    gauss_legendre(std::min(t1, t2), std::max(t1, t2), x.data(), v.data(), nz);
    runs.push_back(nodes.size());
    for (int k = 0; k < nz; ++k) {
      const double t = x[static_cast<size_t>(k)];
      refracted_beam_azimuths_at(mu0, -std::cos(t), v[static_cast<size_t>(k)] * std::sin(t), -1,
                                 refracted_beam_core_floor, nodes);
    }
  }
  // A range whose share of the transmitted flux is below
  // refracted_beam_core_share (the rise at the horizon, where the Fresnel
  // transmission and the shadowing leave next to nothing) is dropped.
  runs.push_back(nodes.size());
  auto flux = [&](size_t a, size_t b) {
    double t = 0.0;
    for (size_t q = a; q < b; ++q) t += nodes[q].w * nodes[q].k(1, 1) * std::fabs(nodes[q].mu);
    return t;
  };
  const double total = flux(0, nodes.size());
  std::vector<RefractedBeamNode> kept;
  for (size_t r = 0; r + 1 < runs.size(); ++r)
    if (flux(runs[r], runs[r + 1]) >= refracted_beam_core_share * total)
      kept.insert(kept.end(), nodes.begin() + static_cast<long>(runs[r]),
                  nodes.begin() + static_cast<long>(runs[r + 1]));
  nodes.swap(kept);
}

void xjso_single_direction(double mu0) {
  using namespace rtutility;
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const double st = s0 / nwre;
  nquadso = 1;
  xjso.allocate(Dim(1));
  wtso.allocate(Dim(1));
  xjso(1) = -std::sqrt(1.0 - st * st);
  wtso(1) = 1.0;
  sfres_trana.allocate(Dim(1), Dim(0, highest_order()));
  const Matrix44 t0 = direct_beam_fresnel_transmission(mu0);
  for (int m = 0; m <= highest_order(); ++m) sfres_trana(1, m) = t0;
}

void direct_beam_reflection_at(double mu0, double mu_out, std::vector<Matrix44>& comps) {
  const int mmax = rtutility::maxmord;
  comps.assign(static_cast<std::size_t>(mmax + 1), Matrix44{});
  const double f = direct_beam_reflection_factor(mu0);
  direct_beam_reflection_pair(mu0, mu_out, mmax, [&](int m, const Matrix44& r) {
    Matrix44& c = comps[static_cast<std::size_t>(m)];
    c = r;
    if (f != 1.0)
      for (double& e : c.a) e = e * f;
  });
}

void direct_beam_fine_rule(double mu0, std::vector<double>& mu, std::vector<double>& w) {
  std::vector<double> fmu, fw;
  const double width =
      std::clamp(0.5 * std::sqrt(rtutility::sigmasq), pi / 180.0, 4.0 * pi / 180.0);
  fine_cosine_rule(0.0, 1.0, 1.0, width, fmu, fw);
  mu.clear();
  w.clear();
  for (std::size_t f = 0; f < fmu.size(); ++f)
    if (reflection_significant(mu0, fmu[f])) {
      mu.push_back(fmu[f]);
      w.push_back(fw[f]);
    }
}

void xjsoallo_rough(double mu0, int nummie) {
  using namespace rtutility;
  const double upper = 0.0;
  const double lower = refracted_beam_lower_end(mu0);
  if (lower > upper || std::fabs(upper - lower) < 1e-4) {
    xjso_single_direction(mu0);
  } else {
    xjso.allocate(Dim(nquadso));
    wtso.allocate(Dim(nquadso));
    gauss_legendre(lower, upper, xjso.data(), wtso.data(), nquadso);
  }
  spmo.allocate_slots(water_layer_slots(), Dim(nquadso), Dim(nquado), Dim(nummie), Dim(0, maxmord));
}

void rtswvsf() {
  using namespace rtutility;
  const Dim orders(0, highest_order());
  sfres_refla.allocate(Dim(nqdad2 + 1, nquada), orders);
  if (nquadso > 1 && ocean_no_tran == 0) sfres_trana.allocate(Dim(nquadso), orders);
  if (osfrexp != 0) expansion_direct_beam_surface_part();
}

void calshkw(double mu0) {
  using namespace rtutility;
  rtswvsf();
  if (osfrexp != 0) {
    expansion_direct_beam_product(mu0);
    if (nquadso > 1 && ocean_no_tran == 0) direct_beam_transmission(mu0);
    normalise_direct_beam_matrices(mu0);
    return;
  }
  const int mmax = maxmord;

  // Direct beam reflected into every up-going atmosphere stream, carrying
  // the flux the facets reflect (unless the normalisation switches rescale
  // it to their own).
  for_each_column(nqdad2 + 1, nquada, rule_work(mmax), [&](int i) {
    direct_beam_reflection_pair(mu0, xja(i), mmax,
                                [&](int m, const Matrix44& r) { sfres_refla(i, m) = r; });
  });
  if (enorm_flat == 0 && engfacnorm == 0)
    conserve_stream_glint(mu0);
  if (nquadso == 1 || ocean_no_tran != 0) {
    normalise_direct_beam_matrices(mu0);
    return;
  }

  direct_beam_transmission(mu0);
  normalise_direct_beam_matrices(mu0);
}

}  // namespace vrt
