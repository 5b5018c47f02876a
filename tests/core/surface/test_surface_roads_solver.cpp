// The optional rough-sea roads inside whole solver calls: with the
// two-facet terms, a normalisation or the analytic azimuth expansion turned
// on, a call over a flat sea (which uses none of the rough-sea matrices) runs
// to the end with the results of the call with every road off, and leaves no
// array behind; the conflicting normalisations stop the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "surface/azimuth_expansion.hpp"
#include "record_tables.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

class SurfaceRoadsSolver : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_solver_state(); }
  void TearDown() override { test::reset_solver_state(); }
};

test::RecordTableBuilder flat_sea() {
  test::RecordTableBuilder b = test::ocean_table();
  b.set(b.find(-100.0), 2, 0.0);
  return b;
}

struct Roads {
  int ds = 0, flat = 0, total = 0, expansion = 0;
};

std::vector<double> solve(const Roads& roads, const std::string& coefficients) {
  test::reset_solver_state();
  test::SolverCallFixture fx(flat_sea(), 8, 8);
  fx.call.ncol = 6;
  fx.call.nquada = 8;
  fx.call.nquado = 8;
  fx.call.maxlord = 4;
  fx.call.maxmord = 4;
  fx.call.mu0 = -0.6;
  rt::rad_map = 0;
  rt::geosr = 0;
  rt::oc_if_ds = roads.ds;
  rt::enorm_flat = roads.flat;
  rt::engfacnorm = roads.total;
  rt::osfrexp = roads.expansion;
  rt::surface_coefficients_file = coefficients;
  const std::string out = test::captured_stdout([&] { vevoz(fx.args()); });
  EXPECT_EQ(out, "");  // the solver prints nothing; the caller times it
  EXPECT_EQ(test::allocated_solver_arrays(), std::vector<std::string>{});
  std::vector<double> r = fx.dirad;
  r.insert(r.end(), fx.dstokes.begin(), fx.dstokes.end());
  return r;
}

TEST_F(SurfaceRoadsSolver, FlatSeaCallRunsToTheEndWithEveryRoad) {
  const test::TempDir dir;
  const auto file = dir.path() / "coefficients.txt";
  test::set_rough_sea(5.0);
  surface_expansion_coefficients(12);
  write_surface_coefficients(file);
  test::reset_solver_state();

  const std::vector<double> off = solve(Roads{}, "");
  ASSERT_FALSE(off.empty());
  const Roads cases[] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, 1, 1}};
  for (const Roads& r : cases) {
    SCOPED_TRACE("ds " + std::to_string(r.ds) + " flat " + std::to_string(r.flat) + " total " +
                 std::to_string(r.total) + " expansion " + std::to_string(r.expansion));
    const std::vector<double> on = solve(r, file.string());
    ASSERT_EQ(on.size(), off.size());
    for (size_t k = 0; k < on.size(); ++k) EXPECT_NEAR(on[k], off[k], 1e-13 * std::fabs(off[k])) << k;
  }
}

// Both normalisations at once, or the expansion without its coefficient
// file, stop the call.
TEST_F(SurfaceRoadsSolver, InconsistentRoadsStopTheCall) {
  test::SolverCallFixture fx(flat_sea(), 8, 8);
  fx.call.ncol = 6;
  fx.call.maxlord = 4;
  fx.call.maxmord = 4;
  rt::rad_map = 0;
  rt::enorm_flat = rt::engfacnorm = 1;
  EXPECT_FATAL(vevoz(fx.args()), "ENORM_FLAT .AND. ENGFACNORM CANNOT BE BOTH TRUE");
  test::reset_solver_state();
  test::SolverCallFixture fx2(flat_sea(), 8, 8);
  fx2.call.ncol = 6;
  fx2.call.maxlord = 4;
  fx2.call.maxmord = 4;
  rt::rad_map = 0;
  rt::osfrexp = 1;
  EXPECT_FATAL(vevoz(fx2.args()), "ERROR: THE ANALYTIC AZIMUTH EXPANSION NEEDS A SURFACE COEFFICIENT FILE");
}

// Whole solver calls over a rough sea with each road on. A conservative
// atmosphere over a conservative water body and a black floor: the net flux
// F_down - F_up is the same at the top and just above the surface, and the
// same just below it and at the floor; across the surface it falls. Rescaled
// to a unit total of tabulated reflectance and transmittance, or to the
// flat-surface Fresnel fractions (which add up to 1), the surface loses less.
// The two-facet terms add a little transmitted light, and the analytic
// expansion leaves the radiances as the quadrature gives them. Until the
// solver couples a rough sea these calls stop, and the test is skipped.
struct RoughRun {
  std::vector<double> dirad, dstokes;
  int ndet = 0;
  double net(int r) const { return dirad[static_cast<size_t>(r - 1)] - dirad[static_cast<size_t>(r - 1 + ndet)]; }
};

