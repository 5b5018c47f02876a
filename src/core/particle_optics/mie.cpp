#include "particle_optics/mie.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/vector_lanes.hpp"

namespace vrt::mie {

namespace {

constexpr double kPi = 3.141592653589793;

// Limits of the computation (the capacities of the working storage).
constexpr int kMaxGaussPoints = 100000;  // nk, and radii of one distribution
constexpr int kMaxMieOrders = 50000;     // nmie
constexpr int kMaxRecurrence = 150000;   // start of the downward recurrences

// The angle sums form, for every radius r and cosine u, S+(r, u) = sum_n
// A_n(r) (tau_n + pi_n)(u) and S-(r, u) = sum_n B_n(r) (tau_n - pi_n)(u):
// two products of a matrix of coefficients (radii by orders) with a matrix
// of angular functions (orders by cosines). They are blocked as such a
// product is: a block of kRadiusBlock radii meets a tile of kCosineTile
// cosines, and within them kOrderChunk orders at a time, so that the orders
// of one chunk of the tile's angular functions (kCosineTile x kOrderChunk x
// 2 doubles) and of the block's coefficients (kRadiusBlock x kOrderChunk x
// 4 doubles) stay in the second-level cache while every group of radii runs
// over them, the coefficients of one group in the first-level cache while it
// runs over every vector of cosines of the tile. Each sum carries on from
// one chunk to the next in increasing n, so that every sum is the scalar
// sum over n = 1, 2, ... of the formulas, bit for bit. A group of
// kRadiusGroup radii at one vector of cosines keeps its 4 kRadiusGroup sums
// in registers (12 of the 16 vector registers of a processor without
// eight-double vectors, beside the two of the angular functions and one for
// a coefficient: none spills to memory).
using MieLanes = vrt::lanes::RegisterLanes;
constexpr int kLanes = vrt::lanes::count<MieLanes>;
constexpr int kRadiusGroup = 3;
constexpr int kRadiusBlock = 48;
constexpr int kCosineTile = 64;
constexpr int kOrderChunk = 64;
constexpr int kTileVectors = kCosineTile / kLanes;
constexpr int kBlockGroups = kRadiusBlock / kRadiusGroup;
constexpr int kGroupSums = 4 * kRadiusGroup;  // vectors of sums of one group
static_assert(kRadiusBlock % kRadiusGroup == 0 && kCosineTile % kLanes == 0,
              "radii in whole groups, cosines in whole vectors");

thread_local int coeff_filled = 0;
thread_local int coef_filled = 2;

template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// Grows a two-dimensional table (rows lo..hi, ncol columns) to reach row n.
void grow_table(vrt::FArray<double, 2>& t, long lo, long n, int ncol) {
  if (t.allocated() && t.ubound(1) >= n) return;
  t.release_if_allocated();
  t.allocate(vrt::Dim(lo, std::max(n, lo)), ncol);
}

// Working storage of spher, grown on demand and kept for the process.
struct Workspace {
  std::vector<double> z, w;            // Gauss points and weights
  std::vector<double> z_rule, w_rule;  // the scattering-angle rule of order ng_rule
  int ng_rule = 0;
  std::vector<double> xx;              // Gauss points in one sub-interval
  std::vector<double> yy, wy;          // quadrature radii and weights
  std::vector<double> f11, f33, f12, f34;
  std::vector<std::complex<double>> a, b;  // Mie coefficients of one radius
  // (Re A_n, Im A_n, Re B_n, Im B_n) of the radii of a block, group by
  // group: the values of radius r of group g at order n (0..nmie) start at
  // ((g (nmie + 1) + n) kRadiusGroup + r) 4, so that a group's coefficients
  // of one order lie side by side. The reference evaluation keeps one
  // radius, (n 4) onwards.
  std::vector<double> comb;
  std::vector<int> nmax_of;     // series length of each radius of a block
  std::vector<int> group_nmax;  // the longest series of each group
  // tau_n + pi_n and tau_n - pi_n of the tiles of kCosineTile cosines: in a
  // tile, vector v of cosines (kLanes of them) has its rows n = 1..rows one
  // after the other, each row the kLanes values of tau_n + pi_n, then the
  // kLanes of tau_n - pi_n. The table holds every tile (rows = nmie);
  // beyond the budget one tile is evaluated at a time.
  std::vector<double> table, tile;
  std::vector<double> pi_prev, pi_cur;  // recurrence state of a tile's cosines
  // The sums S+ and S- of a block of radii at the cosines of one tile,
  // carried from one chunk of orders to the next: group g at vector v holds
  // kGroupSums vectors from (g kTileVectors + v) kGroupSums kLanes on, radius
  // r's Re S+, Im S+, Re S-, Im S- at 4 r onwards.
  std::vector<double> sums;
};
thread_local Workspace ws_tls;

// Working storage of the single-sphere series.
struct SeriesWork {
  std::vector<std::complex<double>> d;  // D_1..D_m4
  std::vector<double> rpsi;             // psi_n/psi_(n-1), n = 2..m1
  std::vector<double> psi, chi;         // n = 0..nmax
};
thread_local SeriesWork sw_tls;

std::string num(double v) { return vrt::free_format(v); }

// One step of the angular-function recurrence at cosine u: from pi_(n-1)
// and pi_n gives tau_n and advances to pi_n, pi_(n+1). Every evaluation
// order of the angle sums goes through this one function, so all of them
// see the same values.
inline void angular_step(double u, double dn, double ratio, double& pi_prev, double& pi_cur,
                         double& tau) {
  const double s = u * pi_cur;
  const double t = s - pi_prev;
  tau = dn * t - pi_prev;
  const double pi_next = s + ratio * t;
  pi_prev = pi_cur;
  pi_cur = pi_next;
}

// Adds one radius's share at one cosine: |S+|^2 +- |S-|^2 and
// 2 Re, 2 Im of S- conj(S+), weighted.
inline void add_share(double wi, double spr, double spi, double smr, double smi, double& f11,
                      double& f33, double& f12, double& f34) {
  const double sp2 = spr * spr + spi * spi;
  const double sm2 = smr * smr + smi * smi;
  const double re = smr * spr + smi * spi;
  const double im = smi * spr - smr * spi;
  f11 += wi * (sp2 + sm2);
  f33 += wi * (sp2 - sm2);
  f12 += 2.0 * wi * re;
  f34 += 2.0 * wi * im;
}

// Complex quotient p/q by Smith's method: one real division, scaled by the
// larger part of q so that nothing overflows for the magnitudes of the Mie
// recurrences; accurate to a few units in the last place.
inline std::complex<double> cdiv(std::complex<double> p, std::complex<double> q) {
  const double qr = q.real(), qi = q.imag();
  if (std::fabs(qr) >= std::fabs(qi)) {
    const double r = qi / qr;
    const double den = qr + qi * r;
    return {(p.real() + p.imag() * r) / den, (p.imag() - p.real() * r) / den};
  }
  const double r = qr / qi;
  const double den = qr * r + qi;
  return {(p.real() * r + p.imag()) / den, (p.imag() * r - p.real()) / den};
}

// Series length and recurrence starts at size parameter x for the index m;
// stops at the per-radius limits.
int series_terms(double x, std::complex<double> m, std::vector<std::complex<double>>& a,
                 std::vector<std::complex<double>>& b, double& qext, double& qsca) {
  SeriesWork& sw = sw_tls;
  const double nmax_d = x + 4.05 * std::pow(x, 0.33333) + 8.0;
  // Values this large put m1 beyond its limit in any case; the test keeps
  // the conversions to integers defined.
  if (!(nmax_d < 1e9)) fatal_stop("M2.GT.NDRDI. EXECUTION TERMINATED");
  const int nmax = static_cast<int>(nmax_d);
  const int m1 = nmax + static_cast<int>(1.2 * std::sqrt(x)) + 7;
  if (m1 > kMaxRecurrence) fatal_stop("M2.GT.NDRDI. EXECUTION TERMINATED");

  const std::complex<double> z = m * x;
  const double az = std::abs(z);
  const double s = az > nmax ? az : static_cast<double>(nmax);
  const double m4_d = s + 6.4 * std::pow(s, 0.33333);
  if (!(m4_d < 1e9)) fatal_stop("M4.GT.NDRDI. EXECUTION TERMINATED");
  const int m4 = static_cast<int>(m4_d) + 8;
  if (m4 > kMaxRecurrence) fatal_stop("M4.GT.NDRDI. EXECUTION TERMINATED");

  grow(sw.d, static_cast<std::size_t>(m4) + 1);
  grow(sw.rpsi, static_cast<std::size_t>(m1) + 1);
  grow(sw.psi, static_cast<std::size_t>(nmax) + 1);
  grow(sw.chi, static_cast<std::size_t>(nmax) + 1);
  grow(a, static_cast<std::size_t>(nmax) + 1);
  grow(b, static_cast<std::size_t>(nmax) + 1);

  // Logarithmic derivative D_n(z) = psi_n'(z)/psi_n(z), downward.
  std::complex<double>* d = sw.d.data();
  const std::complex<double> one(1.0, 0.0);
  const std::complex<double> zinv = cdiv(one, z);
  d[m4] = static_cast<double>(m4 + 1) * zinv;
  for (int n = m4; n >= 2; --n) {
    const std::complex<double> nz = static_cast<double>(n) * zinv;
    d[n - 1] = nz - cdiv(one, d[n] + nz);
  }

  // Ratios psi_n/psi_(n-1) of the first Riccati-Bessel function, downward.
  double* rpsi = sw.rpsi.data();
  rpsi[m1] = x / (2.0 * m1 + 1.0);
  for (int n = m1 - 1; n >= 2; --n) rpsi[n] = 1.0 / ((2.0 * n + 1.0) / x - rpsi[n + 1]);

  double* psi = sw.psi.data();
  double* chi = sw.chi.data();
  const double sx = std::sin(x);
  const double cx = std::cos(x);
  psi[0] = sx;
  psi[1] = sx / x - cx;
  for (int n = 2; n <= nmax; ++n) psi[n] = psi[n - 1] * rpsi[n];
  chi[0] = cx;
  chi[1] = cx / x + sx;
  for (int n = 1; n < nmax; ++n) chi[n + 1] = (2.0 * n + 1.0) * chi[n] / x - chi[n - 1];

  qext = 0.0;
  qsca = 0.0;
  for (int n = 1; n <= nmax; ++n) {
    const double dn = static_cast<double>(n);
    const std::complex<double> xi(psi[n], chi[n]);
    const std::complex<double> xi1(psi[n - 1], chi[n - 1]);
    const std::complex<double> ga = cdiv(d[n], m) + dn / x;
    const std::complex<double> gb = m * d[n] + dn / x;
    const std::complex<double> an = cdiv(ga * psi[n] - psi[n - 1], ga * xi - xi1);
    const std::complex<double> bn = cdiv(gb * psi[n] - psi[n - 1], gb * xi - xi1);
    a[n] = an;
    b[n] = bn;
    const double c = 2.0 * dn + 1.0;
    qext += c * (an.real() + bn.real());
    qsca += c * (an.real() * an.real() + an.imag() * an.imag() + bn.real() * bn.real() +
                 bn.imag() * bn.imag());
  }
  return nmax;
}

// The angle sums of one radius at every cosine, in the order of the
// formulas: the reference evaluation.
void straightforward_sums(int ng, const double* z, int nmax, double wi, const double* cf) {
  Workspace& ws = ws_tls;
  auto& coeff = vrt::mie::coeff;
  for (int k = 0; k < ng; ++k) {
    const double u = z[k];
    double pi_prev = 0.0;
    double pi_cur = 1.0;
    double spr = 0.0, spi = 0.0, smr = 0.0, smi = 0.0;
    for (int n = 1; n <= nmax; ++n) {
      double tau;
      const double pin = pi_cur;
      angular_step(u, static_cast<double>(n), coeff(n, 1), pi_prev, pi_cur, tau);
      const double tp = tau + pin;
      const double tm = tau - pin;
      spr += cf[4 * n] * tp;
      spi += cf[4 * n + 1] * tp;
      smr += cf[4 * n + 2] * tm;
      smi += cf[4 * n + 3] * tm;
    }
    add_share(wi, spr, spi, smr, smi, ws.f11[k], ws.f33[k], ws.f12[k], ws.f34[k]);
  }
}

// Angular functions of the cosines k0..k0+nc-1 for n = 1..nmax into one tile
// of `rows` rows per vector of cosines (see Workspace::table); lanes beyond
// nc are evaluated at u = 0, so that they stay finite.
void fill_tile(const double* z, int k0, int nc, int rows, int nmax, double* tile) {
  Workspace& ws = ws_tls;
  auto& coeff = vrt::mie::coeff;
  double* pp = ws.pi_prev.data();
  double* pc = ws.pi_cur.data();
  double u[kCosineTile];
  for (int kk = 0; kk < kCosineTile; ++kk) {
    u[kk] = kk < nc ? z[k0 + kk] : 0.0;
    pp[kk] = 0.0;
    pc[kk] = 1.0;
  }
  for (int n = 1; n <= nmax; ++n) {
    const double dn = static_cast<double>(n);
    const double ratio = coeff(n, 1);
    for (int kk = 0; kk < kCosineTile; ++kk) {
      double tau;
      const double pin = pc[kk];
      angular_step(u[kk], dn, ratio, pp[kk], pc[kk], tau);
      double* row = tile + (static_cast<std::size_t>(kk / kLanes) * rows + (n - 1)) * 2 * kLanes;
      row[kk % kLanes] = tau + pin;
      row[kLanes + kk % kLanes] = tau - pin;
    }
  }
}

// One group of radii at one vector of cosines over `count` orders: the
// coefficients c (kGroupSums values per order), the angular functions t (2
// kLanes values per order), the group's sums carried in `sums` (kGroupSums
// vectors, read before and written after). Each lane performs exactly the
// arithmetic of the scalar sum (no contraction into fused multiply-adds),
// so the width of the vectors does not change any result. The coefficients
// of the shorter series of a group are zero up to the longer one's length,
// and adding 0 t_n to a sum that starts at +0 leaves it unchanged (a sum of
// round-to-nearest additions from +0 is never -0).
void group_sums(const double* c, const double* t, int count, double* sums) {
  MieLanes qr0 = lanes::load<MieLanes>(sums + 0 * kLanes);
  MieLanes qi0 = lanes::load<MieLanes>(sums + 1 * kLanes);
  MieLanes mr0 = lanes::load<MieLanes>(sums + 2 * kLanes);
  MieLanes mi0 = lanes::load<MieLanes>(sums + 3 * kLanes);
  MieLanes qr1 = lanes::load<MieLanes>(sums + 4 * kLanes);
  MieLanes qi1 = lanes::load<MieLanes>(sums + 5 * kLanes);
  MieLanes mr1 = lanes::load<MieLanes>(sums + 6 * kLanes);
  MieLanes mi1 = lanes::load<MieLanes>(sums + 7 * kLanes);
  MieLanes qr2 = lanes::load<MieLanes>(sums + 8 * kLanes);
  MieLanes qi2 = lanes::load<MieLanes>(sums + 9 * kLanes);
  MieLanes mr2 = lanes::load<MieLanes>(sums + 10 * kLanes);
  MieLanes mi2 = lanes::load<MieLanes>(sums + 11 * kLanes);
  static_assert(kGroupSums == 12, "three radii of four sums each");
  for (int i = 0; i < count; ++i) {
    const MieLanes p = lanes::load<MieLanes>(t);
    const MieLanes m = lanes::load<MieLanes>(t + kLanes);
    qr0 += c[0] * p;
    qi0 += c[1] * p;
    mr0 += c[2] * m;
    mi0 += c[3] * m;
    qr1 += c[4] * p;
    qi1 += c[5] * p;
    mr1 += c[6] * m;
    mi1 += c[7] * m;
    qr2 += c[8] * p;
    qi2 += c[9] * p;
    mr2 += c[10] * m;
    mi2 += c[11] * m;
    c += kGroupSums;
    t += 2 * kLanes;
  }
  const MieLanes* out[kGroupSums] = {&qr0, &qi0, &mr0, &mi0, &qr1, &qi1,
                                     &mr1, &mi1, &qr2, &qi2, &mr2, &mi2};
  for (int e = 0; e < kGroupSums; ++e) lanes::store(sums + e * kLanes, *out[e]);
}

// A_n = c_n (a_n + b_n), B_n = c_n (a_n - b_n) of one radius into cf,
// (Re A, Im A, Re B, Im B) of order n at cf + step n, n = 1..nmax.
void store_combinations(double* cf, int step, int nmax) {
  Workspace& ws = ws_tls;
  auto& coeff = vrt::mie::coeff;
  for (int n = 1; n <= nmax; ++n) {
    const double c = coeff(n, 3);
    const std::complex<double> an = ws.a[n];
    const std::complex<double> bn = ws.b[n];
    double* o = cf + static_cast<std::size_t>(step) * n;
    o[0] = c * (an.real() + bn.real());
    o[1] = c * (an.imag() + bn.imag());
    o[2] = c * (an.real() - bn.real());
    o[3] = c * (an.imag() - bn.imag());
  }
}

// Zero coefficients of orders from..to of one radius (layout as above): the
// orders of a group beyond a radius's own series, and every order of the
// slots of a short last group that hold no radius.
void clear_orders(double* cf, int step, int from, int to) {
  for (int n = from; n <= to; ++n)
    std::fill_n(cf + static_cast<std::size_t>(step) * n, 4, 0.0);
}

double plain_sum(const double* v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i];
  return s;
}

}  // namespace

