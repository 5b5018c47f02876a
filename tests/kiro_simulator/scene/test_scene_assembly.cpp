#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "scene.hpp"
#include "scene/layer_phase_matrices.hpp"
#include "scene_assembly_fixture.hpp"
#include "thread_setting.hpp"
#include "solver/vevoz.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
using vrt::FArray;
using vrt::FatalStop;
using vrt::PhaseMatrixTable;
using vrt::RecordTable;
using vrt::test::FixtureColumn;

// The outputs of one assembly.
struct Assembly {
  RecordTable sosi;
  PhaseMatrixTable phase;
  std::vector<double> ext, sca;
  double bottom_albedo = -1.0;
};

class SceneAssembly : public ::testing::Test {
 protected:
  // A fresh configuration, layer boundaries and cut-off stores per test.
  vrt::RunConfig cfg;
  vrt::InstrumentBands bands;
  FArray<double, 1> alt{"alt_lyra"};
  vrt::CutoffStores cut;
  vrt::OceanSeriesRecord series;
  // The coefficient store the assembly creates and fills.
  pmt::CoefficientStore store;
  vrt::ParticleStore st;  // filled with the fixture's optics per test

  void SetUp() override {
    vrt::test::install_fixture_store(bands, st);
    vrt::test::install_land_spectra(cfg);
    cut.absorption_tau_reduce_flag = 1;
    cfg.ocean_phmx_one = 0;
  }

  // Assembles the land column at wl_um with bottom `code`.
  void assemble(const FixtureColumn& col, double wl_um, int code, Assembly& a,
                bool release = true) {
    cfg.ocean_case_select = code;
    vrt::test::install_column(col, cfg, alt);
    const int natm = col.natm;
    a.ext.assign(static_cast<std::size_t>(natm), -1.0);
    a.sca.assign(static_cast<std::size_t>(natm), -1.0);
    vrt::rtsosinit(cfg, bands, alt, cut, series, store, 0, 1, wl_um, natm + 4, natm, 0,
                   col.amount.data(), col.type.data(), col.ray.data(), col.depol.data(),
                   col.gas.data(), a.ext.data(), a.sca.data(), a.sosi, natm, natm,
                   vrt::test::fixture_order, a.phase.nscatang, a.phase.phmx, 2, a.bottom_albedo,
                   1.0, 0.0, 20.0, 37.0, {0.155, 1.5, -0.5, 0.0}, no_water_, st);
    a.phase.nummie = natm;
    if (release) store.phmx_coeff_deallo();
  }

  // The atmosphere-only columns read no pure-water table.
  const vrt::PureWaterTables no_water_;
};

double cext_at(int c, double w_nm) {
  return vrt::test::fixture_c0[c] * std::pow(w_nm / 550.0, -1.3);
}

