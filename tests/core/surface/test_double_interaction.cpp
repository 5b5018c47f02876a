// Two-facet interactions of the rough sea surface: the composed kernels
// against a fine quadrature of the two single-facet kernels, the hemisphere
// rules that make the air-side double reflection vanish, and the terms the
// interface matrices gain when the switch is on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "surface/double_interaction.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

constexpr double pi = 3.141592653589793;

class DoubleInteractionTest : public ::testing::Test {
 protected:
  void SetUp() override { rt::reset(); }
  void TearDown() override {
    rt::reset();
    rt::shdwflg = 1;
    rt::scl = 0;
  }
};

using Kernel = std::function<void(double, double, double, double, Matrix44&)>;

// Nodes and weights of n-point Gauss rules on p equal panels of [a, b].
void panels(double a, double b, int p, int n, std::vector<double>& x, std::vector<double>& w) {
  std::vector<double> xx(static_cast<size_t>(n)), ww(static_cast<size_t>(n));
  for (int k = 0; k < p; ++k) {
    gauss_legendre(a + (b - a) * k / p, a + (b - a) * (k + 1) / p, xx.data(), ww.data(), n);
    x.insert(x.end(), xx.begin(), xx.end());
    w.insert(w.end(), ww.begin(), ww.end());
  }
}

// (1/pi) times the integral over the window of intermediate directions of
// K2(b -> j) K1(i -> b), by composite rules split at the horizontal (where
// the hemisphere tests of the kernels switch them on and off).
Matrix44 brute_force(const Kernel& k1, const Kernel& k2, double mu_i, double phi_i, double mu_j,
                     double phi_j) {
  std::vector<double> mu, wm, dp, wp;
  panels(-0.4, 0.0, 24, 8, mu, wm);
  panels(0.0, 0.4, 24, 8, mu, wm);
  panels(-pi / 6.0, pi / 6.0, 24, 8, dp, wp);
  Matrix44 sum, a, b;
  for (size_t p = 0; p < dp.size(); ++p)
    for (size_t q = 0; q < mu.size(); ++q) {
      k1(mu_i, phi_i, mu[q], phi_i + dp[p], a);
      k2(mu[q], phi_i + dp[p], mu_j, phi_j, b);
      if (rt::scl != 0) {
        sum(1, 1) += wp[p] * wm[q] * b(1, 1) * a(1, 1);
        continue;
      }
      const Matrix44 c = b * a;
      for (int e = 0; e < 16; ++e) sum.a[e] += wp[p] * wm[q] * c.a[e];
    }
  for (double& e : sum.a) e /= pi;
  return sum;
}

double max_abs(const Matrix44& m) {
  double v = 0.0;
  for (double e : m.a) v = std::max(v, std::fabs(e));
  return v;
}

