// The Stokes vectors light can have: a radiance that is not negative and a
// degree of polarisation of at most 1, with the rounding of fields that are
// zero up to rounding and of strongly polarised light allowed for; the worst
// vector of a field is named with its place and the count of the others.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/stokes_check.hpp"

namespace {

using vrt::driver::impossible_stokes;
using vrt::driver::StokesFault;

// A band's scale E0/pi for a sun of 1500 W m-2 um-1 at the top.
const double S = 1500.0 / 3.141592653589793;

TEST(StokesCheck, RefusesOnlyWhatNoLightHas) {
  struct Case {
    const char* what;
    double i, q, u, v;
    bool refused;
    bool small = false;  // refused, but zero within 1e-7 S: a warning
  };
  const Case cases[] = {
      {"unpolarised", 50.0, 0.0, 0.0, 0.0, false},
      {"no light at all", 0.0, 0.0, 0.0, 0.0, false},
      {"fully polarised", 50.0, 30.0, 40.0, 0.0, false},
      {"fully polarised, circularly", 50.0, 0.0, 0.0, -50.0, false},
      {"polarised beyond 1 by the rounding of single precision", 50.0, 50.0 * (1.0 + 1e-7), 0.0, 0.0,
       false},
      {"a degree of polarisation of 1.0024", 0.2078, -0.2083, 0.0, 0.0, true},
      {"a degree of polarisation of 1.04 in three components", 50.0, 30.0, 30.0, 30.0, true},
      {"zero up to rounding below a saturated band", -1e-14, 3e-15, 0.0, 0.0, false},
      {"zero up to rounding, far below", -1e-33, 1e-33, -1e-33, 0.0, false},
      {"the sums' rounding of terms of order S", -1e-13 * S, 0.0, 0.0, 0.0, false},
      {"negative by 1.5e-9 S", -1.5e-9 * S, 0.0, 0.0, 0.0, true, true},
      {"zero within the accuracy (under the sea deep in a water band, 16 streams)", -9.354e-7,
       -3.803e-7, 0.0, 0.0, true, true},
      {"negative by 2e-7 S", -2e-7 * S, 0.0, 0.0, 0.0, true},
      {"polarised beyond 1 in a field zero within 1e-7 S", 5e-8 * S, 6e-8 * S, 0.0, 0.0, true, true},
      {"negative (2 streams over the sea)", -0.06888, 0.05205, 0.0, 0.0, true},
      {"negative (4 streams over land)", -1.12, 0.0, 0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StokesFault f = impossible_stokes(1, 1, 1, S, [&](int, int, int, int s) {
      return s == 1 ? c.i : s == 2 ? c.q : s == 3 ? c.u : c.v;
    });
    EXPECT_EQ(f.found, c.refused);
    EXPECT_EQ(f.small, c.small);
    EXPECT_EQ(f.count, c.refused ? 1 : 0);
  }
}

// Of a field of 3 levels x 4 view cosines x 3 azimuths with five refused
// vectors, the worst (against the scale) of those not zero within 1e-7 S is
// named, where it lies and what it holds, and the others are counted.
TEST(StokesCheck, NamesTheWorstVectorItsPlaceAndTheOthers) {
  const int ndet = 3, nmu = 4, nphi = 3;
  std::vector<double> field(static_cast<std::size_t>(ndet * nmu * nphi * 4), 0.0);
  auto at = [&](int d, int m, int p, int s) -> double& {
    return field[static_cast<std::size_t>((d - 1) + ndet * ((m - 1) + nmu * ((p - 1) + nphi * (s - 1))))];
  };
  for (int d = 1; d <= ndet; ++d)
    for (int m = 1; m <= nmu; ++m)
      for (int p = 1; p <= nphi; ++p) {
        at(d, m, p, 1) = 10.0 * d + m;
        at(d, m, p, 2) = 0.3 * at(d, m, p, 1);
      }
  at(1, 3, 1, 1) = -0.5;                     // negative at the top
  at(1, 3, 1, 2) = 0.0;
  at(3, 2, 3, 2) = -1.01 * at(3, 2, 3, 1);   // 0.32 beyond I = 32
  at(2, 4, 2, 1) = -0.1;
  at(2, 4, 2, 2) = 0.0;
  at(2, 1, 1, 1) = -1e-5;  // zero within 1e-7 S, and worse against S
  at(2, 1, 1, 2) = 0.0;
  at(2, 1, 2, 1) = 0.0;    // zero within 1e-7 S, and worse against S
  at(2, 1, 2, 2) = 3e-5;
  const StokesFault f =
      impossible_stokes(ndet, nmu, nphi, S, [&](int d, int m, int p, int s) { return at(d, m, p, s); });
  ASSERT_TRUE(f.found);
  EXPECT_FALSE(f.small);
  EXPECT_EQ(f.count, 5);
  EXPECT_EQ(f.detector, 1);
  EXPECT_EQ(f.mu, 3);
  EXPECT_EQ(f.phi, 1);
  EXPECT_EQ(f.i, -0.5);
  EXPECT_EQ(f.scale, S);
  // The view cosines and azimuths of four zeniths and three azimuths.
  const double pi = std::acos(-1.0);
  const double mu[] = {1.0, std::cos(pi / 4), std::cos(3 * pi / 4), -1.0};
  const double phi[] = {0.0, pi / 2, pi};
  EXPECT_EQ(vrt::driver::stokes_fault_text(f, mu, phi),
            "AT THE TOP OF THE ATMOSPHERE (TOA), VIEW ZENITH 135 DEGREES, AZIMUTH 0 DEGREES, THE "
            "RADIANCE IS NEGATIVE (I = -0.5, Q = 0, U = 0, V = 0 W M-2 UM-1 SR-1; I - |(Q, U, V)| = "
            "-0.001047 TIMES THE RADIANCE E0/PI OF A WHITE GROUND UNDER THE BAND'S SUN), AND IN 4 "
            "MORE DIRECTIONS OR LEVELS");
  // Without the negative radiances the degree of polarisation is named.
  at(1, 3, 1, 1) = 31.0;
  at(2, 4, 2, 1) = 24.0;
  const StokesFault g =
      impossible_stokes(ndet, nmu, nphi, S, [&](int d, int m, int p, int s) { return at(d, m, p, s); });
  ASSERT_TRUE(g.found);
  EXPECT_FALSE(g.small);
  EXPECT_EQ(g.count, 3);
  const std::string text = vrt::driver::stokes_fault_text(g, mu, phi);
  EXPECT_EQ(text.substr(0, text.find(", U = ")),
            "AT THE BOTTOM OF THE ATMOSPHERE (BOA), VIEW ZENITH 45 DEGREES, AZIMUTH 180 DEGREES, THE "
            "DEGREE OF POLARISATION IS 1.01 (I = 32, Q = -32.32");
  // Left with the small ones, the worst of them is named, as small.
  at(3, 2, 3, 2) = 0.0;
  const StokesFault h =
      impossible_stokes(ndet, nmu, nphi, S, [&](int d, int m, int p, int s) { return at(d, m, p, s); });
  ASSERT_TRUE(h.found);
  EXPECT_TRUE(h.small);
  EXPECT_EQ(h.count, 2);
  EXPECT_EQ(h.detector, 2);
  EXPECT_EQ(h.mu, 1);
  EXPECT_EQ(h.phi, 2);
}

}  // namespace
