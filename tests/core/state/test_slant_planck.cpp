// Solar slant paths through spherical shells and Planck radiances.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "state/slant_paths.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double R = 6371.0;

// A column of shells held by value.
struct Column {
  std::vector<double> height;  // 0..A, km, top down
  std::vector<double> dtau;    // layer k at k - 1
  std::vector<double> tau_bottom;

  Column(std::vector<double> h, std::vector<double> d) : height(std::move(h)), dtau(std::move(d)) {
    double t = 0.0;
    for (double v : dtau) tau_bottom.push_back(t += v);
  }
  int nlyr() const { return static_cast<int>(dtau.size()); }
  ShellColumn view() const { return ShellColumn{nlyr(), height.data(), dtau.data()}; }
  std::vector<double> factors(double mu0) const {
    std::vector<double> f(height.size());
    pss_boundary_factors(view(), tau_bottom.data(), mu0, f.data());
    return f;
  }
};

// Seven boundaries from 100 km to the ground.
Column stepped_column() {
  // Dyadic thicknesses: cumulative depths and their differences are exact.
  return Column({100, 50, 20, 10, 5, 2, 0}, {0.015625, 0.03125, 0.0625, 0.125, 0.125, 0.25});
}

// 1000 layers of 0.1 km of an exponential atmosphere of scale height 8 km
// and unit optical depth at the ground: D_k is the exact integral of
// exp(-z/8)/8 over the layer.
Column chapman_column() {
  std::vector<double> h(1001), d(1000);
  for (int k = 0; k <= 1000; ++k) h[k] = (1000 - k) * 0.1;
  for (int k = 1; k <= 1000; ++k) d[k - 1] = std::exp(-h[k] / 8.0) - std::exp(-h[k - 1] / 8.0);
  return Column(h, d);
}

// ---------------------------------------------------------------- ray march
//
// An independent path integral: the straight ray from P along the unit
// vector d (blocked when it passes below the lowest boundary) is cut at
// every crossing with a layer boundary sphere (roots of |P + t d|^2 = r^2)
// and at its point of closest approach; each segment lies within one layer,
// whose extinction per km is D_k over its thickness.

using Vec3 = std::array<double, 3>;
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

enum class Regime { upward, tangent_same_layer, tangent_deeper, blocked };

struct March {
  Regime regime;
  double path;  // negative when blocked
};

int layer_of(const Column& col, double z) {
  int k = 1;
  while (k < col.nlyr() && z < col.height[k]) ++k;
  return k;
}

March ray_march(const Column& col, const Vec3& p, const Vec3& d) {
  const double b = dot(p, d);
  const double pp = dot(p, p);
  const double rmin2 = b < 0.0 ? pp - b * b : pp;
  const double ground = R + col.height.back();
  if (rmin2 < ground * ground) return {Regime::blocked, -1.0};
  std::vector<double> cuts = {0.0};
  for (double z : col.height) {
    const double r = R + z;
    const double disc = b * b - (pp - r * r);
    if (disc < 0.0) continue;
    const double q = std::sqrt(disc);
    for (double t : {-b - q, -b + q})
      if (t > 0.0) cuts.push_back(t);
  }
  if (b < 0.0) cuts.push_back(-b);
  std::sort(cuts.begin(), cuts.end());
  const double rt = R + col.height[0];
  const double t_exit = -b + std::sqrt(b * b - (pp - rt * rt));
  double path = 0.0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double ta = cuts[i];
    const double tb = std::min(cuts[i + 1], t_exit);
    if (tb <= ta) continue;
    const double tm = 0.5 * (ta + tb);
    const Vec3 q = {p[0] + tm * d[0], p[1] + tm * d[1], p[2] + tm * d[2]};
    const int k = layer_of(col, std::sqrt(dot(q, q)) - R);
    path += col.dtau[k - 1] / (col.height[k - 1] - col.height[k]) * (tb - ta);
  }
  Regime regime = Regime::upward;
  if (b < 0.0) {
    const int kp = layer_of(col, std::sqrt(pp) - R);
    const int kt = layer_of(col, std::sqrt(rmin2) - R);
    regime = kp == kt ? Regime::tangent_same_layer : Regime::tangent_deeper;
  }
  return {regime, path};
}

