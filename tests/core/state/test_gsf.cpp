// Generalized spherical functions: start factors, the recurrence against
// independent references (Wigner d-functions, Legendre polynomials,
// orthogonality, the addition theorem), mirror symmetry, the stand-alone
// m = 0 and 2 evaluation, the entry checks and the run tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "state/gsf_tables.hpp"
#include "gsf_fixtures.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "test_support.hpp"

using namespace vrt;
using gsf_test::gauss_rule;
using gsf_test::legendre;
using gsf_test::wigner_d;

namespace {

class Gsf : public ::testing::Test {
 protected:
  void SetUp() override { rtutility::reset(); }
  void TearDown() override { rtutility::reset(); }
};

// The three families at one cosine.
struct Values {
  int l_max, m_max;
  std::vector<double> p0, pp2, pm2;
  Values(double x, int l, int m) : l_max(l), m_max(m) {
    const std::size_t n = static_cast<std::size_t>(l + 1) * (m + 1);
    p0.assign(n, -7.0);
    pp2.assign(n, -7.0);
    pm2.assign(n, -7.0);
    dmlspec(x, l, m, p0.data(), pp2.data(), pm2.data());
  }
  double d(int l, int m) const { return p0[l + (l_max + 1) * m]; }
  double plus(int l, int m) const { return pp2[l + (l_max + 1) * m]; }
  double minus(int l, int m) const { return pm2[l + (l_max + 1) * m]; }
  // P^l_m,n for n = 0, +2, -2.
  double family(int n, int l, int m) const { return n == 0 ? d(l, m) : n > 0 ? plus(l, m) : minus(l, m); }
};

}  // namespace

TEST_F(Gsf, StartFactorsAreTheFactorialRatios) {
  dmlinit(4, 100);
  // dmm0fctr(m)^2 = (2m)!/(m!)^2 and dmm2fctr(m)^2 = (2m)!/((m-2)!(m+2)!),
  // compared through log-gamma to a few units in the last place.
  for (int m = 0; m <= 100; ++m) {
    const double f0 = std::exp(0.5 * std::lgamma(2.0 * m + 1.0) - std::lgamma(m + 1.0));
    EXPECT_NEAR(rtutility::dmm0fctr(m) / f0, 1.0, 2e-13) << "m = " << m;
    if (m >= 2) {
      const double f2 = std::exp(0.5 * (std::lgamma(2.0 * m + 1.0) - std::lgamma(m - 1.0) -
                                        std::lgamma(m + 3.0)));
      EXPECT_NEAR(rtutility::dmm2fctr(m) / f2, 1.0, 2e-13) << "m = " << m;
    }
  }
  EXPECT_EQ(rtutility::dmm0fctr(0), 1.0);
  EXPECT_EQ(rtutility::dmm0fctr(1), std::sqrt(2.0));
  EXPECT_EQ(rtutility::dmm2fctr(0), 1.0);
  EXPECT_EQ(rtutility::dmm2fctr(1), 1.0);
  EXPECT_EQ(rtutility::dmm2fctr(2), 1.0);
  // The product form leaves dmm2fctr(3) two units in the last place above
  // sqrt(6), and dmm0fctr(2) exactly at the constant of the stand-alone
  // evaluation.
  EXPECT_EQ(rtutility::dmm2fctr(3), 2.4494897427831788);
  EXPECT_NEAR(rtutility::dmm2fctr(3) - std::sqrt(6.0), 8.9e-16, 1e-17);
  EXPECT_EQ(rtutility::dmm0fctr(2), 2.449489742783178);
  // Recurrence tables.
  EXPECT_EQ(rtutility::coef5(2), 0.0);
  EXPECT_EQ(rtutility::coef6(1), 0.0);
  EXPECT_EQ(rtutility::coef5(3), 4.0 * std::sqrt(5.0));
  EXPECT_EQ(rtutility::coef6(2), 2.0 * std::sqrt(5.0));
  EXPECT_EQ(rtutility::coef4(4), 20.0);
}

TEST_F(Gsf, StartFactorTablesOfOrderZeroStayInBounds) {
  dmlinit(2, 0);
  EXPECT_EQ(rtutility::dmm0fctr.ubound(1), 0);
  EXPECT_EQ(rtutility::dmm0fctr(0), 1.0);
  EXPECT_EQ(rtutility::dmm2fctr(0), 1.0);
  Values v(0.3, 2, 0);
  EXPECT_NEAR(v.d(2, 0), (3 * 0.09 - 1) / 2, 1e-16);
}

