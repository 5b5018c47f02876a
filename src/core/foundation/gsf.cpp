// Generalized spherical functions and the Fourier components of the phase
// matrices.
//
// The functions P^l_m,n(x) for n = 0, +2, -2 are built by the upward
// three-term recurrence in l from closed-form diagonal start values. Their
// sign convention: P^l_0,0 is the Legendre polynomial, P^1_1,0(x) =
// -sqrt((1-x^2)/2), P^2_2,0 = P^2_0,+-2 = (sqrt 6/4)(1-x^2),
// P^2_2,+2 = (1+x)^2/4 and P^2_2,-2 = (1-x)^2/4; then
// P^l_m,n(-x) = (-1)^(l+m) P^l_m,-n(x).
#include "foundation/gsf.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/vector_lanes.hpp"

namespace vrt {

namespace {

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// x^n for n >= 0 by repeated squaring (the bits of n from the lowest up).
double ipow(double x, int n) {
  unsigned u = static_cast<unsigned>(n);
  double y = (u & 1u) ? x : 1.0;
  while (u >>= 1) {
    x = x * x;
    if (u & 1u) y = y * x;
  }
  return y;
}

void check_cosine(double x, const char* routine) {
  if (!(x >= -1.0 && x <= 1.0))
    fatal_stop(std::string("COSINE OUTSIDE [-1, 1] IN ") + routine + ": " + num(x));
}

// The six recurrence tables for l = 0..L into the given (0:L) arrays.
void fill_recurrence(int l_max, FArray<double, 1>& c1, FArray<double, 1>& c2,
                     FArray<double, 1>& c3, FArray<double, 1>& c4, FArray<double, 1>& c5,
                     FArray<double, 1>& c6) {
  for (int l = 0; l <= l_max; ++l) {
    c1(l) = static_cast<double>(2 * l + 1);
    c2(l) = static_cast<double>(l * l);
    c3(l) = static_cast<double>((l + 1) * (l + 1));
    c4(l) = static_cast<double>(l * (l + 1));
    const int a5 = l * l - 4;
    c5(l) = a5 > 0 ? static_cast<double>(l + 1) * std::sqrt(static_cast<double>(a5)) : 0.0;
    const int a6 = (l + 1) * (l + 1) - 4;
    c6(l) = a6 > 0 ? static_cast<double>(l) * std::sqrt(static_cast<double>(a6)) : 0.0;
  }
}

struct RecurrenceTables {
  const FArray<double, 1>& c1;
  const FArray<double, 1>& c2;
  const FArray<double, 1>& c3;
  const FArray<double, 1>& c4;
  const FArray<double, 1>& c5;
  const FArray<double, 1>& c6;
  const FArray<double, 1>& f0;  // start factors of P^m_m,0
  const FArray<double, 1>& f2;  // start factors of P^m_m,+-2
};

// Column m of the three families (l = m..L) from its diagonal start values,
// s = (-1)^m and w = 2^m; the entries l < m are left as they are. e, f and q
// are 1 + x, 1 - x and their product. The columns are independent of each
// other.
//
// roots(j, r, dd) gives r = sqrt(j^2 - m^2) and dd = sqrt((j + 1)^2 - m^2)
// from the tables (formed here, or taken from where they were formed once).
//
// V is double, or a lane type holding one cosine per lane (the arrays then
// hold one vector per entry): every lane performs the operations of the
// scalar form, in the same order.
template <class V, class Roots>
[[gnu::always_inline]] inline void dmlspec_column(V x, V e, V f, V q, int l_max, int m, double s,
                                                  double w, const RecurrenceTables& t,
                                                  const Roots& roots, V* p0, V* pp2, V* pm2) {
  const long ld = l_max + 1;
  auto at = [ld](V* a, int l, int c) -> V& { return a[l + ld * c]; };
  auto root_of = [](auto term) { return lanes::make<V>([&](int b) { return std::sqrt(term(b)); }); };
  at(p0, m, m) = t.f0(m) * s * root_of([&](int b) { return ipow(lanes::get(q, b), m); }) / w;
  if (m >= 2) {
    at(pp2, m, m) = root_of([&](int b) {
                      return ipow(lanes::get(e, b), m + 2) * ipow(lanes::get(f, b), m - 2);
                    }) * s * t.f2(m) / w;
    at(pm2, m, m) = root_of([&](int b) {
                      return ipow(lanes::get(e, b), m - 2) * ipow(lanes::get(f, b), m + 2);
                    }) * s * t.f2(m) / w;
  }
  if (m == l_max) return;  // columns m > L stay zero

  const double msq = static_cast<double>(m * m);
  const double twom = static_cast<double>(2 * m);
  const V zero{};
  for (int j = m; j <= l_max - 1; ++j) {
    double r, dd;
    roots(j, msq, r, dd);
    const V p0_prev = (j == m) ? zero : at(p0, j - 1, m);
    at(p0, j + 1, m) = (x * t.c1(j) * at(p0, j, m) - r * p0_prev) / dd;
    if (j >= 2) {
      const V pp_prev = (j == m) ? zero : at(pp2, j - 1, m);
      const V pm_prev = (j == m) ? zero : at(pm2, j - 1, m);
      at(pp2, j + 1, m) =
          ((t.c4(j) * x - twom) * t.c1(j) * at(pp2, j, m) - r * t.c5(j) * pp_prev) / t.c6(j) / dd;
      at(pm2, j + 1, m) =
          ((t.c4(j) * x + twom) * t.c1(j) * at(pm2, j, m) - r * t.c5(j) * pm_prev) / t.c6(j) / dd;
    }
  }
}

// The start values of the n = +-2 families for m = 0 (and m = 1 when
// with_m1), which begin at order 2; V as in dmlspec_column.
template <class V>
[[gnu::always_inline]] inline void dmlspec_low_starts(V e, V f, V q, int l_max, bool with_m1,
                                                      V* pp2, V* pm2) {
  const long ld = l_max + 1;
  pp2[2] = 0.6123724356957945 * q;  // sqrt(6)/4
  pm2[2] = pp2[2];
  if (with_m1) {
    const V g = lanes::sqrt(q) / 2.0;
    pp2[2 + ld] = e * g;
    pm2[2 + ld] = -(f * g);
  }
}

// The square roots of the recurrence formed where they are used.
struct DirectRoots {
  const RecurrenceTables& t;
  void operator()(int j, double msq, double& r, double& dd) const {
    r = std::sqrt(t.c2(j) - msq);
    dd = std::sqrt(t.c3(j) - msq);
  }
};
inline DirectRoots direct_roots(const RecurrenceTables& t) { return DirectRoots{t}; }

// The recurrence proper; orders, cosine and tables already checked.
void dmlspec_kernel(double x, int l_max, int m_max, const RecurrenceTables& t, double* p0,
                    double* pp2, double* pm2) {
  const long ld = l_max + 1;
  const long total = ld * (m_max + 1);
  std::fill(p0, p0 + total, 0.0);
  std::fill(pp2, pp2 + total, 0.0);
  std::fill(pm2, pm2 + total, 0.0);

  const double e = 1.0 + x;
  const double f = 1.0 - x;
  const double q = e * f;
  dmlspec_low_starts(e, f, q, l_max, m_max > 0, pp2, pm2);

  double s = 1.0;  // (-1)^m
  double w = 1.0;  // 2^m
  for (int m = 0; m <= m_max; ++m) {
    if (m > 0) {
      s = -s;
      w = w * 2.0;
    }
    dmlspec_column(x, e, f, q, l_max, m, s, w, t, direct_roots(t), p0, pp2, pm2);
    if (m == l_max) break;  // columns m > L stay zero
  }
}

// Work arrays of one dmlspec evaluation at (0:L, 0:M).
struct Work {
  FArray<double, 2> p0{"p0"}, pp2{"pp2"}, pm2{"pm2"};
  Work(int l, int m) {
    p0.allocate(Dim(0, l), Dim(0, m));
    pp2.allocate(Dim(0, l), Dim(0, m));
    pm2.allocate(Dim(0, l), Dim(0, m));
  }
};

// Stores d, half sum and half difference at direction i for l = m..L,
// m = 0..M.
void store_direction(const Work& w, int l_max, int m_max, int i, FArray<double, 3>& d,
                     FArray<double, 3>& p, FArray<double, 3>& n) {
  for (int m = 0; m <= m_max; ++m)
    for (int l = m; l <= l_max; ++l) {
      const double a = w.pp2(l, m);
      const double b = w.pm2(l, m);
      d(l, i, m) = w.p0(l, m);
      p(l, i, m) = (a + b) / 2.0;
      n(l, i, m) = (a - b) / 2.0;
    }
}

// ---------------------------------------------------------------------------
// The sums of the phase-matrix Fourier components.

constexpr int kProducts = 12;  // coefficient-weighted values at the outgoing direction
constexpr int kSums = 14;      // non-zero elements of a component

// The 14 sums of B incident directions at once, over the terms t = 0..nterm-1
// (order l = m + t, ascending). up holds per term the products of the
// coefficients with the outgoing direction's values; vd, vp, vn the incident
// values, term-major with the given stride. Every element is its own sum in
// ascending order, so neither the grouping of the directions into blocks nor
// the two passes (first the sums over the incident d, then those over the
// incident p and n, which keeps fewer sums live at once) change a bit.
template <int B>
[[gnu::always_inline]] inline void accumulate(int nterm, const double* up, const double* vd, const double* vp,
                       const double* vn, std::size_t stride, double (&acc)[kSums][B]) {
  for (auto& row : acc)
    for (double& a : row) a = 0.0;
  for (int t = 0; t < nterm; ++t) {
    const double* u = up + kProducts * t;
    const double bd = u[0], gp = u[2], gn = u[3], en = u[8], ep = u[9], dd = u[11];
    const double* d = vd + stride * t;
    for (int b = 0; b < B; ++b) {
      const double dv = d[b];
      acc[0][b] += bd * dv;
      acc[3][b] += gp * dv;
      acc[6][b] += en * dv;
      acc[7][b] -= gn * dv;
      acc[10][b] -= ep * dv;
      acc[13][b] += dd * dv;
    }
  }
  for (int t = 0; t < nterm; ++t) {
    const double* u = up + kProducts * t;
    const double gd = u[1], ap = u[4], zn = u[5], an = u[6], zp = u[7], ed = u[10];
    const double* p = vp + stride * t;
    const double* n = vn + stride * t;
    for (int b = 0; b < B; ++b) {
      const double pv = p[b], nv = n[b];
      acc[1][b] += gd * pv;
      acc[2][b] -= gd * nv;
      acc[4][b] += ap * pv + zn * nv;
      acc[5][b] -= ap * nv + zn * pv;
      acc[8][b] -= an * pv + zp * nv;
      acc[9][b] += an * nv + zp * pv;
      acc[11][b] -= ed * nv;
      acc[12][b] += ed * pv;
    }
  }
}

// Element (r, c) of each of the 14 sums, in the order of accumulate.
constexpr int kRow[kSums] = {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4};
constexpr int kCol[kSums] = {1, 2, 3, 1, 2, 3, 4, 1, 2, 3, 4, 2, 3, 4};
// Elements that change sign when both directions are mirrored (they couple
// the (I, Q) block to the (U, V) block).
constexpr bool kCross[kSums] = {false, false, true, false, false, true, true,
                                true,  true,  false, false, true, false, false};

// Incident directions per block: wide blocks of kBlock, one narrower block
// of kTail at the end; the directions are padded to a multiple of kTail
// (unless there are fewer than kTail, which are summed one by one).
constexpr int kBlock = 16;
constexpr int kTail = 8;

std::size_t padded_count(int nv) {
  const auto n = static_cast<std::size_t>(nv);
  return n < kTail ? n : (n + kTail - 1) / kTail * kTail;
}

template <int B>
[[gnu::always_inline]] inline void sum_block(int nterm, int nu, const double* up, int v0, const double* vd,
                      const double* vp, const double* vn, std::size_t stride, double* sums) {
  const std::size_t ustride = static_cast<std::size_t>(nterm) * kProducts;
  for (int u = 0; u < nu; ++u) {
    double acc[kSums][B];
    accumulate<B>(nterm, up + ustride * u, vd + v0, vp + v0, vn + v0, stride, acc);
    double* dst = sums + (static_cast<std::size_t>(u) * stride + v0) * kSums;
    for (int b = 0; b < B; ++b)
      for (int e = 0; e < kSums; ++e) dst[b * kSums + e] = acc[e][b];
  }
}

// The 14 sums of every (outgoing u, incident v) pair of one slot and one
// Fourier order into sums[(u stride + v) 14 + e]: up holds per outgoing
// direction and term the 12 weighted values (u-major), vd, vp, vn the
// incident values term-major, the directions contiguous and zero-padded to
// the stride (padded lanes sum zeros and are not read). The compiler spreads
// the sums of a block over the vectors of the build's processor (the same
// bits at any width: no contraction, IEEE sums and products lane by lane).
void component_sums(int nterm, int nu, const double* up, const double* vd, const double* vp,
                    const double* vn, std::size_t stride, double* sums) {
  const int nv = static_cast<int>(stride);
  int v0 = 0;
  for (; v0 + kBlock <= nv; v0 += kBlock)
    sum_block<kBlock>(nterm, nu, up, v0, vd, vp, vn, stride, sums);
  for (; v0 + kTail <= nv; v0 += kTail) sum_block<kTail>(nterm, nu, up, v0, vd, vp, vn, stride, sums);
  for (; v0 < nv; ++v0) sum_block<1>(nterm, nu, up, v0, vd, vp, vn, stride, sums);
}

// Writes one component from its 14 sums, or its mirror image with the
// cross-block elements negated (0 - x rather than -x keeps an exactly zero
// sum at +0, as a direct summation starting from zero gives it). The
// component arrays are far larger than the caches and written once, in
// storage order: streaming stores spare reading every line before writing it.
inline void put_component(Matrix44& z, const double* src, bool mirror) {
  alignas(16) double a[16] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                              0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (int e = 0; e < kSums; ++e)
    a[(kCol[e] - 1) * 4 + (kRow[e] - 1)] = (mirror && kCross[e]) ? 0.0 - src[e] : src[e];
  lanes::stream16(z.a, a);
}

// Orders the streaming stores before anything reads the arrays.
inline void finish_components() { lanes::stream_fence(); }

// Sums the components out(u, v, k, m) for the outgoing directions tu, the
// incident directions tv, the given slots (coef holds their coefficients in
// the same order) and m = 0..min(L, M), and clears the
// orders above L. With both sets mirrored (the streams, or the output
// cosines against the streams), the up-going outgoing half is taken from
// the down-going one: every term of a mirrored
// pair has the same magnitude, and the same or the opposite sign in all
// orders l, so the sums are exact images of each other. The sums of one
// slot and order are staged and then written in storage order.
template <class Out>
[[gnu::noinline]] void sum_components(const phase_matrix_truncation::CoefficientStore& store,
                                      const DirectionTables& tu, const DirectionTables& tv,
                                      const std::vector<int>& slots, int l_max, int m_max,
                                      bool use_mirror, Out out) {
  const std::vector<double> coef = gathered_coefficients(store, slots, l_max);
  const int nu = tu.ndir;
  const int nv = tv.ndir;
  const int m_top = std::min(l_max, m_max);
  const int nu_direct = use_mirror ? nu / 2 : nu;
  const std::size_t nterm_max = static_cast<std::size_t>(l_max) + 1;
  const std::size_t stride = padded_count(nv);

  // The Fourier orders as items (each writes only its own components), the
  // most expensive, m = 0, first: per slot and pair of directions the 14
  // sums over the l_max - m + 1 terms, and the component stored.
  double work = 0.0;
  for (int m = 0; m <= m_top; ++m)
    work += work_estimate::phase_components_order(l_max - m + 1, static_cast<double>(nu_direct) * nv,
                                                  static_cast<double>(nu) * nv, kSums) *
            static_cast<double>(slots.size());
  for_each_item(m_top + 1, true, work, [&](long item) {
    const int m = static_cast<int>(item);
    std::vector<double> vd(nterm_max * std::max<std::size_t>(stride, 1), 0.0), vp(vd.size(), 0.0),
        vn(vd.size(), 0.0);
    std::vector<double> up(nterm_max * kProducts * std::max(nu_direct, 1));
    std::vector<double> sums(static_cast<std::size_t>(std::max(nu_direct, 1)) *
                             std::max<std::size_t>(stride, 1) * kSums);
    const int nterm = l_max - m + 1;
    // Incident values term-major, directions contiguous.
    for (int v = 0; v < nv; ++v) {
      const double* d = tv.col(tv.d, v, m);
      const double* p = tv.col(tv.p, v, m);
      const double* n = tv.col(tv.n, v, m);
      for (int t = 0; t < nterm; ++t) {
        vd[stride * t + v] = d[m + t];
        vp[stride * t + v] = p[m + t];
        vn[stride * t + v] = n[m + t];
      }
    }
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const int k = slots[s];
      // Coefficients times the outgoing values, each product as the term
      // forms it: (coefficient x outgoing value) x incident value.
      const double* ck = coef.data() + (s * (l_max + 1) + m) * 6;
      for (int u = 0; u < nu_direct; ++u) {
        const double* d = tu.col(tu.d, u, m) + m;
        const double* p = tu.col(tu.p, u, m) + m;
        const double* n = tu.col(tu.n, u, m) + m;
        double* w = up.data() + static_cast<std::size_t>(u) * nterm * kProducts;
        for (int t = 0; t < nterm; ++t, w += kProducts) {
          const double* c = ck + 6 * t;
          const double beta = c[0], alpha = c[1], zeta = c[2], delta = c[3], gamma = c[4],
                       epsilon = c[5];
          w[0] = beta * d[t];
          w[1] = gamma * d[t];
          w[2] = gamma * p[t];
          w[3] = gamma * n[t];
          w[4] = alpha * p[t];
          w[5] = zeta * n[t];
          w[6] = alpha * n[t];
          w[7] = zeta * p[t];
          w[8] = epsilon * n[t];
          w[9] = epsilon * p[t];
          w[10] = epsilon * d[t];
          w[11] = delta * d[t];
        }
      }
      component_sums(nterm, nu_direct, up.data(), vd.data(), vp.data(), vn.data(), stride,
                     sums.data());
      for (int v = 0; v < nv; ++v)
        for (int u = 0; u < nu_direct; ++u)
          put_component(out(u + 1, v + 1, k, m),
                        sums.data() + (static_cast<std::size_t>(u) * stride + v) * kSums, false);
      if (use_mirror)
        for (int v = 0; v < nv; ++v)
          for (int u = 0; u < nu_direct; ++u)
            put_component(out(nu - u, nv - v, k, m),
                          sums.data() + (static_cast<std::size_t>(u) * stride + v) * kSums, true);
    }
    // Each thread orders its own streaming stores before the region ends.
    finish_components();
  });
  for (int m = m_top + 1; m <= m_max; ++m)
    for (const int k : slots)
      for (int v = 1; v <= nv; ++v)
        for (int u = 1; u <= nu; ++u) out(u, v, k, m).set_zero();
}

}  // namespace

