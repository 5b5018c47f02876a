// Fourier components of the bottom reflection laws on the atmosphere streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "surface/bottom_brdf_matrices.hpp"
#include "foundation/parallel_items.hpp"
#include "surface/land_brdf.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "surface/snow_brdf.hpp"
#include "snow_fixture.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using namespace vrt;

namespace {

constexpr double pi = 3.14159265358979323846;
const int cos_el[6][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}};
const int sin_el[4][2] = {{1, 3}, {2, 3}, {3, 1}, {3, 2}};
const int zero_el[6][2] = {{1, 4}, {2, 4}, {3, 4}, {4, 1}, {4, 2}, {4, 3}};

class BottomMatrices : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    rtutility::reset();
    snowbrdf::reset();
    rosslibrdf::reset();
  }
  // Streams of the solver: per hemisphere the vertical one (weight 0) and
  // ng Gauss nodes, from straight down to straight up.
  static void streams(int ng, int maxm, int maxs = -1) {
    using namespace rtutility;
    nqdad2 = ng + 1;
    nquada = 2 * nqdad2;
    maxmord = maxm;
    maxsord = maxs < 0 ? maxm : maxs;
    xja.allocate(nquada);
    wta.allocate(nquada);
    std::vector<double> x(ng), w(ng);
    gauss_legendre(-1.0, 0.0, x.data(), w.data(), ng);
    xja(1) = -1.0;
    for (int i = 0; i < ng; ++i) {
      xja(i + 2) = x[i];
      wta(i + 2) = w[i];
    }
    for (int i = 1; i <= nqdad2; ++i) {
      xja(nquada + 1 - i) = -xja(i);
      wta(nquada + 1 - i) = wta(i);
    }
  }
  static void rossli(double fiso, double fvol, double fgeo, double bpol) {
    rosslibrdf::frosslibrdf = 1;
    rosslibrdf::fiso = fiso;
    rosslibrdf::fvol = fvol;
    rosslibrdf::fgeo = fgeo;
    rosslibrdf::bpol = bpol;
    rtutility::nmbre = 1.5;
    rtutility::nmbim = 0.0;
  }
  static void land(double e, double nim = 0.0) {
    rtutility::pbrdf = 1;
    rtutility::pbrdfa = 0.155;
    rtutility::pbrdfk = 1.5;
    rtutility::pbrdfb = -0.5;
    rtutility::pbrdfe = e;
    rtutility::nmbre = 1.5;
    rtutility::nmbim = nim;
  }
};

}  // namespace

// A Ross-Li bottom with the isotropic weight only is a Lambertian bottom
// of albedo fiso: its BRDF is A/pi, so the stored matrix, pi |mu_i| times
// the BRDF, is A |mu_i| at m = 0 and nothing else. Through the readers'
// contract (factor 2, stream weights) it reflects the fraction A of any
// incident stream.
TEST_F(BottomMatrices, IsotropicRossLiEqualsTheLambertianBottom) {
  const double albedo = 0.3;
  streams(6, 8);
  rossli(albedo, 0.0, 0.0, 0.0);
  calpbrdf(0.55);
  const double mu0 = -0.6;
  calspbrdf(0.55, mu0);
  using rtutility::fres_refla;
  using rtutility::sfres_refla;
  for (int j = rtutility::nqdad2 + 1; j <= rtutility::nquada; ++j)
    for (int m = 0; m <= 8; ++m) {
      for (int i = 1; i <= rtutility::nqdad2; ++i)
        for (int r = 1; r <= 4; ++r)
          for (int c = 1; c <= 4; ++c) {
            const double lamb = (m == 0 && r == 1 && c == 1) ? pi * (albedo / pi) * std::fabs(rtutility::xja(i)) : 0.0;
            EXPECT_NEAR(fres_refla(i, j, m)(r, c), lamb, 2e-14) << i << ' ' << j << ' ' << m;
          }
      const double slamb = m == 0 ? albedo * std::fabs(mu0) : 0.0;
      EXPECT_NEAR(sfres_refla(j, m)(1, 1), slamb, 2e-14);
    }
  for (int i = 1; i <= rtutility::nqdad2; ++i) {
    double reflected = 0.0;
    for (int j = rtutility::nqdad2 + 1; j <= rtutility::nquada; ++j)
      reflected += 2.0 * rtutility::wta(j) * rtutility::xja(j) * fres_refla(i, j, 0)(1, 1);
    EXPECT_NEAR(reflected / std::fabs(rtutility::xja(i)), albedo, 1e-14);
  }
}