// The point at height z on the line of sight that leaves the ground point
// (0, 0, R) along (sv cos a, sv sin a, |muv|), from the quadratic for the
// distance s: s^2 + 2 R |muv| s - z (2 R + z) = 0.
Vec3 point_on_line_of_sight(double z, double muv, double a) {
  const double amuv = std::fabs(muv);
  const double sv = std::sqrt(1.0 - muv * muv);
  const double s = z * (2 * R + z) / (R * amuv + std::sqrt(R * R * muv * muv + z * (2 * R + z)));
  return {sv * s * std::cos(a), sv * s * std::sin(a), R + s * amuv};
}

struct Geometry {
  std::string name;
  double z, mu, muv, phi;
  Regime regime;
};

void set_state_column(const Column& col) {
  const int a = col.nlyr();
  rtutility::nalyr = a;
  rtutility::alyr.allocate(Dim(1, a));
  rtutility::height_atmosphere.allocate(Dim(0, a));
  double t = 0.0;
  for (int k = 1; k <= a; ++k) {
    rtutility::alyr(k).tau_top = t;
    t += col.dtau[k - 1];
    rtutility::alyr(k).tau_bottom = t;
  }
  for (int k = 0; k <= a; ++k) rtutility::height_atmosphere(k) = col.height[k];
}

class SlantPlanckState : public ::testing::Test {
 protected:
  void SetUp() override { rtutility::reset(); }
  void TearDown() override { rtutility::reset(); }
};

}  // namespace

// ---------------------------------------------------------------- pseudo-spherical factors

TEST(SlantPathPss, HomogeneousShellMatchesTheClosedForm) {
  // One layer from H = 100 km to the ground: the slant length to the ground
  // is sqrt((R + H)^2 - R^2 sin^2) - R cos, and the factor is it over H.
  const Column col({100.0, 0.0}, {0.7});
  for (const double mu0 : {-0.1, 0.1, -0.5, -0.9}) {
    const double c = std::fabs(mu0);
    const double s2 = 1.0 - c * c;
    const double expected = (std::sqrt((R + 100) * (R + 100) - R * R * s2) - R * c) / 100.0;
    const std::vector<double> f = col.factors(mu0);
    EXPECT_EQ(f[0], 1.0 / c);
    EXPECT_NEAR(f[1], expected, 1e-12 * expected) << mu0;
  }
  EXPECT_NEAR(col.factors(-0.1)[1], 6.6294, 5e-5);
}

TEST(SlantPathPss, SunAtZenithGivesTheVerticalPath) {
  const std::vector<double> f = stepped_column().factors(-1.0);
  for (double v : f) EXPECT_NEAR(v, 1.0, 1e-13);
}

TEST(SlantPathPss, ShellShortensTheSlantPath) {
  const Column col = stepped_column();
  const std::vector<double> f = col.factors(-0.1);
  EXPECT_EQ(f[0], 10.0);
  for (int j = 1; j <= col.nlyr(); ++j) {
    EXPECT_LT(f[j], 10.0) << j;
    EXPECT_GT(f[j], 1.0) << j;
  }
}

TEST(SlantPathPss, ChapmanFunctionOfAnExponentialAtmosphere) {
  const Column col = chapman_column();
  // Grazing sun: the ground factor is the Chapman function at x = R/H,
  // asymptotically sqrt(pi x / 2)(1 + 3/(8x)); the layering (0.1 km of
  // uniform extinction) keeps it about 3e-4 low.
  const double x = R / 8.0;
  const double chapman = std::sqrt(pi * x / 2) * (1 + 3 / (8 * x));
  const double grazing = col.factors(0.0)[1000];
  EXPECT_NEAR(grazing, 35.374, 1e-3);
  EXPECT_NEAR(grazing / chapman, 1.0, 5e-4);
  EXPECT_LT(grazing, chapman);

  // 80 degrees: against the integral of the continuous profile along the
  // ray from the ground to 100 km (composite Simpson in the distance).
  const double mu0 = std::cos(80.0 * pi / 180.0);
  const double rt = R + 100.0;
  const double s_top = std::sqrt(rt * rt - R * R * (1 - mu0 * mu0)) - R * mu0;
  const int n = 200000;
  const double h = s_top / n;
  auto beta = [&](double s) {
    const double r = std::sqrt(R * R + s * s + 2 * R * s * mu0);
    return std::exp(-(r - R) / 8.0) / 8.0;
  };
  double sum = beta(0.0) + beta(s_top);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * beta(i * h);
  const double direct = sum * h / 3.0 / col.tau_bottom.back();
  const double layered = col.factors(-mu0)[1000];
  EXPECT_NEAR(layered, 5.5505, 1e-4);
  EXPECT_NEAR(layered / direct, 1.0, 2e-6);
}