// The land record table, row by row: detector rows, slots (layer 1 and
// aerosol-free layers on the Rayleigh slot), thickness and albedo from the
// layer sums, the sensor row after layer 3, the bottom row.
TEST_F(SceneAssembly, LandTableRowByRow) {
  FixtureColumn col;
  Assembly a;
  const double wl = 0.55;
  assemble(col, wl, -200, a);
  ASSERT_EQ(a.sosi.nrec(), 9);
  EXPECT_EQ(a.sosi.ndet(), 3);
  const int layer_row[5] = {2, 3, 4, 6, 7};
  const int slot[5] = {1, 1, 3, 4, 1};
  for (int r : {1, 5, 8}) {
    EXPECT_EQ(a.sosi(r, 1), -1000.0) << r;
    for (int c = 2; c <= 7; ++c) EXPECT_EQ(a.sosi(r, c), 0.0) << r;
  }
  for (int i = 1; i <= 5; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    const int W = col.type[k];
    const double e = col.amount[k] * (W ? cext_at(W, 550.0) : 0.0);
    const double s = e * vrt::test::fixture_ssa[W];
    const double ta = e - s + col.gas[k], ts = s + col.ray[k];
    const int r = layer_row[i - 1];
    EXPECT_NEAR(a.ext[k], e, 1e-14) << i;
    EXPECT_NEAR(a.sca[k], s, 1e-14) << i;
    EXPECT_EQ(a.sosi(r, 1), slot[i - 1]) << i;
    EXPECT_NEAR(a.sosi(r, 2), ta + ts, 1e-14) << i;
    EXPECT_NEAR(a.sosi(r, 3), ts / (ta + ts), 1e-14) << i;
    EXPECT_EQ(a.sosi(r, 4), wl);
    EXPECT_EQ(a.sosi(r, 5), 20.0);
    EXPECT_EQ(a.sosi(r, 6), 0.0);
    EXPECT_EQ(a.sosi(r, 7), col.alt[k]);
  }
  // Lambertian bottom, albedo fiso at 550 nm (linear 0.1 .. 0.2 .. 0.3).
  EXPECT_EQ(a.sosi(9, 1), -200.0);
  EXPECT_NEAR(a.sosi(9, 2), 0.175, 1e-14);
  EXPECT_NEAR(a.bottom_albedo, 0.175, 1e-14);
  EXPECT_EQ(a.sosi(9, 3), 1.0);
  EXPECT_EQ(a.sosi(9, 4), 1.5);
  EXPECT_EQ(a.sosi(9, 5), 0.0);
}

// The phase-matrix rows are written by layer index: Rayleigh rows of the
// layer's own depolarisation for layer 1 (with aerosol), the aerosol-free
// layer 2 and layer 5 (extinction below 1e-6), aerosol-Rayleigh mixtures
// for layers 3 and 4; P11 averages to 1 over the sphere in every row.
TEST_F(SceneAssembly, PhaseRowsByLayerIndex) {
  FixtureColumn col;
  col.amount[4] = 9.9e-7 / cext_at(1, 550.0);  // extinction 9.9e-7
  Assembly a;
  assemble(col, 0.55, -200, a);
  EXPECT_EQ(a.sosi(7, 1), 1.0);
  EXPECT_NEAR(a.ext[4], 9.9e-7, 1e-18);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(a.phase.nscatang(i), vrt::test::fixture_angles);
    double half = 0.0;
    for (int k = 1; k < vrt::test::fixture_angles; ++k) {
      const double m0 = std::cos(a.phase.phmx(i, k, 1) * M_PI / 180.0);
      const double m1 = std::cos(a.phase.phmx(i, k + 1, 1) * M_PI / 180.0);
      half += 0.5 * (m0 - m1) * (a.phase.phmx(i, k, 2) + a.phase.phmx(i, k + 1, 2));
    }
    EXPECT_NEAR(0.5 * half, 1.0, 2e-3) << i;  // trapezoid on one-degree steps
    const bool rayleigh = i == 1 || i == 2 || i == 5;
    const int k90 = 91;
    double p[6];
    vrt::rayleigh_matrix(col.depol[static_cast<std::size_t>(i - 1)], 0.0, p);
    if (rayleigh) {
      EXPECT_NEAR(a.phase.phmx(i, k90, 2), p[0], 1e-14) << i;
      EXPECT_NEAR(a.phase.phmx(i, k90, 6), p[4], 1e-14) << i;
    } else {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      const int W = col.type[k];
      const double s = a.sca[k], f = col.ray[k] / (s + col.ray[k]);
      EXPECT_NEAR(a.phase.phmx(i, k90, 2), (1 - f) * st.phmxmie_arsl(W, 1, k90, 1) + f * p[0],
                  1e-12)
          << i;
    }
  }
  // Beyond the filled angles the rows stay zero.
  EXPECT_EQ(a.phase.phmx(3, vrt::test::fixture_angles + 1, 2), 0.0);
}

