// Hemispherical reflectance and transmittance tables of the rough sea and the
// rescaling of the interface matrices with them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "surface/hemispherical_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea.hpp"
#include "rough_sea_facets.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

constexpr double pi = 3.141592653589793;

class HemisphericalTables : public ::testing::Test {
 protected:
  void SetUp() override { rt::reset(); }
  void TearDown() override { rt::reset(); }
};

// Reflectance and transmittance of an unpolarised beam of cosine mu (> 0)
// by a fine composite Gauss rule over the outgoing zenith angle and azimuth.
struct Balance {
  double r, t;
};
Balance fine_balance(double mu, bool from_water) {
  std::vector<double> th, wth, ph, wph;
  vrt::test::composite_gauss(0.0, pi / 2.0, 32, 10, th, wth);
  vrt::test::composite_gauss(0.0, pi, 16, 10, ph, wph);
  const double n_inv = 1.0 / rt::nwre;
  Balance b{0.0, 0.0};
  Matrix44 k;
  for (size_t p = 0; p < th.size(); ++p) {
    const double mo = std::cos(th[p]);
    const double w = wth[p] * std::sin(th[p]) * mo;
    for (size_t q = 0; q < ph.size(); ++q) {
      const double wq = 2.0 * w * wph[q];  // both halves of the circle
      if (!from_water) {
        brdm_ocean(-mu, 0.0, mo, ph[q], rt::nwre, rt::nwim, k);
        b.r += wq * k(1, 1);
        btdm_at_ocean(-mu, 0.0, -mo, ph[q], rt::nwre, rt::nwim, k);
        b.t += wq * k(1, 1);
      } else {
        brdm_ocean(mu, 0.0, -mo, ph[q], n_inv, 0.0, k);
        b.r += wq * k(1, 1);
        btdm_ot_ocean(mu, 0.0, mo, ph[q], n_inv, 0.0, k);
        b.t += wq * k(1, 1);
      }
    }
  }
  return {b.r / (pi * mu), b.t / (pi * mu)};
}

// The tables against a fine integration of the same kernels, on both sides;
// the fractions of a beam from the air add up to about 1 away from grazing;
// at normal incidence (and only there) the transmittances are exactly one
// minus the reflectances.
TEST_F(HemisphericalTables, TablesMatchAFineIntegrationOfTheKernels) {
  for (double u : {2.0, 10.0}) {
    SCOPED_TRACE("U = " + std::to_string(u));
    rt::reset();
    test::set_rough_sea(u);
    refl_tran_coxmunk();
    ASSERT_EQ(rt::nmu_cm, 30);
    EXPECT_EQ(rt::mu_cm(1), 1.0 / 30.0);
    EXPECT_EQ(rt::mu_cm(30), 1.0);
    for (int k : {6, 15, 24, 29}) {
      SCOPED_TRACE("k = " + std::to_string(k));
      const double mu = rt::mu_cm(k);
      const Balance air = fine_balance(mu, false);
      const Balance water = fine_balance(mu, true);
      // The rectangle rule over the outgoing cosines resolves the narrow
      // near-vertical peaks of a beam close to normal incidence poorly.
      const double tol = k == 29 ? 0.06 : 0.01;
      EXPECT_NEAR(rt::refl_cm_at(k), air.r, tol * air.r);
      EXPECT_NEAR(rt::tran_cm_at(k), air.t, tol * air.t);
      EXPECT_NEAR(rt::refl_cm_ot(k), water.r, tol * water.r);
      EXPECT_NEAR(rt::tran_cm_ot(k), water.t, tol * water.t + 1e-6);
      if (mu >= 0.5) {
        EXPECT_NEAR(rt::refl_cm_at(k) + rt::tran_cm_at(k), 1.0, 2.0 * tol);
      }
    }
    EXPECT_EQ(rt::tran_cm_at(30), 1.0 - rt::refl_cm_at(30));
    EXPECT_EQ(rt::tran_cm_ot(30), 1.0 - rt::refl_cm_ot(30));
    EXPECT_NE(rt::tran_cm_at(29), 1.0 - rt::refl_cm_at(29));
  }
}

