// Forward-peak truncation of tabulated phase matrices and the least-squares
// fits of their expansion coefficients.
#include <gsl/gsl_integration.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_sf_legendre.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/bfit.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/lapack_wrap.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using namespace vrt;
namespace bp = bfit_parameters;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMucut = bfit_mucut_5deg;

// Rayleigh scattering with depolarisation ratio 0.029.
constexpr double kRho = 0.029;
const double kD = (1.0 - kRho) / (1.0 + kRho / 2.0);
const double kDp = (1.0 - 2.0 * kRho) / (1.0 - kRho);

// A tabulated phase matrix: angles in degrees and the six elements.
struct Table {
  std::vector<double> ang, p11, p22, p33, p44, p12, p34;
  int n() const { return static_cast<int>(ang.size()); }
  void resize(std::size_t n) {
    for (auto* v : {&ang, &p11, &p22, &p33, &p44, &p12, &p34}) v->assign(n, 0.0);
  }
};

// Rayleigh matrix on nang angles evenly spaced from 0 to 180 degrees.
Table rayleigh_table(int nang) {
  Table t;
  t.resize(static_cast<std::size_t>(nang));
  for (int i = 0; i < nang; ++i) {
    const double deg = 180.0 * i / (nang - 1);
    const double mu = std::cos(deg * kPi / 180.0);
    t.ang[i] = deg;
    t.p11[i] = 0.75 * kD * (1.0 + mu * mu) + 1.0 - kD;
    t.p22[i] = 0.75 * kD * (1.0 + mu * mu);
    t.p33[i] = 1.5 * kD * mu;
    t.p44[i] = 1.5 * kD * kDp * mu;
    t.p12[i] = -0.75 * kD * (1.0 - mu * mu);
    t.p34[i] = 0.0;
  }
  return t;
}

// "Linear + peak": P11 = (1 - f0)(1 + a mu) + f0 G(theta), with G a Gaussian
// of width sigma (degrees) in the scattering angle normalised to
// 1/2 int G dmu = 1; steps of 0.01 degree below 5 degrees, 0.1 above.
double gauss_sin(double theta, void* p) {
  const double s = *static_cast<double*>(p);
  return std::exp(-theta * theta / (2.0 * s * s)) * std::sin(theta);
}
Table linear_peak_table(double f0, double a, double sigma_deg) {
  double s = sigma_deg * kPi / 180.0;
  gsl_integration_workspace* ws = gsl_integration_workspace_alloc(1000);
  gsl_function fn{&gauss_sin, &s};
  double integral = 0.0, err = 0.0;
  gsl_integration_qag(&fn, 0.0, 30.0 * s, 0.0, 1e-12, 1000, GSL_INTEG_GAUSS61, ws, &integral,
                      &err);
  gsl_integration_workspace_free(ws);
  const double norm = 2.0 / integral;  // 1/2 int G sin(theta) dtheta = 1

  std::vector<double> deg;
  for (int i = 0; i < 500; ++i) deg.push_back(i / 100.0);
  for (int i = 50; i <= 1800; ++i) deg.push_back(i / 10.0);
  Table t;
  t.resize(deg.size());
  for (std::size_t i = 0; i < deg.size(); ++i) {
    const double th = deg[i] * kPi / 180.0;
    const double g = norm * std::exp(-th * th / (2.0 * s * s));
    t.ang[i] = deg[i];
    t.p11[i] = (1.0 - f0) * (1.0 + a * std::cos(th)) + f0 * g;
  }
  return t;
}

// Henyey-Greenstein phase function, normalised to 1/2 int P dmu = 1.
double hg(double g, double mu) { return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5); }

// Legendre expansion sum_l c(l) P_l(mu), l = 0..lmax.
double legendre_sum(const std::vector<double>& c, double mu) {
  std::vector<double> p(c.size());
  gsl_sf_legendre_Pl_array(static_cast<int>(c.size()) - 1, mu, p.data());
  double s = 0.0;
  for (std::size_t l = 0; l < c.size(); ++l) s += c[l] * p[l];
  return s;
}

// Generalized spherical functions from closed forms independent of the
// recurrences under test: P^l_0,0 = P_l; P^l_2,0 = sqrt((l-2)!/(l+2)!) P_l^2;
// P^l_2,+2 and P^l_2,-2 as the Wigner functions d^l_2,2 and d^l_2,-2 of the
// scattering angle.
double wigner_d(int l, int mp, int m, double mu) {
  const double beta = std::acos(mu);
  const double c = std::cos(beta / 2.0), s = std::sin(beta / 2.0);
  const double lf = 0.5 * (std::lgamma(l + m + 1.0) + std::lgamma(l - m + 1.0) +
                           std::lgamma(l + mp + 1.0) + std::lgamma(l - mp + 1.0));
  double sum = 0.0;
  for (int k = std::max(0, m - mp); k <= std::min(l + m, l - mp); ++k) {
    const double sign = ((k - m + mp) % 2 == 0) ? 1.0 : -1.0;
    const double lt = lf - std::lgamma(l + m - k + 1.0) - std::lgamma(k + 1.0) -
                      std::lgamma(l - k - mp + 1.0) - std::lgamma(k - m + mp + 1.0);
    sum += sign * std::exp(lt) * std::pow(c, 2 * l - 2 * k + m - mp) * std::pow(s, 2 * k - m + mp);
  }
  return sum;
}
// Basis function of order l of fit GFLAG at mu.
double basis(int gflag, int l, double mu) {
  switch (gflag) {
    case 4:
      return gsl_sf_legendre_Pl(l, mu);
    case 2:
      return wigner_d(l, 2, 2, mu);
    case 3:
      return wigner_d(l, 2, -2, mu);
    default:
      return gsl_sf_legendre_Plm(l, 2, mu) / std::sqrt(double(l - 1) * l * (l + 1) * (l + 2));
  }
}

// Least-squares solution of min |A c - b| (rows of A given row by row) by
// Householder QR, independent of the library routine under test.
std::vector<double> qr_solve(const std::vector<std::vector<double>>& rows,
                             const std::vector<double>& rhs) {
  const std::size_t m = rows.size(), n = rows[0].size();
  gsl_matrix* a = gsl_matrix_alloc(m, n);
  gsl_vector* b = gsl_vector_alloc(m);
  gsl_vector* tau = gsl_vector_alloc(n);
  gsl_vector* x = gsl_vector_alloc(n);
  gsl_vector* res = gsl_vector_alloc(m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) gsl_matrix_set(a, i, j, rows[i][j]);
    gsl_vector_set(b, i, rhs[i]);
  }
  gsl_linalg_QR_decomp(a, tau);
  gsl_linalg_QR_lssolve(a, tau, b, x, res);
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = gsl_vector_get(x, j);
  for (auto* v : {b, tau, x, res}) gsl_vector_free(v);
  gsl_matrix_free(a);
  return out;
}