// Each composed kernel equals the composition of its two single-facet
// kernels over the window, element by element (which pins the order of the
// matrix product, the indices handed to each kernel and the 1/pi), at a
// general incident azimuth and in scalar mode.
TEST_F(DoubleInteractionTest, ComposedKernelsMatchAFineComposition) {
  test::set_rough_sea(10.0);
  const double nr = rt::nrelre, ni = -0.0;
  struct Case {
    std::string name;
    std::function<void(double, double, double, double, Matrix44&)> composed;
    Kernel k1, k2;
    double mu_i, mu_j;
  };
  auto refl = [](double n_re, double n_im) {
    return Kernel([=](double a, double b, double c, double d, Matrix44& k) {
      brdm_ocean(a, b, c, d, n_re, n_im, k);
    });
  };
  const Kernel at = [](double a, double b, double c, double d, Matrix44& k) {
    btdm_at_ocean(a, b, c, d, rt::nwre, rt::nwim, k);
  };
  const Kernel ot = [=](double a, double b, double c, double d, Matrix44& k) {
    btdm_ot_ocean(a, b, c, d, nr, ni, k);
  };
  const std::vector<Case> cases = {
      // Air side, down -> (up) -> down: both reflections on the sea surface.
      {"double reflection in air",
       [](double a, double b, double c, double d, Matrix44& k) {
         brdm_ds_ocean(a, b, c, d, rt::nwre, rt::nwim, k);
       },
       refl(rt::nwre, rt::nwim), refl(rt::nwre, rt::nwim), -0.35, -0.25},
      {"air to water, then reflection below",
       [=](double a, double b, double c, double d, Matrix44& k) {
         btdm_ds_at_ocean(a, b, c, d, nr, ni, k);
       },
       at, refl(nr, ni), -0.3, -0.6},
      {"water to air, then reflection above",
       [=](double a, double b, double c, double d, Matrix44& k) {
         btdm_ds_ot_ocean(a, b, c, d, nr, ni, k);
       },
       ot, refl(rt::nwre, rt::nwim), 0.35, 0.25},
  };
  for (int scalar : {0, 1})
    for (const Case& c : cases)
      for (double dphi : {0.0, 0.5}) {
        SCOPED_TRACE(c.name + ", relative azimuth " + std::to_string(dphi) +
                     (scalar ? ", scalar" : ""));
        rt::scl = scalar;
        const double phi_i = 0.7;
        Matrix44 k;
        c.composed(c.mu_i, phi_i, c.mu_j, phi_i + dphi, k);
        const Matrix44 ref = brute_force(c.k1, c.k2, c.mu_i, phi_i, c.mu_j, phi_i + dphi);
        const double scale = std::fabs(ref(1, 1));
        ASSERT_GT(scale, 0.0);
        // The 40 x 40 rule of the composed kernel meets the horizontal (where
        // the integrand switches on and off) inside its window: about 1e-2.
        for (int e = 0; e < 16; ++e) EXPECT_NEAR(k.a[e], ref.a[e], 1e-2 * scale) << e;
        if (scalar) {
          for (int e = 1; e < 16; ++e) EXPECT_EQ(k.a[e], 0.0) << e;
        }
      }
}

// A first reflection of down-going light goes up, and a second reflection
// of up-going light goes down: the double reflection from a down-going into
// an up-going direction is exactly zero (and so is its mirror image inside
// the water).
TEST_F(DoubleInteractionTest, DoubleReflectionOfTheCallersPairsVanishes) {
  test::set_rough_sea(12.0);
  for (double dphi : {0.0, 0.3, 2.0}) {
    Matrix44 k;
    brdm_ds_ocean(-0.3, 0.0, 0.4, dphi, rt::nwre, rt::nwim, k);
    EXPECT_EQ(max_abs(k), 0.0);
    brdm_ds_ocean(0.3, 0.0, -0.4, dphi, rt::nrelre, -0.0, k);
    EXPECT_EQ(max_abs(k), 0.0);
  }
}

