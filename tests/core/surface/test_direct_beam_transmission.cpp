// The direct solar beam transmitted into the water through a wind-roughened
// sea: the flux that the solver's in-water sun directions carry against a
// fine integration of the facet kernel itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/records.hpp"
#include "record_tables.hpp"
#include "rough_sea_facets.hpp"
#include "rough_sea_scene.hpp"
#include "state/rtutility.hpp"
#include "solver/vevoz.hpp"
#include "solver_state.hpp"
#include "surface/rough_sea.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double deg = pi / 180.0;

// Transmitted fraction of a collimated beam of cosine mu0 (< 0) below the
// surface, at in-water optical depth tau below it: the integral of
// K(1,1) |mu| exp(-tau / |mu|) (and, with element (2,1), the Q flux of an
// unpolarised beam) over the down-going water hemisphere, divided by
// pi |mu0|. The zenith angle is cut into quarter-degree panels; the azimuth
// panels are graded towards the plane of incidence (breakpoints pi (k/K)^2),
// where the kernel of a grazing pair is a peak of width 1 / sqrt(N); the
// intensity and Q elements are even in the azimuth.
struct Flux {
  double i, q;
};
Flux fine_transmission(double mu0, double tau) {
  static thread_local std::vector<double> th, wth, ph, wph;
  if (th.empty()) {
    vrt::test::composite_gauss(0.0, pi / 2.0, 360, 6, th, wth);
    const int panels = 40;
    std::vector<double> x, w;
    for (int k = 0; k < panels; ++k) {
      const double a = pi * (k * k) / (panels * panels);
      const double b = pi * ((k + 1) * (k + 1)) / (panels * panels);
      vrt::test::composite_gauss(a, b, 1, 8, x, w);
      ph.insert(ph.end(), x.begin(), x.end());
      wph.insert(wph.end(), w.begin(), w.end());
    }
  }
  Flux f{0.0, 0.0};
  Matrix44 k;
  for (std::size_t a = 0; a < th.size(); ++a) {
    const double mu = std::cos(th[a]);
    if (mu <= 0.0) continue;
    const double jac = std::sin(th[a]) * mu * std::exp(-tau / mu);
    double si = 0.0, sq = 0.0;
    for (std::size_t b = 0; b < ph.size(); ++b) {
      btdm_at_ocean(mu0, 0.0, -mu, ph[b], rt::nwre, rt::nwim, k);
      si += wph[b] * k(1, 1);
      sq += wph[b] * k(2, 1);
    }
    f.i += wth[a] * jac * si;
    f.q += wth[a] * jac * sq;
  }
  const double norm = 2.0 / (pi * std::fabs(mu0));
  return {f.i * norm, f.q * norm};
}

// The same fractions through the solver's reading of the direct-beam
// matrices: 2 sum_k wtso(k) |xjso(k)| exp(-tau / |xjso(k)|) T_k0 / |mu0|.
Flux solver_transmission(double mu0, double tau) {
  Flux f{0.0, 0.0};
  for (int k = 1; k <= rt::nquadso; ++k) {
    const double mu = std::fabs(rt::xjso(k));
    const double w = 2.0 * rt::wtso(k) * mu * std::exp(-tau / mu);
    f.i += w * rt::sfres_trana(k, 0)(1, 1);
    f.q += w * rt::sfres_trana(k, 0)(2, 1);
  }
  return {f.i / std::fabs(mu0), f.q / std::fabs(mu0)};
}

class DirectBeamTransmission : public ::testing::Test {
 protected:
  void SetUp() override { rt::reset(); }
  void TearDown() override {
    rt::reset();
    rt::shdwflg = 1;
    rt::scl = 0;
  }
};

}  // namespace

