// The water's truncated series against the streams of a run: the discrete
// scattering rate on the streams, the error it brings to many scatterings,
// and the WARNING lines of a band, on small water columns built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "particle_setup/phase_truncation.hpp"
#include "scene/series_warnings.hpp"
#include "state/stream_layout.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
using vrt::FArray;

double hg(double g, double mu) { return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5); }

// The full Legendre series (2l + 1) g^l of a Henyey-Greenstein function.
std::vector<double> hg_series(double g, int L) {
  std::vector<double> b(static_cast<std::size_t>(L) + 1);
  for (int l = 0; l <= L; ++l) b[static_cast<std::size_t>(l)] = (2 * l + 1) * std::pow(g, l);
  return b;
}

void ocean_streams(int na, int no, FArray<double, 1>& x, FArray<double, 1>& w) {
  FArray<double, 1> xa("xa"), wa("wa");
  vrt::vertical_gauss_streams((na - 2) / 2, xa, wa);
  vrt::refracted_ocean_streams(xa, wa, na, no, 1.34, x, w);
}

// An isotropic function scatters all it receives on a Gauss stream set, and
// a Gauss quadrature exact to the series' degree keeps a series of order 12
// exact too; the refracted images integrate a constant only to 2e-7 (their
// weights carry the Jacobian of refraction). Under 12 atmosphere streams,
// 16 ocean streams leave two streams to the cone of total internal
// reflection and the order-12 series of a peaked function gains light
// there; with 24 ocean streams the same series is held.
TEST(DiscreteScattering, RateIsOneWhereTheStreamsHoldTheSeries) {
  const std::vector<double> iso{1.0};
  const std::vector<double> peaked = hg_series(0.85, 12);
  FArray<double, 1> xa("xa"), wa("wa");
  vrt::vertical_gauss_streams(7, xa, wa);  // exact to degree 13 in each hemisphere
  EXPECT_NEAR(vrt::discrete_scattering_eigenvalue(iso.data(), 0, xa, wa), 1.0, 1e-14);
  EXPECT_NEAR(vrt::discrete_scattering_eigenvalue(peaked.data(), 12, xa, wa), 1.0, 1e-12);
  FArray<double, 1> x16("x"), w16("w"), x24("x"), w24("w");
  ocean_streams(12, 16, x16, w16);
  ocean_streams(12, 24, x24, w24);
  EXPECT_NEAR(vrt::discrete_scattering_eigenvalue(iso.data(), 0, x16, w16), 1.0, 2e-7);
  EXPECT_GT(std::fabs(vrt::discrete_scattering_eigenvalue(peaked.data(), 12, x16, w16) - 1.0), 0.005);
  EXPECT_NEAR(vrt::discrete_scattering_eigenvalue(peaked.data(), 12, x24, w24), 1.0, 1e-4);
}

// The error of all orders of scattering on the streams: none where the
// streams integrate the series exactly; for an isotropic phase function on
// streams whose hemispheres weigh r instead of 1 each order carries a r
// times the previous one, so the error is (1 - a) r / (1 - a r) - 1; the
// peaked series of order 12 errs by tens of per cent at albedo 0.98 on 16
// ocean streams and holds within 1 % on 20; and once a times the discrete
// rate reaches 1 the orders grow without bound.
TEST(DiscreteScattering, ErrorOfAllOrdersOfScatteringOnTheStreams) {
  const double mu_t = 0.9278;
  const std::vector<double> iso{1.0};
  const std::vector<double> peaked = hg_series(0.85, 12);
  FArray<double, 1> xa("xa"), wa("wa");
  vrt::vertical_gauss_streams(7, xa, wa);
  EXPECT_NEAR(vrt::scattering_error_on_streams(peaked.data(), 12, xa, wa, 0.98, mu_t), 0.0, 1e-10);
  FArray<double, 1> x16("x"), w16("w"), x20("x"), w20("w");
  ocean_streams(12, 16, x16, w16);
  ocean_streams(12, 20, x20, w20);
  double r = 0.0;
  for (long i = 1; i <= 8; ++i) r += w16(i);
  for (double a : {0.3, 0.98}) {
    EXPECT_NEAR(vrt::scattering_error_on_streams(iso.data(), 0, x16, w16, a, mu_t),
                (1.0 - a) * r / (1.0 - a * r) - 1.0, 1e-12)
        << a;
  }
  EXPECT_GT(vrt::scattering_error_on_streams(peaked.data(), 12, x16, w16, 0.98, mu_t), 0.2);
  EXPECT_LT(std::fabs(vrt::scattering_error_on_streams(peaked.data(), 12, x20, w20, 0.98, mu_t)), 0.01);
  const double rate = vrt::discrete_scattering_eigenvalue(peaked.data(), 12, x16, w16);
  ASSERT_GT(rate, 1.0);
  EXPECT_TRUE(std::isinf(vrt::scattering_error_on_streams(peaked.data(), 12, x16, w16, 1.0 / rate, mu_t)));
}

