// The ocean's stream layout under the atmosphere's: the quadrature
// invariants of the refracted images and of the cone of total internal
// reflection.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/farray.hpp"
#include "state/stream_layout.hpp"

namespace {

using vrt::FArray;

// Under 12 atmosphere streams (five Gauss cosines and the vertical per
// hemisphere) and 12, 16 or 48 ocean streams, water of index 1.34: the
// layout ascends and is mirrored, the vertical streams weigh 0; the
// refracted images integrate mu over the refracted cone [mu_c, 1] exactly,
// (1 - mu_c^2)/2 = 1/(2 n^2), since mu_o dmu_o = mu_a dmu_a / n^2 turns it
// into the atmosphere's exact integral of mu; the Gauss points of the cone
// of total internal reflection integrate mu^k over [0, mu_c] exactly up to
// degree 2 m - 1 for m points; and the whole hemisphere weighs 1 to the
// accuracy of the images' constant (a few 1e-7).
TEST(OceanStreams, RefractedImagesAndTheConeOfTotalReflection) {
  const double n = 1.34;
  const double mu_c = std::cos(std::asin(1.0 / n));
  for (int no : {12, 16, 48}) {
    SCOPED_TRACE(no);
    FArray<double, 1> xa("xa"), wa("wa"), x("x"), w("w");
    vrt::vertical_gauss_streams(5, xa, wa);
    vrt::refracted_ocean_streams(xa, wa, 12, no, n, x, w);
    ASSERT_EQ(x.extent(1), no);
    EXPECT_EQ(x(1), -1.0);
    EXPECT_EQ(x(no), 1.0);
    EXPECT_EQ(w(1), 0.0);
    EXPECT_EQ(w(no), 0.0);
    for (int i = 1; i < no; ++i) EXPECT_LT(x(i), x(i + 1)) << i;
    for (int i = 1; i <= no; ++i) {
      EXPECT_EQ(x(no + 1 - i), -x(i)) << i;
      EXPECT_EQ(w(no + 1 - i), w(i)) << i;
    }
    double images_mu = 0.0, hemisphere = 0.0;
    for (int i = 1; i <= 6; ++i) {
      EXPECT_GE(-x(i), mu_c);
      images_mu += w(i) * -x(i);
    }
    EXPECT_NEAR(images_mu, 0.5 / (n * n), 1e-14);
    const int m = (no - 12) / 2;
    for (int k = 0; k <= 2 * m - 1; ++k) {
      double s = 0.0;
      for (int i = 7; i <= 6 + m; ++i) {
        EXPECT_LT(x(i), 0.0);
        EXPECT_GT(x(i), -mu_c);
        s += w(i) * std::pow(-x(i), k);
      }
      EXPECT_NEAR(s, std::pow(mu_c, k + 1) / (k + 1), 1e-14) << k;
    }
    for (int i = 1; i <= no / 2; ++i) hemisphere += w(i);
    EXPECT_NEAR(hemisphere, m > 0 ? 1.0 : 1.0 - mu_c, 1e-6);
  }
}

}  // namespace