// The look-ups: the same value for either sign of the cosine, the table
// values at the table cosines (1 is the last of them), a straight-line
// continuation below the first one.
TEST_F(HemisphericalTables, LookUpsAtAndBeyondTheEnds) {
  double r = 0.0, t = 0.0;
  EXPECT_FATAL(refl_search(0.5, 1, r),
               "ERROR: REFL_SEARCH NEEDS THE ROUGH-SEA HEMISPHERICAL TABLES (REFL_TRAN_COXMUNK)");
  test::set_rough_sea(5.0);
  refl_tran_coxmunk();
  for (int side : {0, 1}) {
    const auto& rt_tab = side != 0 ? rt::refl_cm_at : rt::refl_cm_ot;
    const auto& tt_tab = side != 0 ? rt::tran_cm_at : rt::tran_cm_ot;
    for (int k : {1, 2, 15, 29, 30}) {
      refl_search(rt::mu_cm(k), side, r);
      tran_search(-rt::mu_cm(k), side, t);
      EXPECT_NEAR(r, rt_tab(k), 1e-15) << side << " " << k;
      EXPECT_NEAR(t, tt_tab(k), 1e-15) << side << " " << k;
    }
    double rp = 0.0, rm = 0.0;
    for (double mu : {0.05, 0.5, 0.777, 0.99}) {
      refl_search(mu, side, rp);
      refl_search(-mu, side, rm);
      EXPECT_EQ(rp, rm) << mu;
      tran_search(mu, side, rp);
      tran_search(-mu, side, rm);
      EXPECT_EQ(rp, rm) << mu;
    }
    // Below 1/30 the values continue along one straight line.
    const double x1 = rt::mu_cm(1);
    double r0 = 0.0, r1 = 0.0, r2 = 0.0;
    refl_search(x1, side, r0);
    refl_search(0.02, side, r1);
    refl_search(0.005, side, r2);
    EXPECT_NEAR((r1 - r0) / (0.02 - x1), (r2 - r0) / (0.005 - x1), 1e-9 * std::fabs(r0));
  }
}

TEST_F(HemisphericalTables, SwitchesAndSetUp) {
  test::set_rough_sea(5.0);
  hemispherical_normalisation_setup();
  EXPECT_FALSE(rt::mu_cm.allocated());
  rt::enorm_flat = rt::engfacnorm = 1;
  EXPECT_FATAL(hemispherical_normalisation_setup(), "ENORM_FLAT .AND. ENGFACNORM CANNOT BE BOTH TRUE");
  rt::enorm_flat = 0;
  rt::ocean = 0;
  hemispherical_normalisation_setup();
  EXPECT_FALSE(rt::mu_cm.allocated());
  rt::ocean = 1;
  hemispherical_normalisation_setup();
  EXPECT_TRUE(rt::refl_cm_ot.allocated());
  EXPECT_FATAL(hemispherical_normalisation_setup(),
               "Attempting to allocate already allocated variable 'mu_cm'");
  release_hemispherical_tables();
  EXPECT_FALSE(rt::mu_cm.allocated());
}

// Element (1,1) of the flat-surface reflection at the incident cosine, from
// the air (mu < 0) or from the water (mu > 0).
double flat_r11(double mu) {
  Matrix44 f;
  if (mu < 0.0)
    frsnl_r2(rt::nwre, rt::nwim, pi - std::acos(mu), f);
  else
    frsnl_r2(rt::nrelre, -0.0, std::acos(mu), f);
  return f(1, 1);
}