// A water column built by hand: one atmosphere slot, then the sea-surface
// row (the water's index in column 3), the detector row, nocean layers of
// unscaled albedo omega sharing slot 2, whose table is given; the slot is
// truncated at order L as the scene assembly truncates it and recorded.
struct Water {
  vrt::RecordTable sosi;
  vrt::PhaseMatrixTable phase{2};
  int natm = 1, nocean = 3, L = 12;
};

Water water(const std::vector<double>& ang, const std::vector<double>& p11, int L, double omega) {
  Water c;
  c.L = L;
  c.sosi.resize(c.natm + c.nocean + 6);
  c.sosi(c.natm + 4, 1) = -100.0;
  c.sosi(c.natm + 4, 3) = 1.34;
  c.sosi(c.natm + 5, 1) = -1000.0;
  for (int i = 1; i <= c.nocean; ++i) {
    const int row = c.natm + 5 + i;
    c.sosi(row, 1) = 2;
    c.sosi(row, 2) = 10.0;
    c.sosi(row, 3) = omega;
  }
  const int n = static_cast<int>(ang.size());
  for (int s = 1; s <= 2; ++s) {
    c.phase.nscatang(s) = n;
    for (int a = 1; a <= n; ++a) {
      const double p = p11[static_cast<std::size_t>(a - 1)];
      const double u = std::cos(ang[static_cast<std::size_t>(a - 1)] * M_PI / 180.0);
      const double r[7] = {ang[static_cast<std::size_t>(a - 1)], p, p, p * u, p * u, -0.3 * p * (1 - u * u), 0.0};
      for (int col = 1; col <= 7; ++col) c.phase.phmx(s, a, col) = r[col - 1];
    }
  }
  pmt::reset();
  const int counts[2] = {n, n};
  pmt::phmx_coeff_allo(L, 2, counts);
  vrt::OceanSeriesRecord& rec = vrt::ocean_series_record();
  rec.clear();
  rec.band = 1;
  vrt::particle_setup::SeriesCheck check;
  vrt::particle_setup::phmx_expansion_singlelayer(L, 2, 2, counts, c.phase.phmx, 2, &check);
  rec.slot.push_back(2);
  rec.check.push_back(check);
  return c;
}

std::vector<double> table_angles() {
  std::vector<double> deg;
  for (int i = 0; i < 500; ++i) deg.push_back(i / 100.0);
  for (int i = 50; i <= 1800; ++i) deg.push_back(i / 10.0);
  return deg;
}

std::vector<double> hg_table(const std::vector<double>& ang, double g) {
  std::vector<double> p;
  for (double a : ang) p.push_back(hg(g, std::cos(a * M_PI / 180.0)));
  return p;
}

// Pure water's phase function (no forward peak).
std::vector<double> water_table(const std::vector<double>& ang) {
  std::vector<double> p;
  for (double a : ang) {
    const double u = std::cos(a * M_PI / 180.0);
    p.push_back(0.7812649736463824 * (1.0 + 0.8399264029438823 * u * u));
  }
  return p;
}

