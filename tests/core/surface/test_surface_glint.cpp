// The sun-glint terms kept apart from the radiances of a solver call.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "foundation/records.hpp"
#include "record_tables.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "solver/vevoz.hpp"
#include "solver_state.hpp"
#include "surface/direct_beam_terms.hpp"
#include "surface/rough_sea.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace sg = surface_glint;

namespace {

constexpr double pi = std::numbers::pi;

class SurfaceGlint : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_solver_state();
    sg::reset();
  }
  void TearDown() override {
    test::reset_solver_state();
    sg::reset();
  }
};

}  // namespace

// With the flag set, a call over a 5 m/s sea keeps at every atmosphere
// detector and up-going view the glint of the direct beam: the reflection
// kernel times the solar irradiance (pi, unpolarised) over pi, attenuated
// down to the surface and back up to the detector. Down-going views, which
// get no glint, and the water detector are not written, nor is anything
// with the flag off.
TEST_F(SurfaceGlint, CallKeepsTheGlintOfEveryUpGoingView) {
  const double tau_air = 0.2, wind = 5.0, mu0 = -0.8;
  test::RecordTableBuilder t;
  t.detector()
      .layer(1, tau_air, 1.0, 0.55, 15.0, 0.0, 10.0)
      .detector()
      .interface(wind, 1.34, 0.0, 0.0)
      .detector()
      .layer(2, 0.5, 0.0, 0.55, 15.0, 0.0, 0.0)
      .lambertian(0.0, 1.0, 1.5, 0.0, 15.0);
  for (const int flag : {1, 0}) {
    SCOPED_TRACE("flag " + std::to_string(flag));
    test::reset_solver_state();
    sg::reset();
    test::SolverCallFixture fx(t, 2, 2);
    fx.call.ncol = 3;
    fx.call.nquada = 8;
    fx.call.nquado = 8;
    fx.call.maxlord = 2;
    fx.call.maxmord = 2;
    fx.call.mu0 = mu0;
    fx.call.wcflg = 0;
    fx.mu_out = {-0.7, 0.6, 0.8, 1.0};
    fx.phi_out = {0.0, pi / 2.0, pi};
    sg::surface_glint_flag = flag;
    sg::surface_glint_allo(3, 4, 3);
    sg::dstokes_glint.fill(-7.0);
    test::captured_stdout([&] { vrt::vevoz(fx.args()); });
    test::set_rough_sea(wind);
    for (int d = 1; d <= 3; ++d)
      for (int i = 1; i <= 4; ++i)
        for (int k = 1; k <= 3; ++k) {
          SCOPED_TRACE(std::to_string(d) + " " + std::to_string(i) + " " + std::to_string(k));
          const double mu = fx.mu_out[static_cast<std::size_t>(i - 1)];
          const double phi = fx.phi_out[static_cast<std::size_t>(k - 1)];
          Array4 expected;
          if (flag == 0 || d == 3 || mu < 0.0) {
            expected = Array4{{-7.0, -7.0, -7.0, -7.0}};
          } else if (mu > 0.0) {
            Matrix44 kr;
            brdm_ocean(mu0, 0.0, mu, phi, rtutility::nwre, rtutility::nwim, kr);
            const double up = d == 1 ? tau_air / mu : 0.0;
            const double att = std::exp(-(tau_air / -mu0 + up));
            for (int s = 1; s <= 4; ++s) expected(s) = kr(s, 1) * att;
          }
          for (int s = 1; s <= 4; ++s)
            EXPECT_NEAR(sg::dstokes_glint(d, i, k, s), expected(s), 1e-11) << s;
        }
  }
}

// Creation and release keep the allocation rules, and a flag set without
// room for a detector, view and azimuth stops naming them.
TEST_F(SurfaceGlint, AllocationRulesAndMissingRoom) {
  sg::surface_glint_allo(2, 3, 4);
  EXPECT_EQ(sg::dstokes_glint.extent(4), 4);
  EXPECT_FATAL(sg::surface_glint_allo(2, 3, 4),
               "Attempting to allocate already allocated variable 'dstokes_glint'");
  sg::surface_glint_deallo();
  EXPECT_FATAL(sg::surface_glint_deallo(), "Attempt to DEALLOCATE unallocated 'dstokes_glint'");
  sg::surface_glint_flag = 1;
  EXPECT_FATAL(sg::surface_glint_store(1, 1, 1, Array4{}),
               "SURFACE_GLINT_FLAG IS SET BUT 'dstokes_glint' DOES NOT HOLD DETECTOR 1, VIEW 1, "
               "AZIMUTH 1");
}