// ------------------------------------------------------------------ tables

void release_workspace() {
  ws_tls = Workspace{};
  sw_tls = SeriesWork{};
  coeff.release_if_allocated();
  coef.release_if_allocated();
  p.release_if_allocated();
  coeff_filled = 0;
  coef_filled = 2;
}

void fill_coeff(int nmie) {
  grow_table(coeff, 1, nmie, 3);
  for (int n = 1; n <= nmie; ++n) {
    const double dn = static_cast<double>(n);
    coeff(n, 1) = (dn + 1.0) / dn;
    coeff(n, 2) = 2.0 * dn + 1.0;
    coeff(n, 3) = (2.0 * dn + 1.0) / (2.0 * dn * (dn + 1.0));
  }
  coeff_filled = std::max(coeff_filled, nmie);
}

void fill_coef(int nl) {
  grow_table(coef, 3, nl, 8);
  for (int k = 3; k <= nl; ++k) {
    const double dk = static_cast<double>(k);
    coef(k, 1) = 1.0 / dk;
    coef(k, 2) = 2.0 * dk - 1.0;
    coef(k, 3) = 1.0 / std::sqrt(dk * dk - 4.0);
    coef(k, 4) = std::sqrt((dk - 1.0) * (dk - 1.0) - 4.0);
    coef(k, 5) = 1.0 / ((dk - 1.0) * (dk * dk - 4.0));
    coef(k, 6) = dk * (dk - 1.0) * (2.0 * dk - 1.0);
    coef(k, 7) = 8.0 * dk - 4.0;
    coef(k, 8) = dk * ((dk - 1.0) * (dk - 1.0) - 4.0);
  }
  coef_const = std::sqrt(6.0) / 4.0;
  coef_filled = std::max(coef_filled, nl);
}