TEST(SlantPathPss, StopsOnBadColumns) {
  {
    const Column col({100, 50, 60, 0}, {0.1, 0.1, 0.1});
    EXPECT_FATAL(col.factors(-0.5), "HEIGHT_ATMOSPHERE DOES NOT INCREASE MONOTONICALLY");
  }
  {
    // Equal boundary heights pass the order check but have no extinction
    // per km.
    const Column col({100, 50, 20, 20, 0}, {0.1, 0.1, 0.0, 0.1});
    EXPECT_FATAL(col.factors(-0.5), "LAYER 3 OF HEIGHT_ATMOSPHERE HAS NO POSITIVE THICKNESS");
  }
  {
    const Column col({100, 50, 0}, {-0.1, 0.05});
    EXPECT_FATAL(col.factors(-0.5), "CHECK SLANT_PATH_PSS SUBROUTINE");
  }
}

// ---------------------------------------------------------------- paths from a point

TEST(SlantPathFss, PathFromAPointAgainstRayMarch) {
  // The shared kernel on its own: a point straight above the centre and a
  // ray of local zenith cosine c in the x-z plane.
  struct Case {
    std::string name;
    double z, c;
    Regime regime;
  };
  const Column col = stepped_column();
  const std::vector<Case> cases = {
      {"upward", 7.0, 0.3, Regime::upward},
      {"vertical", 0.0, 1.0, Regime::upward},
      {"horizontal", 15.0, 0.0, Regime::upward},
      {"top layer, nearly horizontal", 80.0, 0.01, Regime::upward},
      {"tangent in the same layer", 30.0, -0.05, Regime::tangent_same_layer},
      {"tangent in the layer below", 60.0, -0.08, Regime::tangent_deeper},
      {"tangent near the ground", 60.0, -0.135, Regime::tangent_deeper},
      {"blocked, steep", 5.0, -0.2, Regime::blocked},
      {"blocked, below the dip", 30.0, -0.1, Regime::blocked}};
  for (const auto& c : cases) {
    const Vec3 p = {0.0, 0.0, R + c.z};
    const Vec3 d = {std::sqrt(1 - c.c * c.c), 0.0, c.c};
    const March m = ray_march(col, p, d);
    ASSERT_EQ(m.regime, c.regime) << c.name;
    const double path = solar_path_from_point(col.view(), c.z, layer_of(col, c.z), c.c);
    if (c.regime == Regime::blocked)
      EXPECT_EQ(path, blocked_path) << c.name;
    else
      EXPECT_NEAR(path, m.path, 1e-10 * m.path) << c.name;
  }
  // Ground above sea level: a tangent point between the Earth's radius and
  // the lowest boundary lies in the ground.
  const Column raised({100, 50, 20, 2}, {0.0625, 0.125, 0.25});
  const double c = -std::sqrt(1.0 - std::pow((R + 1.0) / (R + 30.0), 2));
  const March m = ray_march(raised, {0.0, 0.0, R + 30.0}, {std::sqrt(1 - c * c), 0.0, c});
  ASSERT_EQ(m.regime, Regime::blocked);
  EXPECT_EQ(solar_path_from_point(raised.view(), 30.0, 2, c), blocked_path);
}