// The layers' matrix rows, formed in blocks of angles as items on any
// number of threads, are the rows that the row functions give layer by
// layer: component 1's angles, then the Rayleigh matrix of the layer's
// depolarisation or its aerosol matrix mixed with it.
TEST_F(SceneAssembly, PhaseRowsInBlocksOfAnglesAreTheLayerByLayerRows) {
  FixtureColumn col;
  const int natm = col.natm, n = vrt::test::fixture_angles;
  ASSERT_GT(n, 2 * 64);  // several blocks of angles
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Assembly a;
    {
      const vrt::test::ThreadSetting setting(threads, 0.0);
      assemble(col, 0.55, -200, a);
      vrt::test::expect_helpers_ran(setting, threads, "scene assembly");
    }
    PhaseMatrixTable want;
    want.resize(natm);
    const int copied = std::min<int>(n, static_cast<int>(st.phmxmie_arsl.extent(3)));
    for (int i = 1; i <= natm; ++i) {
      want.nscatang(i) = n;
      for (int k = 1; k <= copied; ++k) want.phmx(i, k, 1) = st.phmxmie_arsl(1, 1, k, 0);
      const std::size_t l = static_cast<std::size_t>(i - 1);
      const double depol = col.depol[l];
      if (i == 1 || i == 2 || i == 5) {
        vrt::rayphmxassign(want.phmx, want.nscatang, i, depol);
      } else {
        for (int k = 1; k <= copied; ++k)
          for (int c = 1; c <= 6; ++c) want.phmx(i, k, c + 1) = st.phmxmie_arsl(col.type[l], 1, k, c);
        vrt::phmxmixing(want.phmx, want.nscatang, i, col.ray[l] / (a.sca[l] + col.ray[l]), depol);
      }
    }
    for (int i = 1; i <= natm; ++i)
      for (int k = 1; k <= n; ++k)
        for (int c = 1; c <= 7; ++c)
          ASSERT_EQ(std::memcmp(&a.phase.phmx(i, k, c), &want.phmx(i, k, c), sizeof(double)), 0)
              << "layer " << i << " angle " << k << " column " << c;
  }
}

// A phase-matrix table reused from an earlier wavelength is the same, bit
// for bit over the whole table, as a freshly made one: the earlier rows are
// cleared, also the angles the next wavelength no longer fills.
TEST_F(SceneAssembly, ReusedPhaseTableEqualsAFreshOne) {
  FixtureColumn col;
  col.amount[2] = 2.0 * col.amount[2];
  struct Case {
    double first_um, second_um;
    int second_angles;  // angle count of the second wavelength
  };
  const Case cases[] = {{0.55, 0.87, vrt::test::fixture_angles},
                        {0.87, 0.55, vrt::test::fixture_angles - 25}};
  for (const Case& c : cases) {
    Assembly reused, fresh;
    assemble(col, c.first_um, -200, reused);
    st.num_scat_ang(1) = c.second_angles;
    assemble(col, c.second_um, -200, reused);
    assemble(col, c.second_um, -200, fresh);
    st.num_scat_ang(1) = vrt::test::fixture_angles;
    ASSERT_EQ(reused.phase.phmx.size(), fresh.phase.phmx.size());
    EXPECT_EQ(std::memcmp(reused.phase.phmx.data(), fresh.phase.phmx.data(),
                          fresh.phase.phmx.size() * sizeof(double)),
              0)
        << c.first_um << " then " << c.second_um;
    EXPECT_EQ(reused.phase.phmx(3, c.second_angles + 1, 2), 0.0);
  }
}