TEST_F(Gsf, MatchesWignerFunctionsForEveryFamily) {
  // The sign convention of every family and Fourier order, against the
  // explicit sum of the Wigner d-functions.
  const int L = 16, M = 8;
  dmlinit(L, M);
  for (double x : {-1.0, -0.93, -0.5, -0.0712, 0.0, 0.25, 0.6, 0.97, 1.0}) {
    const Values v(x, L, M);
    for (int m = 0; m <= M; ++m)
      for (int l = 0; l <= L; ++l)
        for (int n : {0, 2, -2}) {
          const double ref = static_cast<double>(wigner_d(l, m, n, x));
          EXPECT_NEAR(v.family(n, l, m), ref, 2e-13)
              << "x = " << x << " l = " << l << " m = " << m << " n = " << n;
        }
  }
}

TEST_F(Gsf, ClosedFormsOfLowOrders) {
  dmlinit(6, 3);
  const double c = std::sqrt(6.0) / 4.0;
  for (double x : {-1.0, -0.77, -0.2, 0.0, 0.35, 0.9, 1.0}) {
    const Values v(x, 6, 3);
    const double q = 1.0 - x * x;
    EXPECT_EQ(v.d(0, 0), 1.0);
    EXPECT_NEAR(v.d(1, 0), x, 1e-16);
    EXPECT_NEAR(v.d(2, 0), (3 * x * x - 1) / 2, 2e-16);
    EXPECT_NEAR(v.d(3, 0), (5 * x * x * x - 3 * x) / 2, 4e-16);
    EXPECT_NEAR(v.d(1, 1), -std::sqrt(q / 2), 2e-16);
    EXPECT_NEAR(v.plus(2, 2), (1 + x) * (1 + x) / 4, 2e-16);
    EXPECT_NEAR(v.minus(2, 2), (1 - x) * (1 - x) / 4, 2e-16);
    EXPECT_NEAR(v.d(2, 2), c * q, 2e-16);
    EXPECT_NEAR(v.plus(2, 0), c * q, 2e-16);
    EXPECT_NEAR(v.minus(2, 0), c * q, 2e-16);
    // Below the diagonal and below |n| everything is zero.
    EXPECT_EQ(v.d(1, 2), 0.0);
    EXPECT_EQ(v.plus(1, 0), 0.0);
    EXPECT_EQ(v.minus(1, 1), 0.0);
    EXPECT_EQ(v.plus(2, 3), 0.0);
  }
}

TEST_F(Gsf, ValuesAtThePoles) {
  const int L = 30;
  dmlinit(L, 4);
  const Values up(1.0, L, 4), down(-1.0, L, 4);
  // Two values of the recurrence in its own evaluation order.
  EXPECT_EQ(up.plus(8, 2), 0.9999999999999989);
  EXPECT_EQ(down.minus(6, 2), 0.9999999999999999);
  for (int l = 0; l <= L; ++l) {
    const double sign = (l % 2 == 0) ? 1.0 : -1.0;
    EXPECT_EQ(up.d(l, 0), 1.0);
    EXPECT_EQ(down.d(l, 0), sign);
    for (int m = 1; m <= std::min(l, 4); ++m) {
      EXPECT_EQ(up.d(l, m), 0.0);
      EXPECT_EQ(down.d(l, m), 0.0);
    }
    if (l >= 2) {
      // The recurrence loses about one unit in the last place per order here.
      EXPECT_NEAR(up.plus(l, 2), 1.0, 1e-15 * l) << l;
      EXPECT_EQ(up.minus(l, 2), 0.0) << l;
      EXPECT_EQ(down.plus(l, 2), 0.0) << l;
      EXPECT_NEAR(down.minus(l, 2), sign, 1e-15 * l) << l;
    }
  }
}

TEST_F(Gsf, OrthonormalOnGaussRule) {
  const int L = 40, M = 3, N = 64;
  std::vector<double> x, w;
  gauss_rule(N, x, w);
  dmlinit(L, M);
  std::vector<Values> at;
  for (int i = 0; i < N; ++i) at.emplace_back(x[i], L, M);
  double worst = 0.0;
  for (int n : {0, 2, -2})
    for (int m = 0; m <= M; ++m) {
      const int l0 = std::max(m, std::abs(n));
      for (int l = l0; l <= L; ++l)
        for (int k = l0; k <= L; ++k) {
          double s = 0.0;
          for (int i = 0; i < N; ++i) s += w[i] * at[i].family(n, l, m) * at[i].family(n, k, m);
          const double expect = (l == k) ? 2.0 / (2 * l + 1) : 0.0;
          worst = std::max(worst, std::fabs(s - expect));
          ASSERT_NEAR(s, expect, 5e-14) << "n = " << n << " m = " << m << " l = " << l << " k = " << k;
        }
    }
  RecordProperty("worst_orthonormality_error", std::to_string(worst));
}

