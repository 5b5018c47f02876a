// Analytic azimuth expansion of the rough-sea interface matrices: the surface
// expansion coefficients, their file, the Bessel-series product against the
// azimuthal quadrature, and the direct-beam counterpart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "surface/azimuth_expansion.hpp"
#include "surface/glint_facets.hpp"
#include "foundation/bessel.hpp"
#include "state/gsf_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

class AzimuthExpansion : public ::testing::Test {
 protected:
  void SetUp() override { rt::reset(); }
  void TearDown() override { rt::reset(); }
};

struct Snapshot {
  std::vector<Matrix44> refla, trana, trano, reflo;
};

Snapshot snapshot() {
  Snapshot s;
  auto grab = [](const FArray<Matrix44, 3>& a) {
    return std::vector<Matrix44>(a.data(), a.data() + a.size());
  };
  s.refla = grab(rt::fres_refla);
  if (rt::fres_trana.allocated()) {
    s.trana = grab(rt::fres_trana);
    s.trano = grab(rt::fres_trano);
    s.reflo = grab(rt::fres_reflo);
  }
  return s;
}

// The stream matrices of a scene by the quadrature (expansion order 0 means
// the road is off) or by the expansion with coefficients up to lmax.
void build(double u, int g_air, int g_water, int maxm, int lmax) {
  rt::reset();
  test::make_rough_sea_scene(u, g_air, g_water, maxm);
  rt::rad_map = 0;
  rt::maxlord = std::max(maxm, 2);
  if (lmax > 0) {
    rt::osfrexp = 1;
    surface_expansion_coefficients(lmax);
    rt::maxsord = lmax;
    rt::maxkord = maxm + lmax;
  }
  xjatallo();
  xjotallo();
  getdml(0, nullptr, 0, nullptr);
  calhkw();
}

// Position of element (i, j, m) of a (lo1:hi1, lo2:hi2, 0:top) array in its
// storage, for the snapshots.
size_t at(const FArray<Matrix44, 3>& a, int i, int j, int m) {
  const long n1 = a.ubound(1) - a.lbound(1) + 1, n2 = a.ubound(2) - a.lbound(2) + 1;
  return static_cast<size_t>((i - a.lbound(1)) + n1 * ((j - a.lbound(2)) + n2 * m));
}

