// Wind-roughened sea surface: the facet kernels, the interface matrices on
// the streams and the matrices of the direct solar beam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "surface/glint_facets.hpp"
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
constexpr double deg = pi / 180.0;
constexpr double n_water = 1.34;

// Scene values of a rough sea at wind speed u (m/s) over water of index
// n + i k (1.34 by default), set the way the scene set-up sets them.
using vrt::test::set_rough_sea;

class RoughSea : public ::testing::Test {
 protected:
  void SetUp() override { rt::reset(); }
  void TearDown() override {
    rt::reset();
    rt::shdwflg = 1;
    rt::scl = 0;
  }
};

using vrt::test::composite_gauss;

// Hemispherical reflectance and transmittance of a collimated unpolarised
// beam of cosine mu_i: the outgoing flux integral of K(1,1) |mu_o| dOmega / pi
// per unit incident flux |mu_i|, over the zenith angle (so that the narrow
// transmitted peak near the vertical is resolved) and the azimuth (the
// intensity element is even in it).
struct Balance {
  double r, t;
};
Balance hemispherical(double mu_i, bool from_water) {
  std::vector<double> th, wth, ph, wph;
  composite_gauss(0.0, pi / 2.0, 16, 10, th, wth);
  composite_gauss(0.0, pi, 16, 10, ph, wph);
  const double sgn = mu_i < 0.0 ? 1.0 : -1.0;  // sign of the reflected cosines
  double r = 0.0, t = 0.0;
  Matrix44 k;
  for (size_t a = 0; a < th.size(); ++a) {
    const double mu = std::cos(th[a]);
    const double jac = std::sin(th[a]) * mu;
    for (size_t b = 0; b < ph.size(); ++b) {
      const double w = wth[a] * wph[b] * jac;
      if (from_water) {
        brdm_ocean(mu_i, 0.0, -mu, ph[b], rt::nrelre, rt::nrelim, k);
        r += w * k(1, 1);
        btdm_ot_ocean(mu_i, 0.0, mu, ph[b], rt::nrelre, rt::nrelim, k);
        t += w * k(1, 1);
      } else {
        brdm_ocean(mu_i, 0.0, sgn * mu, ph[b], rt::nwre, rt::nwim, k);
        r += w * k(1, 1);
        btdm_at_ocean(mu_i, 0.0, -mu, ph[b], rt::nwre, rt::nwim, k);
        t += w * k(1, 1);
      }
    }
  }
  const double norm = 2.0 / (pi * std::fabs(mu_i));
  return {r * norm, t * norm};
}

double max_abs(const Matrix44& m) {
  double v = 0.0;
  for (double e : m.a) v = std::max(v, std::fabs(e));
  return v;
}

// ------------------------------------------------------------------ kernels

// Energy of a collimated beam from the air: what is neither reflected nor
// transmitted is the light shadowed at grazing angles and the small share of
// slopes that face away from the beam; it stays below 5e-5 up to 30 degrees
// and 10 m/s. Beyond, energy may be lost but never gained. The reflectances
// are those of an independent integration of the same model.
TEST_F(RoughSea, CollimatedBeamFromAirIsReflectedOrTransmitted) {
  struct Case {
    double u, theta, r_ref, tol_sum;
  };
  const Case cases[] = {
      {2.0, 0.0, 0.0211157, 5e-5},  {2.0, 30.0, 0.0224467, 5e-5}, {5.0, 10.0, 0.0211829, 5e-5},
      {10.0, 0.0, 0.0211735, 5e-5}, {10.0, 30.0, 0.0232564, 5e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("U = " + std::to_string(c.u) + ", theta = " + std::to_string(c.theta));
    set_rough_sea(c.u);
    const Balance b = hemispherical(-std::cos(c.theta * deg), false);
    EXPECT_NEAR(b.r + b.t, 1.0, c.tol_sum);
    EXPECT_NEAR(b.r, c.r_ref, 2e-7);
  }
  for (double u : {2.0, 10.0})
    for (double theta : {60.0, 75.0}) {
      set_rough_sea(u);
      const Balance b = hemispherical(-std::cos(theta * deg), false);
      EXPECT_LT(b.r + b.t, 1.0);
      EXPECT_GT(b.r + b.t, 0.94);
    }
}

// The kernels integrated over the outgoing directions against the same
// surface built facet by facet (slope density, intercepted share, Fresnel
// split at the local angle, Smith shadowing of the pair): the reflected and
// the transmitted shares of a collimated beam agree, which checks the
// Jacobians of the kernels and the n^2 of the air-to-water radiance. From the
// air they agree to 1e-6 for incidence up to 30 degrees and winds of 2 to
// 10 m/s; from the water to 1e-5 up to 20 degrees (the direction integral
// resolves the onset of total reflection less well beyond). R + T = 1 holds to
// 1e-5 up to 20 degrees from the air; at 30 degrees and 10 m/s the shadowing
// already removes 4.6e-5.
TEST_F(RoughSea, KernelIntegralsMatchTheFacetByFacetBudget) {
  for (double u : {2.0, 5.0, 10.0})
    for (double theta : {0.0, 10.0, 20.0, 30.0}) {
      SCOPED_TRACE("U = " + std::to_string(u) + ", theta = " + std::to_string(theta));
      set_rough_sea(u);
      const double mu = std::cos(theta * deg);
      const Balance a = hemispherical(-mu, false);
      const vrt::test::Budget fa = vrt::test::collimated_budget(mu, false);
      EXPECT_NEAR(a.r, fa.r, 1e-6);
      EXPECT_NEAR(a.t, fa.t, 1e-6);
      if (theta <= 20.0) {
        EXPECT_NEAR(a.r + a.t, 1.0, 1e-5);
        const Balance w = hemispherical(mu, true);
        const vrt::test::Budget fw = vrt::test::collimated_budget(mu, true);
        EXPECT_NEAR(w.r, fw.r, 1e-5);
        EXPECT_NEAR(w.t, fw.t, 1e-5);
      }
    }
}

// From below, a beam inside the cone of the critical angle (48.3 degrees) is
// shared between reflection and transmission; beyond it nothing leaves the
// water. Swapping n and 1/n in the water-side calls breaks both.
TEST_F(RoughSea, CollimatedBeamFromWaterIsReflectedOrTransmitted) {
  set_rough_sea(5.0);
  for (double theta : {0.0, 30.0}) {
    SCOPED_TRACE(theta);
    const Balance b = hemispherical(std::cos(theta * deg), true);
    EXPECT_NEAR(b.r + b.t, 1.0, 5e-5);
  }
  const Balance b0 = hemispherical(1.0, true);
  EXPECT_NEAR(b0.r, 0.02118, 1e-5);
  const Balance b30 = hemispherical(std::cos(30.0 * deg), true);
  EXPECT_NEAR(b30.r, 0.03716, 1e-5);
  // At 70 degrees only facets tilted by more than 22 degrees pass light.
  const Balance b70 = hemispherical(std::cos(70.0 * deg), true);
  EXPECT_LT(b70.t, 1e-5);
  EXPECT_NEAR(b70.r, 0.94981, 1e-5);
}

// Reciprocity: reversing both directions and swapping them transposes the
// kernel, |mu_j| K(i -> j) = |mu_i| Q K(-j -> -i)^T Q with Q = diag(1, 1, 1, -1),
// with the factor n^2 between the two transmissions (the radiance of the
// water is n^2 times the one the same flux gives in air). The couplings of V
// appear under total reflection below the surface. The relation holds element
// by element only with the negated lower-left block of the solver's U, V
// orientation.
TEST_F(RoughSea, KernelsAreReciprocal) {
  set_rough_sea(5.0);
  struct Pair {
    double mu_i, mu_j, phi;
  };
  auto check = [](const Matrix44& fwd, double a, const Matrix44& rev, double b, double tol) {
    ASSERT_GT(fwd(1, 1), 0.0);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c)
        EXPECT_NEAR(a * fwd(r, c), ((r == 4) != (c == 4) ? -1.0 : 1.0) * b * rev(c, r),
                    tol * a * fwd(1, 1))
            << r << "," << c;
  };
  Matrix44 f, g;
  // Reflection above the sea and below it, inside and beyond the critical
  // angle.
  for (const Pair& p : {Pair{-0.6, 0.45, 0.7}, Pair{-0.95, 0.2, 2.5}, Pair{-0.3, 0.35, -0.4}}) {
    brdm_ocean(p.mu_i, 0.0, p.mu_j, p.phi, rt::nwre, rt::nwim, f);
    brdm_ocean(-p.mu_j, 0.0, -p.mu_i, -p.phi, rt::nwre, rt::nwim, g);
    check(f, std::fabs(p.mu_j), g, std::fabs(p.mu_i), 1e-15);
  }
  for (const Pair& p : {Pair{0.8, -0.7, 0.3}, Pair{0.4, -0.45, -0.2}, Pair{0.2, -0.3, 1.0}}) {
    brdm_ocean(p.mu_i, 0.0, p.mu_j, p.phi, rt::nrelre, rt::nrelim, f);
    brdm_ocean(-p.mu_j, 0.0, -p.mu_i, -p.phi, rt::nrelre, rt::nrelim, g);
    check(f, std::fabs(p.mu_j), g, std::fabs(p.mu_i), 1e-15);
  }
  // Air into water against water into air, near the refracted direction
  // (mu_a - n mu_w > 0: an upward-facing facet joins them).
  for (const Pair& p : {Pair{-0.5, -0.75, 0.1}, Pair{-0.9, -0.8, 0.6}, Pair{-0.2, -0.7, 0.2}}) {
    btdm_at_ocean(p.mu_i, 0.0, p.mu_j, p.phi, rt::nwre, rt::nwim, f);
    btdm_ot_ocean(-p.mu_j, 0.0, -p.mu_i, -p.phi, rt::nrelre, rt::nrelim, g);
    check(f, std::fabs(p.mu_j), g, rt::nsqw * std::fabs(p.mu_i), 1e-14);
  }
}