// ------------------------------------------------------------------ gauss

void gauss(int n, int interval_flag, int print_flag, double* z, double* w) {
  if (print_flag == 1)
    std::cout << " ***  POINTS AND WEIGHTS OF GAUSSIAN QUADRATURE FORMULA OF " << vrt::fmt_i(n, 4)
              << "-TH ORDER\n";
  if (n < 1) return;
  // 1-based views: Z(m) is z[m-1].
  auto Z = [&](int m) -> double& { return z[m - 1]; };
  auto W = [&](int m) -> double& { return w[m - 1]; };
  const double dn = static_cast<double>(n);
  const int k = (n + 1) / 2;
  for (int i = 1; i <= k; ++i) {
    const int m = n + 1 - i;
    double x;
    if (i == 1)
      x = 1.0 - 2.0 / ((dn + 1.0) * dn);
    else if (i == 2)
      x = (Z(n) - 1.0) * 4.0 + Z(n);
    else if (i == 3)
      x = (Z(n - 1) - Z(n)) * 1.6 + Z(n - 1);
    else
      x = (Z(m + 1) - Z(m + 2)) * 3.0 + Z(m + 3);
    if (i == k && n % 2 == 1) x = 0.0;
    double check = 1e-16;
    double h = 0.0;
    for (int iter = 1;; ++iter) {
      if (iter > 100) check *= 10.0;
      // P_(n-1)(x) and P_n(x) by the three-term recurrence.
      double pm1 = 1.0;
      double pn = x;
      for (int j = 2; j <= n; ++j) {
        const double dj = static_cast<double>(j);
        const double next = ((2.0 * dj - 1.0) * x * pn - (dj - 1.0) * pm1) / dj;
        pm1 = pn;
        pn = next;
      }
      h = 1.0 / (dn * (pm1 - x * pn));
      const double step = pn * (1.0 - x * x) * h;
      x -= step;
      if (std::fabs(step) <= check * std::fabs(x)) break;
    }
    Z(m) = x;
    W(m) = 2.0 * (1.0 - x * x) * h * h;
    if (interval_flag != 0) W(m) *= 0.5;
  }
  for (int i = 1; i <= n - k; ++i) {
    Z(i) = -Z(n + 1 - i);
    W(i) = W(n + 1 - i);
  }
  if (interval_flag != 0)
    for (int i = 1; i <= n; ++i) Z(i) = (Z(i) + 1.0) / 2.0;
}