// ---------------------------------------------------------------------------
// Recurrence tables and start factors.

void dmlinit(int l, int m, const GsfRecurrence& r) {
  if (l < 0 || m < 0)
    fatal_stop("DMLINIT NEEDS ORDERS L >= 0 AND M >= 0 (L = " + std::to_string(l) +
               ", M = " + std::to_string(m) + ")");
  r.dmm0fctr.allocate(Dim(0, m));
  r.dmm2fctr.allocate(Dim(0, m));
  r.coef1.allocate(Dim(0, l));
  r.coef2.allocate(Dim(0, l));
  r.coef3.allocate(Dim(0, l));
  r.coef4.allocate(Dim(0, l));
  r.coef5.allocate(Dim(0, l));
  r.coef6.allocate(Dim(0, l));
  fill_recurrence(l, r.coef1, r.coef2, r.coef3, r.coef4, r.coef5, r.coef6);
  dmm0func(m, r.dmm0fctr);
  dmm2func(m, r.dmm2fctr);
}

// sqrt((2m)!)/m!, formed as the product sqrt(a)/sqrt(b) with
// a/b = (2m)!/(m!)^2 so that no factorial overflows.
void dmm0func(int m_max, FArray<double, 1>& factor) {
  factor(0) = 1.0;
  if (m_max >= 1) factor(1) = 1.4142135623730951;
  for (int m = 2; m <= m_max; ++m) {
    double a = 2.0;
    double b = 1.0;
    for (int k = 1; k <= m - 1; ++k) {
      const double t = static_cast<double>(k) / static_cast<double>(m);
      a = a * (2.0 - t);
      b = b * (1.0 - t);
    }
    factor(m) = std::sqrt(a) / std::sqrt(b);
  }
}