// The kernels of one pair at many azimuths at once, as the tables evaluate
// them, against the kernels direction by direction: the same bits at every
// azimuth, where a kernel vanishes too, with the incident azimuth 0 and
// another, with and without shadowing, in vector and scalar mode, and for
// more azimuths than one batch holds.
TEST_F(RoughSea, KernelsAtManyAzimuthsEqualTheKernelsOneByOne) {
  using Single = void (*)(double, double, double, double, double, double, Matrix44&);
  using Batch = void (*)(const FacetPair&, int, const FrameDirection*, const double*, double,
                         double, Matrix44*);
  struct Family {
    const char* name;
    Single single;
    Batch batch;
    double mu_i, mu_j;
    bool water_side;
  };
  set_rough_sea(7.0);
  const std::vector<Family> families = {
      {"reflection above", brdm_ocean, brdm_ocean, -0.6, 0.45, false},
      {"reflection above, grazing", brdm_ocean, brdm_ocean, -0.05, 0.08, false},
      {"reflection from the zenith", brdm_ocean, brdm_ocean, -1.0, 0.3, false},
      {"same hemisphere", brdm_ocean, brdm_ocean, -0.6, -0.45, false},
      {"reflection below, total", brdm_ocean, brdm_ocean, 0.3, -0.35, true},
      {"air to water", btdm_at_ocean, btdm_at_ocean, -0.5, -0.75, false},
      {"water to air", btdm_ot_ocean, btdm_ot_ocean, 0.8, 0.5, true},
      {"water to air, facet facing down", btdm_ot_ocean, btdm_ot_ocean, 0.3, 0.9, true}};
  constexpr int n = 70;
  for (int mode = 0; mode < 3; ++mode) {
    rt::shdwflg = mode == 1 ? 0 : 1;
    rt::scl = mode == 2 ? 1 : 0;
    for (const Family& f : families) {
      const double n_re = f.water_side ? rt::nrelre : rt::nwre;
      const double n_im = f.water_side ? rt::nrelim : rt::nwim;
      for (double phi_i : {0.0, 0.8}) {
        const FacetPair pair = facet_pair(f.mu_i, phi_i, f.mu_j);
        std::vector<FrameDirection> out;
        std::vector<double> cos_dphi;
        for (int q = 0; q < n; ++q) {
          const double phi_j = phi_i + pi * q / (n - 1);  // equal azimuths to backward
          out.push_back(frame_direction(f.mu_j, phi_j));
          cos_dphi.push_back(std::cos(phi_j - phi_i));
        }
        std::vector<Matrix44> got(n);
        f.batch(pair, n, out.data(), cos_dphi.data(), n_re, n_im, got.data());
        int non_zero = 0;
        for (int q = 0; q < n; ++q) {
          Matrix44 want;
          f.single(f.mu_i, phi_i, f.mu_j, out[q].phi, n_re, n_im, want);
          non_zero += want(1, 1) != 0.0;
          EXPECT_EQ(std::memcmp(got[q].a, want.a, sizeof want.a), 0)
              << f.name << " mode " << mode << " phi_i " << phi_i << " node " << q;
        }
        const bool vanishes = std::string(f.name) == "same hemisphere" ||
                              std::string(f.name) == "water to air, facet facing down";
        EXPECT_EQ(non_zero == 0, vanishes) << f.name;
      }
    }
  }
}

// Closed forms of the specular and backward pairs and the geometries that no
// facet produces.
TEST_F(RoughSea, KernelClosedFormsAndEmptyGeometries) {
  set_rough_sea(6.0);
  const double s2 = rt::sigmasq;
  Matrix44 k, f;
  // Specular pair at 60 degrees: the horizontal facet, c = 1, local angle
  // pi/3; the rotations are identities.
  brdm_ocean(-0.5, 0.0, 0.5, 0.0, rt::nwre, rt::nwim, k);
  frsnl_r2(rt::nwre, rt::nwim, pi / 3.0, f);
  const double g = 1.0 / (1.0 + 2.0 * shadow(0.5, s2));
  for (int e = 0; e < 16; ++e) EXPECT_NEAR(k.a[e], f.a[e] * g / (4.0 * s2 * 0.5), 1e-13) << e;
  // Back towards the sun: tan^2 beta = 3, normal incidence on the facet.
  brdm_ocean(-0.5, 0.0, 0.5, pi, rt::nwre, rt::nwim, k);
  frsnl_r2(rt::nwre, rt::nwim, 0.0, f);
  EXPECT_NEAR(k(1, 1), 16.0 * 0.25 / (s2 * 0.5) * std::exp(-3.0 / s2) * g * f(1, 1),
              1e-12 * k(1, 1));
  // Nadir: the Fresnel reflectance of normal incidence over 4 sigma^2, and no
  // polarisation, at every azimuth.
  const double r0 = std::pow((n_water - 1.0) / (n_water + 1.0), 2);
  for (double phi : {0.0, 1.0, -2.5}) {
    brdm_ocean(-1.0, 0.0, 1.0, phi, rt::nwre, rt::nwim, k);
    EXPECT_NEAR(k(1, 1) * 4.0 * s2, r0, 1e-15);
    EXPECT_NEAR(k(1, 2), 0.0, 1e-15 * k(1, 1));
    EXPECT_NEAR(k(2, 1), 0.0, 1e-15 * k(1, 1));
  }
  // Same hemisphere: no reflection.
  brdm_ocean(-0.5, 0.0, -0.5, 0.0, rt::nwre, rt::nwim, k);
  EXPECT_EQ(max_abs(k), 0.0);
  // Directions farther apart than any refraction bends (n x < 1).
  btdm_at_ocean(-0.5, 0.0, -0.5, pi, rt::nwre, rt::nwim, k);
  EXPECT_EQ(max_abs(k), 0.0);
  btdm_ot_ocean(0.5, 0.0, 0.5, pi, rt::nrelre, rt::nrelim, k);
  EXPECT_EQ(max_abs(k), 0.0);
  // Water to air whose facet would face down: n mu_w - mu_a below 1e-12.
  btdm_ot_ocean(0.5, 0.0, rt::nwre * 0.5, 0.0, rt::nrelre, rt::nrelim, k);
  EXPECT_EQ(max_abs(k), 0.0);
  btdm_ot_ocean(0.3, 0.0, 0.9, 0.0, rt::nrelre, rt::nrelim, k);
  EXPECT_EQ(max_abs(k), 0.0);
}

