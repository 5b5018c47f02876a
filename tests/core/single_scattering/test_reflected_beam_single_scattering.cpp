// The sunlight reflected by a BRDF ground and scattered once by the air,
// in whole solver calls: at a grazing down-going view at the ground the
// streams' own first order of the reflected beam jumps at a cosine of 0,
// where no interpolation over the streams follows it; the exact first order
// on the nodes of the ground's law converges with the streams as the rest
// of the field does.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "record_tables.hpp"
#include "solver/vevoz.hpp"
#include "state/rtutility.hpp"
#include "test_support.hpp"

namespace rt = rtutility;
using vrt::test::CallResults;
using vrt::test::RecordTableBuilder;
using vrt::test::SolverCallFixture;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180.0;

// The land layout (five Rayleigh layers) with its depths scaled to
// depth_scale times 0.33 in all and its Lambertian bottom replaced by
// `bottom`.
constexpr double depth_scale = 3.0;
RecordTableBuilder rayleigh_over(const RecordTableBuilder& bottom) {
  RecordTableBuilder b = vrt::test::land_table();
  b.cut_from(b.find(-200.0));
  for (const int slot : {1, 2, 3, 4, 5}) {
    const std::size_t i = b.find(slot);
    b.set(i, 2, depth_scale * b.rows[i][1]);
  }
  for (const auto& r : bottom.rows) b.row(r);
  return b;
}

// One mapped solver call of the scene on `streams` streams, the sun at 30
// degrees, the series of the Rayleigh slots exact at order 2.
CallResults run(const RecordTableBuilder& table, int streams, const std::vector<double>& mu,
                const std::vector<double>& phi) {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(table, 8, 2);
  fx.call.ncol = 60;
  fx.call.nquada = streams;
  fx.call.nquado = streams;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -std::cos(30.0 * deg);
  fx.mu_out = mu;
  fx.phi_out = phi;
  rt::rad_map = 1;
  rt::geosr = 0;
  vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  CallResults r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
  vrt::test::reset_solver_state();
  return r;
}

struct Ground {
  const char* name;
  RecordTableBuilder bottom;
};

std::vector<Ground> grounds() {
  return {{"Ross-Li", RecordTableBuilder().rossli(0.3, 0.1, 0.05, 0.0)},
          {"land polarised BRDF", RecordTableBuilder().pbrdf(0.1, 0.6, 0.3, 0.05)}};
}

}  // namespace

// At the ground (detector 3), 100 degrees from the zenith away from the sun
// (cosine -0.174, azimuth 180 degrees), I comes closer to that of 48
// streams with each count of 16, 20, 24 and 32 streams, within 2 % at 16,
// over a Ross-Li and a land polarised-BRDF ground (Rayleigh layers three
// times the land layout's depths, 0.99 in all). The streams' first order
// interpolated to the view missed it by 0.26, 0.006, 0.003 and 0.010 %
// over the polarised BRDF at these counts, not in order.
TEST(ReflectedBeamFirstOrder, GrazingDownGoingViewAtTheGroundConvergesWithTheStreams) {
  const std::vector<double> mu{std::cos(100.0 * deg)};
  const std::vector<double> phi{pi};
  for (const Ground& g : grounds()) {
    SCOPED_TRACE(g.name);
    const RecordTableBuilder table = rayleigh_over(g.bottom);
    const double reference = run(table, 48, mu, phi).st(3, 1, 1, 1);
    ASSERT_GT(reference, 0.0);
    double previous = 1.0;
    for (const int streams : {16, 20, 24, 32}) {
      const double v = run(table, streams, mu, phi).st(3, 1, 1, 1);
      const double e = std::fabs(v / reference - 1.0);
      if (streams == 16) EXPECT_LT(e, 0.02) << "I " << v << " against " << reference;
      EXPECT_LT(e, previous) << streams << " streams: I " << v << " against " << reference;
      previous = e;
    }
  }
}
