// Whole solver calls over a wind-roughened sea: the flux budget of a
// conservative column and the smooth dependence of its radiances on the
// wind speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "record_tables.hpp"
#include "rough_sea_facets.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"

namespace rt = rtutility;
using vrt::test::RecordTableBuilder;
using vrt::test::SolverCallFixture;

namespace {

constexpr double pi = std::numbers::pi;

using Solution = vrt::test::CallResults;

struct Counts {
  int ncol = 150;
  double mu0 = -0.6;
  int nquada = 24;
  int nquado = 24;
  int maxmord = 2;
  std::vector<double> mu_out{-1.0, -0.5, 0.5, 1.0};
  std::vector<double> phi_out{0.0, pi / 2.0, pi};
  int wcflg = 0;
};

// A conservative Rayleigh atmosphere of optical thickness tau_air over a sea
// of the wind speed, a conservative water body of optical thickness tau_water
// (Rayleigh-like scatterers) and a black floor; detectors at the top, just
// above and just below the surface, and at the floor.
RecordTableBuilder conservative_sea(double wind, double tau_air = 0.3, double tau_water = 0.5) {
  RecordTableBuilder t;
  t.detector()
      .layer(1, tau_air, 1.0, 0.55, 15.0, 0.0, 10.0)
      .detector()
      .interface(wind, 1.34, 0.0, 0.0)
      .detector()
      .layer(2, tau_water, 1.0, 0.55, 15.0, 0.0, 0.0)
      .detector()
      .lambertian(0.0, 1.0, 1.5, 0.0, 15.0);
  return t;
}

Solution solve(const RecordTableBuilder& table, const Counts& s) {
  SolverCallFixture fx(table, 2, 2);
  fx.call.ncol = s.ncol;
  fx.call.nquada = s.nquada;
  fx.call.nquado = s.nquado;
  fx.call.deltataua = 0.01;
  fx.call.deltatauo = 0.01;
  fx.call.maxlord = 2;
  fx.call.maxmord = s.maxmord;
  fx.call.mu0 = s.mu0;
  fx.call.wcflg = s.wcflg;
  fx.mu_out = s.mu_out;
  fx.phi_out = s.phi_out;
  const std::string out = vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  EXPECT_EQ(out, "");  // the solver prints nothing; the caller times it
  EXPECT_EQ(vrt::test::allocated_solver_arrays(), std::vector<std::string>{});
  return Solution{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
}

class RoughSeaSolver : public ::testing::Test {
 protected:
  void SetUp() override { vrt::test::reset_solver_state(); }
  void TearDown() override { vrt::test::reset_solver_state(); }
};

}  // namespace

// User cosines for the angular integrals at the surface: Gauss nodes of the
// down-going air hemisphere, and of the up-going water hemisphere split at
// the critical cosine, across which its radiance turns sharply.
struct SurfaceCosines {
  std::vector<double> air, air_w, water, water_w;
};
SurfaceCosines surface_cosines() {
  SurfaceCosines c;
  const double mu_c = std::sqrt(1.0 - 1.0 / (1.34 * 1.34));
  std::vector<double> x, w;
  const int nu = 12;
  vrt::test::composite_gauss(0.0, 1.0, 2, nu, c.air, c.air_w);
  vrt::test::composite_gauss(0.0, mu_c, 1, nu, c.water, c.water_w);
  vrt::test::composite_gauss(mu_c, 1.0, 1, nu, x, w);
  c.water.insert(c.water.end(), x.begin(), x.end());
  c.water_w.insert(c.water_w.end(), w.begin(), w.end());
  return c;
}

// Azimuths 0, pi/2, pi with the weights of the azimuthal mean, exact for the
// Fourier orders 0 to 2 that carry a Rayleigh field.
const std::vector<double> mean_azimuths{0.0, pi / 2.0, pi};
const double mean_weights[3] = {0.25, 0.5, 0.25};

// A conservative atmosphere over a rough sea, a conservative water body and
// a black floor. No layer absorbs, so the net flux F_down - F_up is the same
// at the top and just above the surface, and the same just below the surface
// and at the floor (where it is what the floor absorbs). Across the surface
// the net flux falls by the light that the facets' shadowing removes: a
// collimated beam of cosine mu loses 1 - (R + T)(mu) of its flux, which the
// surface built facet by facet gives; summed over the direct beam and over
// the radiances that meet the surface from above and from below (the
// solver's own radiances at those cosines) this predicts the fall, to 1e-4
// of the incident flux. The user radiances are checked first to carry the
// solver's hemispheric irradiances.
TEST_F(RoughSeaSolver, ConservativeColumnLosesOnlyTheShadowedLightAtTheSurface) {
  const SurfaceCosines sc = surface_cosines();
  for (const double wind : {0.5, 1.0, 2.0, 5.0, 10.0}) {
    SCOPED_TRACE("wind " + std::to_string(wind));
    vrt::test::reset_solver_state();
    Counts c;
    // The fall across the surface matches the prediction to 1.4e-4 of the
    // incident flux with 24 and 36 streams, 6e-5 with 32 and 48, 6e-5 with
    // 40 and 64 (at 10 m/s; less at lower winds): the solver's own stream
    // discretisation of the fields meeting the surface.
    c.nquada = 32;
    c.nquado = 48;
    c.mu_out.clear();
    for (double m : sc.air) c.mu_out.push_back(-m);
    for (double m : sc.water) c.mu_out.push_back(m);
    c.phi_out = mean_azimuths;
    const double tau_air = 0.3;
    const Solution r = solve(conservative_sea(wind, tau_air), c);
    ASSERT_EQ(r.ndet, 4);
    const double incident = pi * -c.mu0;
    EXPECT_NEAR(r.dir(1, 1), incident, 1e-15);
    EXPECT_EQ(r.dir(4, 2), 0.0);
    // No loss within the air and within the water.
    EXPECT_NEAR(r.net(1), r.net(2), 1e-5 * incident);
    EXPECT_NEAR(r.net(3), r.net(4), 1e-5 * incident);

    // Azimuthal means of the radiance meeting the surface, and the
    // irradiances they carry.
    const int na = static_cast<int>(sc.air.size());
    auto mean_i = [&](int det, int i) {
      double v = 0.0;
      for (int k = 1; k <= 3; ++k) v += mean_weights[k - 1] * r.st(det, i, k, 1);
      return v;
    };
    const double direct = incident * std::exp(-tau_air / -c.mu0);
    double sky = 0.0, sky_loss = 0.0;
    for (int i = 1; i <= na; ++i) {
      const double mu = sc.air[static_cast<std::size_t>(i - 1)];
      const double f = 2.0 * pi * sc.air_w[static_cast<std::size_t>(i - 1)] * mu * mean_i(2, i);
      const vrt::test::Budget b = vrt::test::collimated_budget(mu, false);
      sky += f;
      sky_loss += f * (1.0 - b.r - b.t);
    }
    double upwelling = 0.0, upwelling_loss = 0.0;
    for (int q = 1; q <= static_cast<int>(sc.water.size()); ++q) {
      const double mu = sc.water[static_cast<std::size_t>(q - 1)];
      const double f =
          2.0 * pi * sc.water_w[static_cast<std::size_t>(q - 1)] * mu * mean_i(3, na + q);
      const vrt::test::Budget b = vrt::test::collimated_budget(mu, true);
      upwelling += f;
      upwelling_loss += f * (1.0 - b.r - b.t);
    }
    EXPECT_NEAR(sky, r.dir(2, 1) - direct, 1e-4 * incident);
    EXPECT_NEAR(upwelling, r.dir(3, 2), 1e-4 * incident);

    const vrt::test::Budget beam = vrt::test::collimated_budget(-c.mu0, false);
    const double loss = direct * (1.0 - beam.r - beam.t) + sky_loss + upwelling_loss;
    EXPECT_GT(loss, 0.0);
    EXPECT_NEAR(r.net(2) - r.net(3), loss, 1e-4 * incident)
        << "shadowed: direct " << direct * (1.0 - beam.r - beam.t) << ", sky " << sky_loss
        << ", upwelling " << upwelling_loss;
  }
}

// The radiances of a whole call change smoothly with the wind speed: every
// value at winds 4 to 8 m/s is predicted from the two winds on either side
// by the cubic through them, (-f(u-2) + 4 f(u-1) + 4 f(u+1) - f(u+2)) / 6, to
// 2 per cent of its range over 2 to 10 m/s (and 1e-4 of the value, for the
// quantities that hardly change: the sub-grid ends move in steps of 0.001 in
// cosine and leave wiggles of a few 1e-5); a step or a spike (a stream
// pair, a sub-grid range or an azimuth window switching its case) would show
// as a misprediction of half its size. Taken at the top of the atmosphere in
// the glint (mu = 0.6 at the sun's azimuth) and away from it, and just below
// the surface inside and outside the refraction cone.
TEST_F(RoughSeaSolver, RadiancesChangeSmoothlyWithTheWindSpeed) {
  struct View {
    int det;
    double mu;
    int phi;  // index into phi_out
    const char* name;
  };
  const View views[] = {{1, 0.6, 1, "glint"},         {1, 0.6, 3, "anti-glint"},
                        {1, 1.0, 1, "nadir view"},    {3, -0.9, 1, "water, in the cone"},
                        {3, -0.4, 3, "water, outside"}, {3, 0.8, 1, "water, up"}};
  std::vector<std::vector<double>> f(std::size(views) * 2);
  std::vector<double> winds;
  for (double u = 2.0; u <= 10.0; u += 1.0) winds.push_back(u);
  for (const double wind : winds) {
    vrt::test::reset_solver_state();
    Counts c;
    c.nquado = 36;
    c.mu_out = {-0.9, -0.4, 0.6, 0.8, 1.0};
    c.phi_out = {0.0, pi / 2.0, pi};
    const Solution r = solve(conservative_sea(wind), c);
    for (std::size_t v = 0; v < std::size(views); ++v) {
      const View& w = views[v];
      int i = 1;
      while (c.mu_out[static_cast<std::size_t>(i - 1)] != w.mu) ++i;
      f[2 * v].push_back(r.st(w.det, i, w.phi, 1));
      f[2 * v + 1].push_back(r.st(w.det, i, w.phi, 2));
    }
  }
  for (std::size_t q = 0; q < f.size(); ++q) {
    const std::vector<double>& g = f[q];
    SCOPED_TRACE(std::string(views[q / 2].name) + (q % 2 == 0 ? " I" : " Q"));
    const double range = *std::max_element(g.begin(), g.end()) - *std::min_element(g.begin(), g.end());
    EXPECT_GT(range, 0.0);
    for (std::size_t k = 2; k + 2 < g.size(); ++k) {
      const double cubic = (-g[k - 2] + 4.0 * g[k - 1] + 4.0 * g[k + 1] - g[k + 2]) / 6.0;
      EXPECT_NEAR(g[k], cubic, 0.02 * range + 1e-4 * std::fabs(g[k])) << "wind " << winds[k];
    }
  }
}

// Whitecaps at 10 m/s (fwc = 0.0098) over a conservative column with a
// reflective floor: the patches are Lambertian and pass into the water what
// they do not reflect, from above and from below, so they lose nothing; the
// open water, the fraction 1 - fwc of the surface, loses its shadowed light.
// The fall of the net flux across the surface is therefore 1 - fwc times the
// facet budget's loss of the direct beam and of the radiances meeting the
// surface from both sides, and nothing is lost within the air and the water.
// Each budget leaves a residual of the solver's stream discretisation (about
// 1e-4 of the incident flux at the surface), the same with and without
// whitecaps to 1e-6; so the residuals with whitecaps are held to those
// without to 1e-5. Every term that crosses or leaves the open water carries
// the factor 1 - fwc: the direct beam reflected into the air and
// transmitted into the water (the irradiances' direct parts, over several
// in-water sun directions), and in every order the diffuse transmission into
// the water and the reflection from below (a floor of albedo 0.8 keeps the
// upwelling strong). Without it, each of them puts a share fwc of its flux
// too much across or back: a misbalance of 5e-4 to 7e-3 of the incident
// flux.
TEST_F(RoughSeaSolver, WhitecapsLoseNothingAndTheOpenWaterItsShadowedLight) {
  const SurfaceCosines sc = surface_cosines();
  const double wind = 10.0, tau_air = 0.1, tau_water = 1.0;
  RecordTableBuilder t;
  t.detector()
      .layer(1, tau_air, 1.0, 0.55, 15.0, 0.0, 10.0)
      .detector()
      .interface(wind, 1.34, 0.0, 0.0)
      .detector()
      .layer(2, tau_water, 1.0, 0.55, 15.0, 0.0, 0.0)
      .detector()
      .lambertian(0.8, 1.0, 1.5, 0.0, 15.0);
  const double fwc = 2.95e-6 * std::pow(wind, 3.52);
  const double mu0 = -0.5;
  const double incident = pi * -mu0;
  struct Residuals {
    double air, water, surface;
  };
  auto budget = [&](int wcflg) {
    vrt::test::reset_solver_state();
    Counts c;
    c.wcflg = wcflg;
    c.mu0 = mu0;
    c.nquada = 32;
    c.nquado = 48;
    c.mu_out.clear();
    for (double m : sc.air) c.mu_out.push_back(-m);
    for (double m : sc.water) c.mu_out.push_back(m);
    c.phi_out = mean_azimuths;
    const Solution r = solve(t, c);
    vrt::test::set_rough_sea(wind);
    const int na = static_cast<int>(sc.air.size());
    auto mean_i = [&](int det, int i) {
      double v = 0.0;
      for (int k = 1; k <= 3; ++k) v += mean_weights[k - 1] * r.st(det, i, k, 1);
      return v;
    };
    const double direct = incident * std::exp(-tau_air / -mu0);
    double loss = 0.0, upwelling = 0.0;
    for (int i = 1; i <= na; ++i) {
      const double mu = sc.air[static_cast<std::size_t>(i - 1)];
      const double f = 2.0 * pi * sc.air_w[static_cast<std::size_t>(i - 1)] * mu * mean_i(2, i);
      const vrt::test::Budget b = vrt::test::collimated_budget(mu, false);
      loss += f * (1.0 - b.r - b.t);
    }
    for (int q = 1; q <= static_cast<int>(sc.water.size()); ++q) {
      const double mu = sc.water[static_cast<std::size_t>(q - 1)];
      const double f =
          2.0 * pi * sc.water_w[static_cast<std::size_t>(q - 1)] * mu * mean_i(3, na + q);
      const vrt::test::Budget b = vrt::test::collimated_budget(mu, true);
      upwelling += f;
      loss += f * (1.0 - b.r - b.t);
    }
    EXPECT_NEAR(upwelling, r.dir(3, 2), 1e-4 * incident);
    EXPECT_GT(r.dir(3, 2), 0.5 * r.dir(3, 1));
    const vrt::test::Budget beam = vrt::test::collimated_budget(-mu0, false);
    loss += direct * (1.0 - beam.r - beam.t);
    const double open = wcflg != 0 ? 1.0 - fwc : 1.0;
    EXPECT_NEAR(r.dir(1, 1), incident, 1e-15);
    EXPECT_NEAR(r.net(4), 0.2 * r.dir(4, 1), 1e-12 * incident);  // what the floor absorbs
    return Residuals{r.net(1) - r.net(2), r.net(3) - r.net(4),
                     r.net(2) - r.net(3) - open * loss};
  };
  const Residuals bare = budget(0);
  // The budgets themselves, to the stream discretisation.
  EXPECT_NEAR(bare.air, 0.0, 2e-5 * incident);
  EXPECT_NEAR(bare.water, 0.0, 1e-4 * incident);
  EXPECT_NEAR(bare.surface, 0.0, 2e-4 * incident);
  const Residuals caps = budget(1);
  EXPECT_NEAR(caps.air, bare.air, 1e-5 * incident);
  EXPECT_NEAR(caps.water, bare.water, 1e-5 * incident);
  EXPECT_NEAR(caps.surface, bare.surface, 1e-5 * incident);
}

// The direct beam alone (an air of optical thickness 1e-6 over a black
// water) at calm seas and the few streams of everyday runs: the glint is
// narrower than the spacing of the up-going streams, and the kernel's values
// at their cosines would reflect more or less than the facets do (0.5 m/s,
// 12 streams, mu0 0.6: 4.5e-3 of the top sun made at the surface). The
// streams carry the facets' reflected flux and the in-water sun directions
// their transmitted flux, so across the surface the net flux falls by the
// direct beam's shadowed light alone (the facet budget resolved finely
// enough for a calm sea), to 1e-5 of the top sun (the facet budget's own
// rule holds to a few 1e-6 of it under a grazing sun), and never grows.
TEST_F(RoughSeaSolver, DirectBeamAtACalmSeaLosesOnlyItsShadowedLight) {
  struct Case {
    double wind, mu0;
    int na, no;
  };
  const Case cases[] = {
      {0.5, -0.6, 12, 16}, {0.5, -0.17, 16, 20}, {0.5, -0.035, 12, 16},
      {1.0, -0.6, 16, 20}, {1.0, -0.17, 12, 16}, {2.0, -0.6, 12, 16},
  };
  const double tau_air = 1e-6;
  for (const Case& k : cases) {
    SCOPED_TRACE("wind " + std::to_string(k.wind) + ", mu0 " + std::to_string(k.mu0) + ", " +
                 std::to_string(k.na) + "/" + std::to_string(k.no) + " streams");
    RecordTableBuilder t;
    t.detector()
        .layer(1, tau_air, 1.0, 0.55, 15.0, 0.0, 10.0)
        .detector()
        .interface(k.wind, 1.34, 0.0, 0.0)
        .detector()
        .layer(2, 0.5, 0.0, 0.55, 15.0, 0.0, 0.0)
        .detector()
        .lambertian(0.0, 1.0, 1.5, 0.0, 15.0);
    vrt::test::reset_solver_state();
    Counts c;
    c.mu0 = k.mu0;
    c.nquada = k.na;
    c.nquado = k.no;
    c.maxmord = k.na;
    const Solution r = solve(t, c);
    ASSERT_EQ(r.ndet, 4);
    vrt::test::set_rough_sea(k.wind);
    const double incident = pi * -k.mu0;
    const double direct = incident * std::exp(-tau_air / -k.mu0);
    const vrt::test::Budget beam = vrt::test::collimated_budget(-k.mu0, false, 192);
    // The glint: the sea reflects a part of the beam that a budget sees.
    EXPECT_GT(r.dir(2, 2), 0.02 * direct);
    EXPECT_NEAR(r.dir(2, 2), beam.r * direct, 1e-5 * incident);
    EXPECT_NEAR(r.net(2) - r.net(3), direct * (1.0 - beam.r - beam.t), 1e-5 * incident);
  }
}
