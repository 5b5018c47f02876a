// The sea water's phase matrix on the ocean streams of a run: the refracted
// images of the atmosphere streams inside the cone of the refracted sky and
// a few Gauss streams beyond it. The clear water of the ocean example
// (chlorophyll 0.3 mg m-3 at 440 nm: particle backscattering ratio 0.0083,
// particle scattering 0.19 m-1, pure-water scattering 0.0051 m-1), its
// phase matrix truncated at order 20 as the scene assembly truncates it, on
// 20 atmosphere and 24 ocean streams (two Gauss streams per hemisphere
// beyond the cone, which integrate its series badly): the components the
// solver forms conserve the light they scatter, and a flat sea over that
// water gives the field of a run with more ocean streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "particle_setup/phase_truncation.hpp"
#include "record_tables.hpp"
#include "scene/layer_phase_matrices.hpp"
#include "solver/vevoz.hpp"
#include "state/gsf_tables.hpp"
#include "state/rtutility.hpp"
#include "state/stream_layout.hpp"
#include "test_support.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
namespace rt = rtutility;
using vrt::Dim;
using vrt::FArray;
using vrt::Matrix44;

constexpr int kOrder = 20;       // expansion order (the atmosphere streams)
constexpr double kIndex = 1.34;  // the water's refractive index
constexpr int kAir = 1, kWater = 2;

// The phase-matrix table and the coefficient store of two slots: slot 1 the
// fixed Rayleigh coefficients, slot 2 the clear water truncated at order
// `order` (kOrder unless asked). The table's angles: every 0.05 degree up to
// 5, then every 0.5.
void install_slots(pmt::CoefficientStore& store, vrt::PhaseMatrixTable& phase, int order = kOrder) {
  std::vector<double> ang;
  for (int k = 0; k <= 100; ++k) ang.push_back(0.05 * k);
  for (int k = 11; k <= 360; ++k) ang.push_back(0.5 * k);
  const int n = static_cast<int>(ang.size());
  phase.resize(2);
  for (int s = 1; s <= 2; ++s) {
    phase.nscatang(s) = n;
    for (int a = 1; a <= n; ++a) phase.phmx(s, a, 1) = ang[static_cast<std::size_t>(a - 1)];
  }
  vrt::rayphmxassign(phase.phmx, phase.nscatang, kAir, 0.0);
  vrt::hydrsl_phmx_assign(0.3, 0.0083, 0.0051, 0.19, 1, phase.phmx, phase.nscatang, 1);
  store = pmt::CoefficientStore{};
  store.phmx_coeff_allo(order, 2, phase.nscatang.data());
  vrt::raycoeffassign(store, kAir, order);
  vrt::particle_setup::phmx_expansion_singlelayer(order, 2, 2, phase.nscatang.data(), phase.phmx,
                                                  kWater, store);
  store.phmx_assign(phase);
}

std::vector<double> legendre(int L, double u) {
  std::vector<double> p(static_cast<std::size_t>(L) + 1);
  p[0] = 1.0;
  if (L >= 1) p[1] = u;
  for (int l = 2; l <= L; ++l)
    p[static_cast<std::size_t>(l)] = ((2 * l - 1) * u * p[static_cast<std::size_t>(l - 1)] -
                                      (l - 1) * p[static_cast<std::size_t>(l - 2)]) /
                                     l;
  return p;
}

// The water's azimuth-averaged phase function between two cosines, summed
// from its series as it stands.
double series_phase(const pmt::CoefficientStore& store, double u, double v) {
  const std::vector<double> pu = legendre(kOrder, u), pv = legendre(kOrder, v);
  double s = 0.0;
  for (int l = 0; l <= kOrder; ++l)
    s += store.betal(kWater, l) * pu[static_cast<std::size_t>(l)] * pv[static_cast<std::size_t>(l)];
  return s;
}

// The same at the order L of the store.
double series_phase_of(const pmt::CoefficientStore& store, int L, double u, double v) {
  const std::vector<double> pu = legendre(L, u), pv = legendre(L, v);
  double s = 0.0;
  for (int l = 0; l <= L; ++l)
    s += store.betal(kWater, l) * pu[static_cast<std::size_t>(l)] * pv[static_cast<std::size_t>(l)];
  return s;
}