bool rough_sea_unavailable = false;

RoughRun solve_rough(const Roads& roads, const std::string& coefficients) {
  test::reset_solver_state();
  test::RecordTableBuilder t;
  t.detector()
      .layer(1, 0.3, 1.0, 0.55, 15.0, 0.0, 10.0)
      .detector()
      .interface(7.0, 1.34, 0.0, 0.0)
      .detector()
      .layer(2, 0.5, 1.0, 0.55, 15.0, 0.0, 0.0)
      .detector()
      .lambertian(0.0, 1.0, 1.5, 0.0, 15.0);
  test::SolverCallFixture fx(t, 2, 2);
  fx.call.ncol = 60;
  fx.call.nquada = 16;
  fx.call.nquado = 16;
  fx.call.deltataua = 0.01;
  fx.call.deltatauo = 0.01;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -0.6;
  fx.call.wcflg = 0;
  fx.mu_out = {-1.0, -0.5, 0.5, 1.0};
  fx.phi_out = {0.0, 3.141592653589793};
  rt::rad_map = 0;
  rt::geosr = 0;
  rt::oc_if_ds = roads.ds;
  rt::enorm_flat = roads.flat;
  rt::engfacnorm = roads.total;
  rt::osfrexp = roads.expansion;
  rt::surface_coefficients_file = coefficients;
  std::string out;
  try {
    out = test::captured_stdout([&] { vevoz(fx.args()); });
  } catch (const FatalStop& stop) {
    if (std::string(stop.what()) == "ROUGH SEA SURFACE IS NOT AVAILABLE IN THIS BUILD") {
      rough_sea_unavailable = true;
      return {};
    }
    ADD_FAILURE() << "the call stopped: " << stop.what();
    return {};
  }
  EXPECT_EQ(out, "");  // the solver prints nothing; the caller times it
  EXPECT_EQ(test::allocated_solver_arrays(), std::vector<std::string>{});
  RoughRun r;
  r.dirad = fx.dirad;
  r.dstokes = fx.dstokes;
  r.ndet = fx.call.ndet;
  return r;
}

bool all_finite(const RoughRun& r) {
  for (double v : r.dirad)
    if (!std::isfinite(v)) return false;
  for (double v : r.dstokes)
    if (!std::isfinite(v)) return false;
  return !r.dirad.empty();
}

TEST_F(SurfaceRoadsSolver, RoughSeaCallsWithEachRoad) {
  const RoughRun off = solve_rough(Roads{}, "");
  if (rough_sea_unavailable) GTEST_SKIP() << "the solver does not couple a rough sea in this build";
  ASSERT_TRUE(all_finite(off));
  // Net fluxes at the detectors: top, above the surface, below it, floor.
  const double loss_off = (off.net(2) - off.net(3)) / off.net(2);
  EXPECT_GT(loss_off, 0.005);

  for (const Roads& r : {Roads{0, 0, 1, 0}, Roads{0, 1, 0, 0}}) {
    SCOPED_TRACE(r.flat ? "to the flat surface" : "to unit total");
    const RoughRun on = solve_rough(r, "");
    ASSERT_TRUE(all_finite(on));
    const double loss = (on.net(2) - on.net(3)) / on.net(2);
    EXPECT_LT(std::fabs(loss), loss_off);
  }

  const RoughRun ds = solve_rough(Roads{1, 0, 0, 0}, "");
  ASSERT_TRUE(all_finite(ds));
  EXPECT_GE(ds.net(3), off.net(3));
  EXPECT_LT(ds.net(3) - off.net(3), 0.01 * off.net(3));

  const test::TempDir dir;
  const auto file = dir.path() / "coefficients.txt";
  test::set_rough_sea(7.0);
  surface_expansion_coefficients(64);
  write_surface_coefficients(file);
  const RoughRun ex = solve_rough(Roads{0, 0, 0, 1}, file.string());
  ASSERT_TRUE(all_finite(ex));
  double worst = 0.0, scale = 0.0;
  for (size_t k = 0; k < off.dstokes.size(); ++k) {
    worst = std::max(worst, std::fabs(ex.dstokes[k] - off.dstokes[k]));
    scale = std::max(scale, std::fabs(off.dstokes[k]));
  }
  EXPECT_LT(worst, 1e-3 * scale);
}

}  // namespace
