// A solver call that walks no Fourier order (a negative highest order): the
// fields of every order of scattering stay zero, and what the call returns is
// the direct beam and the exact single scattering alone.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "record_tables.hpp"
#include "solver/vevoz.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"

namespace {

constexpr double pi = std::numbers::pi;

class NoFourierOrder : public ::testing::Test {
 protected:
  void SetUp() override { vrt::test::reset_solver_state(); }
  void TearDown() override { vrt::test::reset_solver_state(); }
};

}  // namespace

// A conservative Rayleigh layer of optical thickness 0.1 (no
// depolarisation) over a black ground, the sun at 60 degrees with the
// irradiance pi: the irradiances are the direct beam alone (nothing goes up),
// and the radiances at the top and the bottom are the layer's exact single
// scattering, (omega / 4 pi) pi P(Theta) |mu0| / (|mu0| + mu) (1 - exp(...))
// in closed form: at mu = 0.8 in the sun's plane I = 0.0202963465,
// Q = -0.0197237467 at the top, and at mu = -0.8 I = 0.0367789639,
// Q = -0.0030748796 at the bottom; U = V = 0.
TEST_F(NoFourierOrder, CallReturnsTheDirectBeamAndTheSingleScattering) {
  vrt::test::RecordTableBuilder t;
  t.detector().layer(1, 0.1, 1.0, 0.55, 15.0, 0.0, 10.0).detector().lambertian(0.0, 1.0, 1.5,
                                                                              0.0, 15.0);
  for (const int maxmord : {-1, -5}) {
    SCOPED_TRACE("maxmord " + std::to_string(maxmord));
    vrt::test::reset_solver_state();
    vrt::test::SolverCallFixture fx(t, 1, 2);
    fx.call.ncol = 5;
    fx.call.nquada = 8;
    fx.call.nquado = 8;
    fx.call.maxlord = 2;
    fx.call.maxmord = maxmord;
    fx.call.mu0 = -0.5;
    fx.mu_out = {-0.8, 0.8};
    fx.phi_out = {0.0};
    const std::string out = vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
    EXPECT_EQ(out, "");  // the solver prints nothing; the caller times it
    EXPECT_EQ(vrt::test::allocated_solver_arrays(), std::vector<std::string>{});
    const vrt::test::CallResults r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out,
                                   fx.call.n_phi_out};
    EXPECT_NEAR(r.dir(1, 1), pi * 0.5, 1e-15);
    EXPECT_NEAR(r.dir(2, 1), pi * 0.5 * std::exp(-0.1 / 0.5), 1e-14);
    EXPECT_EQ(r.dir(1, 2), 0.0);
    EXPECT_EQ(r.dir(2, 2), 0.0);
    EXPECT_NEAR(r.st(1, 2, 1, 1), 0.0202963465, 2e-6 * 0.0203);
    EXPECT_NEAR(r.st(1, 2, 1, 2), -0.0197237467, 2e-6 * 0.0203);
    EXPECT_NEAR(r.st(2, 1, 1, 1), 0.0367789639, 2e-6 * 0.0368);
    EXPECT_NEAR(r.st(2, 1, 1, 2), -0.0030748796, 2e-6 * 0.0368);
    for (int d = 1; d <= 2; ++d)
      for (int i = 1; i <= 2; ++i)
        for (int s = 3; s <= 4; ++s) EXPECT_NEAR(r.st(d, i, 1, s), 0.0, 1e-15);
  }
}

// Over a rough sea with water below and a Lambertian floor the call runs
// too. The surface matrices of such a call have no order 0, through which
// the direct beam is reflected and transmitted, so only the direct solar
// beam above the surface remains in the irradiances.
TEST_F(NoFourierOrder, RoughSeaCallRuns) {
  vrt::test::SolverCallFixture fx(vrt::test::ocean_table(), 8, 2);
  fx.call.ncol = 5;
  fx.call.nquada = 8;
  fx.call.nquado = 8;
  fx.call.maxlord = 2;
  fx.call.maxmord = -1;
  fx.call.mu0 = -0.6;
  const std::string out = vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  EXPECT_EQ(out, "");  // the solver prints nothing; the caller times it
  EXPECT_EQ(vrt::test::allocated_solver_arrays(), std::vector<std::string>{});
  const vrt::test::CallResults r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out,
                                 fx.call.n_phi_out};
  EXPECT_NEAR(r.dir(1, 1), pi * 0.6, 1e-15);
  for (int d = 1; d <= r.ndet; ++d) {
    EXPECT_EQ(r.dir(d, 2), 0.0) << d;
    if (d == 4) {
      EXPECT_EQ(r.dir(d, 1), 0.0) << d;  // just below the surface
    }
  }
  for (double v : fx.dstokes) EXPECT_TRUE(std::isfinite(v));
}
