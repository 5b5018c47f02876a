// The example data set written by the build, loaded through the simulator's
// own readers: the profile and the whole gas chain on the line-by-line grid
// (with the layer absorption depths of the O2 A band and of the windows),
// the instrument band set, the solar spectrum, the pure-water and
// phytoplankton tables, the aerosol optics files, the land spectra and the
// two example input files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "atmosphere/gas_tables.hpp"
#include "driver/band_averaging.hpp"
#include "driver/band_loop.hpp"
#include "driver/lbl_grid.hpp"
#include "driver/run_config.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/particle_driver.hpp"
#include "scene/gas_layers.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/solar_spectrum.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path example = VRT_EXAMPLE_DATA_DIR;

// The gas chain over the real grid: US standard profile, the columns of the
// example inputs, gas absorption on.
class ExampleGasChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wv_lbl_setup(grid);
    vrt::gas::AtmosphereSettings s;
    s.atmos_dir = (example / "gas").string();
    s.profile_file_name = "afglus.dat";
    s.gas_abs_flag = true;
    // The columns of the example input files.
    s.ozone_column = 300.0;
    s.h2o_column = 1.5;
    s.no2_column = 0.3;
    store = std::make_unique<vrt::gas::AtmosphereStore>();
    vrt::test::captured_stdout([&] {
      surface_pa = vrt::gas::atmosphere_gas_setup(s, lbl_grid::nwv, grid.data(), *store);
    });
  }
  static void TearDownTestSuite() {
    store.reset();
    grid.deallocate();
  }
  static inline double surface_pa = 0.0;
  static inline std::unique_ptr<vrt::gas::AtmosphereStore> store;
  // The line-by-line grid of the suite.
  static inline vrt::FArray<double, 1> grid{"wv"};

  // Vertical depths of the whole column (one layer from the top level to the
  // surface) at line-by-line point j: total, H2O, CO2, CH4, O2, O3, NO2.
  static std::array<double, 7> column_depths(int j) {
    const atmosphere_profile::AtmosphereProfile& ap = store->profile;
    const vrt::gas::GasAbsorption& a = store->absorption;
    const int np = ap.npgrid;
    const double boundaries[2] = {ap.z_field(1), ap.z_field(np)};
    const vrt::GasCoefficients g{lbl_grid::nwv,          grid.data(),
                                 a.gas_abs_coeff.data(),   a.gas_abs_coeff_h2o.data(),
                                 a.gas_abs_coeff_co2.data(), a.gas_abs_coeff_ch4.data(),
                                 a.gas_abs_coeff_o2.data(), a.gas_abs_coeff_o3.data(),
                                 a.gas_abs_coeff_no2.data()};
    std::array<double, 7> t{};
    vrt::tau_tg_init_point(1, 1, j, boundaries, np, ap.z_field.data(), g, &t[0], &t[1], &t[2], &t[3],
                           &t[4], &t[5], &t[6]);
    return t;
  }
};

TEST_F(ExampleGasChain, ProfileAndSurfacePressure) {
  const atmosphere_profile::AtmosphereProfile& ap = store->profile;
  // The 50 levels of the file, with the surface level of 1013.25 mb added.
  EXPECT_GE(ap.npgrid, 50);
  EXPECT_NEAR(surface_pa, 101325.0, 1.0);
  EXPECT_NEAR(ap.p_grid(ap.npgrid), surface_pa, 1e-6 * surface_pa);
  EXPECT_NEAR(ap.z_field(ap.npgrid), 0.0, 1e-9);
  for (int k = 2; k <= ap.npgrid; ++k) ASSERT_GT(ap.p_grid(k), ap.p_grid(k - 1)) << k;
}

