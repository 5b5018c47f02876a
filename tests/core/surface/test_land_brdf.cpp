// Land polarised BRDF and Ross-Li reflection laws.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "surface/land_brdf.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"
#include "vector_frames.hpp"

using namespace vrt;

namespace {

constexpr double pi = 3.14159265358979323846;

class LandLaws : public ::testing::Test {
 protected:
  void SetUp() override {
    rtutility::reset();
    rosslibrdf::reset();
  }
  void TearDown() override {
    rtutility::reset();
    rosslibrdf::reset();
  }
  static void land(double rho0, double k, double b, double e, double nre = 1.5, double nim = 0.0) {
    rtutility::pbrdfa = rho0;
    rtutility::pbrdfk = k;
    rtutility::pbrdfb = b;
    rtutility::pbrdfe = e;
    rtutility::nmbre = nre;
    rtutility::nmbim = nim;
  }
  static void rossli(double fiso, double fvol, double fgeo, double bpol, double nre = 1.5,
                     double nim = 0.0) {
    rosslibrdf::fiso = fiso;
    rosslibrdf::fvol = fvol;
    rosslibrdf::fgeo = fgeo;
    rosslibrdf::bpol = bpol;
    rtutility::nmbre = nre;
    rtutility::nmbim = nim;
  }
};

double kvol(double mu_i, double mu_r, double phi) {
  Matrix44 k;
  rossli_kernel_vol(mu_i, 0.0, mu_r, phi, k);
  return k(1, 1);
}
double kgeo(double mu_i, double mu_r, double phi) {
  Matrix44 k;
  rossli_kernel_geo(mu_i, 0.0, mu_r, phi, k);
  return k(1, 1);
}

// A few geometries off the principal plane and off the hot spot.
struct Geometry {
  double mu_i, mu_r, phi;
};
const std::vector<Geometry> geometries = {
    {-0.9, 0.3, 0.4}, {-0.5, 0.8, 1.3}, {-0.2, 0.6, 2.2}, {-0.7, 0.7, 2.9},
    {-0.35, 0.15, 4.0}, {-1.0, 0.5, 0.7}, {-0.6, 1.0, 5.5}, {-0.05, 0.95, 3.6}};

}  // namespace

// White-sky (bihemispherical) integrals of the kernels,
// (2/pi) int int int K mu_i mu_r dmu_i dmu_r dphi, against Lucht, Schaaf and
// Strahler (2000), IEEE TGRS 38:977, Table 1.
TEST_F(LandLaws, KernelWhiteSkyIntegralsMatchPublishedValues) {
  const int nmu = 48, nphi = 96;
  std::vector<double> xm(nmu), wm(nmu), xp(nphi), wp(nphi);
  gauss_legendre(0.0, 1.0, xm.data(), wm.data(), nmu);
  gauss_legendre(0.0, 2.0 * pi, xp.data(), wp.data(), nphi);
  double wvol = 0.0, wgeo = 0.0;
  for (int i = 0; i < nmu; ++i)
    for (int j = 0; j < nmu; ++j)
      for (int k = 0; k < nphi; ++k) {
        const double w = wm[i] * wm[j] * wp[k] * xm[i] * xm[j];
        wvol += w * kvol(-xm[i], xm[j], xp[k]);
        wgeo += w * kgeo(-xm[i], xm[j], xp[k]);
      }
  wvol *= 2.0 / pi;
  wgeo *= 2.0 / pi;
  EXPECT_NEAR(wvol, 0.189184, 2e-4);
  EXPECT_NEAR(wgeo, -1.377622, 2e-4);
}

TEST_F(LandLaws, KernelsVanishForNadirSunAndView) {
  EXPECT_NEAR(kvol(-1.0, 1.0, 0.3), 0.0, 1e-15);
  EXPECT_NEAR(kgeo(-1.0, 1.0, 0.3), 0.0, 1e-15);
}