// sqrt((2m)!/((m-2)!(m+2)!)) for m >= 2, as the same kind of product.
void dmm2func(int m_max, FArray<double, 1>& factor) {
  factor(0) = 1.0;
  if (m_max >= 1) factor(1) = 1.0;
  for (int m = 2; m <= m_max; ++m) {
    const double dm = static_cast<double>(m);
    double a = 2.0 * (1.0 - 1.0 / dm);
    double b = (1.0 + 2.0 / dm) * (1.0 + 1.0 / dm);
    for (int k = 1; k <= m - 1; ++k) {
      const double t = static_cast<double>(k) / dm;
      b = b * (1.0 - t);
      a = a * (2.0 - t);
    }
    factor(m) = std::sqrt(a) / std::sqrt(b);
  }
}

// ---------------------------------------------------------------------------
// Evaluation at one cosine.

void dmlspec(double x, int l, int m, const GsfRecurrence& r, double* p0, double* pp2,
             double* pm2) {
  if (l < 2 || m < 0)
    fatal_stop("DMLSPEC NEEDS EXPANSION ORDER L >= 2 AND FOURIER ORDER M >= 0 (L = " +
               std::to_string(l) + ", M = " + std::to_string(m) + ")");
  check_cosine(x, "DMLSPEC");
  const int need_m = std::min(m, l);
  const FArray<double, 1>* recs[] = {&r.coef1, &r.coef2, &r.coef3, &r.coef4, &r.coef5, &r.coef6};
  bool ok = r.dmm0fctr.allocated() && r.dmm2fctr.allocated() && r.dmm0fctr.lbound(1) == 0 &&
            r.dmm2fctr.lbound(1) == 0 && r.dmm0fctr.ubound(1) >= need_m &&
            r.dmm2fctr.ubound(1) >= need_m;
  for (const auto* c : recs) ok = ok && c->allocated() && c->lbound(1) == 0 && c->ubound(1) >= l - 1;
  if (!ok)
    fatal_stop("DMLSPEC NEEDS THE RECURRENCE TABLES OF DMLINIT UP TO L = " + std::to_string(l) +
               ", M = " + std::to_string(m));
  const RecurrenceTables t{r.coef1, r.coef2, r.coef3, r.coef4,
                           r.coef5, r.coef6, r.dmm0fctr, r.dmm2fctr};
  dmlspec_kernel(x, l, m, t, p0, pp2, pm2);
}