// The components synthesised over azimuth, c_0 + 2 sum c_m cos(m phi) for
// the cosine elements and 2 sum s_m sin(m phi) for the sine elements,
// give back the law between the nodes, for the land law and the polarised
// term of the Ross-Li law (its kernels have kinks that a finite series
// cannot follow, so they are left out here, and so are the pairs of mirror
// streams, which meet the cusp of its shading factor exp(-tan gamma) at the
// backscatter direction); the six uncoupled elements are 0 even when the law
// has them (a facet index with an imaginary part).
TEST_F(BottomMatrices, FourierSynthesisReproducesTheLaw) {
  const int maxm = 40;
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "land" : "Ross-Li");
    clear();
    streams(4, maxm);
    if (kind == 0) land(0.8, 0.05);
    if (kind == 1) rossli(0.1, 0.0, 0.0, 1.0);
    calpbrdf(0.67);
    double peak = 0.0, worst = 0.0;
    int coupled = 0;
    // Every pair off the vertical and off the most grazing streams, whose
    // near-grazing specular peak needs far more orders.
    for (int i = 2; i < rtutility::nqdad2; ++i)
      for (int j = rtutility::nqdad2 + 2; j < rtutility::nquada; ++j) {
        if (kind == 1 && j == rtutility::nquada + 1 - i) continue;
        for (double phi : {0.137, 1.01, 2.3, 2.95, -1.7}) {
          Matrix44 law;
          if (kind == 0) pbrdm_land(rtutility::xja(i), 0.0, rtutility::xja(j), phi, law);
          if (kind == 1) pbrdm_rossli(rtutility::xja(i), 0.0, rtutility::xja(j), phi, law);
          Matrix44 syn;
          for (int m = 0; m <= maxm; ++m) {
            const double f = m == 0 ? 1.0 : 2.0;
            const Matrix44& c = rtutility::fres_refla(i, j, m);
            for (const auto& e : cos_el) syn(e[0], e[1]) += f * c(e[0], e[1]) * std::cos(m * phi);
            for (const auto& e : sin_el) syn(e[0], e[1]) += f * c(e[0], e[1]) * std::sin(m * phi);
            for (const auto& e : zero_el) EXPECT_EQ(c(e[0], e[1]), 0.0);
          }
          for (const auto& e : cos_el) {
            peak = std::max(peak, std::fabs(law(e[0], e[1])));
            worst = std::max(worst, std::fabs(syn(e[0], e[1]) - law(e[0], e[1])));
          }
          for (const auto& e : sin_el) {
            worst = std::max(worst, std::fabs(syn(e[0], e[1]) - law(e[0], e[1])));
            if (std::fabs(law(e[0], e[1])) > 1e-3) ++coupled;
          }
          if (kind == 0) {
            EXPECT_NE(law(3, 4), 0.0);
          }
        }
      }
    EXPECT_LT(worst, 1e-9 * peak);
    EXPECT_GT(coupled, 0);  // both laws couple I, Q to U off the principal plane
  }
}

// The solar beam along a stream cosine sees the same matrix as that stream,
// for every bottom kind.
TEST_F(BottomMatrices, DirectBeamMatrixEqualsStreamMatrixAtAStreamCosine) {
  vrt::test::TempDir dir;
  vrt::test::write_snow_set(dir.path());
  for (int kind = 0; kind < 3; ++kind) {
    clear();
    streams(5, 6);
    if (kind == 0) land(0.6);
    if (kind == 1) rossli(0.2, 0.1, 0.03, 0.5);
    if (kind == 2) {
      snowbrdf::fsnowbrdf = 1;
      rtutility::glbdo = 0.9;
      snowbrdf::snow_brdf_path = dir.path();
      (void)snowbrdf::snow_tables();
    }
    calpbrdf(1.2);
    const int i = rtutility::nqdad2;  // the most slanted stream: anisotropic snow
    calspbrdf(1.2, rtutility::xja(i));
    for (int j = rtutility::nqdad2 + 1; j <= rtutility::nquada; ++j)
      for (int m = 0; m <= 6; ++m)
        for (int k = 0; k < 16; ++k)
          EXPECT_EQ(rtutility::sfres_refla(j, m).a[k], rtutility::fres_refla(i, j, m).a[k])
              << "kind " << kind << " j " << j << " m " << m;
    if (kind == 2) {
      EXPECT_GT(std::fabs(rtutility::sfres_refla(rtutility::nquada - 1, 1)(1, 1)), 1e-6);
    }
  }
}