// At the hot spot (view zenith = sun zenith, relative azimuth pi) the phase
// angle is 0 and K_vol = pi/(4a) - pi/4. Rounding takes the computed cosine
// of the phase angle above 1 for many sun zeniths; none of them may stop.
TEST_F(LandLaws, RossThickHotSpotRunsAtEverySunZenith) {
  int above_one = 0;
  for (int step = 1; step < 900; ++step) {
    const double theta = step * 0.1 * pi / 180.0;
    const double a = std::cos(theta), s = std::sqrt(1.0 - a * a);
    if (s * s * std::cos(pi + pi) + a * a > 1.0) ++above_one;
    double k = 0.0;
    ASSERT_NO_THROW(k = kvol(-a, a, pi)) << "sun zenith step " << step;
    EXPECT_NEAR(k, pi / (4.0 * a) - pi / 4.0, 1e-7 / a) << "sun zenith step " << step;
  }
  EXPECT_GT(above_one, 0) << "the sweep no longer reaches the rounding case";
}

TEST_F(LandLaws, RossThickStopsOnACosineThatIsNotOne) {
  EXPECT_FATAL(kvol(-0.5, 1.5, 0.2), "CHECK COST1 AND COST2 IN RossLi_Kernel_vol");
}

TEST_F(LandLaws, RossLiClipsANegativeKernelSumAtZero) {
  rossli(0.01, 0.0, 1.0, 0.0);
  Matrix44 m;
  pbrdm_rossli(-0.5, 0.0, 0.5, 0.3, m);
  ASSERT_LT(0.01 + kgeo(-0.5, 0.5, 0.3), 0.0);
  EXPECT_EQ(m(1, 1), 0.0);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(m.a[k], 0.0);
}

TEST_F(LandLaws, RossLiPolarisedTermChecksTheFacetIndex) {
  Matrix44 m;
  rossli(0.1, 0.05, 0.01, 1.0, 1.4, 0.0);
  EXPECT_FATAL(pbrdm_rossli(-0.5, 0.0, 0.5, 0.3, m), "CHECK NMBRE INPUT");
  rossli(0.1, 0.05, 0.01, 1.0, 1.5, 0.01);
  EXPECT_FATAL(pbrdm_rossli(-0.5, 0.0, 0.5, 0.3, m), "CHECK NMBIM INPUT");
  // Within the single-precision tolerance the index is accepted.
  rossli(0.1, 0.05, 0.01, 1.0, 1.5 + 5e-7, 0.0);
  EXPECT_NO_THROW(pbrdm_rossli(-0.5, 0.0, 0.5, 0.3, m));
  // Without a polarised term the index plays no part.
  rossli(0.1, 0.05, 0.01, 0.0, 1.4, 0.3);
  EXPECT_NO_THROW(pbrdm_rossli(-0.5, 0.0, 0.5, 0.3, m));
}

// The facet's Fresnel reflection between the meridian frames of the two
// directions, from vector algebra alone: the field of the incident frame
// (l, r of test::meridian) projected onto the scattering-plane axes
// (perpendicular along n_i x n_r, parallel = n x perpendicular), reflected
// with the amplitudes r_p, r_s of the facet angle, and projected onto the
// reflected frame. The Mueller matrix of that real Jones matrix, with the
// elements that couple I and Q into U and V negated (the solver's sign of
// U and V, which the sea's facet kernels carry too).
Matrix44 facet_reflection_by_vectors(double mu_i, double phi_i, double mu_r, double phi_r,
                                     double n) {
  using test::Vec3;
  const test::Frame a = test::meridian(mu_i, phi_i), b = test::meridian(mu_r, phi_r);
  const Vec3 perp = test::unit(test::cross(a.n, b.n));
  const Vec3 par_i = test::cross(a.n, perp), par_r = test::cross(b.n, perp);
  const double c = std::sqrt((1.0 - test::dot(a.n, b.n)) / 2.0);  // cosine on the facet
  const double w = std::sqrt(n * n - (1.0 - c * c));
  const double rp = (n * n * c - w) / (n * n * c + w), rs = (c - w) / (c + w);
  // J = sum over the two plane axes of (out frame . axis_r) amplitude (axis_i . in frame).
  auto jones = [&](const Vec3& out, const Vec3& in) {
    return test::dot(out, par_r) * rp * test::dot(par_i, in) +
           test::dot(out, perp) * rs * test::dot(perp, in);
  };
  Matrix44 m = test::mueller_of_jones(jones(b.l, a.l), jones(b.l, a.r), jones(b.r, a.l),
                                      jones(b.r, a.r));
  m(3, 1) = -m(3, 1);
  m(3, 2) = -m(3, 2);
  return m;
}