// Fractions of an isotropic unpolarised radiance that the stream-pair
// matrices reflect and transmit, from the air and from the water, through
// the readers' contract (a constant field needs no interpolation onto the
// sub-grid nodes).
struct Isotropic {
  double air_r, air_t, water_r, water_t;
};
Isotropic isotropic_fractions() {
  double fin = 0.0, fr = 0.0, ft = 0.0, gin = 0.0, gr = 0.0, gt = 0.0;
  for (int i = 1; i <= rt::nqdad2; ++i) fin += rt::wta(i) * std::fabs(rt::xja(i));
  for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) {
    double l = 0.0;
    for (int i = 1; i <= rt::nqdad2; ++i) l += 2.0 * rt::wta(i) * rt::fres_refla(i, j, 0)(1, 1);
    fr += rt::wta(j) * rt::xja(j) * l;
  }
  for (int j = 1; j <= rt::nqdod2; ++j) {
    double l = 0.0;
    for (int i = 1; i <= rt::nqdad2; ++i) l += 2.0 * rt::wtat(i, j) * rt::fres_trana(i, j, 0)(1, 1);
    ft += rt::wto(j) * std::fabs(rt::xjo(j)) * l;
  }
  for (int k = rt::nqdod2 + 1; k <= rt::nquado; ++k) gin += rt::wto(k) * rt::xjo(k);
  for (int i = 1; i <= rt::nqdod2; ++i) {
    double l = 0.0;
    for (int k = rt::nqdod2 + 1; k <= rt::nquado; ++k) l += 2.0 * rt::wto(k) * rt::fres_reflo(k, i, 0)(1, 1);
    gr += rt::wto(i) * std::fabs(rt::xjo(i)) * l;
  }
  for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) {
    double l = 0.0;
    for (int k = rt::nqdod2 + 1; k <= rt::nquado; ++k) l += 2.0 * rt::wtot(k, j) * rt::fres_trano(k, j, 0)(1, 1);
    gt += rt::wta(j) * rt::xja(j) * l;
  }
  return {fr / fin, ft / fin, gr / gin, gt / gin};
}

Isotropic build_with(double u, int g, int flat, int total) {
  rt::reset();
  test::make_rough_sea_scene(u, g, g, 2);
  rt::enorm_flat = flat;
  rt::engfacnorm = total;
  hemispherical_normalisation_setup();
  xjatallo();
  xjotallo();
  calhkw();
  return isotropic_fractions();
}

// The air-side reflection is rescaled pair by pair, all orders and elements,
// by the factor of its own incident stream: F11 / R to the flat surface, or
// 1 / (R + T); the other families take the factor of each incident cosine
// of their kernels. The facet kernels lose some of an isotropic radiance
// (shadowing, most at grazing incidence, where light from below is totally
// reflected); rescaled to unit totals the surface keeps it from either
// side, and rescaled to the flat surface nearly so.
TEST_F(HemisphericalTables, NormalisedInterfaceKeepsAnIsotropicRadiance) {
  const Isotropic off = build_with(7.0, 8, 0, 0);
  const std::vector<Matrix44> refla_off(rt::fres_refla.data(), rt::fres_refla.data() + rt::fres_refla.size());
  EXPECT_LT(off.air_r + off.air_t, 0.996);
  EXPECT_LT(off.water_r + off.water_t, 0.985);
  for (int flat : {1, 0}) {
    SCOPED_TRACE(flat ? "to the flat surface" : "to unit total");
    const Isotropic on = build_with(7.0, 8, flat, 1 - flat);
    EXPECT_NEAR(on.air_r + on.air_t, 1.0, flat ? 2e-3 : 3e-4);
    EXPECT_NEAR(on.water_r + on.water_t, 1.0, flat ? 5e-3 : 3e-4);
    for (int i = 1; i <= rt::nqdad2; ++i) {
      const double mu_in = rt::xja(i);
      double r = 0.0, t = 0.0;
      refl_search(mu_in, 1, r);
      tran_search(mu_in, 1, t);
      const double f = flat ? flat_r11(mu_in) / r : 1.0 / (r + t);
      for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j)
        for (int m = 0; m <= rt::maxmord; ++m) {
          const Matrix44& now = rt::fres_refla(i, j, m);
          const Matrix44& was = refla_off[static_cast<size_t>(&now - rt::fres_refla.data())];
          for (int e = 0; e < 16; ++e)
            EXPECT_NEAR(now.a[e], was.a[e] * f, 1e-14 * std::fabs(was.a[e])) << i << " " << j << " " << m;
        }
    }
  }
}