// A layer with aerosol whose scattering is within 1e-8 of pure Rayleigh
// keeps its own slot, filled with the Rayleigh matrix and coefficients.
TEST_F(SceneAssembly, NearlyPureRayleighLayerKeepsItsSlot) {
  for (int b = 1; b <= st.nwv_band; ++b) st.cscat_arsl_band(2, b) = 1e-10 * st.cext_arsl_band(2, b);
  FixtureColumn col;
  Assembly a;
  assemble(col, 0.55, -200, a, false);
  EXPECT_EQ(a.sosi(6, 1), 4.0);
  EXPECT_GT(a.ext[3], 1e-3);
  EXPECT_EQ(store.betal(4, 2), pmt::betal_ray_depol0p029[2]);
  EXPECT_EQ(store.betal(4, 3), 0.0);
  EXPECT_EQ(store.ftrunc(4), 0.0);
  EXPECT_NE(store.betal(3, 3), 0.0);  // the aerosol layer above mixes its series
  double p[6];
  vrt::rayleigh_matrix(col.depol[3], std::cos(30.0 * M_PI / 180.0), p);
  EXPECT_NEAR(a.phase.phmx(4, 31, 2), p[0], 1e-14);
  store.phmx_coeff_deallo();
}

// Each land bottom row; -201 and -203 leave the albedo output alone.
TEST_F(SceneAssembly, LandBottomRows) {
  struct Case {
    int code;
    std::array<double, 7> row;
    double albedo;
  };
  // At 500 nm the linear spectra give fiso 0.15, fvol 0.03, fgeo 0.015, bpol 4.5.
  const Case cases[] = {
      {-200, {-200, 0.15, 1.0, 1.5, 0.0, 0.0, 0.0}, 0.15},
      {-201, {-201, 0.155, 1.5, -0.5, 0.0, 1.5, 0.0}, -1.0},
      {-202, {-202, 0.15, 0, 0, 0, 0, 0}, 0.15},
      {-203, {-203, 0.15, 0.03, 0.015, 4.5, 1.5, 0.0}, -1.0},
  };
  for (const Case& c : cases) {
    Assembly a;
    assemble(FixtureColumn{}, 0.5, c.code, a);
    for (int k = 1; k <= 7; ++k)
      EXPECT_NEAR(a.sosi(9, k), c.row[static_cast<std::size_t>(k - 1)], 1e-14) << c.code << " " << k;
    EXPECT_NEAR(a.bottom_albedo, c.albedo, 1e-14) << c.code;
  }
}

// Sensor on the boundary below layer 57 of 60: detector row 59, layer 58 in
// row 60.
TEST_F(SceneAssembly, SensorRowDeepInTheColumn) {
  FixtureColumn col;
  col.natm = 60;
  col.alt.clear();
  for (int i = 0; i <= 60; ++i) col.alt.push_back(60.0 - i);
  col.amount.assign(60, 0.0);
  col.type.assign(60, 0);
  col.ray.assign(60, 0.01);
  col.depol.assign(60, 0.03);
  col.gas.assign(60, 0.0);
  col.sensor = col.alt[57];
  cfg.ocean_case_select = -200;
  vrt::test::install_column(col, cfg, alt);
  Assembly a;
  a.ext.resize(60);
  a.sca.resize(60);
  vrt::rtsosinit(cfg, bands, alt, cut, series, store, 0, 1, 0.55, 64, 60, 0, col.amount.data(),
                 col.type.data(), col.ray.data(), col.depol.data(), col.gas.data(), a.ext.data(),
                 a.sca.data(), a.sosi, 60, 60, vrt::test::fixture_order, a.phase.nscatang,
                 a.phase.phmx, 2, a.bottom_albedo, 1.0, 0.0, 20.0, 37.0, {0.155, 1.5, -0.5, 0.0},
                 vrt::PureWaterTables{}, st);
  store.phmx_coeff_deallo();
  EXPECT_EQ(a.sosi(58, 1), 1.0);
  EXPECT_EQ(a.sosi(58, 7), col.alt[56]);
  EXPECT_EQ(a.sosi(59, 1), -1000.0);
  EXPECT_EQ(a.sosi(60, 7), col.alt[57]);
  EXPECT_EQ(a.sosi(63, 1), -1000.0);
  EXPECT_EQ(a.sosi(64, 1), -200.0);
}