TEST_F(ExampleGasChain, OxygenABandCoreAndWindows) {
  double a_core = 0.0;
  for (int j = 1; j <= lbl_grid::nwv; ++j) {
    const double w = grid(j);
    if (w < 759.0 || w > 770.0) continue;
    const auto t = column_depths(j);
    a_core = std::max(a_core, t[4]);
    // The parts add up to the total.
    ASSERT_NEAR(t[0], t[1] + t[2] + t[3] + t[4] + t[5] + t[6], 1e-9 * std::max(1.0, t[0])) << w;
  }
  EXPECT_GT(a_core, 10.0);
  EXPECT_LT(a_core, 1000.0);
  std::printf("O2 A-band core vertical depth %.4g\n", a_core);

  // Between the bands the tabulated gases (H2O, CO2, CH4, O2 with O2-O2)
  // absorb little; O3 and NO2 have their own smooth cross sections. (Near
  // 1040 nm the O2-O2 collision band at 1065 nm gives about 1.5e-3.)
  for (const double w : {550.0, 670.0, 865.0, 1240.0, 1550.0, 2130.0}) {
    const int j = vrt::nearest_lbl_point(lbl_grid::nwv, grid.data(), w);
    const auto t = column_depths(j);
    const double lines = t[1] + t[2] + t[3] + t[4];
    EXPECT_LT(lines, 1e-3) << w;
    EXPECT_GE(lines, 0.0) << w;
    std::printf("window %.0f nm: H2O %.3g CO2 %.3g CH4 %.3g O2 %.3g\n", w, t[1], t[2], t[3], t[4]);
  }
}

TEST(ExampleBands, BandSetAndCounts) {
  vrt::InstrumentBands set;
  vrt::test::captured_stdout([&] { vrt::wv_kiro_setup((example / "aux").string(), set); });
  using kiro_instrument_design::nsample_melu;
  EXPECT_EQ(set.nwv_band, 345);
  EXPECT_NEAR(set.wv_band(1), 340.0, 1e-3);
  for (int b = 2; b <= 119; ++b) ASSERT_GT(set.wv_band(b), set.wv_band(b - 1)) << b;
  for (int b = 1; b <= 345; ++b) ASSERT_GT(set.kiro_fwhm(b), 0.0) << b;
  for (int b = 1; b <= 4; ++b) EXPECT_NEAR(set.wv_band(341 + b), map_instrument_design::wv_band_seg4[b - 1], 1e-3);
  // Response windows for the radiometer bands only.
  for (int b = 1; b <= 291; ++b) ASSERT_GT(set.nils_kiro(b), 0) << b;
  for (int b = 292; b <= 345; ++b) ASSERT_EQ(set.nils_kiro(b), 0) << b;
  EXPECT_GE(set.nils_dim, nsample_melu);
  // The polarimeter's 50 centres 380-870 nm by 10 as the file holds them.
  for (int b = 292; b <= 341; ++b) ASSERT_NEAR(set.wv_band(b), 380.0 + 10.0 * (b - 292), 1e-3) << b;
  // The 5-nm grid from the first blue centre to just beyond the last red one
  // (340 and 890 nm: 112 entries, the last at 895 nm), then all nine SWIR
  // bands: the windows of 1250 nm (FWHM 30) and 1640 nm (FWHM 40) reach
  // beyond those of 1240 nm (FWHM 20) and 1615 nm (FWHM 50).
  EXPECT_EQ(set.nwv_band_seg1_hypo, static_cast<int>((set.wv_band(282) - set.wv_band(1)) / 5.0 + 2.0));
  EXPECT_EQ(set.nwv_band_seg1_hypo, 112);
  EXPECT_NEAR(set.wv_band_hypo(set.nwv_band_seg1_hypo), 895.0, 1e-3);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(set.wv_band_hypo(set.nwv_band_seg1_hypo + 1 + i), set.wv_band(283 + i)) << i;
    EXPECT_EQ(set.kiro_fwhm_hypo(set.nwv_band_seg1_hypo + 1 + i), set.kiro_fwhm(283 + i)) << i;
  }
  EXPECT_EQ(set.wv_band(286), 1250.0);
  EXPECT_EQ(set.wv_band(289), 1640.0);
  EXPECT_EQ(set.nwv_band_seg2_hypo, 9);
  EXPECT_EQ(set.nwv_band_seg1p2_hypo, set.nwv_band_seg1_hypo + 9);
  EXPECT_EQ(set.nwv_band_hypo, set.nwv_band_seg1_hypo + 63);
  vrt::kiro_fwhm_deallo(set);
}