// The six store series of one phase matrix, built from the fits the way the
// particle optics builds them: WEIGHT is the fitted P11 at the tabulated
// angles, alpha and zeta the half sum and half difference of the fits of
// P22 + P33 and P22 - P33, epsilon minus the fit of P34.
struct Series {
  double ftrunc = 0.0;
  std::vector<double> beta, alpha, zeta, delta, gamma, epsilon;
};
Series truncate_matrix(BfitWorkspace& ws, Table t, int nstr, double mucut = kMucut) {
  const int n = t.n();
  const std::size_t ns = static_cast<std::size_t>(nstr) + 1;
  Series s;
  s.beta.assign(ns, 0.0);
  bfit(ws, nstr, n, t.ang.data(), t.p11.data(), mucut, s.beta.data(), s.ftrunc, 2);
  std::vector<double> weight(t.ang.size()), sum(t.ang.size()), dif(t.ang.size());
  for (int i = 0; i < n; ++i) {
    weight[i] = legendre_sum(s.beta, std::cos(t.ang[i] * kPi / 180.0));
    sum[i] = t.p22[i] + t.p33[i];
    dif[i] = t.p22[i] - t.p33[i];
  }
  std::vector<double> f2(ns), f3(ns), f5(ns);
  s.gamma.assign(ns, 0.0);
  s.delta.assign(ns, 0.0);
  bfit_ger(ws, 1, nstr, n, t.ang.data(), t.p12.data(), weight.data(), mucut, s.gamma.data(), 2);
  bfit_ger(ws, 2, nstr, n, t.ang.data(), sum.data(), weight.data(), mucut, f2.data(), 2);
  bfit_ger(ws, 3, nstr, n, t.ang.data(), dif.data(), weight.data(), mucut, f3.data(), 2);
  bfit_ger(ws, 4, nstr, n, t.ang.data(), t.p44.data(), weight.data(), mucut, s.delta.data(), 2);
  bfit_ger(ws, 5, nstr, n, t.ang.data(), t.p34.data(), weight.data(), mucut, f5.data(), 2);
  for (std::size_t l = 0; l < ns; ++l) {
    s.alpha.push_back((f2[l] + f3[l]) / 2.0);
    s.zeta.push_back((f2[l] - f3[l]) / 2.0);
    s.epsilon.push_back(-f5[l]);
  }
  return s;
}

// Every test fits in a workspace of its own, built fresh.
class Bfit : public ::testing::Test {
 protected:
  BfitWorkspace ws;
};

}  // namespace

// ---------------------------------------------------------------- the grid

TEST_F(Bfit, GridBlocksSymmetryAndQuadrature) {
  for (double mucut : {kMucut, 0.9, 0.5}) {
    SCOPED_TRACE(mucut);
    bfit_quad_setup(ws, mucut);
    ASSERT_TRUE(ws.grid_built);
    // Four ascending blocks split at -MUCUT, 0 and MUCUT.
    for (int i = 1; i < bp::ngrid; ++i) EXPECT_LT(ws.x(i), ws.x(i + 1)) << i;
    EXPECT_GT(ws.x(1), -1.0);
    EXPECT_LT(ws.x(500), -mucut);
    EXPECT_GT(ws.x(501), -mucut);
    EXPECT_LT(ws.x(1000), 0.0);
    EXPECT_GT(ws.x(1001), 0.0);
    EXPECT_LT(ws.x(1500), mucut);
    EXPECT_GT(ws.x(1501), mucut);
    EXPECT_LT(ws.x(2000), 1.0);
    // The grid is its own mirror image, nodes and weights alike.
    for (int i = 1; i <= bp::ngrid; ++i) {
      EXPECT_EQ(ws.x(bp::ngrid + 1 - i), -ws.x(i)) << i;
      EXPECT_EQ(ws.w(bp::ngrid + 1 - i), ws.w(i)) << i;
    }
    // Each block is a Gauss rule of its interval: the weights sum to its
    // length, and every block integrates x^k exactly for the degrees here.
    double len[4] = {0, 0, 0, 0};
    for (int i = 1; i <= bp::ngrid; ++i) len[(i - 1) / 500] += ws.w(i);
    EXPECT_NEAR(len[0], 1.0 - mucut, 1e-14);
    EXPECT_NEAR(len[1], mucut, 1e-14);
    EXPECT_NEAR(len[2], mucut, 1e-14);
    EXPECT_NEAR(len[3], 1.0 - mucut, 1e-14);
    for (int k = 0; k <= 60; k += 3) {
      double s = 0.0;
      for (int i = 1501; i <= 2000; ++i) s += ws.w(i) * std::pow(ws.x(i), k);
      EXPECT_NEAR(s, (1.0 - std::pow(mucut, k + 1)) / (k + 1), 1e-14) << k;
    }
    // Angles in degrees, descending from near 180 to near 0.
    for (int i = 1; i <= bp::ngrid; ++i)
      EXPECT_NEAR(std::cos(ws.xx(i) * kPi / 180.0), ws.x(i), 1e-15) << i;
    EXPECT_LT(ws.xx(1), 180.0);
    EXPECT_GT(ws.xx(2000), 0.0);
  }
}

TEST_F(Bfit, ElementFitsUseTheGridOfTheLastP11Fit) {
  Table t = rayleigh_table(181);
  std::vector<double> chi(9), coef(9);
  double ftrunc = 0.0;
  bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), 0.9, chi.data(), ftrunc, 2);
  EXPECT_EQ(ws.grid_mucut, 0.9);
  EXPECT_GT(ws.x(1501), 0.9);
  // A second fit with another cut cosine replaces the grid ...
  bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, chi.data(), ftrunc, 2);
  EXPECT_EQ(ws.grid_mucut, kMucut);
  const double x1501 = ws.x(1501);
  EXPECT_GT(x1501, kMucut);
  EXPECT_LT(ws.x(1500), kMucut);
  // ... and the element fit ignores its own MUCUT argument.
  bfit_ger(ws, 1, 8, t.n(), t.ang.data(), t.p12.data(), t.p11.data(), 0.5, coef.data(), 2);
  EXPECT_EQ(ws.grid_mucut, kMucut);
  EXPECT_EQ(ws.x(1501), x1501);
}

// -------------------------------------------------------- Rayleigh matrix

