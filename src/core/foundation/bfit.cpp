#include "foundation/bfit.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/gsf.hpp"
#include "foundation/numutil.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"

namespace vrt {

namespace bp = bfit_parameters;

void BfitWorkspace::reset() {
  for (FArray<double, 1>* a : {&x, &w, &xx, &y, &ysig, &x1, &w1, &x2, &w2})
    a->release_if_allocated();
  lapack_work.release();
  grid_built = false;
  grid_mucut = 0.0;
  y_holds_p11 = false;
  p11_m0 = 0.0;
  for (std::vector<double>* v : {&basis_d00, &basis_d20, &basis_half_sum, &basis_half_diff})
    std::vector<double>().swap(*v);
  basis_order = -1;
  basis_mucut = 0.0;
}

namespace {

constexpr double rad_to_deg_num = 180.0;

// One workspace per thread, owned by its thread and used by it alone: the
// matrices a thread fits one after another (the bands of a particle type,
// the element fits it takes from a parallel loop) share its grid, its basis
// functions and its LAPACK storage.
thread_local BfitWorkspace thread_workspace;

// Lowest truncated fraction accepted. The least-squares fit of a smooth phase
// function at a low order can carry slightly more than the whole scattered
// energy (a negative fraction of a few 1e-5 to a few 1e-2 for moderately
// peaked functions, for instance a Henyey-Greenstein function of g = 0.8 at
// order 16, where a bound at rounding level such as -1e-6 would stop a
// sound table), and tables without a forward peak end a few 1e-8 below
// zero from rounding; both are fitted as they are. A table normalised to
// 4 pi, or otherwise off by a large factor, gives a fraction far below this
// bound and stops.
constexpr double ftrunc_floor = -0.5;

// Smallest forward peak the fallback of a fit with a fraction at or below
// zero removes: the table's moment of the order after the series. A table
// without a forward peak (Rayleigh scattering, pure water) or with one the
// series holds has a smaller moment there, and its fit, whose fraction is
// then zero to rounding, stays.
constexpr double min_peak_fraction = 1e-3;

// The angles of a table given as cosines (first and last entry within
// [-1, 1]) are replaced by degrees, in place.
void cosines_to_degrees(int nang, double* ang) {
  if (std::fabs(ang[nang - 1]) <= 1.0 && std::fabs(ang[0]) <= 1.0) {
    for (int i = 0; i < nang; ++i) ang[i] = std::acos(ang[i]) * rad_to_deg_num / std::numbers::pi;
  }
}

void check_order(const char* who, int nstr) {
  // The basis functions of order 2 carry the polarised elements; a shorter
  // expansion has no room for them.
  if (nstr < 2) fatal_stop(std::string(who) + ": NSTR =" + free_format(long(nstr)) + " BELOW 2");
  if (nstr > INT_MAX - 2)
    fatal_stop("Integer overflow when calculating the amount of memory to allocate ('a')");
}

void check_entry(const char* who, int nstr, int nang, int deltam) {
  if (deltam < 0 || deltam > 2) {
    notice("DELTAM=" + free_format(long(deltam)));
    fatal_stop("deltam should be within 0 - 2, out of bound");
  }
  check_order(who, nstr);
  if (nang < 2)
    fatal_stop(std::string(who) + ": NANG =" + free_format(long(nang)) +
               " TABULATED ANGLES, AT LEAST 2 NEEDED");
}

void check_grid(const BfitWorkspace& ws, const char* who) {
  if (!ws.grid_built)
    fatal_stop(std::string(who) + ": NO FITTING GRID, BFIT MUST BE CALLED FIRST");
}

void ensure_allocated(FArray<double, 1>& a, int n) {
  if (!a.allocated()) a.allocate(Dim(n));
}

// Solves the least-squares problem of A (2000 rows, N columns) and the
// right-hand side b (max(2000, N) values); the solution is left in b(1..N).
void solve(BfitWorkspace& ws, FArray<double, 2>& a, FArray<double, 1>& b, int ncol) {
  dgelsd_solve(bp::ngrid, ncol, a.data(), bp::ngrid, b.data(), static_cast<int>(b.extent(1)), -1.0,
               ws.lapack_work);
}

// Row targets of the P11 fit, t(1..2000) (t[0] unused): the function itself
// outside the forward cone; inside it, the straight line in the cosine
// through grid points 1498 and 1499 just outside the cone.
std::vector<double> p11_row_targets(const BfitWorkspace& ws) {
  const int cone = 3 * bp::nblock;  // last point before the cone (1500)
  const double xa = ws.x(cone - 2), ya = ws.y(cone - 2);
  const double xb = ws.x(cone - 1), yb = ws.y(cone - 1);
  std::vector<double> t(bp::ngrid + 1, 0.0);
  for (int i = 1; i <= cone; ++i) t[i] = ws.y(i);
  for (int i = cone + 1; i <= bp::ngrid; ++i) t[i] = yb + (ws.x(i) - xb) * (ya - yb) / (xa - xb);
  for (int i = 1; i <= bp::ngrid; ++i)
    if (t[i] == 0.0)
      fatal_stop("CALFIT: ZERO TARGET OF P11 AT GRID POINT" + free_format(long(i)));
  return t;
}

// Legendre polynomials P_0..P_n at x.
void legendre_row(int n, double x, double* p) {
  p[0] = 1.0;
  if (n >= 1) p[1] = x;
  for (int l = 2; l <= n; ++l) p[l] = ((2 * l - 1) * x * p[l - 1] - (l - 1) * p[l - 2]) / l;
}

// The integrals J_l = int_-1^0 P_l dmu, l = 0..n: 1 for l = 0, zero for the
// even orders above, (P_(l+1)(0) - P_(l-1)(0)) / (2l + 1) for the odd ones.
std::vector<double> backward_integrals(int n) {
  std::vector<double> p0(static_cast<std::size_t>(n) + 2, 0.0);  // P_l(0)
  p0[0] = 1.0;
  for (int l = 2; l <= n + 1; l += 2)
    p0[static_cast<std::size_t>(l)] = -p0[static_cast<std::size_t>(l - 2)] * (l - 1.0) / l;
  std::vector<double> j(static_cast<std::size_t>(n) + 1, 0.0);
  j[0] = 1.0;
  for (int l = 1; l <= n; l += 2) {
    const auto k = static_cast<std::size_t>(l);
    j[k] = (p0[k + 1] - p0[k - 1]) / (2.0 * l + 1.0);
  }
  return j;
}

// Legendre moments chi_l = (1/2) sum_i w_i v_i P_l(x_i), l = 0..lmax, of a
// function v on the grid.
std::vector<double> grid_moments(const BfitWorkspace& ws, const FArray<double, 1>& v, int lmax) {
  std::vector<double> chi(static_cast<std::size_t>(lmax) + 1, 0.0);
  for (int i = 1; i <= bp::ngrid; ++i) {
    const double xi = ws.x(i);
    const double wv = 0.5 * ws.w(i) * v(i);
    double p2 = 0.0, p1 = 1.0;
    chi[0] += wv;
    for (int l = 1; l <= lmax; ++l) {
      const double p = (l == 1) ? xi : ((2 * l - 1) * xi * p1 - (l - 1) * p2) / l;
      p2 = p1;
      p1 = p;
      chi[static_cast<std::size_t>(l)] += wv * p;
    }
  }
  return chi;
}

// Delta-M truncation of the normalised phase function on the grid (ws.y):
// the forward peak removed is f times a peak shape whose Legendre moments
// are g_l, with f chosen so that the truncated function has no moment of
// order NSTR + 1, f = chi_(NSTR+1) / g_(NSTR+1); the truncated coefficients
// are (2l + 1) (chi_l - f g_l) / (1 - f), order 0 being 1. Method 0 removes
// a delta peak in the forward direction (g_l = 1); method 1 a Gaussian peak
// in the scattering angle, exp(-(theta / theta_p)^2) with theta_p half the
// cut angle, so that the removed light stays inside the forward cone (its
// moments taken on the grid, whose forward block resolves it). False, with
// nothing written, when the moments give no fraction in [0, 1) (beyond a
// rounding-level negative): the caller then fits.
bool delta_m_truncation(const BfitWorkspace& ws, int nstr, int deltam, double mucut, double* chi,
                        double& ftrunc) {
  const std::vector<double> m = grid_moments(ws, ws.y, nstr + 1);
  std::vector<double> g(static_cast<std::size_t>(nstr) + 2, 1.0);
  if (deltam == 1) {
    const double theta_p = 0.5 * std::acos(mucut);
    FArray<double, 1> peak("peak");
    peak.allocate(Dim(bp::ngrid));
    for (int i = 1; i <= bp::ngrid; ++i) {
      const double t = std::acos(std::min(1.0, std::max(-1.0, ws.x(i)))) / theta_p;
      peak(i) = std::exp(-t * t);
    }
    g = grid_moments(ws, peak, nstr + 1);
    const double g0 = g[0];
    for (double& v : g) v = v / g0;
  }
  const auto top = static_cast<std::size_t>(nstr) + 1;
  if (!(g[top] > 0.0)) return false;
  const double f = m[top] / g[top];
  // A table without a forward peak leaves the moment a rounding error from
  // zero, of either sign; it is kept as computed.
  if (!(f >= -1e-6 && f < 1.0)) return false;
  for (int l = 0; l <= nstr; ++l) {
    const auto k = static_cast<std::size_t>(l);
    chi[l] = (2.0 * l + 1.0) * (m[k] - f * g[k]) / (1.0 - f);
  }
  chi[0] = 1.0;
  ftrunc = f;
  return true;
}

}  // namespace

BfitWorkspace& bfit_thread_workspace() { return thread_workspace; }

void bfit_quad_setup(BfitWorkspace& ws, double mucut) {
  if (!(mucut > 0.0 && mucut < 1.0))
    fatal_stop("BFIT_QUAD_SETUP: MUCUT =" + free_format(mucut) + " OUTSIDE (0, 1)");
  // The grid depends on the cut cosine alone: an existing grid for the same
  // cosine is the one this call would build.
  if (ws.grid_built && ws.grid_mucut == mucut && ws.x.allocated()) return;
  for (FArray<double, 1>* a : {&ws.x, &ws.w, &ws.xx, &ws.y, &ws.ysig})
    ensure_allocated(*a, bp::ngrid);
  for (FArray<double, 1>* a : {&ws.x1, &ws.w1, &ws.x2, &ws.w2}) ensure_allocated(*a, bp::nsub);

  const int n = bp::nblock;
  gauss_legendre(mucut, 1.0, &ws.x1(1), &ws.w1(1), n);
  gauss_legendre(0.0, mucut, &ws.x2(1), &ws.w2(1), n);

  for (int k = 1; k <= n; ++k) {
    // [-1, -MUCUT], the backward cone
    ws.x(k) = -ws.x1(n + 1 - k);
    ws.w(k) = ws.w1(n + 1 - k);
    // [-MUCUT, 0]
    ws.x(n + k) = -ws.x2(n + 1 - k);
    ws.w(n + k) = ws.w2(k);
    // [0, MUCUT]
    ws.x(2 * n + k) = ws.x2(k);
    ws.w(2 * n + k) = ws.w2(n + 1 - k);
    // [MUCUT, 1], the forward-peak cone
    ws.x(3 * n + k) = ws.x1(k);
    ws.w(3 * n + k) = ws.w1(k);
  }
  for (int i = 1; i <= bp::ngrid; ++i)
    ws.xx(i) = std::acos(ws.x(i)) * rad_to_deg_num / std::numbers::pi;

  ws.grid_built = true;
  ws.grid_mucut = mucut;
}

void bfit(BfitWorkspace& ws, int nstr, int nang, double* ang, const double* pf, double mucut,
          double* chi, double& ftrunc, int deltam) {
  check_entry("BFIT", nstr, nang, deltam);
  cosines_to_degrees(nang, ang);
  bfit_quad_setup(ws, mucut);

  for (int i = 1; i <= bp::ngrid; ++i) ws.y(i) = func_uvip3p(nang, ang, pf, ws.xx(i), 2);

  // Normalisation integral 1/2 int P11 dmu on the grid.
  double sum = 0.0;
  for (int i = 1; i <= bp::ngrid; ++i) sum += ws.w(i) * ws.y(i);
  const double m0 = 0.5 * sum;
  ws.y_holds_p11 = true;
  ws.p11_m0 = m0;
  if (std::fabs(m0 - 1.0) < single(0.001f)) {
    for (int i = 1; i <= bp::ngrid; ++i) ws.y(i) = ws.y(i) / m0;
  } else {
    notice("warning pmom(0)=" + fmt_e(m0, 12, 4) + " NOT equal to 1, Delta fit is used");
  }

  // Delta-M (methods 0 and 1) needs a phase function normalised to 1; a
  // table off by 0.001 or more in its zero-order moment is fitted instead.
  const bool normalised = std::fabs(m0 - 1.0) < single(0.001f);
  if (deltam != 2 && normalised) {
    std::vector<double> moments(static_cast<std::size_t>(nstr) + 1, 0.0);
    double f = 0.0;
    if (delta_m_truncation(ws, nstr, deltam, mucut, moments.data(), f)) {
      ftrunc = f;
      for (int l = 0; l <= nstr; ++l) chi[l] = moments[static_cast<std::size_t>(l)];
      return;
    }
  }

  std::vector<double> c(static_cast<std::size_t>(nstr) + 1, 0.0);
  calfit(ws, nstr, c.data());

  // The fitted expansion integrates to c(0); the rest of the energy sat in
  // the forward peak.
  const double f = 1.0 - c[0];
  if (deltam != 2) notice("deltam option changed, ftrunc=" + free_format(f));
  // Rounding leaves tables without a forward peak a few 1e-8 below zero;
  // anything clearly outside [0, 1) is a table that is not a phase function
  // normalised to 1 (for instance one normalised to 4 pi, or negative).
  if (!(f >= ftrunc_floor && f < 1.0))
    fatal_stop("BFIT: TRUNCATED FRACTION FTRUNC =" + free_format(f) + " OUTSIDE [0, 1)");
  ftrunc = f;
  for (int l = 0; l <= nstr; ++l) chi[l] = c[static_cast<std::size_t>(l)] / (1.0 - ftrunc);
}

void calfit(BfitWorkspace& ws, int nstr, double* coef) {
  check_grid(ws, "CALFIT");
  check_order("CALFIT", nstr);
  const int ncol = nstr + 1;

  for (int i = 1; i <= bp::ngrid; ++i) ws.ysig(i) = 1.0;

  const std::vector<double> t = p11_row_targets(ws);

  // Rows of relative deviation: sum_l c(l) P_l(x) / t = 1.
  FArray<double, 2> a("a");
  a.allocate(Dim(bp::ngrid), Dim(ncol));
  FArray<double, 1> b("b");
  b.allocate(Dim(ncol > bp::ngrid ? ncol : bp::ngrid));
  for (int i = 1; i <= bp::ngrid; ++i) {
    const double xi = ws.x(i);
    double p2 = 0.0;
    double p1 = 1.0;  // P_0
    a(i, 1) = p1 / t[i] / ws.ysig(i);
    for (int l = 1; l <= nstr; ++l) {
      const double p = (l == 1) ? xi : ((2 * l - 1) * xi * p1 - (l - 1) * p2) / l;
      p2 = p1;
      p1 = p;
      a(i, l + 1) = p / t[i] / ws.ysig(i);
    }
    b(i) = 1.0 / ws.ysig(i);
  }
  solve(ws, a, b, ncol);
  for (int l = 0; l <= nstr; ++l) coef[l] = b(l + 1);
}

double series_backscatter_fraction(int nstr, const double* chi, double ftrunc) {
  const std::vector<double> j = backward_integrals(nstr);
  double s = 0.0;
  for (int l = 0; l <= nstr; ++l) s += chi[l] * j[static_cast<std::size_t>(l)];
  return (1.0 - ftrunc) * 0.5 * s;
}

double series_asymmetry(const double* chi, double ftrunc) {
  return ftrunc + (1.0 - ftrunc) * chi[1] / 3.0;
}

GridTableMoments bfit_table_moments(const BfitWorkspace& ws) {
  check_grid(ws, "BFIT_TABLE_MOMENTS");
  if (!ws.y_holds_p11)
    fatal_stop("BFIT_TABLE_MOMENTS: THE GRID HOLDS NO PHASE FUNCTION OF A PRECEDING BFIT");
  GridTableMoments m;
  double back = 0.0, first = 0.0;
  for (int i = 1; i <= bp::ngrid; ++i) {
    const double wy = 0.5 * ws.w(i) * ws.y(i);
    if (ws.x(i) < 0.0) back += wy;
    first += wy * ws.x(i);
  }
  m.normalised = std::fabs(ws.p11_m0 - 1.0) < single(0.001f);
  m.backscatter = back;
  // Undivided, the table lacks 1 - m0 of its weight on the grid: the fit
  // puts it into the removed forward peak, at cosine 1.
  m.asymmetry = m.normalised ? first : first + (1.0 - ws.p11_m0);
  return m;
}

bool bfit_peak_fallback(BfitWorkspace& ws, int nstr, double* chi, double& ftrunc) {
  check_grid(ws, "BFIT_PEAK_FALLBACK");
  check_order("BFIT_PEAK_FALLBACK", nstr);
  if (nstr < 3 || !ws.y_holds_p11 || !(std::fabs(ws.p11_m0 - 1.0) < single(0.001f)))
    return false;
  const std::vector<double> m = grid_moments(ws, ws.y, nstr + 1);
  const double f = m[static_cast<std::size_t>(nstr) + 1];
  if (!(f >= min_peak_fraction && f < 1.0)) return false;
  const GridTableMoments tab = bfit_table_moments(ws);
  const std::vector<double> j = backward_integrals(nstr);

  // Coefficients c_l of the truncated function sum_l c_l P_l (weight
  // 1 - f): c_0 = 1 - f keeps the integral, c_1 = 3 (g - f) the asymmetry
  // g, and c_3 follows from the backscattering fraction B,
  // 1/2 sum_l c_l J_l = B, so that the other orders are free.
  const double c0 = 1.0 - f;
  const double c1 = 3.0 * (tab.asymmetry - f);
  const double r3 = (2.0 * tab.backscatter - c0 * j[0] - c1 * j[1]) / j[3];
  std::vector<int> free;
  for (int l = 2; l <= nstr; ++l)
    if (l != 3) free.push_back(l);
  const int ncol = static_cast<int>(free.size());

  const std::vector<double> t = p11_row_targets(ws);
  FArray<double, 2> a("a");
  a.allocate(Dim(bp::ngrid), Dim(ncol));
  FArray<double, 1> b("b");
  b.allocate(Dim(ncol > bp::ngrid ? ncol : bp::ngrid));
  std::vector<double> p(static_cast<std::size_t>(nstr) + 1);
  for (int i = 1; i <= bp::ngrid; ++i) {
    legendre_row(nstr, ws.x(i), p.data());
    // c_3 = r3 - sum over the free odd orders of (J_l / J_3) c_l.
    for (int k = 0; k < ncol; ++k) {
      const auto l = static_cast<std::size_t>(free[static_cast<std::size_t>(k)]);
      a(i, k + 1) = (p[l] - j[l] / j[3] * p[3]) / t[i];
    }
    b(i) = 1.0 - (c0 * p[0] + c1 * p[1] + r3 * p[3]) / t[i];
  }
  solve(ws, a, b, ncol);

  std::vector<double> c(static_cast<std::size_t>(nstr) + 1, 0.0);
  c[0] = c0;
  c[1] = c1;
  c[3] = r3;
  for (int k = 0; k < ncol; ++k) {
    const auto l = static_cast<std::size_t>(free[static_cast<std::size_t>(k)]);
    c[l] = b(k + 1);
    c[3] -= j[l] / j[3] * c[l];
  }
  // The element fits divide by the truncated function: it must stay
  // positive everywhere.
  for (int i = 1; i <= bp::ngrid; ++i) {
    legendre_row(nstr, ws.x(i), p.data());
    double s = 0.0;
    for (int l = 0; l <= nstr; ++l) s += c[static_cast<std::size_t>(l)] * p[static_cast<std::size_t>(l)];
    if (!(s > 0.0)) return false;
  }
  ftrunc = f;
  for (int l = 0; l <= nstr; ++l) chi[l] = c[static_cast<std::size_t>(l)] / c0;
  chi[0] = 1.0;
  return true;
}

void bfit_ger(BfitWorkspace& ws, int gflag, int nstr, int nang, double* ang, const double* elem,
              const double* weight, double mucut, double* coef, int deltam) {
  (void)mucut;  // the grid of the last bfit serves
  check_entry("BFIT_GER", nstr, nang, deltam);
  check_grid(ws, "BFIT_GER");
  cosines_to_degrees(nang, ang);
  ws.y_holds_p11 = false;
  for (int i = 1; i <= bp::ngrid; ++i) {
    ws.y(i) = func_uvip3p(nang, ang, elem, ws.xx(i), 2);
    ws.ysig(i) = func_uvip3p(nang, ang, weight, ws.xx(i), 2);
  }
  if (deltam == 0) {
    moments_ger(ws, gflag, nstr, coef);
    return;
  }
  calfit_ger(ws, gflag, nstr, coef);
}

void bfit_ger_elements(BfitWorkspace& ws, int nstr, int nang, const double* ang,
                       const double* const elem[5], const double* weight, double* const coef[5],
                       int deltam, const std::function<void()>& alongside) {
  // What stops every one of the five fits stops the first of them: checked
  // here once, with its report.
  check_entry("BFIT_GER", nstr, nang, deltam);
  check_grid(ws, "BFIT_GER");
  // A helper thread fits in its own workspace, on a grid built for the same
  // cut cosine (the same nodes to the bit); on this thread in the caller's.
  const double mucut = ws.grid_mucut;
  const std::thread::id caller = std::this_thread::get_id();
  // Per fit: two interpolations at every grid point, and the least-squares
  // solution on the grid's rows and nstr + 1 columns (a few (nstr + 1)^2
  // multiply-adds per row), or the moments' basis functions at every point.
  const double work = work_estimate::truncation_fits(5.0, bp::ngrid, nstr + 1.0);
  // The work alongside is not counted: the fits alone decide the threads.
  for_each_item(alongside ? 6 : 5, true, work, [&](long k) {
    if (k == 5) {
      alongside();
      return;
    }
    BfitWorkspace& item_ws = std::this_thread::get_id() == caller ? ws : thread_workspace;
    bfit_quad_setup(item_ws, mucut);
    std::vector<double> a(ang, ang + nang);
    bfit_ger(item_ws, static_cast<int>(k) + 1, nstr, nang, a.data(), elem[k], weight, mucut,
             coef[k], deltam);
  });
  ws.y_holds_p11 = false;
}

void moments_ger(const BfitWorkspace& ws, int gflag, int nstr, double* coef) {
  if (gflag < 1 || gflag > 5) fatal_stop("error ingflag");
  check_grid(ws, "MOMENTS_GER");
  check_order("MOMENTS_GER", nstr);
  const int lgsf = nstr + 1;
  std::vector<double> d00(static_cast<std::size_t>(lgsf) + 1), d20(d00.size()),
      half_sum(d00.size()), half_diff(d00.size());
  for (int k = 0; k <= nstr; ++k) coef[k] = 0.0;
  for (int i = 1; i <= bp::ngrid; ++i) {
    getdmllocal(ws.x(i), lgsf, d00.data(), d20.data(), half_sum.data(), half_diff.data());
    const double wy = 0.5 * ws.w(i) * ws.y(i);
    for (int k = gflag == 4 ? 0 : 2; k <= nstr; ++k) {
      const auto kk = static_cast<std::size_t>(k);
      double basis = 0.0;
      switch (gflag) {
        case 1:
        case 5:
          basis = d20[kk];
          break;
        case 2:
          basis = half_sum[kk] + half_diff[kk];
          break;
        case 3:
          basis = half_sum[kk] - half_diff[kk];
          break;
        default:
          basis = d00[kk];
          break;
      }
      coef[k] += (2.0 * k + 1.0) * wy * basis;
    }
  }
}

void calfit_ger(BfitWorkspace& ws, int gflag, int nstr, double* coef) {
  if (gflag < 1 || gflag > 5) fatal_stop("error ingflag");
  check_grid(ws, "CALFIT_GER");
  check_order("CALFIT_GER", nstr);
  const int ncol = nstr + 1;

  for (int i = 1; i <= bp::ngrid; ++i)
    if (ws.ysig(i) == 0.0)
      fatal_stop("CALFIT_GER: ZERO WEIGHT AT GRID POINT" + free_format(long(i)));

  // Basis functions of orders 0..NSTR+1 at the grid cosines, computed once
  // per grid and order.
  const int lgsf = nstr + 1;
  const std::size_t nb = static_cast<std::size_t>(lgsf) + 1;
  if (ws.basis_order != lgsf || ws.basis_mucut != ws.grid_mucut ||
      ws.basis_d00.size() != nb * bp::ngrid) {
    for (std::vector<double>* v :
         {&ws.basis_d00, &ws.basis_d20, &ws.basis_half_sum, &ws.basis_half_diff})
      v->assign(nb * bp::ngrid, 0.0);
    for (int i = 1; i <= bp::ngrid; ++i) {
      const std::size_t at = static_cast<std::size_t>(i - 1) * nb;
      getdmllocal(ws.x(i), lgsf, ws.basis_d00.data() + at, ws.basis_d20.data() + at,
                  ws.basis_half_sum.data() + at, ws.basis_half_diff.data() + at);
    }
    ws.basis_order = lgsf;
    ws.basis_mucut = ws.grid_mucut;
  }

  // Columns: orders 0..NSTR for P44; orders 2..NSTR in columns 1..NSTR-1
  // for the others, whose last two columns stay zero (and so get zero
  // coefficients in the minimum-norm solution).
  FArray<double, 2> a("a");
  a.allocate(Dim(bp::ngrid), Dim(ncol));
  FArray<double, 1> b("b");
  b.allocate(Dim(ncol > bp::ngrid ? ncol : bp::ngrid));
  for (int i = 1; i <= bp::ngrid; ++i) {
    const std::size_t at = static_cast<std::size_t>(i - 1) * nb;
    const double* d00 = ws.basis_d00.data() + at;
    const double* d20 = ws.basis_d20.data() + at;
    const double* half_sum = ws.basis_half_sum.data() + at;
    const double* half_diff = ws.basis_half_diff.data() + at;
    const double s = ws.ysig(i);
    if (gflag == 4) {
      for (int k = 0; k <= nstr; ++k) a(i, k + 1) = d00[static_cast<std::size_t>(k)] / s;
    } else {
      for (int k = 2; k <= nstr; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        double basis = 0.0;
        switch (gflag) {
          case 1:
          case 5:
            basis = d20[kk];  // P^l_2,0
            break;
          case 2:
            basis = half_sum[kk] + half_diff[kk];  // P^l_2,+2
            break;
          default:
            basis = half_sum[kk] - half_diff[kk];  // P^l_2,-2
            break;
        }
        a(i, k - 1) = basis / s;
      }
    }
    b(i) = ws.y(i) / s;
  }
  solve(ws, a, b, ncol);

  if (gflag == 4) {
    for (int k = 0; k <= nstr; ++k) coef[k] = b(k + 1);
  } else {
    coef[0] = 0.0;
    coef[1] = 0.0;
    for (int k = 2; k <= nstr; ++k) coef[k] = b(k - 1);
  }
}

}  // namespace vrt