namespace {

// The private tables of getdmllocal for one expansion order L, kept per
// thread for the next evaluation at the same L (the tables depend on L
// alone): recurrence coefficients for l = 0..L-1 and the start factors of
// m = 0, 1, 2.
struct LocalTables {
  int l = -1;
  FArray<double, 1> c1{"coef1"}, c2{"coef2"}, c3{"coef3"}, c4{"coef4"}, c5{"coef5"},
      c6{"coef6"}, f0{"dmm0fctr"}, f2{"dmm2fctr"};
  // The square roots of the recurrence of the columns m = 0 and m = 2 at
  // every j (entry 2 j + c: c = 0 for r, 1 for dd), formed as dmlspec forms
  // them.
  std::vector<double> roots0, roots2;
};

// The square roots of one column from the tables of LocalTables.
struct TabulatedRoots {
  const double* v;
  void operator()(int j, double, double& r, double& dd) const {
    r = v[2 * j];
    dd = v[2 * j + 1];
  }
};

LocalTables& local_tables(int l) {
  thread_local LocalTables t;
  if (t.l == l) return t;
  t.l = -1;
  for (auto* c : {&t.c1, &t.c2, &t.c3, &t.c4, &t.c5, &t.c6}) {
    c->release_if_allocated();
    c->allocate(Dim(0, l - 1));
  }
  fill_recurrence(l - 1, t.c1, t.c2, t.c3, t.c4, t.c5, t.c6);
  if (!t.f0.allocated()) {
    t.f0.allocate(Dim(0, 2));
    t.f2.allocate(Dim(0, 2));
    t.f0(0) = 1.0;
    t.f0(1) = 1.4142135623730951;
    t.f0(2) = 2.449489742783178;
    t.f2(0) = t.f2(1) = t.f2(2) = 1.0;
  }
  t.roots0.assign(2 * static_cast<std::size_t>(l), 0.0);
  t.roots2.assign(2 * static_cast<std::size_t>(l), 0.0);
  const RecurrenceTables rt{t.c1, t.c2, t.c3, t.c4, t.c5, t.c6, t.f0, t.f2};
  for (int j = 0; j <= l - 1; ++j) {
    const auto k = static_cast<std::size_t>(2 * j);
    direct_roots(rt)(j, 0.0, t.roots0[k], t.roots0[k + 1]);
    if (j >= 2) direct_roots(rt)(j, 4.0, t.roots2[k], t.roots2[k + 1]);
  }
  t.l = l;
  return t;
}

}  // namespace

