// Switch-gated roads of the solver, each on a whole solver call built by the
// scene library and compared with the same call with the switch off.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>
#include <vector>

#include "single_scattering/forward_cone.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "scene.hpp"
#include "solver_state.hpp"

using namespace vrt::scene;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double g = 0.8;       // asymmetry of the Henyey-Greenstein aerosol
constexpr int kept = 16;        // expansion orders the solver keeps
constexpr int full_order = 80;  // orders of the aerosol's full series

// A Rayleigh layer over a strongly forward-scattering aerosol layer (a
// Henyey-Greenstein phase function with the same function in the diagonal
// elements and no polarisation), over a dark Lambertian ground.
Scene peaked_scene() {
  Scene s;
  s.file = "peaked aerosol scene";
  s.mu0 = 0.6;
  s.streams = 16;
  s.orders = 20;
  s.fourier = kept;
  s.sublayer = 0.01;
  s.albedo = 0.1;
  s.sets.push_back(CoefficientSet{"rayleigh", rayleigh_series(0.0)});
  Series hg;
  for (int l = 0; l <= full_order; ++l) {
    const double b = (2.0 * l + 1.0) * std::pow(g, l);
    hg.push_back({b, l >= 2 ? b : 0.0, l >= 2 ? b : 0.0, b, 0.0, 0.0});
  }
  s.sets.push_back(CoefficientSet{"hg", hg});
  s.layers = {Layer{0.1, 1.0, 0}, Layer{0.3, 0.95, 1}};
  s.levels = {0.1, 0.25};
  s.view_mu = {-0.9, -0.6, -0.5, -0.3, 0.3, 0.6};
  s.view_phi = {0.0, 5.0, 30.0, 90.0, 180.0};
  return s;
}

// The store of the call with the aerosol truncated: the solver keeps orders
// up to `kept` of the series with the forward peak f = g^(kept + 1) taken
// out (delta-M), and the full series stays in the store for the exact single
// scattering and the forward-cone terms.
void install_truncated_store(SolverInputs& in) {
  in.install_store();
  const double f = std::pow(g, kept + 1);
  for (int p = 1; p <= static_cast<int>(in.slots.size()); ++p) {
    if (static_cast<int>(in.slots[static_cast<std::size_t>(p - 1)].size()) <= kept + 1) continue;
    in.coefficients.ftrunc(p) = f;
    for (int l = 0; l <= kept; ++l) {
      const double peak = f * (2.0 * l + 1.0);
      for (auto* a : {&in.coefficients.betal, &in.coefficients.alphal, &in.coefficients.zetal,
                      &in.coefficients.deltal})
        if ((*a)(p, l) != 0.0) (*a)(p, l) = ((*a)(p, l) - peak) / (1.0 - f);
    }
  }
}

using CallResult = vrt::test::CallResults;

CallResult run(const Scene& s, bool forward_cone) {
  vrt::test::reset_solver_state();
  SolverInputs in;
  prepare(s, in);
  in.call.maxlord = kept;
  install_truncated_store(in);
  rtutility::fwdcn_corr_flag = forward_cone ? 1 : 0;
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  vrt::vevoz(in.call);
  std::cout.rdbuf(out);
  EXPECT_EQ(vrt::test::allocated_solver_arrays(in.coefficients), std::vector<std::string>{});
  CallResult r{in.dirad, in.dstokes, in.call.ndet, in.call.n_mu_out, in.call.n_phi_out};
  vrt::test::reset_solver_state();
  return r;
}

}  // namespace

// The forward-cone correction adds the second-order scattering inside the
// truncated forward peak to the single scattering of the directions within
// 10 degrees of the direct beam, in I, at the detectors at and below the
// truncated layer (here by up to 13 % along the beam itself); every other
// radiance of the call is left exactly as it is.
TEST(SwitchRoads, ForwardConeCorrectionActsOnlyNearTheDirectBeam) {
  const Scene s = peaked_scene();
  const CallResult off = run(s, false);
  const CallResult on = run(s, true);
  ASSERT_EQ(off.ndet, 4);  // top, 0.1, 0.25 and the ground
  const double mu0 = -s.mu0;  // the beam travels down at azimuth 0
  const double cone = std::cos(10.0 * pi / 180.0);
  int changed = 0;
  for (int r = 1; r <= off.ndet; ++r)
    for (int i = 1; i <= off.nmu; ++i)
      for (int k = 1; k <= off.nphi; ++k) {
        const double mu = s.view_mu[static_cast<std::size_t>(i - 1)];
        const double phi = s.view_phi[static_cast<std::size_t>(k - 1)] * pi / 180.0;
        const double c = mu * mu0 + std::sqrt(1 - mu * mu) * std::sqrt(1 - mu0 * mu0) * std::cos(phi);
        // Above the aerosol nothing is truncated and nothing is corrected.
        const bool in_cone = c > cone && r > 2;
        for (int e = 2; e <= 4; ++e) EXPECT_EQ(on.st(r, i, k, e), off.st(r, i, k, e));
        if (!in_cone) {
          EXPECT_EQ(on.st(r, i, k, 1), off.st(r, i, k, 1)) << r << " " << mu << " " << phi;
          continue;
        }
        const double d = on.st(r, i, k, 1) - off.st(r, i, k, 1);
        if (d != 0.0) ++changed;
        EXPECT_TRUE(std::isfinite(on.st(r, i, k, 1)) && on.st(r, i, k, 1) > 0.0) << r << " " << mu;
      }
  EXPECT_GE(changed, 4);
}