// The cut-off: 9.5 of absorption above a layer of absorption 1.0 and albedo
// 0.5 leaves it 1.0 thick with 0.5 removed; every deeper layer is 0.1 thick.
// Kept plus removed absorption is the true absorption at every boundary, so
// the direct beam's transmittance exp(-kept) exp(-removed) is the true one.
TEST_F(SceneAssembly, AbsorptionCutOff) {
  FixtureColumn col;
  col.amount.assign(5, 0.0);
  col.gas = {9.5, 1.0, 0.3, 0.2, 0.4};
  col.ray = {0.5, 1.0, 0.3, 0.1, 0.2};
  Assembly a;
  assemble(col, 0.55, -200, a);
  const int layer_row[5] = {2, 3, 4, 6, 7};
  EXPECT_NEAR(a.sosi(3, 2), 1.0, 1e-14);
  EXPECT_NEAR(a.sosi(3, 3), 0.5, 1e-15);
  for (int i : {3, 4, 5}) EXPECT_EQ(a.sosi(layer_row[i - 1], 2), 0.1) << i;
  const auto& keep = cut.tau_reduce_atmos_preserve;
  EXPECT_EQ(keep(1), 0.0);
  EXPECT_EQ(keep(2), 0.0);
  EXPECT_NEAR(keep(3), 0.5, 1e-15);
  double true_abs = 0.0, kept_abs = 0.0;
  for (int i = 1; i <= 5; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    true_abs += col.gas[k];
    const int r = layer_row[i - 1];
    kept_abs += a.sosi(r, 2) * (1.0 - a.sosi(r, 3));
    EXPECT_NEAR(kept_abs + keep(i + 1), true_abs, 1e-13) << i;
  }
  EXPECT_NEAR(std::exp(-kept_abs) * std::exp(-keep(6)), std::exp(-true_abs), 1e-16);
  // Without the cut-off every layer keeps its thickness.
  cut.absorption_tau_reduce_flag = 0;
  Assembly b;
  assemble(col, 0.55, -200, b);
  for (int i = 1; i <= 5; ++i)
    EXPECT_NEAR(b.sosi(layer_row[i - 1], 2),
                col.gas[static_cast<std::size_t>(i - 1)] + col.ray[static_cast<std::size_t>(i - 1)],
                1e-14);
}

// Cross sections: the log-log pair reproduces the fixture's power law,
// also outside the pair; the band of the matrices per wavelength range.
TEST(SceneAssemblyCrossSections, BandsAndPowerLaw) {
  vrt::InstrumentBands bands;
  vrt::ParticleStore st;
  vrt::test::install_fixture_store(bands, st);
  const auto& wv = bands.wv_band;
  struct Case {
    double w;
    int seg, band, lo;
  };
  const double w119 = wv(119) + 0.1, w282 = wv(282) - 0.2;
  const Case cases[] = {
      {550.0, 0, 0, -1},  {w119, 0, 119, 118}, {w282, 0, 282, 282}, {900.0, 0, 282, 282},
      {900.01, 0, 283, 0}, {2200.0, 1, 291, 0}, {500.0, 4, 342, 0},  {1700.0, 4, 344, 0},
  };
  for (const Case& c : cases) {
    const vrt::AerosolAtWavelength r = vrt::aerosol_at_wavelength(st, bands, c.w, c.seg);
    if (c.band) {
      EXPECT_EQ(r.band, c.band) << c.w;
    }
    if (c.lo >= 0) {
      EXPECT_EQ(r.lo, c.lo) << c.w;
    } else {
      EXPECT_GT(r.lo, 0) << c.w;
    }
    for (int k = 1; k <= 2; ++k) {
      const double expect = c.lo != 0 ? cext_at(k, c.w) : st.cext_arsl_band(k, r.band);
      EXPECT_NEAR(r.cext[k], expect, 1e-13 * expect) << c.w << " " << k;
      EXPECT_NEAR(r.albedo[k], vrt::test::fixture_ssa[k], 1e-13) << c.w;
    }
    EXPECT_EQ(r.cext[0], 0.0);
  }
  // A non-positive end of the pair keeps band E's own value.
  const vrt::AerosolAtWavelength r0 = vrt::aerosol_at_wavelength(st, bands, 550.0, 0);
  st.cext_arsl_band(1, r0.hi) = 0.0;
  const vrt::AerosolAtWavelength r1 = vrt::aerosol_at_wavelength(st, bands, 550.0, 0);
  EXPECT_EQ(r1.cext[1], st.cext_arsl_band(1, r0.band));
}