// Smith's shadowing function against a direct integration of Smith's
// integral, Lambda(nu) = (1/nu) int_nu^inf (t - nu) exp(-t^2) / sqrt(pi) dt,
// with nu = cot(theta) / sigma; vertical directions cast no shadow.
TEST_F(RoughSea, SmithShadowingFunction) {
  const double s2 = 0.04;
  for (double nu : {0.3, 1.0, 3.0}) {
    std::vector<double> t, w;
    composite_gauss(nu, nu + 12.0, 24, 10, t, w);
    double sum = 0.0;
    for (size_t q = 0; q < t.size(); ++q)
      sum += w[q] * (t[q] - nu) * std::exp(-t[q] * t[q]) / std::sqrt(pi);
    const double lambda = sum / nu;
    // cot(theta) = nu sigma.
    const double cot = nu * std::sqrt(s2);
    const double mu = cot / std::sqrt(1.0 + cot * cot);
    EXPECT_NEAR(shadow(mu, s2), lambda, 1e-12 * lambda + 1e-18) << nu;
    EXPECT_EQ(shadow(-mu, s2), shadow(mu, s2));
  }
  EXPECT_NEAR(shadow(0.2 / std::sqrt(1.04), 0.04), 0.0251273, 1e-7);  // nu = 1
  EXPECT_EQ(shadow(1.0, s2), 0.0);
  EXPECT_EQ(shadow(-1.0, s2), 0.0);
}

// The in-plane slope factor of a refracting facet: 1 at the Snell direction,
// 0 (not NaN) where the joining facet would be vertical, and the upper bound
// of the transmission kernel's slope factor over the relative azimuth.
TEST_F(RoughSea, RefractingFacetSlopeFactor) {
  set_rough_sea(3.0);
  for (double theta : {0.0, 25.0, 70.0}) {
    const double mu_a = -std::cos(theta * deg);
    const double mu_w = -std::sqrt(1.0 - std::pow(std::sin(theta * deg) / n_water, 2));
    EXPECT_NEAR(fbtmat(mu_a, mu_w), 1.0, 1e-15) << theta;
  }
  EXPECT_EQ(fbtmat(n_water * -0.5, -0.5), 0.0);
  // Off the Snell direction the factor falls on both sides.
  const double mu_a = -std::cos(30.0 * deg);
  const double mu_w = -std::sqrt(1.0 - std::pow(0.5 / n_water, 2));
  EXPECT_LT(fbtmat(mu_a, mu_w + 0.05), 0.5);
  EXPECT_LT(fbtmat(mu_a, mu_w - 0.05), 0.5);
}

// ------------------------------------------------------- stream matrices
//
// Streams as the grid set-up lays them out: per medium the vertical
// direction down, g Gauss cosines going down (most downward first), the same
// going up, and the vertical direction up (weight 0).

void make_streams(FArray<double, 1>& x, FArray<double, 1>& w, int& nq, int& half, int g) {
  nq = 2 * g + 2;
  half = nq / 2;
  std::vector<double> gx(static_cast<size_t>(g)), gw(static_cast<size_t>(g));
  gauss_legendre(0.0, 1.0, gx.data(), gw.data(), g);
  x.allocate(nq);
  w.allocate(nq);
  x(1) = -1.0;
  x(nq) = 1.0;
  for (int q = 1; q <= g; ++q) {
    x(1 + q) = -gx[static_cast<size_t>(g - q)];
    w(1 + q) = gw[static_cast<size_t>(g - q)];
    x(half + q) = gx[static_cast<size_t>(q - 1)];
    w(half + q) = gw[static_cast<size_t>(q - 1)];
  }
}

void make_scene(double u, int g_air, int g_water, int maxm, int nso = 0) {
  set_rough_sea(u);
  make_streams(rt::xja, rt::wta, rt::nquada, rt::nqdad2, g_air);
  make_streams(rt::xjo, rt::wto, rt::nquado, rt::nqdod2, g_water);
  rt::maxmord = rt::maxsord = rt::maxkord = maxm;
  rt::nquadso = nso > 0 ? nso : rt::nquado;
}

void build_stream_matrices() {
  if (rt::has_water()) {
    xjatallo();
    xjotallo();
  }
  calhkw();
}

// The kernel at relative azimuth phi synthesised from the stored components:
// c_0 + 2 sum c_m cos(m phi) and 2 sum s_m sin(m phi).
Matrix44 synthesis(const FArray<Matrix44, 3>& a, int i, int j, double phi, bool all16) {
  auto is_sine = [&](int r, int c) {
    const bool lower_left = r >= 3 && c <= 2;
    const bool upper_right = r <= 2 && c >= 3;
    if (!all16 && (c == 4 || r == 4) && !(r == 4 && c == 4)) return -1;  // not kept
    return (lower_left || upper_right) ? 1 : 0;
  };
  Matrix44 k;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      const int kind = is_sine(r, c);
      if (kind < 0) continue;
      double v = kind == 0 ? a(i, j, 0)(r, c) : 0.0;
      for (int m = 1; m <= rt::maxmord; ++m)
        v += 2.0 * a(i, j, m)(r, c) * (kind == 0 ? std::cos(m * phi) : std::sin(m * phi));
      k(r, c) = v;
    }
  return k;
}

class RoughSeaMatrices : public RoughSea {};

struct Element {
  int r, c;
};

// Layout of the arrays: the six elements that couple V outside the water-side
// reflection are exactly zero in every order, the sine elements vanish at
// m = 0, the sub-grids lie inside their refraction ranges, the shadowing
// table is zero at the vertical streams, and the water-side table is gone
// after the build.
TEST_F(RoughSeaMatrices, ArrayLayoutAndSubGrids) {
  make_scene(7.0, 4, 5, 3);
  build_stream_matrices();
  const int ha = rt::nqdad2, na = rt::nquada, ho = rt::nqdod2, no = rt::nquado;
  EXPECT_EQ(rt::fres_refla.lbound(2), ha + 1);
  EXPECT_EQ(rt::fres_trano.lbound(1), ho + 1);
  EXPECT_EQ(rt::fres_reflo.ubound(3), 3);
  const Element zero6[] = {{1, 4}, {2, 4}, {3, 4}, {4, 1}, {4, 2}, {4, 3}};
  const Element sines[] = {{1, 3}, {2, 3}, {3, 1}, {3, 2}, {1, 4}, {2, 4}, {4, 1}, {4, 2}};
  for (const FArray<Matrix44, 3>* a : {&rt::fres_refla, &rt::fres_trana, &rt::fres_trano}) {
    for (int i = a->lbound(1); i <= a->ubound(1); ++i)
      for (int j = a->lbound(2); j <= a->ubound(2); ++j) {
        for (int m = 0; m <= 3; ++m)
          for (const Element& e : zero6) EXPECT_EQ((*a)(i, j, m)(e.r, e.c), 0.0) << a->name();
        for (const Element& e : sines) EXPECT_EQ((*a)(i, j, 0)(e.r, e.c), 0.0) << a->name();
        if (a == &rt::fres_refla) {
          EXPECT_GE((*a)(i, j, 0)(1, 1), 0.0) << a->name() << " " << i << " " << j;
        }
      }
  }
  // A transmission column carries the radiance of an isotropic field through
  // its weighted sum over the sub-grid nodes, which is non-negative (a single
  // node's matrix is a product-integration weight and need not be).
  for (int j = 1; j <= ho; ++j) {
    double t = 0.0;
    for (int i = 1; i <= ha; ++i) t += rt::wtat(i, j) * rt::fres_trana(i, j, 0)(1, 1);
    EXPECT_GE(t, 0.0) << "water stream " << j;
  }
  for (int j = ha + 1; j <= na; ++j) {
    double t = 0.0;
    for (int k = ho + 1; k <= no; ++k) t += rt::wtot(k, j) * rt::fres_trano(k, j, 0)(1, 1);
    EXPECT_GT(t, 0.0) << "air stream " << j;
  }
  // Below the surface the pairs beyond the critical angle couple V.
  double v_coupling = 0.0;
  for (int k = ho + 1; k <= no; ++k)
    for (int i = 1; i <= ho; ++i) {
      for (const Element& e : sines) EXPECT_EQ(rt::fres_reflo(k, i, 0)(e.r, e.c), 0.0);
      v_coupling = std::max(v_coupling, std::fabs(rt::fres_reflo(k, i, 0)(4, 3)));
    }
  EXPECT_GT(v_coupling, 1e-3);

  // Air sub-grid of each down-going water stream: Gauss nodes inside
  // [max(-1, n mu_o), b], b at most 0, weights summing to the width.
  for (int j = 1; j <= ho; ++j) {
    const double a = std::max(-1.0, n_water * rt::xjo(j));
    double sum = 0.0;
    for (int i = 1; i <= ha; ++i) {
      EXPECT_GT(rt::xjat(i, j), a);
      EXPECT_LT(rt::xjat(i, j), 0.0);
      if (i > 1) {
        EXPECT_GT(rt::xjat(i, j), rt::xjat(i - 1, j));
      }
      sum += rt::wtat(i, j);
    }
    EXPECT_GT(sum, 0.0);
  }
  // The water stream straight down starts at -1; the vertical air stream
  // straight up gets [1/n, 1].
  double sum = 0.0;
  for (int k = ho + 1; k <= no; ++k) {
    EXPECT_GT(rt::xjot(k, na), 1.0 / n_water);
    EXPECT_LT(rt::xjot(k, na), 1.0);
    sum += rt::wtot(k, na);
  }
  EXPECT_NEAR(sum, 1.0 - 1.0 / n_water, 1e-14);

  EXPECT_EQ(rt::shdwxja(1), 0.0);
  EXPECT_EQ(rt::shdwxja(na), 0.0);
  EXPECT_EQ(rt::shdwxja(2), shadow(rt::xja(2), rt::sigmasq));
  EXPECT_FALSE(rt::shdwxjo.allocated());

  EXPECT_FATAL(xjatallo(), "Attempting to allocate already allocated variable 'xjat'");
  EXPECT_FATAL(calhkw(), "Attempting to allocate already allocated variable 'shdwxja'");
}