TEST_F(Gsf, MirrorSymmetryIsExact) {
  // P^l_m,n(-x) = (-1)^(l+m) P^l_m,-n(x), bit for bit: the recurrences only
  // change sign under x -> -x.
  const int L = 40, M = 40;
  dmlinit(L, M);
  for (double x : {0.0, 0.013, 0.2, 0.5, 0.7071067811865476, 0.83, 0.999, 1.0}) {
    const Values a(x, L, M), b(-x, L, M);
    for (int m = 0; m <= M; ++m)
      for (int l = m; l <= L; ++l) {
        const double s = ((l + m) % 2 == 0) ? 1.0 : -1.0;
        ASSERT_EQ(b.d(l, m), s * a.d(l, m)) << x << " " << l << " " << m;
        ASSERT_EQ(b.plus(l, m), s * a.minus(l, m)) << x << " " << l << " " << m;
        ASSERT_EQ(b.minus(l, m), s * a.plus(l, m)) << x << " " << l << " " << m;
      }
  }
}

TEST_F(Gsf, AdditionTheorem) {
  // sum_m (2 - delta_m0) P^l_m,0(u) P^l_m,0(v) cos(m phi) = P_l(cos Theta),
  // the sum taken in long double so that only the rounding of the functions
  // themselves shows (up to 1.6e-15 next to the pole, u = 0.999, at l ~ 40).
  const int L = 40;
  dmlinit(L, L);
  const double pairs[][3] = {{0.3, -0.6, 0.7}, {-0.95, -0.2, 2.5}, {0.999, 0.01, 1.3},
                             {-1.0, 0.4, 0.9}, {0.5, 0.5, 3.14159}, {0.0, 0.0, 0.4}};
  for (const auto& pr : pairs) {
    const double u = pr[0], v = pr[1], phi = pr[2];
    const Values a(u, L, L), b(v, L, L);
    const long double ct = (long double)u * v + std::sqrt(1.0L - (long double)u * u) *
                                                    std::sqrt(1.0L - (long double)v * v) *
                                                    std::cos((long double)phi);
    for (int l = 0; l <= L; ++l) {
      long double s = 0.0L;
      for (int m = 0; m <= l; ++m)
        s += (m == 0 ? 1.0L : 2.0L) * a.d(l, m) * b.d(l, m) * std::cos(m * (long double)phi);
      EXPECT_NEAR(static_cast<double>(s), static_cast<double>(legendre(l, ct)), 2e-15)
          << u << " " << v << " " << l;
    }
  }
}

TEST_F(Gsf, ColumnsAboveTheExpansionOrderAreZero) {
  dmlinit(3, 6);
  const Values v(0.4, 3, 6);
  for (int m = 4; m <= 6; ++m)
    for (int l = 0; l <= 3; ++l) {
      EXPECT_EQ(v.d(l, m), 0.0);
      EXPECT_EQ(v.plus(l, m), 0.0);
      EXPECT_EQ(v.minus(l, m), 0.0);
    }
  EXPECT_NEAR(v.d(3, 3), static_cast<double>(wigner_d(3, 3, 0, 0.4)), 1e-15);
}

TEST_F(Gsf, StandAloneEvaluationEqualsTheTables) {
  // getdmllocal keeps no state and gives dmlspec(x, L, 2) bit for bit.
  for (int L : {2, 3, 10, 57, 300}) {
    for (double x : {-1.0, -0.81, -0.3, 0.0, 0.123, 0.6, 0.9961946980917455, 1.0}) {
      std::vector<double> d00(L + 1, -9.0), d20(L + 1, -9.0), hs(L + 1, -9.0), hd(L + 1, -9.0);
      getdmllocal(x, L, d00.data(), d20.data(), hs.data(), hd.data());
      EXPECT_FALSE(rtutility::coef1.allocated());
      dmlinit(L, 2);
      const Values v(x, L, 2);
      for (int l = 0; l <= L; ++l) {
        ASSERT_EQ(d00[l], v.d(l, 0)) << L << " " << x << " " << l;
        ASSERT_EQ(d20[l], v.d(l, 2)) << L << " " << x << " " << l;
        ASSERT_EQ(hs[l], (v.plus(l, 2) + v.minus(l, 2)) / 2.0) << L << " " << x << " " << l;
        ASSERT_EQ(hd[l], (v.plus(l, 2) - v.minus(l, 2)) / 2.0) << L << " " << x << " " << l;
      }
      rtutility::reset();
    }
  }
}

