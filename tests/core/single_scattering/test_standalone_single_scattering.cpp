// The stand-alone exact single-scattering run.
//
// Its radiances are checked against the exact single scattering that a
// solver run computes on the same scene (the solver's own record-table
// parsing, level grid and slant paths), its irradiances against Beer's law
// on the delta-M scaled depth, its level grid against the scaling rule, and
// its record-table checks case by case.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/bfit.hpp"
#include "surface/direct_beam_terms.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "foundation/fortran_format.hpp"
#include "solver/grid_setup.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "state/slant_paths.hpp"
#include "solver_state.hpp"
#include "single_scattering/standalone_single_scattering.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"

using namespace vrt;
using vrt::test::RecordTableBuilder;
using vrt::test::Row;
namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180.0;

// Slot 1 Rayleigh (depolarisation 0.03), slot 2 a forward-peaked matrix
// (Henyey-Greenstein P11, g = 0.85, with a dipole-like polarisation) on a
// grid of 0.05 degrees to 5 degrees and 0.5 degrees beyond.
PhaseMatrixTable phase_table() {
  std::vector<double> angles;
  for (int k = 0; k <= 100; ++k) angles.push_back(0.05 * k);
  for (int k = 11; k <= 360; ++k) angles.push_back(0.5 * k);
  const int n = static_cast<int>(angles.size());
  PhaseMatrixTable t(2);
  const double rho = 0.03;
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  const double g = 0.85;
  for (int s = 1; s <= 2; ++s) t.nscatang(s) = n;
  for (int k = 1; k <= n; ++k) {
    const double c = std::cos(angles[k - 1] * deg);
    const double r11 = 0.75 * d * (1.0 + c * c) + (1.0 - d);
    const std::array<double, 6> ray{r11, r11 - (1.0 - d), 1.5 * d * c, 1.5 * d * dp * c,
                                    -0.75 * d * (1.0 - c * c), 0.0};
    const double h = (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * c, 1.5);
    const double q = (1.0 - c * c) / (1.0 + c * c);
    const std::array<double, 6> peak{h, h, h * 2.0 * c / (1.0 + c * c), h * 2.0 * c / (1.0 + c * c),
                                     -0.5 * h * q, 0.1 * h * (1.0 - c * c) * c};
    for (int s = 1; s <= 2; ++s) {
      t.phmx(s, k, 1) = angles[k - 1];
      const auto& e = s == 1 ? ray : peak;
      for (int col = 0; col < 6; ++col) t.phmx(s, k, col + 2) = e[col];
    }
  }
  return t;
}

// The truncated fractions the run fits for the table.
std::vector<double> fitted_ftrunc(const PhaseMatrixTable& t, int maxlord) {
  StandaloneSlots slots;
  standalone_slot_tables(t.nummie, t.nscatang.data(), t.phmx.data(), slots);
  ftrunc_eval(slots, maxlord, 2);
  std::vector<double> f;
  for (int s = 1; s <= t.nummie; ++s) f.push_back(slots.ftrunc(s));
  return f;
}

// One stand-alone run and its outputs.
struct StandaloneRun {
  PhaseMatrixTable phase = phase_table();
  std::vector<double> mu{-0.9, -0.4, 0.4, 0.9};
  std::vector<double> phi{0.0, 1.1, pi};
  double mu0 = -0.6;
  int maxlord = 8;
  double deltataua = 0.05;
  int wcflg = 1;
  std::vector<double> irr, stokes;
  int ndet = 0;

  void operator()(const RecordTableBuilder& b) { (*this)(b, b.detector_count()); }
  void operator()(const RecordTableBuilder& b, int nd) {
    const RecordTable table = b.build(nd);
    ndet = nd;
    irr.assign(static_cast<std::size_t>(2 * nd), 7.0);
    stokes.assign(static_cast<std::size_t>(nd) * mu.size() * phi.size() * 4, 7.0);
    rt_single_scattering(table.nrec(), nd, table.data(), deltataua, 0.1, phase.nummie,
                         phase.nscatang.data(), maxlord, phase.phmx.data(), mu0,
                         static_cast<int>(mu.size()), static_cast<int>(phi.size()), phi.data(),
                         mu.data(), irr.data(), stokes.data(), wcflg, 2);
  }
  double st(int d, int k, int j, int c) const {
    const std::size_t nd = static_cast<std::size_t>(ndet), nm = mu.size(), np = phi.size();
    return stokes[(d - 1) + nd * ((k - 1) + nm * ((j - 1) + np * (c - 1)))];
  }
  double ir(int d, int c) const { return irr[(d - 1) + static_cast<std::size_t>(ndet) * (c - 1)]; }
};