// A column of matrices into a view cosine that is a stream is that stream's
// column of the family to the last bit: nodes, weights and the matrices of
// every order, for the four families, with the two-facet interactions of
// near-horizontal rays off (4/5 streams) and on (2/3 streams, 10 m/s: the
// view columns of both transmissions then hold the two-facet part, which
// they lack when it is switched off after the build). The view directions
// then see the surface exactly as the streams do.
TEST_F(RoughSeaMatrices, ViewColumnAtAStreamCosineIsTheStreamsColumn) {
  auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  struct Case {
    double wind;
    int g_air, g_water;
    bool two_facets;
  };
  for (const Case k : {Case{4.0, 4, 5, false}, Case{10.0, 2, 3, true}}) {
    SCOPED_TRACE(k.two_facets ? "two-facet interactions on" : "two-facet interactions off");
    rt::reset();
    make_scene(k.wind, k.g_air, k.g_water, 3);
    rt::oc_if_ds = k.two_facets ? 1 : 0;
    build_stream_matrices();
    const int ha = rt::nqdad2, na = rt::nquada, ho = rt::nqdod2;
    long compared = 0;
    // Compares the column c with the stream family a (incident first..first +
    // c.x.size() - 1, outgoing j) and its nodes and weights; returns the
    // number of matrix elements that differ.
    auto check = [&](const char* what, const InterfaceColumn& c, const FArray<Matrix44, 3>& a,
                     int first, int j, auto node, auto weight, bool expect_same = true) {
      long differ = 0;
      EXPECT_EQ(c.orders, 4) << what;
      if (c.orders != 4) return differ;
      for (int q = 0; q < static_cast<int>(c.x.size()); ++q) {
        EXPECT_TRUE(same(c.x[static_cast<std::size_t>(q)], node(first + q))) << what << " node " << q;
        EXPECT_TRUE(same(c.w[static_cast<std::size_t>(q)], weight(first + q))) << what << " weight " << q;
        for (int m = 0; m <= 3; ++m)
          for (int e = 0; e < 16; ++e) {
            const bool s = same(c(q, m).a[e], a(first + q, j, m).a[e]);
            differ += s ? 0 : 1;
            if (expect_same) {
              EXPECT_TRUE(s) << what << " stream " << j << " node " << q << " m " << m << " element " << e;
              compared += a(first + q, j, m).a[e] != 0.0 ? 1 : 0;
            }
          }
      }
      return differ;
    };
    InterfaceColumn c;
    long two_facet_to_air = 0, two_facet_to_water = 0;
    for (int j = ha + 1; j <= na; ++j) {
      const auto node = [&](int kk) { return rt::xjot(kk, j); };
      const auto weight = [&](int kk) { return rt::wtot(kk, j); };
      air_reflection_column(rt::xja(j), c);
      check("air reflection", c, rt::fres_refla, 1, j, [](int i) { return rt::xja(i); },
            [](int i) { return rt::wta(i); });
      water_to_air_column(rt::xja(j), c);
      check("water to air", c, rt::fres_trano, ho + 1, j, node, weight);
      if (k.two_facets) {
        rt::oc_if_ds = 0;
        water_to_air_column(rt::xja(j), c);
        rt::oc_if_ds = 1;
        two_facet_to_air += check("water to air", c, rt::fres_trano, ho + 1, j, node, weight, false);
      }
    }
    for (int j = 1; j <= ho; ++j) {
      const auto node = [&](int i) { return rt::xjat(i, j); };
      const auto weight = [&](int i) { return rt::wtat(i, j); };
      air_to_water_column(rt::xjo(j), c);
      check("air to water", c, rt::fres_trana, 1, j, node, weight);
      if (k.two_facets) {
        rt::oc_if_ds = 0;
        air_to_water_column(rt::xjo(j), c);
        rt::oc_if_ds = 1;
        two_facet_to_water += check("air to water", c, rt::fres_trana, 1, j, node, weight, false);
      }
      water_reflection_column(rt::xjo(j), c);
      check("water reflection", c, rt::fres_reflo, ho + 1, j, [](int i) { return rt::xjo(i); },
            [](int i) { return rt::wto(i); });
    }
    EXPECT_GT(compared, k.two_facets ? 1000 : 4000);
    if (k.two_facets) {
      EXPECT_GT(two_facet_to_air, 50);
      EXPECT_GT(two_facet_to_water, 50);
    }
  }
}

// The fine part of a view column is the kernel on its fine rule: asked for,
// it leaves the nodes' part as it is to the last bit, and it weighs a sky
// radiance peaked a few degrees wide as the nodes of a column of 100 air
// streams do (the fine rule is independent of the streams), in every order,
// for the air-side reflection (a peak at the view's mirror image and one
// off it) and the transmission into the water (a peak at the view's image
// refracted into the air), with the two-facet term too at 15 m/s near the
// horizon. The fine rule of the sky covers the down-going
// hemisphere, ascending in the zenith angle, and integrates d mu exactly.
TEST_F(RoughSeaMatrices, FinePartWeighsAPeakedSkyAsManyStreamsDo) {
  std::vector<double> fmu, fw;
  sky_fine_rule(fmu, fw);
  ASSERT_EQ(fmu.size(), static_cast<std::size_t>(sky_fine_panels * sky_fine_nodes_per_panel));
  double width = 0.0, first_moment = 0.0;
  for (std::size_t f = 0; f < fmu.size(); ++f) {
    EXPECT_LT(fmu[f], 0.0);
    if (f > 0) {
      EXPECT_GT(fmu[f], fmu[f - 1]) << f;
    }
    width += fw[f];
    first_moment += fw[f] * fmu[f];
  }
  EXPECT_NEAR(width, 1.0, 1e-14);
  EXPECT_NEAR(first_moment, -0.5, 1e-14);

  auto same = [](const InterfaceColumn& a, const InterfaceColumn& b) {
    return a.x == b.x && a.w == b.w && a.k.size() == b.k.size() &&
           std::memcmp(a.k.data(), b.k.data(), a.k.size() * sizeof(Matrix44)) == 0;
  };
  // A bump in the zenith angle, 5 degrees wide, about theta_c.
  auto bump = [](double mu, double theta_c) {
    const double t = (std::acos(std::min(1.0, -mu)) - theta_c) / (5.0 * deg);
    return std::exp(-t * t);
  };
  // The column's integral of the sky L, order m, element (r, 1): on the
  // nodes and on the fine part.
  auto on_nodes = [](const InterfaceColumn& c, int m, int r, auto sky) {
    double s = 0.0;
    for (std::size_t q = 0; q < c.x.size(); ++q)
      s += c.w[q] * c(static_cast<int>(q), m)(r, 1) * sky(c.x[q]);
    return 2.0 * s;
  };
  auto on_fine = [](const InterfaceColumn& c, int m, int r, auto sky) {
    double s = 0.0;
    for (std::size_t f = 0; f < c.fx.size(); ++f)
      s += c.fw[f] * c.fine(static_cast<int>(f), m)(r, 1) * sky(c.fx[f]);
    return 2.0 * s;
  };
  struct Peak {
    double wind;
    bool two_facets;
    bool transmitted;
    double mu_out;
    double theta_c;  // the bump's centre in the air, degrees
  };
  auto refracted = [](double theta_w) { return std::asin(n_water * std::sin(theta_w * deg)) / deg; };
  const Peak peaks[] = {{5.0, false, false, std::cos(30.0 * deg), 30.0},
                        {5.0, false, false, std::cos(30.0 * deg), 45.0},
                        {5.0, false, false, std::cos(70.0 * deg), 70.0},
                        {5.0, false, true, -std::cos(40.0 * deg), refracted(40.0)},
                        {5.0, false, true, -std::cos(10.0 * deg), 13.0},
                        {15.0, true, true, -std::cos(46.0 * deg), refracted(46.0)},
                        {15.0, true, true, -std::cos(46.0 * deg), 80.0}};
  for (const Peak& p : peaks) {
    rt::reset();
    make_scene(p.wind, 100, 5, 3);
    rt::oc_if_ds = p.two_facets ? 1 : 0;
    SCOPED_TRACE(testing::Message() << p.wind << " m/s" << (p.two_facets ? ", two facets, " : ", ")
                                    << (p.transmitted ? "transmitted" : "reflected") << " mu_out "
                                    << p.mu_out << " peak at " << p.theta_c);
    InterfaceColumn plain, with_fine;
    if (p.transmitted) {
      air_to_water_column(p.mu_out, plain);
      air_to_water_column(p.mu_out, with_fine, true);
    } else {
      air_reflection_column(p.mu_out, plain);
      air_reflection_column(p.mu_out, with_fine, true);
    }
    EXPECT_TRUE(same(plain, with_fine));
    EXPECT_TRUE(plain.fx.empty());
    ASSERT_FALSE(with_fine.fx.empty());
    auto sky = [&](double mu) { return bump(mu, p.theta_c * deg); };
    const double scale = std::fabs(on_nodes(with_fine, 0, 1, sky));
    ASSERT_GT(scale, 1e-3);
    for (int m = 0; m <= 3; ++m)
      for (int r : {1, 2}) {
        const double nodes = on_nodes(with_fine, m, r, sky);
        EXPECT_NEAR(on_fine(with_fine, m, r, sky), nodes, 1e-7 * scale) << "m " << m << " row " << r;
      }
  }
}

