// The light just below a flat sea surface against an independent vector
// Monte Carlo of the same water body (tools/water_mc, which shares no code
// with the solver: its own Fresnel matrices, phase matrices and rotations).
//
// The water: one homogeneous layer of optical thickness 11.664 over a black
// floor, molecular scattering with depolarisation ratio 0.087, refractive
// index 1.34693, no atmosphere (the air layers are 1e-9 thick). The
// reference values below are the Monte Carlo's, run once with 2e7 to 2e8
// photons in 100 seeded batches (seed 1; vrt_water_mc omega=... photons=...
// batches=100 views=0:0,30:0,30:180,60:0,60:180); each value carries its standard
// error. They are the ratio R = E_up / E_down at 0-, the up-going radiance
// pi L / F0 at 0- straight up and at 30 and 60 degrees from the vertical in
// the water, towards the sun's side (azimuth 180 of the direction of travel
// from the sunlight's) and away from it (azimuth 0), and Q in the meridian
// plane of each view (Q > 0: polarised in the vertical plane).
//
// What this checks, beyond the benchmarks of the atmosphere: the refracted
// beam, the multiple scattering in the water with the internal reflection
// under the interface, and the vector coupling of molecular scattering in
// water (a scalar solution misses I by up to 5 % here), over the
// single-scattering albedos of clear water from the red to the blue. The
// albedo 0.4435 is that of the solver's call at 440.0 nm for pure sea
// water; 0.43382 that of the band's mean a_w and b_w in the result file.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "solver/vevoz.hpp"
#include "test_support.hpp"

namespace {

using vrt::test::CallResults;
using vrt::test::RecordTableBuilder;
using vrt::test::SolverCallFixture;
namespace pmt = phase_matrix_truncation;
constexpr double pi = std::numbers::pi;

struct Value {
  double v, se;
};

// One Monte Carlo run: sun zenith in degrees, single-scattering albedo, R,
// I at (0), (30, 0), (30, 180), (60, 0), (60, 180), Q at the same views
// (Q straight up in the frame of azimuth 0).
struct Reference {
  double sun, omega;
  Value r;
  Value i[5];
  Value q[5];
};

const std::vector<Reference> references = {
    {30, 0.03, {5.22279e-03, 7.4e-07},
     {{4.52371e-03, 1.9e-07}, {3.71997e-03, 1.7e-07}, {5.13920e-03, 2.4e-07}, {3.58662e-03, 2.4e-07}, {5.36791e-03, 3.5e-07}},
     {{-2.59354e-04, 1.2e-08}, {-1.41851e-03, 6.7e-08}, {7.13367e-07, 4.4e-09}, {-2.86034e-03, 1.9e-07}, {-1.07905e-03, 7.2e-08}}},
    {30, 0.43382, {1.03700e-01, 1.6e-05},
     {{9.30905e-02, 5.0e-06}, {7.91938e-02, 4.6e-06}, {1.04551e-01, 6.1e-06}, {7.82376e-02, 6.3e-06}, {1.09616e-01, 8.8e-06}},
     {{-4.53457e-03, 1.5e-06}, {-2.50569e-02, 1.8e-06}, {3.00424e-04, 1.7e-06}, {-4.95947e-02, 4.1e-06}, {-1.82165e-02, 2.3e-06}}},
    {30, 0.4435036, {1.0705753e-01, 2.35e-05},
     {{9.619879e-02, 6.0e-06}, {8.192852e-02, 5.7e-06}, {1.080042e-01, 7.5e-06}, {8.100366e-02, 7.9e-06}, {1.132593e-01, 1.1e-05}},
     {{-4.657059e-03, 2.3e-06}, {-2.575171e-02, 2.6e-06}, {3.239251e-04, 2.5e-06}, {-5.094215e-02, 5.4e-06}, {-1.868648e-02, 3.3e-06}}},
    {30, 0.9, {4.50286e-01, 7.7e-05},
     {{4.78310e-01, 6.0e-05}, {4.45464e-01, 6.2e-05}, {5.18731e-01, 6.9e-05}, {4.59555e-01, 8.6e-05}, {5.47914e-01, 9.9e-05}},
     {{-1.26415e-02, 2.9e-05}, {-6.72355e-02, 3.1e-05}, {6.03182e-03, 3.2e-05}, {-1.22279e-01, 4.6e-05}, {-3.39205e-02, 4.3e-05}}},
    {60, 0.2, {4.23086e-02, 6.7e-06},
     {{1.78539e-02, 6.2e-07}, {1.41264e-02, 5.5e-07}, {2.35148e-02, 9.0e-07}, {1.68591e-02, 9.4e-07}, {2.88850e-02, 1.6e-06}},
     {{-2.98654e-03, 1.5e-07}, {-8.36663e-03, 3.4e-07}, {1.02174e-03, 1.3e-07}, {-1.18470e-02, 6.7e-07}, {1.78845e-04, 1.6e-07}}},
    {60, 0.7, {2.45241e-01, 3.7e-05},
     {{1.16232e-01, 8.9e-06}, {1.00618e-01, 8.7e-06}, {1.44710e-01, 1.2e-05}, {1.18760e-01, 1.3e-05}, {1.73995e-01, 1.9e-05}},
     {{-1.35746e-02, 4.2e-06}, {-3.77289e-02, 4.2e-06}, {6.36274e-03, 5.4e-06}, {-4.97572e-02, 6.4e-06}, {5.47815e-03, 6.7e-06}}},
};

// Loads molecular scattering with depolarisation ratio rho into slot s:
// the phase-matrix table and its expansion (D = (1 - rho)/(1 + rho/2),
// D' = (1 - 2 rho)/(1 - rho)).
void load_molecular(SolverCallFixture& fx, int s, double rho) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0), dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  for (int k = 1; k <= fx.phase.nscatang(s); ++k) {
    const double mu = std::cos(fx.phase.phmx(s, k, 1) * pi / 180.0);
    fx.phase.phmx(s, k, 2) = 0.75 * d * (1.0 + mu * mu) + 1.0 - d;
    fx.phase.phmx(s, k, 3) = 0.75 * d * (1.0 + mu * mu);
    fx.phase.phmx(s, k, 4) = 1.5 * d * mu;
    fx.phase.phmx(s, k, 5) = 1.5 * d * dp * mu;
    fx.phase.phmx(s, k, 6) = -0.75 * d * (1.0 - mu * mu);
    fx.phase.phmx(s, k, 7) = 0.0;
  }
  fx.store.betal(s, 2) = 0.5 * d;
  fx.store.alphal(s, 2) = 3.0 * d;
  fx.store.gammal(s, 2) = -std::sqrt(6.0) / 2.0 * d;
  fx.store.deltal(s, 1) = 1.5 * d * dp;
  fx.store.fullbetal(s, 2) = 0.5 * d / 5.0;
  fx.store.phmx_assign(fx.phase);
}