// The direct beam of a low sun over a rough sea, through the readers'
// contract: the facet kernels lose several percent of the beam; rescaled to
// unit total the reflected and transmitted fractions add up to 1, and
// rescaled to the flat surface they are the Fresnel fractions, both to the
// accuracy with which the stream sums and the table agree.
TEST_F(HemisphericalTables, DirectBeamFractionsTakeTheTabulatedTotals) {
  const double mu0 = -std::cos(75.0 * pi / 180.0);
  struct Fractions {
    double r, t;
  };
  auto run = [&](int mode) {
    rt::reset();
    test::make_rough_sea_scene(10.0, 48, 4, 0, 64);
    if (mode == 1) rt::enorm_flat = 1;
    if (mode == 2) rt::engfacnorm = 1;
    hemispherical_normalisation_setup();
    xjsoallo_rough(mu0, 1);
    calshkw(mu0);
    Fractions f{0.0, 0.0};
    for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j)
      f.r += 2.0 * rt::wta(j) * rt::xja(j) * rt::sfres_refla(j, 0)(1, 1);
    for (int k = 1; k <= rt::nquadso; ++k)
      f.t += 2.0 * rt::wtso(k) * std::fabs(rt::xjso(k)) * rt::sfres_trana(k, 0)(1, 1);
    return Fractions{f.r / std::fabs(mu0), f.t / std::fabs(mu0)};
  };
  const Fractions off = run(0);
  EXPECT_LT(off.r + off.t, 0.97);
  const Fractions total = run(2);
  EXPECT_NEAR(total.r + total.t, 1.0, 3e-4);
  const Fractions flat = run(1);
  test::set_rough_sea(10.0);
  const double f11 = flat_r11(mu0);
  EXPECT_NEAR(flat.r, f11, 1e-3 * f11);
  EXPECT_NEAR(flat.t, 1.0 - f11, 3e-4);
  EXPECT_GT(std::fabs(off.r - f11), 0.1 * f11);
}

}  // namespace

namespace {

// Over a calm sea the water-side transmittance vanishes beyond the critical
// angle: the table holds zeros and the look-ups round to tiny values of
// either sign there. Such incident cosines keep their matrices instead of
// being divided by nothing: every matrix stays finite and the fractions of an
// isotropic radiance stay near 1 (within what the six streams resolve of so
// calm a sea), where a division by the vanishing values would give factors
// of 1e100 and more.
TEST_F(HemisphericalTables, VanishingTransmittanceLeavesTheMatricesFinite) {
  for (int flat : {1, 0}) {
    SCOPED_TRACE(flat ? "to the flat surface" : "to unit total");
    const Isotropic on = build_with(0.5, 6, flat, 1 - flat);
    double smallest = 1.0;
    for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j)
      for (int k = rt::nqdod2 + 1; k <= rt::nquado; ++k) {
        double t = 0.0;
        tran_search(rt::xjot(k, j), 0, t);
        smallest = std::min(smallest, t);
      }
    EXPECT_LT(smallest, 1e-12);
    for (const auto* a : {&rt::fres_refla, &rt::fres_trana, &rt::fres_reflo, &rt::fres_trano})
      for (size_t k = 0; k < a->size(); ++k)
        for (double e : a->data()[k].a) ASSERT_TRUE(std::isfinite(e)) << a->name() << " " << k;
    EXPECT_NEAR(on.air_r + on.air_t, 1.0, 0.1);
    EXPECT_NEAR(on.water_r + on.water_t, 1.0, 0.1);
  }
}

}  // namespace