// Every band that a band segment reports lies, over its whole averaging
// window (the line-by-line points nearest to its centre -+ 1 FWHM), in the
// windows of the bands that the segment simulates: no reported band
// averages in points that hold no light computed for them.
TEST(ExampleBands, EveryReportedBandLiesInTheSimulatedWindows) {
  vrt::InstrumentBands set;
  vrt::test::captured_stdout([&] { vrt::wv_kiro_setup((example / "aux").string(), set); });
  vrt::FArray<double, 1> grid("wv");
  wv_lbl_setup(grid);
  const int nwv = lbl_grid::nwv;
  const double* wv = grid.data();
  auto nearest = [&](double x) {
    int best = 1;
    for (int i = 2; i <= nwv; ++i)
      if (std::fabs(wv[i - 1] - x) < std::fabs(wv[best - 1] - x)) best = i;
    return best;
  };
  for (int seg = 0; seg <= 4; ++seg) {
    SCOPED_TRACE("band segment " + std::to_string(seg));
    std::vector<char> solved(static_cast<std::size_t>(nwv), 0);
    const vrt::driver::BandRange range = vrt::driver::band_range(set, seg);
    for (int b = range.first; b <= range.last; ++b) {
      const vrt::driver::BandWindow w = vrt::driver::simulation_window(set, b, seg == 4, wv, nwv);
      for (int i = w.ib0; i <= w.ib1; ++i) solved[static_cast<std::size_t>(i - 1)] = 1;
    }
    const vrt::ReportedBands rb = vrt::reported_bands(seg, set.nwv_band, set.wv_band.data());
    int checked = 0;
    for (int j = rb.first; j < rb.first + rb.count; ++j) {
      if (set.wv_band(j) > rb.skip_above) continue;
      const int lo = nearest(set.wv_band(j) - set.kiro_fwhm(j));
      const int hi = nearest(set.wv_band(j) + set.kiro_fwhm(j));
      int missing = 0;
      for (int i = lo; i <= hi; ++i) missing += solved[static_cast<std::size_t>(i - 1)] ? 0 : 1;
      EXPECT_EQ(missing, 0) << "band " << j << " (" << set.wv_band(j) << " nm): " << missing << " of "
                            << hi - lo + 1 << " window points outside the simulated windows";
      ++checked;
    }
    EXPECT_EQ(checked, seg == 0 ? 345 : seg == 1 ? 332 : seg == 2 ? 9 : seg == 3 ? 341 : 4);
  }
  vrt::kiro_fwhm_deallo(set);
}

TEST(ExampleSolar, PrimarySpectrumLoads) {
  std::string dir = (example / "aux").string();
  vrt::test::TempDir work;
  vrt::SunSpectrum sun;
  vrt::test::captured_stdout([&] { vrt::sunlreadin(dir, sun, work.path()); });
  EXPECT_EQ(sun.nsunl, 25281);
  // The solar constant: the spectrum integrated over its range.
  double e = 0.0;
  for (int i = 2; i <= sun.nsunl; ++i)
    e += 0.5 * (sun.fsun(i) + sun.fsun(i - 1)) * (sun.wvsun(i) - sun.wvsun(i - 1));
  EXPECT_GT(e, 1200.0);
  EXPECT_LT(e, 1370.0);
  vrt::deall_sunl(sun);
}

TEST(ExampleWater, PureWaterAndPhytoplanktonTables) {
  const fs::path aux = example / "aux";
  vrt::PureWaterTables water;
  vrt::water_absorption_read(water, aux);
  vrt::water_absorption_lee_read(water, aux);
  vrt::water_absorption_mcf_read(water, aux);
  vrt::water_absorption_ioccg_read(water, aux);
  // Pure water: clearest in the blue, strongly absorbing in the red.
  const double a440 = vrt::pure_water_absorption(water, 440.0),
               a700 = vrt::pure_water_absorption(water, 700.0);
  EXPECT_GT(a440, 0.002);
  EXPECT_LT(a440, 0.02);
  EXPECT_GT(a700, 0.4);
  EXPECT_LT(a700, 0.8);

  // Pico/micro shapes (model 2) in the visible and the UV shape below 400 nm.
  vrt::SeaWaterConfig cfg;
  cfg.aux_dir = aux;
  cfg.ap_select = 2;
  vrt::SeaWaterIop vis, uv;
  vrt::test::captured_stdout([&] {
    vrt::hydrsl_para_init(cfg, water, 0.440, 0.3, 20.0, 35.0, vis);
    vrt::hydrsl_para_init(cfg, water, 0.350, 0.3, 20.0, 35.0, uv);
  });
  EXPECT_GT(vis.ap, 0.0);
  EXPECT_GT(uv.ap, 0.0);
  EXPECT_LT(uv.ap, 2.0 * vis.ap);
  vrt::seawater_iop_reset();
}