// The polarised terms of both laws are the facet's Fresnel reflection
// carried from the meridian frame of the incident direction into that of
// the reflected one, in every geometry (vertical directions included, whose
// frame is the one of their azimuth), with the weights of each law; off
// the principal plane they turn Q into U.
TEST_F(LandLaws, PolarisedTermsAreTheFacetReflectionBetweenTheMeridianFrames) {
  struct Law {
    const char* name;
    void (*set)();
    void (*eval)(double, double, double, double, Matrix44&);
    double (*weight)(double mu_i, double mu_r, double gamma);
    double (*scalar)(double mu_i, double mu_r, double phi);
  };
  const Law laws[] = {
      {"Ross-Li",
       [] { rossli(0.12, 0.06, 0.02, 0.8); },
       pbrdm_rossli,
       [](double mu_i, double mu_r, double gamma) {
         const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);
         return 0.8 * std::exp(-0.1) * std::exp(-std::tan(gamma)) * a_i / (4 * (a_i + a_r));
       },
       [](double mu_i, double mu_r, double phi) {
         return std::max(0.0, (0.06 * kvol(mu_i, mu_r, phi) + 0.12 + 0.02 * kgeo(mu_i, mu_r, phi)) *
                                  std::fabs(mu_i));
       }},
      {"land polarised BRDF",
       [] { land(0.1, 1.2, -0.3, 0.7); },
       pbrdm_land,
       [](double mu_i, double mu_r, double) {
         const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);
         return 0.7 * a_i / (2 * (a_i + a_r));
       },
       [](double mu_i, double mu_r, double phi) {
         const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);
         const double x = mu_i * mu_r + std::sqrt((1 - a_i * a_i) * (1 - a_r * a_r)) * std::cos(phi);
         return a_i * 0.1 * std::exp(-0.3 * x) * std::pow(a_i * a_r * (a_i + a_r), 0.2);
       }},
  };
  for (const Law& law : laws) {
    SCOPED_TRACE(law.name);
    law.set();
    int turned = 0;
    for (const Geometry& g : geometries) {
      Matrix44 m;
      law.eval(g.mu_i, 0.0, g.mu_r, g.phi, m);
      const Matrix44 f = facet_reflection_by_vectors(g.mu_i, 0.0, g.mu_r, g.phi, 1.5);
      const double x = g.mu_i * g.mu_r +
                       std::sqrt((1 - g.mu_i * g.mu_i) * (1 - g.mu_r * g.mu_r)) * std::cos(g.phi);
      const double w = law.weight(g.mu_i, g.mu_r, (pi - std::acos(x)) / 2.0);
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) {
          const double scalar = r == 1 && c == 1 ? law.scalar(g.mu_i, g.mu_r, g.phi) : 0.0;
          EXPECT_NEAR(m(r, c), scalar + w * f(r, c), 1e-14)
              << "(" << r << "," << c << ") mu_i " << g.mu_i << " mu_r " << g.mu_r << " phi "
              << g.phi;
        }
      if (std::fabs(m(3, 1)) > 0.05 * w * std::fabs(f(1, 1))) ++turned;
    }
    EXPECT_GE(turned, 4) << "too few geometries turn Q into U: the rotations went unchecked";
  }
}