// The Rayleigh matrix has no forward peak and an exact expansion of order 2:
// P11 = 1 + (D/2) P_2, P12 = -(sqrt 6/2) D P^2_2,0, P22 + P33 = 3D P^2_2,+2,
// P22 - P33 = 3D P^2_2,-2, P44 = 1.5 D D' P_1.
TEST_F(Bfit, RayleighMatrixGivesItsClosedFormCoefficients) {
  const Table t = rayleigh_table(1801);
  for (int nstr : {8, 16, 32}) {
    SCOPED_TRACE(nstr);
    std::string out;
    Series s;
    out = test::captured_stdout([&] { s = truncate_matrix(ws, t, nstr); });
    EXPECT_EQ(out, "");  // normalised to 1: no warning

    // Nothing is truncated; rounding leaves FTRUNC a few 1e-8 from zero,
    // which passes.
    EXPECT_LE(std::fabs(s.ftrunc), 5e-8);
    EXPECT_NEAR(s.beta[0], 1.0, 1e-14);
    // CHI is the coefficient of P_l (beta_2 = D/2 = 0.479), not the moment
    // 1/2 int P P_2 dmu (= D/10 = 0.096).
    EXPECT_NEAR(s.beta[2], kD / 2.0, 1.5e-7);
    for (int l = 1; l <= nstr; ++l) {
      if (l != 2) {
        EXPECT_LE(std::fabs(s.beta[l]), 3e-6) << l;
      }
    }
    // The expansion reproduces the tabulated phase function (the higher
    // orders, of the cone line in place of the function, add up to 1e-5 in
    // the forward direction).
    for (int i = 0; i < t.n(); i += 25)
      EXPECT_NEAR(legendre_sum(s.beta, std::cos(t.ang[i] * kPi / 180.0)), t.p11[i], 2e-5);

    EXPECT_NEAR(s.gamma[2], -std::sqrt(6.0) / 2.0 * kD, 1e-7);
    EXPECT_NEAR(s.alpha[2], 3.0 * kD, 1e-7);
    EXPECT_NEAR(s.zeta[2], 0.0, 1e-7);
    EXPECT_NEAR(s.delta[1], 1.5 * kD * kDp, 1e-7);
    EXPECT_NEAR(s.delta[0], 0.0, 1e-7);
    for (int l = 3; l <= nstr; ++l) {
      EXPECT_NEAR(s.gamma[l], 0.0, 1e-7) << l;
      EXPECT_NEAR(s.alpha[l], 0.0, 1e-7) << l;
      EXPECT_NEAR(s.zeta[l], 0.0, 1e-7) << l;
    }
    for (int l = 2; l <= nstr; ++l) EXPECT_NEAR(s.delta[l], 0.0, 1e-7) << l;
    for (int l = 0; l <= nstr; ++l) EXPECT_EQ(s.epsilon[l], 0.0) << l;  // P34 = 0

    // The fixed Rayleigh constants of the store, whose printed digits lie
    // within 3.4e-6 of the closed forms above.
    namespace pmt = phase_matrix_truncation;
    for (int l = 0; l <= 2; ++l) {
      EXPECT_NEAR(s.beta[l], pmt::betal_ray_depol0p029[l], 4e-6) << l;
      EXPECT_NEAR(s.alpha[l], pmt::alphal_ray_depol0p029[l], 4e-6) << l;
      EXPECT_NEAR(s.zeta[l], pmt::zetal_ray_depol0p029[l], 4e-6) << l;
      EXPECT_NEAR(s.delta[l], pmt::deltal_ray_depol0p029[l], 4e-6) << l;
      EXPECT_NEAR(s.gamma[l], pmt::gammal_ray_depol0p029[l], 4e-6) << l;
      EXPECT_NEAR(s.epsilon[l], pmt::epsilonl_ray_depol0p029[l], 4e-6) << l;
    }
  }
}

// ------------------------------------------------------ forward-peak cut

TEST_F(Bfit, NarrowForwardPeakIsCutOff) {
  const double f0 = 0.3, a = 0.5;
  Table t = linear_peak_table(f0, a, 0.5);
  for (int nstr : {8, 24}) {
    SCOPED_TRACE(nstr);
    Table tt = t;
    std::vector<double> chi(static_cast<std::size_t>(nstr) + 1);
    double ftrunc = -1.0;
    const std::string out = test::captured_stdout(
        [&] { bfit(ws, nstr, tt.n(), tt.ang.data(), tt.p11.data(), kMucut, chi.data(), ftrunc, 2); });
    EXPECT_EQ(out, "");
    // The peak carries the fraction f0 of the energy; what is left is the
    // linear function, renormalised: 1 + a P_1.
    EXPECT_NEAR(ftrunc, f0, 2e-9);
    EXPECT_NEAR(chi[0], 1.0, 1e-14);
    EXPECT_NEAR(chi[1], a, 5e-10);
    for (int l = 2; l <= nstr; ++l) EXPECT_NEAR(chi[l], 0.0, 5e-10) << l;
  }
}

// On a phase function still curved outside the cone the line through grid points 1498 and 1499 and
// the one through 1499 and 1500 differ; the fit must match an independent
// least-squares solution with the first and not the second. The same check
// for an element fit with a non-trivial row divisor.
TEST_F(Bfit, FitsMatchAnIndependentLeastSquaresSolution) {
  const int nstr = 12;
  bfit_quad_setup(ws, kMucut);
  // Tables on the grid's own angles, so that the grid values are the
  // function values.
  std::vector<double> ang(bp::ngrid), mu(bp::ngrid), pf(bp::ngrid);
  for (int i = 0; i < bp::ngrid; ++i) {
    ang[i] = ws.xx(i + 1);
    mu[i] = ws.x(i + 1);
    pf[i] = 0.7 * hg(0.2, mu[i]) + 0.3 * hg(0.98, mu[i]);
  }
  std::vector<double> chi(nstr + 1);
  double ftrunc = 0.0;
  bfit(ws, nstr, bp::ngrid, ang.data(), pf.data(), kMucut, chi.data(), ftrunc, 2);

  double m0 = 0.0;
  for (int i = 0; i < bp::ngrid; ++i) m0 += ws.w(i + 1) * pf[i];
  m0 *= 0.5;
  ASSERT_LT(std::fabs(m0 - 1.0), 1e-3);
  std::vector<double> y(bp::ngrid);
  for (int i = 0; i < bp::ngrid; ++i) y[i] = pf[i] / m0;

  auto reference = [&](int ia, int ib, double& ft) {  // line through points ia, ib (1-based)
    std::vector<std::vector<double>> rows(bp::ngrid, std::vector<double>(nstr + 1));
    std::vector<double> rhs(bp::ngrid, 1.0), p(nstr + 1);
    for (int i = 0; i < bp::ngrid; ++i) {
      double t = y[i];
      if (i >= 1500) {
        const double slope = (y[ia - 1] - y[ib - 1]) / (mu[ia - 1] - mu[ib - 1]);
        t = y[ia - 1] + slope * (mu[i] - mu[ia - 1]);
      }
      gsl_sf_legendre_Pl_array(nstr, mu[i], p.data());
      for (int l = 0; l <= nstr; ++l) rows[i][l] = p[l] / t;
    }
    std::vector<double> c = qr_solve(rows, rhs);
    const double c0 = c[0];
    ft = 1.0 - c0;
    for (auto& v : c) v /= c0;
    return c;
  };
  double ft_right = 0.0, ft_wrong = 0.0;
  const std::vector<double> right = reference(1498, 1499, ft_right);
  const std::vector<double> wrong = reference(1499, 1500, ft_wrong);
  EXPECT_NEAR(ftrunc, ft_right, 1e-13);
  EXPECT_GT(std::fabs(ft_wrong - ft_right), 1e-5);  // the two lines are told apart
  double max_wrong = 0.0;
  for (int l = 0; l <= nstr; ++l) {
    EXPECT_NEAR(chi[l], right[l], 1e-12) << l;
    max_wrong = std::max(max_wrong, std::fabs(wrong[l] - right[l]));
  }
  EXPECT_GT(max_wrong, 1e-4);

  // Element fit: P12-like element that no finite expansion represents,
  // divided by a weight that varies by a factor of 30 over the sphere.
  std::vector<double> elem(bp::ngrid), weight(bp::ngrid), coef(nstr + 1);
  for (int i = 0; i < bp::ngrid; ++i) {
    elem[i] = -0.4 * (1.0 - mu[i] * mu[i]) * std::exp(1.5 * mu[i]);
    weight[i] = hg(0.5, mu[i]);
  }
  bfit_ger(ws, 1, nstr, bp::ngrid, ang.data(), elem.data(), weight.data(), kMucut, coef.data(), 2);
  std::vector<std::vector<double>> rows(bp::ngrid, std::vector<double>(nstr - 1));
  std::vector<double> rhs(bp::ngrid);
  for (int i = 0; i < bp::ngrid; ++i) {
    for (int l = 2; l <= nstr; ++l) rows[i][l - 2] = basis(1, l, mu[i]) / weight[i];
    rhs[i] = elem[i] / weight[i];
  }
  const std::vector<double> ref = qr_solve(rows, rhs);
  EXPECT_EQ(coef[0], 0.0);
  EXPECT_EQ(coef[1], 0.0);
  for (int l = 2; l <= nstr; ++l) EXPECT_NEAR(coef[l], ref[l - 2], 1e-12) << l;
}