TEST(SlantPathFss, SurfaceSideGeometryAgainstRayMarch) {
  // The point lies on the line of sight at azimuth phi; the sun is in the
  // x-z plane. The sun below the local horizon at the point passes a tangent
  // point and rises again. (With both cosines taken by magnitude the point
  // and the sun ray stay above the tangent plane of the ground point, so the
  // Earth never blocks these rays; the blocked case belongs to the kernel.)
  const Column col = stepped_column();
  const std::vector<Geometry> cases = {
      {"vertical line of sight", 30.0, 0.3, 1.0, 0.0, Regime::upward},
      {"oblique, sun high", 3.0, -0.8, 0.6, 1.2, Regime::upward},
      {"oblique, low sun on the far side", 7.0, 0.05, 0.15, 2.5, Regime::upward},
      {"sun below horizon, tangent in the same layer", 30.0, 0.02, 0.08, pi,
       Regime::tangent_same_layer},
      {"sun below horizon, tangent in the layer below", 60.0, 0.02, 0.08, pi,
       Regime::tangent_deeper},
      {"sun below horizon, tangent four layers down", 60.0, 0.005, 0.0, pi,
       Regime::tangent_deeper}};
  for (const auto& g : cases) {
    const Vec3 p = point_on_line_of_sight(g.z, g.muv, g.phi);
    const Vec3 d = {std::sqrt(1 - g.mu * g.mu), 0.0, std::fabs(g.mu)};
    const March m = ray_march(col, p, d);
    ASSERT_EQ(m.regime, g.regime) << g.name;
    const int k = layer_of(col, g.z);
    const double path =
        solar_path_from_point(col.view(), g.z, k, surf_fss_local_cosine(g.z, g.mu, g.muv, g.phi));
    EXPECT_NEAR(path, m.path, 1e-10 * m.path) << g.name;
  }
}

TEST(SlantPathFss, TopSideGeometryAgainstRayMarch) {
  // The point lies on the line of sight at azimuth 0; the direction has
  // azimuth pi - phi.
  const Column col = stepped_column();
  const std::vector<Geometry> cases = {
      {"vertical line of sight", 15.0, 0.4, 1.0, 2.0, Regime::upward},
      {"oblique", 3.0, 0.5, 0.7, 1.0, Regime::upward},
      {"sun on the far side", 30.0, -0.01, 0.15, 1.2, Regime::tangent_same_layer},
      {"tangent in the same layer", 15.0, 0.02, 0.08, 0.0, Regime::tangent_same_layer},
      {"tangent in the layer below", 60.0, 0.02, 0.08, 0.0, Regime::tangent_deeper},
      {"tangent four layers down", 60.0, 0.005, 0.0, 0.0, Regime::tangent_deeper}};
  for (const auto& g : cases) {
    Vec3 p = point_on_line_of_sight(g.z, g.muv, 0.0);
    const double st = std::sqrt(1 - g.mu * g.mu);
    const Vec3 d = {st * std::cos(pi - g.phi), st * std::sin(pi - g.phi), std::fabs(g.mu)};
    const March m = ray_march(col, p, d);
    ASSERT_EQ(m.regime, g.regime) << g.name;
    const int k = layer_of(col, g.z);
    const double path =
        solar_path_from_point(col.view(), g.z, k, toa_fss_local_cosine(g.z, g.mu, g.muv, g.phi));
    EXPECT_NEAR(path, m.path, 1e-10 * m.path) << g.name;
  }
}

TEST(SlantPathFss, VerticalLineOfSightPutsThePointAboveTheGroundPoint) {
  // With muv = 1 the local cosine is the solar cosine itself, and the path
  // from the ground equals the pseudo-spherical slant depth of the ground.
  for (const double mu : {0.2, 0.6, 1.0}) {
    EXPECT_NEAR(surf_fss_local_cosine(25.0, mu, 1.0, 0.7), mu, 1e-15);
    EXPECT_NEAR(toa_fss_local_cosine(25.0, mu, 1.0, 0.7), mu, 1e-15);
  }
  const Column col = stepped_column();
  const double mu = 0.3;
  const double from_ground = solar_path_from_point(col.view(), 0.0, col.nlyr(), mu);
  const double pss = col.factors(-mu)[col.nlyr()] * col.tau_bottom.back();
  EXPECT_NEAR(from_ground, pss, 1e-13 * pss);
}