// ----------------------------------------------------------------- distrb

void distrb(int nnk, const double* yy, double* wy, int ndistr, double dist_a, double dist_b,
            double dist_g, double rmin, double /*rmax*/, double& reff, double& veff, double& area,
            double& volume, double& rvw, double& rmean, double pi, double dist_a1,
            double dist_b1, double dist_a2, double dist_b2) {
  const double a = dist_a, b = dist_b, g = dist_g;
  for (int i = 0; i < nnk; ++i) {
    const double r = yy[i];
    double law;
    switch (ndistr) {
      case 2: {
        const double t = std::log(r / a);
        law = std::exp(-t * t / (2.0 * b)) / r;
        break;
      }
      case 3:
        law = 1.0 / (r * r * r);
        break;
      case 4:
        law = std::pow(r, (1.0 - 3.0 * b) / b) * std::exp(-r / (a * b));
        break;
      case 5:
        law = r <= rmin ? 1.0 : std::pow(r / rmin, b);
        break;
      case 6: {
        const double t1 = std::log(r / dist_a1);
        const double t2 = std::log(r / dist_a2);
        law = (std::exp(-t1 * t1 / (2.0 * dist_b1)) + g * std::exp(-t2 * t2 / (2.0 * dist_b2))) /
              (r * r * r * r);
        break;
      }
      case 7:
        law = std::pow(r, -b);
        break;
      default:  // 1 and every unlisted code: modified gamma
        law = std::pow(r, a) * std::exp(-(a / g) * std::pow(r / b, g));
        break;
    }
    wy[i] = wy[i] * law;
  }
  const double sum = plain_sum(wy, nnk);
  if (!(sum > 0.0) || !std::isfinite(sum))
    fatal_stop("DISTRB: THE SIZE-DISTRIBUTION WEIGHTS SUM TO" + num(sum) +
               ", NOT A POSITIVE NUMBER");
  for (int i = 0; i < nnk; ++i) wy[i] = wy[i] / sum;

  double g2 = 0.0, s3 = 0.0;
  for (int i = 0; i < nnk; ++i) {
    const double r = yy[i];
    g2 += r * r * wy[i];
    s3 += r * r * r * wy[i];
  }
  reff = s3 / g2;
  double s1 = 0.0, v = 0.0, s4 = 0.0, sv = 0.0;
  for (int i = 0; i < nnk; ++i) {
    const double r = yy[i];
    s1 += r * wy[i];
    v += r * r * r * wy[i];
    s4 += r * r * r * r * wy[i];
    sv += (r - reff) * (r - reff) * r * r * wy[i];
  }
  rmean = s1;
  rvw = s4 / v;
  veff = sv / (reff * reff * g2);
  area = pi * g2;
  volume = 4.0 * pi * v / 3.0;
}

// ------------------------------------------------------------------ gener

void gener(double u, int nl) {
  auto& coef = vrt::mie::coef;
  auto& p = vrt::mie::p;
  if (nl < 1) return;
  if (coef_filled < nl) fill_coef(nl);
  grow_table(p, 1, nl, 4);
  p(1, 1) = 1.0;
  p(1, 2) = 0.0;
  p(1, 3) = 0.0;
  p(1, 4) = 0.0;
  if (nl >= 2) {
    p(2, 1) = u;
    p(2, 2) = 0.0;
    p(2, 3) = 0.0;
    p(2, 4) = 0.0;
  }
  if (nl >= 3) {
    const double u2 = u * u;
    p(3, 1) = (3.0 * u2 - 1.0) / 2.0;
    p(3, 2) = (1.0 + u) * (1.0 + u) / 4.0;
    p(3, 3) = (1.0 - u) * (1.0 - u) / 4.0;
    p(3, 4) = coef_const * (u2 - 1.0);
  }
  for (int l = 3; l <= nl - 1; ++l) {
    const int k = l + 1;  // row of order l
    const double c1 = coef(l, 1), c2 = coef(l, 2), c3 = coef(l, 3), c4 = coef(l, 4);
    const double c5 = coef(l, 5), c6 = coef(l, 6), c7 = coef(l, 7), c8 = coef(l, 8);
    const double dl1 = static_cast<double>(l - 1);
    p(k, 1) = (c2 * u * p(k - 1, 1) - dl1 * p(k - 2, 1)) * c1;
    p(k, 4) = (c2 * u * p(k - 1, 4) - c4 * p(k - 2, 4)) * c3;
    p(k, 2) = ((c6 * u - c7) * p(k - 1, 2) - c8 * p(k - 2, 2)) * c5;
    p(k, 3) = ((c6 * u + c7) * p(k - 1, 3) - c8 * p(k - 2, 3)) * c5;
  }
}

// ------------------------------------------------------------------- angl

void angl(int nmax, double u, double* pi, double* tau) {
  auto& coeff = vrt::mie::coeff;
  if (nmax < 1) return;
  if (coeff_filled < nmax) fill_coeff(nmax);
  double pi_prev = 0.0;
  double pi_cur = 1.0;
  for (int n = 1; n <= nmax; ++n) {
    pi[n - 1] = pi_cur;
    angular_step(u, static_cast<double>(n), coeff(n, 1), pi_prev, pi_cur, tau[n - 1]);
  }
}

// ------------------------------------------------ power-law limits (law 3)