// ---------------------------------------------------- element fits

// Elements built from a coefficient set of highest order L <= NSTR on their
// bases (closed forms, independent of the recurrences of the fit) come back
// exactly; orders above L come back zero, and orders 0 and 1 are zero for
// every element but P44.
TEST_F(Bfit, ElementFitsRecoverAnExactExpansion) {
  struct Case {
    int gflag, lmax, nstr;
  };
  const Case cases[] = {{1, 12, 12}, {2, 12, 12}, {3, 12, 12}, {4, 12, 12}, {5, 12, 12},
                        {1, 6, 20},  {2, 6, 20},  {3, 6, 20},  {4, 6, 20},  {5, 6, 20}};
  bfit_quad_setup(ws, kMucut);
  std::vector<double> ang(bp::ngrid), mu(bp::ngrid), weight(bp::ngrid);
  for (int i = 0; i < bp::ngrid; ++i) {
    ang[i] = ws.xx(i + 1);
    mu[i] = ws.x(i + 1);
    weight[i] = 1.3 + 0.8 * mu[i] + 0.4 * mu[i] * mu[i];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("gflag " + std::to_string(c.gflag) + " L " + std::to_string(c.lmax) + " NSTR " +
                 std::to_string(c.nstr));
    std::vector<double> truth(c.nstr + 1, 0.0);
    for (int l = (c.gflag == 4 ? 0 : 2); l <= c.lmax; ++l)
      truth[l] = std::pow(-0.7, l) / (1.0 + l) + 0.1 * std::sin(1.0 + l * c.gflag);
    std::vector<double> elem(bp::ngrid, 0.0);
    for (int i = 0; i < bp::ngrid; ++i)
      for (int l = (c.gflag == 4 ? 0 : 2); l <= c.lmax; ++l)
        elem[i] += truth[l] * basis(c.gflag, l, mu[i]);
    std::vector<double> coef(c.nstr + 1, std::numeric_limits<double>::quiet_NaN());
    bfit_ger(ws, c.gflag, c.nstr, bp::ngrid, ang.data(), elem.data(), weight.data(), kMucut,
             coef.data(), 2);
    if (c.gflag != 4) {
      EXPECT_EQ(coef[0], 0.0);
      EXPECT_EQ(coef[1], 0.0);
    }
    for (int l = 0; l <= c.nstr; ++l) EXPECT_NEAR(coef[l], truth[l], 1e-12) << l;
  }
}

// -------------------------------------------------- angles as cosines

TEST_F(Bfit, CosineTablesAreTurnedIntoDegreesInPlace) {
  const Table deg = rayleigh_table(361);
  std::vector<double> mu(deg.ang.size()), expect(deg.ang.size());
  for (std::size_t i = 0; i < mu.size(); ++i) {
    mu[i] = std::cos(deg.ang[i] * kPi / 180.0);
    expect[i] = std::acos(mu[i]) * 180.0 / kPi;
  }
  const int nstr = 10;
  std::vector<double> chi_mu(nstr + 1), chi_deg(nstr + 1);
  double ft_mu = 0.0, ft_deg = 0.0;

  std::vector<double> a = mu;
  bfit(ws, nstr, deg.n(), a.data(), deg.p11.data(), kMucut, chi_mu.data(), ft_mu, 2);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_DOUBLE_EQ(a[i], expect[i]) << i;

  std::vector<double> d = a;  // now degrees: left as they are
  bfit(ws, nstr, deg.n(), d.data(), deg.p11.data(), kMucut, chi_deg.data(), ft_deg, 2);
  EXPECT_EQ(d, a);
  EXPECT_EQ(chi_mu, chi_deg);
  EXPECT_EQ(ft_mu, ft_deg);

  // Degrees from 0 and from 180 (first entry within [-1, 1] but not the
  // last, and the reverse) are degrees.
  std::vector<double> asc = deg.ang, desc(deg.ang.rbegin(), deg.ang.rend());
  std::vector<double> p_desc(deg.p11.rbegin(), deg.p11.rend());
  bfit(ws, nstr, deg.n(), asc.data(), deg.p11.data(), kMucut, chi_deg.data(), ft_deg, 2);
  EXPECT_EQ(asc, deg.ang);
  bfit(ws, nstr, deg.n(), desc.data(), p_desc.data(), kMucut, chi_deg.data(), ft_deg, 2);
  EXPECT_EQ(desc, std::vector<double>(deg.ang.rbegin(), deg.ang.rend()));

  // The element fit converts too, with the same coefficients as on degrees.
  std::vector<double> c_mu(nstr + 1), c_deg(nstr + 1);
  std::vector<double> m2 = mu;
  bfit_ger(ws, 1, nstr, deg.n(), m2.data(), deg.p12.data(), deg.p11.data(), kMucut, c_mu.data(), 2);
  for (std::size_t i = 0; i < m2.size(); ++i) EXPECT_DOUBLE_EQ(m2[i], expect[i]) << i;
  bfit_ger(ws, 1, nstr, deg.n(), m2.data(), deg.p12.data(), deg.p11.data(), kMucut, c_deg.data(), 2);
  EXPECT_EQ(c_mu, c_deg);
}

// ------------------------------------------------------ normalisation