// Light reflected straight up: the meridian plane of the vertical is the one
// of the view's azimuth, so as the view azimuth phi turns, the Stokes
// reference turns with it. The intensity and the degree of polarisation of
// the reflected sun are the same at every azimuth, and (Q, U) turn by twice
// the azimuth, (Q, U)(phi) = Q(0) (cos 2 phi, -sin 2 phi), with Q(0) < 0:
// polarised across the sun's vertical plane. Just off the vertical (and
// just off the vertical sun) the whole matrix joins the vertical's.
TEST_F(LandLaws, RossLiLightReflectedStraightUpTurnsWithTheViewAzimuth) {
  rossli(0.1, 0.05, 0.02, 1.0);
  for (const double sun_deg : {20.0, 50.0, 70.0}) {
    const double mu_i = -std::cos(sun_deg * pi / 180.0);
    Matrix44 m0;
    pbrdm_rossli(mu_i, 0.0, 1.0, 0.0, m0);
    const double q0 = m0(2, 1);
    ASSERT_LT(q0, -1e-3 * m0(1, 1)) << "sun " << sun_deg;
    for (int k = 0; k < 24; ++k) {
      const double phi = k * pi / 12.0 + 0.01;
      Matrix44 m;
      pbrdm_rossli(mu_i, 0.0, 1.0, phi, m);
      const std::string at = "sun " + std::to_string(sun_deg) + " phi " + std::to_string(phi);
      EXPECT_NEAR(m(1, 1), m0(1, 1), 1e-15) << at;
      EXPECT_NEAR(std::hypot(m(2, 1), m(3, 1)), -q0, 1e-15) << at;
      EXPECT_NEAR(m(2, 1), q0 * std::cos(2 * phi), 1e-15) << at;
      EXPECT_NEAR(m(3, 1), -q0 * std::sin(2 * phi), 1e-15) << at;
      // 1e-5 rad off the vertical the frames differ by as much.
      const double tol = 1e-4 * m0(1, 1);
      Matrix44 near_view, near_sun, vertical_sun;
      pbrdm_rossli(mu_i, 0.0, std::cos(1e-5), phi, near_view);
      for (int e = 0; e < 16; ++e) EXPECT_NEAR(near_view.a[e], m.a[e], tol) << at << " " << e;
      pbrdm_rossli(-1.0, 0.0, std::fabs(mu_i), phi, vertical_sun);
      pbrdm_rossli(-std::cos(1e-5), 0.0, std::fabs(mu_i), phi, near_sun);
      for (int e = 0; e < 16; ++e)
        EXPECT_NEAR(near_sun.a[e], vertical_sun.a[e], tol) << at << " " << e;
    }
  }
}

// Exact backscatter: x = -1, the facet is normal to the beam, and the
// scalar term is a_i rho0 exp(-b) (2 a_i^3)^(k - 1).
TEST_F(LandLaws, LandLawInExactBackscatter) {
  land(0.155, 1.5, -0.5, 0.0);
  for (double a : {0.2, 0.55, 0.9}) {
    Matrix44 m;
    pbrdm_land(-a, 0.0, a, pi, m);
    EXPECT_NEAR(m(1, 1), a * 0.155 * std::exp(0.5) * std::pow(2 * a * a * a, 0.5), 1e-14);
    for (int k = 1; k < 16; ++k) EXPECT_EQ(m.a[k], 0.0);  // e = 0: the scalar term only
  }
}

// The polarised land term follows the Fresnel matrix of the facet: in the
// specular geometry the frames coincide and it is c F; at any azimuth the
// rotations leave F(1,1) and the polarised reflectance |F(1,2)| of an
// unpolarised beam unchanged.
TEST_F(LandLaws, LandPolarisedTermFollowsTheFresnelMatrix) {
  const double e = 0.7;
  land(0.1, 1.2, -0.3, e, 1.5, 0.0);
  for (double a : {0.3, 0.6, 0.95}) {
    Matrix44 m;
    pbrdm_land(-a, 0.0, a, 0.0, m);
    Matrix44 f;
    frsnl_r2(1.5, 0.0, std::acos(a), f);
    const double c = e * a / (2 * (a + a));
    const double scalar = a * 0.1 * std::exp(-0.3 * (1 - 2 * a * a)) * std::pow(2 * a * a * a, 0.2);
    for (int r = 1; r <= 4; ++r)
      for (int cc = 1; cc <= 4; ++cc)
        EXPECT_NEAR(m(r, cc), c * f(r, cc) + (r == 1 && cc == 1 ? scalar : 0.0), 1e-14);
  }
  for (const Geometry& g : geometries) {
    Matrix44 m;
    pbrdm_land(g.mu_i, 0.0, g.mu_r, g.phi, m);
    const double a_i = std::fabs(g.mu_i), a_r = std::fabs(g.mu_r);
    const double s_i = std::sqrt(1 - a_i * a_i), s_r = std::sqrt(1 - a_r * a_r);
    const double x = g.mu_i * g.mu_r + s_i * s_r * std::cos(g.phi);
    Matrix44 f;
    frsnl_r2(1.5, 0.0, (pi - std::acos(x)) / 2.0, f);
    const double c = e * a_i / (2 * (a_i + a_r));
    const double scalar = a_i * 0.1 * std::exp(-0.3 * x) * std::pow(a_i * a_r * (a_i + a_r), 0.2);
    EXPECT_NEAR(m(1, 1), scalar + c * f(1, 1), 1e-14);
    EXPECT_NEAR(std::hypot(m(2, 1), m(3, 1)), c * std::fabs(f(1, 2)), 1e-14);
    EXPECT_NEAR(std::hypot(m(1, 2), m(1, 3)), c * std::fabs(f(1, 2)), 1e-14);
  }
  // Off the principal plane the polarised term turns Q into U.
  Matrix44 m;
  pbrdm_land(-0.5, 0.0, 0.8, 1.3, m);
  EXPECT_GT(std::fabs(m(3, 1)), 1e-4);
  EXPECT_GT(std::fabs(m(1, 3)), 1e-4);
}