class SeriesWarnings : public ::testing::Test {
 protected:
  void TearDown() override {
    pmt::reset();
    vrt::ocean_series_record().clear();
  }
  static std::vector<std::string> lines(const Water& c, int na, int no) {
    return vrt::ocean_series_warnings(c.sosi, c.phase.nscatang, c.phase.phmx, c.natm, c.nocean,
                                      na, no, c.L, -0.866, "BAND 549.47 NM");
  }
};

// A peaked water (Henyey-Greenstein g = 0.85, whose order-12 fit leaves the
// peak in the series and is replaced by the fallback, so that the series
// keeps the table's backscattering fraction): under 12 atmosphere and 16
// ocean streams a turbid layer (albedo 0.98) warns once, naming the slot,
// the layer, the stream count and the 18 ocean streams that hold it; the
// same water with 24 ocean streams, and a clear water (albedo 0.4) on 16
// streams, do not warn; nor does pure water. Under 4 atmosphere streams no
// ocean stream count holds it, and the line says so.
TEST_F(SeriesWarnings, StreamWarningForTurbidWaterOnly) {
  const std::vector<double> ang = table_angles();
  Water turbid = water(ang, hg_table(ang, 0.85), 12, 0.98);
  ASSERT_TRUE(vrt::ocean_series_record().check[0].fallback);
  std::vector<std::string> w = lines(turbid, 12, 16);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2 (LAYER 1): ON 16 OCEAN STREAMS", 0), 0u)
      << w[0];
  EXPECT_NE(w[0].find("; 18 OCEAN STREAMS HOLD IT WITHIN 1 %"), std::string::npos) << w[0];
  EXPECT_TRUE(lines(turbid, 12, 24).empty());

  // Under 4 atmosphere streams one refracted stream spans the refracted
  // sky: more ocean streams cannot hold the series there.
  Water few = water(ang, hg_table(ang, 0.85), 4, 0.98);
  w = lines(few, 4, 6);
  ASSERT_FALSE(w.empty());
  EXPECT_NE(w.back().find("; NO OCEAN STREAM COUNT UP TO 64 HOLDS IT WITHIN 1 % UNDER 4 ATMOSPHERE STREAMS"),
            std::string::npos)
      << w.back();

  Water clear = water(ang, hg_table(ang, 0.85), 12, 0.4);
  EXPECT_TRUE(lines(clear, 12, 16).empty());
  Water pure = water(ang, water_table(ang), 12, 0.98);
  EXPECT_TRUE(lines(pure, 12, 16).empty());
}

// A sound fit that misses the backscattering fraction: Henyey-Greenstein
// g = 0.9 at order 12 keeps its fit (fraction 0.11), whose series scatters
// 1.4 % more light backward than the table; the line names the slot, both
// fractions and the atmosphere stream count that holds it. At order 24 the
// series is held and nothing is said (the streams, 24 and 48, hold it too).
TEST_F(SeriesWarnings, BackscatteringWarningNamesTheOrderThatHoldsIt) {
  const std::vector<double> ang = table_angles();
  Water c = water(ang, hg_table(ang, 0.9), 12, 0.5);
  const vrt::particle_setup::SeriesCheck& k = vrt::ocean_series_record().check[0];
  ASSERT_FALSE(k.fallback);
  EXPECT_GT(k.backscatter_miss(), 0.01);
  std::vector<std::string> w = lines(c, 12, 24);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2: ITS PHASE-FUNCTION SERIES OF ORDER 12 "
                       "GIVES THE BACKSCATTERING FRACTION ",
                       0),
            0u)
      << w[0];
  const int hold = vrt::particle_setup::order_holding_backscatter(
      static_cast<int>(ang.size()), ang.data(), hg_table(ang, 0.9).data(), 12, 2, 64);
  ASSERT_GT(hold, 12);
  EXPECT_NE(w[0].find("; " + std::to_string(hold) + " ATMOSPHERE STREAMS (THE EXPANSION ORDER) HOLD IT"),
            std::string::npos)
      << w[0];

  Water held = water(ang, hg_table(ang, 0.9), 24, 0.5);
  EXPECT_LE(std::fabs(vrt::ocean_series_record().check[0].backscatter_miss()), 0.01);
  EXPECT_TRUE(lines(held, 24, 48).empty());
}

}  // namespace
