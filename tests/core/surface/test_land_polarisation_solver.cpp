// The polarisation of the light that a polarising land bottom sends up,
// through whole solver calls.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "record_tables.hpp"
#include "solver/vevoz.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

constexpr double pi = std::numbers::pi;

class LandPolarisationSolver : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_solver_state(); }
  void TearDown() override { test::reset_solver_state(); }
};

}  // namespace

// A view straight down (light going straight up) lies in the sun's vertical
// plane whatever its azimuth, and the column is symmetric about that plane:
// its light is polarised along or across the plane, the same light at every
// view azimuth. The view's meridian plane is the plane of its azimuth phi,
// so in its frame I is the same at every azimuth and (Q, U) turn by twice
// the azimuth: (Q, U)(phi) = Q(0) (cos 2 phi, -sin 2 phi). This holds at the
// ground, whose up-going light is the bottom's reflection alone, and at the
// top of the atmosphere, where the air's light (whose sense of turning the
// atmosphere sets) and the bottom's add. Under a Rayleigh atmosphere over a
// Ross-Li bottom with a polarised term, and over the land polarised BRDF.
TEST_F(LandPolarisationSolver, LightGoingStraightUpTurnsWithTheViewAzimuth) {
  struct Bottom {
    const char* name;
    test::Row row;
  };
  const Bottom bottoms[] = {
      {"Ross-Li", {-203.0, 0.05, 0.02, 0.01, 2.0, 1.5, 0.0}},
      {"land polarised BRDF", {-201.0, 0.05, 1.2, -0.3, 0.8, 1.5, 0.0}},
  };
  const std::vector<double> phi_deg{0.0, 20.0, 45.0, 70.0, 90.0, 125.0, 180.0};
  for (const Bottom& bottom : bottoms) {
    SCOPED_TRACE(bottom.name);
    test::reset_solver_state();
    test::RecordTableBuilder t = test::land_table();
    t.rows.back() = bottom.row;
    test::SolverCallFixture fx(t, 8, 8);
    fx.call.ncol = 8;
    fx.call.nquada = 8;
    fx.call.maxlord = 8;
    fx.call.maxmord = 8;
    fx.call.mu0 = -std::cos(60.0 * pi / 180.0);
    fx.mu_out = {-0.6, 0.6, 1.0};
    fx.phi_out.clear();
    for (double p : phi_deg) fx.phi_out.push_back(p * pi / 180.0);
    test::captured_stdout([&] { vevoz(fx.args()); });
    const test::CallResults r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out,
                              fx.call.n_phi_out};
    const int up = 3;  // mu = 1
    for (const int d : {1, 3}) {  // the top of the atmosphere and the ground
      SCOPED_TRACE(d == 1 ? "top" : "ground");
      const double i0 = r.st(d, up, 1, 1), q0 = r.st(d, up, 1, 2);
      ASSERT_GT(i0, 0.0);
      EXPECT_GT(std::fabs(q0), 0.01 * i0);  // polarised enough to show the frame
      for (int k = 1; k <= r.nphi; ++k) {
        const double phi = fx.phi_out[static_cast<std::size_t>(k - 1)];
        SCOPED_TRACE("azimuth " + std::to_string(phi_deg[static_cast<std::size_t>(k - 1)]));
        EXPECT_NEAR(r.st(d, up, k, 1), i0, 1e-12 * i0);
        EXPECT_NEAR(r.st(d, up, k, 2), q0 * std::cos(2.0 * phi), 1e-9 * i0);
        EXPECT_NEAR(r.st(d, up, k, 3), -q0 * std::sin(2.0 * phi), 1e-9 * i0);
      }
    }
  }
}
