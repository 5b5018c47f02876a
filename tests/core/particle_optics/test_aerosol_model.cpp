// The wet refractive indices of the built-in aerosol model against their
// closed forms from the component tables, and the model's stops.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "foundation/fortran_format.hpp"
#include "particle_optics/aerosol_model.hpp"
#include "test_support.hpp"

namespace amm = aerosol_microphysical_model;
using vrt::single;

namespace {

// Every case builds its own tables.
class AerosolModel : public ::testing::Test {
 protected:
  amm::WetIndexTables t_;
};

double wet(double dry, double water, double g) { return water + (dry - water) / (g * g * g); }

// At a table wavelength every component value is the tabulated one, so each
// type's index follows from the tables by the mixing and growth rules: the
// rural mixture humidified by the tropospheric radius ratio, the urban pair
// 0.85/0.15 taken as literal single-precision weights (not 1 - 0.15), and
// the two-mode fine mode humidified before it is mixed.
TEST_F(AerosolModel, WetIndicesAtTableWavelengthsFollowTheMixingAndGrowthRules) {
  struct Case {
    int node;  // index into wv_tab16
  };
  const Case cases[] = {{0}, {5}, {9}, {15}};
  double wl[4];
  for (int i = 0; i < 4; ++i) wl[i] = amm::wv_tab16[cases[i].node];
  amm::arsl_indx_init(t_, 4, wl, 0.55);
  for (int i = 0; i < 4; ++i) {
    const int t = cases[i].node;
    const int b = i + 1;
    const double ws_r = amm::mr_water_soluble_tab16[t], ws_i = amm::mi_water_soluble_tab16[t];
    const double du_r = amm::mr_dust_tab16[t], du_i = amm::mi_dust_tab16[t];
    const double so_r = amm::mr_soot_tab16[t], so_i = amm::mi_soot_tab16[t];
    const double wa_r = amm::mr_water_tab16[t], wa_i = amm::mi_water_tab16[t];
    const double ru_r = single(0.7f) * ws_r + single(0.3f) * du_r;
    const double ru_i = single(0.7f) * ws_i + single(0.3f) * du_i;
    for (int j = 1; j <= amm::nrh; ++j) {
      SCOPED_TRACE(testing::Message() << "node " << t << " column " << j);
      const double g = single(std::array<float, 8>{0.027288f, 0.02748f, 0.02846f, 0.0306f,
                                                   0.03274f, 0.03579f, 0.03884f, 0.04238f}[j - 1]) /
                       0.027;
      EXPECT_DOUBLE_EQ(t_.mr_trposphere(b, j), wet(ru_r, wa_r, g));
      EXPECT_DOUBLE_EQ(t_.mi_trposphere(b, j), wet(ru_i, wa_i, g));
      const double gu = amm::rurbanf[j - 1] / 0.025;
      const double ua_r = single(0.85f) * ru_r + single(0.15f) * so_r;
      const double ua_i = single(0.85f) * ru_i + single(0.15f) * so_i;
      EXPECT_EQ(t_.mr_urbanaf(b, j), wet(ua_r, wa_r, gu));
      EXPECT_EQ(t_.mi_urbanaf(b, j), wet(ua_i, wa_i, gu));
      const double gk = amm::ratio_wetdry_kevof[j - 1];
      EXPECT_EQ(t_.mr_kevof(b, j),
                single(0.005f) * wet(so_r, wa_r, gk) + single(0.995f) * wet(du_r, wa_r, gk));
      EXPECT_EQ(t_.mi_kevof(b, j),
                single(0.005f) * wet(so_i, wa_i, gk) + single(0.995f) * wet(du_i, wa_i, gk));
      // Sea salt at a node, through the coarse two-mode type.
      const double gc = amm::ratio_wetdry_kevoc[j - 1];
      EXPECT_NEAR(t_.mi_kevoc(b, j), wet(amm::mi_salt_tab16[t], wa_i, gc),
                  1e-15 * amm::mi_salt_tab16[t] + 1e-22);
    }
  }
}

// Between table wavelengths the sea-salt imaginary index follows the
// interpolation of its logarithm: 6.830092e-7 at 0.78 um, far below the
// straight line between 1e-7 and 3e-6. Recovered from the oceanic type,
// whose growth ratio is known.
TEST_F(AerosolModel, SeaSaltAbsorptionIsInterpolatedInItsLogarithm) {
  const double wl[1] = {0.78};
  amm::arsl_indx_init(t_, 1, wl, 0.55);
  const double g = amm::roceanic[0] / 0.16;
  const double water_mi = (t_.mi_oceanic(1, 1) * g * g * g -
                           (t_.mi_kevoc(1, 1) * std::pow(amm::ratio_wetdry_kevoc[0], 3))) /
                          (g * g * g - std::pow(amm::ratio_wetdry_kevoc[0], 3));
  const double salt_mi = water_mi + (t_.mi_oceanic(1, 1) - water_mi) * g * g * g;
  EXPECT_NEAR(salt_mi, 6.830092e-7, 1e-12);
}

// The single-precision tables: the nearest-humidity rule and the returned
// fine-mode fractions rest on these exact widened values.
TEST_F(AerosolModel, ConstantsAreTheSinglePrecisionValues) {
  EXPECT_EQ(amm::rh[2], 0.699999988079071);
  EXPECT_EQ(amm::ratio_fine_mode_kevo[4], 0.10000000149011612);
  EXPECT_EQ(amm::ratio_fine_mode_kevo[9], 0.949999988079071);
  EXPECT_EQ(amm::rh[0], 0.30000001192092896);
}

TEST_F(AerosolModel, StopsAndAllocationMessages) {
  const double wl[2] = {0.4, 0.9};
  EXPECT_FATAL(amm::arsl_indx_init(t_, 2, wl, amm::wv_ref_unassigned), "WV_REF is not assigned");
  EXPECT_FATAL(amm::arsl_indx_init(t_, 2, wl, -1.0), "WV_REF is not assigned");
  EXPECT_FATAL(amm::arsl_indx_deallo(t_), "Attempt to DEALLOCATE unallocated 'mr_trposphere'");
  amm::arsl_indx_init(t_, 2, wl, 0.0);  // zero is a valid reference wavelength
  EXPECT_EQ(t_.mi_kevoc.extent(1), 2);
  EXPECT_EQ(t_.mi_kevoc.extent(2), 8);
  EXPECT_FATAL(amm::arsl_indx_init(t_, 2, wl, 0.0),
               "Attempting to allocate already allocated variable 'mr_trposphere'");
  amm::arsl_indx_deallo(t_);
  EXPECT_FALSE(t_.mi_kevoc.allocated());
}

}  // namespace