double zeroin(double ax, double bx, const std::function<double(double)>& function, double tol) {
  double eps = 1.0;
  for (int i = 0; i < 53; ++i) eps /= 2.0;
  double a = ax, b = bx;
  double fa = function(a), fb = function(b);
  if (!(fa == 0.0 || fb == 0.0 || fa * (fb / std::fabs(fb)) <= 0.0))
    fatal_stop("ZEROIN: F(AX) AND F(BX) DO NOT HAVE DIFFERENT SIGNS");
  double c = 0.0, fc = 0.0, d = 0.0, e = 0.0;
  bool new_bracket = true;
  for (;;) {
    if (new_bracket) {
      c = a;
      fc = fa;
      d = b - a;
      e = d;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol1 = 2.0 * eps * std::fabs(b) + 0.5 * tol;
    const double xm = 0.5 * (c - b);
    if (std::fabs(xm) <= tol1 || fb == 0.0) return b;
    if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
      // Secant (two distinct points) or inverse quadratic interpolation.
      double s = fb / fa;
      double pp, q;
      if (a == c) {
        pp = 2.0 * xm * s;
        q = 1.0 - s;
      } else {
        q = fa / fc;
        const double r = fb / fc;
        pp = s * (2.0 * xm * q * (q - r) - (b - a) * (r - 1.0));
        q = (q - 1.0) * (r - 1.0) * (s - 1.0);
      }
      if (pp > 0.0)
        q = -q;
      else
        pp = -pp;
      s = e;
      e = d;
      if (2.0 * pp >= 3.0 * xm * q - std::fabs(tol1 * q) || pp >= std::fabs(0.5 * s * q)) {
        d = xm;
        e = d;
      } else {
        d = pp / q;
      }
    } else {
      d = xm;  // bisection
      e = d;
    }
    a = b;
    fa = fb;
    if (std::fabs(d) > tol1)
      b += d;
    else
      b += xm > 0.0 ? tol1 : -tol1;
    fb = function(b);
    new_bracket = fb * (fc / std::fabs(fc)) > 0.0;
  }
}

double f(double r1, double r_e, double v_e) {
  const double r2 = 2.0 * r_e * (1.0 + v_e) - r1;
  return (r2 - r1) / std::log(r2 / r1) - r_e;
}

void power(double r_e, double v_e, double& r1, double& r2) {
  r1 = zeroin(
      1e-12, r_e, [r_e, v_e](double r) { return f(r, r_e, v_e); }, 0.0);
  r2 = 2.0 * r_e * (1.0 + v_e) - r1;
}

// ---------------------------------------------------------- single sphere

void sphere_series(double x, double mr, double mi, SphereSeries& out) {
  if (!(x > 0.0) || !std::isfinite(x))
    fatal_stop("SPHERE_SERIES: SIZE PARAMETER" + num(x) + " IS NOT POSITIVE");
  out.nmax = series_terms(x, std::complex<double>(mr, -mi), out.a, out.b, out.qext_sum,
                          out.qsca_sum);
  out.a.resize(static_cast<std::size_t>(out.nmax) + 1);
  out.b.resize(static_cast<std::size_t>(out.nmax) + 1);
  out.a[0] = 0.0;
  out.b[0] = 0.0;
}

// ------------------------------------------------------------------ spher