namespace {

// The m = 0 and m = 2 columns at the cosines of the lanes of x, as
// dmlspec(x, L, 2) forms them (the m = 1 column, which nothing here reads,
// is not formed); entry [l count + b] of each output holds lane b's value
// of order l. V = double is getdmllocal, V = Lanes8 getdmllocal8: one
// source, the same operations in the same order in every lane.
template <class V>
void local_columns(V x, int l, double* d00, double* d20, double* half_sum, double* half_diff) {
  LocalTables& lt = local_tables(l);
  const RecurrenceTables t{lt.c1, lt.c2, lt.c3, lt.c4, lt.c5, lt.c6, lt.f0, lt.f2};
  // The work columns (0:L, 0:2) of the three families, entry
  // row + (L + 1) column, kept per thread.
  const std::size_t ld = static_cast<std::size_t>(l) + 1;
  thread_local std::vector<V> work;
  work.assign(3 * 3 * ld, V{});
  V* p0 = work.data();
  V* pp2 = p0 + 3 * ld;
  V* pm2 = pp2 + 3 * ld;
  const V e = 1.0 + x;
  const V f = 1.0 - x;
  const V q = e * f;
  dmlspec_low_starts(e, f, q, l, false, pp2, pm2);
  dmlspec_column(x, e, f, q, l, 0, 1.0, 1.0, t, TabulatedRoots{lt.roots0.data()}, p0, pp2, pm2);
  dmlspec_column(x, e, f, q, l, 2, 1.0, 4.0, t, TabulatedRoots{lt.roots2.data()}, p0, pp2, pm2);
  constexpr std::size_t n = lanes::count<V>;
  for (std::size_t k = 0; k < ld; ++k) {
    const V sp = pp2[k + 2 * ld], sn = pm2[k + 2 * ld];
    lanes::store(d00 + n * k, p0[k]);
    lanes::store(d20 + n * k, p0[k + 2 * ld]);
    lanes::store(half_sum + n * k, V((sp + sn) / 2.0));
    lanes::store(half_diff + n * k, V((sp - sn) / 2.0));
  }
}

}  // namespace

