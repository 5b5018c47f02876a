// Exponentially scaled modified Bessel functions exp(-|x|) I_n(x).
#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_bessel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/bessel.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

constexpr double pi = 3.141592653589793;

// Abramowitz and Stegun, Table 9.8, and I_0(1), I_1(1) to 17 digits.
TEST(ScaledBessel, ClosedValues) {
  const double e1 = std::exp(-1.0);
  EXPECT_NEAR(besei0(1.0), 1.2660658777520082 * e1, 2e-16);
  EXPECT_NEAR(besei1(1.0), 0.5651591039924851 * e1, 2e-16);
  EXPECT_NEAR(besei0(10.0), 0.1278333372, 1e-10);
  // Higher orders through the downward recurrence: I_2(1) = 0.1357476697670383.
  EXPECT_NEAR(expbessi(2, 1.0), 0.1357476697670383 * e1, 1e-15);
  EXPECT_NEAR(expbessi(5, 3.0), 0.00454090314, 1e-11);
  EXPECT_NEAR(expbessi(3, -2.0), -0.0287912226, 1e-10);
}

TEST(ScaledBessel, ZeroArgumentAndParity) {
  EXPECT_EQ(besei0(0.0), 1.0);
  EXPECT_EQ(besei1(0.0), 0.0);
  EXPECT_EQ(expbessi(0, 0.0), 1.0);
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(expbessi(n, 0.0), 0.0) << n;
  for (double x : {1e-6, 0.3, 2.0, 17.5, 400.0, 2.5e4}) {
    EXPECT_EQ(besei0(-x), besei0(x)) << x;
    EXPECT_EQ(besei1(-x), -besei1(x)) << x;
    for (int n : {2, 3, 8, 33}) {
      const double s = n % 2 == 0 ? 1.0 : -1.0;
      EXPECT_EQ(expbessi(n, -x), s * expbessi(n, x)) << n << " " << x;
    }
  }
}

// exp(-x) I_n(x) -> (1 / sqrt(2 pi x)) (1 - (4n^2 - 1)/(8x)
// + (4n^2 - 1)(4n^2 - 9)/(2! (8x)^2) - ...) for large x.
TEST(ScaledBessel, LargeArgumentAsymptote) {
  for (double x : {1e4, 1e5, 1e6}) {
    for (int n : {0, 1, 2, 5}) {
      const double mu = 4.0 * n * n;
      const double z = 8.0 * x;
      const double series = 1.0 - (mu - 1.0) / z + (mu - 1.0) * (mu - 9.0) / (2.0 * z * z) -
                            (mu - 1.0) * (mu - 9.0) * (mu - 25.0) / (6.0 * z * z * z);
      const double expected = series / std::sqrt(2.0 * pi * x);
      EXPECT_NEAR(expbessi(n, x) / expected, 1.0, 1e-12) << n << " " << x;
    }
  }
}

// The recurrence against GSL's scaled functions of every order at moderate
// arguments, and against 40-digit values (computed independently in
// multiple precision) at the arguments of the most strongly peaked kernels
// of a calm sea, where GSL's own asymptotic branch is good to about 1e-9
// only.
TEST(ScaledBessel, RecurrenceMatchesIndependentValues) {
  gsl_error_handler_t* previous = gsl_set_error_handler_off();
  for (double x : {1e-3, 0.1, 1.0, 7.5, 46.0, 300.0})
    for (int n = 0; n <= 200; n += (n < 10 ? 1 : 7)) {
      gsl_sf_result ref;
      if (gsl_sf_bessel_In_scaled_e(n, x, &ref) != GSL_SUCCESS || ref.val < 1e-290) continue;
      EXPECT_NEAR(expbessi(n, x) / ref.val, 1.0, 1e-13) << n << " " << x;
    }
  gsl_set_error_handler(previous);

  struct Case {
    int n;
    double x, value;
  };
  const Case cases[] = {
      {2, 1000.0, 0.01259201859537739932678},   {3, 1000.0, 0.01256056218254711987293},
      {7, 1000.0, 0.01231172432957436980433},   {20, 1000.0, 0.01032915775847519437104},
      {60, 1000.0, 0.00208486526233893485252},  {150, 1000.0, 1.666605199489706190184e-7},
      {2, 2000.0, 0.008912259328736726036301},  {3, 2000.0, 0.008901123184286763339638},
      {7, 2000.0, 0.008812533592123738183011},  {20, 2000.0, 0.008072020741803094997082},
      {60, 2000.0, 0.003626509055243721567265}, {150, 2000.0, 0.00003221436672658647509472},
      {2, 1e4, 0.003988674819965535373908},     {3, 1e4, 0.00398767772605567605033},
      {7, 1e4, 0.003979709943015456588408},     {20, 1e4, 0.003910471938021145319111},
      {60, 1e4, 0.003332259490573083128042},    {150, 1e4, 0.001295146612430129336599},
      {2, 1e5, 0.001261542606746174330555},     {3, 1e5, 0.001261511068417547280367},
      {7, 1e5, 0.001261258790171252679283},     {20, 1e5, 0.001259047211173034751407},
      {60, 1e5, 0.001239062659289561960763},    {150, 1e5, 0.001127333062861969719626}};
  for (const Case& c : cases)
    EXPECT_NEAR(expbessi(c.n, c.x) / c.value, 1.0, 1e-14) << c.n << " " << c.x;
}

