// In-water directions and the Raman phase matrix of the excitation runs, and
// the Raman source that an excitation run saves from its underwater field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "state/gsf_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "gsf_fixtures.hpp"
#include "particle_optics/raman_excitation.hpp"
#include "particle_optics/seawater_index.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "solver/vevoz.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;
namespace so = save_ocean_mod;

namespace {

constexpr double pi = std::numbers::pi;

double water_index(double nm) {
  double n = 0.0;
  return water_refractive_index(nm, 20.0, 37.0, n);
}

class RamanExcitation : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_solver_state(); }
  void TearDown() override { test::reset_solver_state(); }
};

}  // namespace

// The band-loop streams for 12 and 24 input streams: 7 refracted down-going
// images from -1, 6 Gauss points in (-0.6644, 0), their mirror images and
// the up-going images ending at 1 (values to 1e-6, single-precision
// trigonometry). Odd counts or an odd difference stop.
TEST_F(RamanExcitation, BandLoopStreamsAndStreamCountContracts) {
  xjomaininit(12, 24);
  const double down[13] = {-1.0,      -0.981283, -0.909278, -0.809727, -0.722751, -0.676347, -0.664871,
                           -0.641959, -0.551847, -0.411464, -0.252928, -0.112545, -0.022433};
  ASSERT_EQ(so::xjo_main.size(), 26u);
  for (int i = 1; i <= 13; ++i) {
    EXPECT_NEAR(so::xjo_main(i), down[i - 1], 1e-6) << i;
    EXPECT_EQ(so::xjo_main(27 - i), -so::xjo_main(i)) << i;
  }
  EXPECT_FATAL(xjomaininit(12, 24), "Attempting to allocate already allocated variable 'xjo_main'");
  for (auto [na, no] : {std::pair{12, 25}, {13, 25}, {40, 4}, {13, 13}})
    EXPECT_FATAL(xjomaininit(na, no),
                 "RAMAN SCATTERING NEEDS EVEN STREAM COUNTS, OCEAN AT LEAST ATMOSPHERE (NQUADA = " +
                     std::to_string(na) + ", NQUADO = " + std::to_string(no) + ")");
}

// The Raman matrix equals, element by element, the stream components that
// the solver's own phase-matrix routine makes from the same six series (the
// convention check of signs, parities and element placement); its (1,1)
// element of order 0 is 1 - 0.1980907 u_i u_j; the elements that couple to
// epsilon are zero; its solar components equal the stream components when
// the refracted sun falls on a stream; and the recurrence tables it made
// are gone afterwards.
TEST_F(RamanExcitation, PhaseMatrixAgreesWithTheSolversComponents) {
  const double n = water_index(440.0);
  // The second atmosphere stream: the largest of 6 Gauss nodes on [0, 1].
  double g[6], gw[6];
  gauss_legendre(0.0, 1.0, g, gw, 6);
  const double mu0 = -g[5];
  pmaramancal(mu0, 12, 24, 440.0, 20.0, 37.0);
  EXPECT_FALSE(rt::coef1.allocated());
  EXPECT_FALSE(rt::dmm0fctr.allocated());
  EXPECT_FALSE(so::xjsomain.allocated());
  const int nq = 26;
  ASSERT_EQ(so::pmoraman.extent(1), nq);
  std::vector<double> u(nq);
  raman_streams(12, 24, n, u.data());

  // The solver's components from a one-slot store holding the Raman series.
  gsf_test::Series raman(3);
  for (int l = 0; l < 3; ++l)
    raman[l] = {raman_betal[l], raman_alphal[l], raman_zetal[l], raman_deltal[l], raman_gammal[l],
                raman_epsilonl[l]};
  phase_matrix_truncation::CoefficientStore store;
  gsf_test::install_store(store, {raman}, 2);
  rt::maxlord = 2;
  rt::maxmord = 2;
  rt::maxsord = 2;
  rt::rad_map = 0;
  rt::ocean = 1;
  rt::ocean_no_tran = 0;
  std::vector<double> w;
  gsf_test::set_streams(gsf_test::stream_cosines(6, &w), w, false);
  gsf_test::set_streams(u, std::vector<double>(nq, 0.0), true);
  getdml(0, nullptr, 0, nullptr);
  gsf_test::allocate_every_phase_component(store, 0, 0);
  getpm(store, 0, nullptr, 0, nullptr);

  double worst = 0.0;
  for (int m = 0; m <= 2; ++m)
    for (int i = 1; i <= nq; ++i)
      for (int j = 1; j <= nq; ++j) {
        const Matrix44& a = so::pmoraman(i, j, m);
        const Matrix44& b = rt::pmo(i, j, 1, m);
        for (int e = 0; e < 16; ++e) worst = std::max(worst, std::fabs(a.a[e] - b.a[e]));
        if (m == 0) {
          EXPECT_NEAR(a(1, 1), 1.0 - 0.1980907 * u[i - 1] * u[j - 1], 1e-15);
        }
        for (auto [r, c] : {std::pair{1, 4}, {4, 1}, {2, 4}, {3, 4}, {4, 2}, {4, 3}})
          EXPECT_EQ(a(r, c), 0.0) << i << " " << j << " " << m;
      }
  EXPECT_LT(worst, 1e-13);
  EXPECT_EQ(so::xjo_pmoraman(7), u[6]);
  // The refracted sun of mu0 = (atmosphere stream 2) is ocean stream 2.
  for (int m = 0; m <= 2; ++m)
    for (int i = 1; i <= nq; ++i)
      for (int e = 0; e < 16; ++e)
        EXPECT_NEAR(so::spmoraman(1, i, m).a[e], so::pmoraman(i, 2, m).a[e], 1e-12);
  EXPECT_FATAL(pmaramancal(mu0, 12, 24, 440.0, 20.0, 37.0),
               "Attempting to allocate already allocated variable 'dmm0fctr'");
}