TEST_F(Gsf, EightCosinesAtOnceEqualEachAlone) {
  // getdmllocal8 gives every cosine of its block the bits of getdmllocal,
  // for full and short blocks (the lanes past the count are not read), and
  // stops on a cosine outside [-1, 1] in any lane.
  const double xs[] = {-1.0, -0.81, -0.3, 0.0, 0.123, 0.6, 0.9961946980917455, 1.0,
                       -0.9999, 1e-9, 0.5, -0.5};
  for (int L : {2, 3, 11, 57}) {
    for (int first : {0, 4}) {
      for (int nb : {1, 3, 8}) {
        const std::size_t n8 = 8 * static_cast<std::size_t>(L + 1);
        std::vector<double> d00(n8, -9.0), d20(n8, -9.0), hs(n8, -9.0), hd(n8, -9.0);
        getdmllocal8(xs + first, nb, L, d00.data(), d20.data(), hs.data(), hd.data());
        for (int b = 0; b < nb; ++b) {
          std::vector<double> a(L + 1), c(L + 1), p(L + 1), q(L + 1);
          getdmllocal(xs[first + b], L, a.data(), c.data(), p.data(), q.data());
          for (int l = 0; l <= L; ++l) {
            const std::size_t at = 8 * static_cast<std::size_t>(l) + b;
            ASSERT_EQ(d00[at], a[l]) << L << " " << xs[first + b] << " " << l;
            ASSERT_EQ(d20[at], c[l]) << L << " " << xs[first + b] << " " << l;
            ASSERT_EQ(hs[at], p[l]) << L << " " << xs[first + b] << " " << l;
            ASSERT_EQ(hd[at], q[l]) << L << " " << xs[first + b] << " " << l;
          }
        }
      }
    }
  }
  std::vector<double> a(64), b(64), c(64), d(64);
  const double bad[] = {0.2, 1.0000000000000002, 0.3};
  EXPECT_FATAL(getdmllocal8(bad, 3, 4, a.data(), b.data(), c.data(), d.data()),
               "COSINE OUTSIDE [-1, 1] IN GETDMLLOCAL: 1.0000000000000002");
  EXPECT_FATAL(getdmllocal8(bad, 9, 4, a.data(), b.data(), c.data(), d.data()),
               "GETDMLLOCAL8 TAKES 1 TO 8 COSINES (9)");
}

TEST_F(Gsf, EntryChecks) {
  std::vector<double> a(64), b(64), c(64), d(64);
  EXPECT_FATAL(getdmllocal(0.5, 1, a.data(), b.data(), c.data(), d.data()),
               "GETDMLLOCAL NEEDS EXPANSION ORDER L >= 2 (L = 1)");
  EXPECT_FATAL(getdmllocal(1.0000000000000002, 4, a.data(), b.data(), c.data(), d.data()),
               "COSINE OUTSIDE [-1, 1] IN GETDMLLOCAL: 1.0000000000000002");
  EXPECT_FATAL(getdmllocal(std::nan(""), 4, a.data(), b.data(), c.data(), d.data()),
               "COSINE OUTSIDE [-1, 1] IN GETDMLLOCAL: nan");
  // No tables yet.
  EXPECT_FATAL(dmlspec(0.5, 4, 2, a.data(), b.data(), c.data()),
               "DMLSPEC NEEDS THE RECURRENCE TABLES OF DMLINIT UP TO L = 4, M = 2");
  dmlinit(4, 2);
  EXPECT_FATAL(dmlspec(0.5, 1, 0, a.data(), b.data(), c.data()),
               "DMLSPEC NEEDS EXPANSION ORDER L >= 2 AND FOURIER ORDER M >= 0 (L = 1, M = 0)");
  EXPECT_FATAL(dmlspec(0.5, 4, -1, a.data(), b.data(), c.data()),
               "DMLSPEC NEEDS EXPANSION ORDER L >= 2 AND FOURIER ORDER M >= 0 (L = 4, M = -1)");
  EXPECT_FATAL(dmlspec(-1.5, 4, 2, a.data(), b.data(), c.data()),
               "COSINE OUTSIDE [-1, 1] IN DMLSPEC: -1.5");
  // Tables too short for the orders asked.
  EXPECT_FATAL(dmlspec(0.5, 6, 2, a.data(), b.data(), c.data()),
               "DMLSPEC NEEDS THE RECURRENCE TABLES OF DMLINIT UP TO L = 6, M = 2");
  EXPECT_FATAL(dmlspec(0.5, 4, 3, a.data(), b.data(), c.data()),
               "DMLSPEC NEEDS THE RECURRENCE TABLES OF DMLINIT UP TO L = 4, M = 3");
  // Orders up to L need tables up to L - 1 only; start factors up to min(M, L).
  rtutility::reset();
  dmlinit(4, 5);
  dmlspec(0.5, 5, 7, std::vector<double>(48).data(), std::vector<double>(48).data(),
          std::vector<double>(48).data());
  EXPECT_FATAL(dmlinit(4, 2), "Attempting to allocate already allocated variable 'dmm0fctr'");
  rtutility::reset();
  EXPECT_FATAL(dmlinit(-1, 2), "DMLINIT NEEDS ORDERS L >= 0 AND M >= 0 (L = -1, M = 2)");
}