TEST(ExampleAerosol, OpticsFilesOnTheBandSet) {
  vrt::InstrumentBands set;
  vrt::test::captured_stdout([&] { vrt::wv_kiro_setup((example / "aux").string(), set); });
  std::vector<double> centres;
  for (int b = 1; b <= 345; ++b) centres.push_back(set.wv_band(b));
  vrt::kiro_fwhm_deallo(set);

  for (const char* second : {"component2.h5", "component2_nonspherical.h5"}) {
    SCOPED_TRACE(second);
    vrt::ParticleStore st;
    vrt::particle_setup::ParticleRunConfig cfg;
    cfg.iaerosol = -2;
    cfg.wv_seg_flag = 4;
    cfg.aerosol_file_name = {(example / "aerosol" / "component1.h5").string(),
                             (example / "aerosol" / second).string()};
    vrt::particle_setup::AerosolMicrophysics micro;
    double fmf = 0.5;
    vrt::test::captured_stdout(
        [&] { vrt::particle_setup::particle_phmx_assign(st, 345, centres, fmf, cfg, micro); });
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(st.num_scat_ang(i), 401);
      for (int b = 1; b <= 345; ++b) {
        const double ce = st.cext_arsl_band(i, b), cs = st.cscat_arsl_band(i, b);
        ASSERT_GT(cs, 0.0) << i << " " << b;
        ASSERT_LE(cs, ce) << i << " " << b;  // single-scattering albedo at most 1
      }
    }
    // Fine mode: extinction falls with wavelength.
    EXPECT_GT(st.cext_arsl_band(1, 1), st.cext_arsl_band(1, 282));
  }
}

TEST(ExampleLand, ReflectanceSpectra) {
  struct Case {
    const char* file;
    double fiso_550_lo, fiso_550_hi, fiso_860_lo;
  };
  for (const Case& c : {Case{"land_reflectance_vegetation.txt", 0.02, 0.15, 0.25},
                        Case{"land_reflectance_flat.txt", 0.2999, 0.3001, 0.2999}}) {
    SCOPED_TRACE(c.file);
    const vrt::LandSpectra s = vrt::land_ref_spectra_readin(example / "land" / c.file);
    ASSERT_EQ(s.wavelength.size(), 211u);
    const auto at = [&](double w) {
      const auto it = std::find(s.wavelength.begin(), s.wavelength.end(), w);
      EXPECT_NE(it, s.wavelength.end()) << w;
      return s.fiso[static_cast<std::size_t>(it - s.wavelength.begin())];
    };
    EXPECT_GE(at(550.0), c.fiso_550_lo);
    EXPECT_LE(at(550.0), c.fiso_550_hi);
    EXPECT_GE(at(860.0), c.fiso_860_lo);
  }
}

TEST(ExampleInputs, BothInputFilesRead) {
  struct Case {
    const char* file;
    bool land;
  };
  for (const Case& c : {Case{"ocean_seg4.inp", false}, Case{"land_seg4.inp", true}}) {
    SCOPED_TRACE(c.file);
    // The file as written, except that its last line, the result file, is
    // sent into a fresh folder: the reader refuses a result file that exists,
    // and a run of the example leaves one in output/.
    std::ifstream in(example / "inputs" / c.file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    const fs::path result = lines.back();
    EXPECT_TRUE(result.is_absolute()) << result;
    EXPECT_TRUE(fs::is_directory(result.parent_path())) << result;
    vrt::test::TempDir work;
    lines.back() = (work.path() / result.filename()).string();
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const fs::path input = work.write(c.file, text);

    vrt::RunConfig cfg;
    vrt::test::captured_stdout([&] { cfg = vrt::read_run_config(input, work.path()); });
    EXPECT_EQ(cfg.land_scene(), c.land);
    EXPECT_EQ(cfg.wv_seg_flag, 4);
    EXPECT_EQ(cfg.gas_abs_flag, 1);
    EXPECT_EQ(cfg.output_file_name, lines.back());
    EXPECT_TRUE(fs::exists(cfg.profile_path)) << cfg.profile_path;
    EXPECT_TRUE(fs::exists(fs::path(cfg.aux_dir) / vrt::radiometer_response_file)) << cfg.aux_dir;
    EXPECT_TRUE(fs::is_directory(fs::path(cfg.atmos_dir) / "O2")) << cfg.atmos_dir;
    if (c.land) {
      EXPECT_EQ(cfg.land.wavelength.size(), 211u);
    } else {
      for (const std::string& a : cfg.aerosol_file_name) EXPECT_TRUE(fs::exists(a)) << a;
    }
  }
}

}  // namespace
