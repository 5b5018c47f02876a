// Rayleigh optics: the cross section against the published dry-air formula,
// the refractivity, compressibility and King factor at reference states, the
// column of the US standard atmosphere, and the layer bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "foundation/text_table.hpp"
#include "scene/rayleigh_layers.hpp"
#include "test_support.hpp"

namespace {

// Bodhaine et al. (1999), J. Atmos. Oceanic Technol. 16, 1854, eq. 29: the
// cross section (m2) of dry air with 360 ppm CO2, and eq. 30: the optical
// depth of a 1013.25 hPa column at 45 degrees latitude.
double bodhaine_shape(double um) {
  const double l2 = um * um;
  return (1.0455996 - 341.29061 / l2 - 0.90230850 * l2) / (1.0 + 0.0027059889 / l2 - 85.968563 * l2);
}
double bodhaine_sigma(double um) { return 1.0e-32 * bodhaine_shape(um); }
double bodhaine_tau(double um) { return 0.0021520 * bodhaine_shape(um); }

// Molecules per m3 of the reference state (288.15 K, 1013.25 hPa).
constexpr double n_standard = 2.546899e25;

// The US standard atmosphere (50 levels, 120 km to the ground, 1013 hPa).
struct Profile {
  std::vector<double> z, p, t, n, co2, h2o;
  vrt::ProfileLevels levels() const {
    return {static_cast<int>(z.size()), z.data(), p.data(), t.data(), n.data(), co2.data(), h2o.data()};
  }
};

Profile us_standard() {
  vrt::TextTable tab(std::filesystem::path(VRT_SOURCE_DIR) / "data/example/gas/atmmod/afglus.dat");
  tab.skip_lines(2);
  Profile p;
  for (int k = 0; k < 50; ++k) {
    const auto v = tab.read_reals(9);  // km, mb, K, air, O3, O2, H2O, CO2, NO2 (cm-3)
    p.z.push_back(v[0]);
    p.p.push_back(100.0 * v[1]);
    p.t.push_back(v[2]);
    p.n.push_back(1.0e6 * v[3]);
    p.h2o.push_back(v[6] / v[3]);
    p.co2.push_back(v[7] / v[3]);
  }
  return p;
}

// Layer boundaries from 100 km to the ground, not on the profile levels.
const std::vector<double> boundaries = {100.0, 83.0, 61.5, 50.0, 42.5, 30.0, 21.7, 15.0, 10.0,
                                        7.3,   5.0,  3.1,  2.0,  1.0,  0.45, 0.0};

std::vector<double> layers(const Profile& prof, double um, std::vector<double>* depol = nullptr) {
  const int nl = static_cast<int>(boundaries.size()) - 1;
  std::vector<double> tau(static_cast<std::size_t>(nl)), d(static_cast<std::size_t>(nl));
  vrt::taurcal(um, nl, boundaries.data(), prof.levels(), false, tau.data(), d.data());
  if (depol) *depol = d;
  return tau;
}

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

TEST(RayleighOptics, CrossSectionAndDepolarisationOfDryAir) {
  struct Case {
    double um, sigma_1e31, depol;
  };
  // Values of this formulation; the cross sections lie within 0.012 % of
  // eq. 29 over 0.3-0.9 um.
  const Case cases[] = {{0.30, 56.5199, 0.03257},   {0.35, 29.2865, 0.03073}, {0.40, 16.7369, 0.02969},
                        {0.45, 10.2735, 0.02904},   {0.55, 4.51023, 0.02832}, {0.633, 2.54506, 0.02800},
                        {0.865, 0.719687, 0.02757}, {1.0, 0.401289, 0.02746}};
  for (const Case& c : cases) {
    const auto o = vrt::rayleigh_level_optics(c.um, 101325.0, 288.15, n_standard, 360e-6, 0.0);
    EXPECT_NEAR(o.cross_section / (c.sigma_1e31 * 1e-31), 1.0, 2e-5) << c.um;
    if (c.um <= 0.9) {
      EXPECT_NEAR(o.cross_section / bodhaine_sigma(c.um), 1.0, 5e-4) << c.um;
    }
    EXPECT_NEAR(o.depolarisation, c.depol, 5e-6) << c.um;
  }
  // A dry level without CO2: F is the weighted King factor of N2, O2, Ar
  // over their fraction of the air.
  const auto dry = vrt::rayleigh_level_optics(0.55, 50000.0, 250.0, 1.4e25, 0.0, 0.0);
  EXPECT_NEAR(dry.king_factor, 1.0487830, 5e-8);
  EXPECT_EQ(vrt::rayleigh_level_optics(0.55, 101325.0, 300.0, 2e25, 0.0, 0.0).king_factor,
            dry.king_factor);
  // Compressibility of dry air at 20 C, 1 atm, and the refractivity of
  // standard air (15 C, 1 atm, dry, 450 ppm CO2) at 633 nm.
  EXPECT_NEAR(vrt::rayleigh_level_optics(0.55, 101325.0, 293.15, 2.5e25, 400e-6, 0.0).compressibility,
              0.9996431, 5e-8);
  const auto std_air = vrt::rayleigh_level_optics(0.633, 101325.0, vrt::single(288.15f), n_standard, 450e-6, 0.0);
  EXPECT_NEAR(std_air.refractive_index - 1.0, 2.765302e-4, 2e-10);
  // The cross section hardly depends on the state: (n^2 - 1)/N is nearly
  // constant.
  const double n500 = 50000.0 / (1.380649e-23 * 250.0);
  const double s500 = vrt::rayleigh_level_optics(0.55, 50000.0, 250.0, n500, 360e-6, 0.0).cross_section;
  const double s_std = vrt::rayleigh_level_optics(0.55, 101325.0, 288.15, 101325.0 / (1.380649e-23 * 288.15), 360e-6, 0.0).cross_section;
  EXPECT_NEAR(std::abs(s500 / s_std - 1.0), 4.0e-5, 0.5e-5);
}

TEST(RayleighLayers, ColumnOfTheUsStandardAtmosphere) {
  const Profile prof = us_standard();
  std::vector<double> depol;
  const auto tau = layers(prof, 0.55, &depol);
  // The column from the top of the profile to the ground.
  std::vector<double> sigma, c(prof.z.size());
  for (std::size_t k = 0; k < prof.z.size(); ++k)
    sigma.push_back(vrt::rayleigh_level_optics(0.55, prof.p[k], prof.t[k], prof.n[k], prof.co2[k], prof.h2o[k]).cross_section);
  vrt::rayleigh_cumulative_depth(prof.levels(), sigma.data(), c.data());
  const double column = c.back();
  EXPECT_NEAR(column, 0.09702, 1e-5);
  // Eq. 30 for 1013.25 hPa, scaled to the profile's 1013 hPa.
  EXPECT_NEAR(column / (bodhaine_tau(0.55) * 1013.0 / 1013.25), 1.0, 0.005);
  // The layers add up to the column (the top layer holds the air above 100 km).
  EXPECT_NEAR(sum(tau), column, 1e-14);
  for (double t : tau) EXPECT_GT(t, 0.0);
  EXPECT_GT(tau[0], 0.0);
  for (double d : depol) {
    EXPECT_GT(d, 0.0275);
    EXPECT_LT(d, 0.0290);
  }
  // Halving the wavelength multiplies every layer by somewhat more than 16.
  const auto tau4 = layers(prof, 0.4);
  const auto tau8 = layers(prof, 0.8);
  EXPECT_NEAR(sum(tau4) / sum(tau8), 16.97, 0.005);
  for (std::size_t i = 0; i < tau4.size(); ++i) EXPECT_GT(tau4[i] / tau8[i], 16.0) << i;
}

// Each layer's depolarisation ratio is the profile's at the layer's middle
// altitude. Water vapour that rises with depth changes the ratio from level
// to level; with layers 4-2 and 2-0 km on levels every kilometre the middles
// are the levels at 3 and 1 km, whose ratios come back, not those at either
// boundary.
TEST(RayleighLayers, DepolarisationAtTheLayerMiddle) {
  Profile p;
  p.z = {4.0, 3.0, 2.0, 1.0, 0.0};
  p.p = {61600.0, 70100.0, 79500.0, 89900.0, 101325.0};
  p.t = {262.0, 268.7, 275.2, 281.7, 288.2};
  p.co2 = std::vector<double>(5, 400e-6);
  p.h2o = {0.0, 0.005, 0.01, 0.02, 0.03};
  for (std::size_t k = 0; k < 5; ++k) p.n.push_back(p.p[k] / (1.380649e-23 * p.t[k]));
  std::vector<double> level(5);
  for (std::size_t k = 0; k < 5; ++k)
    level[k] = vrt::rayleigh_level_optics(0.55, p.p[k], p.t[k], p.n[k], p.co2[k], p.h2o[k]).depolarisation;
  const double alt[3] = {4.0, 2.0, 0.0};
  double tau[2] = {0.0, 0.0}, depol[2] = {0.0, 0.0};
  vrt::taurcal(0.55, 2, alt, p.levels(), false, tau, depol);
  EXPECT_NEAR(depol[0], level[1], 1e-15);
  EXPECT_NEAR(depol[1], level[3], 1e-15);
  // The boundaries' ratios differ from the middles' by far more.
  for (const auto& [boundary, middle] : {std::pair{0, 1}, {2, 1}, {2, 3}, {4, 3}})
    EXPECT_GT(std::fabs(level[static_cast<std::size_t>(boundary)] - level[static_cast<std::size_t>(middle)]), 1e-5)
        << boundary << " " << middle;
}

TEST(RayleighLayers, EqualNeighbouringDensitiesTakeTheUniformLimit) {
  // Three levels, the upper two of equal density.
  Profile p;
  p.z = {2.0, 1.0, 0.0};
  p.p = {80000.0, 80000.0, 101325.0};
  p.t = {280.0, 280.0, 288.0};
  p.n = {2.0e25, 2.0e25, 2.5e25};
  p.co2 = {400e-6, 400e-6, 400e-6};
  p.h2o = {0.0, 0.0, 0.0};
  const double sigma[3] = {4.5e-31, 4.5e-31, 4.5e-31};
  double c[3];
  vrt::rayleigh_cumulative_depth(p.levels(), sigma, c);
  EXPECT_DOUBLE_EQ(c[1], 4.5e-31 * 1000.0 * 2.0e25);
  // Approaching the limit from unequal densities converges on it.
  p.n[1] = 2.0e25 * (1.0 + 1e-6);
  double c2[3];
  vrt::rayleigh_cumulative_depth(p.levels(), sigma, c2);
  EXPECT_NEAR(c2[1] / c[1], 1.0, 1e-6);
  // An exponential atmosphere is integrated exactly: N0 H (1 - e^-dz/H).
  Profile e;
  const double h = 8.0;  // km
  for (double z : {30.0, 20.0, 10.0, 0.0}) {
    e.z.push_back(z);
    e.n.push_back(2.5e25 * std::exp(-z / h));
  }
  const double s4[4] = {1e-31, 1e-31, 1e-31, 1e-31};
  double ce[4];
  vrt::rayleigh_cumulative_depth(e.levels(), s4, ce);
  EXPECT_NEAR(ce[3] / (1e-31 * 2.5e25 * h * 1000.0 * (1.0 - std::exp(-30.0 / h))), 1.0, 1e-13);
}

TEST(RayleighLayers, SwitchesChecksAndStops) {
  const Profile prof = us_standard();
  const int nl = static_cast<int>(boundaries.size()) - 1;
  std::vector<double> tau(static_cast<std::size_t>(nl), -1.0), d(static_cast<std::size_t>(nl), -1.0);
  // No atmosphere: fixed values at any wavelength, no profile needed.
  vrt::taurcal(0.3, nl, boundaries.data(), vrt::ProfileLevels{}, true, tau.data(), d.data());
  for (int i = 0; i < nl; ++i) {
    EXPECT_EQ(tau[static_cast<std::size_t>(i)], 1.0e-12);
    EXPECT_EQ(d[static_cast<std::size_t>(i)], 0.0284);
  }
  // Boundaries up to the top of the profile pass.
  std::vector<double> b = boundaries;
  b[0] = 120.0;
  vrt::taurcal(0.55, nl, b.data(), prof.levels(), false, tau.data(), d.data());
  EXPECT_NEAR(sum(tau), sum(layers(prof, 0.55)), 1e-14);
  // A thin atmosphere, whose profile ends below the top of the layer grid:
  // the grid of 5-km layers from 150 km down holds the whole column of the
  // profile, the layers above its top (120 km) hold no air (1e-12, as
  // without an atmosphere) with the top level's depolarisation, and the
  // layer across the top and the one below it hold positive depths.
  std::vector<double> thin;
  for (double z = 150.0; z >= 0.0; z -= 5.0) thin.push_back(z);
  thin.insert(thin.begin() + 7, 119.0);  // a boundary just below the top
  const int nt = static_cast<int>(thin.size()) - 1;
  std::vector<double> tt(static_cast<std::size_t>(nt), -1.0), dt(static_cast<std::size_t>(nt), -1.0);
  testing::internal::CaptureStdout();
  vrt::taurcal(0.55, nt, thin.data(), prof.levels(), false, tt.data(), dt.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const double top_depol =
      vrt::rayleigh_level_optics(0.55, prof.p[0], prof.t[0], prof.n[0], prof.co2[0], prof.h2o[0]).depolarisation;
  for (int i = 0; i < 6; ++i) {  // 150 to 120 km
    EXPECT_EQ(tt[static_cast<std::size_t>(i)], 1.0e-12) << i;
    EXPECT_EQ(dt[static_cast<std::size_t>(i)], top_depol) << i;
  }
  for (int i = 6; i < nt; ++i) EXPECT_GT(tt[static_cast<std::size_t>(i)], 0.0) << i;
  EXPECT_NEAR(sum(tt) - 6e-12, sum(layers(prof, 0.55)), 1e-14);
  // Water vapour of a negative amount large enough to turn the King factor
  // below 1 gives a depolarisation ratio below 0: the diagnostics, then the
  // stop naming the layer and the wavelength.
  Profile wet = prof;
  for (std::size_t k = 0; k < wet.z.size(); ++k)
    wet.h2o[k] = -1.0474 * wet.p[k] * vrt::single(6.022e23f) /
                 (wet.t[k] * vrt::single(8.314510f) * wet.n[k]);
  const std::string msg = vrt::test::fatal_message([&] {
    vrt::test::captured_stdout([&] { vrt::taurcal(0.55, nl, boundaries.data(), wet.levels(), false, tau.data(), d.data()); });
  });
  EXPECT_EQ(msg.rfind("RAYLEIGH DEPOLARISATION RATIO -", 0), 0u) << msg;
  EXPECT_NE(msg.find(" OF LAYER 1 AT WAVELENGTH 0.55 UM IS OUTSIDE [0, 1]"), std::string::npos) << msg;
}

TEST(RayleighLayers, DiagnosticLinesBeforeTheDepolarisationStop) {
  Profile p;
  p.z = {2.0, 1.0, 0.0};
  p.t = {280.0, 280.0, 280.0};
  p.p = {80000.0, 90000.0, 100000.0};
  for (std::size_t k = 0; k < 3; ++k) {
    p.n.push_back(p.p[k] / (1.380649e-23 * p.t[k]));
    p.co2.push_back(0.0);
    p.h2o.push_back(-1.0474 * p.p[k] * vrt::single(6.022e23f) / (p.t[k] * vrt::single(8.314510f) * p.n[k]));
  }
  const double alt[2] = {2.0, 0.0};
  double tau = 0.0, depol = 0.0;
  testing::internal::CaptureStdout();
  EXPECT_THROW(vrt::taurcal(0.5, 1, alt, p.levels(), false, &tau, &depol), vrt::FatalStop);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("WAVELENGTH_MICRON= 0.5\nNPGRID= 3\nZ_FIELD= 2 1 0\nDEPOL_GRID=", 0), 0u) << out;
  EXPECT_NE(out.find("\nRTMP= 1\n"), std::string::npos) << out;
}