// Detector at the top, a Rayleigh layer, the sensor, a peaked layer, the
// ground detector and a Lambertian ground.
RecordTableBuilder land_column() {
  RecordTableBuilder b;
  b.detector()
      .layer(1, 0.15, 1.0, 0.55, 15.0, 0.0, 100.0)
      .detector()
      .layer(2, 0.4, 0.9, 0.55, 15.0, 0.0, 3.0)
      .layer(1, 0.05, 1.0, 0.55, 15.0, 0.0, 1.0)
      .detector()
      .lambertian(0.1, 1.0, 1.5, 0.0, 15.0);
  return b;
}

// The arrays of the solver state a run creates in it.
bool run_arrays_exist() {
  for (const auto* a : {&rt::tau, &rt::tau_prsv, &rt::lbdo_a_prsv, &rt::secant_thetal,
                        &rt::secant_thetal_prsv, &rt::height_atmosphere})
    if (a->allocated()) return true;
  for (const auto* a : {&rt::indxdeta, &rt::indxdeta_sngscat, &rt::indxreva})
    if (a->allocated()) return true;
  return rt::alyr.allocated() || rt::lrada_sng.allocated();
}

class Standalone : public ::testing::Test {
 protected:
  void SetUp() override { vrt::test::reset_solver_state(); }
  void TearDown() override { vrt::test::reset_solver_state(); }
};

}  // namespace

