// The first order of scattering as the solver computes it through its own
// scene and grid set-up, synthesised over azimuth at the streams, against
// single scattering built independently: the scattering-plane matrix summed
// from the expansion coefficients, turned into the meridian frames with
// R2 F R1 (lower-left block negated: the system's polarisation sign rule),
// and integrated in closed form through a layered column over a black
// ground. This pins the signs of Q and U at solver level.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "solver/first_order.hpp"
#include "gsf_fixtures.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"

using namespace vrt;
using namespace gsf_test;

namespace {


// Column 1 of the meridian-frame phase matrix from the sun (mu0 < 0,
// azimuth 0) into (mu, phi), with the lower-left block negated.
Array4 sun_column(const Series& s, double mu0, double mu, double phi) {
  const double st1 = std::sqrt(1.0 - mu0 * mu0), st2 = std::sqrt(std::max(0.0, 1.0 - mu * mu));
  const double x1 = st1, y1 = 0.0;
  const double x2 = st2 * std::cos(phi), y2 = st2 * std::sin(phi);
  double ct = std::max(-1.0, std::min(1.0, x1 * x2 + y1 * y2 + mu0 * mu));
  double p1 = 0.0, p2 = phi;
  Matrix44 r1, r2;
  rmatrix(x1, y1, mu0, p1, x2, y2, mu, p2, r1, r2);
  const Matrix44 z = r2 * scattering_matrix(s, ct) * r1;
  Array4 c;
  c(1) = z(1, 1);
  c(2) = z(2, 1);
  c(3) = -z(3, 1);
  c(4) = -z(4, 1);
  return c;
}

// int_a^b exp(-k t) dt.
double exp_integral(double k, double a, double b) {
  if (b <= a) return 0.0;
  if (std::fabs(k) * (b - a) < 1e-9) return (b - a) * (1.0 - 0.5 * k * (a + b));
  return (std::exp(-k * a) - std::exp(-k * b)) / k;
}

struct Case {
  std::string name;
  Series series;
  int lmax;
};

class FirstOrderAtSolverLevel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { test::reset_solver_state(); }
  void TearDown() override { test::reset_solver_state(); }
};

std::vector<Case> cases() {
  return {{"Rayleigh, no depolarisation", rayleigh(0.0), 2},
          {"Rayleigh, depolarisation 0.029", rayleigh(0.029), 2},
          {"L = 11 aerosol", aerosol_l11(data_root()), 11}};
}

}  // namespace

TEST_P(FirstOrderAtSolverLevel, SynthesisEqualsClosedFormSingleScattering) {
  const Case c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  // Three layers of one slot with different albedos over a black ground.
  auto table = test::RecordTableBuilder()
                   .detector()
                   .layer(1, 0.1, 1.0, 0.55, 20, 0, 50)
                   .layer(1, 0.3, 0.8, 0.55, 20, 0, 10)
                   .layer(1, 0.2, 0.9, 0.55, 20, 0, 2)
                   .detector()
                   .lambertian(0.0);
  test::SolverCallFixture fx(table, 1, 16);
  {
    auto& cs = fx.store;
    for (int l = 0; l <= 16; ++l) {
      const bool have = l < static_cast<int>(c.series.size());
      cs.betal(1, l) = have ? c.series[l][kBeta] : 0.0;
      cs.alphal(1, l) = have ? c.series[l][kAlpha] : 0.0;
      cs.zetal(1, l) = have ? c.series[l][kZeta] : 0.0;
      cs.deltal(1, l) = have ? c.series[l][kDelta] : 0.0;
      cs.gammal(1, l) = have ? c.series[l][kGamma] : 0.0;
      cs.epsilonl(1, l) = have ? c.series[l][kEpsilon] : 0.0;
    }
    cs.ftrunc(1) = 0.0;
  }
  fx.call.nquada = 12;
  fx.call.maxlord = c.lmax;
  fx.call.maxmord = c.lmax;
  fx.call.mu0 = -0.6;
  const SolverCall& call = fx.args();
  scene_setup(call);
  grid_setup(call);
  for (int m = 0; m <= c.lmax; ++m) single_scattering(m, call.mu0);

  using namespace rtutility;
  const double mu0 = call.mu0, a0 = std::fabs(mu0);
  const double f0 = esun[0];
  const int la = alyr(nalyr).last_level;
  const double bottom = alyr(nalyr).tau_bottom;
  double worst = 0.0;
  for (double phi : {0.0, 0.4, 1.3, 2.2, 2.9, 3.6, 4.9, 6.0}) {
    for (int i = 1; i <= nquada; ++i) {
      const double mu = xja(i);
      const Array4 col = sun_column(c.series, mu0, mu, phi);
      for (int j = 1; j <= la; ++j) {
        const double t = tau(j);
        // Closed form, layer by layer.
        double weight = 0.0;
        for (int k = 1; k <= nalyr; ++k) {
          const double top = alyr(k).tau_top, bot = alyr(k).tau_bottom;
          const double w = alyr(k).ssa;
          if (mu < 0) {
            const double am = -mu;
            weight += w * std::exp(-t / am) / am *
                      exp_integral(1.0 / a0 - 1.0 / am, top, std::min(bot, t));
          } else {
            weight += w * std::exp(t / mu) / mu *
                      exp_integral(1.0 / a0 + 1.0 / mu, std::max(top, t), std::min(bot, bottom));
          }
        }
        Array4 expect = col * (weight * f0 / (4.0 * std::numbers::pi));
        // The solver's field, synthesised over azimuth.
        Array4 got;
        for (int m = 0; m <= maxmord; ++m) {
          const Array4& v = lspmna(i, j, m);
          const double cw = (m == 0 ? 1.0 : 2.0) * std::cos(m * phi);
          const double sw = 2.0 * std::sin(m * phi);
          got(1) += cw * v(1);
          got(2) += cw * v(2);
          got(3) += sw * v(3);
          got(4) += sw * v(4);
        }
        for (int s = 1; s <= 4; ++s) {
          const double err = std::fabs(got(s) - expect(s));
          worst = std::max(worst, err);
          ASSERT_LE(err, 1e-12 * std::max(1.0, std::fabs(expect(1))))
              << "stream " << i << " (mu " << mu << ") level " << j << " phi " << phi
              << " Stokes " << s << ": " << got(s) << " vs " << expect(s);
        }
      }
    }
  }
  // Polarisation is really there (the test would be empty otherwise).
  const Array4 side = sun_column(c.series, mu0, xja(nquada - 2), 1.3);
  EXPECT_GT(std::fabs(side(2)) + std::fabs(side(3)), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Slots, FirstOrderAtSolverLevel, ::testing::Values(0, 1, 2));