class WaterStreams : public ::testing::Test {
 protected:
  void SetUp() override { vrt::test::reset_solver_state(); }
  void TearDown() override { vrt::test::reset_solver_state(); }
  // The expansion coefficients of the test's slots.
  pmt::CoefficientStore store;
};

// The phase tables on the streams laid out: the components between the
// streams and into the output cosines out_a (na of them) and out_o (no),
// and those of the sun at 30 degrees refracted into the water (one in-water
// sun direction).
void form_phase_tables(const pmt::CoefficientStore& store, int na, const double* out_a, int no,
                       const double* out_o) {
  vrt::getdml(na, out_a, no, out_o);
  vrt::allocate_phase_components(store, na, no, {kAir}, {kWater});
  vrt::getpm(store, na, out_a, no, out_o);
  const double mu0 = -std::cos(30.0 * M_PI / 180.0);
  vrt::getsdml(mu0);
  const double s_w = std::sqrt(1.0 - mu0 * mu0) / kIndex;
  rt::nquadso = 1;
  rt::xjso.allocate(Dim(1));
  rt::xjso(1) = -std::sqrt(1.0 - s_w * s_w);
  rt::spmo.allocate_slots({kWater}, Dim(1), Dim(rt::nquado), Dim(2), Dim(0, rt::maxmord));
  vrt::getsdmlo();
  vrt::getspm(store);
}

}  // namespace