namespace {

// 1. Limits of the power law, and the input without a meaningful result.
void radius_limits(double dist_a, double dist_b, double wavelen, double& rmin, double& rmax,
                   int nsubint, int nsubint0, int ndistr, int nk) {
  if (ndistr == 3) {
    double r1 = 0.0, r2 = 0.0;
    power(dist_a, dist_b, r1, r2);
    rmin = r1;
    rmax = r2;
  }
  if (nk < 1 || nsubint < 1 || (ndistr == 5 && nsubint0 < 1))
    fatal_stop("SPHER: NK, NSUBINT AND (LAW 5) NSUBINT0 MUST BE AT LEAST 1");
  if (!(wavelen > 0.0) || !std::isfinite(wavelen))
    fatal_stop("SPHER: WAVELENGTH" + num(wavelen) + " IS NOT POSITIVE");
  if (!(rmin >= 0.0) || !(rmax > rmin) || !std::isfinite(rmax))
    fatal_stop("SPHER: RADIUS LIMITS RMIN =" + num(rmin) + ", RMAX =" + num(rmax) +
               " DO NOT SATISFY 0 <= RMIN < RMAX");
}

// 2. Gauss points of one sub-interval (ws.z, ws.w); 3. the number of
// quadrature radii.
int radius_count(Workspace& ws, int nsubint, int nsubint0, int ndistr, int nk) {
  if (nk > kMaxGaussPoints) fatal_stop("NK IS GREATER THAN NPL. EXECUTION TERMINATED");
  grow(ws.z, static_cast<std::size_t>(nk));
  grow(ws.w, static_cast<std::size_t>(nk));
  gauss(nk, 0, 0, ws.z.data(), ws.w.data());
  std::int64_t nnk64 = static_cast<std::int64_t>(nk) * nsubint;
  if (ndistr == 5) nnk64 += static_cast<std::int64_t>(nk) * nsubint0;
  if (nnk64 > kMaxGaussPoints) fatal_stop("NNK IS GREATER THAN NGRAD, EXECUTION TERMINATED");
  return static_cast<int>(nnk64);
}

// 4. Length of the longest series, which the coefficient arrays must hold
// twice.
int series_length(double rmax, double wavelen, std::size_t held) {
  const double xmax = 2.0 * kPi * rmax / wavelen;
  const double nmie_d = xmax + 4.05 * std::pow(xmax, 0.33333) + 8.0;
  if (!(nmie_d < kMaxMieOrders + 1.0)) fatal_stop("TOO MANY MIE COEFFICIENTS. INCREASE NMIE.");
  const int nmie = static_cast<int>(nmie_d);
  const std::size_t nl_needed = 2 * static_cast<std::size_t>(nmie);
  if (held < nl_needed)
    fatal_stop("SPHER: THE COEFFICIENT ARRAYS HOLD " + std::to_string(held) +
               " VALUES, 2*NMIE = " + std::to_string(nl_needed) + " ARE NEEDED");
  fill_coeff(nmie);
  return nmie;
}

// 5. Quadrature radii (ws.yy) with their weights (ws.wy) from the Gauss
// points of one sub-interval: law 5 adds nsubint0 sub-intervals of [0, rmin].
void quadrature_radii(Workspace& ws, double rmin, double rmax, int nsubint, int nsubint0,
                      int ndistr, int nk, int nnk) {
  grow(ws.xx, static_cast<std::size_t>(nk));
  grow(ws.yy, static_cast<std::size_t>(nnk));
  grow(ws.wy, static_cast<std::size_t>(nnk));
  int at = 0;
  auto add_interval = [&](double lo, double h) {
    for (int i = 0; i < nk; ++i) {
      ws.xx[static_cast<std::size_t>(i)] = lo + (ws.z[static_cast<std::size_t>(i)] + 1.0) * h / 2.0;
      ws.yy[static_cast<std::size_t>(at)] = ws.xx[static_cast<std::size_t>(i)];
      ws.wy[static_cast<std::size_t>(at)] = ws.w[static_cast<std::size_t>(i)] * h / 2.0;
      ++at;
    }
  };
  if (ndistr == 5) {
    const double h0 = rmin / nsubint0;
    for (int j = 0; j < nsubint0; ++j) add_interval(j * h0, h0);
  }
  const double h = (rmax - rmin) / nsubint;
  for (int j = 0; j < nsubint; ++j) add_interval(rmin + j * h, h);
}

// 6. Gauss cosines of the scattering angle (ws.z, ws.w) and cleared angle
// sums; returns their number.
int scattering_cosines(Workspace& ws, int nmie) {
  const int ng = 2 * nmie - 1;
  grow(ws.z, static_cast<std::size_t>(ng));
  grow(ws.w, static_cast<std::size_t>(ng));
  // The rule depends on its order alone: the one of the last call is kept
  // (the fine and the coarse mode of a band share it).
  if (ws.ng_rule != ng) {
    ws.z_rule.assign(static_cast<std::size_t>(ng), 0.0);
    ws.w_rule.assign(static_cast<std::size_t>(ng), 0.0);
    gauss(ng, 0, 0, ws.z_rule.data(), ws.w_rule.data());
    ws.ng_rule = ng;
  }
  std::copy(ws.z_rule.begin(), ws.z_rule.end(), ws.z.begin());
  std::copy(ws.w_rule.begin(), ws.w_rule.end(), ws.w.begin());
  grow(ws.f11, static_cast<std::size_t>(ng));
  grow(ws.f33, static_cast<std::size_t>(ng));
  grow(ws.f12, static_cast<std::size_t>(ng));
  grow(ws.f34, static_cast<std::size_t>(ng));
  std::fill(ws.f11.begin(), ws.f11.begin() + ng, 0.0);
  std::fill(ws.f33.begin(), ws.f33.begin() + ng, 0.0);
  std::fill(ws.f12.begin(), ws.f12.begin() + ng, 0.0);
  std::fill(ws.f34.begin(), ws.f34.begin() + ng, 0.0);
  return ng;
}

// The sums of the radius integral: the weighted efficiencies of extinction
// and scattering (the angle sums are accumulated in the workspace).
struct RadiusSums {
  double ext = 0.0;
  double sca = 0.0;
};

// The series of the quadrature radius i into cf (step doubles per order);
// returns its length and the radius weight.
int radius_series(Workspace& ws, int i, double wavelen, std::complex<double> m, double* cf,
                  int step, double& wi, RadiusSums& sums) {
  const double x = 2.0 * kPi * ws.yy[static_cast<std::size_t>(i)] / wavelen;
  double qext = 0.0, qsca = 0.0;
  const int nmax = series_terms(x, m, ws.a, ws.b, qext, qsca);
  wi = ws.wy[static_cast<std::size_t>(i)];
  sums.ext += wi * qext;
  sums.sca += wi * qsca;
  store_combinations(cf, step, nmax);
  return nmax;
}

// 7. The radius integral, one radius at a time over every cosine.
void straightforward_integral(Workspace& ws, int nnk, int ng, double wavelen,
                              std::complex<double> m, RadiusSums& sums) {
  for (int i = 0; i < nnk; ++i) {
    double wi = 0.0;
    const int nmax = radius_series(ws, i, wavelen, m, ws.comb.data(), 4, wi, sums);
    straightforward_sums(ng, ws.z.data(), nmax, wi, ws.comb.data());
  }
}

// The angular functions of the tiles of kCosineTile cosines: all of them at
// once when they fit the budget (table), else one tile at a time.
struct AngleTiles {
  int ntile = 0;
  int rows = 0;  // rows of the table per vector of cosines
  std::size_t tile_cells = 0;
  bool table = false;
};

AngleTiles angle_tiles(Workspace& ws, int ng, int nmie) {
  AngleTiles t;
  t.ntile = (ng + kCosineTile - 1) / kCosineTile;
  t.rows = nmie;
  t.tile_cells = static_cast<std::size_t>(nmie) * kCosineTile * 2;
  const std::size_t table_bytes = sizeof(double) * t.tile_cells * t.ntile;
  t.table = table_bytes <= detail::angle_table_budget_bytes;
  grow(ws.pi_prev, kCosineTile);
  grow(ws.pi_cur, kCosineTile);
  if (t.table) {
    grow(ws.table, t.tile_cells * t.ntile);
    for (int c = 0; c < t.ntile; ++c) {
      const int k0 = c * kCosineTile;
      fill_tile(ws.z.data(), k0, std::min(kCosineTile, ng - k0), t.rows, nmie,
                ws.table.data() + c * t.tile_cells);
    }
  } else {
    grow(ws.tile, t.tile_cells);
  }
  return t;
}

// The coefficients of radius slot r of group g of a block (stride = nmie + 1
// orders per group), and the step from one order to the next.
double* group_slot(Workspace& ws, int g, int r, int stride) {
  return ws.comb.data() +
         (static_cast<std::size_t>(g) * stride * kRadiusGroup + static_cast<std::size_t>(r)) * 4;
}
constexpr int kSlotStep = 4 * kRadiusGroup;

// The sums of the block's radii at the cosines k0..k0+nc-1 of one tile
// (angular functions `tile`), chunk of orders by chunk, then their shares
// added radius by radius in the order of the radii.
void tile_sums(Workspace& ws, int ngroups, int nb, int nmax_blk, int stride, const double* wi,
               int k0, int nc, const double* tile, int rows) {
  const int nvec = (nc + kLanes - 1) / kLanes;
  const std::size_t cell_of_vector = static_cast<std::size_t>(kGroupSums) * kLanes;
  std::fill_n(ws.sums.data(), static_cast<std::size_t>(ngroups) * kTileVectors * cell_of_vector,
              0.0);
  for (int n0 = 1; n0 <= nmax_blk; n0 += kOrderChunk) {
    const int n1 = std::min(n0 + kOrderChunk - 1, nmax_blk);
    for (int g = 0; g < ngroups; ++g) {
      const int last = std::min(n1, ws.group_nmax[static_cast<std::size_t>(g)]);
      if (last < n0) continue;
      const double* c = group_slot(ws, g, 0, stride) + static_cast<std::size_t>(kSlotStep) * n0;
      double* s = ws.sums.data() + static_cast<std::size_t>(g) * kTileVectors * cell_of_vector;
      for (int v = 0; v < nvec; ++v)
        group_sums(c, tile + (static_cast<std::size_t>(v) * rows + (n0 - 1)) * 2 * kLanes,
                   last - n0 + 1, s + v * cell_of_vector);
    }
  }
  for (int j = 0; j < nb; ++j) {
    const int g = j / kRadiusGroup, r = j % kRadiusGroup;
    const double* s = ws.sums.data() + static_cast<std::size_t>(g) * kTileVectors * cell_of_vector +
                      static_cast<std::size_t>(4 * r) * kLanes;
    for (int kk = 0; kk < nc; ++kk) {
      const double* sv = s + static_cast<std::size_t>(kk / kLanes) * cell_of_vector + kk % kLanes;
      const std::size_t k = static_cast<std::size_t>(k0 + kk);
      add_share(wi[j], sv[0], sv[kLanes], sv[2 * kLanes], sv[3 * kLanes], ws.f11[k], ws.f33[k],
                ws.f12[k], ws.f34[k]);
    }
  }
}

// The radii i0..i0+nb-1 of one block: their series, each group's shorter
// series cleared up to its longest, and their sums over every tile of
// cosines.
void radius_block(Workspace& ws, int i0, int nb, int ng, double wavelen, std::complex<double> m,
                  int stride, const AngleTiles& t, RadiusSums& sums) {
  double wi[kRadiusBlock];
  for (int j = 0; j < nb; ++j)
    ws.nmax_of[static_cast<std::size_t>(j)] =
        radius_series(ws, i0 + j, wavelen, m, group_slot(ws, j / kRadiusGroup, j % kRadiusGroup, stride),
                      kSlotStep, wi[j], sums);
  const int ngroups = (nb + kRadiusGroup - 1) / kRadiusGroup;
  int nmax_blk = 0;
  for (int g = 0; g < ngroups; ++g) {
    int longest = 0;
    for (int j = g * kRadiusGroup; j < std::min(nb, (g + 1) * kRadiusGroup); ++j)
      longest = std::max(longest, ws.nmax_of[static_cast<std::size_t>(j)]);
    for (int r = 0; r < kRadiusGroup; ++r) {
      const int j = g * kRadiusGroup + r;
      const int own = j < nb ? ws.nmax_of[static_cast<std::size_t>(j)] : 0;
      clear_orders(group_slot(ws, g, r, stride), kSlotStep, own + 1, longest);
    }
    ws.group_nmax[static_cast<std::size_t>(g)] = longest;
    nmax_blk = std::max(nmax_blk, longest);
  }
  for (int c = 0; c < t.ntile; ++c) {
    const int k0 = c * kCosineTile;
    const int nc = std::min(kCosineTile, ng - k0);
    const double* tile;
    int rows;
    if (t.table) {
      tile = ws.table.data() + c * t.tile_cells;
      rows = t.rows;
    } else {
      fill_tile(ws.z.data(), k0, nc, nmax_blk, nmax_blk, ws.tile.data());
      tile = ws.tile.data();
      rows = nmax_blk;
    }
    tile_sums(ws, ngroups, nb, nmax_blk, stride, wi, k0, nc, tile, rows);
  }
}

// 7. The radius integral over the nnk quadrature radii and the ng cosines.
RadiusSums radius_integral(Workspace& ws, int nnk, int ng, int nmie, double wavelen, double mr,
                           double mi) {
  const std::complex<double> m(mr, -mi);
  const int stride = nmie + 1;
  RadiusSums sums;
  if (detail::straightforward_angle_sums) {
    grow(ws.comb, 4 * static_cast<std::size_t>(stride));
    straightforward_integral(ws, nnk, ng, wavelen, m, sums);
    return sums;
  }
  grow(ws.comb, static_cast<std::size_t>(kBlockGroups) * stride * kSlotStep);
  grow(ws.nmax_of, kRadiusBlock);
  grow(ws.group_nmax, kBlockGroups);
  grow(ws.sums, static_cast<std::size_t>(kBlockGroups) * kTileVectors * kGroupSums * kLanes);
  const AngleTiles t = angle_tiles(ws, ng, nmie);
  for (int i0 = 0; i0 < nnk; i0 += kRadiusBlock)
    radius_block(ws, i0, std::min(kRadiusBlock, nnk - i0), ng, wavelen, m, stride, t, sums);
  return sums;
}

// 8. Normalisation of the angle sums and the mean cross sections.
void normalise(Workspace& ws, int ng, const RadiusSums& sums, double wavelen, double& cext,
               double& csca) {
  if (!(sums.sca > 0.0) || !std::isfinite(sums.sca) || !std::isfinite(sums.ext))
    fatal_stop("SPHER: THE MEAN SCATTERING CROSS SECTION IS NOT POSITIVE AND FINITE");
  const double scale = 2.0 / sums.sca;
  for (int k = 0; k < ng; ++k) {
    ws.f11[static_cast<std::size_t>(k)] *= scale;
    ws.f33[static_cast<std::size_t>(k)] *= scale;
    ws.f12[static_cast<std::size_t>(k)] *= scale;
    ws.f34[static_cast<std::size_t>(k)] *= scale;
  }
  const double wavenumber = 2.0 * kPi / wavelen;
  cext = 2.0 * kPi / (wavenumber * wavenumber) * sums.ext;
  csca = 2.0 * kPi / (wavenumber * wavenumber) * sums.sca;
}

// 9. Expansion in generalized spherical functions of orders 0..nl-1.
void expansion(Workspace& ws, int ng, int nl, std::span<double> al1, std::span<double> al2,
               std::span<double> al3, std::span<double> al4, std::span<double> bet1,
               std::span<double> bet2) {
  auto& p = vrt::mie::p;
  fill_coef(nl);
  for (int l = 0; l < nl; ++l) {
    al1[l] = 0.0;
    al2[l] = 0.0;
    al3[l] = 0.0;
    al4[l] = 0.0;
    bet1[l] = 0.0;
    bet2[l] = 0.0;
  }
  for (int k = 0; k < ng; ++k) {
    gener(ws.z[static_cast<std::size_t>(k)], nl);
    const std::size_t kk = static_cast<std::size_t>(k);
    const double wk = ws.w[kk];
    const double c11 = wk * ws.f11[kk];
    const double c44 = wk * ws.f33[kk];
    const double cp = wk * (ws.f11[kk] + ws.f33[kk]);
    const double cm = wk * (ws.f11[kk] - ws.f33[kk]);
    const double c12 = wk * ws.f12[kk];
    const double c34 = wk * ws.f34[kk];
    const double* p00 = &p(1, 1);
    const double* p22 = &p(1, 2);
    const double* p2m2 = &p(1, 3);
    const double* p02 = &p(1, 4);
    for (int l = 0; l < nl; ++l) {
      al1[l] += c11 * p00[l];
      al4[l] += c44 * p00[l];
      al2[l] += cp * p22[l];
      al3[l] += cm * p2m2[l];
      bet1[l] += c12 * p02[l];
      bet2[l] += c34 * p02[l];
    }
  }
}

// 10. Scaling, and the length of the delivered series: up to the first
// order whose alpha1 is within coef_tol of zero.
int scaled_series(int nl, std::span<double> al1, std::span<double> al2, std::span<double> al3,
                  std::span<double> al4, std::span<double> bet1, std::span<double> bet2,
                  double coef_tol) {
  for (int l = 0; l < nl; ++l) {
    const double d = l + 0.5;
    const double dh = d / 2.0;
    al1[l] = d * al1[l];
    const double s = al2[l] + al3[l];
    const double t = al2[l] - al3[l];
    al2[l] = dh * s;
    al3[l] = dh * t;
    al4[l] = d * al4[l];
    bet1[l] = d * bet1[l];
    bet2[l] = -d * bet2[l];
    if (std::fabs(al1[l]) <= coef_tol) return l + 1;
  }
  return nl;
}

}  // namespace