// Stops: sensor on no boundary or on two, unknown case, a second assembly
// before the solver released the store, a layer of no thickness.
TEST_F(SceneAssembly, Stops) {
  auto stop_of = [&](auto&& body) -> std::string {
    try {
      body();
    } catch (const FatalStop& e) {
      return e.what();
    }
    return "";
  };
  Assembly a;
  FixtureColumn off;
  off.sensor = 3.0;
  EXPECT_NE(stop_of([&] { assemble(off, 0.55, -200, a); }).find("LIES ON 0 LAYER BOUNDARIES"),
            std::string::npos);
  store = pmt::CoefficientStore{};
  FixtureColumn twice;
  twice.alt = {20.0, 10.0, 2.0, 2.0, 1.0, 0.0};
  EXPECT_NE(stop_of([&] { assemble(twice, 0.55, -200, a); }).find("LIES ON 2 LAYER BOUNDARIES"),
            std::string::npos);
  store = pmt::CoefficientStore{};
  EXPECT_NE(stop_of([&] { assemble(FixtureColumn{}, 0.55, 7, a); }).find("UNKNOWN OCEAN_CASE_SELECT 7"),
            std::string::npos);
  store = pmt::CoefficientStore{};
  assemble(FixtureColumn{}, 0.55, -200, a, false);
  EXPECT_EQ(stop_of([&] { assemble(FixtureColumn{}, 0.55, -200, a); }),
            "Attempting to allocate already allocated variable 'ftrunc'");
  store = pmt::CoefficientStore{};
  FixtureColumn empty;
  empty.amount[1] = 0.0;
  empty.ray[1] = 0.0;
  empty.gas[1] = 0.0;
  const std::string thin = stop_of([&] { assemble(empty, 0.55, -200, a); });
  EXPECT_NE(thin.find("OF LAYER 2 AT 0.55"), std::string::npos) << thin;
}

