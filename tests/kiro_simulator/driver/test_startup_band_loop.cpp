// The run start-up, the band loop and the whole program on the example data
// set, with a solver seam whose answer is known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/band_loop.hpp"
#include "driver/excitation_prepass.hpp"
#include "driver/lbl_grid.hpp"
#include "driver/program.hpp"
#include "driver/run_output.hpp"
#include "driver/startup.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/layer_optics_inputs.hpp"
#include "scene/rayleigh_layers.hpp"
#include "scene/solar_spectrum.hpp"
#include "foundation/numutil.hpp"
#include "state/save_ocean_mod.hpp"
#include "test_support.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;
using namespace vrt::driver;

namespace {

// ---- Level altitudes and counts --------------------------------------------

TEST(LevelAltitudes, SensorHeightMergesIntoTheTable) {
  struct Case { double h; std::size_t n; double last; };
  const Case cases[] = {
      {2.0, 103, 0.0},         // a table altitude: no new boundary
      {2.1, 104, 0.0},         // between table altitudes
      {2.0000005, 103, 0.0},   // within 1e-6 km of a table altitude
      {-0.5, 104, -0.5},       // below the ground: the lowest boundary
  };
  for (const Case& c : cases) {
    const std::vector<double> a = level_altitudes(c.h);
    ASSERT_EQ(a.size(), c.n) << c.h;
    EXPECT_EQ(a.front(), 100.0);
    EXPECT_EQ(a.back(), c.last) << c.h;
    for (std::size_t k = 1; k < a.size(); ++k) EXPECT_GT(a[k - 1] - a[k], 1e-6) << c.h;
    EXPECT_EQ(std::count_if(a.begin(), a.end(), [&](double z) { return std::abs(z - c.h) < 1e-6; }), 1);
  }
  // The 2 km group keeps its first (smaller) member.
  const std::vector<double> a = level_altitudes(1.9999995);
  EXPECT_EQ(a.size(), 103u);
  EXPECT_NE(std::find(a.begin(), a.end(), 1.9999995), a.end());
}

TEST(RunCounts, LandOceanAndPhaseMatrixSlots) {
  struct Case { int ocean; bool one; int nocean, ndet, nrec, nummie; };
  const Case cases[] = {
      {-200, true, 0, 3, 102 + 4, 102},
      {0, true, 1, 4, 102 + 1 + 4 + 2, 103},
      {1, false, 100, 4, 102 + 106, 202},
      {3, true, 100, 4, 102 + 106, 103},
  };
  for (const Case& c : cases) {
    const RunCounts r = run_counts(102, c.ocean, c.one);
    EXPECT_EQ(r.nocean, c.nocean);
    EXPECT_EQ(r.ndet, c.ndet);
    EXPECT_EQ(r.nrec, c.nrec);
    EXPECT_EQ(r.nummie, c.nummie);
  }
}

// ---- k points and windows ----------------------------------------------------

std::vector<double> ramp(double lo, double hi, int n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = lo + (hi - lo) * i / (n - 1);
  return v;
}

TEST(KPoints, CountAndTargetsFollowTheColumnDepthRange) {
  struct Case { double lo, hi, tband; int nk; };
  const Case cases[] = {
      {0.1, 0.4, 0.7, 3},   // taumax < 0.5
      {0.1, 4.0, 0.3, 5},   // taumax < 5
      {0.1, 5.0, 0.3, 7},   // taumax = 5 is not < 5
      {0.1, 0.25, 0.8, 1},  // range 0.15 <= 0.2: weak
      {1.0, 3.0, 0.1, 1},   // taumin = 1 is not < 1
      {0.1, 4.0, 0.995, 1}, // ln(tband) = -0.005 >= -0.01
  };
  static constexpr double offsets[7] = {0.0, 0.1, 0.5, 1.0, 3.0, 5.0, 10.0};
  for (const Case& c : cases) {
    const std::vector<double> tau = ramp(c.lo, c.hi, 2001);
    const KPoints k = choose_k_points(tau, c.tband);
    ASSERT_EQ(k.nk, c.nk) << c.lo << " " << c.hi;
    EXPECT_DOUBLE_EQ(k.taumin, c.lo);
    EXPECT_DOUBLE_EQ(k.taumax, c.hi);
    for (int s = 0; s < k.nk && k.nk > 1; ++s) {
      // The nearest window depth to each target (ramp step 1e-3 or finer).
      const double target = std::min(c.lo + offsets[s], c.hi);
      EXPECT_NEAR(k.tau[static_cast<std::size_t>(s)], target, 2.5e-3) << s;
    }
  }
  // NaN depths are skipped; all NaN gives one k point.
  std::vector<double> t = ramp(0.1, 0.4, 101);
  t[50] = std::nan("");
  EXPECT_EQ(choose_k_points(t, 0.7).nk, 3);
  EXPECT_EQ(choose_k_points(std::vector<double>(5, std::nan("")), 0.5).nk, 1);
}

TEST(KPoints, RepeatedDepthTakesTheNextNearestOrFallsBackToOne) {
  // Targets 0, 0.1, 0.5 above taumin 0.1. Window depths: 0.1 twice, then
  // one point near 0.2, then far away: target 2 (0.2) is fine.
  {
    const std::vector<double> tau = {0.1, 0.1, 0.2, 0.45};
    const KPoints k = choose_k_points(tau, 0.7);
    ASSERT_EQ(k.nk, 3);
    EXPECT_DOUBLE_EQ(k.tau[1], 0.2);
  }
  // Target 2 = 0.2; its nearest point equals the first k point (0.1 within
  // 1e-6 is impossible here), so build a window where the nearest to 0.2 is
  // a repeat of 0.1: all points 0.1 except one at 0.45.
  {
    const std::vector<double> tau = {0.1, 0.1 + 5e-7, 0.1, 0.45};
    const KPoints k = choose_k_points(tau, 0.7);
    // Three coincidences in a row at the second k point: one k point.
    EXPECT_EQ(k.nk, 1);
  }
  {
    // Target 0.2: its nearest point (0.1 + 5e-7) and the next nearest (0.1)
    // repeat the first k point; the third nearest (0.35) is taken.
    const KPoints k = choose_k_points({0.1, 0.1 + 5e-7, 0.35, 0.45}, 0.7);
    ASSERT_EQ(k.nk, 3);
    EXPECT_DOUBLE_EQ(k.tau[1], 0.35);
    EXPECT_DOUBLE_EQ(k.tau[2], 0.45);
  }
}

TEST(BandWindow, NarrowWindowsTileTheGridAndWideOnesKeepBothEnds) {
  vrt::FArray<double, 1> wv("wv_test");
  lbl_grid::build_grid(lbl_grid::wavelength_band_size, lbl_grid::wavelength_band_start,
                       lbl_grid::wavelength_step, wv);
  const int n = lbl_grid::nwv;
  // 5-nm bands of width 5 nm in the 0.01-nm segment: neighbours meet.
  const BandWindow a = band_window(800.0, 5.0, false, wv.data(), n);
  const BandWindow b = band_window(805.0, 5.0, false, wv.data(), n);
  EXPECT_EQ(a.ib1 + 1, b.ib0);
  EXPECT_NEAR(wv(a.ib0), 797.5, 1e-9);
  EXPECT_NEAR(wv(a.ib1), 802.49, 1e-9);
  const BandWindow w = band_window(800.0, 5.0, true, wv.data(), n);
  EXPECT_NEAR(wv(w.ib0), 795.0, 1e-9);
  EXPECT_NEAR(wv(w.ib1), 805.0, 1e-9);
}

// ---- The whole run with a closed-form solver -------------------------------

// A column that only attenuates the solar beam: the irradiance at the top is
// an arbitrary constant (the driver scales by it), every lower detector gets
// the direct beam exp(-tau/|mu0|) of the whole column's Rayleigh, gas and
// aerosol depth, and the Stokes I is that divided by pi in every direction.
class BeerLambertPort : public SolverPort {
 public:
  double top = 3.7;
  double aerosol_per_layer = 0.002;
  double cut = 0.0;  // absorption the cut-off "removed" (recorded, not attenuated)
  struct Seen { int mode; int index; double um; double tau; };
  std::vector<Seen> seen;
  void run(const RunState& st, const KPointRun& k) override {
    const int natm = st.counts.natm, ndet = st.counts.ndet;
    double tau = 0.0;
    for (int l = 0; l < natm; ++l) {
      k.tau_aer_ext_layer[l] = st.aer_amount_layer[static_cast<std::size_t>(l)] > 0 ? aerosol_per_layer : 0.0;
      k.tau_aer_sca_layer[l] = 0.9 * k.tau_aer_ext_layer[l];
      tau += k.tau_ray_layer[l] + k.tau_gas_layer[l] + k.tau_aer_ext_layer[l];
    }
    global_data::tau_reduce_atmos_preserve.fill(0.0);
    global_data::tau_reduce_atmos_preserve(natm + 1) = cut;
    const double mu = std::fabs(st.mu0);
    const double t = std::exp(-(tau - cut) / mu);
    for (int d = 1; d <= ndet; ++d) {
      k.dirad[d - 1] = d == 1 ? top : top * t;
      k.dirad[d - 1 + ndet] = 0.0;
    }
    const int nmu = st.config.n_mu_out, nphi = st.config.n_phi_out;
    for (int q = 0; q < 4; ++q)
      for (int p = 0; p < nphi; ++p)
        for (int m = 0; m < nmu; ++m)
          for (int d = 1; d <= ndet; ++d)
            k.dstokes[(d - 1) + ndet * (m + nmu * (p + nphi * q))] =
                q == 0 ? k.dirad[d - 1] / std::acos(-1.0) : 0.0;
    seen.push_back({k.inelastic_mode, k.index, k.wavelength_um, tau});
  }
};

using vrt::test::example_dir;
using vrt::test::example_input;
using vrt::test::release_run_stores;

class WholeRun : public vrt::test::WholeRunFixture {};

TEST_F(WholeRun, LandSegmentScalesToTheSunAndAttenuatesByBeerLambert) {
  vrt::test::TempDir dir;
  const fs::path input = example_input(dir, "land_seg4.inp");
  const vrt::RunConfig cfg = vrt::read_run_config(input);
  vrt::install_run_config(cfg);
  std::string log;
  RunState st;
  BeerLambertPort port;
  BandLoopResults res;
  log = vrt::test::captured_stdout([&] {
    st = run_startup(cfg);
    run_band_loop(st, port, res);
  });
  EXPECT_NE(log.find("ABS_COEFF_INIT elapsed time ="), std::string::npos);
  EXPECT_NE(log.find("Particle_PHMX_Assign elapsed time ="), std::string::npos);
  EXPECT_NE(log.find("vevoz elapsed time ="), std::string::npos);
  EXPECT_EQ(st.counts.natm, 102);
  EXPECT_EQ(st.counts.ndet, 3);
  ASSERT_EQ(res.range.count(), 4);  // the four bands of the second polarimeter
  const double mu = std::fabs(st.mu0);
  EXPECT_NEAR(mu, std::cos(30.0 / 180.0 * std::acos(-1.0)), 1e-12);

  // Every k point's run, rebuilt: Rayleigh from the profile, gas from the
  // line-by-line tables the loop filled, solar from the spectrum.
  const double* wv = global_data::wv.data();
  const int natm = st.counts.natm;
  std::size_t run = 0;
  for (int b = 1; b <= res.range.count(); ++b) {
    const int nk = res.nk[static_cast<std::size_t>(b - 1)];
    ASSERT_GE(nk, 1);
    ASSERT_LE(nk, 7);
    for (int s = 1; s <= nk; ++s, ++run) {
      ASSERT_LT(run, port.seen.size());
      const auto& k = port.seen[run];
      EXPECT_EQ(k.mode, 0);  // land: no inelastic light
      EXPECT_DOUBLE_EQ(k.um, wv[k.index - 1] / 1000.0);
      if (nk > 1) {
        // At a k point of a multi-k band the spread field passes through the
        // solved value: F(k) |mu0| exp(-tau/|mu0|), F the solar spectrum there.
        double esun = 0.0;
        const double f = vrt::func_uvip3p(irradsunl::nsunl, irradsunl::wvsun.data(),
                                          irradsunl::fsun.data(), k.um, 1);
        (void)esun;
        EXPECT_NEAR(res.diradfull(2, k.index, 1), f * mu * std::exp(-k.tau / mu),
                    1e-9 * f) << b << " " << s;
      }
    }
    // The band's first k point: its layer tables and wavelength.
    const double lam = res.band_wavelength[static_cast<std::size_t>(b - 1)];
    EXPECT_GT(lam, 400.0);
    double tr = 0.0;
    for (int l = 1; l <= natm; ++l) tr += res.layer_tables[2](b, l);
    vrt::ProfileLevels prof{atmosphere_profile::npgrid, atmosphere_profile::z_field.data(),
                            atmosphere_profile::p_grid.data(), atmosphere_profile::tem_field.data(),
                            atmosphere_profile::numden_total_field.data(),
                            atmosphere_profile::vmr_co2_field.data(),
                            atmosphere_profile::vmr_h2o_field.data()};
    std::vector<double> ray(static_cast<std::size_t>(natm)), dep(ray.size());
    vrt::taurcal(lam / 1000.0, natm, global_data::alt_lyra.data(), prof, false, ray.data(), dep.data());
    EXPECT_NEAR(tr, std::accumulate(ray.begin(), ray.end(), 0.0), 1e-12);
    // Rayleigh optical depth of the whole column near 0.0088 lambda^-4.05.
    EXPECT_NEAR(tr, 0.0088 * std::pow(lam / 1000.0, -4.05), 0.1 * tr);
  }
  EXPECT_EQ(run, port.seen.size());
  {
    // The ozone column at 549.5 nm: 300 DU with a cross section near
    // 3.3e-21 cm2 (Chappuis band, room temperature) gives about 0.027.
    int i549 = 0;
    for (int i = 1; i <= lbl_grid::nwv; ++i)
      if (std::abs(wv[i - 1] - 549.5) < 0.006) { i549 = i; break; }
    ASSERT_GT(i549, 0);
    double o3 = 0.0, total = 0.0, parts = 0.0;
    for (int l = 1; l <= natm; ++l) {
      o3 += res.gas_tables[5](i549, l);
      total += res.gas_tables[0](i549, l);
      for (int q = 1; q < 7; ++q) parts += res.gas_tables[static_cast<std::size_t>(q)](i549, l);
    }
    EXPECT_NEAR(o3, 300.0 * 2.6867e16 * 3.3e-21, 0.15 * o3);
    EXPECT_NEAR(total, parts, 1e-12);  // all gases together = the sum of the six
  }
  EXPECT_EQ(res.solver_runs, static_cast<int>(port.seen.size()));

  release_run(st);
}

TEST_F(WholeRun, FlatSunAveragesToItselfAndTheRunCanBeRepeated) {
  // A copy of the auxiliary directory with a flat solar spectrum of
  // 1.5 W m-2 nm-1: the top-of-atmosphere downward irradiance of every band
  // is then |mu0| x 1500 W m-2 um-1, before and after the band averaging.
  vrt::test::TempDir dir;
  const fs::path aux = dir.path() / "aux";
  fs::create_directories(aux);
  for (const auto& e : fs::directory_iterator(example_dir() / "aux"))
    if (e.path().filename() != "tsis1_hsrs_binned_fs.csv") fs::copy(e.path(), aux / e.path().filename());
  {
    std::ofstream f(aux / "tsis1_hsrs_binned_fs.csv");
    f << "wavelength (nm),irradiance (W m-2 nm-1),placeholder\n";
    for (int k = 0; k <= 2600; ++k) f << 200.0 + k << ",1.5,0\n";
  }
  const fs::path input = example_input(dir, "land_seg4.inp",
                                       {{(example_dir() / "aux").string(), aux.string()}});
  for (int repeat = 0; repeat < 2; ++repeat) {
    const vrt::RunConfig cfg = vrt::read_run_config(input);
    vrt::install_run_config(cfg);
    RunState st;
    BeerLambertPort port;
    BandLoopResults res;
    vrt::BandAverages avg;
    vrt::test::captured_stdout([&] {
      st = run_startup(cfg);
      run_band_loop(st, port, res);
      const std::vector<vrt::BandResponse> bands = instrument_responses();
      avg = average_bands(st, res, bands);
      vrt::write_result_file(st.config.output_file_name, result_contents(st, avg));
    });
    const double expected = 1500.0 * std::fabs(st.mu0);
    for (int i = 1; i <= lbl_grid::nwv; ++i)
      if (res.diradfull(1, i, 1) != 0.0) {
        ASSERT_NEAR(res.diradfull(1, i, 1), expected, 1e-9 * expected) << i;
      }
    // Beer-Lambert through the loop: below the top, every window point of a
    // one-k-point band holds 1500 |mu0| exp(-tau/|mu0|) of its k point.
    std::size_t run = 0;
    for (int b = 1; b <= res.range.count(); ++b) {
      const int nk = res.nk[static_cast<std::size_t>(b - 1)];
      if (nk == 1) {
        const auto& k = port.seen[run];
        for (int d = 2; d <= st.counts.ndet; ++d)
          EXPECT_NEAR(res.diradfull(d, k.index, 1),
                      expected * std::exp(-k.tau / std::fabs(st.mu0)), 1e-9 * expected);
      }
      run += static_cast<std::size_t>(nk);
    }
    for (int j = 342; j <= 345; ++j) EXPECT_NEAR(avg.irradiance(1, j, 1), expected, 1e-9 * expected) << j;
    EXPECT_TRUE(fs::exists(st.config.output_file_name));
    release_run(st);
    fs::remove(st.config.output_file_name);  // the second run must not find it
    release_run_stores();
  }
}

TEST_F(WholeRun, OceanRunWritesItsResultFile) {
  vrt::test::TempDir dir;
  const fs::path input = example_input(dir, "ocean_seg4.inp");
  const std::string arg = input.string();
  const char* argv[] = {"kiro_simulator", arg.c_str()};
  BeerLambertPort port;
  int rc = -1;
  const std::string log = vrt::test::captured_stdout([&] { rc = run_program(2, argv, port); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(dir.path() / "ocean_seg4.h5"));
  EXPECT_EQ(port.seen.size(), 4u);  // four bands, one k point each
  EXPECT_NE(log.find("RESULT FILE:"), std::string::npos);
}

// Records the first excitation run and stops there.
class StopAtFirstRun : public SolverPort {
 public:
  KPointRun first;
  int ndet = 0;
  void run(const RunState& st, const KPointRun& k) override {
    first = k;
    ndet = st.counts.ndet;
    vrt::fatal_stop("FIRST EXCITATION RUN SEEN");
  }
};

TEST_F(WholeRun, FluorescencePrePassRunsAtReducedQuadrature) {
  vrt::test::TempDir dir;
  const fs::path input = example_input(dir, "ocean_seg4.inp",
                                       {{"0          CDOM fluorescence", "1          CDOM fluorescence"}});
  const std::string arg = input.string();
  const char* argv[] = {"kiro_simulator", arg.c_str()};
  StopAtFirstRun port;
  std::string message;
  vrt::test::captured_stdout([&] { message = vrt::test::fatal_message([&] { run_program(2, argv, port); }); });
  EXPECT_EQ(message, "FIRST EXCITATION RUN SEEN");
  ASSERT_GT(fluorescencedata::nflrscgrid, 0);
  EXPECT_EQ(port.first.inelastic_mode, 3);  // fluorescence without Raman
  EXPECT_EQ(port.first.index, 1);
  EXPECT_DOUBLE_EQ(port.first.wavelength_um, fluorescencedata::lambdaexflrsc(1) / 1000.0);
  EXPECT_EQ(port.first.nquada, 12);
  EXPECT_EQ(port.first.nquado, 24);
  EXPECT_EQ(port.first.maxlord, 12);
  EXPECT_EQ(port.first.maxmord, 0);
  EXPECT_EQ(port.ndet, 4);
  EXPECT_FALSE(fs::exists(dir.path() / "ocean_seg4.h5"));
}

}  // namespace