void getdmllocal(double x, int l, double* d00, double* d20, double* half_sum, double* half_diff) {
  if (l < 2) fatal_stop("GETDMLLOCAL NEEDS EXPANSION ORDER L >= 2 (L = " + std::to_string(l) + ")");
  check_cosine(x, "GETDMLLOCAL");
  local_columns(x, l, d00, d20, half_sum, half_diff);
}

void getdmllocal8(const double* x, int nb, int l, double* d00, double* d20, double* half_sum,
                  double* half_diff) {
  using lanes::Lanes8;
  constexpr int B = lanes::count<Lanes8>;
  if (l < 2) fatal_stop("GETDMLLOCAL NEEDS EXPANSION ORDER L >= 2 (L = " + std::to_string(l) + ")");
  if (nb < 1 || nb > B) fatal_stop("GETDMLLOCAL8 TAKES 1 TO 8 COSINES (" + std::to_string(nb) + ")");
  for (int b = 0; b < nb; ++b) check_cosine(x[b], "GETDMLLOCAL");
  // The lanes past nb take the cosine 0 (their values are not used).
  const Lanes8 xv = lanes::make<Lanes8>([&](int b) { return b < nb ? x[b] : 0.0; });
  local_columns(xv, l, d00, d20, half_sum, half_diff);
}