// Reciprocity: light run backwards, from the reversed reflected direction
// (-mu_r, phi_r + pi) into the reversed incident one (-mu_i, phi_i + pi),
// meets the transposed matrix, M(i -> r) / |mu_i| = M(-r -> -i)^T / |mu_r|,
// element by element, in the solver's sign of U and V. The geometries off
// the principal plane carry the I, Q - U coupling through the transposition.
TEST_F(LandLaws, BothLawsAreReciprocal) {
  int coupled = 0;
  for (const Geometry& g : geometries) {
    for (int law = 0; law < 2; ++law) {
      Matrix44 fwd, back;
      if (law == 0) {
        land(0.2, 0.8, -0.4, 0.5);
        pbrdm_land(g.mu_i, 0.0, g.mu_r, g.phi, fwd);
        pbrdm_land(-g.mu_r, g.phi + pi, -g.mu_i, pi, back);
      } else {
        rossli(0.15, 0.08, 0.03, 0.6);
        pbrdm_rossli(g.mu_i, 0.0, g.mu_r, g.phi, fwd);
        pbrdm_rossli(-g.mu_r, g.phi + pi, -g.mu_i, pi, back);
      }
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c)
          EXPECT_NEAR(fwd(r, c) / std::fabs(g.mu_i), back(c, r) / std::fabs(g.mu_r), 1e-13)
              << (law == 0 ? "land" : "Ross-Li") << " (" << r << "," << c << ") mu_i " << g.mu_i
              << " mu_r " << g.mu_r << " phi " << g.phi;
      if (std::fabs(fwd(1, 3)) > 1e-4 && std::fabs(fwd(3, 2)) > 1e-4) ++coupled;
    }
  }
  EXPECT_GE(coupled, 8);
}

// No incident Stokes vector (fully polarised ones included) is reflected
// into a negative intensity: M(1,1) >= |(M(1,2), M(1,3), M(1,4))|.
TEST_F(LandLaws, ReflectedIntensityIsNeverNegative) {
  for (double mu_i = -0.99; mu_i < 0.0; mu_i += 0.14)
    for (double mu_r = 0.03; mu_r < 1.0; mu_r += 0.16)
      for (double phi = 0.05; phi < 2 * pi; phi += 0.45) {
        Matrix44 m;
        land(0.05, 0.6, -0.8, 1.0, 1.6, 0.02);
        pbrdm_land(mu_i, 0.0, mu_r, phi, m);
        EXPECT_GE(m(1, 1) - std::sqrt(m(1, 2) * m(1, 2) + m(1, 3) * m(1, 3) + m(1, 4) * m(1, 4)),
                  -1e-15);
        rossli(0.02, 0.3, 0.05, 1.0);
        pbrdm_rossli(mu_i, 0.0, mu_r, phi, m);
        EXPECT_GE(m(1, 1), 0.0);
        EXPECT_GE(m(1, 1) - std::fabs(m(1, 2)), -1e-15);
      }
}