TEST(SlantPathFss, SunAlongTheLocalVerticalKeepsAFinitePath) {
  // The sun straight above the point: the local cosine is 1 up to rounding,
  // and the impact parameter is formed from 1 - c^2, which must not go
  // negative. The point is placed with the law of sines, as the routines
  // place it.
  const Column col = stepped_column();
  int rounded_past_one = 0;
  for (int i = 1; i <= 40; ++i) {
    const double z = 0.05 * i;
    for (const double muv : {0.05, 0.2, 0.5, 0.9}) {
      const double sv = std::sqrt(1.0 - muv * muv);
      const double q = sv * R / (R + z);
      const double s = std::sin(std::asin(sv) - std::asin(q)) * R / q;
      const double px = sv * s, pz = R + s * muv;
      const double mu = pz / std::sqrt(px * px + pz * pz);
      const double unclamped =
          (px * std::sqrt(1.0 - mu * mu) + pz * mu) / std::sqrt(px * px + pz * pz);
      if (unclamped > 1.0) ++rounded_past_one;
      for (const double c :
           {surf_fss_local_cosine(z, mu, muv, 0.0), toa_fss_local_cosine(z, mu, muv, pi)}) {
        EXPECT_LE(c, 1.0);
        EXPECT_NEAR(c, 1.0, 1e-15);
        const double path = solar_path_from_point(col.view(), z, col.nlyr(), c);
        EXPECT_TRUE(std::isfinite(path)) << "z " << z << " muv " << muv;
      }
    }
  }
  EXPECT_GT(rounded_past_one, 0);  // the fixture reaches the rounding case
}

// ---------------------------------------------------------------- wrappers on the solver state

namespace {

// The solver state of a column with two sub-layers per layer: levels at the
// boundaries and at mid-layer (in optical depth), 2A + 1 in all.
void set_state_levels(const Column& col) {
  set_state_column(col);
  const int a = col.nlyr();
  const int last = 2 * a + 1;
  rtutility::tau.allocate(Dim(1, last));
  for (int k = 1; k <= a; ++k) {
    rtutility::alyr(k).first_level = 2 * k - 1;
    rtutility::alyr(k).last_level = k == a ? 2 * k + 1 : 2 * k;
    rtutility::tau(2 * k - 1) = rtutility::alyr(k).tau_top;
    rtutility::tau(2 * k) = 0.5 * (rtutility::alyr(k).tau_top + rtutility::alyr(k).tau_bottom);
  }
  rtutility::tau(last) = rtutility::alyr(a).tau_bottom;
  rtutility::secant_thetal_prsv.allocate(Dim(0, a));
  rtutility::secant_thetal.allocate(Dim(1, last));
}

// The exact factor at the mid-height of layer k: the column cut there.
double mid_layer_factor(const Column& col, int k, double mu0) {
  std::vector<double> h(col.height.begin(), col.height.begin() + k);
  std::vector<double> d(col.dtau.begin(), col.dtau.begin() + k - 1);
  h.push_back(0.5 * (col.height[k - 1] + col.height[k]));
  d.push_back(0.5 * col.dtau[k - 1]);
  return Column(h, d).factors(mu0)[k];
}

}  // namespace

TEST_F(SlantPlanckState, PssFillsBoundariesAndLevels) {
  const Column col = stepped_column();
  set_state_levels(col);
  const int a = col.nlyr();
  const int last = 2 * a + 1;
  std::vector<double> depth(col.tau_bottom);
  depth.insert(depth.begin(), 0.0);
  for (const double mu0 : {-1.0, -0.3, -0.05}) {
    slant_path_pss(mu0);
    const std::vector<double> f = col.factors(mu0);
    for (int j = 0; j <= a; ++j) EXPECT_EQ(rtutility::secant_thetal_prsv(j), f[j]) << j;
    // Levels: local quadratics in optical depth through the boundary table.
    for (int i = 1; i <= last; ++i) {
      EXPECT_EQ(rtutility::secant_thetal(i),
                func_uvip3p(a + 1, depth.data(), f.data(), rtutility::tau(i), 2))
          << "mu0 " << mu0 << " level " << i;
      if (mu0 == -1.0) {
        EXPECT_NEAR(rtutility::secant_thetal(i), 1.0, 1e-13);
      }
    }
    for (int k = 1; k <= a + 1; ++k)
      EXPECT_NEAR(rtutility::secant_thetal(2 * k - 1), f[k - 1], 1e-13 * f[k - 1]) << k;
  }
}

