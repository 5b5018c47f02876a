// The run start-up, the band loop and the whole program on the example data
// set, with a solver seam whose answer is known in closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "state/save_ocean_mod.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"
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

// The inelastic mode of a band's solver run: Raman 2, Raman and a
// fluorescence 5, a fluorescence alone 4, neither 0; and 0 above 0.88 um
// (the single-precision value 0.8799999952), where the water's inelastic
// sources are not computed.
TEST(EmissionMode, InelasticSourcesStopAboveTheLimit) {
  const double limit = static_cast<double>(0.88f);
  struct Case { bool raman, fluorescence; double um; int mode; };
  const Case cases[] = {
      {true, false, 0.55, 2},  {true, true, 0.55, 5},   {false, true, 0.55, 4},
      {false, false, 0.55, 0}, {true, false, limit, 2}, {true, true, limit, 5},
      {false, true, limit, 4}, {true, false, std::nextafter(limit, 1.0), 0},
      {true, true, 0.88, 0},   {false, true, 0.88, 0},  {true, true, 2.13, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(emission_mode(c.raman, c.fluorescence, c.um), c.mode)
        << c.raman << c.fluorescence << " " << c.um;
}

// ---- The whole run with a closed-form solver -------------------------------

// A column that only attenuates the solar beam: the irradiance at the top is
// an arbitrary constant (the driver scales by it), every lower detector gets
// the direct beam exp(-tau/|mu0|) of the whole column's Rayleigh, gas and
// aerosol depth, and the Stokes I is that divided by pi in every direction;
// optionally a fixed fraction of each detector's downward light goes up.
class BeerLambertPort : public SolverPort {
 public:
  double top = 3.7;
  double aerosol_per_layer = 0.002;
  double cut = 0.0;  // absorption the cut-off "removed" (recorded, not attenuated)
  double up = 0.0;   // upward irradiance of every detector, a fraction of its downward one
  double up_per_um = 0.0;  // growth of that fraction with the wavelength from 1 um
  int up_at = 0;           // the one detector whose light goes up (0: every detector)
  double below_top = -1.0; // when >= 0, the downward light below the top, a fraction of the top's
  // What each run reports of its orders of scattering (when asked to).
  bool reports = false;
  vrt::ConvergenceReport report;
  struct Seen { int mode; int index; double um; double tau; double gas = 0.0; };
  std::vector<Seen> seen;
  void run(const RunState& st, const KPointRun& k) override {
    if (reports && k.convergence != nullptr) *k.convergence = report;
    const int natm = st.counts.natm, ndet = st.counts.ndet;
    double tau = 0.0, gas = 0.0;
    for (int l = 0; l < natm; ++l) {
      k.tau_aer_ext_layer[l] = st.aer_amount_layer[static_cast<std::size_t>(l)] > 0 ? aerosol_per_layer : 0.0;
      k.tau_aer_sca_layer[l] = 0.9 * k.tau_aer_ext_layer[l];
      tau += k.tau_ray_layer[l] + k.tau_gas_layer[l] + k.tau_aer_ext_layer[l];
      gas += k.tau_gas_layer[l];
    }
    k.cutoff->tau_reduce_atmos_preserve.fill(0.0);
    k.cutoff->tau_reduce_atmos_preserve(natm + 1) = cut;
    const double mu = std::fabs(st.mu0);
    const double t = std::exp(-(tau - cut) / mu);
    for (int d = 1; d <= ndet; ++d) {
      k.dirad[d - 1] = d == 1 ? top : top * (below_top >= 0.0 ? below_top : t);
      const double fraction = up_at == 0 || up_at == d ? up + up_per_um * (k.wavelength_um - 1.0) : 0.0;
      k.dirad[d - 1 + ndet] = fraction * k.dirad[d - 1];
    }
    const int nmu = st.config.n_mu_out, nphi = st.config.n_phi_out;
    for (int q = 0; q < 4; ++q)
      for (int p = 0; p < nphi; ++p)
        for (int m = 0; m < nmu; ++m)
          for (int d = 1; d <= ndet; ++d)
            k.dstokes[(d - 1) + ndet * (m + nmu * (p + nphi * q))] =
                q == 0 ? k.dirad[d - 1] / std::acos(-1.0) : 0.0;
    seen.push_back({k.inelastic_mode, k.index, k.wavelength_um, tau, gas});
  }
};

// The Beer-Lambert column with one Stokes vector planted in the field of
// one solver run (counted from 0): I and Q in units of the run's downward
// irradiance at the top over pi.
class PlantedLightPort : public BeerLambertPort {
 public:
  int at_run = 0, d = 1, m = 1, p = 1;
  double i = 0.0, q = 0.0;
  int runs = 0;
  int raise_to = 0;  // the ocean streams the run reports it took (0: none reported)
  void run(const RunState& st, const KPointRun& k) override {
    BeerLambertPort::run(st, k);
    if (raise_to > 0 && k.nquado_taken != nullptr) *k.nquado_taken = raise_to;
    if (runs++ != at_run) return;
    const int ndet = st.counts.ndet, nmu = st.config.n_mu_out, nphi = st.config.n_phi_out;
    auto cell = [&](int s) -> double& {
      return k.dstokes[(d - 1) + ndet * ((m - 1) + nmu * ((p - 1) + nphi * (s - 1)))];
    };
    cell(1) = i * top / std::acos(-1.0);
    cell(2) = q * top / std::acos(-1.0);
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
  const double* wv = st.wv.data();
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
        const double f = vrt::func_uvip3p(st.sun->nsunl, st.sun->wvsun.data(),
                                          st.sun->fsun.data(), k.um, 1);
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
    vrt::ProfileLevels prof{st.profile.npgrid, st.profile.z_field.data(),
                            st.profile.p_grid.data(), st.profile.tem_field.data(),
                            st.profile.numden_total_field.data(),
                            st.profile.vmr_co2_field.data(),
                            st.profile.vmr_h2o_field.data()};
    std::vector<double> ray(static_cast<std::size_t>(natm)), dep(ray.size());
    vrt::taurcal(lam / 1000.0, natm, st.alt_lyra.data(), prof, false, ray.data(), dep.data());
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

// The gas depths of a band's window, in blocks of points as items, are the
// same on any number of threads: the tables of every gas and layer, and the
// column depths that choose the k points (and so what each run sees).
TEST_F(WholeRun, WindowGasDepthsAreTheSameOnAnyThreadCount) {
  struct Seen {
    std::vector<double> tables;
    std::vector<double> runs;
    int longest_window = 0;
    int points_without_depths = 0;
  };
  auto band_loop = [&](int threads) {
    vrt::test::TempDir dir;
    const fs::path input = example_input(dir, "land_seg4.inp");
    const vrt::RunConfig cfg = vrt::read_run_config(input);
    vrt::install_run_config(cfg);
    RunState st;
    BeerLambertPort port;
    BandLoopResults res;
    const vrt::test::ThreadSetting setting(threads, 0.0);
    vrt::test::captured_stdout([&] {
      st = run_startup(cfg);
      run_band_loop(st, port, res);
    });
    vrt::test::expect_helpers_ran(setting, threads, "start-up and band loop");
    Seen seen;
    for (const auto& t : res.gas_tables)
      for (double v : t) seen.tables.push_back(v);
    // Every point of every band's window has its column of gas depths (one
    // never written holds zeros).
    for (int b = res.range.first; b <= res.range.last; ++b) {
      const vrt::driver::BandWindow w =
          simulation_window(st.bands, b, cfg.wv_seg_flag == 4, st.wv.data(), lbl_grid::nwv);
      seen.longest_window = std::max(seen.longest_window, w.size());
      for (int i = w.ib0; i <= w.ib1; ++i) {
        double column = 0.0;
        for (int l = 1; l <= st.counts.natm; ++l) column += res.gas_tables[0](i, l);
        if (column == 0.0) ++seen.points_without_depths;
      }
    }
    for (const auto& k : port.seen)
      for (double v : {static_cast<double>(k.index), k.tau, k.gas}) seen.runs.push_back(v);
    vrt::test::captured_stdout([&] { release_run(st); });
    release_run_stores();
    return seen;
  };
  const Seen one = band_loop(1);
  ASSERT_FALSE(one.runs.empty());
  // Windows of several blocks of points, with gas absorption in them.
  ASSERT_GT(one.longest_window, 3 * 64);
  EXPECT_EQ(one.points_without_depths, 0);
  const Seen four = band_loop(4);
  EXPECT_EQ(four.points_without_depths, 0);
  ASSERT_EQ(four.tables.size(), one.tables.size());
  ASSERT_EQ(four.runs.size(), one.runs.size());
  EXPECT_EQ(std::memcmp(four.tables.data(), one.tables.data(), one.tables.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(four.runs.data(), one.runs.data(), one.runs.size() * sizeof(double)), 0);
}

TEST_F(WholeRun, FlatSunAveragesToItselfAndTheRunCanBeRepeated) {
  // A copy of the auxiliary directory with a flat solar spectrum of
  // 1.5 W m-2 nm-1: the top-of-atmosphere downward irradiance of every band
  // is then |mu0| x 1500 W m-2 um-1, before and after the band averaging.
  vrt::test::TempDir dir;
  const fs::path aux = vrt::test::flat_sun_aux(dir, 1.5);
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
      const std::vector<vrt::BandResponse> bands = instrument_responses(st.bands);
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

// The start-up, the band loop and the band averaging of one input through
// a port, the log captured.
struct LoopRun {
  RunState st;
  BandLoopResults res;
  vrt::BandAverages avg;
};
void run_loop(const fs::path& input, SolverPort& port, LoopRun& r) {
  const vrt::RunConfig cfg = vrt::read_run_config(input);
  vrt::install_run_config(cfg);
  vrt::test::captured_stdout([&] {
    r.st = run_startup(cfg);
    run_band_loop(r.st, port, r.res);
    r.avg = average_bands(r.st, r.res, instrument_responses(r.st.bands));
  });
}

void release_loop(LoopRun& r) {
  vrt::test::captured_stdout([&] { release_run(r.st); });
}

// A solver run whose field holds light that no light can have stops the
// run at that band, naming the level, the direction (the examples' four
// view zeniths 0, 45, 135, 180 and azimuths 0, 90, 180) and the stream
// counts the run took (over the sea: the ocean streams the band raised
// them to, with the input's) and what mends it (more streams, or with 1 or
// 2 orders of scattering more orders); values zero up to rounding and fully
// polarised light pass.
TEST_F(WholeRun, ImpossibleLightOfASolverRunStopsNamingWhereItLies) {
  struct Case {
    const char* what;
    int run, d, m, p;
    double i, q;
    std::vector<std::string> said;  // empty: the loop goes through
    const char* input = "land_seg4.inp";
    int raise_to = 0;
    std::vector<std::pair<std::string, std::string>> edits = {};
  };
  const Case cases[] = {
      {"negative at the top", 0, 1, 3, 1, -1e-4, 0.0,
       {"BAND 440.16 NM (SOLVER RUN AT 440.00 NM): AT THE TOP OF THE ATMOSPHERE (TOA), VIEW "
        "ZENITH 135 DEGREES, AZIMUTH 0 DEGREES, THE RADIANCE IS NEGATIVE (I = ",
        "; I - |(Q, U, V)| = -0.0001 TIMES THE RADIANCE E0/PI OF A WHITE GROUND UNDER THE BAND'S "
        "SUN), WITH 12 ATMOSPHERE STREAMS (nquada, LINE 15): NO LIGHT HAS A NEGATIVE RADIANCE; "
        "THE STREAMS ARE TOO FEW FOR THE SCENE: RAISE THEM"}},
      {"polarised beyond 1 at the ground", 1, 3, 2, 3, 0.1, -0.10024,
       {"BAND 549.47 NM (SOLVER RUN AT ",
        " NM): AT THE BOTTOM OF THE ATMOSPHERE (BOA), VIEW ZENITH 45 DEGREES, AZIMUTH 180 DEGREES, "
        "THE DEGREE OF POLARISATION IS 1.002 (",
        "NO LIGHT HAS A DEGREE OF POLARISATION ABOVE 1"}},
      {"zero up to rounding at the top", 2, 1, 3, 2, -1e-12, 1e-12, {}},
      {"fully polarised at the sensor", 3, 2, 1, 1, 0.3, 0.3, {}},
      {"negative below the sea, its ocean streams raised", 0, 4, 2, 1, -1e-4, 0.0,
       {"BAND 440.16 NM (SOLVER RUN AT 440.00 NM): JUST BELOW THE SEA SURFACE (TOO), VIEW ZENITH 45 "
        "DEGREES, AZIMUTH 0 DEGREES, THE RADIANCE IS NEGATIVE",
        "WITH 12 ATMOSPHERE STREAMS (nquada, LINE 29) AND 20 OCEAN STREAMS (RAISED FOR THE BAND "
        "FROM THE 16 OF nquado, LINE 30): NO LIGHT HAS A NEGATIVE RADIANCE"},
       "ocean_seg4.inp", 20},
      {"negative below the sea at the input's ocean streams", 0, 4, 2, 1, -1e-4, 0.0,
       {"WITH 12 ATMOSPHERE STREAMS (nquada, LINE 29) AND 16 OCEAN STREAMS (nquado, LINE 30): NO "
        "LIGHT HAS A NEGATIVE RADIANCE"},
       "ocean_seg4.inp", 16},
      // With 1 or 2 orders the views are interpolated from the streams:
      // the stop names the orders, not the streams, as what mends it.
      {"negative below the sea at two orders of scattering", 0, 4, 2, 1, -1e-4, 0.0,
       {"AND 16 OCEAN STREAMS (nquado, LINE 30): NO LIGHT HAS A NEGATIVE RADIANCE; WITH 2 ORDERS "
        "OF SCATTERING (ncol, LINE 28) THE VIEWS ARE INTERPOLATED FROM THE STREAMS, WHERE MORE "
        "STREAMS HELP LITTLE: 3 ORDERS OR MORE TAKE EVERY VIEW BY INTEGRATION ALONG ITS OWN "
        "DIRECTION"},
       "ocean_seg4.inp", 16, {{"20         orders of scattering", "2          orders of scattering"}}},
      {"polarised beyond 1 over land at one order of scattering", 1, 3, 2, 3, 0.1, -0.10024,
       {"WITH 1 ORDER OF SCATTERING (ncol, LINE 14) THE VIEWS ARE INTERPOLATED FROM THE STREAMS"},
       "land_seg4.inp", 0, {{"20         orders of scattering", "1          orders of scattering"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::test::TempDir dir;
    const fs::path input = example_input(dir, c.input, c.edits);
    PlantedLightPort port;
    port.raise_to = c.raise_to;
    port.at_run = c.run;
    port.d = c.d;
    port.m = c.m;
    port.p = c.p;
    port.i = c.i;
    port.q = c.q;
    LoopRun r;
    std::string message;
    try {
      run_loop(input, port, r);
    } catch (const vrt::FatalStop& e) {
      message = e.what();
    }
    if (c.said.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(port.runs, 4);
    } else {
      for (const std::string& s : c.said) EXPECT_NE(message.find(s), std::string::npos) << message;
      EXPECT_EQ(port.runs, c.run + 1);  // stopped at that run
    }
    release_run_stores();
  }
}

// The reported bands' fields pass the same test before the result file is
// written; a band without a mean (-999) is passed over.
TEST_F(WholeRun, ImpossibleLightOfAReportedBandIsNotWritten) {
  vrt::test::TempDir dir;
  const fs::path input = example_input(dir, "land_seg4.inp");
  BeerLambertPort port;
  LoopRun r;
  run_loop(input, port, r);
  EXPECT_NO_THROW(check_reported_fields(r.st, r.avg));
  const double i = r.avg.stokes(2, 343, 1, 2, 1);
  r.avg.stokes(2, 343, 1, 2, 1) = -1e-3 * r.avg.irradiance(1, 343, 1);
  const std::string m = vrt::test::fatal_message([&] { check_reported_fields(r.st, r.avg); });
  EXPECT_NE(m.find("REPORTED BAND 343 (549.47 NM): AT THE AIRBORNE SENSOR (AIRSENSOR), VIEW ZENITH 0 "
                   "DEGREES, AZIMUTH 90 DEGREES, THE RADIANCE IS NEGATIVE"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find(", AS AVERAGED OVER THE BAND'S RESPONSE, WITH 12 ATMOSPHERE STREAMS (nquada, LINE "
                   "15): NO LIGHT HAS A NEGATIVE RADIANCE; THE RESULT IS NOT WRITTEN"),
            std::string::npos)
      << m;
  r.avg.stokes(2, 343, 1, 2, 1) = i;
  r.avg.stokes(1, 344, 4, 3, 1) = -5.0;
  for (int d = 1; d <= 3; ++d) r.avg.irradiance(d, 344, 1) = vrt::no_value;
  EXPECT_NO_THROW(check_reported_fields(r.st, r.avg));
  release_loop(r);
}

std::pair<std::string, std::string> gas_absorption(int on) {
  return {"1          gas absorption", std::to_string(on) + "          gas absorption"};
}

// The short-wave infrared example's reported band whose centre is that of
// simulation band b.
int reported_band_of(const vrt::InstrumentBands& bands, int b) {
  for (int j = 283; j <= 291; ++j)
    if (std::abs(bands.wv_band(j) - bands.wv_band_hypo(b)) < 1e-6) return j;
  return 0;
}

// The line-by-line irradiance (detector d, direction k) at point i of the
// band loop's band bi (1-based in the run) as the band's own spreading left
// it: from the fields kept for it where a later band's window overwrote
// part of its own.
double own_irradiance(const vrt::InstrumentBands& bands, const BandLoopResults& res, int bi, int d,
                      int i, int k) {
  const int b = res.range.first + bi - 1;
  for (const vrt::WindowFields& w : res.own_windows)
    if (w.centre == bands.wv_band_hypo(b) && w.fwhm == bands.kiro_fwhm_hypo(b)) return w.irradiance(d, i, k);
  return res.diradfull(d, i, k);
}

double response_mean(const vrt::FArray<double, 1>& grid, const vrt::BandResponse& band,
                     const std::function<double(int)>& f);

// The sun at the top of the atmosphere does not see the gases. Each of the
// nine short-wave infrared bands is simulated, with gas absorption at up to
// 7 k points (normal mode) and without it at one (which also makes the run
// monochromatic), and reports |mu0| times its own response-weighted solar
// irradiance in both: without gas absorption every field of a reported
// band is the copy of its own simulated band, never of a neighbour (1640
// nm copied from 1615 nm would report the sun 4 % too high). Across the
// window of a band of several k points the loop holds that value at every
// point; the bands whose windows a later band overlaps (1240 nm under 1250
// nm, 1615 nm under 1640 nm) keep their own fields.
TEST_F(WholeRun, TopOfAtmosphereSunIsTheSameWithAndWithoutGasAbsorption) {
  std::array<std::array<double, 9>, 2> toa{};
  std::array<bool, 9> simulated{};
  for (const int gas : {1, 0}) {
    SCOPED_TRACE(gas ? "gas absorption" : "no gas absorption");
    vrt::test::release_run_stores();
    vrt::test::TempDir dir;
    BeerLambertPort port;
    LoopRun r;
    run_loop(example_input(dir, "ocean_swir.inp", {gas_absorption(gas)}), port, r);
    ASSERT_EQ(r.res.monochromatic, gas == 0);
    ASSERT_EQ(r.res.range.count(), 9);
    const std::vector<vrt::BandResponse> bands = instrument_responses(r.st.bands);
    for (int j = 283; j <= 291; ++j) {
      const double sun = std::fabs(r.st.mu0) * response_mean(r.st.wv, bands[static_cast<std::size_t>(j - 1)], [&](int i) {
        return vrt::func_uvip3p(r.st.sun->nsunl, r.st.sun->wvsun.data(), r.st.sun->fsun.data(),
                                r.st.wv(i) / 1000.0, 1);
      });
      const double down = r.avg.irradiance(1, j, 1);
      toa[static_cast<std::size_t>(gas)][static_cast<std::size_t>(j - 283)] = down;
      EXPECT_NEAR(down, sun, 1e-4 * sun) << "band " << j;
    }
    int multi = 0;
    for (int bi = 1; bi <= r.res.range.count(); ++bi) {
      const int b = r.res.range.first + bi - 1;
      const int j = reported_band_of(r.st.bands, b);
      ASSERT_GT(j, 0) << b;
      simulated[static_cast<std::size_t>(j - 283)] = true;
      if (gas == 0) {
        // The copy of its own band, every irradiance of it.
        for (int d = 1; d <= r.st.counts.ndet; ++d)
          for (int k = 1; k <= 2; ++k) EXPECT_EQ(r.avg.irradiance(d, j, k), r.res.diradfull_save(d, bi, k)) << j;
        continue;
      }
      if (r.res.nk[static_cast<std::size_t>(bi - 1)] == 1) continue;
      ++multi;
      const double band_sun = r.avg.irradiance(1, j, 1);
      const BandWindow w = band_window(r.st.bands.wv_band_hypo(b), r.st.bands.kiro_fwhm_hypo(b), true,
                                       r.st.wv.data(), lbl_grid::nwv);
      for (int i = w.ib0; i <= w.ib1; ++i)
        ASSERT_NEAR(own_irradiance(r.st.bands, r.res, bi, 1, i, 1), band_sun, 1e-12 * band_sun) << "band " << j << " point " << i;
    }
    if (gas == 1) {
      EXPECT_GE(multi, 4);
      std::vector<double> kept;
      for (const vrt::WindowFields& w : r.res.own_windows) kept.push_back(w.centre);
      EXPECT_EQ(kept, (std::vector<double>{1240.0, 1615.0}));
    }
    release_loop(r);
  }
  EXPECT_EQ(std::count(simulated.begin(), simulated.end(), true), 9);
  for (std::size_t j = 0; j < 9; ++j) {
    EXPECT_GT(toa[0][j], 0.0);
    EXPECT_NEAR(toa[1][j], toa[0][j], 1e-6 * toa[0][j]) << "band " << 283 + j;
  }
}

// The response mean of the line-by-line field f(i) over the window of a
// reported band (the grid points nearest to its centre -+ 1 FWHM): the
// trapezoid rule over the grid points, the response interpolated linearly
// between its samples and zero outside them.
double response_mean(const vrt::FArray<double, 1>& grid, const vrt::BandResponse& band,
                     const std::function<double(int)>& f) {
  const double* wv = grid.data();
  const int n = lbl_grid::nwv;
  auto nearest = [&](double x) {
    int best = 1;
    for (int i = 2; i <= n; ++i)
      if (std::fabs(wv[i - 1] - x) < std::fabs(wv[best - 1] - x)) best = i;
    return best;
  };
  auto response = [&](double x) {
    const std::vector<double>& dx = band.dx;
    if (dx.empty() || x < dx.front() || x > dx.back()) return 0.0;
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(dx.begin(), dx.end(), x) - dx.begin());
    if (k >= dx.size()) return std::max(0.0, band.r.back());
    const double t = (x - dx[k - 1]) / (dx[k] - dx[k - 1]);
    return std::max(0.0, band.r[k - 1] + t * (band.r[k] - band.r[k - 1]));
  };
  const int lo = nearest(band.centre - band.fwhm), hi = nearest(band.centre + band.fwhm);
  double num = 0.0, den = 0.0;
  for (int i = lo; i < hi; ++i) {
    const double x0 = wv[i - 1] - band.centre, x1 = wv[i] - band.centre;
    const double r0 = response(x0), r1 = response(x1);
    num += 0.5 * (x1 - x0) * (r0 * f(i) + r1 * f(i + 1));
    den += 0.5 * (x1 - x0) * (r0 + r1);
  }
  return num / den;
}

// A reported band that is simulated itself reports the fields of its own
// simulation, even where the window of a later band overlaps its own (1240
// nm under 1250 nm, 1615 nm under 1640 nm): in normal mode (gas absorption,
// up to 7 k points) each of its irradiances at the top, downward and
// upward, is the response mean over its window of what its own spreading
// left there, and their ratio (the reflectance a user forms) is the ratio
// of its own fields. The column sends up a fraction of the downward light
// that grows with the wavelength, so that the later band's fields, which
// the line-by-line grid holds there, would give another ratio.
TEST_F(WholeRun, ReportedBandKeepsTheFieldsOfItsOwnSimulation) {
  vrt::test::release_run_stores();
  vrt::test::TempDir dir;
  BeerLambertPort port;
  port.up = 0.02;
  port.up_per_um = 0.05;
  LoopRun r;
  run_loop(example_input(dir, "ocean_swir.inp"), port, r);
  ASSERT_FALSE(r.res.monochromatic);
  const std::vector<vrt::BandResponse> bands = instrument_responses(r.st.bands);
  for (const int j : {285, 286, 288, 289}) {
    SCOPED_TRACE("band " + std::to_string(j));
    int bi = 0;
    for (int b = r.res.range.first; b <= r.res.range.last; ++b)
      if (reported_band_of(r.st.bands, b) == j) bi = b - r.res.range.first + 1;
    ASSERT_GT(bi, 0);
    const vrt::BandResponse& band = bands[static_cast<std::size_t>(j - 1)];
    const double down = r.avg.irradiance(1, j, 1), up = r.avg.irradiance(1, j, 2);
    ASSERT_GT(down, 0.0);
    const double own_down = response_mean(r.st.wv, band, [&](int i) { return own_irradiance(r.st.bands, r.res, bi, 1, i, 1); });
    const double own_up = response_mean(r.st.wv, band, [&](int i) { return own_irradiance(r.st.bands, r.res, bi, 1, i, 2); });
    EXPECT_NEAR(down, own_down, 1e-7 * own_down);
    EXPECT_NEAR(up, own_up, 1e-7 * own_up);
    EXPECT_NEAR(up / down, own_up / own_down, 1e-7 * own_up / own_down);
    if (j == 285 || j == 288) {
      // What the grid holds over the window now is the next band's light.
      const double grid_down = response_mean(r.st.wv, band, [&](int i) { return r.res.diradfull(1, i, 1); });
      const double grid_up = response_mean(r.st.wv, band, [&](int i) { return r.res.diradfull(1, i, 2); });
      EXPECT_GT(std::fabs(grid_up / grid_down - up / down), 1e-4 * up / down);
    }
  }
  release_loop(r);
}

// At each k point of a band with several, the field passes through that
// point's own solution scaled by the solar irradiance at its wavelength,
// not by the band's mean: below the top the Beer-Lambert column gives
// F(k) |mu0| exp(-tau/|mu0|) at the k point, F(k) the solar spectrum there.
TEST_F(WholeRun, EachKPointIsScaledByTheSolarIrradianceAtItsWavelength) {
  vrt::test::TempDir dir;
  BeerLambertPort port;
  LoopRun r;
  run_loop(example_input(dir, "ocean_swir.inp"), port, r);
  const double mu = std::fabs(r.st.mu0);
  std::size_t run = 0;
  int checked = 0;
  double spread = 0.0;  // largest relative spread of F over a band's k points
  for (int b = 1; b <= r.res.range.count(); ++b) {
    const int nk = r.res.nk[static_cast<std::size_t>(b - 1)];
    double fmin = 1e300, fmax = 0.0;
    for (int s = 1; s <= nk; ++s, ++run) {
      ASSERT_LT(run, port.seen.size());
      if (nk == 1) continue;
      const auto& k = port.seen[run];
      const double f = vrt::func_uvip3p(r.st.sun->nsunl, r.st.sun->wvsun.data(),
                                        r.st.sun->fsun.data(), k.um, 1);
      fmin = std::min(fmin, f);
      fmax = std::max(fmax, f);
      for (int d = 2; d <= r.st.counts.ndet; ++d) {
        EXPECT_NEAR(own_irradiance(r.st.bands, r.res, b, d, k.index, 1), f * mu * std::exp(-k.tau / mu), 1e-9 * f)
            << "band " << b << " k point " << s << " detector " << d;
        ++checked;
      }
    }
    if (nk > 1) spread = std::max(spread, (fmax - fmin) / fmax);
  }
  EXPECT_EQ(run, port.seen.size());
  EXPECT_GE(checked, 3 * (5 + 7));
  EXPECT_GT(spread, 0.01);  // the band mean would miss by more than the tolerance
  release_loop(r);
}

// The absorption the cut-off left out of the deep layers is put back on
// every detector below the top of the atmosphere, never at the top: there
// the sunlight enters and the upward light leaves above every layer. Flat
// sun F, a column that returns a quarter of the downward light upward.
TEST_F(WholeRun, CutOffAttenuationSparesTheTopOfTheAtmosphere) {
  vrt::test::TempDir dir;
  const fs::path aux = vrt::test::flat_sun_aux(dir, 1.5);
  BeerLambertPort port;
  port.cut = 0.3;
  port.up = 0.25;
  LoopRun r;
  run_loop(example_input(dir, "land_seg4.inp", {{(example_dir() / "aux").string(), aux.string()}}),
           port, r);
  const double mu = std::fabs(r.st.mu0), top = 1500.0 * mu;
  ASSERT_EQ(port.seen.size(), 4u);
  for (const auto& k : port.seen) {
    const int i = k.index;
    EXPECT_NEAR(r.res.diradfull(1, i, 1), top, 1e-12 * top) << i;
    EXPECT_NEAR(r.res.diradfull(1, i, 2), 0.25 * top, 1e-12 * top) << i;
    EXPECT_NEAR(r.res.dstokesfull(1, i, 1, 1, 1), top / std::acos(-1.0), 1e-12 * top) << i;
    const double below = top * std::exp(-(k.tau - port.cut) / mu) * std::exp(-port.cut);
    for (int d = 2; d <= r.st.counts.ndet; ++d) {
      EXPECT_NEAR(r.res.diradfull(d, i, 1), below, 1e-12 * top) << d;
      EXPECT_NEAR(r.res.diradfull(d, i, 2), 0.25 * below, 1e-12 * top) << d;
    }
  }
  release_loop(r);
}

// A run without emission whose upwelling irradiance at the top of the
// atmosphere exceeds the downwelling one stops at the first band, naming the
// band and the orders of scattering; the same column with an inelastic
// source or thermal emission in the call goes on, and so does a white column
// that returns all the light within the accuracy of the quadrature.
TEST_F(WholeRun, PlaneAlbedoAboveOneStopsTheRun) {
  struct Case {
    double up;
    bool emission;
    int up_at;          // the detector whose light goes up (0: every one)
    double below_top;   // the downward light below the top (< 0: Beer-Lambert)
    std::string message;  // "": the run goes through
  };
  const std::string through;
  const Case cases[] = {
      {1.3, false, 0, -1.0,
       "BAND 440.16 NM: THE UPWELLING IRRADIANCE AT THE TOP OF THE ATMOSPHERE IS 1.3000 TIMES THE "
       "DOWNWELLING ONE WITH 20 ORDERS OF SCATTERING: MORE LIGHT LEAVES THE COLUMN THAN ENTERS IT; "
       "RAISE THE ORDERS OF SCATTERING"},
      {1.3, false, 3, -1.0,
       "BAND 440.16 NM: THE UPWELLING IRRADIANCE AT THE BOTTOM OF THE ATMOSPHERE IS 1.3000 TIMES THE "
       "DOWNWELLING ONE WITH 20 ORDERS OF SCATTERING: MORE LIGHT LEAVES WHAT LIES BELOW THAN ENTERS "
       "IT; RAISE THE ORDERS OF SCATTERING, OR THE OCEAN STREAMS WHERE A WARNING ABOVE NAMES THEM"},
      // A level that the sun hardly reaches (a saturated band) is not judged.
      {1.3, false, 3, 1e-10, through},
      {1.3, true, 0, -1.0, through},
      {1.00001, false, 0, -1.0, through},
      {0.25, false, 0, -1.0, through},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.up) + " at detector " + std::to_string(c.up_at) +
                 (c.emission ? " with emission" : ""));
    vrt::test::release_run_stores();
    vrt::test::TempDir dir;
    BeerLambertPort port;
    port.up = c.up;
    port.up_at = c.up_at;
    port.below_top = c.below_top;
    port.reports = true;
    port.report.judged = true;
    port.report.orders = 20;
    port.report.emission = c.emission;
    const fs::path input = example_input(dir, "land_seg4.inp");
    const vrt::RunConfig cfg = vrt::read_run_config(input);
    vrt::install_run_config(cfg);
    RunState st;
    BandLoopResults res;
    std::string message = through;
    vrt::test::captured_stdout([&] {
      st = run_startup(cfg);
      try {
        run_band_loop(st, port, res);
      } catch (const vrt::FatalStop& stop) {
        message = stop.what();
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(port.seen.size(), c.message == through ? 4u : 1u);
    vrt::test::captured_stdout([&] { release_run(st); });
  }
}

// The log warns once per band, after all its k points, when raising the
// orders may still change an irradiance of a run by more than 1e-3 of it;
// the short-wave infrared example solves several of its bands at several k
// points.
TEST_F(WholeRun, ConvergenceWarningOncePerBand) {
  for (const double share : {2.3e-2, 1e-3}) {
    SCOPED_TRACE(share);
    vrt::test::release_run_stores();
    vrt::test::TempDir dir;
    BeerLambertPort port;
    port.reports = true;
    port.report.judged = true;
    port.report.orders = 20;
    port.report.remaining = vrt::FluxShare{share, 1, 2};
    const fs::path input = example_input(dir, "ocean_swir.inp");
    const vrt::RunConfig cfg = vrt::read_run_config(input);
    vrt::install_run_config(cfg);
    RunState st;
    BandLoopResults res;
    const std::string log = vrt::test::captured_stdout([&] {
      st = run_startup(cfg);
      run_band_loop(st, port, res);
    });
    const int bands = res.range.count();
    ASSERT_GT(static_cast<int>(port.seen.size()), bands);  // some band has several k points
    std::istringstream lines(log);
    int warnings = 0;
    for (std::string l; std::getline(lines, l);)
      if (l.find("WARNING") != std::string::npos) {
        ++warnings;
        EXPECT_NE(l.find(" NM: THE ORDERS OF SCATTERING AFTER THE 20 COMPUTED MAY STILL CHANGE THE "
                         "UPWELLING IRRADIANCE AT THE TOP OF THE ATMOSPHERE (TOA) BY 2.3 %; RAISE "
                         "THE ORDERS OF SCATTERING"),
                  std::string::npos)
            << l;
      }
    EXPECT_EQ(warnings, share > 1e-3 ? bands : 0);
    vrt::test::captured_stdout([&] { release_run(st); });
  }
}

// The warning's text: the band centre, the order count, what raising the
// orders may still change and where (an irradiance, the radiances of a
// hemisphere, or both); the worst of a band's runs; nothing within the
// limit (1e-3 of each), and nothing when the runs kept no orders to judge,
// whatever the last order and the tail carried.
TEST(ConvergenceWarning, NamesBandOrdersShareAndIrradiance) {
  using vrt::FluxShare;
  struct Case {
    FluxShare flux, radiance;
    bool judged;
    std::string text;
  };
  const std::string head = " WARNING: BAND 549.47 NM: THE ORDERS OF SCATTERING AFTER THE 20 COMPUTED "
                           "MAY STILL CHANGE ";
  const std::string raise = "; RAISE THE ORDERS OF SCATTERING";
  const Case cases[] = {
      {{2.3e-2, 1, 2}, {5e-4, 1, 2}, true,
       head + "THE UPWELLING IRRADIANCE AT THE TOP OF THE ATMOSPHERE (TOA) BY 2.3 %" + raise},
      {{5e-4, 1, 2}, {0.41, 4, 1}, true,
       head + "THE DOWNWELLING RADIANCES JUST BELOW THE SEA SURFACE (TOO) BY UP TO 41 %" + raise},
      {{1.5e-3, 3, 2}, {0.02, 2, 1}, true,
       head + "THE UPWELLING IRRADIANCE AT THE BOTTOM OF THE ATMOSPHERE (BOA) BY 0.15 % AND THE "
              "DOWNWELLING RADIANCES AT THE AIRBORNE SENSOR (AIRSENSOR) BY UP TO 2 %" + raise},
      {{1e-3, 1, 2}, {1e-3, 1, 2}, true, ""},
      {{0.5, 1, 2}, {0.5, 1, 2}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vrt::ConvergenceReport r;
    r.judged = c.judged;
    r.orders = 20;
    r.remaining = c.flux;
    r.remaining_radiance = c.radiance;
    // What the last order and the tail carry does not decide.
    r.last_order = FluxShare{0.05, 1, 2};
    r.tail = FluxShare{0.6, 1, 2};
    BandConvergence band;
    vrt::ConvergenceReport small = r;
    small.remaining.share *= 0.5;
    small.remaining_radiance.share *= 0.5;
    band.add(small);
    band.add(r);
    band.add(small);
    band.add(vrt::ConvergenceReport{});  // a run that judged nothing
    EXPECT_EQ(convergence_warning(549.47, band), c.text);
  }
}

// The glint WARNING of a band: the worst of its runs names the level, the
// view (zenith angle from the cosine of travel, azimuth), the share, the
// run's atmosphere streams with their input line and the count that holds
// it; the largest count of the band's runs, or none where one run found
// none up to the limit; nothing within 2 %, and nothing of runs that judged
// nothing.
TEST(GlintWarning, NamesLevelViewShareAndTheStreamsThatHoldIt) {
  vrt::RunConfig cfg;
  cfg.nquada = 16;
  cfg.line_of["nquada"] = 29;
  auto report = [](double share, int detector, double mu, double phi, int hold) {
    vrt::GlintReport r;
    r.judged = true;
    r.share = share;
    r.detector = detector;
    r.mu = mu;
    r.phi = phi;
    r.holding_streams = hold;
    r.limit = 96;
    return r;
  };
  const std::string head = " WARNING: BAND 865.28 NM: 16 ATMOSPHERE STREAMS (nquada, LINE 29) CARRY THE "
                           "SUN'S GLINT ON THE SEA TOO COARSELY FOR THE LIGHT THE AIR SCATTERS FROM IT: "
                           "IT MAY LEAVE THE INTENSITY ";
  vrt::GlintReport unjudged = report(0.5, 2, 1.0, 0.0, 0);
  unjudged.judged = false;
  BandGlint only_unjudged;
  only_unjudged.add(unjudged);
  EXPECT_EQ(glint_warning(865.28, only_unjudged, cfg), "");
  BandGlint two;
  two.add(vrt::GlintReport{});
  two.add(report(0.021, 1, 1.0, 0.0, 20));
  two.add(report(0.033, 2, std::cos(45.0 * 3.141592653589793 / 180.0), 3.141592653589793, 22));
  EXPECT_EQ(glint_warning(865.28, two, cfg),
            head + "AT THE AIRBORNE SENSOR, VIEW ZENITH 45.0 DEG, AZIMUTH 180.0 DEG, OFF BY UP TO 3.3 %; "
                   "22 ATMOSPHERE STREAMS HOLD IT WITHIN 2 %");
  two.add(report(0.025, 1, 1.0, 0.0, 0));
  EXPECT_EQ(glint_warning(865.28, two, cfg),
            head + "AT THE AIRBORNE SENSOR, VIEW ZENITH 45.0 DEG, AZIMUTH 180.0 DEG, OFF BY UP TO 3.3 %; "
                   "NO STREAM COUNT UP TO 96 HOLDS IT WITHIN 2 %");
  BandGlint within;
  within.add(report(0.02, 2, 1.0, 0.0, 16));
  within.add(report(0.004, 1, 1.0, 0.0, 16));
  EXPECT_EQ(glint_warning(865.28, within, cfg), "");
}

// A band solved at one k point (the grid point nearest its centre) takes
// for each layer the response-weighted mean of the layer's gas optical
// depth over the band window, not the depth at that point: the second
// polarimeter's bands of the land example, whose gas depths vary over their
// windows.
TEST_F(WholeRun, OneKPointBandTakesTheResponseWeightedGasDepthOfItsWindow) {
  vrt::test::TempDir dir;
  BeerLambertPort port;
  LoopRun r;
  run_loop(example_input(dir, "land_seg4.inp"), port, r);
  const std::vector<vrt::BandResponse> responses = instrument_responses(r.st.bands);
  const double* wv = r.st.wv.data();
  ASSERT_EQ(port.seen.size(), static_cast<std::size_t>(r.res.range.count()));
  double centre_off = 0.0;  // largest relative difference of the centre point's depth
  for (int bi = 1; bi <= r.res.range.count(); ++bi) {
    ASSERT_EQ(r.res.nk[static_cast<std::size_t>(bi - 1)], 1);
    const int b = r.res.range.first + bi - 1;
    const double c = r.st.bands.wv_band_hypo(b);
    const vrt::BandResponse* band = nullptr;
    for (int j = 342; j <= r.st.bands.nwv_band; ++j)
      if (std::abs(r.st.bands.wv_band(j) - c) < 1e-6) band = &responses[static_cast<std::size_t>(j - 1)];
    ASSERT_NE(band, nullptr) << c;
    const BandWindow w = band_window(c, r.st.bands.kiro_fwhm_hypo(b), true, wv, lbl_grid::nwv);
    const std::size_t n = static_cast<std::size_t>(w.size());
    std::vector<double> x(n), resp(n, 0.0), z(n);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = wv[static_cast<std::size_t>(w.ib0 - 1) + k] - c;
      if (x[k] >= band->dx.front() && x[k] <= band->dx.back())
        resp[k] = std::max(0.0, vrt::func_uvip3p(static_cast<int>(band->dx.size()), band->dx.data(),
                                                 band->r.data(), x[k], 2));
    }
    const double area = vrt::trapzoid(w.size(), x.data(), resp.data());
    const auto& k_point = port.seen[static_cast<std::size_t>(bi - 1)];
    double mean = 0.0, at_centre = 0.0;
    for (int l = 1; l <= r.st.counts.natm; ++l) {
      for (std::size_t k = 0; k < n; ++k) z[k] = resp[k] * r.res.gas_tables[0](w.ib0 + static_cast<int>(k), l);
      mean += vrt::trapzoid(w.size(), x.data(), z.data()) / area;
      at_centre += r.res.gas_tables[0](k_point.index, l);
    }
    EXPECT_NEAR(k_point.gas, mean, 1e-12 * mean) << c;
    centre_off = std::max(centre_off, std::abs(at_centre - mean) / mean);
  }
  EXPECT_GT(centre_off, 1e-3);  // the centre point's depth would miss
  release_loop(r);
}

// A land scene has no water: its chlorophyll profile holds the fill value
// at every level, from the start-up to the result file.
TEST_F(WholeRun, LandSceneReportsNoChlorophyllProfile) {
  vrt::test::TempDir dir;
  BeerLambertPort port;
  LoopRun r;
  run_loop(example_input(dir, "land_seg4.inp"), port, r);
  const vrt::ResultFileContents c = result_contents(r.st, r.avg);
  ASSERT_EQ(c.chla_vertical_profile.size(), 101u);
  for (std::size_t k = 0; k < 101; ++k) EXPECT_EQ(c.chla_vertical_profile[k], -999.0) << k;
  release_loop(r);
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

// Records the first solver run (of the excitation pre-pass where the run has
// one) and stops there.
class StopAtFirstRun : public SolverPort {
 public:
  KPointRun first;
  int ndet = 0;
  // The run's excitation grid (its size and first wavelength, nm) and
  // quenching switch.
  int nflrscgrid = 0;
  double first_excitation_nm = 0.0;
  int npq_flag = -1;
  void run(const RunState& st, const KPointRun& k) override {
    first = k;
    ndet = st.counts.ndet;
    nflrscgrid = st.spectra.nflrscgrid;
    if (nflrscgrid > 0) first_excitation_nm = st.spectra.lambdaexflrsc(1);
    npq_flag = st.spectra.npq_flag;
    vrt::fatal_stop("FIRST SOLVER RUN SEEN");
  }
};

// The band runs take the Fourier order the log names: the input's, at most
// the atmosphere streams and at most 30, with one notice that names line 17
// of the land layout, the order asked, the order taken and the bound that
// took it, and none where the input's order is taken.
TEST_F(WholeRun, BandRunsTakeTheFourierOrderTheLogNames) {
  struct Case {
    const char *streams, *order;
    int taken;
    const char* notice;  // nullptr: no notice
  };
  const Case cases[] = {
      {"12", "12", 12, nullptr},
      {"12", "20", 12,
       " NOTICE: THE HIGHEST FOURIER ORDER maxmord_input (LINE 17) ASKS FOR 20, THE RUN TAKES 12: "
       "NO RUN TAKES AN ORDER ABOVE ITS 12 ATMOSPHERE STREAMS (nquada, LINE 15)\n"},
      {"48", "48", 30,
       " NOTICE: THE HIGHEST FOURIER ORDER maxmord_input (LINE 17) ASKS FOR 48, THE RUN TAKES 30: "
       "NO RUN TAKES AN ORDER ABOVE 30 (THE SEA SURFACE'S AZIMUTH RULE RESOLVES NONE HIGHER)\n"},
      {"30", "31", 30,
       " NOTICE: THE HIGHEST FOURIER ORDER maxmord_input (LINE 17) ASKS FOR 31, THE RUN TAKES 30: "
       "NO RUN TAKES AN ORDER ABOVE ITS 30 ATMOSPHERE STREAMS (nquada, LINE 15) NOR ABOVE 30 (THE "
       "SEA SURFACE'S AZIMUTH RULE RESOLVES NONE HIGHER)\n"},
      {"24", "6", 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.streams) + " streams, order " + c.order);
    release_run_stores();
    vrt::test::TempDir dir;
    const fs::path input = example_input(
        dir, "land_seg4.inp",
        {{"12         atmosphere streams", std::string(c.streams) + "         atmosphere streams"},
         {"12         highest Fourier order",
          std::string(c.order) + "         highest Fourier order"}});
    const std::string arg = input.string();
    const char* argv[] = {"kiro_simulator", arg.c_str()};
    StopAtFirstRun port;
    std::string message;
    const std::string log = vrt::test::captured_stdout(
        [&] { message = vrt::test::fatal_message([&] { run_program(2, argv, port); }); });
    EXPECT_EQ(message, "FIRST SOLVER RUN SEEN");
    EXPECT_EQ(port.first.nquada, std::stoi(c.streams));
    EXPECT_EQ(port.first.maxmord, c.taken);
    const auto at = log.find(" NOTICE: THE HIGHEST FOURIER ORDER");
    if (c.notice == nullptr) {
      EXPECT_EQ(at, std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find(c.notice), std::string::npos) << log;
    EXPECT_EQ(log.find(" NOTICE: THE HIGHEST FOURIER ORDER", at + 1), std::string::npos) << log;
  }
}

// The fluorescence pre-pass runs first, at its reduced quadrature, on the
// run's excitation grid; the run's spectra carry the input's quenching
// switch.
TEST_F(WholeRun, FluorescencePrePassRunsAtReducedQuadrature) {
  vrt::test::TempDir dir;
  const fs::path input = example_input(
      dir, "ocean_seg4.inp",
      {{"0          CDOM fluorescence", "1          CDOM fluorescence"},
       {"0          non-photochemical quenching", "1          non-photochemical quenching"}});
  const std::string arg = input.string();
  const char* argv[] = {"kiro_simulator", arg.c_str()};
  StopAtFirstRun port;
  std::string message;
  vrt::test::captured_stdout([&] { message = vrt::test::fatal_message([&] { run_program(2, argv, port); }); });
  EXPECT_EQ(message, "FIRST SOLVER RUN SEEN");
  ASSERT_GT(port.nflrscgrid, 0);
  EXPECT_EQ(port.npq_flag, 1);
  EXPECT_EQ(port.first.inelastic_mode, 3);  // fluorescence without Raman
  EXPECT_EQ(port.first.index, 1);
  EXPECT_DOUBLE_EQ(port.first.wavelength_um, port.first_excitation_nm / 1000.0);
  EXPECT_EQ(port.first.nquada, 12);
  EXPECT_EQ(port.first.nquado, 24);
  EXPECT_EQ(port.first.maxlord, 12);
  EXPECT_EQ(port.first.maxmord, 0);
  EXPECT_EQ(port.ndet, 4);
  EXPECT_FALSE(fs::exists(dir.path() / "ocean_seg4.h5"));
}

}  // namespace