// The run's radiances equal the exact single scattering of a solver run on
// the same scene and truncated fractions, at every detector, user cosine
// and azimuth, in plane-parallel and in pseudo-spherical slant paths; a
// coefficient store that exists at the call is neither in the way nor
// changed, and the run leaves none of its arrays behind.
TEST_F(Standalone, EqualsTheSolversExactSingleScattering) {
  for (const bool spherical : {false, true}) {
    SCOPED_TRACE(spherical ? "pseudo-spherical" : "plane-parallel");
    vrt::test::reset_solver_state();
    StandaloneRun run;
    const RecordTableBuilder b = land_column();
    const std::vector<double> f = fitted_ftrunc(run.phase, run.maxlord);
    ASSERT_GT(f[1], 0.05);

    // The solver's scene, level grid and slant paths with the same fractions.
    pmt::CoefficientStore store;
    store.phmx_coeff_allo(run.maxlord, 2, run.phase.nscatang.data());
    for (int s = 1; s <= 2; ++s) {
      store.ftrunc(s) = f[static_cast<std::size_t>(s - 1)];
      store.betal(s, 0) = 1.0;
    }
    store.phmx_assign(run.phase);
    const RecordTable table = b.build();
    std::vector<double> dirad(6), dstokes(3 * run.mu.size() * run.phi.size() * 4);
    SolverCall call;
    call.nrec = table.nrec();
    call.ndet = table.ndet();
    call.sosi = table.data();
    call.ncol = 20;
    call.nquada = 4;
    call.nquado = 4;
    call.nummie = 2;
    call.maxlord = run.maxlord;
    call.maxmord = 4;
    call.nscatang = run.phase.nscatang.data();
    call.phmx = run.phase.phmx.data();
    call.coefficients = &store;
    call.mu0 = run.mu0;
    call.n_mu_out = static_cast<int>(run.mu.size());
    call.n_phi_out = static_cast<int>(run.phi.size());
    call.mu_out = run.mu.data();
    call.phi_out = run.phi.data();
    call.dirad = dirad.data();
    call.dstokes = dstokes.data();
    rt::spherical_shell_singlescattering_correction = spherical ? 1 : 0;
    scene_setup(call);
    rt::bt_planck.allocate(Dim(rt::nalyr));
    bt_planck_init();
    level_grid_setup(store);
    solar_slant_paths(run.mu0);
    ASSERT_EQ(rt::nmuoutshfla, 4);
    for (int k = 1; k <= 4; ++k) ASSERT_EQ(rt::muoutshfla(k), run.mu[k - 1]);
    rt::lrada_sng.allocate(Dim(4), Dim(0, rt::nalyr), Dim(3));
    if (spherical) rt::lrada_sng_spsh.allocate(Dim(4), Dim(0, rt::nalyr), Dim(3));
    sngl_scat_crrct_atmos(store, run.mu0, 4, 3, run.phi.data(), run.mu.data(), 3);
    std::vector<Array4> want;
    std::vector<double> want_irr;
    for (int d = 1; d <= rt::ndtaua; ++d) {
      want_irr.push_back(pi * std::fabs(run.mu0) *
                         std::exp(-rt::secant_thetal(rt::indxdeta(d)) * rt::tau(rt::indxdeta(d))));
      for (int j = 1; j <= 3; ++j)
        for (int k = 1; k <= 4; ++k) want.push_back(rt::lrada_sng(k, rt::indxdeta_sngscat(d), j));
    }
    const int ndet = rt::ndtaua;
    ASSERT_EQ(ndet, 3);

    // The solver state is released as at the end of a solver run; the
    // store stays.
    rt::reset();
    if (spherical) rt::pseudo_spherical_shell = 1;
    const auto store_before = vrt::test::allocated_solver_arrays(store);
    run(b);
    EXPECT_FALSE(run_arrays_exist());
    EXPECT_EQ(vrt::test::allocated_solver_arrays(store), store_before);
    ASSERT_TRUE(store.allocated());
    for (int s = 1; s <= 2; ++s) EXPECT_EQ(store.ftrunc(s), f[static_cast<std::size_t>(s - 1)]);

    std::size_t n = 0;
    double largest = 0.0;
    for (int d = 1; d <= ndet; ++d) {
      EXPECT_NEAR(run.ir(d, 1), want_irr[static_cast<std::size_t>(d - 1)], 1e-14) << d;
      EXPECT_EQ(run.ir(d, 2), -999.0);
      for (int j = 1; j <= 3; ++j)
        for (int k = 1; k <= 4; ++k, ++n)
          for (int c = 1; c <= 4; ++c) {
            const double w = want[n](c);
            largest = std::max(largest, std::fabs(w));
            EXPECT_NEAR(run.st(d, k, j, c), w, 1e-12 * std::fabs(w) + 1e-17)
                << "detector " << d << " mu " << run.mu[k - 1] << " phi " << run.phi[j - 1]
                << " component " << c;
          }
    }
    EXPECT_GT(largest, 1e-3);
  }
}

// The downwelling irradiance is the direct beam on a horizontal plane,
// attenuated by Beer's law along the slant path to the detector on the
// delta-M scaled depth: a peaked layer of thickness D and albedo omega
// attenuates as (1 - f omega) D. The top detector receives no down-going
// single scattering.
TEST_F(Standalone, IrradianceFollowsBeersLawOnTheScaledDepth) {
  StandaloneRun run;
  const std::vector<double> f = fitted_ftrunc(run.phase, run.maxlord);
  EXPECT_LT(std::fabs(f[0]), 1e-3);
  EXPECT_GT(f[1], 0.05);
  run(land_column());
  const double a0 = std::fabs(run.mu0);
  // Only a positive truncated fraction scales a layer.
  auto scaled = [&](int slot, double d, double omega) {
    const double fs = f[static_cast<std::size_t>(slot - 1)];
    return fs > 0.0 ? (1.0 - fs * omega) * d : d;
  };
  const double d_sensor = scaled(1, 0.15, 1.0);
  const double d_ground = d_sensor + scaled(2, 0.4, 0.9) + scaled(1, 0.05, 1.0);
  const double depth[3] = {0.0, d_sensor, d_ground};
  for (int d = 1; d <= 3; ++d)
    EXPECT_NEAR(run.ir(d, 1) / (pi * a0 * std::exp(-depth[d - 1] / a0)), 1.0, 1e-13) << d;
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 2; ++k)
      for (int c = 1; c <= 4; ++c) EXPECT_EQ(run.st(1, k, j, c), 0.0);
  // Up-going at the ground and down-going at the top: nothing scattered yet.
  for (int j = 1; j <= 3; ++j)
    for (int k = 3; k <= 4; ++k) EXPECT_EQ(run.st(3, k, j, 1), 0.0);
  EXPECT_GT(run.st(1, 4, 1, 1), 0.0);
  EXPECT_GT(run.st(3, 1, 1, 1), 0.0);

  // A column without layers: the full beam and nothing scattered.
  RecordTableBuilder empty;
  empty.detector().lambertian(0.1);
  run(empty);
  EXPECT_NEAR(run.ir(1, 1), pi * a0, 1e-15);
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 4; ++k)
      for (int c = 1; c <= 4; ++c) EXPECT_EQ(run.st(1, k, j, c), 0.0);
}