// In the plane of two streams (azimuth difference 0) the Fourier sum of the
// components is the scattering matrix of the coefficients at the scattering
// angle: normalised (F11 averages to 1 over the sphere), P11 = 1 -
// 0.1980907 cos, and at 90 degrees the degree of linear polarisation of
// unpolarised light -F12/F11 = 0.5128810, a depolarisation ratio
// (F11 + F12)/(F11 - F12) of 0.3219810.
TEST_F(RamanExcitation, ScatteringMatrixAndDepolarisation) {
  pmaramancal(-0.6, 12, 24, 440.0, 20.0, 37.0);
  const int nq = 26;
  gsf_test::Series raman(3);
  for (int l = 0; l < 3; ++l)
    raman[l] = {raman_betal[l], raman_alphal[l], raman_zetal[l], raman_deltal[l], raman_gammal[l],
                raman_epsilonl[l]};
  double worst = 0.0;
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) {
      const double ui = so::xjo_pmoraman(i), uj = so::xjo_pmoraman(j);
      const double c = ui * uj + std::sqrt((1.0 - ui * ui) * (1.0 - uj * uj));
      const Matrix44 f = gsf_test::scattering_matrix(raman, std::clamp(c, -1.0, 1.0));
      Matrix44 z;
      for (int m = 0; m <= 2; ++m)
        for (int e = 0; e < 16; ++e) z.a[e] += (m == 0 ? 1.0 : 2.0) * so::pmoraman(i, j, m).a[e];
      for (auto [r, k] : {std::pair{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}})
        worst = std::max(worst, std::fabs(z(r, k) - f(r, k)));
      EXPECT_NEAR(z(1, 1), 1.0 - 0.1980907 * c, 1e-13);
    }
  EXPECT_LT(worst, 1e-12);
  const Matrix44 f90 = gsf_test::scattering_matrix(raman, 0.0);
  EXPECT_NEAR(-f90(1, 2) / f90(1, 1), 0.8375312 * std::sqrt(6.0) / 4.0, 1e-15);
  EXPECT_NEAR(-f90(1, 2) / f90(1, 1), 0.5128810, 1e-7);
  EXPECT_NEAR((f90(1, 1) + f90(1, 2)) / (f90(1, 1) - f90(1, 2)), 0.3219810, 1e-7);
  // Normalised: F11 averages to beta_0 = 1 over the sphere (Gauss rule).
  double g[8], w[8], mean = 0.0;
  gauss_legendre(-1.0, 1.0, g, w, 8);
  for (int k = 0; k < 8; ++k) mean += 0.5 * w[k] * gsf_test::scattering_matrix(raman, g[k])(1, 1);
  EXPECT_NEAR(mean, 1.0, 1e-14);
}

namespace {

// An excitation run at 440 nm with 12 and 24 input streams over a flat sea,
// the Raman matrix made for it, its grid state built by hand; the scaled
// depths below the surface are 0.9 of the unscaled ones.
struct ExcitationRun {
  std::unique_ptr<test::SolverCallFixture> fx;
  double mu0;
  explicit ExcitationRun(double mu0_, int maxmord = 2) : mu0(mu0_) {
    const double n = water_index(440.0);
    pmaramancal(mu0, 12, 24, 440.0, 20.0, 37.0);
    test::RecordTableBuilder b = test::ocean_table();
    b.set(b.find(-100.0), 2, 0.0);
    b.set(b.find(-100.0), 3, n);
    b.set(b.find(6.0), 6, 1.0);
    fx = std::make_unique<test::SolverCallFixture>(b, 8, 6);
    auto& c = fx->call;
    c.ncol = 3;
    c.nquada = 12;
    c.nquado = 24;
    c.maxlord = 6;
    c.maxmord = maxmord;
    c.mu0 = mu0;
    scene_setup(fx->args());
    test::prepare_grid_state(fx->store, mu0);
    const int f = rt::olyr(1).first_level;
    for (int k = f; k <= rt::nttau; ++k) rt::tau(k) = rt::oitau + 0.9 * (rt::tau_prsv(k) - rt::oitau_prsv);
    for (auto& a : rt::lspo) a = Array4{};
    rt::esun[0] = 0.0;
  }
};

}  // namespace