// The air sub-grid ends where the in-plane slope factor has fallen to 1e-6,
// found in steps of 0.001 from the Snell cosine; a water stream outside the
// refraction cone gets [n mu_o, 0].
TEST_F(RoughSeaMatrices, AirSubGridEnds) {
  make_scene(3.0, 3, 3, 0);
  // Water streams inside and outside the refraction cone (sin > 1/n).
  rt::xjo(2) = -0.9;
  rt::xjo(3) = -0.75;
  rt::xjo(4) = -0.5;
  xjatallo();
  for (int j = 1; j <= 4; ++j) {
    SCOPED_TRACE(j);
    const double mu_o = rt::xjo(j);
    const double s_t = n_water * std::sqrt(1.0 - mu_o * mu_o);
    const double a = std::max(-1.0, n_water * mu_o);
    double width = 0.0;
    for (int i = 1; i <= rt::nqdad2; ++i) width += rt::wtat(i, j);
    const double b = a + width;
    if (s_t <= 1.0) {
      // The end lies beyond the Snell cosine, where the factor is 1; either
      // the factor has fallen to 1e-6 there, one step after a point where it
      // had not, or the scan has passed the horizon.
      EXPECT_GT(b, -std::sqrt(1.0 - s_t * s_t));
      if (std::fabs(b) > 1e-14) {
        EXPECT_LE(fbtmat(b, mu_o), 1e-6 * (1.0 + 1e-9));
      }
      EXPECT_GT(fbtmat(b - 0.001 * (1.0 + 1e-9), mu_o), 1e-6);
      EXPECT_LE(b, 1e-14);
    } else {
      EXPECT_NEAR(b, 0.0, 1e-14);
    }
  }
}

// With the sea surface as the bottom of the column only the air-side
// reflection is built.
TEST_F(RoughSeaMatrices, OpaqueSeaSurfaceBuildsReflectionOnly) {
  make_scene(5.0, 3, 3, 2);
  rt::ocean_no_tran = 1;
  build_stream_matrices();
  EXPECT_TRUE(rt::fres_refla.allocated());
  EXPECT_TRUE(rt::shdwxja.allocated());
  for (const FArray<Matrix44, 3>* a : {&rt::fres_trana, &rt::fres_reflo, &rt::fres_trano})
    EXPECT_FALSE(a->allocated()) << a->name();
  EXPECT_FALSE(rt::shdwxjo.allocated());
}

// Integral over the incident cosines [lo, hi] of one hemisphere of the
// kernel into a fixed outgoing direction at relative azimuth phi, on a fine
// composite rule in the zenith angle, independent of the matrices' own rule.
template <class Kernel>
Matrix44 incident_integral(double lo, double hi, double sign, const Kernel& kernel) {
  const double t1 = sign < 0.0 ? std::acos(-lo) : std::acos(hi);
  const double t2 = sign < 0.0 ? std::acos(-hi) : std::acos(lo);
  std::vector<double> th, wth;
  composite_gauss(t1, t2, 200, 10, th, wth);
  Matrix44 sum, k;
  for (size_t a = 0; a < th.size(); ++a) {
    kernel(sign * std::cos(th[a]), k);
    for (int e = 0; e < 16; ++e) sum.a[e] += wth[a] * std::sin(th[a]) * k.a[e];
  }
  return sum;
}

// The Fourier components synthesised over the azimuth give back the kernel
// between the nodes, in every kept element, for each family (the water-side
// pair beyond the critical angle brings in the V couplings). U = 10 m/s keeps
// the peaks wide enough for 30 orders. A transmission matrix is a
// product-integration weight of its sub-grid node, so for the transmissions
// the weighted sum over a column's nodes, synthesised, is compared with the
// kernel integrated over the column's incident cosines: it is what an
// isotropic field transmits in that azimuth; likewise for the water-side
// reflection, whose matrices are weights of the stream quadrature.
TEST_F(RoughSeaMatrices, SynthesisReproducesKernel) {
  make_scene(10.0, 2, 2, 30);
  // Chosen cosines: air down -0.5, air up 0.6 and 0.99; water up 0.3 (beyond
  // the critical angle), water down -0.8 and -0.995.
  rt::xja(2) = -0.5;
  rt::xja(5) = 0.6;
  rt::xja(4) = 0.99;
  rt::xjo(2) = -0.8;
  rt::xjo(3) = -0.995;
  rt::xjo(4) = 0.95;
  rt::xjo(5) = 0.3;
  build_stream_matrices();
  const int ha = rt::nqdad2, ho = rt::nqdod2, no = rt::nquado;
  // Column sums of the transmissions, weight times matrix, in arrays of the
  // same layout (one column).
  FArray<Matrix44, 3> trana_sum("trana column"), trano_sum("trano column");
  trana_sum.allocate(Dim(1), Dim(1, ho), Dim(0, 30));
  trano_sum.allocate(Dim(1), Dim(ha + 1, rt::nquada), Dim(0, 30));
  for (int m = 0; m <= 30; ++m) {
    for (int j = 1; j <= ho; ++j)
      for (int i = 1; i <= ha; ++i)
        for (int e = 0; e < 16; ++e)
          trana_sum(1, j, m).a[e] += rt::wtat(i, j) * rt::fres_trana(i, j, m).a[e];
    for (int j = ha + 1; j <= rt::nquada; ++j)
      for (int k = ho + 1; k <= no; ++k)
        for (int e = 0; e < 16; ++e)
          trano_sum(1, j, m).a[e] += rt::wtot(k, j) * rt::fres_trano(k, j, m).a[e];
  }
  // The air range of the water stream -0.995 and the water range [mu / n, 1]
  // of the air stream 0.99.
  const double a_lo = -1.0;
  double a_hi = -std::sqrt(1.0 - std::pow(n_water * std::sqrt(1.0 - 0.995 * 0.995), 2));
  while (a_hi + 0.001 <= 0.0 && fbtmat(a_hi + 0.001, -0.995) > 1e-6) a_hi += 0.001;
  a_hi += 0.001;
  const double nrel_im = -0.0;
  // The water-side pair beyond the critical angle has the kink of the onset
  // of total reflection in its kernel, so its series converges slowly.
  struct Family {
    const FArray<Matrix44, 3>* a;
    int i, j;
    bool all16;
    double tol;
  };
  // The water-side reflection is product-integrated on the stream
  // quadrature, each stream over its side of the critical cosine: weight
  // times matrix of the stream 0.95 is the kernel integrated over the
  // incident cosines [mu_c, 1], that of the stream 0.3 over [0, mu_c].
  const double mu_c = std::sqrt(1.0 - 1.0 / (n_water * n_water));
  FArray<Matrix44, 3> reflo_w("reflo weighted");
  reflo_w.allocate(Dim(4, 5), Dim(2, 2), Dim(0, 30));
  for (int k = 4; k <= 5; ++k)
    for (int m = 0; m <= 30; ++m)
      for (int e = 0; e < 16; ++e) reflo_w(k, 2, m).a[e] = rt::wto(k) * rt::fres_reflo(k, 2, m).a[e];
  const Family fams[] = {{&rt::fres_refla, 2, 5, false, 5e-9},
                         {&trana_sum, 1, 3, false, 1e-7},
                         {&reflo_w, 4, 2, true, 1e-7},
                         {&reflo_w, 5, 2, true, 1e-4},
                         {&trano_sum, 1, 4, false, 1e-7}};
  for (const Family& f : fams) {
    SCOPED_TRACE(f.a->name() + " " + std::to_string(f.i));
    double peak = 0.0;
    for (double phi : {0.0, 0.37, 1.3, -2.2, 3.0}) {
      Matrix44 k;
      if (f.a == &rt::fres_refla) {
        brdm_ocean(rt::xja(2), 0.0, rt::xja(5), phi, rt::nwre, rt::nwim, k);
      } else if (f.a == &trana_sum) {
        k = incident_integral(a_lo, a_hi, -1.0, [&](double mu, Matrix44& kk) {
          btdm_at_ocean(mu, 0.0, rt::xjo(3), phi, rt::nwre, rt::nwim, kk);
        });
      } else if (f.a == &reflo_w) {
        k = incident_integral(f.i == 4 ? mu_c : 0.0, f.i == 4 ? 1.0 : mu_c, 1.0,
                              [&](double mu, Matrix44& kk) {
                                brdm_ocean(mu, 0.0, rt::xjo(2), phi, rt::nrelre, nrel_im, kk);
                              });
      } else {
        k = incident_integral(0.99 / n_water, 1.0, 1.0, [&](double mu, Matrix44& kk) {
          btdm_ot_ocean(mu, 0.0, rt::xja(4), phi, rt::nrelre, nrel_im, kk);
        });
      }
      if (phi == 0.0) peak = max_abs(k);
      ASSERT_GT(peak, 0.0);
      const Matrix44 syn = synthesis(*f.a, f.i, f.j, phi, f.all16);
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) {
          const bool kept = f.all16 || (r != 4 && c != 4) || (r == 4 && c == 4);
          if (!kept) continue;
          EXPECT_NEAR(syn(r, c), k(r, c), f.tol * peak) << phi << " " << r << "," << c;
        }
    }
  }
  double v = 0.0;
  for (int m = 0; m <= 30; ++m) v = std::max(v, std::fabs(rt::fres_reflo(5, 2, m)(3, 4)));
  EXPECT_GT(v, 1e-3);
}