// The angular set-up of a flat-sea run on 20/24 streams (the solver's own
// streams: 10 Gauss cosines per hemisphere and the vertical ones in the air,
// their refracted images and 2 Gauss cosines per hemisphere beyond the cone
// in the water), output cosines in the water and the refracted sun of a
// 30-degree sun. As its series sums them the water scatters up to a
// quarter more light than it receives; the solver's components scatter the
// series' own beta_0 = 1 out of every weighted stream, into every vertical
// stream and every output cosine, and out of the refracted sun, to 1e-12.
// The correction is the forward delta alone: between distinct weighted
// streams the components are the series' own, the light scattered into the
// other hemisphere is unchanged, and the mean cosine of every stream's
// scattering (P^0 and P^1 integrated over the streams) moves by exactly the
// light added at cosine 1, which brings it to within a few per cent of the
// series' g where it missed by tens of per cent.
TEST_F(WaterStreams, ComponentsConserveTheLightOnTheCompositeOceanStreams) {
  vrt::PhaseMatrixTable phase;
  install_slots(store, phase);
  ASSERT_NEAR(store.betal(kWater, 0), 1.0, 1e-12);
  const double g = store.betal(kWater, 1) / 3.0;
  ASSERT_GT(g, 0.8);

  rt::maxlord = rt::maxmord = rt::maxsord = kOrder;
  rt::rad_map = 1;
  rt::ocean = 1;
  rt::ocean_no_tran = 0;
  rt::flato = 1;
  vrt::vertical_gauss_streams(kOrder / 2, rt::xja, rt::wta);
  rt::nquada = kOrder + 2;
  rt::nqdad2 = rt::nquada / 2;
  rt::nquado = rt::nquada + 4;
  rt::nqdod2 = rt::nquado / 2;
  rt::nquaddif = 4;
  vrt::refracted_ocean_streams(rt::xja, rt::wta, rt::nquada, rt::nquado, kIndex, rt::xjo, rt::wto);
  const std::vector<double> out_a{-1.0, -0.5, 0.5, 1.0};
  const std::vector<double> out_o{-1.0, -0.9, -0.6, -0.3, 0.3, 0.6, 0.9, 1.0};
  const int xa = static_cast<int>(out_a.size()), xo = static_cast<int>(out_o.size());
  form_phase_tables(store, xa, out_a.data(), xo, out_o.data());

  const int no = rt::nquado;
  // The trap: the series summed on these streams.
  double worst_before = 0.0;
  for (int j = 1; j <= no; ++j) {
    double s = 0.0;
    for (int i = 1; i <= no; ++i)
      s += 0.5 * rt::wto(i) * series_phase(store, rt::xjo(i), rt::xjo(j));
    if (rt::wto(j) > 0.0) worst_before = std::fmax(worst_before, std::fabs(s - 1.0));
  }
  EXPECT_GT(worst_before, 0.2);

  double worst_g_before = 0.0, worst_g_after = 0.0;
  for (int j = 1; j <= no; ++j) {
    SCOPED_TRACE("ocean stream " + std::to_string(j));
    const double xj = rt::xjo(j), sj = std::sqrt(1.0 - xj * xj);
    double out = 0.0, in = 0.0, back = 0.0, back_series = 0.0, cosine = 0.0, cosine_series = 0.0;
    for (int i = 1; i <= no; ++i) {
      const double xi = rt::xjo(i), si = std::sqrt(1.0 - xi * xi), wi = 0.5 * rt::wto(i);
      const Matrix44& z0 = rt::pmo(i, j, kWater, 0);
      const Matrix44& z1 = rt::pmo(i, j, kWater, 1);
      const double plain = series_phase(store, xi, xj);
      out += wi * z0(1, 1);
      in += wi * rt::pmo(j, i, kWater, 0)(1, 1);
      if (xi * xj < 0.0) {
        back += wi * z0(1, 1);
        back_series += wi * plain;
      }
      if (i != j && rt::wto(i) > 0.0 && rt::wto(j) > 0.0) {
        ASSERT_NEAR(z0(1, 1), plain, 1e-12 * std::fmax(1.0, std::fabs(plain))) << "stream " << i;
      }
      cosine += wi * (xi * xj * z0(1, 1) + si * sj * z1(1, 1));
      // The same from the series, with the plain m = 1 element: the
      // forward delta adds the same to every Fourier order.
      const double delta = (i == j) ? z0(1, 1) - plain : 0.0;
      cosine_series += wi * (xi * xj * plain + si * sj * (z1(1, 1) - delta));
    }
    EXPECT_NEAR(in, 1.0, 1e-12);
    if (!(rt::wto(j) > 0.0)) continue;
    EXPECT_NEAR(out, 1.0, 1e-12);
    EXPECT_NEAR(back, back_series, 1e-14);
    double light_series = 0.0;
    for (int i = 1; i <= no; ++i)
      light_series += 0.5 * rt::wto(i) * series_phase(store, rt::xjo(i), xj);
    EXPECT_NEAR(cosine - cosine_series, 1.0 - light_series, 1e-12);
    worst_g_before = std::fmax(worst_g_before, std::fabs(cosine_series - g));
    worst_g_after = std::fmax(worst_g_after, std::fabs(cosine - g));
  }
  EXPECT_GT(worst_g_before, 0.1);
  EXPECT_LT(worst_g_after, 0.05);

  // The refracted sun and the output cosines.
  double sun = 0.0;
  for (int i = 1; i <= no; ++i) sun += 0.5 * rt::wto(i) * rt::spmo(1, i, kWater, 0)(1, 1);
  EXPECT_NEAR(sun, 1.0, 1e-12);
  for (int u = 1; u <= xo; ++u) {
    double into = 0.0;
    for (int j = 1; j <= no; ++j) into += 0.5 * rt::wto(j) * rt::pmox(u, j, kWater, 0)(1, 1);
    EXPECT_NEAR(into, 1.0, 1e-12) << "output cosine " << out_o[static_cast<std::size_t>(u - 1)];
  }
  // The air's slot is left as its streams sum it (they hold its series).
  for (int i = 1; i <= rt::nquada; ++i) {
    double s = 0.0;
    for (int j = 1; j <= rt::nquada; ++j) s += 0.5 * rt::wta(j) * rt::pma(j, i, kAir, 0)(1, 1);
    if (rt::wta(i) > 0.0) {
      EXPECT_NEAR(s, 1.0, 1e-13);
    }
  }
}