// Sub-layers: the nearest integer to c2 / min(c2/2, deltataua), halves
// away from zero, made even.
TEST_F(Standalone, SubLayerCounts) {
  struct Case {
    double thickness;
    int nsub;
  };
  for (const Case c : {Case{0.3, 6}, Case{0.07, 2}, Case{0.125, 4}, Case{0.1, 2}, Case{1.0, 20}}) {
    StandaloneRun run;
    RecordTableBuilder b;
    b.detector().layer(1, c.thickness, 1.0).detector().lambertian(0.0);
    run(b);
    EXPECT_EQ(rt::nttau, 1 + c.nsub) << c.thickness;
  }
}

// A sea surface: the run covers the atmosphere, the interface lies 1e-12
// below the last atmosphere level and the bottom 1e-12 below the
// interface; ocean detector rows are zero; whitecaps of a rough sea follow
// the wind law; a flat sea turns them off, and without an ocean the run
// says so.
TEST_F(Standalone, SeaSurfaceAndWhitecaps) {
  StandaloneRun run;
  RecordTableBuilder sea;
  sea.detector()
      .layer(1, 0.1, 1.0)
      .layer(2, 0.2, 0.9)
      .detector()
      .interface(5.0, 1.34)
      .detector()
      .layer(1, 1.0, 0.8)
      .detector()
      .lambertian(0.1, 1.0, 1.5);
  const std::string out = vrt::test::captured_stdout([&] { run(sea); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(rt::ndtaua, 2);
  EXPECT_EQ(rt::ndtauo, 2);
  EXPECT_EQ(rt::nolyr, 1);
  EXPECT_EQ(rt::nttau, 1 + 2 + 4 + 1);
  EXPECT_NEAR(rt::oitau_prsv - 0.3, 1e-12, 1e-16);
  EXPECT_NEAR(rt::totaltau_prsv - rt::oitau_prsv, 1e-12, 1e-16);
  EXPECT_NEAR(rt::totaltau - rt::oitau, 1e-12, 1e-16);
  EXPECT_EQ(rt::wcflg, 1);
  EXPECT_EQ(rt::fwc, 2.9499999527615728e-6 * std::pow(5.0, 3.52));
  EXPECT_EQ(rt::wclbdo, 0.22);
  EXPECT_NEAR(rt::sigmasq, 0.003 + 0.00512 * 5.0, 1e-16);
  for (int d = 3; d <= 4; ++d) {
    EXPECT_EQ(run.ir(d, 1), 0.0);
    EXPECT_EQ(run.ir(d, 2), 0.0);
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 4; ++k)
        for (int c = 1; c <= 4; ++c) EXPECT_EQ(run.st(d, k, j, c), 0.0);
  }
  EXPECT_GT(run.st(2, 1, 1, 1), 0.0);

  // A flat sea: no whitecaps, no notice.
  RecordTableBuilder flat = sea;
  flat.set(flat.find(-100), 2, 0.2);
  EXPECT_EQ(vrt::test::captured_stdout([&] { run(flat); }), "");
  EXPECT_EQ(rt::flato, 1);
  EXPECT_EQ(rt::wcflg, 0);

  // No ocean.
  EXPECT_EQ(vrt::test::captured_stdout([&] { run(land_column()); }),
            "WARNING, WHITE CAP FLAG TURNED OFF\nBECAUSE NO OCEAN IS PRESENT\n");
  EXPECT_EQ(rt::wcflg, 0);
}

// An opaque sea-surface bottom ends the column at the surface itself; rows
// after a bottom that ends the table (a land BRDF bottom) are not part of
// the column.
TEST_F(Standalone, OpaqueSeaSurfaceAndRowsBelowTheBottom) {
  StandaloneRun run;
  RecordTableBuilder opaque;
  opaque.detector().layer(1, 0.2, 1.0).detector().row({-101, 3.0, 1.34, 0.0, 0, 0, 0});
  run(opaque);
  EXPECT_EQ(rt::ocean_no_tran, 1);
  EXPECT_EQ(rt::oitau_prsv, 0.2);
  EXPECT_EQ(rt::totaltau_prsv, 0.2);
  EXPECT_GT(run.st(2, 1, 1, 1), 0.0);

  RecordTableBuilder land;
  land.detector().layer(1, 0.2, 1.0).detector().pbrdf(0.1, 0.6, 0.3, 0.05, 1.5, 0.0);
  run(land);
  const std::vector<double> reference = run.stokes;
  RecordTableBuilder longer = land;
  longer.detector().layer(1, 0.5, 1.0).detector();
  run(longer, 2);
  EXPECT_EQ(run.stokes, reference);
  EXPECT_EQ(rt::nalyr, 1);
  EXPECT_NEAR(rt::totaltau_prsv, 0.2, 0.0);
}

// A land BRDF bottom adds its direct-beam reflection to the up-going
// directions, attenuated to each detector; the down-going directions are
// those of a black ground.
TEST_F(Standalone, LandBrdfBottomAddsItsDirectBeamTerm) {
  RecordTableBuilder black;
  black.detector().layer(1, 0.2, 1.0).detector().layer(1, 0.1, 1.0).detector().lambertian(0.0);
  RecordTableBuilder brdf = black;
  brdf.cut_from(brdf.find(-200)).pbrdf(0.1, 0.6, 0.3, 0.05, 1.5, 0.0);
  StandaloneRun a, b;
  a(black);
  b(brdf);
  ASSERT_EQ(rt::pbrdf, 1);
  // The scalars of the scene stay after the run; the slant factor at the
  // bottom is 1/|mu0| in plane-parallel geometry.
  rt::secant_thetal_prsv.allocate(Dim(0, rt::nalyr));
  rt::secant_thetal_prsv.fill(1.0 / 0.6);
  const double depth[3] = {0.0, 0.2, rt::totaltau};
  for (int d = 1; d <= 3; ++d)
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 4; ++k) {
        Array4 t;
        radalanddrct(a.mu0, depth[d - 1], a.mu[k - 1], a.phi[j - 1], t, 1);
        if (a.mu[k - 1] < 0.0) {
          EXPECT_EQ(t.I(), 0.0);
        }
        if (a.mu[k - 1] > 0.0) {
          EXPECT_GT(t.I(), 0.0);
        }
        for (int c = 1; c <= 4; ++c)
          EXPECT_NEAR(b.st(d, k, j, c), a.st(d, k, j, c) + t(c), 1e-13)
              << d << " " << k << " " << j << " " << c;
      }
}