// The reflection into a view cosine that is an up-going stream is that
// stream's column of the stream matrices, element by element to the bit,
// for every bottom kind: the view directions and the streams take their
// light from the same law through the same code.
TEST_F(BottomMatrices, ViewColumnAtAStreamCosineIsTheStreamsColumn) {
  vrt::test::TempDir dir;
  vrt::test::write_snow_set(dir.path());
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    clear();
    streams(5, 6);
    if (kind == 0) land(0.6);
    if (kind == 1) rossli(0.2, 0.1, 0.03, 0.5);
    if (kind == 2) {
      snowbrdf::fsnowbrdf = 1;
      rtutility::glbdo = 0.9;
      snowbrdf::snow_brdf_path = dir.path();
      (void)snowbrdf::snow_tables();
    }
    calpbrdf(1.2);
    using rtutility::nqdad2;
    int compared = 0;
    for (int j = nqdad2 + 1; j <= rtutility::nquada; ++j) {
      std::vector<Matrix44> k;
      bottom_brdf_column(1.2, rtutility::xja(j), k);
      ASSERT_EQ(k.size(), static_cast<std::size_t>(nqdad2) * 7);
      for (int i = 1; i <= nqdad2; ++i)
        for (int m = 0; m <= 6; ++m)
          for (int e = 0; e < 16; ++e) {
            const double got = k[static_cast<std::size_t>(i - 1) * 7 + m].a[e];
            const double want = rtutility::fres_refla(i, j, m).a[e];
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << "i " << i << " j " << j << " m " << m << " element " << e;
            compared += want != 0.0 ? 1 : 0;
          }
    }
    EXPECT_GT(compared, 100);
  }
}

// The view columns of a snow bottom computed side by side on several
// threads, as the solver's loop over the view directions computes them, are
// those of one thread to the bit: every column works on an anisotropy grid
// of its own (the columns of different views interleave different incident
// cosines, and so different grids).
TEST_F(BottomMatrices, SnowViewColumnsOnSeveralThreadsAreThoseOfOne) {
  vrt::test::TempDir dir;
  vrt::test::write_snow_set(dir.path());
  streams(8, 4);
  snowbrdf::fsnowbrdf = 1;
  rtutility::glbdo = 0.9;
  snowbrdf::snow_brdf_path = dir.path();
  constexpr int views = 24;
  auto columns = [&](int threads) {
    const vrt::test::ThreadSetting setting(threads, 0.0);
    std::vector<std::vector<Matrix44>> k(views);
    vrt::for_each_item(views, true, [&](long v) {
      bottom_brdf_column(1.2, 0.04 + 0.04 * static_cast<double>(v), k[static_cast<std::size_t>(v)]);
    });
    vrt::test::expect_helpers_ran(setting, threads, "snow view columns");
    return k;
  };
  const auto one = columns(1);
  bool anisotropic = false;
  for (const auto& c : one)
    for (const Matrix44& m : c) anisotropic = anisotropic || std::fabs(m(1, 1) - one[0][0](1, 1)) > 1e-3;
  EXPECT_TRUE(anisotropic);
  for (int threads : {2, 4}) {
    const auto many = columns(threads);
    for (int v = 0; v < views; ++v) {
      const auto& a = one[static_cast<std::size_t>(v)];
      const auto& b = many[static_cast<std::size_t>(v)];
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Matrix44)), 0)
          << "view " << v << ", " << threads << " threads";
    }
  }
}