namespace {

// A flat sea over the clear water under a clear sky: a Rayleigh layer of
// optical thickness 0.2 between detectors at the top and at the bottom of
// the atmosphere, the sea surface, a detector just below it, 5 optical
// depths of the water (unscaled albedo 0.7, the example's at 440 nm) and a
// black floor; a 30-degree sun, the solver's 20 orders with their tail.
vrt::test::CallResults flat_sea_over_clear_water(int nquado) {
  vrt::test::RecordTableBuilder t;
  t.detector()
      .layer(kAir, 0.2, 1.0, 0.44, 20.0, 0.0, 100.0)
      .detector()
      .interface(0.0, kIndex, 0.0, 0.0)
      .detector()
      .layer(kWater, 5.0, 0.7, 0.44, 20.0, 0.0, 0.0)
      .lambertian(0.0, 1.0, 1.5, 0.0, 20.0);
  vrt::test::SolverCallFixture fx(t, 2, kOrder);
  install_slots(fx.store, fx.phase);
  fx.call.nquada = kOrder;
  fx.call.nquado = nquado;
  fx.call.maxlord = fx.call.maxmord = kOrder;
  fx.call.mu0 = -std::cos(30.0 * M_PI / 180.0);
  fx.call.ncol = 20;
  fx.call.deltatauo = 0.25;
  fx.mu_out = {-1.0, -0.8, -std::sqrt(0.5), std::sqrt(0.5), 0.8, 1.0};
  fx.phi_out = {0.0, M_PI / 2.0, M_PI};
  vrt::vevoz(fx.args());
  return vrt::test::CallResults{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out,
                                fx.call.n_phi_out};
}

}  // namespace

// The same scene on 20/24 and on 20/32 streams: the irradiance ratios
// E_up/E_down at the three detectors, and the intensity in every direction
// (the nadir and zenith, 36.9 and 45 degrees from them: in the water, inside
// the cone of the refracted sky) where it exceeds 1 % of its level's
// largest, agree within 1 %. (As the series sums them, the 24 streams put
// E_up/E_down just below the surface some 20 % too high. Directions beyond
// the cone, which only the two Gauss streams of each hemisphere resolve,
// stay a few per cent apart: 60 degrees from the nadir, 4 %.)
TEST_F(WaterStreams, FlatSeaClearWaterOn20And24StreamsMatchesTheRunOn32) {
  const vrt::test::CallResults a = flat_sea_over_clear_water(24);
  vrt::test::reset_solver_state();
  const vrt::test::CallResults b = flat_sea_over_clear_water(32);
  ASSERT_EQ(a.ndet, 3);
  for (int d = 1; d <= a.ndet; ++d) {
    SCOPED_TRACE("detector " + std::to_string(d));
    ASSERT_GT(b.dir(d, 2), 0.0);
    EXPECT_NEAR((a.dir(d, 2) / a.dir(d, 1)) / (b.dir(d, 2) / b.dir(d, 1)), 1.0, 0.01);
    double largest = 0.0;
    for (int i = 1; i <= a.nmu; ++i)
      for (int k = 1; k <= a.nphi; ++k) largest = std::fmax(largest, std::fabs(b.st(d, i, k, 1)));
    ASSERT_GT(largest, 0.0);
    for (int i = 1; i <= a.nmu; ++i)
      for (int k = 1; k <= a.nphi; ++k)
        if (std::fabs(b.st(d, i, k, 1)) > 0.01 * largest) {
          EXPECT_NEAR(a.st(d, i, k, 1) / b.st(d, i, k, 1), 1.0, 0.01)
              << "direction " << i << ", azimuth " << k;
        }
  }
}