// The azimuth rule of the reflection from mu_in into mu_out as the header of
// the interface matrices gives it: 100 Gauss nodes on [-phi_max, phi_max],
// phi_max where the slope factor exp(N (cos phi - 1)) falls to 1e-20 of its
// peak (pi where it never does), N = 2 sin(theta_in) sin(theta_out) /
// (sigma^2 (mu_out - mu_in)^2).
struct AzimuthRule {
  bool full = true;
  double phi[100], w[100];
};
AzimuthRule reflection_rule(double mu_in, double mu_out) {
  constexpr double ln_1e20 = 46.051701859880914;
  const double d = mu_out - mu_in;
  const double n = 2.0 * std::sqrt(1.0 - mu_in * mu_in) * std::sqrt(1.0 - mu_out * mu_out) /
                   (rt::sigmasq * (d * d));
  AzimuthRule r;
  r.full = !(n > 0.5 * ln_1e20);
  const double phi_max = r.full ? pi : std::acos(1.0 - ln_1e20 / n);
  double x[100], v[100];
  gauss_legendre(-1.0, 1.0, x, v, 100);
  for (int q = 0; q < 100; ++q) {
    r.phi[q] = phi_max * x[q];
    r.w[q] = phi_max * v[q];
  }
  return r;
}

// Whether element e (storage order of Matrix44, column-major) of the air-side
// reflection is formed with cos(m phi) (+1), sin(m phi) (-1) or kept zero
// (0): the six elements that couple V with I, Q or U are zero above the sea.
int reflection_harmonic(int e) {
  const int r = e % 4 + 1, c = e / 4 + 1;
  if ((r == 4) != (c == 4)) return 0;
  return (r >= 3) != (c >= 3) ? -1 : 1;
}

// The Fourier components of the air-side reflection against the one-by-one
// form (1 / 2 pi) sum_q w_q K(phi_q) cos(m phi_q) (sin for the sine set) over
// all 100 nodes of the pair's rule, each kernel evaluated alone, at a few
// orders: pairs of full and of narrow windows (with the vertical streams,
// steep, grazing), every element. The tables evaluate the kernel on the nodes
// at phi > 0 only and double them, and form the harmonics by angle addition
// over narrow windows; either way each component is the sum to rounding.
TEST_F(RoughSeaMatrices, ReflectionComponentsEqualTheOneByOneForm) {
  make_scene(7.0, 2, 2, 24);
  rt::ocean_no_tran = 1;
  rt::xja(2) = -0.08;
  rt::xja(3) = -0.55;
  rt::xja(4) = 0.45;
  rt::xja(5) = 0.12;
  build_stream_matrices();
  int full = 0, narrow = 0;
  for (int i = 1; i <= rt::nqdad2; ++i)
    for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) {
      const double mu_in = rt::xja(i), mu_out = rt::xja(j);
      const AzimuthRule rule = reflection_rule(mu_in, mu_out);
      (rule.full ? full : narrow) += 1;
      Matrix44 k[100];
      for (int q = 0; q < 100; ++q) brdm_ocean(mu_in, 0.0, mu_out, rule.phi[q], rt::nwre, rt::nwim, k[q]);
      for (int m : {0, 1, 2, 7, 24}) {
        SCOPED_TRACE("pair " + std::to_string(mu_in) + " -> " + std::to_string(mu_out) + ", order " +
                     std::to_string(m));
        Matrix44 want;
        double size = 0.0;  // sum of |w K| of the largest element
        for (int e = 0; e < 16; ++e) {
          double sum = 0.0, abs_sum = 0.0;
          for (int q = 0; q < 100; ++q) {
            const int h = reflection_harmonic(e);
            const double harmonic = h > 0 ? std::cos(m * rule.phi[q]) : h < 0 ? std::sin(m * rule.phi[q]) : 0.0;
            sum += rule.w[q] * k[q].a[e] * harmonic;
            abs_sum += std::fabs(rule.w[q] * k[q].a[e]);
          }
          want.a[e] = sum / (2.0 * pi);
          size = std::max(size, abs_sum / (2.0 * pi));
        }
        ASSERT_GT(size, 0.0);
        const Matrix44& got = rt::fres_refla(i, j, m);
        for (int e = 0; e < 16; ++e) {
          if (reflection_harmonic(e) == 0) {
            EXPECT_EQ(got.a[e], 0.0) << "element " << e;
          } else {
            EXPECT_NEAR(got.a[e], want.a[e], 1e-13 * size) << "element " << e;
          }
        }
      }
    }
  EXPECT_EQ(full, 5);  // the pairs with a vertical stream
  EXPECT_EQ(narrow, 4);
}