// A phase function whose normalisation integral is within 0.001 of 1 is
// divided by it silently; farther off it is fitted as it stands after a
// warning, and FTRUNC takes up the offset.
TEST_F(Bfit, NormalisationWithinOneThousandthIsSilent) {
  const Table t = rayleigh_table(1801);
  const int nstr = 8;
  std::vector<double> chi1(nstr + 1);
  double ft1 = 0.0;
  Table t1 = t;
  bfit(ws, nstr, t1.n(), t1.ang.data(), t1.p11.data(), kMucut, chi1.data(), ft1, 2);

  struct Case {
    double scale;
    const char* warning;  // nullptr: silent
  };
  const Case cases[] = {{1.0009, nullptr},
                        {0.9991, nullptr},
                        {0.998, "warning pmom(0)=  0.9980E+00 NOT equal to 1, Delta fit is used\n"},
                        {0.5, "warning pmom(0)=  0.5000E+00 NOT equal to 1, Delta fit is used\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    Table ts = t;
    for (double& v : ts.p11) v *= c.scale;
    std::vector<double> chi(nstr + 1);
    double ft = 0.0;
    const std::string out = test::captured_stdout(
        [&] { bfit(ws, nstr, ts.n(), ts.ang.data(), ts.p11.data(), kMucut, chi.data(), ft, 2); });
    if (c.warning == nullptr) {
      EXPECT_EQ(out, "");
      EXPECT_NEAR(ft, ft1, 1e-13);
    } else {
      EXPECT_EQ(out, c.warning);
      EXPECT_NEAR(ft, 1.0 - c.scale, 1e-7);
    }
    // The shape is fitted the same either way.
    for (int l = 0; l <= nstr; ++l) EXPECT_NEAR(chi[l], chi1[l], 1e-12) << l;
  }
}

// -------------------------------------------------------------- stops

TEST_F(Bfit, InvalidArgumentsStop) {
  Table t = rayleigh_table(181);
  std::vector<double> out(40);
  double ft = 0.0;
  const int n = t.n();
  double* a = t.ang.data();
  const double* p = t.p11.data();

  EXPECT_FATAL(bfit_ger(ws, 1, 8, n, a, p, p, kMucut, out.data(), 2),
               "BFIT_GER: NO FITTING GRID, BFIT MUST BE CALLED FIRST");
  EXPECT_FATAL(calfit(ws, 8, out.data()), "CALFIT: NO FITTING GRID, BFIT MUST BE CALLED FIRST");
  EXPECT_FATAL(calfit_ger(ws, 1, 8, out.data()),
               "CALFIT_GER: NO FITTING GRID, BFIT MUST BE CALLED FIRST");

  EXPECT_FATAL(bfit(ws, 1, n, a, p, kMucut, out.data(), ft, 2), "BFIT: NSTR = 1 BELOW 2");
  EXPECT_FATAL(bfit(ws, 8, 1, a, p, kMucut, out.data(), ft, 2),
               "BFIT: NANG = 1 TABULATED ANGLES, AT LEAST 2 NEEDED");
  test::captured_stdout([&] {
    EXPECT_FATAL(bfit(ws, 8, n, a, p, kMucut, out.data(), ft, 3),
                 "deltam should be within 0 - 2, out of bound");
  });
  EXPECT_FATAL(bfit(ws, 8, n, a, p, 1.0, out.data(), ft, 2),
               "BFIT_QUAD_SETUP: MUCUT = 1 OUTSIDE (0, 1)");
  EXPECT_FATAL(bfit(ws, 8, n, a, p, 0.0, out.data(), ft, 2),
               "BFIT_QUAD_SETUP: MUCUT = 0 OUTSIDE (0, 1)");

  bfit(ws, 8, n, a, p, kMucut, out.data(), ft, 2);
  for (int gflag : {0, 6, -1}) {
    SCOPED_TRACE(gflag);
    EXPECT_FATAL(bfit_ger(ws, gflag, 8, n, a, p, p, kMucut, out.data(), 2), "error ingflag");
  }
  EXPECT_FATAL(bfit_ger(ws, 1, 0, n, a, p, p, kMucut, out.data(), 2), "BFIT_GER: NSTR = 0 BELOW 2");
  EXPECT_FATAL(bfit_ger(ws, 4, 8, 0, a, p, p, kMucut, out.data(), 2),
               "BFIT_GER: NANG = 0 TABULATED ANGLES, AT LEAST 2 NEEDED");
  test::captured_stdout([&] {
    EXPECT_FATAL(bfit_ger(ws, 4, 8, n, a, p, p, kMucut, out.data(), -1),
                 "deltam should be within 0 - 2, out of bound");
  });
  const std::vector<double> zero(t.ang.size(), 0.0);
  EXPECT_FATAL(bfit_ger(ws, 4, 8, n, a, p, zero.data(), kMucut, out.data(), 2),
               "CALFIT_GER: ZERO WEIGHT AT GRID POINT 1");
}

// The five element fits as items on several threads give the bits of the
// five calls in order on one thread, for the fit and the moments; the grid
// holds no P11 afterwards; what stops a call stops the items with the same
// message, reported once.
TEST_F(Bfit, ElementFitsAsItemsGiveTheBitsOfTheFiveCallsOnAnyThreadCount) {
  // A peaked matrix with every element polarised, on 0.1 degree steps.
  Table t;
  t.resize(1801);
  for (int i = 0; i <= 1800; ++i) {
    const double deg = i / 10.0, mu = std::cos(deg * kPi / 180.0);
    const double p = 0.3 * hg(0.85, mu) + 0.7 * hg(0.3, mu);
    t.ang[i] = deg;
    t.p11[i] = p;
    t.p22[i] = p * (0.9 - 0.05 * mu);
    t.p33[i] = p * (0.8 * mu + 0.1);
    t.p44[i] = p * (0.85 * mu + 0.05);
    t.p12[i] = -p * 0.4 * (1.0 - mu * mu) / (1.0 + mu * mu);
    t.p34[i] = p * 0.15 * std::sqrt(1.0 - mu * mu) * mu;
  }
  const int nstr = 16, n = t.n();
  const std::size_t ns = nstr + 1;
  for (int deltam : {2, 0}) {
    SCOPED_TRACE(deltam);
    auto fits = [&](int threads, bool items) {
      const test::ThreadSetting setting(threads, 0.0);
      ws = BfitWorkspace();
      std::vector<double> beta(ns), ang = t.ang;
      double f = 0.0;
      test::captured_stdout([&] { bfit(ws, nstr, n, ang.data(), t.p11.data(), kMucut, beta.data(), f, deltam); });
      std::vector<double> weight(t.ang.size());
      for (int i = 0; i < n; ++i) weight[i] = legendre_sum(beta, std::cos(t.ang[i] * kPi / 180.0));
      const double* elem[5] = {t.p12.data(), t.p22.data(), t.p33.data(), t.p44.data(),
                               t.p34.data()};
      std::vector<std::vector<double>> coef(5, std::vector<double>(ns, -1.0));
      double* out[5];
      for (int k = 0; k < 5; ++k) out[k] = coef[k].data();
      if (items) {
        bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, weight.data(), out, deltam);
      } else {
        for (int k = 0; k < 5; ++k)
          bfit_ger(ws, k + 1, nstr, n, ang.data(), elem[k], weight.data(), kMucut, out[k], deltam);
      }
      EXPECT_FATAL(bfit_table_moments(ws),
                   "BFIT_TABLE_MOMENTS: THE GRID HOLDS NO PHASE FUNCTION OF A PRECEDING BFIT");
      test::expect_helpers_ran(setting, items ? threads : 1, "element fits");
      return coef;
    };
    const auto calls = fits(1, false);
    for (int threads : {1, 2, 5}) {
      const auto items = fits(threads, true);
      for (int k = 0; k < 5; ++k)
        EXPECT_EQ(std::memcmp(items[k].data(), calls[k].data(), ns * sizeof(double)), 0)
            << "element " << k + 1 << ", " << threads << " threads";
    }
    // The fits are the element's own, not copies of one another.
    EXPECT_NE(calls[0][2], calls[4][2]);
  }

  const test::ThreadSetting setting(4, 0.0);
  std::vector<double> beta(ns), ang = t.ang;
  double f = 0.0;
  bfit(ws, nstr, n, ang.data(), t.p11.data(), kMucut, beta.data(), f, 2);
  const double* elem[5] = {t.p12.data(), t.p22.data(), t.p33.data(), t.p44.data(), t.p34.data()};
  std::vector<double> c(5 * ns);
  double* out[5];
  for (int k = 0; k < 5; ++k) out[k] = c.data() + k * ns;
  const std::vector<double> zero(t.ang.size(), 0.0);
  EXPECT_FATAL(bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, zero.data(), out, 2),
               "CALFIT_GER: ZERO WEIGHT AT GRID POINT 1");
  std::string report = test::captured_stdout([&] {
    EXPECT_FATAL(bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, t.p11.data(), out, -1),
                 "deltam should be within 0 - 2, out of bound");
  });
  EXPECT_EQ(report, "DELTAM=" + free_format(-1L) + "\n");
  // Work alongside the fits runs once, at the same time; a stop of a fit
  // comes before a stop of that work, as when the work follows the fits.
  std::atomic<int> runs{0};
  bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, t.p11.data(), out, 2, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FATAL(bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, zero.data(), out, 2,
                                 [] { vrt::fatal_stop("THE WORK ALONGSIDE STOPS"); }),
               "CALFIT_GER: ZERO WEIGHT AT GRID POINT 1");
  EXPECT_FATAL(bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, t.p11.data(), out, 2,
                                 [] { vrt::fatal_stop("THE WORK ALONGSIDE STOPS"); }),
               "THE WORK ALONGSIDE STOPS");
  ws = BfitWorkspace();
  EXPECT_FATAL(bfit_ger_elements(ws, nstr, n, t.ang.data(), elem, t.p11.data(), out, 2),
               "BFIT_GER: NO FITTING GRID, BFIT MUST BE CALLED FIRST");
}