// The level grid and the delta-M scaling: a slot with f = 0 keeps its
// layer; a slot with f > 0 scales the thickness to (1 - f omega) D and the
// albedo to (1 - f) omega / (1 - f omega), and moves every later layer, the
// sea surface and the bottom up; the levels follow the sub-layers; the sea
// surface must meet the last atmosphere level, within a tolerance that
// grows with the depth of the column.
TEST_F(Standalone, LevelGridAndScaling) {
  FArray<double, 1> f("ftrunc_fixture");
  f.allocate(Dim(2));
  f(1) = 0.0;
  f(2) = 0.3;
  struct L {
    int slot;
    double d, omega;
    int nsub;
  };
  auto column = [](const std::vector<L>& layers, double gap) {
    rt::reset();
    rt::nalyr = static_cast<int>(layers.size());
    rt::alyr.allocate(Dim(rt::nalyr));
    int level = 1;
    double t = 0.0;
    for (int i = 1; i <= rt::nalyr; ++i) {
      const L& l = layers[static_cast<std::size_t>(i - 1)];
      Pixel& p = rt::alyr(i);
      p.ipt = l.slot;
      p.tau_top = t;
      p.tau_bottom = t + l.d;
      p.ssa = l.omega;
      p.nsub = l.nsub;
      p.first_level = level;
      level += l.nsub;
      p.last_level = i == rt::nalyr ? level : level - 1;
      t += l.d;
    }
    rt::nttau = level + 1;
    rt::ocean = 1;
    rt::oitau = t + gap;
    rt::totaltau = t + 2e-12;
    rt::tau.allocate(Dim(rt::nttau));
    rt::tau_prsv.allocate(Dim(rt::nttau));
    rt::lbdo_a_prsv.allocate(Dim(rt::nalyr));
    return t;
  };

  const double t = column({{1, 0.2, 1.0, 4}, {2, 0.5, 0.9, 10}, {1, 0.1, 1.0, 2}}, 1e-12);
  atmos_config(f);
  const double n = 1.0 - 0.3 * 0.9;
  const double removed = 0.5 - n * 0.5;
  EXPECT_EQ(rt::alyr(1).tau_bottom - rt::alyr(1).tau_top, 0.2);
  EXPECT_EQ(rt::alyr(1).ssa, 1.0);
  EXPECT_NEAR(rt::alyr(2).tau_bottom - rt::alyr(2).tau_top, n * 0.5, 1e-15);
  EXPECT_NEAR(rt::alyr(2).ssa, 0.7 * 0.9 / n, 1e-15);
  EXPECT_NEAR(rt::alyr(3).tau_top, 0.2 + n * 0.5, 1e-15);
  EXPECT_NEAR(rt::alyr(3).tau_bottom - rt::alyr(3).tau_top, 0.1, 1e-15);
  EXPECT_NEAR(rt::oitau, t + 1e-12 - removed, 1e-15);
  EXPECT_NEAR(rt::totaltau, t + 2e-12 - removed, 1e-15);
  EXPECT_EQ(rt::oitau_prsv, t + 1e-12);
  EXPECT_NEAR(rt::lbdo_a_prsv(2), 0.9, 0.0);
  const int la = rt::alyr(3).last_level;
  EXPECT_NEAR(rt::tau_prsv(la), t, 1e-15);
  EXPECT_NEAR(rt::tau(la), t - removed, 1e-15);
  EXPECT_EQ(rt::tau(1), 0.0);
  for (int i = 1; i <= 3; ++i) {
    const Pixel& p = rt::alyr(i);
    const int top = p.first_level;
    const int bottom = i < 3 ? rt::alyr(i + 1).first_level : la;
    EXPECT_NEAR(rt::tau(top), p.tau_top, 1e-15) << i;
    EXPECT_NEAR(rt::tau(bottom), p.tau_bottom, 1e-15) << i;
    for (int l = top + 1; l <= bottom; ++l)
      EXPECT_NEAR(rt::tau(l) - rt::tau(l - 1), (p.tau_bottom - p.tau_top) / p.nsub, 1e-15);
  }

  // A surface that does not meet the atmosphere.
  column({{1, 0.2, 1.0, 4}, {2, 0.5, 0.9, 10}}, 1e-9);
  std::string message;
  const std::string out =
      vrt::test::captured_stdout([&] { message = vrt::test::fatal_message([&] { atmos_config(f); }); });
  EXPECT_EQ(message, "ERROR: CHECK ATMOSPHERE CONFIGRATION");
  EXPECT_EQ(out.rfind("OITAU, Atmospherie TAU=", 0), 0u) << out;

  // A deep column of many levels meets its surface within the rounding of
  // its level sums.
  std::vector<L> deep;
  for (int i = 0; i < 40; ++i) deep.push_back({i % 2 == 0 ? 1 : 2, 7.3, 0.99, 250});
  column(deep, 1e-12);
  EXPECT_NO_THROW(atmos_config(f));
}