// The product with the Bessel series reproduces the azimuthal quadrature of
// every pair that takes it, in all sixteen elements and every order; the
// near-grazing pairs keep the quadrature exactly, and so does the water-side
// reflection. The transmission remainder has a kink at the edge of the
// refraction cone (x = 1/n), so its series converges algebraically: with 320
// orders it is good to about 1e-6 of the largest intensity element.
TEST_F(AzimuthExpansion, ProductReproducesTheQuadrature) {
  const int maxm = 8, lmax = 320;
  for (double u : {10.0, 6.0}) {
    SCOPED_TRACE("U = " + std::to_string(u));
    build(u, 4, 4, maxm, 0);
    const Snapshot q = snapshot();
    build(u, 4, 4, maxm, lmax);
    const FArray<Matrix44, 3>* fams[] = {&rt::fres_refla, &rt::fres_trana, &rt::fres_trano};
    const std::vector<Matrix44>* quad[] = {&q.refla, &q.trana, &q.trano};
    const ExpansionFamily kinds[] = {ExpansionFamily::air_reflection, ExpansionFamily::air_to_water,
                                     ExpansionFamily::water_to_air};
    // At U = 6 the quadrature of the air-side reflection is itself good to
    // about 2e-8 only (the product follows a fine integration far closer).
    const double tol[] = {5e-8, 3e-6, 3e-6};
    int kept = 0, taken = 0;
    for (int f = 0; f < 3; ++f) {
      SCOPED_TRACE("family " + std::to_string(f));
      const FArray<Matrix44, 3>& a = *fams[f];
      // The quadrature arrays hold orders 0..maxm only, with the same pair
      // layout.
      auto quad_at = [&](int i, int j, int m) -> const Matrix44& {
        const long n1 = a.ubound(1) - a.lbound(1) + 1, n2 = a.ubound(2) - a.lbound(2) + 1;
        return (*quad[f])[static_cast<size_t>((i - a.lbound(1)) + n1 * ((j - a.lbound(2)) + n2 * m))];
      };
      double scale = 0.0;
      for (int i = static_cast<int>(a.lbound(1)); i <= a.ubound(1); ++i)
        for (int j = static_cast<int>(a.lbound(2)); j <= a.ubound(2); ++j)
          scale = std::max(scale, std::fabs(quad_at(i, j, 0)(1, 1)));
      for (int i = static_cast<int>(a.lbound(1)); i <= a.ubound(1); ++i)
        for (int j = static_cast<int>(a.lbound(2)); j <= a.ubound(2); ++j) {
          const bool product = expansion_takes_pair(kinds[f], i, j);
          (product ? taken : kept) += 1;
          // A near-grazing reflection pair keeps its quadrature bit for bit;
          // the transmissions are compared throughout (the near-grazing
          // rule applies to the incident cosine of each kernel evaluation).
          for (int m = 0; m <= maxm; ++m) {
            const Matrix44& now = a(i, j, m);
            const Matrix44& ref = quad_at(i, j, m);
            for (int e = 0; e < 16; ++e) {
              if (product || f != 0)
                EXPECT_NEAR(now.a[e], ref.a[e], tol[f] * scale) << i << " " << j << " " << m << " " << e;
              else
                ASSERT_EQ(now.a[e], ref.a[e]) << i << " " << j << " " << m << " " << e;
            }
          }
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(taken, 50);
    for (size_t k = 0; k < q.reflo.size(); ++k)
      for (int e = 0; e < 16; ++e) ASSERT_EQ(rt::fres_reflo.data()[k].a[e], q.reflo[k].a[e]);
  }
}

// Order-m Fourier component of a kernel over the whole circle by a fine
// composite Gauss rule.
template <class K>
Matrix44 fine_component(const K& kernel, int m) {
  constexpr double pi = 3.141592653589793;
  constexpr int panels = 1000, points = 16;
  Matrix44 acc;
  std::vector<double> x(points), w(points);
  for (int p = 0; p < panels; ++p) {
    gauss_legendre(-pi + 2.0 * pi * p / panels, -pi + 2.0 * pi * (p + 1) / panels, x.data(),
                   w.data(), points);
    for (int q = 0; q < points; ++q) {
      Matrix44 k;
      kernel(x[static_cast<size_t>(q)], k);
      const double c = std::cos(m * x[static_cast<size_t>(q)]) * w[static_cast<size_t>(q)] / (2.0 * pi);
      const double sn = std::sin(m * x[static_cast<size_t>(q)]) * w[static_cast<size_t>(q)] / (2.0 * pi);
      for (int r = 1; r <= 4; ++r)
        for (int cc = 1; cc <= 4; ++cc) {
          const bool sine = (r <= 2 && cc >= 3) || (r >= 3 && cc <= 2);
          acc(r, cc) += (sine ? sn : c) * k(r, cc);
        }
    }
  }
  return acc;
}

// Over a calm sea the glint of a pair is far narrower than the azimuth
// window of the quadrature; the product needs no azimuth nodes and follows a
// fine integration of the kernel to rounding level.
TEST_F(AzimuthExpansion, ResolvesTheNarrowGlintOfACalmSea) {
  const int maxm = 8;
  build(0.6, 4, 4, maxm, 96);
  double worst = 0.0, scale = 0.0;
  for (int i : {2, 3, 4})
    for (int j : {7, 8, 9}) {
      ASSERT_TRUE(expansion_takes_pair(ExpansionFamily::air_reflection, i, j));
      const double mu_in = rt::xja(i), mu_out = rt::xja(j);
      for (int m : {0, 3, 8}) {
        const Matrix44 ref = fine_component(
            [&](double phi, Matrix44& k) { brdm_ocean(mu_in, 0.0, mu_out, phi, rt::nwre, rt::nwim, k); }, m);
        for (int e = 0; e < 16; ++e) worst = std::max(worst, std::fabs(rt::fres_refla(i, j, m).a[e] - ref.a[e]));
        scale = std::max(scale, std::fabs(ref(1, 1)));
      }
    }
  EXPECT_LT(worst, 2e-8 * scale);
}

// A pair with a vertical direction has N = 0: its Bessel table is E_0 alone,
// so the product is the surface part times one number, E_0 F_m for every
// order m >= 1 and element, E_0 F_0 in the cosine elements of order 0 and
// zero in its sine elements.
TEST_F(AzimuthExpansion, VerticalPairTakesTheSurfacePartTimesOneNumber) {
  const int maxm = 6, lmax = 24;
  rt::reset();
  test::make_rough_sea_scene(7.0, 3, 3, maxm);
  rt::rad_map = 0;
  rt::maxlord = maxm;
  rt::ocean_no_tran = 1;
  rt::osfrexp = 1;
  surface_expansion_coefficients(lmax);
  rt::maxsord = lmax;
  rt::maxkord = maxm + lmax;
  getdml(0, nullptr, 0, nullptr);
  rtwvsf();
  const std::vector<Matrix44> surface(rt::fres_refla.data(), rt::fres_refla.data() + rt::fres_refla.size());
  rt::fres_refla.deallocate();
  calhkw();
  auto is_sine = [](int e) {
    const int r = e % 4 + 1, c = e / 4 + 1;
    return (r <= 2 && c >= 3) || (r >= 3 && c <= 2);
  };
  for (int j = rt::nqdad2 + 1; j <= rt::nquada; ++j) {
    const double e0 = rt::fres_refla(1, j, 0)(1, 1) / surface[at(rt::fres_refla, 1, j, 0)](1, 1);
    ASSERT_TRUE(std::isfinite(e0) && e0 > 0.0) << j;
    for (int m = 0; m <= maxm; ++m)
      for (int e = 0; e < 16; ++e) {
        const double f = surface[at(rt::fres_refla, 1, j, m)].a[e];
        const double now = rt::fres_refla(1, j, m).a[e];
        if (m == 0 && is_sine(e))
          EXPECT_EQ(now, 0.0) << j << " " << e;
        else
          EXPECT_NEAR(now, e0 * f, 1e-13 * std::fabs(e0 * f) + 1e-300) << j << " " << m << " " << e;
      }
  }
}

// The direct beam on the road: every up-going stream and in-water direction
// takes the product, which reproduces the quadrature of the reflected and
// transmitted beam in every element (the V-V element included, which takes
// the same single weighting as the stream pairs). The quadrature's
// reflection is then rescaled by one factor so that the streams carry the
// flux of the glint's facets; the product's is not, so the two agree up to
// that factor, the facets' flux over the product's stream flux.
TEST_F(AzimuthExpansion, DirectBeamProductReproducesTheQuadrature) {
  const int maxm = 6, lmax = 320;
  const double mu0 = -0.62;
  std::vector<Matrix44> refl[2], tran[2];
  double factor = 0.0;
  for (int on : {0, 1}) {
    build(8.0, 4, 4, maxm, on ? lmax : 0);
    rt::nquadso = 8;
    getsdml(mu0);
    xjsoallo_rough(mu0, 1);
    getsdmlo();
    calshkw(mu0);
    if (on) factor = glint_facet_flux(glint_facets(mu0)) / glint_stream_flux();
    for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i)
      for (int m = 0; m <= maxm; ++m) refl[on].push_back(rt::sfres_refla(i, m));
    for (int k = 1; k <= rt::nquadso; ++k)
      for (int m = 0; m <= maxm; ++m) tran[on].push_back(rt::sfres_trana(k, m));
  }
  // The rescaling acts: at 4 streams per hemisphere the streams miss the
  // facets' flux by 4e-4.
  EXPECT_GT(std::fabs(factor - 1.0), 1e-4);
  double sr = 0.0, st = 0.0;
  for (const Matrix44& a : refl[0]) sr = std::max(sr, std::fabs(a(1, 1)));
  for (const Matrix44& a : tran[0]) st = std::max(st, std::fabs(a(1, 1)));
  for (size_t k = 0; k < refl[0].size(); ++k)
    for (int e = 0; e < 16; ++e)
      EXPECT_NEAR(factor * refl[1][k].a[e], refl[0][k].a[e], 1e-10 * sr) << k << " " << e;
  for (size_t k = 0; k < tran[0].size(); ++k)
    for (int e = 0; e < 16; ++e) EXPECT_NEAR(tran[1][k].a[e], tran[0][k].a[e], 3e-6 * st) << k << " " << e;
}

// An air cosine at which no upward-facing facet joins the pair (u = mu_a -
// n mu_o below 1e-8) has an all-zero Bessel table, so its components are
// zero; a little further from the vertical facet they are not.
TEST_F(AzimuthExpansion, AirCosineAtTheVerticalFacetGivesZero) {
  const int maxm = 4, lmax = 16;
  build(7.0, 3, 3, maxm, lmax);
  // Inside the refraction cone, with the vertical-facet cosine n mu_o = -0.938.
  const double mu_o = -0.7;
  std::vector<Matrix44> comps;
  ASSERT_TRUE(expansion_takes_cosines(ExpansionFamily::air_to_water, rt::nwre * mu_o + 5e-9, mu_o));
  expansion_components(ExpansionFamily::air_to_water, rt::nwre * mu_o + 5e-9, mu_o, comps);
  for (int m = 0; m <= maxm; ++m)
    for (int e = 0; e < 16; ++e) EXPECT_EQ(comps[static_cast<size_t>(m)].a[e], 0.0) << m << " " << e;
  // The Snell cosine of mu_o.
  const double s_t = rt::nwre * std::sqrt(1.0 - mu_o * mu_o);
  expansion_components(ExpansionFamily::air_to_water, -std::sqrt(1.0 - s_t * s_t), mu_o, comps);
  EXPECT_GT(comps[0](1, 1), 0.0);
}

// The coefficient file keeps every bit, the set-up takes the highest order
// from it, and a malformed file or a missing name stops the run.
TEST_F(AzimuthExpansion, CoefficientFileRoundTripAndErrors) {
  test::set_rough_sea(5.0);
  surface_expansion_coefficients(40);
  const test::TempDir dir;
  const auto path = dir.path() / "surface_coefficients.txt";
  write_surface_coefficients(path);
  std::vector<double> before;
  for (auto* a : {&rt::wbetal, &rt::walphal, &rt::wzetal, &rt::wdeltal, &rt::wgammal, &rt::wepsilonl})
    before.insert(before.end(), a->data(), a->data() + a->size());
  release_expansion_arrays();
  rt::maxmord = 7;
  rt::surface_coefficients_file = path.string();
  surface_coefficients_setup();
  EXPECT_EQ(rt::maxsord, 40);
  EXPECT_EQ(rt::maxkord, 47);
  std::vector<double> after;
  for (auto* a : {&rt::wbetal, &rt::walphal, &rt::wzetal, &rt::wdeltal, &rt::wgammal, &rt::wepsilonl})
    after.insert(after.end(), a->data(), a->data() + a->size());
  ASSERT_EQ(after.size(), before.size());
  for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], before[k]) << k;
  release_expansion_arrays();

  const auto bad = dir.write("bad.txt", "header\n1\n1 0 1 2 3 4 5 6\n1 2 1 2 3 4 5 6\n");
  EXPECT_FATAL(read_surface_coefficients(bad),
               "ERROR READING " + bad.string() + " AT LINE 4: EXPECTED SIDE 1 ORDER 1");
  release_expansion_arrays();
  rt::surface_coefficients_file.clear();
  EXPECT_FATAL(surface_coefficients_setup(),
               "ERROR: THE ANALYTIC AZIMUTH EXPANSION NEEDS A SURFACE COEFFICIENT FILE");
}

