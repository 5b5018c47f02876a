// The optional rough-sea roads inside whole solver calls: with the
// two-facet terms, a normalisation or the analytic azimuth expansion turned
// on, a call over a flat sea (which uses none of the rough-sea matrices) runs
// to the end with the results of the call with every road off, and leaves no
// array behind; the conflicting normalisations stop the call.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "azimuth_expansion.hpp"
#include "record_tables.hpp"
#include "rough_sea_scene.hpp"
#include "rtutility.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"
#include "vevoz.hpp"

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
  EXPECT_EQ(out.rfind("vevoz elapsed time =", 0), 0u) << out;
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

}  // namespace