// Tables that are not phase functions normalised to 1 stop instead of
// giving a truncated fraction outside [0, 1).
TEST_F(Bfit, TruncatedFractionOutsideUnitRangeStops) {
  const Table t = rayleigh_table(181);
  struct Case {
    double scale, ftrunc;  // FTRUNC = 1 - scale for a table without a peak
  };
  const Case cases[] = {{4.0 * kPi, 1.0 - 4.0 * kPi}, {2.0, -1.0}, {-1.0, 2.0}};
  const std::string head = "BFIT: TRUNCATED FRACTION FTRUNC =";
  const std::string tail = " OUTSIDE [0, 1)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    Table ts = t;
    for (double& v : ts.p11) v *= c.scale;
    std::vector<double> chi(9);
    double ft = 0.0;
    std::string message;
    const std::string out = test::captured_stdout([&] {
      message = test::fatal_message(
          [&] { bfit(ws, 8, ts.n(), ts.ang.data(), ts.p11.data(), kMucut, chi.data(), ft, 2); });
    });
    EXPECT_EQ(out.rfind("warning pmom(0)=", 0), 0u) << out;
    ASSERT_GT(message.size(), head.size() + tail.size()) << message;
    EXPECT_EQ(message.substr(0, head.size()), head) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    const double value =
        std::stod(message.substr(head.size(), message.size() - head.size() - tail.size()));
    EXPECT_NEAR(value, c.ftrunc, 1e-6) << message;
  }
}

TEST_F(Bfit, ZeroTargetStops) {
  // P11 = 2 in the forward hemisphere and 0 behind it (normalised to 1).
  Table t = rayleigh_table(1801);
  for (int i = 0; i < t.n(); ++i) t.p11[i] = t.ang[i] < 90.0 ? 2.0 : 0.0;
  std::vector<double> chi(9);
  double ft = 0.0;
  EXPECT_FATAL(bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, chi.data(), ft, 2),
               "CALFIT: ZERO TARGET OF P11 AT GRID POINT 1");
}

// A NaN in the table reaches the singular value decomposition, which does
// not converge on it.
TEST_F(Bfit, SvdFailureStops) {
  Table t = rayleigh_table(181);
  t.p11[90] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> chi(9);
  double ft = 0.0;
  std::string message;
  const std::string out = test::captured_stdout([&] {
    message = test::fatal_message(
        [&] { bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, chi.data(), ft, 2); });
  });
  EXPECT_EQ(out, "warning pmom(0)=         NaN NOT equal to 1, Delta fit is used\n");
  EXPECT_EQ(message, "The LAPACK SVD failed to converge;");
}

// ------------------------------------------------------- the solver call