// ---------------------------------------------------------------------------
// Tables at sets of directions.

void stream_function_tables(int nquad, int nhalf, const FArray<double, 1>& xj, int l_max,
                            int m_max, const GsfRecurrence& r, FArray<double, 3>& d,
                            FArray<double, 3>& p, FArray<double, 3>& n) {
  Work w(l_max, m_max);
  d.fill(0.0);
  for (int i = 1; i <= nhalf; ++i) {
    dmlspec(xj(i), l_max, m_max, r, w.p0.data(), w.pp2.data(), w.pm2.data());
    store_direction(w, l_max, m_max, i, d, p, n);
    const int im = nquad + 1 - i;
    for (int m = 0; m <= m_max; ++m)
      for (int l = m; l <= l_max; ++l) {
        const double s = ((l + m) % 2 == 0) ? 1.0 : -1.0;
        d(l, im, m) = s * d(l, i, m);
        p(l, im, m) = s * p(l, i, m);
        n(l, im, m) = -s * n(l, i, m);
      }
  }
}

void cosine_function_tables(int count, const double* mu, int l_max, int m_max,
                            const GsfRecurrence& r, FArray<double, 3>& d, FArray<double, 3>& p,
                            FArray<double, 3>& n) {
  Work w(l_max, m_max);
  d.fill(0.0);
  for (int k = 1; k <= count; ++k) {
    dmlspec(mu[k - 1], l_max, m_max, r, w.p0.data(), w.pp2.data(), w.pm2.data());
    store_direction(w, l_max, m_max, k, d, p, n);
  }
}