TEST_F(SlantPlanckState, PssLevelsFollowTheShellInAFineColumn) {
  // 100 layers of 1 km of an exponential atmosphere: between the boundaries
  // the interpolated factor follows the exact factor at mid-layer.
  std::vector<double> h(101), d(100);
  for (int k = 0; k <= 100; ++k) h[k] = 100.0 - k;
  for (int k = 1; k <= 100; ++k) d[k - 1] = std::exp(-h[k] / 8.0) - std::exp(-h[k - 1] / 8.0);
  const Column col(h, d);
  set_state_levels(col);
  for (const double mu0 : {-0.5, -0.2}) {
    slant_path_pss(mu0);
    double worst = 0.0;
    // Layer 1 is left out: boundary 0 carries the plane-parallel 1/|mu0|.
    for (int k = 2; k <= 100; ++k) {
      const double exact = mid_layer_factor(col, k, mu0);
      worst = std::max(worst, std::fabs(rtutility::secant_thetal(2 * k) / exact - 1.0));
    }
    EXPECT_LT(worst, 1e-4) << mu0;
  }
}

TEST_F(SlantPlanckState, PssWithOneLayer) {
  const Column col({100.0, 0.0}, {0.4});
  set_state_column(col);
  rtutility::alyr(1).last_level = 3;
  rtutility::tau.allocate(Dim(1, 3));
  rtutility::tau(1) = 0.0;
  rtutility::tau(2) = 0.2;
  rtutility::tau(3) = 0.4;
  rtutility::secant_thetal_prsv.allocate(Dim(0, 1));
  rtutility::secant_thetal.allocate(Dim(1, 3));
  slant_path_pss(-0.5);
  const std::vector<double> f = col.factors(-0.5);
  EXPECT_NEAR(rtutility::secant_thetal(1), f[0], 1e-14);
  EXPECT_NEAR(rtutility::secant_thetal(2), 0.5 * (f[0] + f[1]), 1e-14);
  EXPECT_NEAR(rtutility::secant_thetal(3), f[1], 1e-14);
}

TEST_F(SlantPlanckState, PssStopsWhenItsArraysAreNotInPlace) {
  set_state_column(stepped_column());
  rtutility::alyr(6).last_level = 13;
  rtutility::tau.allocate(Dim(1, 13));
  rtutility::secant_thetal_prsv.allocate(Dim(0, 6));
  rtutility::secant_thetal.allocate(Dim(1, 12));
  EXPECT_FATAL(slant_path_pss(-0.5), "ARRAY secant_thetal(1:13) IS NOT IN PLACE IN SLANT_PATH_PSS");
}

TEST_F(SlantPlanckState, FssWrappersReadTheSolverColumn) {
  const Column col = stepped_column();
  set_state_column(col);
  struct Case {
    double z, mu, muv, phi;
  };
  for (const Case c : {Case{3.0, 0.5, 0.7, 1.0}, Case{30.0, 0.02, 0.08, pi},
                       Case{60.0, 0.005, 0.0, 0.0}, Case{3.0, 0.01, 0.08, pi}}) {
    const int k = layer_of(col, c.z);
    double surf = -1.0, toa = -1.0;
    slant_path_surf_fss(c.z, k, c.mu, c.muv, c.phi, surf);
    slant_path_toa_fss(c.z, k, c.mu, c.muv, c.phi, toa, 1);
    EXPECT_EQ(surf, solar_path_from_point(col.view(), c.z, k,
                                          surf_fss_local_cosine(c.z, c.mu, c.muv, c.phi)));
    EXPECT_EQ(toa, solar_path_from_point(col.view(), c.z, k,
                                         toa_fss_local_cosine(c.z, c.mu, c.muv, c.phi)));
    // Magnitudes of the cosines are used.
    double surf_neg = -1.0;
    slant_path_surf_fss(c.z, k, -c.mu, -c.muv, c.phi, surf_neg);
    EXPECT_EQ(surf_neg, surf);
  }
  double path = 0.0;
  EXPECT_FATAL(slant_path_surf_fss(3.0, 7, 0.5, 0.5, 0.0, path),
               "LAYER INDEX 7 OUT OF RANGE 1-6 IN SLANT_PATH_SURF_FSS");
  EXPECT_FATAL(slant_path_toa_fss(3.0, 0, 0.5, 0.5, 0.0, path, 0),
               "LAYER INDEX 0 OUT OF RANGE 1-6 IN SLANT_PATH_TOA_FSS");
  rtutility::height_atmosphere(4) = rtutility::height_atmosphere(5);
  EXPECT_FATAL(slant_path_surf_fss(1.0, 6, 0.5, 0.5, 0.0, path),
               "LAYER 5 OF HEIGHT_ATMOSPHERE HAS NO POSITIVE THICKNESS");
}