TEST(Dgelsd, RefusedArgumentAndFailureStop) {
  DgelsdWorkspace ws;
  std::vector<double> a(40 * 3, 1.0), b(40, 1.0);
  // Leading dimension below the row count: argument 5 refused, in the
  // workspace query already.
  EXPECT_FATAL(dgelsd_solve(40, 3, a.data(), 20, b.data(), 40, -1.0, ws),
               "DGELSD INFO= -5 LWORK= -1 WORK(1)= 0");
  a[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FATAL(dgelsd_solve(40, 3, a.data(), 40, b.data(), 40, -1.0, ws),
               "The LAPACK SVD failed to converge;");
  ws.release();
}

TEST(Dgelsd, MinimumNormSolutionAndZeroColumns) {
  // Rows (1, i, 0): the last column is zero and gets a zero coefficient;
  // b = 2 + 3 i is fitted exactly.
  const int m = 30, n = 3;
  std::vector<double> a(m * n, 0.0), b(m);
  for (int i = 0; i < m; ++i) {
    a[i] = 1.0;
    a[m + i] = i;
    b[i] = 2.0 + 3.0 * i;
  }
  DgelsdWorkspace ws;
  EXPECT_EQ(dgelsd_solve(m, n, a.data(), m, b.data(), m, -1.0, ws), 2);
  EXPECT_NEAR(b[0], 2.0, 1e-12);
  EXPECT_NEAR(b[1], 3.0, 1e-12);
  EXPECT_EQ(b[2], 0.0);
  ws.release();
}

// The level count of the divide and conquer uses floating division: below
// 26 columns it is 0 or 1, never the logarithm of zero.
TEST(Dgelsd, LevelCount) {
  const int cases[][2] = {{1, 0}, {13, 0}, {14, 1}, {25, 1}, {26, 1},
                          {51, 1}, {52, 2}, {478, 5}, {501, 5}, {2000, 7}};
  for (const auto& c : cases) EXPECT_EQ(dgelsd_nlvl(c[0]), c[1]) << c[0];
}

// More than 478 columns: no fixed workspace limit.
TEST_F(Bfit, HighOrderFits) {
  const Table t = rayleigh_table(1801);
  for (int nstr : {500}) {
    SCOPED_TRACE(nstr);
    Series s = truncate_matrix(ws, t, nstr);
    EXPECT_LE(std::fabs(s.ftrunc), 1e-6);
    EXPECT_NEAR(s.beta[2], kD / 2.0, 1e-6);
    EXPECT_NEAR(s.gamma[2], -std::sqrt(6.0) / 2.0 * kD, 1e-6);
    EXPECT_NEAR(s.alpha[2], 3.0 * kD, 1e-6);
    EXPECT_NEAR(s.delta[1], 1.5 * kD * kDp, 1e-6);
  }
}

// A smooth, moderately peaked phase function fitted at a low order can take
// slightly more than the whole scattered energy into the expansion: the
// fraction is negative but the fit is sound, so it runs and reproduces the
// function away from the forward cone.
TEST_F(Bfit, SmoothPeakedFunctionWithNegativeFractionIsFitted) {
  Table t;
  t.resize(1801);
  for (int i = 0; i < 1801; ++i) {
    t.ang[i] = i / 10.0;
    t.p11[i] = hg(0.8, std::cos(t.ang[i] * kPi / 180.0));
  }
  std::vector<double> chi(17);
  double ft = 0.0;
  bfit(ws, 16, t.n(), t.ang.data(), t.p11.data(), kMucut, chi.data(), ft, 2);
  EXPECT_LT(ft, -1e-3);
  EXPECT_GT(ft, -0.5);
  EXPECT_NEAR(chi[0], 1.0, 1e-14);
  // The truncated expansion times (1 - f) follows the function at 90 degrees
  // to the accuracy of a 16-order fit.
  EXPECT_NEAR(legendre_sum(chi, 0.0) * (1.0 - ft), hg(0.8, 0.0), 0.05 * hg(0.8, 0.0));
}

// Delta-M truncations of a Henyey-Greenstein function (g = 0.8, moments
// g^l): method 0 removes the fraction f = g^(N+1) and leaves the
// coefficients (2l + 1)(g^l - f)/(1 - f); method 1 removes a Gaussian peak
// inside the forward cone, whose moments fall below 1, so a larger fraction
// for the same vanishing moment of order N + 1, with low orders close to
// method 0. Neither prints anything. A method outside 0..2 names itself and
// stops.
TEST_F(Bfit, DeltaMTruncationsOfAHenyeyGreensteinFunction) {
  const double g = 0.8;
  Table t;
  t.resize(3601);
  for (int i = 0; i < 3601; ++i) {
    t.ang[i] = i / 20.0;
    t.p11[i] = hg(g, std::cos(t.ang[i] * kPi / 180.0));
  }
  for (int nstr : {8, 16}) {
    SCOPED_TRACE(nstr);
    std::vector<double> c0(nstr + 1), c1(nstr + 1);
    double f0 = 0.0, f1 = 0.0;
    std::string out = test::captured_stdout(
        [&] { bfit(ws, nstr, t.n(), t.ang.data(), t.p11.data(), kMucut, c0.data(), f0, 0); });
    EXPECT_EQ(out, "");
    const double f = std::pow(g, nstr + 1);
    EXPECT_NEAR(f0, f, 1e-5);
    for (int l = 0; l <= nstr; ++l)
      EXPECT_NEAR(c0[l], (2 * l + 1) * (std::pow(g, l) - f) / (1.0 - f), 1e-4 * (2 * l + 1)) << l;
    out = test::captured_stdout(
        [&] { bfit(ws, nstr, t.n(), t.ang.data(), t.p11.data(), kMucut, c1.data(), f1, 1); });
    EXPECT_EQ(out, "");
    EXPECT_GT(f1, f0);
    EXPECT_LT(f1, 1.0);
    EXPECT_EQ(c1[0], 1.0);
    EXPECT_NEAR(c1[1], c0[1], 0.02 * c0[1]);
  }
  std::vector<double> c(9);
  double ft = 0.0;
  const std::string out = test::captured_stdout([&] {
    EXPECT_FATAL(bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, c.data(), ft, 3),
                 "deltam should be within 0 - 2, out of bound");
  });
  EXPECT_NE(out.find("DELTAM= 3"), std::string::npos) << out;
}

// A table whose zero-order moment is off 1 by 0.002 is not normalised, so
// delta-M does not apply: both methods fall back to the least-squares fit,
// say so with the fraction, and give the fit's coefficients.
TEST_F(Bfit, DeltaMFallsBackToTheFitForAnUnnormalisedTable) {
  Table t = rayleigh_table(1801);
  for (double& v : t.p11) v *= 1.002;
  std::vector<double> fit(9), dm(9);
  double ff = 0.0, fd = 0.0;
  test::captured_stdout([&] { bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, fit.data(), ff, 2); });
  for (int method : {0, 1}) {
    const std::string out = test::captured_stdout(
        [&] { bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, dm.data(), fd, method); });
    EXPECT_NE(out.find("warning pmom(0)="), std::string::npos) << out;
    EXPECT_NE(out.find("deltam option changed, ftrunc="), std::string::npos) << out;
    EXPECT_EQ(fd, ff);
    for (int l = 0; l <= 8; ++l) EXPECT_EQ(dm[l], fit[l]) << l;
  }
}

// With method 0 the element series are the elements' own moments on their
// bases: for Rayleigh scattering gamma_2 = -(sqrt 6 / 2) D from P12 and
// delta_1 = (3/2) D D' from P44, every other order zero.
TEST_F(Bfit, DeltaMElementSeriesAreTheElementsMoments) {
  Table t = rayleigh_table(1801);
  std::vector<double> chi(9), gam(9), del(9);
  double ft = 0.0;
  const std::string out = test::captured_stdout(
      [&] { bfit(ws, 8, t.n(), t.ang.data(), t.p11.data(), kMucut, chi.data(), ft, 0); });
  EXPECT_EQ(out, "");  // a rounding-level fraction of either sign is delta-M's own
  EXPECT_NEAR(ft, 0.0, 1e-7);
  EXPECT_NEAR(chi[2], kD / 2.0, 1e-6);
  bfit_ger(ws, 1, 8, t.n(), t.ang.data(), t.p12.data(), t.p11.data(), kMucut, gam.data(), 0);
  bfit_ger(ws, 4, 8, t.n(), t.ang.data(), t.p44.data(), t.p11.data(), kMucut, del.data(), 0);
  for (int l = 0; l <= 8; ++l) {
    EXPECT_NEAR(gam[l], l == 2 ? -std::sqrt(6.0) / 2.0 * kD : 0.0, 1e-6) << l;
    EXPECT_NEAR(del[l], l == 1 ? 1.5 * kD * kDp : 0.0, 1e-6) << l;
  }
}

// ------------------------------------------- the forward-peak fallback

namespace {

// A Henyey-Greenstein table of asymmetry g: steps of 0.01 degree below 5
// degrees, 0.1 above.
Table hg_table(double g) {
  std::vector<double> deg;
  for (int i = 0; i < 500; ++i) deg.push_back(i / 100.0);
  for (int i = 50; i <= 1800; ++i) deg.push_back(i / 10.0);
  Table t;
  t.resize(deg.size());
  for (std::size_t i = 0; i < deg.size(); ++i) {
    t.ang[i] = deg[i];
    t.p11[i] = hg(g, std::cos(deg[i] * kPi / 180.0));
  }
  return t;
}

// The backscattering fraction 1/2 int_-1^0 P dmu of a Henyey-Greenstein
// function in closed form.
double hg_backscatter(double g) {
  return (1.0 - g) / (2.0 * g) * ((1.0 + g) / std::sqrt(1.0 + g * g) - 1.0);
}

}  // namespace