// The same column through the scene program's builder and through the
// assembly gives the same Stokes field of the solver: layers, detector rows,
// slots, mixed coefficient series and the Lambertian ground agree.
TEST_F(SceneAssembly, SameFieldAsTheSceneProgram) {
  FixtureColumn col;
  Assembly a;
  assemble(col, 0.55, -200, a, false);
  const int L = vrt::test::fixture_order;

  // The scene: one coefficient set per slot in order of first use, series
  // mixed here from the fixture's aerosol series and the fixed Rayleigh ones.
  vrt::scene::Scene s;
  s.file = "fixture";
  s.mu0 = 0.6;
  s.streams = 8;
  s.orders = 12;
  s.sublayer = 0.05;
  s.albedo = 0.175;
  const double ray[6][3] = {
      {pmt::betal_ray_depol0p029[0], pmt::betal_ray_depol0p029[1], pmt::betal_ray_depol0p029[2]},
      {pmt::alphal_ray_depol0p029[0], pmt::alphal_ray_depol0p029[1], pmt::alphal_ray_depol0p029[2]},
      {pmt::zetal_ray_depol0p029[0], pmt::zetal_ray_depol0p029[1], pmt::zetal_ray_depol0p029[2]},
      {pmt::deltal_ray_depol0p029[0], pmt::deltal_ray_depol0p029[1], pmt::deltal_ray_depol0p029[2]},
      {pmt::gammal_ray_depol0p029[0], pmt::gammal_ray_depol0p029[1], pmt::gammal_ray_depol0p029[2]},
      {pmt::epsilonl_ray_depol0p029[0], pmt::epsilonl_ray_depol0p029[1],
       pmt::epsilonl_ray_depol0p029[2]}};
  std::vector<int> first_layer_of_set;
  double tau_sensor = 0.0;
  for (int i = 1; i <= col.natm; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    const int W = col.type[k];
    const double e = col.amount[k] * (W ? cext_at(W, 550.0) : 0.0);
    const double sc = e * vrt::test::fixture_ssa[W];
    const double T = e - sc + col.gas[k] + sc + col.ray[k];
    const double f = col.ray[k] / (sc + col.ray[k]);
    vrt::scene::Series series(static_cast<std::size_t>(L + 1));
    const bool rayleigh = i == 1 || e < 1e-6;
    for (int l = 0; l <= L; ++l)
      for (int q = 0; q < 6; ++q) {
        const double r = l <= 2 ? ray[q][l] : 0.0;
        series[static_cast<std::size_t>(l)][static_cast<std::size_t>(q)] =
            rayleigh ? r : (1 - f) * vrt::test::fixture_series(W, l)[static_cast<std::size_t>(q)] + f * r;
      }
    int set = 0;
    if (rayleigh && !first_layer_of_set.empty()) {
      set = 0;
    } else {
      set = static_cast<int>(s.sets.size());
      s.sets.push_back({"layer" + std::to_string(i), series});
      first_layer_of_set.push_back(i);
    }
    s.layers.push_back({T, (sc + col.ray[k]) / T, set});
    if (i <= 3) tau_sensor += T;
  }
  s.levels = {tau_sensor};
  s.view_mu = {-0.9, -0.5, 0.3, 0.8};
  s.view_phi = {0.0, 60.0, 180.0};
  vrt::scene::SolverInputs ref;
  vrt::scene::prepare(s, ref);
  ASSERT_EQ(ref.table.nrec(), a.sosi.nrec());
  ASSERT_EQ(ref.lmax, L);
  // Both use the assembly's tabulated rows, each on its own slots.
  const int nset = static_cast<int>(s.sets.size());
  ref.phase.resize(nset);
  for (int p = 1; p <= nset; ++p) {
    const int i = first_layer_of_set[static_cast<std::size_t>(p - 1)];
    ref.phase.nscatang(p) = a.phase.nscatang(i);
    for (int k = 1; k <= PhaseMatrixTable::max_angles; ++k)
      for (int c = 1; c <= 7; ++c) ref.phase.phmx(p, k, c) = a.phase.phmx(i, k, c);
  }
  ref.call.nscatang = ref.phase.nscatang.data();
  ref.call.phmx = ref.phase.phmx.data();

  // The assembly's call: the same streams, orders and directions.
  std::vector<double> dirad(ref.dirad.size()), dstokes(ref.dstokes.size());
  vrt::SolverCall mine = ref.call;
  mine.sosi = a.sosi.data();
  mine.nummie = a.phase.nummie;
  mine.nscatang = a.phase.nscatang.data();
  mine.phmx = a.phase.phmx.data();
  mine.coefficients = &store;
  mine.dirad = dirad.data();
  mine.dstokes = dstokes.data();
  vrt::vevoz(mine);

  ref.install_store();
  vrt::vevoz(ref.call);
  double biggest = 0.0;
  for (double v : ref.dstokes) biggest = std::max(biggest, std::fabs(v));
  ASSERT_GT(biggest, 0.0);
  for (std::size_t k = 0; k < dstokes.size(); ++k)
    EXPECT_NEAR(dstokes[k], ref.dstokes[k], 1e-12 * std::max(std::fabs(ref.dstokes[k]), 1e-3 * biggest))
        << k;
  for (std::size_t k = 0; k < dirad.size(); ++k)
    EXPECT_NEAR(dirad[k], ref.dirad[k], 1e-12 * std::fabs(ref.dirad[k]) + 1e-300) << k;
}

}  // namespace
