// The output cosine sets of the atmosphere and the water.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "solver/output_cosines.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "test_support.hpp"

namespace rt = rtutility;

namespace {

struct Sets {
  std::vector<double> a, o;
};

class OutputCosines : public ::testing::Test {
 protected:
  void SetUp() override { vrt::test::reset_solver_state(); }
  void TearDown() override { vrt::test::reset_solver_state(); }

  // Sets the scene switches of a flat sea with water below it and the
  // mapping on: the conditions of the refracted images.
  static void flat_sea(double nwre = 1.34) {
    rt::ocean = 1;
    rt::flato = 1;
    rt::ocean_no_tran = 0;
    rt::rad_map = 1;
    rt::nwre = nwre;
  }

  static Sets shuffle(const std::vector<double>& mu) {
    vrt::FArray<double, 1> xa("muoutshfla"), xo("muoutshflo");
    int na = -1, no = -1;
    vrt::muoutshuffle(static_cast<int>(mu.size()), mu.data(), na, xa, no, xo);
    EXPECT_EQ(static_cast<long>(na), xa.extent(1));
    EXPECT_EQ(static_cast<long>(no), xo.extent(1));
    return {std::vector<double>(xa.begin(), xa.end()), std::vector<double>(xo.begin(), xo.end())};
  }
};

// Every set is strictly ascending, symmetric about 0 bit for bit, and has no
// two magnitudes within the duplicate tolerance.
void expect_symmetric_ascending(const std::vector<double>& x) {
  ASSERT_EQ(x.size() % 2, 0u);
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(x[i], -x[n - 1 - i]) << i;
  for (std::size_t i = n / 2; i + 1 < n; ++i) EXPECT_GE(x[i + 1] - x[i], 1e-6) << i;
  EXPECT_GT(x[n / 2], 0.0);
}

bool contains(const std::vector<double>& x, double v, double tol) {
  return std::any_of(x.begin(), x.end(), [&](double u) { return std::fabs(u - v) <= tol; });
}

}  // namespace

TEST_F(OutputCosines, PlainPathMirrorsTheDistinctMagnitudes) {
  const Sets s = shuffle({1.0, 0.5, -0.5, -1.0});
  EXPECT_EQ(s.a, (std::vector<double>{-1.0, -0.5, 0.5, 1.0}));
  // Without the images the water set is the atmosphere set.
  EXPECT_EQ(s.o, s.a);

  // Magnitudes closer than 1e-6 collapse onto the smallest of them; 1.1e-6
  // apart they stay distinct.
  const Sets d = shuffle({0.5, -0.5000005, 0.5000009, 0.5000011, -0.3});
  EXPECT_EQ(d.a, (std::vector<double>{-0.5000011, -0.5, -0.3, 0.3, 0.5, 0.5000011}));
  expect_symmetric_ascending(d.a);
}

TEST_F(OutputCosines, PlainPathIgnoresOrderAndSigns) {
  const Sets ref = shuffle({0.3, -0.7, 1.0, 0.7, 0.15});
  for (const auto& mu : std::vector<std::vector<double>>{{-1.0, 0.15, 0.7, -0.3},
                                                         {0.7, 0.7, -0.15, 0.3, -1.0, -0.7},
                                                         {-0.15, -0.3, -0.7, -1.0}}) {
    const Sets s = shuffle(mu);
    EXPECT_EQ(s.a, ref.a);
    EXPECT_EQ(s.o, ref.o);
  }
  EXPECT_EQ(ref.a.size(), 8u);
  expect_symmetric_ascending(ref.a);
}

TEST_F(OutputCosines, ImagesOnlyOverAFlatSeaWithWaterAndTheMappingOn) {
  const std::vector<double> mu{-0.95, -0.8, 0.5};
  flat_sea();
  const Sets image = shuffle(mu);
  rt::reset();
  const Sets plain = shuffle(mu);
  EXPECT_EQ(plain.a, (std::vector<double>{-0.95, -0.8, -0.5, 0.5, 0.8, 0.95}));
  EXPECT_NE(image.a, plain.a);

  // Each condition alone switches the images off.
  struct Case {
    const char* what;
    void (*tweak)();
  };
  const Case cases[] = {{"no sea surface", [] { rt::ocean = 0; }},
                        {"rough sea", [] { rt::flato = 0; }},
                        {"no water below", [] { rt::ocean_no_tran = 1; }},
                        {"mapping off", [] { rt::rad_map = 0; }}};
  for (const Case& c : cases) {
    flat_sea();
    c.tweak();
    const Sets s = shuffle(mu);
    EXPECT_EQ(s.a, plain.a) << c.what;
    EXPECT_EQ(s.o, plain.o) << c.what;
  }
}