// ---------------------------------------------------------------- Planck

namespace {

// Planck's law in SI units per metre of wavelength, converted to per
// micrometre.
double planck_reference(double lam_um, double t) {
  const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
  const double l = lam_um * 1e-6;
  return 2 * h * c * c / std::pow(l, 5) / std::expm1(h * c / (l * k * t)) * 1e-6;
}

}  // namespace

TEST(Planck, ReferenceValues) {
  struct Case {
    double lam, t, b;
  };
  for (const Case c : {Case{10.0, 300.0, 9.92403}, Case{11.0, 288.15, 7.98483},
                       Case{4.0, 300.0, 0.721976}, Case{12.0, 250.0, 3.98825}}) {
    const double b = planck_radiance(c.lam, c.t);
    EXPECT_NEAR(b, c.b, 1e-6 * c.b) << c.lam << " um " << c.t << " K";
    EXPECT_NEAR(b, planck_reference(c.lam, c.t), 1e-13 * b);
  }
}

TEST(Planck, WienAndStefanBoltzmann) {
  const double t = 300.0;
  // Maximum by golden-section search.
  double a = 5.0, b = 15.0;
  const double g = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 200; ++i) {
    const double x1 = b - g * (b - a), x2 = a + g * (b - a);
    if (planck_radiance(x1, t) > planck_radiance(x2, t))
      b = x2;
    else
      a = x1;
  }
  EXPECT_NEAR(0.5 * (a + b) * t, 2897.77, 0.01);
  // pi times the radiance integrated over 1 to 1000 um: sigma T^4 less a
  // negligible tail (Simpson in log wavelength).
  const int n = 20000;
  const double u0 = std::log(1.0), u1 = std::log(1000.0), h = (u1 - u0) / n;
  auto f = [&](double u) { return planck_radiance(std::exp(u), t) * std::exp(u); };
  double sum = f(u0) + f(u1);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * f(u0 + i * h);
  EXPECT_NEAR(pi * sum * h / 3.0, 459.3, 0.05);
}

TEST(Planck, ZeroForTinyTemperaturesAndHugeExponents) {
  EXPECT_EQ(planck_radiance(10.0, 0.005), 0.0);
  EXPECT_EQ(planck_radiance(10.0, 0.0), 0.0);
  // h c / (lam k T) just above 100 and just below.
  const double hck = 6.62607015e-34 * 299792458.0 / 1.380649e-23 * 1e6;  // um K
  EXPECT_EQ(planck_radiance(10.0, hck / 10.0 / 100.01), 0.0);
  EXPECT_GT(planck_radiance(10.0, hck / 10.0 / 99.99), 0.0);
  // The cosmic background vanishes at every wavelength below 52.79 um.
  EXPECT_EQ(planck_radiance(52.7, cmb_temperature), 0.0);
  EXPECT_GT(planck_radiance(52.9, cmb_temperature), 0.0);
}

namespace {

void set_thermal_column(double lam, const std::vector<double>& temperature, double surface) {
  const int a = static_cast<int>(temperature.size());
  rtutility::nalyr = a;
  rtutility::alyr.allocate(Dim(1, a));
  rtutility::bt_planck.allocate(Dim(1, a));
  for (int k = 1; k <= a; ++k) {
    rtutility::alyr(k).wavelength = lam;
    rtutility::alyr(k).temperature = temperature[k - 1];
    rtutility::bt_planck(k) = -7.0;  // must be overwritten
  }
  rtutility::surface_temperature = surface;
  rtutility::surface_rad = -7.0;
  rtutility::cmb_rad = -7.0;
}

}  // namespace