// d directly, half sum and half difference for every l and m.
void direction_function_tables(double mu, int l_max, int m_max, const GsfRecurrence& r,
                               FArray<double, 2>& d, FArray<double, 2>& p, FArray<double, 2>& n) {
  Work w(l_max, m_max);
  dmlspec(mu, l_max, m_max, r, d.data(), w.pp2.data(), w.pm2.data());
  for (int m = 0; m <= m_max; ++m)
    for (int l = 0; l <= l_max; ++l) {
      const double a = w.pp2(l, m);
      const double b = w.pm2(l, m);
      p(l, m) = (a + b) / 2.0;
      n(l, m) = (a - b) / 2.0;
    }
}

// ---------------------------------------------------------------------------
// Phase-matrix Fourier components.

DirectionTables direction_tables(const FArray<double, 3>& d, const FArray<double, 3>& p,
                                 const FArray<double, 3>& n, int ndir, int m_top) {
  DirectionTables t;
  t.ndir = ndir;
  for (int m = 0; m <= m_top; ++m)
    for (int i = 1; i <= ndir; ++i) {
      t.d.push_back(&d(0, i, m));
      t.p.push_back(&p(0, i, m));
      t.n.push_back(&n(0, i, m));
    }
  return t;
}

DirectionTables direction_tables(const FArray<double, 2>& d, const FArray<double, 2>& p,
                                 const FArray<double, 2>& n, int m_top) {
  DirectionTables t;
  t.ndir = 1;
  for (int m = 0; m <= m_top; ++m) {
    t.d.push_back(&d(0, m));
    t.p.push_back(&p(0, m));
    t.n.push_back(&n(0, m));
  }
  return t;
}

bool mirrored(const DirectionTables& t, int l_max, int m_top) {
  if (t.ndir % 2 != 0) return false;
  for (int m = 0; m <= m_top; ++m)
    for (int i = 0; i < t.ndir / 2; ++i) {
      const int im = t.ndir - 1 - i;
      const double* d = t.col(t.d, i, m);
      const double* p = t.col(t.p, i, m);
      const double* n = t.col(t.n, i, m);
      const double* dm = t.col(t.d, im, m);
      const double* pm = t.col(t.p, im, m);
      const double* nm = t.col(t.n, im, m);
      for (int l = m; l <= l_max; ++l) {
        const double s = ((l + m) % 2 == 0) ? 1.0 : -1.0;
        if (!(dm[l] == s * d[l] && pm[l] == s * p[l] && nm[l] == -s * n[l])) return false;
      }
    }
  return true;
}

std::vector<double> gathered_coefficients(const phase_matrix_truncation::CoefficientStore& store,
                                          const std::vector<int>& slots, int l_max) {
  const auto& cs = store;
  std::vector<double> c(slots.size() * (l_max + 1) * 6);
  std::size_t at = 0;
  for (const int k : slots)
    for (int l = 0; l <= l_max; ++l) {
      c[at++] = cs.betal(k, l);
      c[at++] = cs.alphal(k, l);
      c[at++] = cs.zetal(k, l);
      c[at++] = cs.deltal(k, l);
      c[at++] = cs.gammal(k, l);
      c[at++] = cs.epsilonl(k, l);
    }
  return c;
}

void phase_components(const phase_matrix_truncation::CoefficientStore& store,
                      const DirectionTables& tu, const DirectionTables& tv, int l_max, int m_max,
                      bool use_mirror, SlotArray<Matrix44, 4>& out) {
  sum_components(store, tu, tv, out.slots(), l_max, m_max, use_mirror,
                 [&out](int i, int j, int k, int m) -> Matrix44& { return out(i, j, k, m); });
}

void phase_components(const phase_matrix_truncation::CoefficientStore& store,
                      const DirectionTables& tu, const DirectionTables& tv, int l_max, int m_max,
                      SlotArray<Matrix44, 3>& out) {
  sum_components(store, tu, tv, out.slots(), l_max, m_max, false,
                 [&out](int j, int, int k, int m) -> Matrix44& { return out(j, k, m); });
}

void phase_components_incident_first(const phase_matrix_truncation::CoefficientStore& store,
                                     const DirectionTables& tu, const DirectionTables& tv,
                                     int l_max, int m_max, SlotArray<Matrix44, 4>& out) {
  sum_components(store, tu, tv, out.slots(), l_max, m_max, false,
                 [&out](int i, int j, int k, int m) -> Matrix44& { return out(j, i, k, m); });
}

}  // namespace vrt