// A snow bottom under a high sun is Lambertian; orders above maxmord are
// created and stay 0. The Ross-Li law reflects into the vertical stream,
// whose meridian plane turns with the azimuth, an intensity of order 0 alone
// and, from an unpolarised stream, Q and U of order 2 alone, Q ~ cos 2 phi
// and U ~ -sin 2 phi with one amplitude; its sine elements vanish at order
// 0 and nothing couples V.
TEST_F(BottomMatrices, SnowUnderAHighSunAndRossLiStructure) {
  vrt::test::TempDir dir;
  vrt::test::write_snow_set(dir.path());
  streams(6, 3, 5);
  snowbrdf::fsnowbrdf = 1;
  rtutility::glbdo = 0.85;
  snowbrdf::snow_brdf_path = dir.path();
  (void)snowbrdf::snow_tables();
  const double mu0 = -std::cos(40.0 * pi / 180.0);
  calpbrdf(0.8);
  calspbrdf(0.8, mu0);
  const double c516 = std::cos(51.6 * pi / 180.0);
  for (int j = rtutility::nqdad2 + 1; j <= rtutility::nquada; ++j) {
    EXPECT_NEAR(rtutility::sfres_refla(j, 0)(1, 1), 0.85 * std::fabs(mu0), 2e-14);
    for (int m = 1; m <= 5; ++m) EXPECT_NEAR(rtutility::sfres_refla(j, m)(1, 1), 0.0, 2e-14);
    for (int i = 1; i <= rtutility::nqdad2; ++i) {
      if (std::fabs(rtutility::xja(i)) <= c516) continue;
      EXPECT_NEAR(rtutility::fres_refla(i, j, 0)(1, 1), 0.85 * std::fabs(rtutility::xja(i)), 2e-14);
    }
    for (int m = 4; m <= 5; ++m) {
      for (int k = 0; k < 16; ++k) EXPECT_EQ(rtutility::sfres_refla(j, m).a[k], 0.0);
    }
  }

  clear();
  streams(6, 4);
  rossli(0.2, 0.15, 0.04, 0.7);
  calpbrdf(0.8);
  using rtutility::fres_refla;
  for (int i = 1; i <= rtutility::nqdad2; ++i)
    for (int j = rtutility::nqdad2 + 1; j <= rtutility::nquada; ++j)
      for (int m = 0; m <= 4; ++m) {
        if (m == 0) {
          for (const auto& e : sin_el) EXPECT_EQ(fres_refla(i, j, m)(e[0], e[1]), 0.0);
        }
        for (const auto& e : zero_el) EXPECT_EQ(fres_refla(i, j, m)(e[0], e[1]), 0.0);
      }
  EXPECT_GT(std::fabs(fres_refla(3, 10, 1)(1, 2)), 1e-6);  // polarised and anisotropic
  EXPECT_GT(std::fabs(fres_refla(3, 10, 1)(3, 1)), 1e-6);  // and turned off the principal plane
  const int up = rtutility::nquada;  // straight up
  for (int i = 2; i <= rtutility::nqdad2; ++i) {
    const double scale = fres_refla(i, up, 0)(1, 1);
    const double q2 = fres_refla(i, up, 2)(2, 1);
    EXPECT_GT(std::fabs(q2), 1e-4 * scale) << "stream " << i;
    EXPECT_NEAR(fres_refla(i, up, 2)(3, 1), -q2, 1e-14 * scale) << "stream " << i;
    for (int m = 0; m <= 4; ++m) {
      if (m > 0) {
        EXPECT_NEAR(fres_refla(i, up, m)(1, 1), 0.0, 1e-14 * scale) << i << " " << m;
      }
      if (m == 2) continue;
      EXPECT_NEAR(fres_refla(i, up, m)(2, 1), 0.0, 1e-14 * scale) << "stream " << i << " m " << m;
      EXPECT_NEAR(fres_refla(i, up, m)(3, 1), 0.0, 1e-14 * scale) << "stream " << i << " m " << m;
    }
  }
}

TEST_F(BottomMatrices, CreationGuardAndLawStopsReachTheCaller) {
  streams(3, 2);
  rossli(0.2, 0.1, 0.0, 0.0);
  calpbrdf(0.5);
  EXPECT_FATAL(calpbrdf(0.5), "Attempting to allocate already allocated variable 'fres_refla'");
  calspbrdf(0.5, -0.5);
  EXPECT_FATAL(calspbrdf(0.5, -0.5), "Attempting to allocate already allocated variable 'sfres_refla'");
  clear();
  streams(3, 2);
  rossli(0.2, 0.1, 0.0, 1.0);
  rtutility::nmbre = 1.4;
  EXPECT_FATAL(calpbrdf(0.5), "CHECK NMBRE INPUT");
}