// Where the series scatters more light out of a stream than it has, the
// forward delta would lower its diagonal: on 12/16, 16/20 and 32/40 streams
// the clear water's series (at the order of the atmosphere streams) sends
// more than beta_0 out of the refracted image of the most grazing
// atmosphere stream (a weight of 1e-4 to 3e-3 just inside the cone) into
// the OTHER streams alone, so the delta would make its diagonal negative
// (by tens to thousands), and the couplings of output cosines near the
// cone's edge with it too. The solver's components take the excess from
// the forward lobes instead, nearest couplings first, none below zero: no
// coupling of the streams, of the output cosines or of the refracted sun
// is negative (at Fourier order 0), every stream and direction still
// scatters beta_0 = 1 (to 1e-12), the light every stream scatters into the
// other hemisphere is the series' own, and the couplings between the
// weighted streams stay reciprocal.
TEST_F(WaterStreams, NoCouplingTurnsNegativeWhereTheSeriesScattersMoreThanTheStreamsHold) {
  struct Case {
    int air, ocean;
  };
  for (const Case k : {Case{12, 16}, Case{16, 20}, Case{32, 40}}) {
    SCOPED_TRACE(std::to_string(k.air) + "/" + std::to_string(k.ocean) + " streams");
    vrt::test::reset_solver_state();
    vrt::PhaseMatrixTable phase;
    install_slots(store, phase, k.air);
    rt::maxlord = rt::maxmord = rt::maxsord = k.air;
    rt::rad_map = 1;
    rt::ocean = 1;
    rt::ocean_no_tran = 0;
    rt::flato = 1;
    vrt::vertical_gauss_streams(k.air / 2, rt::xja, rt::wta);
    rt::nquada = k.air + 2;
    rt::nqdad2 = rt::nquada / 2;
    rt::nquado = k.ocean + 2;
    rt::nqdod2 = rt::nquado / 2;
    rt::nquaddif = k.ocean - k.air;
    vrt::refracted_ocean_streams(rt::xja, rt::wta, rt::nquada, rt::nquado, kIndex, rt::xjo, rt::wto);
    const int no = rt::nquado;
    // Output cosines every 0.025, the cone's edge (0.666) among them.
    std::vector<double> out_o;
    for (int j = 0; j <= 39; ++j) out_o.push_back(-1.0 + 0.025 * j);
    for (int j = 39; j >= 0; --j) out_o.push_back(1.0 - 0.025 * j);
    const std::vector<double> out_a{-1.0, 1.0};
    const int xo = static_cast<int>(out_o.size());

    // The trap, from the series as it stands: the plain forward delta.
    double worst_delta = 0.0;
    for (int j = 1; j <= no; ++j) {
      if (!(rt::wto(j) > 0.0)) continue;
      double light = 0.0;
      for (int i = 1; i <= no; ++i)
        light += 0.5 * rt::wto(i) * series_phase_of(store, k.air, rt::xjo(i), rt::xjo(j));
      worst_delta = std::fmin(worst_delta, series_phase_of(store, k.air, rt::xjo(j), rt::xjo(j)) +
                                               2.0 * (1.0 - light) / rt::wto(j));
    }
    EXPECT_LT(worst_delta, -10.0);

    form_phase_tables(store, 2, out_a.data(), xo, out_o.data());
    ASSERT_EQ(rt::pmo_conserving(kWater), 1);

    double smallest = 1e300;
    for (int j = 1; j <= no; ++j) {
      double out = 0.0, back = 0.0, back_series = 0.0;
      for (int i = 1; i <= no; ++i) {
        const double v = rt::pmo(i, j, kWater, 0)(1, 1);
        smallest = std::fmin(smallest, v);
        out += 0.5 * rt::wto(i) * v;
        if (rt::xjo(i) * rt::xjo(j) < 0.0) {
          back += 0.5 * rt::wto(i) * v;
          back_series += 0.5 * rt::wto(i) * series_phase_of(store, k.air, rt::xjo(i), rt::xjo(j));
        }
        if (rt::wto(i) > 0.0 && rt::wto(j) > 0.0) {
          EXPECT_NEAR(v, rt::pmo(j, i, kWater, 0)(1, 1), 1e-12 * std::fabs(v)) << i << " " << j;
        }
      }
      if (!(rt::wto(j) > 0.0)) continue;
      EXPECT_NEAR(out, 1.0, 1e-12) << "stream " << j;
      EXPECT_NEAR(back, back_series, 1e-12) << "stream " << j;
    }
    for (int u = 1; u <= xo; ++u) {
      double into = 0.0;
      for (int j = 1; j <= no; ++j) {
        smallest = std::fmin(smallest, rt::pmox(u, j, kWater, 0)(1, 1));
        into += 0.5 * rt::wto(j) * rt::pmox(u, j, kWater, 0)(1, 1);
      }
      EXPECT_NEAR(into, 1.0, 1e-12) << "output cosine " << out_o[static_cast<std::size_t>(u - 1)];
    }
    double sun = 0.0;
    for (int i = 1; i <= no; ++i) {
      smallest = std::fmin(smallest, rt::spmo(1, i, kWater, 0)(1, 1));
      sun += 0.5 * rt::wto(i) * rt::spmo(1, i, kWater, 0)(1, 1);
    }
    EXPECT_NEAR(sun, 1.0, 1e-12);
    EXPECT_GE(smallest, 0.0);
  }
}