// The stops of the run, each on a minimal record table, with the message
// of its condition.
TEST_F(Standalone, StopsOnBadRecordTables) {
  auto base = [] {
    RecordTableBuilder b;
    b.detector().layer(1, 0.2, 1.0);
    return b;
  };
  struct Case {
    const char* name;
    RecordTableBuilder table;
    int ndet;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, RecordTableBuilder b, const std::string& m, int nd = -1) {
    cases.push_back({name, b, nd < 0 ? b.detector_count() : nd, m});
  };
  add("second interface", base().interface(5).layer(1, 1.0, 0.8).interface(5).lambertian(0.1),
      "ERROR: -101 AND -100 COEXIST IN SOSI.DAT");
  add("opaque surface below an interface",
      base().interface(5).layer(1, 1.0, 0.8).row({-101, 5, 1.34, 0, 0, 0, 0}),
      "ERROR: -101 AND -100 COEXIST IN SOSI.DAT");
  add("Lambertian bottom not last", base().lambertian(0.1).detector(), "CHECK NREC INPUT");
  add("detector count", base().detector().lambertian(0.1), "NDET NOT EQUAL TO NDTAUA + NDTAUO", 3);
  add("interface index 1", base().interface(5, 1.0).layer(1, 1.0, 0.8).lambertian(0.1), "check nmre");
  add("interface index above 2", base().interface(5, 2.5).layer(1, 1.0, 0.8).lambertian(0.1),
      "check nmre");
  add("opaque surface index", base().row({-101, 5, 0.9, 0, 0, 0, 0}), "check nmre");
  add("Lambertian index", base().lambertian(0.1, 1.0, 1.0), "check nmbre");
  add("BRDF index", base().pbrdf(0.1, 0.6, 0.3, 0.05, 2.1), "check nmbre");
  add("specular sea floor", base().interface(5).layer(1, 1.0, 0.8).lambertian(0.1, 0.5),
      "ERROR: MIXING LAMBERT AND SPECULAR REFLECTION IS NOT SUPPORTED FOR OCEAN BOTTOM");
  add("slot beyond the table", base().layer(3, 0.1, 1.0).lambertian(0.1),
      "MAX IPT INPUT IS LARGER THAN NUMMIE");
  for (const Case& c : cases) {
    vrt::test::reset_solver_state();
    StandaloneRun run;
    EXPECT_EQ(vrt::test::fatal_message([&] { run(c.table, c.ndet); }), c.message) << c.name;
  }

  // Rows that are no usable input stop naming their row.
  struct Bad {
    const char* name;
    Row row;
    std::string tail;
  };
  const Bad bad[] = {
      {"zero thickness", {1, 0.0, 1.0, 0.55, 15, 0, 0}, "OF SOSI.DAT ROW 3 IS NOT FINITE AND POSITIVE"},
      {"thickness not a number", {1, std::nan(""), 1.0, 0.55, 15, 0, 0},
       "OF SOSI.DAT ROW 3 IS NOT FINITE AND POSITIVE"},
      {"code not a number", {std::nan(""), 0.1, 1.0, 0.55, 15, 0, 0}, "SOSI.DAT ROW 3"},
      {"code beyond 32 bits", {3e10, 0.1, 1.0, 0.55, 15, 0, 0}, "SOSI.DAT ROW 3"},
  };
  for (const Bad& c : bad) {
    vrt::test::reset_solver_state();
    StandaloneRun run;
    RecordTableBuilder b = base();
    b.row(c.row).lambertian(0.1);
    const std::string m = vrt::test::fatal_message([&] { run(b); });
    EXPECT_NE(m.find(c.tail), std::string::npos) << c.name << ": " << m;
  }

  // An array of the run that exists at the call.
  vrt::test::reset_solver_state();
  rt::alyr.allocate(Dim(1));
  StandaloneRun run;
  EXPECT_EQ(vrt::test::fatal_message([&] { run(land_column()); }),
            "Attempting to allocate already allocated variable 'alyr'");
}