// The backscattering fraction and the asymmetry of a series against direct
// integrals: an isotropic function scatters half its light backward; the
// linear function 1 + 3 a mu has asymmetry a and 1/2 - 3a/4 backward; the
// full series (2l + 1) g^l of a Henyey-Greenstein function (g = 0.5, order
// 60) gives its closed-form fraction; a removed peak f scales the
// backscattering by 1 - f and adds f to the asymmetry.
TEST(SeriesMoments, BackscatteringAndAsymmetryOfASeries) {
  const double iso[1] = {1.0};
  EXPECT_DOUBLE_EQ(series_backscatter_fraction(0, iso, 0.0), 0.5);
  const double lin[2] = {1.0, 3.0 * 0.3};
  EXPECT_NEAR(series_backscatter_fraction(1, lin, 0.0), 0.5 - 0.75 * 0.3, 1e-15);
  EXPECT_NEAR(series_asymmetry(lin, 0.0), 0.3, 1e-15);
  EXPECT_NEAR(series_backscatter_fraction(1, lin, 0.2), 0.8 * (0.5 - 0.75 * 0.3), 1e-15);
  EXPECT_NEAR(series_asymmetry(lin, 0.2), 0.2 + 0.8 * 0.3, 1e-15);
  std::vector<double> chi(61);
  for (int l = 0; l <= 60; ++l) chi[l] = (2 * l + 1) * std::pow(0.5, l);
  EXPECT_NEAR(series_backscatter_fraction(60, chi.data(), 0.0), hg_backscatter(0.5), 1e-13);
}

namespace {

// The fallback of a Henyey-Greenstein table of asymmetry g at order nstr:
// the fraction removed is the table's moment of order nstr + 1 (g^(nstr+1)),
// the asymmetry and the closed-form backscattering fraction are kept, and
// the truncated function stays positive.
void expect_fallback_keeps_the_table(BfitWorkspace& ws, double g, int nstr) {
  std::vector<double> chi(nstr + 1);
  double f = 0.0;
  ASSERT_TRUE(bfit_peak_fallback(ws, nstr, chi.data(), f));
  EXPECT_NEAR(f, std::pow(g, nstr + 1), 1e-5);
  EXPECT_EQ(chi[0], 1.0);
  EXPECT_NEAR(series_asymmetry(chi.data(), f), g, 1e-6);
  const double b = hg_backscatter(g);
  EXPECT_NEAR(series_backscatter_fraction(nstr, chi.data(), f), b, 1e-5 * b);
  for (int deg = 0; deg <= 180; ++deg)
    EXPECT_GT(legendre_sum(chi, std::cos(deg * kPi / 180.0)), 0.0) << deg;
}

}  // namespace

// Forward-peaked tables (Henyey-Greenstein, g = 0.8 to 0.9) at orders too
// short for their peak, where the least-squares fit cannot put the peak
// anywhere but into its series: its fraction drops below zero and its
// asymmetry falls short of the table's (by 0.7 to 2.4 %) while its
// backscattering fraction comes out high (by 0.9 to 2.5 %). The fallback
// removes the table's moment of order N + 1 (g^(N+1)) as the peak and keeps
// the asymmetry and the closed-form backscattering fraction; the truncated
// function stays positive. The grid's own moments of the table are the
// closed forms.
TEST_F(Bfit, PeakFallbackKeepsTheAsymmetryAndBackscatteringOfAPeakedTable) {
  struct Case {
    double g;
    int nstr;
  };
  for (const Case c : {Case{0.8, 8}, Case{0.85, 12}, Case{0.9, 16}}) {
    SCOPED_TRACE(c.g);
    const int nstr = c.nstr;
    const double g = c.g, b = hg_backscatter(g);
    Table t = hg_table(g);
    std::vector<double> fit(nstr + 1);
    double f_fit = 0.0;
    bfit(ws, nstr, t.n(), t.ang.data(), t.p11.data(), kMucut, fit.data(), f_fit, 2);
    const GridTableMoments m = bfit_table_moments(ws);
    EXPECT_TRUE(m.normalised);
    EXPECT_NEAR(m.asymmetry, g, 1e-6);
    EXPECT_NEAR(m.backscatter, b, 1e-5 * b);
    // The fault the fallback mends: the fit keeps the peak.
    EXPECT_LT(f_fit, -0.1);
    EXPECT_LT(series_asymmetry(fit.data(), f_fit), (1.0 - 0.005) * g);
    EXPECT_GT(series_backscatter_fraction(nstr, fit.data(), f_fit), (1.0 + 0.005) * b);
    expect_fallback_keeps_the_table(ws, g, nstr);
  }
}

// A moderately peaked table whose moment beyond the order lies between
// 1e-3 and 1e-2 (Henyey-Greenstein, g = 0.65 at order 12: g^13 = 0.0037),
// and whose fit fraction is just below zero (-0.0074), takes the fallback
// all the same: the fraction is that moment, the asymmetry and the
// backscattering fraction are the table's.
TEST_F(Bfit, PeakFallbackTakesAPeakMomentOfAFewThousandths) {
  const double g = 0.65;
  const int nstr = 12;
  const double moment = std::pow(g, nstr + 1);
  ASSERT_GT(moment, 1e-3);
  ASSERT_LT(moment, 1e-2);
  Table t = hg_table(g);
  std::vector<double> fit(nstr + 1);
  double f_fit = 1.0;
  bfit(ws, nstr, t.n(), t.ang.data(), t.p11.data(), kMucut, fit.data(), f_fit, 2);
  EXPECT_LE(f_fit, 0.0);
  EXPECT_GT(f_fit, -0.02);
  expect_fallback_keeps_the_table(ws, g, nstr);
}

// The fallback leaves alone what it cannot or need not mend, writing
// nothing: a table without a forward peak (Rayleigh scattering: its moment
// beyond the order is zero), a table off 1 in its zero-order moment (fitted
// undivided), and an order below 3. Its table moments need the P11 of a
// preceding fit on the grid: before any fit, and after an element fit has
// replaced it, they stop.
TEST_F(Bfit, PeakFallbackRefusesTablesWithoutPeakOrNormalisation) {
  std::vector<double> chi(13, -7.0);
  double f = -7.0;
  EXPECT_FATAL(bfit_table_moments(ws), "BFIT_TABLE_MOMENTS: NO FITTING GRID, BFIT MUST BE CALLED FIRST");
  Table r = rayleigh_table(1801);
  std::vector<double> fit(13);
  double ff = 0.0;
  bfit(ws, 12, r.n(), r.ang.data(), r.p11.data(), kMucut, fit.data(), ff, 2);
  EXPECT_FALSE(bfit_peak_fallback(ws, 12, chi.data(), f));

  Table t = hg_table(0.85);
  for (double& v : t.p11) v *= 1.002;
  test::captured_stdout([&] { bfit(ws, 12, t.n(), t.ang.data(), t.p11.data(), kMucut, fit.data(), ff, 2); });
  EXPECT_FALSE(bfit_table_moments(ws).normalised);
  EXPECT_FALSE(bfit_peak_fallback(ws, 12, chi.data(), f));

  t = hg_table(0.85);
  bfit(ws, 2, t.n(), t.ang.data(), t.p11.data(), kMucut, fit.data(), ff, 2);
  EXPECT_FALSE(bfit_peak_fallback(ws, 2, chi.data(), f));
  EXPECT_EQ(f, -7.0);
  for (double c : chi) EXPECT_EQ(c, -7.0);

  bfit_ger(ws, 4, 2, t.n(), t.ang.data(), t.p11.data(), t.p11.data(), kMucut, fit.data(), 2);
  EXPECT_FATAL(bfit_table_moments(ws),
               "BFIT_TABLE_MOMENTS: THE GRID HOLDS NO PHASE FUNCTION OF A PRECEDING BFIT");
}
