// The glint's facets on the slope rule against the facet-by-facet budget of
// the reflected flux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "rough_sea_facets.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "surface/glint_facets.hpp"

namespace rt = rtutility;

namespace {

constexpr double deg = 3.141592653589793 / 180.0;

class GlintFacets : public ::testing::Test {
 protected:
  void SetUp() override { rt::reset(); }
  void TearDown() override { rt::reset(); }
};

// The flux the facets reflect of a unit irradiance is the budget's (on 192
// radial panels, where its own cut through the horizon costs it under 5e-7)
// within 2e-6, for calm to rough seas and suns from the zenith to 85
// degrees, where the reflection of the steeper facets reaches the horizon
// (the budget on its 12 default panels misses there by up to 3e-4). Every
// facet reflects into the air, and the facets' light has no sideways
// moment: they are mirror images across the sun's plane.
TEST_F(GlintFacets, ReflectedFluxIsTheFacetBudget) {
  for (const double wind : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0})
    for (const double sun : {0.0, 30.0, 53.0, 70.0, 80.0, 85.0}) {
      rt::reset();
      vrt::test::set_rough_sea(wind);
      const double mu0 = -std::cos(sun * deg);
      const std::vector<vrt::GlintFacet> facets = vrt::glint_facets(mu0);
      ASSERT_FALSE(facets.empty());
      double lowest = 1.0, side = 0.0, total = 0.0;
      for (const vrt::GlintFacet& f : facets) {
        lowest = std::min(lowest, f.mu);
        side += f.kernel(1, 1) * f.mu * std::sin(f.phi);
        total += f.kernel(1, 1) * f.mu;
      }
      const double budget = vrt::test::collimated_budget(-mu0, false, 192, 24).r * -mu0;
      const double flux = vrt::glint_facet_flux(facets);
      const std::string at = std::to_string(wind) + " m/s, sun " + std::to_string(sun);
      EXPECT_NEAR(flux / budget, 1.0, 2e-6) << at;
      EXPECT_GT(lowest, 0.0) << at;
      EXPECT_LT(std::fabs(side), 1e-12 * total) << at;
      if (sun >= 80.0) EXPECT_LT(lowest, 0.02) << at << ": the facets reach the horizon";
    }
}

}  // namespace
