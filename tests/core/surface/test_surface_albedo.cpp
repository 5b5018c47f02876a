// Albedos of the Ross-Li bottom: the published white-sky integrals of the
// kernels, the isotropic limit, the white-sky albedo as the cosine-weighted
// mean of the directional ones, the clipping at zero that the law applies,
// and the law's own function integrated node by node.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "surface/land_brdf.hpp"
#include "surface/surface_albedo.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

constexpr double pi = 3.14159265358979323846;

class RossLiAlbedos : public ::testing::Test {
 protected:
  void SetUp() override {
    rtutility::reset();
    rosslibrdf::reset();
  }
  void TearDown() override {
    rtutility::reset();
    rosslibrdf::reset();
  }
};

}  // namespace

// Lucht, Schaaf and Strahler (2000), IEEE TGRS 38:977: the white-sky
// integrals of RossThick 0.189184 and LiSparse-R -1.377622. A large fiso
// keeps the kernel sum positive everywhere, so nothing is clipped and the
// difference is the kernel's integral alone.
TEST_F(RossLiAlbedos, KernelWhiteSkyIntegralsMatchPublishedValues) {
  const RossLiAlbedo a(std::cos(40.0 / 180.0 * pi));
  const double base = a(1e4, 0.0, 0.0, 0.0).white_sky;
  EXPECT_NEAR(a(1e4, 1.0, 0.0, 0.0).white_sky - base, 0.189184, 2e-4);
  EXPECT_NEAR(a(1e4, 0.0, 1.0, 0.0).white_sky - base, -1.377622, 2e-4);
}

// fiso alone is a Lambertian reflector: both albedos are fiso for any sun.
TEST_F(RossLiAlbedos, IsotropicWeightAloneIsItsOwnAlbedo) {
  for (const double theta : {0.0, 30.0, 60.0, 85.0}) {
    SCOPED_TRACE(theta);
    const RossLiAlbedo a(-std::cos(theta / 180.0 * pi), 24, 24);
    for (const double fiso : {0.0, 0.37, 1.0}) {
      const SurfaceAlbedos r = a(fiso, 0.0, 0.0, 0.0);
      EXPECT_NEAR(r.directional, fiso, 1e-13);
      EXPECT_NEAR(r.white_sky, fiso, 1e-13);
    }
  }
}

// W = 2 int A(mu) mu dmu: the directional albedos at the Gauss cosines of
// the sky's own rule, weighted, give the white-sky albedo to rounding, with
// the clipping and the polarised term at work.
TEST_F(RossLiAlbedos, WhiteSkyIsTheCosineWeightedMeanOfDirectionalAlbedos) {
  const int n = 12;
  std::vector<double> x(n), w(n);
  gauss_legendre(0.0, 1.0, x.data(), w.data(), n);
  const double fiso = 0.02, fvol = 0.4, fgeo = 0.3, bpol = 2.0;
  double mean = 0.0;
  for (int i = 0; i < n; ++i)
    mean += 2.0 * w[i] * x[i] * RossLiAlbedo(x[i], n, n)(fiso, fvol, fgeo, bpol).directional;
  const SurfaceAlbedos r = RossLiAlbedo(0.5, n, n)(fiso, fvol, fgeo, bpol);
  EXPECT_NEAR(r.white_sky, mean, 1e-13 * mean);
  EXPECT_GT(mean, 0.01);
}

// The law clips a negative kernel sum to zero: with weights whose sum is
// negative over much of the hemisphere the albedo stays at or above zero
// and above the unclipped combination of the published integrals.
TEST_F(RossLiAlbedos, NegativeKernelSumsAreClippedAsTheLawDoes) {
  const RossLiAlbedo a(std::cos(30.0 / 180.0 * pi));
  const double fiso = 0.05, fvol = 0.0, fgeo = 0.2;
  const SurfaceAlbedos r = a(fiso, fvol, fgeo, 0.0);
  const double unclipped = fiso + fvol * 0.189184 + fgeo * -1.377622;
  ASSERT_LT(unclipped, -0.2);
  EXPECT_GT(r.white_sky, 0.0);
  EXPECT_GT(r.directional, 0.0);
}

// The albedos integrate the solver's own law: pbrdm_rossli at every node of
// the same Gauss rules, summed by hand, with a weight set that the law
// clips over part of the hemisphere and a polarised term.
TEST_F(RossLiAlbedos, EqualTheQuadratureOfTheSolversLaw) {
  rosslibrdf::fiso = 0.1;
  rosslibrdf::fvol = 0.5;
  rosslibrdf::fgeo = 0.15;
  rosslibrdf::bpol = 3.0;
  rtutility::nmbre = 1.5;
  rtutility::nmbim = 0.0;
  const int n = 10;
  std::vector<double> xm(n), wm(n), xp(n), wp(n);
  gauss_legendre(0.0, 1.0, xm.data(), wm.data(), n);
  gauss_legendre(0.0, pi, xp.data(), wp.data(), n);
  const double mu0 = std::cos(50.0 / 180.0 * pi);
  auto m11 = [](double mu_i, double mu_r, double phi) {
    Matrix44 m;
    pbrdm_rossli(mu_i, 0.0, mu_r, phi, m);
    return m(1, 1);
  };
  double dhr = 0.0, wsa = 0.0;
  bool clipped = false;
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k) {
      // The azimuths over [pi, 2 pi] mirror those over [0, pi].
      dhr += 2.0 * wm[j] * wp[k] * xm[j] * m11(-mu0, xm[j], xp[k]) / (pi * mu0);
      for (int i = 0; i < n; ++i) {
        const double v = m11(-xm[i], xm[j], xp[k]);
        Matrix44 kv, kg;
        rossli_kernel_vol(-xm[i], 0.0, xm[j], xp[k], kv);
        rossli_kernel_geo(-xm[i], 0.0, xm[j], xp[k], kg);
        clipped = clipped || 0.5 * kv(1, 1) + 0.1 + 0.15 * kg(1, 1) < 0.0;
        wsa += 2.0 * 2.0 / pi * wm[i] * wm[j] * wp[k] * xm[j] * v;
      }
    }
  ASSERT_TRUE(clipped);
  const SurfaceAlbedos r = RossLiAlbedo(mu0, n, n)(0.1, 0.5, 0.15, 3.0);
  EXPECT_NEAR(r.directional, dhr, 1e-12 * dhr);
  EXPECT_NEAR(r.white_sky, wsa, 1e-12 * wsa);
}

TEST_F(RossLiAlbedos, RefusesASunAtTheHorizon) {
  EXPECT_THROW(RossLiAlbedo(0.0), FatalStop);
  EXPECT_THROW(RossLiAlbedo(1.5), FatalStop);
}