// The transmitted direct flux just below the surface, and its Q part, equal
// the kernel's own integral at every wind, sun and count of in-water
// directions: the kernel is a peak in the in-water cosine, a few degrees wide
// at low wind, which a handful of Gauss directions on the whole refracted
// range cannot sample. A half optical depth further down, the flux carried
// by the directions (now weighted by their attenuation, a smooth function
// that the directions interpolate) follows the fine integral to 1e-4 from
// ten directions on, and to about 1 per cent with four, whose cubic through
// the attenuation is all that such a count can carry.
TEST_F(DirectBeamTransmission, TransmittedFluxMatchesTheKernelIntegral) {
  const int counts[] = {4, 14, 26, 29, 50};
  for (const double wind : {1.0, 2.0, 5.0, 10.0})
    for (const double zenith : {0.0, 30.0, 60.0, 75.0}) {
      rt::reset();
      vrt::test::set_rough_sea(wind);
      const double mu0 = -std::cos(zenith * deg);
      const Flux ref0 = fine_transmission(mu0, 0.0);
      const Flux ref1 = fine_transmission(mu0, 0.5);
      ASSERT_GT(ref0.i, 0.7);
      for (const int nso : counts) {
        SCOPED_TRACE("wind " + std::to_string(wind) + ", zenith " + std::to_string(zenith) +
                     ", directions " + std::to_string(nso));
        rt::reset();
        vrt::test::make_rough_sea_scene(wind, 4, 4, 2, nso);
        xjsoallo_rough(mu0, 1);
        calshkw(mu0);
        ASSERT_EQ(rt::nquadso, nso);
        const Flux at0 = solver_transmission(mu0, 0.0);
        EXPECT_NEAR(at0.i, ref0.i, 1e-4 * ref0.i);
        EXPECT_NEAR(at0.q, ref0.q, 1e-4 * ref0.i);
        const Flux at1 = solver_transmission(mu0, 0.5);
        EXPECT_NEAR(at1.i, ref1.i, (nso < 10 ? 1.2e-2 : 1e-4) * ref1.i);
      }
    }
}

// A whole solver call over a 5 m/s sea with the sun at 30 degrees and 14
// in-water sun directions (12 ocean streams in the call): with no order of
// scattering walked, the downward irradiance just below the surface is the
// transmitted direct beam alone, the solar irradiance attenuated by the air
// times the kernel's transmitted fraction; and so, attenuated once more, at
// the sea floor.
TEST_F(DirectBeamTransmission, SolverCallCarriesTheTransmittedDirectIrradiance) {
  vrt::test::reset_solver_state();
  const double tau_air = 0.3, tau_water = 0.5, wind = 5.0;
  vrt::test::RecordTableBuilder t;
  t.detector()
      .layer(1, tau_air, 1.0, 0.55, 15.0, 0.0, 10.0)
      .detector()
      .interface(wind, 1.34, 0.0, 0.0)
      .detector()
      .layer(2, tau_water, 0.0, 0.55, 15.0, 0.0, 0.0)
      .detector()
      .lambertian(0.0, 1.0, 1.5, 0.0, 15.0);
  vrt::test::SolverCallFixture fx(t, 2, 2);
  fx.call.ncol = 0;
  fx.call.nquada = 12;
  fx.call.nquado = 12;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -std::cos(30.0 * deg);
  fx.call.wcflg = 0;
  vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  const vrt::test::CallResults r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out,
                                 fx.call.n_phi_out};
  vrt::test::reset_solver_state();
  vrt::test::set_rough_sea(wind);
  const double mu0 = fx.call.mu0;
  const double beam = pi * -mu0 * std::exp(tau_air / mu0);
  EXPECT_NEAR(r.dir(1, 1), pi * -mu0, 1e-13);
  const double below = beam * fine_transmission(mu0, 0.0).i;
  EXPECT_NEAR(r.dir(3, 1), below, 1e-4 * below);
  const double floor = beam * fine_transmission(mu0, tau_water).i;
  EXPECT_NEAR(r.dir(4, 1), floor, 1e-4 * floor);
}

// The kernel's components at the fine cosines of the direct beam's column
// are formed as items of their own: the matrices of every in-water
// direction and order are the same bits on one thread and on four.
TEST_F(DirectBeamTransmission, MatricesAreTheSameBitsOnAnyThreadCount) {
  const double mu0 = -std::cos(30.0 * deg);
  std::vector<Matrix44> by_threads[2];
  for (int t = 0; t < 2; ++t) {
    const vrt::test::ThreadSetting threads(t == 0 ? 1 : 4, 0.0);
    rt::reset();
    vrt::test::make_rough_sea_scene(5.0, 4, 4, 2, 14);
    xjsoallo_rough(mu0, 1);
    calshkw(mu0);
    vrt::test::expect_helpers_ran(threads, t == 0 ? 1 : 4, "direct-beam transmission matrices");
    by_threads[t].assign(rt::sfres_trana.data(), rt::sfres_trana.data() + rt::sfres_trana.size());
  }
  ASSERT_EQ(by_threads[0].size(), by_threads[1].size());
  ASSERT_GT(by_threads[0].size(), 14u);
  double largest = 0.0;
  for (std::size_t k = 0; k < by_threads[0].size(); ++k)
    for (int e = 0; e < 16; ++e) {
      largest = std::max(largest, std::fabs(by_threads[0][k].a[e]));
      ASSERT_EQ(std::memcmp(&by_threads[0][k].a[e], &by_threads[1][k].a[e], sizeof(double)), 0)
          << "matrix " << k << ", element " << e;
    }
  EXPECT_GT(largest, 0.1);  // the beam is transmitted
}