// The Fourier series of the Cox-Munk azimuth factor:
// exp(N (cos phi - 1)) = E_0 + 2 sum_k E_k cos(k phi), E_k = exp(-N) I_k(N).
TEST(ScaledBessel, RebuildsTheExponentialSeries) {
  for (double n_coef : {0.4, 12.0, 46.051701859880914, 3000.0}) {
    std::vector<double> e(801);
    for (int k = 0; k <= 800; ++k) e[static_cast<size_t>(k)] = expbessi(k, n_coef);
    for (double phi : {0.0, 0.01, 0.3, 1.7, pi}) {
      double s = e[0];
      for (int k = 1; k <= 800; ++k) s += 2.0 * e[static_cast<size_t>(k)] * std::cos(k * phi);
      EXPECT_NEAR(s, std::exp(n_coef * (std::cos(phi) - 1.0)), 1e-12)
          << "N = " << n_coef << ", phi = " << phi;
    }
  }
}

// The row of all orders from one downward pass agrees with the function of
// each order (own start per order) to rounding, at the arguments of calm and
// rough seas, with the odd orders odd in x and exact zeros at x = 0.
TEST(ScaledBessel, RowOfAllOrdersMatchesEachOrder) {
  for (int kmax : {0, 1, 2, 9, 328}) {
    std::vector<double> row(static_cast<size_t>(kmax) + 1);
    for (double x : {0.0, 1e-3, 0.4, -2.0, 7.5, 46.0, -300.0, 3000.0, 2.5e4, 1e5}) {
      expbessi_row(kmax, x, row.data());
      for (int k = 0; k <= kmax; ++k) {
        const double each = expbessi(k, x);
        if (k <= 1 || x == 0.0 || each == 0.0)
          EXPECT_EQ(row[static_cast<size_t>(k)], each) << kmax << " " << k << " " << x;
        else
          EXPECT_NEAR(row[static_cast<size_t>(k)] / each, 1.0, 1e-13) << kmax << " " << k << " " << x;
      }
    }
  }
  double one;
  EXPECT_FATAL(expbessi_row(-1, 1.0, &one), "ERROR: EXPBESSI NEEDS AN ORDER N >= 0 (N = -1)");
}

TEST(ScaledBessel, BadArgumentsStop) {
  EXPECT_FATAL(expbessi(-1, 1.0), "ERROR: EXPBESSI NEEDS AN ORDER N >= 0 (N = -1)");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(test::fatal_message([&] { besei0(nan); }).rfind("ERROR: BESEI0 NEEDS A FINITE ARGUMENT", 0), 0u);
  EXPECT_EQ(test::fatal_message([&] { expbessi(4, std::numeric_limits<double>::infinity()); })
                .rfind("ERROR: EXPBESSI NEEDS A FINITE ARGUMENT", 0),
            0u);
  EXPECT_EQ(test::fatal_message([&] { expbessi(3, 1e300); })
                .rfind("ERROR: EXPBESSI ARGUMENT TOO LARGE", 0),
            0u);
}

}  // namespace