// The components of a pair at any two cosines (not streams or nodes) follow
// a fine azimuthal integration of the kernel of the family.
TEST_F(AzimuthExpansion, ComponentsAtAnyCosinesFollowTheKernel) {
  const int maxm = 6;
  build(9.0, 2, 2, maxm, 320);
  struct Pick {
    ExpansionFamily family;
    double mu_in, mu_out;
    double tol;
  };
  const Pick picks[] = {{ExpansionFamily::air_reflection, -0.37, 0.81, 1e-10},
                        {ExpansionFamily::air_reflection, -0.93, 0.22, 1e-10},
                        {ExpansionFamily::air_to_water, -0.55, -0.83, 3e-6},
                        // Here the edge of the refraction cone (x = 1/n, at
                        // 15.6 degrees of azimuth) lies where the slope
                        // factor is still 0.17 of its peak: the kink of the
                        // transmission remainder limits its series to 2e-4.
                        {ExpansionFamily::air_to_water, -0.2, -0.78, 5e-4},
                        {ExpansionFamily::water_to_air, 0.9, 0.75, 3e-6},
                        {ExpansionFamily::water_to_air, 0.8, 0.3, 3e-6}};
  std::vector<Matrix44> comps;
  for (const Pick& p : picks) {
    SCOPED_TRACE(std::to_string(p.mu_in) + " -> " + std::to_string(p.mu_out));
    ASSERT_TRUE(expansion_takes_cosines(p.family, p.mu_in, p.mu_out));
    expansion_components(p.family, p.mu_in, p.mu_out, comps);
    ASSERT_EQ(comps.size(), static_cast<size_t>(maxm + 1));
    auto kernel = [&](double phi, Matrix44& k) {
      if (p.family == ExpansionFamily::air_reflection)
        brdm_ocean(p.mu_in, 0.0, p.mu_out, phi, rt::nwre, rt::nwim, k);
      else if (p.family == ExpansionFamily::air_to_water)
        btdm_at_ocean(p.mu_in, 0.0, p.mu_out, phi, rt::nwre, rt::nwim, k);
      else
        btdm_ot_ocean(p.mu_in, 0.0, p.mu_out, phi, rt::nrelre, -0.0, k);
    };
    const Matrix44 ref0 = fine_component(kernel, 0);
    const double scale = std::fabs(ref0(1, 1));
    ASSERT_GT(scale, 0.0);
    for (int m : {0, 1, 4, 6}) {
      const Matrix44 ref = fine_component(kernel, m);
      for (int e = 0; e < 16; ++e) {
        // The families keep ten elements; the kernel's others are not part
        // of the comparison.
        const int r = e % 4 + 1, c = e / 4 + 1;
        if ((r == 4 || c == 4) && !(r == 4 && c == 4)) continue;
        EXPECT_NEAR(comps[static_cast<size_t>(m)].a[e], ref.a[e], p.tol * scale) << m << " " << e;
      }
    }
  }
}

}  // namespace
