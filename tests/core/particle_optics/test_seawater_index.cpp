// Refractive index of sea water: the dispersion formula up to 1100 nm, the
// near-infrared table above.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "particle_optics/seawater_index.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

double index_at(double nm, double t = 20.0, double s = 37.0) {
  double n = 0.0;
  const double ret = water_refractive_index(nm, t, s, n);
  EXPECT_EQ(ret, n) << "result and output argument differ at " << nm << " nm";
  return n;
}

struct Reference {
  double nm, t, s, n;
};

// Quan and Fry (1995), Appl. Opt. 34, 3477, evaluated by hand to eight
// digits.
TEST(SeawaterIndex, QuanFryReferenceValues) {
  const Reference cases[] = {
      {500.0, 20.0, 37.0, 1.3433416}, {1100.0, 20.0, 37.0, 1.3312603},
      {589.3, 20.0, 0.0, 1.3330044},  {589.3, 20.0, 35.0, 1.3394059},
      {440.0, 20.0, 37.0, 1.3469398}, {400.0, 20.0, 37.0, 1.3503219},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(index_at(c.nm, c.t, c.s), c.n, 5e-8) << c.nm << " nm, " << c.t << " C, S " << c.s;
}

// The sodium D line in pure water at 20 C: handbook 1.33299 - 1.33300.
TEST(SeawaterIndex, PureWaterAtSodiumLineMatchesHandbook) {
  EXPECT_NEAR(index_at(589.3, 20.0, 0.0), 1.332995, 1.5e-5);
}

// Normal dispersion through the ultraviolet, visible and near infrared;
// dissolved salt raises the index, warming lowers it.
TEST(SeawaterIndex, DispersionSalinityAndTemperatureTrends) {
  double previous = index_at(300.0);
  for (double nm = 310.0; nm <= 1100.0; nm += 10.0) {
    const double n = index_at(nm);
    EXPECT_LT(n, previous) << nm << " nm";
    previous = n;
  }
  for (double nm : {400.0, 550.0, 900.0}) {
    EXPECT_GT(index_at(nm, 20.0, 37.0), index_at(nm, 20.0, 30.0)) << nm;
    EXPECT_GT(index_at(nm, 20.0, 30.0), index_at(nm, 20.0, 0.0)) << nm;
    EXPECT_GT(index_at(nm, 5.0, 37.0), index_at(nm, 15.0, 37.0)) << nm;
    EXPECT_GT(index_at(nm, 15.0, 37.0), index_at(nm, 30.0, 37.0)) << nm;
  }
}

// 1100 nm itself takes the formula; just above it the table starts at a
// lower value, a step of about 0.0114.
TEST(SeawaterIndex, StepAbove1100nm) {
  const double at = index_at(1100.0);
  const double above = index_at(std::nextafter(1100.0, 2000.0));
  EXPECT_NEAR(at, 1.3312603, 5e-8);
  EXPECT_NEAR(above, 1.31984663, 1e-10);
  EXPECT_NEAR(at - above, 0.011414, 5e-7);
}

TEST(SeawaterIndex, TableAbove1100nmIgnoresTemperatureAndSalinity) {
  for (int i = 1; i < nwv_mrwater_lut; ++i)
    EXPECT_NEAR(index_at(wv_mrwater_lut[i]), mrwater_lut[i], 1e-12) << wv_mrwater_lut[i];
  for (double nm : {1150.0, 1550.0, 2050.0, 2300.0}) {
    const double ref = index_at(nm, 20.0, 37.0);
    EXPECT_EQ(index_at(nm, 0.0, 0.0), ref) << nm;
    EXPECT_EQ(index_at(nm, 30.0, 40.0), ref) << nm;
  }
  // Between nodes the index stays within the bracket of the neighbours
  // (the table falls monotonically).
  for (int i = 1; i + 1 < nwv_mrwater_lut; ++i) {
    const double mid = 0.5 * (wv_mrwater_lut[i] + wv_mrwater_lut[i + 1]);
    const double n = index_at(mid);
    EXPECT_LT(n, mrwater_lut[i]) << mid;
    EXPECT_GT(n, mrwater_lut[i + 1]) << mid;
  }
}

// Beyond 2250 nm: the line through the last two nodes for one table
// interval (to 2400 nm), then the end value with a warning.
TEST(SeawaterIndex, BeyondTableEnd) {
  const double slope = (mrwater_lut[13] - mrwater_lut[12]) / (2250.0 - 2100.0);
  std::string out = test::captured_stdout([&] {
    EXPECT_NEAR(index_at(2300.0), mrwater_lut[13] + 50.0 * slope, 1e-12);
    EXPECT_NEAR(index_at(2400.0), mrwater_lut[13] + 150.0 * slope, 1e-12);
  });
  EXPECT_EQ(out, "");
  out = test::captured_stdout([&] { EXPECT_EQ(index_at(2500.0), 1.28199315); });
  EXPECT_NE(out.find("Func_UVIP3P, X="), std::string::npos) << out;
  EXPECT_NE(out.find("Use nearest point approximation"), std::string::npos) << out;
}

}  // namespace