void spher(double dist_a, double dist_b, double dist_g, double wavelen, double mr, double mi,
           double& rmin, double& rmax, int nsubint, int nsubint0, int ndistr, int nk, int& lmax,
           std::span<double> al1, std::span<double> al2, std::span<double> al3,
           std::span<double> al4, std::span<double> bet1, std::span<double> bet2, double& cext,
           double& csca, double& area, double& volume, double& rvw, double& rmean, double& reff,
           double& veff, double dist_a1, double dist_b1, double dist_a2, double dist_b2,
           double coef_tol) {
  Workspace& ws = ws_tls;
  radius_limits(dist_a, dist_b, wavelen, rmin, rmax, nsubint, nsubint0, ndistr, nk);
  const int nnk = radius_count(ws, nsubint, nsubint0, ndistr, nk);
  const std::size_t held = std::min({al1.size(), al2.size(), al3.size(), al4.size(), bet1.size(),
                                     bet2.size()});
  const int nmie = series_length(rmax, wavelen, held);
  quadrature_radii(ws, rmin, rmax, nsubint, nsubint0, ndistr, nk, nnk);
  distrb(nnk, ws.yy.data(), ws.wy.data(), ndistr, dist_a, dist_b, dist_g, rmin, rmax, reff, veff,
         area, volume, rvw, rmean, kPi, dist_a1, dist_b1, dist_a2, dist_b2);
  const int ng = scattering_cosines(ws, nmie);
  const RadiusSums sums = radius_integral(ws, nnk, ng, nmie, wavelen, mr, mi);
  normalise(ws, ng, sums, wavelen, cext, csca);
  const int nl = 2 * nmie;
  expansion(ws, ng, nl, al1, al2, al3, al4, bet1, bet2);
  lmax = scaled_series(nl, al1, al2, al3, al4, bet1, bet2, coef_tol);
}