// Diffuse light: an isotropic field gives back its intensity (the Raman
// phase function is normalised), with no U or V and no azimuthal orders; a
// field linear in the cosine gives a - 0.1980907 b u / 3; the run's streams
// are kept.
TEST_F(RamanExcitation, SavedSourceOfTheDiffuseField) {
  ExcitationRun run(-0.6);
  ASSERT_EQ(rt::save_raman_flag, 1);
  ASSERT_EQ(rt::nquado, 26);
  const int f = rt::olyr(1).first_level;
  const double l0 = 0.7;
  for (int j = 1; j <= rt::nquado; ++j)
    for (int l = f; l <= rt::nttau; ++l) rt::lspo(j, l, 0) = Array4{{l0, 0.0, 0.0, 0.0}};
  so::tau_ex_allo();
  so::save_ocean_rad(run.mu0);
  EXPECT_FALSE(so::xjsomain.allocated());
  ASSERT_EQ(so::nxjo_inelas, 26);
  for (int i = 1; i <= 26; ++i) EXPECT_EQ(so::xjo_inelas(i), rt::xjo(i));
  for (int i = 1; i <= 26; ++i)
    for (int k = 1; k <= so::numtotaltauex; ++k) {
      const Array4& s = so::sourcefo_raman_tgd(i, k, 0);
      EXPECT_NEAR(s.I(), l0, 1e-8 * l0);
      EXPECT_NEAR(s.Q(), 0.0, 1e-8);
      EXPECT_NEAR(s.U(), 0.0, 1e-14);
      EXPECT_NEAR(s.V(), 0.0, 1e-14);
      for (int m = 1; m <= 2; ++m) EXPECT_EQ(so::sourcefo_raman_tgd(i, k, m).I(), 0.0);
    }
  // A second save without the look-up store's release stops.
  EXPECT_FATAL(so::save_ocean_rad(run.mu0),
               "Attempting to allocate already allocated variable 'xjo_inelas'");

  so::xjsomain.deallocate();  // left by the stopped save
  so::xjo_inelas.deallocate();
  so::sourcefo_raman_tgd.deallocate();
  const double a = 0.4, b = 0.25;
  for (int j = 1; j <= rt::nquado; ++j)
    for (int l = f; l <= rt::nttau; ++l) rt::lspo(j, l, 0) = Array4{{a + b * rt::xjo(j), 0, 0, 0}};
  so::save_ocean_rad(run.mu0);
  for (int i = 1; i <= 26; ++i)
    EXPECT_NEAR(so::sourcefo_raman_tgd(i, 3, 0).I(), a - 0.1980907 * b * rt::xjo(i) / 3.0, 1e-8) << i;
}

// The direct beam of a zenith sun: (1 - R_F) of the solar irradiance
// crosses the surface, with whitecaps taking their fraction, and decays
// along the scaled depth below the surface; the source is the Raman matrix
// from the vertical times that scalar irradiance over 4 pi. A maxmord of 1
// leaves order 2 at zero.
TEST_F(RamanExcitation, SavedSourceOfTheDirectBeam) {
  ExcitationRun run(-1.0, 1);
  const double esun = 1800.0;
  rt::esun[0] = esun;
  rt::wcflg = 1;
  rt::fwc = 2.95e-6 * std::pow(7.0, 3.52);
  so::tau_ex_allo();
  so::save_ocean_rad(run.mu0);
  const int f = rt::olyr(1).first_level;
  const double n = rt::nwre;
  const double rf = std::pow((n - 1.0) / (n + 1.0), 2);
  for (int m = 0; m <= 2; ++m)
    for (int i = 1; i <= 26; ++i)
      for (int k = 1; k <= so::numtotaltauex; ++k) {
        const double beam = (1.0 - rf) * esun * std::exp(-rt::oitau) / (4.0 * pi) * (1.0 - rt::fwc) *
                            std::exp(-(rt::tau(f + k - 1) - rt::oitau));
        const double want = m <= 1 ? so::spmoraman(1, i, m)(1, 1) * beam : 0.0;
        EXPECT_NEAR(so::sourcefo_raman_tgd(i, k, m).I(), want, 1e-12 * beam) << i << " " << k << " " << m;
      }
}

// The Raman matrix must belong to the run's streams: a matrix made for
// other streams, or none, stops the save.
TEST_F(RamanExcitation, StreamsOfTheRamanMatrixMustMatchTheRun) {
  ExcitationRun run(-0.6);
  so::tau_ex_allo();
  so::xjo_pmoraman(9) += 1e-6;
  const std::string msg = test::fatal_message([&] { so::save_ocean_rad(run.mu0); });
  EXPECT_EQ(msg.rfind("RAMAN PHASE MATRIX STREAM 9 (", 0), 0u) << msg;
  so::pmoraman.deallocate();
  EXPECT_FATAL(so::save_ocean_rad(run.mu0), "RAMAN PHASE MATRIX OF THE EXCITATION WAVELENGTH IS NOT AVAILABLE");
}