// The harmonics cos(m phi), sin(m phi) of a pair whose azimuth window is
// narrower than the circle are formed by angle addition from order m - 1 and
// anew by the library functions every few orders, so that they stay within
// a few units of 1e-16 of std::cos(m phi), std::sin(m phi) at the same node
// azimuth phi. The components of 128 orders of four such pairs (steep and
// grazing) are summed here as the tables sum them (each node's kernel at
// phi > 0 times twice its weight over 2 pi times the harmonic, added node by
// node in increasing azimuth) but with std::cos and std::sin of the same
// rounded argument m phi:
// - every component differs from that sum by at most 1.3e-15 of the sum of
//   |weight x kernel| over the nodes: 4e-16 for the harmonics and four units
//   of the last place of that sum for the additions they feed (angle
//   addition alone for 128 orders reaches 3e-15);
// - at least one order in every eight gives every component to the bit, the
//   harmonics being then the library's own.
TEST_F(RoughSeaMatrices, HarmonicsOfANarrowWindowStayWithinTheirBound) {
  constexpr int mmax = 128;
  make_scene(7.0, 2, 2, mmax);
  rt::ocean_no_tran = 1;
  rt::xja(2) = -0.08;
  rt::xja(3) = -0.55;
  rt::xja(4) = 0.45;
  rt::xja(5) = 0.12;
  build_stream_matrices();
  std::vector<bool> exact(mmax + 1, true);  // every component of the order to the bit
  for (int i = 2; i <= rt::nqdad2; ++i)
    for (int j = rt::nqdad2 + 1; j < rt::nquada; ++j) {
      const double mu_in = rt::xja(i), mu_out = rt::xja(j);
      const AzimuthRule rule = reflection_rule(mu_in, mu_out);
      ASSERT_FALSE(rule.full) << mu_in << " -> " << mu_out;
      Matrix44 k[100];
      double w[100];
      for (int q = 50; q < 100; ++q) {
        brdm_ocean(mu_in, 0.0, mu_out, rule.phi[q], rt::nwre, rt::nwim, k[q]);
        w[q] = 2.0 * (rule.w[q] / (2.0 * pi));
      }
      for (int m = 0; m <= mmax; ++m) {
        const double dm = static_cast<double>(m);
        for (int e = 0; e < 16; ++e) {
          const int h = reflection_harmonic(e);
          if (h == 0) continue;
          double sum = 0.0, abs_sum = 0.0;
          for (int q = 50; q < 100; ++q) {
            const double harmonic = m == 0 ? (h > 0 ? 1.0 : 0.0)
                                    : h > 0 ? std::cos(dm * rule.phi[q])
                                            : std::sin(dm * rule.phi[q]);
            sum += (w[q] * harmonic) * k[q].a[e];
            abs_sum += std::fabs(w[q] * k[q].a[e]);
          }
          const double got = rt::fres_refla(i, j, m).a[e];
          EXPECT_LE(std::fabs(got - sum), 1.3e-15 * abs_sum)
              << mu_in << " -> " << mu_out << ", order " << m << ", element " << e;
          if (got != sum) exact[static_cast<std::size_t>(m)] = false;
        }
      }
    }
  for (int m0 = 1; m0 + 7 <= mmax; m0 += 8)
    EXPECT_TRUE(std::find(exact.begin() + m0, exact.begin() + m0 + 8, true) != exact.begin() + m0 + 8)
        << "no order of " << m0 << " to " << m0 + 7 << " gives the library's harmonics";
}

// The streams' flux of a direct-beam reflection given by its matrices at
// the up-going streams (stream j at index j - nqdad2 - 1), summed as the
// rescaling to the glint's facets sums it, and the factor of that rescaling.
template <class Matrix>
double facets_over_streams(double mu0, Matrix at) {
  double flux = 0.0;
  for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) flux += rt::wta(j) * rt::xja(j) * at(j)(1, 1);
  return vrt::glint_facet_flux(vrt::glint_facets(mu0)) / (2.0 * flux);
}

// The direct-beam reflection with the sun on a stream is that stream's
// reflection matrix, bit for bit, times the one factor that makes the
// streams carry the flux of the glint's facets.
TEST_F(RoughSeaMatrices, DirectBeamReflectionEqualsStreamMatrix) {
  make_scene(4.0, 4, 4, 5);
  build_stream_matrices();
  for (int i : {1, 3}) {
    const double mu0 = rt::xja(i);
    rt::sfres_refla.release_if_allocated();
    rt::sfres_trana.release_if_allocated();
    rt::xjso.release_if_allocated();
    rt::wtso.release_if_allocated();
    rt::spmo.release_if_allocated();
    rt::nquadso = rt::nquado;
    xjsoallo_rough(mu0, 1);
    calshkw(mu0);
    const double factor =
        facets_over_streams(mu0, [&](int j) { return rt::fres_refla(i, j, 0); });
    EXPECT_GT(std::fabs(factor - 1.0), 1e-6) << i;  // the rescaling acts
    for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j)
      for (int m = 0; m <= rt::maxmord; ++m)
        for (int e = 0; e < 16; ++e)
          EXPECT_EQ(rt::sfres_refla(j, m).a[e], rt::fres_refla(i, j, m).a[e] * factor)
              << i << " " << j << " " << m << " " << e;
  }
}

// The direct beam's reflection at any up-going cosine, which the glint
// check weighs on its fine rule, is at the cosine of a stream that stream's
// direct-beam matrix, bit for bit, over a calm and a rough sea, up to the
// one factor that makes the streams carry the flux of the glint's facets.
TEST_F(RoughSeaMatrices, DirectBeamReflectionAtAStreamIsItsStreamMatrix) {
  for (const double wind : {0.5, 7.0}) {
    rt::reset();
    make_scene(wind, 8, 4, 5);
    const double mu0 = -std::cos(30.0 * deg);
    rt::nquadso = rt::nquado;
    xjsoallo_rough(mu0, 1);
    calshkw(mu0);
    std::vector<std::vector<vrt::Matrix44>> at(static_cast<std::size_t>(rt::nquada + 1));
    for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) {
      vrt::direct_beam_reflection_at(mu0, rt::xja(j), at[static_cast<std::size_t>(j)]);
      ASSERT_EQ(at[static_cast<std::size_t>(j)].size(), static_cast<std::size_t>(rt::maxmord + 1));
    }
    const double factor =
        facets_over_streams(mu0, [&](int j) { return at[static_cast<std::size_t>(j)][0]; });
    // The calm sea's glint is narrower than the streams' spacing: the
    // rescaling acts there by more than a per cent.
    if (wind == 0.5) EXPECT_GT(std::fabs(factor - 1.0), 1e-2);
    for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j)
      for (int m = 0; m <= rt::maxmord; ++m)
        for (int e = 0; e < 16; ++e)
          EXPECT_EQ(at[static_cast<std::size_t>(j)][static_cast<std::size_t>(m)].a[e] * factor,
                    rt::sfres_refla(j, m).a[e])
              << wind << " m/s, stream " << j << ", order " << m << ", element " << e;
  }
}

// Reflectance and transmittance of the direct beam through the readers'
// contract: 2 sum_j wta_j mu_j R_j0(1,1) / |mu0| over the up-going streams and
// 2 sum_k wtso_k |xjso_k| T_k0(1,1) / |mu0| over the in-water directions. They
// add up to 1 as the kernels do, and the polarisation they carry tends to
// that of the flat surface as the wind falls to the flat-sea threshold.
struct DirectBeam {
  double r, t, rq, tq;
};
DirectBeam direct_beam_balance(double u, double theta) {
  rt::reset();
  make_scene(u, 48, 4, 0, 64);
  const double mu0 = -std::cos(theta * deg);
  xjsoallo_rough(mu0, 1);
  calshkw(mu0);
  DirectBeam d{0.0, 0.0, 0.0, 0.0};
  for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) {
    d.r += 2.0 * rt::wta(j) * rt::xja(j) * rt::sfres_refla(j, 0)(1, 1);
    d.rq += 2.0 * rt::wta(j) * rt::xja(j) * rt::sfres_refla(j, 0)(2, 1);
  }
  for (int k = 1; k <= rt::nquadso; ++k) {
    d.t += 2.0 * rt::wtso(k) * std::fabs(rt::xjso(k)) * rt::sfres_trana(k, 0)(1, 1);
    d.tq += 2.0 * rt::wtso(k) * std::fabs(rt::xjso(k)) * rt::sfres_trana(k, 0)(2, 1);
  }
  const double a = std::fabs(mu0);
  return {d.r / a, d.t / a, d.rq / a, d.tq / a};
}