// The two-facet terms of the interface matrices: with the switch on, only
// pairs whose incident cosine is below cos 50 degrees in magnitude change;
// the air-side reflection does not change at all; the changes of the
// intensity elements are non-negative and, at a light wind, small beside the
// single-facet values.
TEST_F(DoubleInteractionTest, InterfaceMatricesGainSmallNonNegativeTerms) {
  struct Family {
    const char* name;
    FArray<Matrix44, 3>* a;
  };
  for (double u : {2.0, 12.0}) {
    SCOPED_TRACE("U = " + std::to_string(u));
    std::vector<std::vector<Matrix44>> off;
    auto snapshot = [](const FArray<Matrix44, 3>& a) {
      std::vector<Matrix44> v(a.data(), a.data() + a.size());
      return v;
    };
    double worst_ratio = 0.0;
    for (int on : {0, 1}) {
      rt::reset();
      test::make_rough_sea_scene(u, 2, 2, 3);
      rt::oc_if_ds = on;
      xjatallo();
      xjotallo();
      calhkw();
      const Family fams[] = {{"fres_refla", &rt::fres_refla},
                             {"fres_trana", &rt::fres_trana},
                             {"fres_reflo", &rt::fres_reflo},
                             {"fres_trano", &rt::fres_trano}};
      if (on == 0) {
        for (const Family& f : fams) off.push_back(snapshot(*f.a));
        continue;
      }
      for (int fi = 0; fi < 4; ++fi) {
        const FArray<Matrix44, 3>& a = *fams[fi].a;
        SCOPED_TRACE(fams[fi].name);
        const std::vector<Matrix44>& before = off[static_cast<size_t>(fi)];
        for (long i = a.lbound(1); i <= a.ubound(1); ++i)
          for (long j = a.lbound(2); j <= a.ubound(2); ++j) {
            const double mu_in = fi == 0   ? rt::xja(static_cast<int>(i))
                                 : fi == 1 ? rt::xjat(static_cast<int>(i), static_cast<int>(j))
                                 : fi == 2 ? rt::xjo(static_cast<int>(i))
                                           : rt::xjot(static_cast<int>(i), static_cast<int>(j));
            const bool takes = std::fabs(mu_in) < double_interaction_mu_limit && fi != 0;
            for (int m = 0; m <= rt::maxmord; ++m) {
              const Matrix44& now = a(static_cast<int>(i), static_cast<int>(j), m);
              const size_t at = static_cast<size_t>(&now - a.data());
              const Matrix44& was = before[at];
              if (!takes) {
                for (int e = 0; e < 16; ++e) ASSERT_EQ(now.a[e], was.a[e]) << i << " " << j << " " << m;
                continue;
              }
              if (m == 0) {
                const double gain = now(1, 1) - was(1, 1);
                EXPECT_GE(gain, 0.0) << i << " " << j;
                if (was(1, 1) > 1e-3) worst_ratio = std::max(worst_ratio, gain / was(1, 1));
              }
            }
          }
      }
    }
    EXPECT_LT(worst_ratio, 0.05);
  }
}

// The direct beam: the reflection into the up-going streams is unchanged,
// the transmission gains the same kind of term when the sun is lower than
// 40 degrees, and nothing changes for a higher sun.
TEST_F(DoubleInteractionTest, DirectBeamTransmissionGainsTheTermForALowSun) {
  for (double mu0 : {-0.4, -0.8}) {
    SCOPED_TRACE("mu0 = " + std::to_string(mu0));
    std::vector<Matrix44> refl[2], tran[2];
    for (int on : {0, 1}) {
      rt::reset();
      test::make_rough_sea_scene(4.0, 2, 2, 2, 6);
      rt::oc_if_ds = on;
      xjatallo();
      xjotallo();
      calhkw();
      xjsoallo_rough(mu0, 1);
      calshkw(mu0);
      refl[on].assign(rt::sfres_refla.data(), rt::sfres_refla.data() + rt::sfres_refla.size());
      tran[on].assign(rt::sfres_trana.data(), rt::sfres_trana.data() + rt::sfres_trana.size());
    }
    for (size_t k = 0; k < refl[0].size(); ++k)
      for (int e = 0; e < 16; ++e) ASSERT_EQ(refl[1][k].a[e], refl[0][k].a[e]);
    double gained = 0.0;
    for (int k = 1; k <= rt::nquadso; ++k) {
      const size_t at = static_cast<size_t>(&rt::sfres_trana(k, 0) - rt::sfres_trana.data());
      const double g = tran[1][at](1, 1) - tran[0][at](1, 1);
      EXPECT_GE(g, 0.0) << k;
      gained = std::max(gained, g);
    }
    if (mu0 == -0.8) {
      EXPECT_EQ(gained, 0.0);
    } else {
      EXPECT_GT(gained, 0.0);
    }
  }
}

}  // namespace
