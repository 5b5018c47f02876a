// Thermal emissivity of the sea surface.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sea_emissivity.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

// Fresnel power reflectances from air into water of real index n.
struct Reflectance {
  double rs, rp;
};
Reflectance reflectance(double n, double mu) {
  const double c = mu, s2 = 1.0 - mu * mu;
  const double ct = std::sqrt(1.0 - s2 / (n * n));
  const double rs = (c - n * ct) / (c + n * ct);
  const double rp = (n * c - ct) / (n * c + ct);
  return {rs * rs, rp * rp};
}

TEST(SeaEmissivityFlat, KirchhoffLawInIAndQ) {
  const double n = 1.33;
  const double brewster = std::cos(std::atan(n));
  std::vector<double> mu = {1.0, 0.9, 0.6, brewster, 0.3, 0.05, 0.0, -0.4, -1.0};
  std::vector<double> ei(mu.size()), eq(mu.size());
  cal_seaemis_flat(n, 0.0, static_cast<int>(mu.size()), mu.data(), ei.data(), eq.data());
  // Nadir: 1 - ((n - 1)/(n + 1))^2, unpolarised.
  EXPECT_NEAR(ei[0], 1.0 - std::pow((n - 1.0) / (n + 1.0), 2), 1e-14);
  EXPECT_NEAR(eq[0], 0.0, 1e-15);
  for (std::size_t i = 0; i + 3 < mu.size(); ++i) {
    const Reflectance r = reflectance(n, mu[i]);
    // What is not reflected is emitted; the emission is polarised in the
    // plane of emergence (Q > 0), with the difference of the reflectances.
    EXPECT_NEAR(ei[i], 1.0 - (r.rs + r.rp) / 2.0, 1e-14) << "mu " << mu[i];
    EXPECT_NEAR(eq[i], (r.rs - r.rp) / 2.0, 1e-14) << "mu " << mu[i];
    EXPECT_GE(eq[i], -1e-15);
  }
  // At the Brewster angle only the perpendicular reflection remains.
  EXPECT_NEAR(eq[3], reflectance(n, brewster).rs / 2.0, 1e-14);
  EXPECT_NEAR(eq[3], 0.038556, 1e-6);
  // Grazing emergence emits nothing; down-going directions emit nothing.
  EXPECT_NEAR(ei[6], 0.0, 1e-12);
  for (std::size_t i = 7; i < mu.size(); ++i) {
    EXPECT_EQ(ei[i], 0.0);
    EXPECT_EQ(eq[i], 0.0);
  }
}

TEST(SeaEmissivityFlat, InputThatIsNoCosineStops) {
  double ei[2], eq[2];
  for (double bad : {1.0000001, -1.5, std::numeric_limits<double>::quiet_NaN()}) {
    const double mu[2] = {0.5, bad};
    EXPECT_FATAL(cal_seaemis_flat(1.34, 0.0, 2, mu, ei, eq),
                 "input to cal_seaemis_flat is not cosine");
  }
  // No directions, nothing to check.
  cal_seaemis_flat(1.34, 0.0, 0, nullptr, ei, eq);
}

TEST(SeaEmissivityRough, WavelengthsOutsideTheTablesAreReported) {
  const double mu[3] = {1.0, 0.5, -0.2};
  for (double lam : {0.55, 2.0, 3.4999999, 13.0000001, 15.0}) {
    double eps[3] = {0.0, 0.0, 0.0};
    int outside = -1;
    cal_seaemis2(lam, 5.0, 3, mu, eps, outside);
    EXPECT_EQ(outside, 1) << lam;
    for (double e : eps) EXPECT_EQ(e, -1.0000000331813535e32) << lam;
  }
}

TEST(SeaEmissivityRough, WavelengthsInsideTheTablesNeedTheTables) {
  // Both ends belong to the tables; without them the look-up cannot answer.
  const double mu[1] = {1.0};
  double eps[1];
  int outside = -1;
  for (double lam : {3.5, 10.0, 13.0})
    EXPECT_FATAL(cal_seaemis2(lam, 5.0, 1, mu, eps, outside),
                 "ERROR: NO SEA SURFACE EMISSIVITY TABLES FOR 3.5 TO 13 MICROMETRES");
  EXPECT_EQ(outside, 0);
}

}  // namespace