TEST_F(SlantPlanckState, PlanckInitCelsiusOrKelvin) {
  struct Case {
    std::string name;
    std::vector<double> temperature;
    double surface;
    double offset;
  };
  const std::vector<Case> cases = {
      {"Celsius profile", {-60.0, -40.0, -5.0, 10.0, 20.0}, 22.0, 273.15},
      {"kelvin profile", {210.0, 230.0, 260.0, 285.0, 295.0}, 297.0, 0.0},
      // The warmest layer decides for the bottom as well.
      {"kelvin at 100", {50.0, 100.0}, 280.0, 0.0},
      {"Celsius below 100", {50.0, 99.9}, 30.0, 273.15}};
  for (const auto& c : cases) {
    rtutility::reset();
    set_thermal_column(10.0, c.temperature, c.surface);
    bt_planck_init();
    for (int k = 1; k <= rtutility::nalyr; ++k)
      EXPECT_EQ(rtutility::bt_planck(k), planck_radiance(10.0, c.temperature[k - 1] + c.offset))
          << c.name << " layer " << k;
    EXPECT_EQ(rtutility::surface_rad, planck_radiance(10.0, c.surface + c.offset)) << c.name;
    EXPECT_EQ(rtutility::cmb_rad, 0.0) << c.name;
  }
}

TEST_F(SlantPlanckState, PlanckInitEmitsNothingInTheSolarRange) {
  set_thermal_column(0.55, {-60.0, 20.0}, 25.0);
  bt_planck_init();
  EXPECT_EQ(rtutility::bt_planck(1), 0.0);
  EXPECT_EQ(rtutility::bt_planck(2), 0.0);
  EXPECT_EQ(rtutility::surface_rad, 0.0);
  EXPECT_EQ(rtutility::cmb_rad, 0.0);
}

TEST_F(SlantPlanckState, PlanckInitWithoutWarmLayers) {
  // The warmest temperature is counted from 0: a profile at or below 0
  // (Celsius) emits nothing.
  set_thermal_column(10.0, {-50.0, -20.0, 0.0}, 15.0);
  bt_planck_init();
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(rtutility::bt_planck(k), 0.0);
  EXPECT_EQ(rtutility::surface_rad, 0.0);
}

TEST_F(SlantPlanckState, PlanckInitCosmicBackgroundInTheFarInfrared) {
  set_thermal_column(100.0, {250.0, 280.0}, 290.0);
  bt_planck_init();
  EXPECT_GT(rtutility::cmb_rad, 0.0);
  EXPECT_NEAR(rtutility::cmb_rad, planck_reference(100.0, 2.72548), 1e-12 * rtutility::cmb_rad);
}

TEST_F(SlantPlanckState, PlanckInitAtZeroWavelength) {
  set_thermal_column(0.0, {250.0, 280.0}, 290.0);
  const std::string out = test::captured_stdout([] { bt_planck_init(); });
  EXPECT_EQ(out, "WAVELENGTH IS ZERO, RETURNNING ZERO FOR ALL THERMAL QUANTITIES\n");
  EXPECT_EQ(rtutility::bt_planck(1), 0.0);
  EXPECT_EQ(rtutility::bt_planck(2), 0.0);
  EXPECT_EQ(rtutility::surface_rad, 0.0);
  EXPECT_EQ(rtutility::cmb_rad, 0.0);
}

TEST_F(SlantPlanckState, PlanckInitStopsOnNegativeAbsoluteTemperature) {
  set_thermal_column(10.0, {250.0, -3.0, 280.0}, 290.0);
  EXPECT_FATAL(bt_planck_init(), "TEMPERATURE INPUT < 0 IN BT_Planck_Func");
  rtutility::reset();
  set_thermal_column(10.0, {-20.0, 15.0}, -280.0);
  EXPECT_FATAL(bt_planck_init(), "TEMPERATURE INPUT < 0 IN BT_Planck_Func");
}