struct WaterRun {
  double r;
  double i[5], q[5];
};

// The solver at nquada / nquado streams for the water of the references.
WaterRun solve_water(double sun, double omega, int nquada, int nquado) {
  vrt::test::reset_solver_state();
  RecordTableBuilder b;
  b.detector()
      .layer(1, 1e-9, 0.0, 0.44, 20.0, 0.0, 100.0)
      .detector()
      .layer(2, 1e-9, 0.0, 0.44, 20.0, 0.0, 2.0)
      .detector()
      .interface(0.0, 1.34693, 0.0, 0.0)
      .detector()
      .layer(3, 11.664, omega, 0.44, 20.0, 0.0, 0.0)
      .lambertian(0.0, 1.0, 1.5, 0.0, 20.0);
  SolverCallFixture fx(b, 3, 24);
  load_molecular(fx, 3, 0.087);
  fx.call.ncol = 150;
  fx.call.nquada = nquada;
  fx.call.nquado = nquado;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -std::cos(sun * pi / 180.0);
  fx.call.deltatauo = 0.05;
  // Up-going views in the water: straight up, 30 and 60 degrees.
  fx.mu_out = {1.0, std::cos(pi / 6.0), 0.5};
  fx.phi_out = {0.0, pi};
  vrt::vevoz(fx.args());
  const CallResults c{fx.dirad, fx.dstokes, fx.call.ndet, 3, 2};
  constexpr int below = 4;  // the detector just below the surface
  WaterRun out{};
  out.r = c.dir(below, 2) / c.dir(below, 1);
  // (mu index, azimuth index) of the five views.
  const int views[5][2] = {{1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}};
  for (int v = 0; v < 5; ++v) {
    out.i[v] = c.st(below, views[v][0], views[v][1], 1);
    out.q[v] = c.st(below, views[v][0], views[v][1], 2);
  }
  return out;
}

// The solver's discretisation at a stream count: air and water streams
// (the water's own streams beyond the refracted air streams cover the cone
// of total internal reflection), and the share of the value (of I for Q)
// it may miss besides 4.5 standard errors of the reference.
struct Streams {
  int nquada, nquado;
  double share;
};

TEST(WaterAgainstMonteCarlo, RadiancesAndReflectanceJustBelowTheSurface) {
  // The example's counts, and many streams with sixteen beyond the cone.
  for (const Streams st : {Streams{12, 16, 1.5e-3}, Streams{32, 48, 3e-4}}) {
    for (const Reference& ref : references) {
      SCOPED_TRACE(testing::Message() << "sun " << ref.sun << ", omega " << ref.omega << ", "
                                      << st.nquada << "/" << st.nquado << " streams");
      const WaterRun run = solve_water(ref.sun, ref.omega, st.nquada, st.nquado);
      EXPECT_NEAR(run.r, ref.r.v, 4.5 * ref.r.se + st.share * ref.r.v) << "E_up / E_down";
      for (int v = 0; v < 5; ++v) {
        EXPECT_NEAR(run.i[v], ref.i[v].v, 4.5 * ref.i[v].se + st.share * ref.i[v].v)
            << "I, view " << v;
        EXPECT_NEAR(run.q[v], ref.q[v].v, 4.5 * ref.q[v].se + st.share * ref.i[v].v)
            << "Q, view " << v;
      }
    }
  }
}

}  // namespace