TEST_F(OutputCosines, ImagePathHoldsTheRefractedDirections) {
  const double n = 1.34;
  flat_sea(n);
  const std::vector<double> mu{-0.95, -0.8, -0.6, 0.5};
  const Sets s = shuffle(mu);
  expect_symmetric_ascending(s.a);
  expect_symmetric_ascending(s.o);

  // Air set: the user magnitudes, the air cosines that refract into -0.95
  // and -0.8 (n sin(theta_w) = sin(theta_a)), and 1 from the entries
  // without an image (-0.6 lies beyond the critical angle, 0.5 goes up).
  for (double m : mu) EXPECT_TRUE(contains(s.a, std::fabs(m), 0.0)) << m;
  EXPECT_TRUE(contains(s.a, 1.0, 0.0));
  for (double m : {-0.95, -0.8}) {
    const double sin_air = n * std::sqrt(1.0 - m * m);
    const double air = std::sqrt(1.0 - sin_air * sin_air);
    EXPECT_TRUE(contains(s.a, air, 1e-14)) << m;
  }
  EXPECT_EQ(s.a.size(), 2u * 7u);

  // Water set: for every up-going air cosine the water cosine it refracts
  // from (sin(theta_a) = n sin(theta_w)); images of the air images are the
  // user cosines again and collapse onto them; -1 and +1 are always there.
  EXPECT_EQ(s.o.front(), -1.0);
  EXPECT_EQ(s.o.back(), 1.0);
  for (double a : s.a) {
    if (a < 0.0) continue;
    EXPECT_TRUE(contains(s.o, a, 1e-12)) << a;
    const double sin_w = std::sqrt(1.0 - a * a) / n;
    EXPECT_TRUE(contains(s.o, std::sqrt(1.0 - sin_w * sin_w), 1e-6)) << a;
  }
  // 7 air magnitudes and the images of 0.5, 0.6, 0.8 and 0.95.
  EXPECT_EQ(s.o.size(), 2u * 11u);

  // The order of the user cosines does not matter on this path either.
  const Sets r = shuffle({0.5, -0.6, -0.8, -0.95});
  EXPECT_EQ(r.a, s.a);
  EXPECT_EQ(r.o, s.o);
}

TEST_F(OutputCosines, EntriesWithoutImageBringTheVerticals) {
  flat_sea();
  // Beyond the critical angle in the water: no air direction refracts into
  // -0.6, and its entry puts 1 into the air set.
  const Sets beyond = shuffle({-0.6});
  EXPECT_EQ(beyond.a, (std::vector<double>{-1.0, -0.6, 0.6, 1.0}));
  // An up-going user direction has no air image either.
  const Sets up = shuffle({0.5});
  EXPECT_EQ(up.a, (std::vector<double>{-1.0, -0.5, 0.5, 1.0}));
  // Straight down maps onto straight down.
  const Sets nadir = shuffle({-1.0});
  EXPECT_EQ(nadir.a, (std::vector<double>{-1.0, 1.0}));
  EXPECT_EQ(nadir.o, (std::vector<double>{-1.0, 1.0}));
}

TEST_F(OutputCosines, BadUserCosinesAndExistingSetsStop) {
  vrt::FArray<double, 1> xa("muoutshfla"), xo("muoutshflo");
  int na = 0, no = 0;
  const double ok[2] = {0.5, -1.0};
  EXPECT_FATAL(vrt::muoutshuffle(0, ok, na, xa, no, xo),
               "ERROR: NUMBER OF USER VIEW COSINES N_MU_OUT = 0 IS BELOW 1");
  const double zero[2] = {0.5, 0.0};
  EXPECT_FATAL(vrt::muoutshuffle(2, zero, na, xa, no, xo),
               "ERROR: USER VIEW COSINE MU_OUT(2) = 0 IS NOT A NON-ZERO COSINE");
  const double big[1] = {-1.0000001};
  EXPECT_FATAL(vrt::muoutshuffle(1, big, na, xa, no, xo),
               "ERROR: USER VIEW COSINE MU_OUT(1) = -1.0000001 IS NOT A NON-ZERO COSINE");
  const double bad[1] = {std::nan("")};
  EXPECT_FATAL(vrt::muoutshuffle(1, bad, na, xa, no, xo),
               "ERROR: USER VIEW COSINE MU_OUT(1) = nan IS NOT A NON-ZERO COSINE");
  EXPECT_FALSE(xa.allocated());

  vrt::muoutshuffle(2, ok, na, xa, no, xo);
  EXPECT_EQ(na, 4);
  EXPECT_FATAL(vrt::muoutshuffle(2, ok, na, xa, no, xo),
               "Attempting to allocate already allocated variable 'muoutshfla'");
}
