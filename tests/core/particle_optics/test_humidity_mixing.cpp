// Wet refractive indices of the aerosol components by the three humidity
// mixing rules, and the growth laws behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "particle_optics/humidity_mixing.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace amm = aerosol_microphysical_model;

namespace {

// Every case fills indices of its own, with no reference wavelength until it
// gives one.
class HumidityMixing : public ::testing::Test {
 protected:
  amm::MixedIndices m_;
  double wv_ref_ = amm::wv_ref_unassigned;

  // Four band wavelengths (um); the reference wavelength is the second.
  const std::vector<double> wl = {0.44, 0.55, 0.865, 1.6};
  int n() const { return static_cast<int>(wl.size()); }
};

// Wet-to-dry ratios of the external-mixture laws at rh: fine-mode radius
// table, factor A, factor B, coarse-mode radius table.
struct EmixRatios {
  double fine, a, b, coarse;
};
EmixRatios emix_ratios(double rh) {
  double w1, w2, w3, w4, w5;
  hygroscopic_growth_emix(1.0, 1.0, 1.0, 1.0, 1.0, rh, w1, w2, w3, w4, w5);
  EXPECT_EQ(w1, 1.0);
  return {w2, w4, w3, w5};
}
struct ImixRatios {
  double fine, coarse;
};
ImixRatios imix_ratios(double rh) {
  double wf, wc;
  hygroscopic_growth_imix(1.0, 1.0, rh, wf, wc);
  return {wf, wc};
}

// ------------------------------------------------------------ growth laws

// Hand-computed from the tables: exponents 3 ln g / ln(1 / (1 - RH)),
// interpolated (linear below 0.9 from the 0.5, 0.7, 0.8 points, quadratic
// windows above; quadratic over all seven points for the coarse mode), then
// G = (1 - rh)^(-gamma/3).
TEST_F(HumidityMixing, ExternalMixtureGrowthFactors) {
  const double fine_at_50 = 0.026 * std::exp(1.948908) / 0.14744;  // 1.23811
  struct Case {
    double rh, fine, a, b, coarse;
  };
  const Case cases[] = {
      {0.50, fine_at_50, 1.0, 1.2, 2.82 * std::exp(1.503792) / 7.8727},
      {0.85, 1.58720851445603, 1.3803905422124225, 1.5711670238849087, 2.143106347628322},
      {0.90, 1.6666818740058043, 1.4, 1.6, 4.18 * std::exp(1.503792) / 7.8727},
      {0.93, 1.783319586650644, 1.4581650508952444, 1.6934735641561272, std::nan("")},
      {0.97, 2.107148286178804, 1.6053036187348713, 1.911166379626762, 3.4274556158090808},
      {0.60, 1.2848543800562309, 1.0, 1.2821586491296026, 1.701318360211114},
      // Below the tables: linear continuation for one table interval.
      {0.31, 1.1488091952106003, 1.0, 1.096155867906903, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rh);
    const EmixRatios g = emix_ratios(c.rh);
    EXPECT_NEAR(g.fine, c.fine, 1e-12);
    EXPECT_NEAR(g.a, c.a, 1e-12);
    EXPECT_NEAR(g.b, c.b, 1e-12);
    if (!std::isnan(c.coarse)) {
      EXPECT_NEAR(g.coarse, c.coarse, 1e-12);
    }
  }
  EXPECT_NEAR(fine_at_50, 1.23811, 5e-6);
}

// The lower piece of the split tables continues the 0.7 - 0.8 segment up
// to 0.9, where the upper piece takes over: the factors jump down.
TEST_F(HumidityMixing, ExternalMixtureJumpAtNinety) {
  const EmixRatios below = emix_ratios(0.8999999);
  const EmixRatios at = emix_ratios(0.9);
  EXPECT_NEAR(below.fine, 1.75807, 2e-5);
  EXPECT_NEAR(below.a, 1.68487, 2e-5);
  EXPECT_NEAR(below.b, 1.67645, 2e-5);
  EXPECT_NEAR(at.fine, 1.66668, 1e-5);
  EXPECT_NEAR(at.a, 1.4, 1e-12);
  EXPECT_NEAR(at.b, 1.6, 1e-12);
  // The coarse table has no split.
  EXPECT_NEAR(below.coarse, at.coarse, 1e-5);
  // The switch is the single-precision 0.9.
  EXPECT_NEAR(emix_ratios(0.8999999761581421).a, 1.4, 1e-6);
  EXPECT_GT(emix_ratios(0.89999997).a, 1.68);
}

TEST_F(HumidityMixing, TwoModeGrowthFactors) {
  // The cube root is the single-precision third, so at a table humidity
  // the tabulated ratio comes back to a few parts in 1e8 only; the values between
  // were evaluated with that same power.
  struct Case {
    double rh, fine, coarse, tol;
  };
  const Case cases[] = {
      {0.80, 1.255, 1.639, 1e-7},
      {0.30, 1.006, 1.009, 1e-7},
      {0.95, 1.648, 2.293, 1e-7},
      {0.60, 1.0347667869570287, 1.0779259450317429, 1e-12},  // quadratic over 0.3, 0.5, 0.7
      {0.72, 1.0720659332661506, 1.3022217373995537, 1e-12},  // cubic over 0.70 .. 0.85
      {0.82, 1.3035024287167465, 1.6906567336088405, 1e-12},  // cubic over 0.75 .. 0.90
      {0.12, 1.000949962075847, 1.002167102248509, 1e-12},    // continued below 0.3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rh);
    const ImixRatios g = imix_ratios(c.rh);
    EXPECT_NEAR(g.fine, c.fine, c.tol);
    EXPECT_NEAR(g.coarse, c.coarse, c.tol);
  }
  // Continuous at the split and growing with humidity over the tables
  // (the coarse mode from 0.4: its quadratic exponent window over 0.3, 0.5,
  // 0.7 dips slightly just above 0.3).
  const ImixRatios below = imix_ratios(0.69999998);
  const ImixRatios at = imix_ratios(0.7);
  EXPECT_NEAR(below.fine, at.fine, 1e-6);
  EXPECT_NEAR(below.coarse, at.coarse, 1e-6);
  ImixRatios previous = imix_ratios(0.3);
  for (double rh = 0.31; rh <= 0.95; rh += 0.01) {
    const ImixRatios g = imix_ratios(rh);
    EXPECT_GT(g.fine, previous.fine) << rh;
    if (rh > 0.4) {
      EXPECT_GT(g.coarse, previous.coarse) << rh;
    }
    previous = g;
  }
}

// Far below the tables the exponent of the lowest table humidity is used,
// with the out-of-table warning; dry air gives no growth at all.
TEST_F(HumidityMixing, GrowthBelowTables) {
  EmixRatios e{};
  ImixRatios i{};
  std::string out = test::captured_stdout([&] {
    e = emix_ratios(0.2);
    i = imix_ratios(0.05);
  });
  EXPECT_NE(out.find("Warning: Func_UVIP3P, X="), std::string::npos) << out;
  EXPECT_NEAR(e.fine, 1.0711774249333759, 1e-12);
  EXPECT_NEAR(e.b, 1.0604511506910566, 1e-12);
  EXPECT_NEAR(i.fine, 1.000860649731609, 1e-12);
  EXPECT_NEAR(i.coarse, 1.0012893276661452, 1e-12);

  out = test::captured_stdout([&] {
    e = emix_ratios(0.0);
    i = imix_ratios(0.0);
  });
  EXPECT_NE(out.find("Use nearest point approximation"), std::string::npos);
  for (double g : {e.fine, e.a, e.b, e.coarse, i.fine, i.coarse}) EXPECT_EQ(g, 1.0);
}

// Only the ratio of wet to dry radius matters.
TEST_F(HumidityMixing, GrowthScalesWithDryRadius) {
  double w[5], v[5];
  const double r[5] = {0.5, 0.02, 0.1, 0.03, 2.0};
  hygroscopic_growth_emix(r[0], r[1], r[2], r[3], r[4], 0.93, w[0], w[1], w[2], w[3], w[4]);
  hygroscopic_growth_emix(1, 1, 1, 1, 1, 0.93, v[0], v[1], v[2], v[3], v[4]);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(w[k] / r[k], v[k], 1e-15 * v[k]) << k;
  EXPECT_EQ(w[0], r[0]);
  double wf, wc;
  hygroscopic_growth_imix(0.07, -3.0, 0.82, wf, wc);
  const ImixRatios g = imix_ratios(0.82);
  EXPECT_NEAR(wf / 0.07, g.fine, 1e-15);
  EXPECT_NEAR(wc / -3.0, g.coarse, 1e-15);
}

TEST_F(HumidityMixing, GrowthRejectsSaturationAndZeroRadius) {
  double a, b, c, d, e;
  const double nan = std::nan("");
  for (double rh : {1.0, 1.2, nan}) {
    SCOPED_TRACE(rh);
    EXPECT_FATAL(hygroscopic_growth_emix(1, 1, 1, 1, 1, rh, a, b, c, d, e),
                 "RELATIVE HUMIDITY MUST BE BELOW 1");
    EXPECT_FATAL(hygroscopic_growth_imix(1, 1, rh, a, b), "RELATIVE HUMIDITY MUST BE BELOW 1");
  }
  const std::string zero = "AEROSOL DRY RADIUS MUST BE NON-ZERO AND FINITE";
  EXPECT_FATAL(hygroscopic_growth_emix(1, 1, 0, 1, 1, 0.8, a, b, c, d, e), zero);
  EXPECT_FATAL(hygroscopic_growth_emix(0, 1, 1, 1, 1, 0.8, a, b, c, d, e), zero);
  EXPECT_FATAL(hygroscopic_growth_imix(0, 1, 0.8, a, b), zero);
  EXPECT_FATAL(hygroscopic_growth_imix(1, 0, 0.8, a, b), zero);
  EXPECT_FATAL(hygroscopic_growth_imix(1, std::numeric_limits<double>::infinity(), 0.8, a, b),
               zero);
}

// ------------------------------------------------------- dry indices

TEST_F(HumidityMixing, BrownCarbonAbsorptionLaw) {
  EXPECT_EQ(brown_carbon_absorption(0.375), 0.01235);
  EXPECT_NEAR(brown_carbon_absorption(0.3), 0.01235 * std::pow(1.25, 5.7), 1e-15);
  EXPECT_EQ(brown_carbon_absorption(0.532), 0.00243);
  EXPECT_EQ(brown_carbon_absorption(2.0), 0.00243);
  // The oscillator meets the outer pieces to within 0.1 %.
  const double just_above = brown_carbon_absorption(std::nextafter(0.375, 1.0));
  const double just_below = brown_carbon_absorption(std::nextafter(0.532, 0.0));
  EXPECT_NEAR(just_above, 0.0123470, 5e-8);
  EXPECT_NEAR(just_below, 0.0024291, 5e-8);
  EXPECT_NEAR(just_above / 0.01235, 1.0, 1e-3);
  EXPECT_NEAR(just_below / 0.00243, 1.0, 1e-3);
  // Absorption falls with wavelength through all three pieces.
  double previous = brown_carbon_absorption(0.30);
  for (double lam = 0.301; lam < 0.532; lam += 0.001) {
    const double k = brown_carbon_absorption(lam);
    EXPECT_LT(k, previous) << lam;
    previous = k;
  }
}

TEST_F(HumidityMixing, DryIndicesFromComponentTables) {
  using namespace aerosol_microphysical_model;
  for (int j = 0; j < nwv_tab16; ++j) {
    const AerosolDryIndices d = aerosol_dry_indices(wv_tab16[j]);
    SCOPED_TRACE(wv_tab16[j]);
    EXPECT_NEAR(d.mr_water_soluble, mr_water_soluble_tab16[j], 1e-12);
    EXPECT_NEAR(d.mi_water_soluble, mi_water_soluble_tab16[j], 1e-12);
    EXPECT_NEAR(d.mr_dust, mr_dust_tab16[j], 1e-12);
    EXPECT_NEAR(d.mr_soot, 1.95, 1e-12);
    EXPECT_NEAR(d.mi_soot, 0.79, 1e-12);
    EXPECT_NEAR(d.mr_salt, mr_salt_tab16[j], 1e-12);
    EXPECT_NEAR(d.mi_salt, mi_salt_tab16[j], 1e-12 * mi_salt_tab16[j]);
    EXPECT_NEAR(d.mr_water, mr_water_tab16[j], 1e-12);
    EXPECT_NEAR(d.mi_water, mi_water_tab16[j], 1e-12);
    EXPECT_NEAR(d.mr_brc, 1.55, 1e-12);
  }
  // The absorption of sea salt is interpolated in its logarithm: at 0.78 um
  // the quadratic through ln(2e-8), ln(1e-7), ln(3e-6) at 0.6322, 0.6943,
  // 0.86 um.
  EXPECT_NEAR(aerosol_dry_indices(0.78).mi_salt, 6.830092486861793e-07, 1e-18);
  EXPECT_FATAL(aerosol_dry_indices(0.0), "AEROSOL WAVELENGTH MUST BE POSITIVE");
  EXPECT_FATAL(aerosol_dry_indices(-999.0), "AEROSOL WAVELENGTH MUST BE POSITIVE");
}

TEST_F(HumidityMixing, WetIndexLimits) {
  // No growth: the dry index; a large growth: towards the water index, the
  // remaining dry share falling as 1/G^3.
  EXPECT_NEAR(wet_index(1.53, 1.333, 1.0), 1.53, 1e-15);
  EXPECT_NEAR(wet_index(0.79, 1.96e-9, 1.0), 0.79, 1e-15);
  for (double g : {2.0, 10.0, 100.0}) {
    const double share = (wet_index(1.53, 1.333, g) - 1.333) / (1.53 - 1.333);
    EXPECT_NEAR(share, 1.0 / (g * g * g), 1e-12) << g;
  }
  EXPECT_NEAR(wet_index(1.95, 1.333, 1e4), 1.333, 1e-12);
}

// ----------------------------------------------------------- set-ups

// The wet index that a component should carry, from its dry index and the
// law it grows by.
double expected_wet(double dry, double water, double g) {
  return water + (dry - water) / (g * g * g);
}

TEST_F(HumidityMixing, ExternalMixtureComponentsGrowByTheirOwnLaws) {
  wv_ref_ = 0.55;
  const double rh = 0.85;
  arsl_ref_indx_init_emix(m_, n(), wl.data(), wv_ref_, rh, 0.5, 0.02, 0.1, 0.03, 2.0);
  const EmixRatios e = emix_ratios(rh);
  const ImixRatios i = imix_ratios(rh);
  for (int row = 1; row <= n() + 1; ++row) {
    SCOPED_TRACE(row);
    const AerosolDryIndices d = aerosol_dry_indices(row <= n() ? wl[row - 1] : 0.55);
    EXPECT_NEAR(m_.mr_dustf_tmp1(row), d.mr_dust, 1e-15);  // dust takes up no water
    EXPECT_NEAR(m_.mi_dustf_tmp1(row), d.mi_dust, 1e-15);
    EXPECT_NEAR(m_.mr_water_soluble_tmp1(row), expected_wet(d.mr_water_soluble, d.mr_water, e.fine),
                1e-14);
    EXPECT_NEAR(m_.mi_water_soluble_tmp1(row), expected_wet(d.mi_water_soluble, d.mi_water, e.fine),
                1e-14);
    EXPECT_NEAR(m_.mr_brc_tmp1(row), expected_wet(d.mr_brc, d.mr_water, e.b), 1e-14);
    EXPECT_NEAR(m_.mi_brc_tmp1(row), expected_wet(d.mi_brc, d.mi_water, e.b), 1e-14);
    EXPECT_NEAR(m_.mr_sootf_tmp1(row), expected_wet(d.mr_soot, d.mr_water, e.a), 1e-14);
    EXPECT_NEAR(m_.mi_sootf_tmp1(row), expected_wet(d.mi_soot, d.mi_water, e.a), 1e-14);
    // Sea salt follows the coarse mode of the two-mode set.
    EXPECT_NEAR(m_.mr_kevocr(row), expected_wet(d.mr_salt, d.mr_water, i.coarse), 1e-14);
    EXPECT_NEAR(m_.mi_kevocr(row), expected_wet(d.mi_salt, d.mi_water, i.coarse), 1e-17);
  }
  // The reference row is the band row at the same wavelength.
  EXPECT_EQ(m_.mr_sootf_tmp1(5), m_.mr_sootf_tmp1(2));
  EXPECT_EQ(m_.mi_kevocr(5), m_.mi_kevocr(2));
  EXPECT_EQ(m_.mr_sootf_tmp1.ubound(1), 5);
  EXPECT_FALSE(m_.mr_flexf.allocated());
}

TEST_F(HumidityMixing, ExternalMixtureDependsOnRadiusRatiosOnly) {
  wv_ref_ = 0.67;
  arsl_ref_indx_init_emix(m_, n(), wl.data(), wv_ref_, 0.93, 0.5, 0.02, 0.1, 0.03, 2.0);
  const std::vector<double> ws(m_.mr_water_soluble_tmp1.begin(), m_.mr_water_soluble_tmp1.end());
  const std::vector<double> soot(m_.mi_sootf_tmp1.begin(), m_.mi_sootf_tmp1.end());
  const std::vector<double> salt(m_.mr_kevocr.begin(), m_.mr_kevocr.end());
  arsl_ref_indx_mix_deallo(m_);
  arsl_ref_indx_init_emix(m_, n(), wl.data(), wv_ref_, 0.93, 7.0, 3.0, 0.4, 11.0, 0.9);
  for (int row = 1; row <= n() + 1; ++row) {
    EXPECT_NEAR(m_.mr_water_soluble_tmp1(row), ws[row - 1], 1e-14) << row;
    EXPECT_NEAR(m_.mi_sootf_tmp1(row), soot[row - 1], 1e-14) << row;
    EXPECT_NEAR(m_.mr_kevocr(row), salt[row - 1], 1e-14) << row;
  }
}

// In dry air nothing grows: every component keeps its dry index, the
// reference row included, which takes brown carbon's ultraviolet law at
// 0.35 um.
TEST_F(HumidityMixing, DryAirKeepsDryIndices) {
  wv_ref_ = 0.35;
  test::captured_stdout(
      [&] { arsl_ref_indx_init_emix(m_, n(), wl.data(), wv_ref_, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0); });
  for (int row = 1; row <= n() + 1; ++row) {
    const AerosolDryIndices d = aerosol_dry_indices(row <= n() ? wl[row - 1] : 0.35);
    EXPECT_NEAR(m_.mr_water_soluble_tmp1(row), d.mr_water_soluble, 1e-15);
    EXPECT_NEAR(m_.mi_brc_tmp1(row), d.mi_brc, 1e-15);
    EXPECT_NEAR(m_.mr_sootf_tmp1(row), d.mr_soot, 1e-15);
    EXPECT_NEAR(m_.mi_kevocr(row), d.mi_salt, 1e-20);
  }
  EXPECT_NEAR(m_.mi_brc_tmp1(5), 0.01235 * std::pow(0.375 / 0.35, 5.7), 1e-15);
}

TEST_F(HumidityMixing, FineModeMixtureOfExternalComponents) {
  wv_ref_ = 0.55;
  // Fractions summing to 1 leave soot out.
  arsl_ref_indx_init_imix2(m_, n(), wl.data(), wv_ref_, 0.8, 0.5, 0.02, 0.1, 0.03, 2.0, 0.2, 0.5,
                           0.3);
  for (int row = 1; row <= n() + 1; ++row) {
    SCOPED_TRACE(row);
    for (auto [flex, dust, ws, brc] :
         {std::tuple{&m_.mr_flexf, &m_.mr_dustf_tmp1, &m_.mr_water_soluble_tmp1, &m_.mr_brc_tmp1},
          std::tuple{&m_.mi_flexf, &m_.mi_dustf_tmp1, &m_.mi_water_soluble_tmp1, &m_.mi_brc_tmp1}})
      EXPECT_NEAR((*flex)(row), 0.2 * (*dust)(row) + 0.5 * (*ws)(row) + 0.3 * (*brc)(row), 1e-15);
    EXPECT_EQ(m_.mr_flexc(row), m_.mr_kevocr(row));
    EXPECT_EQ(m_.mi_flexc(row), m_.mi_kevocr(row));
  }
  const double mi_without_soot = m_.mi_flexf(3);
  // Soot takes the rest of the volume.
  arsl_ref_indx_mix_deallo(m_);
  arsl_ref_indx_init_imix2(m_, n(), wl.data(), wv_ref_, 0.8, 0.5, 0.02, 0.1, 0.03, 2.0, 0.2, 0.5,
                           0.2);
  EXPECT_NEAR(m_.mi_flexf(3), mi_without_soot - 0.1 * m_.mi_brc_tmp1(3) + 0.1 * m_.mi_sootf_tmp1(3),
              1e-15);
}

TEST_F(HumidityMixing, InternalMixtureGrowsEveryFineComponentAlike) {
  wv_ref_ = 0.55;
  const double rh = 0.82;
  const ImixRatios g = imix_ratios(rh);
  // Dust alone: it grows with the fine-mode ratio here.
  arsl_ref_indx_init_imix(m_, n(), wl.data(), wv_ref_, rh, 0.15, 2.4, 1.0, 0.0, 0.0, 2);
  for (int row = 1; row <= n() + 1; ++row) {
    const AerosolDryIndices d = aerosol_dry_indices(row <= n() ? wl[row - 1] : 0.55);
    EXPECT_NEAR(m_.mr_flexf(row), expected_wet(d.mr_dust, d.mr_water, g.fine), 1e-14) << row;
    EXPECT_NEAR(m_.mi_flexf(row), expected_wet(d.mi_dust, d.mi_water, g.fine), 1e-15) << row;
    EXPECT_NEAR(m_.mr_kevocr(row), expected_wet(d.mr_salt, d.mr_water, g.coarse), 1e-14) << row;
    EXPECT_EQ(m_.mr_flexc(row), m_.mr_kevocr(row));
    EXPECT_EQ(m_.mi_flexc(row), m_.mi_kevocr(row));
  }
  EXPECT_LT(m_.mr_flexf(1), 1.53 - 0.05);
  EXPECT_FALSE(m_.mr_dustf_tmp1.allocated());

  // Selector 3 leaves dust out whatever its fraction.
  arsl_ref_indx_mix_deallo(m_);
  arsl_ref_indx_init_imix(m_, n(), wl.data(), wv_ref_, rh, 0.15, 2.4, 0.0, 0.6, 0.1, 3);
  const std::vector<double> mr3(m_.mr_flexf.begin(), m_.mr_flexf.end());
  arsl_ref_indx_mix_deallo(m_);
  arsl_ref_indx_init_imix(m_, n(), wl.data(), wv_ref_, rh, 0.15, 2.4, 0.4, 0.6, 0.1, 3);
  for (int row = 1; row <= n() + 1; ++row) EXPECT_EQ(m_.mr_flexf(row), mr3[row - 1]);
  arsl_ref_indx_mix_deallo(m_);
  arsl_ref_indx_init_imix(m_, n(), wl.data(), wv_ref_, rh, 0.15, 2.4, 0.4, 0.6, 0.1, 2);
  EXPECT_NE(m_.mr_flexf(1), mr3[0]);
}

// The wetter the air, the closer the grown particles come to water.
TEST_F(HumidityMixing, WetIndicesApproachWaterWithHumidity) {
  wv_ref_ = 0.55;
  double previous_salt = 1.0, previous_fine = 1.0;
  for (double rh : {0.3, 0.5, 0.7, 0.8, 0.9, 0.95}) {
    arsl_ref_indx_mix_deallo(m_);
    arsl_ref_indx_init_imix(m_, n(), wl.data(), wv_ref_, rh, 0.15, 2.4, 0.1, 0.8, 0.05, 2);
    const double water = aerosol_dry_indices(0.55).mr_water;
    const double salt = std::fabs(m_.mr_kevocr(2) - water);
    const double fine = std::fabs(m_.mr_flexf(2) - water);
    EXPECT_LT(salt, previous_salt) << rh;
    EXPECT_LT(fine, previous_fine) << rh;
    previous_salt = salt;
    previous_fine = fine;
  }
  EXPECT_LT(previous_salt, 0.02);
}

// No band wavelengths: every array holds the reference row alone.
TEST_F(HumidityMixing, ReferenceRowOnly) {
  wv_ref_ = 0.865;
  arsl_ref_indx_init_imix2(m_, 0, nullptr, wv_ref_, 0.8, 0.5, 0.02, 0.1, 0.03, 2.0, 0.2, 0.5, 0.2);
  EXPECT_EQ(m_.mr_flexf.lbound(1), 1);
  EXPECT_EQ(m_.mr_flexf.ubound(1), 1);
  EXPECT_EQ(m_.mi_kevocr.ubound(1), 1);
  const AerosolDryIndices d = aerosol_dry_indices(0.865);
  EXPECT_NEAR(m_.mr_dustf_tmp1(1), d.mr_dust, 1e-15);
}

TEST_F(HumidityMixing, ReferenceWavelengthMustBeAssigned) {
  const std::string msg = "WV_REF is not assigned";
  EXPECT_FATAL(arsl_ref_indx_init_emix(m_, n(), wl.data(), wv_ref_, 0.8, 1, 1, 1, 1, 1), msg);
  EXPECT_TRUE(m_.mr_kevocr.allocated());  // the arrays exist before the test
  arsl_ref_indx_mix_deallo(m_);
  EXPECT_FATAL(
      arsl_ref_indx_init_imix2(m_, n(), wl.data(), wv_ref_, 0.8, 1, 1, 1, 1, 1, 0.2, 0.5, 0.2),
      msg);
  arsl_ref_indx_mix_deallo(m_);
  EXPECT_FATAL(arsl_ref_indx_init_imix(m_, n(), wl.data(), wv_ref_, 0.8, 1, 1, 0.2, 0.5, 0.2, 2),
               msg);
  arsl_ref_indx_mix_deallo(m_);
  // Zero passes the test, but no refractive index exists at zero wavelength.
  wv_ref_ = 0.0;
  EXPECT_FATAL(test::captured_stdout([&] {
                 arsl_ref_indx_init_emix(m_, n(), wl.data(), wv_ref_, 0.8, 1, 1, 1, 1, 1);
               }),
               "AEROSOL WAVELENGTH MUST BE POSITIVE");
  arsl_ref_indx_mix_deallo(m_);
  wv_ref_ = 0.55;
  const double bad[2] = {0.55, -0.4};
  EXPECT_FATAL(arsl_ref_indx_init_emix(m_, 2, bad, wv_ref_, 0.8, 1, 1, 1, 1, 1),
               "AEROSOL WAVELENGTH MUST BE POSITIVE");
}

TEST_F(HumidityMixing, SetUpsRejectBadArguments) {
  wv_ref_ = 0.55;
  const double* w = wl.data();
  const std::string rh_msg = "RELATIVE HUMIDITY MUST BE BELOW 1";
  const std::string r_msg = "AEROSOL DRY RADIUS MUST BE NON-ZERO AND FINITE";
  EXPECT_FATAL(arsl_ref_indx_init_emix(m_, 4, w, wv_ref_, 1.0, 1, 1, 1, 1, 1), rh_msg);
  EXPECT_FATAL(arsl_ref_indx_init_imix2(m_, 4, w, wv_ref_, 1.0, 1, 1, 1, 1, 1, 0.2, 0.5, 0.2),
               rh_msg);
  EXPECT_FATAL(arsl_ref_indx_init_imix(m_, 4, w, wv_ref_, 1.0, 1, 1, 0.2, 0.5, 0.2, 2), rh_msg);
  EXPECT_FATAL(arsl_ref_indx_init_emix(m_, 4, w, wv_ref_, 0.8, 1, 1, 1, 1, 0), r_msg);
  EXPECT_FATAL(arsl_ref_indx_init_imix2(m_, 4, w, wv_ref_, 0.8, 0, 1, 1, 1, 1, 0.2, 0.5, 0.2),
               r_msg);
  EXPECT_FATAL(arsl_ref_indx_init_imix(m_, 4, w, wv_ref_, 0.8, 1, 0, 0.2, 0.5, 0.2, 2), r_msg);
  for (int selector : {0, 1, 4})
    EXPECT_FATAL(arsl_ref_indx_init_imix(m_, 4, w, wv_ref_, 0.8, 1, 1, 0.2, 0.5, 0.2, selector),
                 "MIXTURE SELECTOR MUST BE 2 OR 3");
  EXPECT_FATAL(arsl_ref_indx_init_emix(m_, -1, w, wv_ref_, 0.8, 1, 1, 1, 1, 1),
               "NUMBER OF AEROSOL BAND WAVELENGTHS IS NEGATIVE");
  // Bad arguments are refused before anything is created.
  for (auto* a : {&m_.mr_flexf, &m_.mr_sootf_tmp1, &m_.mr_kevocr})
    EXPECT_FALSE(a->allocated()) << a->name();
}

// Each set-up creates its arrays and stops on the first that exists; the
// release lets a set-up run again.
TEST_F(HumidityMixing, ArrayCreationAndRelease) {
  wv_ref_ = 0.55;
  const double* w = wl.data();
  auto emix = [&] { arsl_ref_indx_init_emix(m_, 4, w, wv_ref_, 0.8, 0.5, 0.02, 0.1, 0.03, 2.0); };
  auto imix2 = [&] {
    arsl_ref_indx_init_imix2(m_, 4, w, wv_ref_, 0.8, 0.5, 0.02, 0.1, 0.03, 2.0, 0.2, 0.5, 0.2);
  };
  auto imix = [&] { arsl_ref_indx_init_imix(m_, 4, w, wv_ref_, 0.8, 0.15, 2.4, 0.2, 0.5, 0.2, 2); };
  const std::string exists = "Attempting to allocate already allocated variable ";

  imix2();
  EXPECT_FATAL(imix2(), exists + "'mr_flexf'");
  EXPECT_FATAL(emix(), exists + "'mr_sootf_tmp1'");
  arsl_ref_indx_mix_deallo(m_);

  emix();
  EXPECT_FATAL(emix(), exists + "'mr_sootf_tmp1'");
  EXPECT_FATAL(imix(), exists + "'mr_kevocr'");
  arsl_ref_indx_mix_deallo(m_);

  imix();
  EXPECT_FATAL(imix(), exists + "'mr_flexf'");
  const std::vector<double> first(m_.mr_flexf.begin(), m_.mr_flexf.end());
  arsl_ref_indx_mix_deallo(m_);
  for (auto* a : {&m_.mr_flexf, &m_.mi_flexf, &m_.mr_flexc, &m_.mi_flexc, &m_.mr_kevocr,
                  &m_.mi_kevocr, &m_.mr_sootf_tmp1, &m_.mi_water_soluble_tmp1})
    EXPECT_FALSE(a->allocated()) << a->name();
  arsl_ref_indx_mix_deallo(m_);  // nothing left to release: no stop

  // Redone at another humidity in the same process.
  arsl_ref_indx_init_imix(m_, 4, w, wv_ref_, 0.95, 0.15, 2.4, 0.2, 0.5, 0.2, 2);
  EXPECT_LT(m_.mr_flexf(2), first[1]);
  arsl_ref_indx_mix_deallo(m_);
  imix();
  for (int row = 1; row <= 5; ++row) EXPECT_EQ(m_.mr_flexf(row), first[row - 1]);
}

}  // namespace