// ------------------------------------------------------------------- matr

void matr(std::span<const double> al1, std::span<const double> al2,
          std::span<const double> al3, std::span<const double> /*al4*/,
          std::span<const double> bet1, std::span<const double> bet2, int lmax_order,
          int nummieangmax, int& nangmie_local, std::span<double> table) {
  nangmie_local = 401;
  if (nummieangmax < nangmie_local) fatal_stop("NANGMIE_LOCAL>NUMMIEANGMAX, STOP");
  const std::size_t orders = lmax_order < 0 ? 0 : static_cast<std::size_t>(lmax_order) + 1;
  const std::size_t held = std::min({al1.size(), al2.size(), al3.size(), bet1.size(),
                                     bet2.size()});
  if (held < orders)
    fatal_stop("MATR: THE COEFFICIENT ARRAYS HOLD " + std::to_string(held) +
               " VALUES, LMAX_ORDER + 1 = " + std::to_string(orders) + " ARE NEEDED");
  const std::size_t rows = static_cast<std::size_t>(nummieangmax);
  if (table.size() < 7 * rows)
    fatal_stop("MATR: THE OUTPUT TABLE HOLDS " + std::to_string(table.size()) +
               " VALUES, 7*NUMMIEANGMAX = " + std::to_string(7 * rows) + " ARE NEEDED");
  std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(7 * rows), 0.0);
  auto cell = [&](int row, int col) -> double& {
    return table[static_cast<std::size_t>(col - 1) * rows + static_cast<std::size_t>(row - 1)];
  };

  const double step_deg_fine = 0.025, step_deg_coarse = 0.875;
  const double step_rad_fine = 0.0004363323129985824, step_rad_coarse = 0.015271630954950384;
  double deg = -step_deg_fine;
  double rad = -step_rad_fine;
  const double c6 = std::sqrt(6.0) / 4.0;
  for (int row = 1; row <= nangmie_local; ++row) {
    if (row <= 201) {
      deg += step_deg_fine;
      rad += step_rad_fine;
    } else {
      deg += step_deg_coarse;
      rad += step_rad_coarse;
    }
    const double u = std::cos(rad);
    double f11 = 0.0, sp = 0.0, sm = 0.0, f12 = 0.0, f34 = 0.0;
    // Legendre polynomials P_l.
    double p0_prev = 0.0, p0 = 1.0;
    for (int l = 0; l <= lmax_order; ++l) {
      f11 += al1[static_cast<std::size_t>(l)] * p0;
      const double dl = static_cast<double>(l);
      const double next = ((2.0 * dl + 1.0) * u * p0 - dl * p0_prev) / (dl + 1.0);
      p0_prev = p0;
      p0 = next;
    }
    // P^l_2,2, P^l_2,-2 and P^l_0,2 from their values at l = 2 (zero at l = 1).
    double p22_prev = 0.0, p22 = (1.0 + u) * (1.0 + u) / 4.0;
    double p2m2_prev = 0.0, p2m2 = (1.0 - u) * (1.0 - u) / 4.0;
    double p02_prev = 0.0, p02 = c6 * (u * u - 1.0);
    for (int l = 2; l <= lmax_order; ++l) {
      const std::size_t ll = static_cast<std::size_t>(l);
      sp += (al2[ll] + al3[ll]) * p22;
      sm += (al2[ll] - al3[ll]) * p2m2;
      f12 += bet1[ll] * p02;
      f34 += bet2[ll] * p02;
      const double dl = static_cast<double>(l);
      const double dl1 = dl + 1.0;
      const double a = dl1 * dl * (2.0 * dl + 1.0) * u;
      const double b = 8.0 * dl1 - 4.0;
      const double c = dl1 * (dl * dl - 4.0);
      const double e = 1.0 / (dl * (dl1 * dl1 - 4.0));
      const double n22 = ((a - b) * p22 - c * p22_prev) * e;
      const double n2m2 = ((a + b) * p2m2 - c * p2m2_prev) * e;
      const double n02 = ((2.0 * dl + 1.0) * u * p02 - std::sqrt(dl * dl - 4.0) * p02_prev) /
                         std::sqrt(dl1 * dl1 - 4.0);
      p22_prev = p22;
      p22 = n22;
      p2m2_prev = p2m2;
      p2m2 = n2m2;
      p02_prev = p02;
      p02 = n02;
    }
    const double f33 = (sp - sm) / 2.0;
    cell(row, 1) = deg;
    cell(row, 2) = f11;
    cell(row, 3) = f11;
    cell(row, 4) = f33;
    cell(row, 5) = f33;
    cell(row, 6) = f12;
    cell(row, 7) = f34;
  }
}

}  // namespace vrt::mie