TEST_F(RoughSeaMatrices, DirectBeamEnergyAndFlatLimit) {
  for (double u : {2.0, 10.0})
    for (double theta : {20.0, 30.0}) {
      SCOPED_TRACE("U = " + std::to_string(u) + ", theta = " + std::to_string(theta));
      const DirectBeam d = direct_beam_balance(u, theta);
      EXPECT_NEAR(d.r + d.t, 1.0, 1e-4);
    }
  const double theta = 50.0;
  Matrix44 rf, tf;
  frsnl_r2(n_water, 0.0, theta * deg, rf);
  frsnl_t2(n_water, 0.0, theta * deg, tf);
  double last_r = 1.0, last_q = 1.0;
  for (double u : {10.0, 5.0, 2.0, 0.5}) {
    SCOPED_TRACE(u);
    const DirectBeam d = direct_beam_balance(u, theta);
    const double dr = std::fabs(d.r - rf(1, 1));
    const double dq = std::fabs(d.rq - rf(1, 2));
    EXPECT_LT(dr, last_r);
    EXPECT_LT(dq, last_q);
    last_r = dr;
    last_q = dq;
    if (u == 0.5) {
      EXPECT_NEAR(d.t, tf(1, 1), 0.005 * tf(1, 1));
      EXPECT_NEAR(d.tq, tf(1, 2), 0.03 * tf(1, 2));
    }
  }
  EXPECT_LT(last_r, 0.02 * rf(1, 1));
  EXPECT_LT(last_q, 0.02 * std::fabs(rf(1, 2)));
}

// Total reflection below the surface: the V-U coupling of the water-side
// reflection is the limit of a slightly absorbing water, whatever the sign
// of a zero imaginary part of the inverse index.
TEST_F(RoughSeaMatrices, TotalReflectionBranchIgnoresSignedZero) {
  auto reflo_at = [](double nwim, double nrelim_override, bool override_im) {
    rt::reset();
    make_scene(5.0, 2, 3, 2);
    set_rough_sea(5.0, n_water, nwim);
    if (override_im) rt::nrelim = nrelim_override;
    build_stream_matrices();
    std::vector<double> v;
    for (int k = rt::nqdod2 + 1; k <= rt::nquado; ++k)
      for (int i = 1; i <= rt::nqdod2; ++i)
        for (int m = 0; m <= 2; ++m)
          for (double e : rt::fres_reflo(k, i, m).a) v.push_back(e);
    return v;
  };
  const std::vector<double> absorbing = reflo_at(1e-12, 0.0, false);
  const std::vector<double> minus_zero = reflo_at(0.0, -0.0, true);
  const std::vector<double> plus_zero = reflo_at(0.0, 0.0, true);
  ASSERT_EQ(absorbing.size(), plus_zero.size());
  double v_max = 0.0;
  for (size_t q = 0; q < absorbing.size(); ++q) {
    EXPECT_NEAR(plus_zero[q], absorbing[q], 1e-8 * (1.0 + std::fabs(absorbing[q]))) << q;
    EXPECT_EQ(plus_zero[q], minus_zero[q]) << q;
    v_max = std::max(v_max, std::fabs(absorbing[q]));
  }
  // Elements (4,3) exist: the test sees the coupling.
  double v43 = 0.0;
  for (size_t q = 3 + 2 * 4; q < absorbing.size(); q += 16) v43 = std::max(v43, std::fabs(absorbing[q]));
  EXPECT_GT(v43, 1e-2);
}

// The in-water directions of the refracted direct beam: Gauss nodes on
// [L, 0], L at or below the Snell cosine (within the 0.001 step of the
// scan) where the in-plane slope factor of the refracting facet is still at
// least 1e-6; the sun in the zenith spreads it over [-1, 0].
TEST_F(RoughSeaMatrices, RefractedBeamDirections) {
  for (double theta : {0.0, 30.0, 70.0}) {
    SCOPED_TRACE(theta);
    rt::reset();
    make_scene(2.0, 3, 3, 1, 12);
    const double mu0 = -std::cos(theta * deg);
    xjsoallo_rough(mu0, 1);
    ASSERT_EQ(rt::nquadso, 12);
    EXPECT_EQ(rt::spmo.extent(1), 12);
    EXPECT_EQ(rt::spmo.extent(2), rt::nquado);
    EXPECT_FALSE(rt::sfres_trana.allocated());
    double width = 0.0;
    for (int k = 1; k <= 12; ++k) {
      width += rt::wtso(k);
      EXPECT_LT(rt::xjso(k), 0.0);
      if (k > 1) {
        EXPECT_GT(rt::xjso(k), rt::xjso(k - 1));
      }
    }
    const double lower = -width;
    const double snell = -std::sqrt(1.0 - std::pow(std::sin(theta * deg) / n_water, 2));
    if (theta == 0.0) {
      EXPECT_NEAR(lower, -1.0, 1e-14);
    } else {
      EXPECT_LE(lower, snell + 0.001);
      EXPECT_GE(fbtmat(mu0, lower), 1e-6 * (1.0 - 1e-9));
      EXPECT_LT(fbtmat(mu0, lower - 0.001 * (1.0 + 1e-9)), 1e-6);
    }
    calshkw(mu0);
    EXPECT_TRUE(rt::sfres_trana.allocated());
    EXPECT_EQ(rt::sfres_trana.extent(1), 12);
    EXPECT_EQ(rt::sfres_refla.lbound(1), rt::nqdad2 + 1);
  }
  // The opaque sea surface has no transmission.
  rt::reset();
  make_scene(2.0, 3, 3, 1, 12);
  rt::ocean_no_tran = 1;
  rt::nquadso = 12;
  calshkw(-0.8);
  EXPECT_TRUE(rt::sfres_refla.allocated());
  EXPECT_FALSE(rt::sfres_trana.allocated());
}

// The two quadratures of the refracted direct beam carry the transmitted
// flux of the kernel, sum of w K(1,1) |mu| / (pi |mu0|) over their nodes:
// the fine rule and the core rule agree to 2e-4, and both agree with the
// transmission of the kernel integrated over the whole lower hemisphere
// (hemispherical), from calm to strong wind, high to low sun and for the
// water indices of the visible bands. Under a low sun and a strong wind the
// in-plane slope factor rises again towards the horizon, so that the beam's
// significant cosines fall into two ranges; a single rule spread over both
// loses a tenth of the flux there (15 m/s, 60 degrees, n = 1.3385).
TEST_F(RoughSeaMatrices, RefractedBeamRulesCarryTheTransmittedFlux) {
  int cases = 0;
  for (double u : {0.5, 2.0, 5.0, 15.0})
    for (double theta : {0.0, 30.0, 60.0, 75.0})
      for (double n : {1.34, 1.3385}) {
        SCOPED_TRACE("wind " + std::to_string(u) + " sun " + std::to_string(theta) + " n " +
                     std::to_string(n));
        rt::reset();
        set_rough_sea(u, n);
        const double mu0 = -std::cos(theta * deg);
        auto flux = [&](const std::vector<RefractedBeamNode>& nodes) {
          double t = 0.0;
          for (const RefractedBeamNode& node : nodes) t += node.w * node.k(1, 1) * std::fabs(node.mu);
          return t / (pi * std::fabs(mu0));
        };
        std::vector<RefractedBeamNode> fine, core;
        refracted_beam_rule(mu0, fine);
        refracted_beam_core_rule(mu0, core);
        ASSERT_FALSE(core.empty());
        EXPECT_LT(core.size(), 500u);
        const double tf = flux(fine), tc = flux(core);
        EXPECT_NEAR(tc, tf, 2e-4 * tf);
        if (u >= 5.0) {
          // The fixed rule of hemispherical resolves the beam from 5 m/s on.
          EXPECT_NEAR(tf, hemispherical(mu0, false).t, 2e-3);
        }
        ++cases;
      }
  EXPECT_EQ(cases, 32);
}

// A single in-water direction of the direct beam carries the Fresnel
// transmission, not the reflection: with it the beam's energy is
// 1 - R in every order.
TEST_F(RoughSeaMatrices, SingleRefractedDirectionHoldsFresnelTransmission) {
  make_scene(2.0, 3, 3, 4);
  const double mu0 = -std::cos(40.0 * deg);
  xjso_single_direction(mu0);
  EXPECT_EQ(rt::nquadso, 1);
  EXPECT_EQ(rt::wtso(1), 1.0);
  EXPECT_NEAR(rt::xjso(1), -std::sqrt(1.0 - std::pow(std::sin(40.0 * deg) / n_water, 2)), 1e-15);
  Matrix44 r;
  frsnl_r2(n_water, 0.0, 40.0 * deg, r);
  ASSERT_EQ(rt::sfres_trana.ubound(2), 4);
  for (int m = 0; m <= 4; ++m) {
    EXPECT_NEAR(rt::sfres_trana(1, m)(1, 1), 1.0 - r(1, 1), 1e-14);
    EXPECT_NEAR(rt::sfres_trana(1, m)(1, 2), -r(1, 2), 1e-14);
  }
  EXPECT_FATAL(xjso_single_direction(mu0), "Attempting to allocate already allocated variable 'xjso'");
}

}  // namespace

