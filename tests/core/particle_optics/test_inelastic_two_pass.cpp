// The two passes of the inelastic scheme through whole solver calls: the
// excitation runs save their underwater field into the look-up stores, and
// an emission run in the Raman band of those wavelengths receives the Raman
// light. The contribution is positive, linear in the Raman source and zero
// without it, and the Raman light emitted in the column balances the
// excitation light that Raman scattering removes there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/raman_excitation.hpp"
#include "particle_optics/seawater_index.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "solver/solar_service.hpp"
#include "solver/vevoz.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace so = save_ocean_mod;
namespace rt = rtutility;

namespace {

constexpr double mu0 = -0.8;
constexpr double depth = 20.0;  // m
constexpr int nwater = 4;       // water layers of 5 m

// Solar spectrum (um, W m-2 um-1), read linearly by the stores and by the
// solver's solar service alike.
const std::vector<double> sun_wv{0.40, 0.45, 0.50, 0.55};
const std::vector<double> sun_f{1700.0, 1950.0, 1900.0, 1850.0};
const SolarSpectrum sun{4, sun_wv.data(), sun_f.data()};

// Homogeneous water: attenuation and single-scattering albedo at lambda.
double attenuation(double nm) { return 0.06 + 0.0004 * (nm - 400.0); }
double albedo(double nm) { return 0.35 - 0.0005 * (nm - 400.0); }

double index_at(double nm) {
  double n = 0.0;
  return water_refractive_index(nm, 20.0, 37.0, n);
}

// The column at lambda: a Rayleigh layer over a flat sea, a detector at the
// top, above and below the surface, and a black sea floor.
test::RecordTableBuilder column(double nm, double mode) {
  test::RecordTableBuilder b;
  const double um = nm / 1000.0;
  b.detector().layer(1, 0.1, 1.0, um, 15.0, 0.0, 10.0).detector();
  b.interface(0.0, index_at(nm), 0.0, 0.0).detector();
  const double t = attenuation(nm) * depth / nwater;
  for (int k = 0; k < nwater; ++k) b.layer(2 + k, t, albedo(nm), um, 20.0, mode, 0.0);
  b.lambertian(0.0, 1.0, 1.5, 0.0, 20.0);
  return b;
}

void set_inelastic_depths(double nm) {
  for (int k = 1; k <= so::n_inelastic_levels; ++k) {
    so::tau_inelastic_agd(k) = attenuation(nm) * so::water_depth(k - 1);
    so::ext_coeff_inelastic_em(k) = attenuation(nm);
  }
}

test::CallResults solve(double nm, double mode) {
  test::SolverCallFixture fx(column(nm, mode), 6, 12);
  fx.call.ncol = 25;
  fx.call.nquada = so::nquada_inelas;
  fx.call.nquado = so::nquado_inelas;
  fx.call.maxlord = so::maxlord_inelas;
  fx.call.maxmord = 2;
  fx.call.mu0 = mu0;
  fx.mu_out = {-1.0, -0.5, 0.5, 0.9};
  fx.phi_out = {0.0, 2.0};
  // No geometric tail estimate of the orders: the field is then linear in
  // its sources.
  rt::geosr = 0;
  test::captured_stdout([&] { vevoz(fx.args()); });
  return test::CallResults{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
}

// The angular mean of the order-0 intensity of a band-loop Raman source at
// level k: it is a quadratic in the stream cosine, fitted through the
// vertical streams and the one nearest the horizon.
double mean_over_sphere(int k) {
  const int nso = so::sourcefo_raman_agd.extent(1);
  const int mid = nso / 2;
  const double u[3] = {so::xjo_main(1), so::xjo_main(mid), so::xjo_main(nso)};
  const double s[3] = {so::sourcefo_raman_agd(1, k, 0).I(), so::sourcefo_raman_agd(mid, k, 0).I(),
                       so::sourcefo_raman_agd(nso, k, 0).I()};
  // s = a + b u + c u^2 with u[0] = -1, u[2] = 1.
  const double a_plus_c = (s[0] + s[2]) / 2.0;
  const double c = (a_plus_c - s[1] + (s[2] - s[0]) / 2.0 * u[1]) / (1.0 - u[1] * u[1]);
  const double a = a_plus_c - c;
  return a + c / 3.0;
}

double trapezoid_in_depth(const std::vector<double>& f) {
  double sum = 0.0;
  for (int k = 1; k < so::n_inelastic_levels; ++k)
    sum += 0.5 * (f[static_cast<std::size_t>(k - 1)] + f[static_cast<std::size_t>(k)]) *
           (so::water_depth(k) - so::water_depth(k - 1));
  return sum;
}

class TwoPass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_solver_state();
    set_solar_irradiance_provider([](double um) { return solar_scaling_irradiance(um, sun); });
  }
  void TearDown() override { test::reset_solver_state(); }
  // The excitation grid of the test and the Raman lines of its emission
  // wavelength.
  InelasticSpectra sp;
  RamanExcitation raman;
};

}  // namespace

TEST_F(TwoPass, RamanLightOfTheExcitationRunsReachesTheEmissionRun) {
  // Excitation grid 415..440 nm by 5 nm: it holds all eight Raman
  // excitation wavelengths of 500 nm (420.2 to 435.5 nm) strictly inside.
  const std::vector<double> grid{415.0, 420.0, 425.0, 430.0, 435.0, 440.0};
  const int ng = static_cast<int>(grid.size());
  sp.nflrscgrid = ng;
  sp.lambdaexflrsc.allocate(Dim(ng));
  for (int x = 1; x <= ng; ++x) sp.lambdaexflrsc(x) = grid[static_cast<std::size_t>(x - 1)];
  sp.deltalambdaexflrsc = 5.0;
  so::water_depth_max = depth;
  check_raman_stream_counts(so::nquada_inelas, so::nquado_inelas);
  xjomaininit(so::nquada_inelas, so::nquado_inelas);
  inelastic_stores_allo(ng, so::nquado_inelas + 2);
  const AbsorptionCutoff no_cut{};

  // Pass 1: one excitation run per grid wavelength, saving both the Raman
  // source and the scalar irradiance (mode 6).
  for (int x = 1; x <= ng; ++x) {
    const double nm = grid[static_cast<std::size_t>(x - 1)];
    pmaramancal(mu0, so::nquada_inelas, so::nquado_inelas, nm, 20.0, 37.0);
    set_inelastic_depths(nm);
    solve(nm, 6.0);
    ASSERT_TRUE(so::sourcefo_raman_tgd.allocated());
    ocean_scalar_irrad_lut_store(x, nm / 1000.0, sun, no_cut);
    ocean_raman_source_lut_store(x, so::nquado_inelas, nm / 1000.0, 2, sun, no_cut);
    so::tau_inelastic_ex.deallocate();
  }
  EXPECT_EQ(test::allocated_solver_arrays().size(), 0u) << "only the look-up stores remain";

  // Pass 2: the Raman source at 500 nm.
  const double em = 500.0;
  frfuncjcal(em, raman);
  sourcef_em_integration(sp, raman, so::nquado_inelas, 2);
  set_inelastic_depths(em);

  // Energy: the Raman light emitted at 500 nm in the column (per nm of
  // emission) against the excitation light that Raman scattering removes at
  // the eight excitation wavelengths, weighted with the band shape (per nm
  // of excitation).
  std::vector<double> emitted(so::n_inelastic_levels), removed(so::n_inelastic_levels);
  for (int k = 1; k <= so::n_inelastic_levels; ++k) {
    emitted[static_cast<std::size_t>(k - 1)] = 4.0 * 3.141592653589793 * mean_over_sphere(k);
    double r = 0.0;
    for (int i = 0; i < ramandata::nkpp; ++i) {
      const double l = raman.lambdaex[i];
      const int j = std::min(std::max(static_cast<int>((l - grid[0]) / 5.0) + 1, 1), ng - 2);
      const double e0 = so::diirad_scalar_agd(j, k) +
                        (so::diirad_scalar_agd(j + 1, k) - so::diirad_scalar_agd(j, k)) *
                            (l - grid[static_cast<std::size_t>(j - 1)]) / 5.0;
      r += raman_scattering_coefficient(l) * e0 * raman.frfuncjex[i] * ramandata::kppweight[i];
    }
    removed[static_cast<std::size_t>(k - 1)] = r;
  }
  const double emitted_total = trapezoid_in_depth(emitted);
  const double removed_total = trapezoid_in_depth(removed);
  double band = 0.0;
  for (int i = 0; i < ramandata::nkpp; ++i) band += raman.frfuncjex[i] * ramandata::kppweight[i];
  const double ratio = emitted_total / removed_total;
  std::printf("Raman energy in the column: emitted %.6g W m-2 um-1 at %.0f nm, removed %.6g W m-2 um-1, "
              "ratio %.6f (band-shape sum %.7f)\n",
              emitted_total, em, removed_total, ratio, band);
  EXPECT_GT(emitted_total, 0.0);
  // The stores carry the excitation light's Raman share to the emission
  // wavelength without loss or gain: the emitted light per nm of emission
  // equals the light removed per nm of excitation (the band shape's weights
  // on both sides, no photon-energy factor).
  EXPECT_NEAR(ratio, 1.0, 1e-5);

  // The emission run with the Raman source, scaled by 0, 1 and 2, and the
  // purely elastic run.
  std::vector<Array4> saved(so::sourcefo_raman_agd.begin(), so::sourcefo_raman_agd.end());
  auto run_with = [&](double scale) {
    std::size_t i = 0;
    for (Array4& a : so::sourcefo_raman_agd) a = saved[i++] * scale;
    return solve(em, 2.0);
  };
  const test::CallResults r1 = run_with(1.0), r2 = run_with(2.0), r0 = run_with(0.0);
  const test::CallResults elastic = solve(em, 0.0);
  const int below = r1.ndet;  // the detector just below the surface
  ASSERT_EQ(below, 3);
  const double f0 = solar_scaling_irradiance(em / 1000.0, sun);
  EXPECT_NEAR(r1.dir(1, 1), f0 * -mu0, 1e-9 * f0);

  // Without the source the emission run is the elastic run (in the units of
  // the solar irradiance of the wavelength).
  const double norm = r0.dir(1, 1) / elastic.dir(1, 1);
  for (int d = 1; d <= below; ++d)
    for (int c = 1; c <= 2; ++c)
      EXPECT_NEAR(r0.dir(d, c), elastic.dir(d, c) * norm, 1e-12 * r0.dir(1, 1)) << d << " " << c;

  // The inelastic contribution: positive upward at every level and downward
  // in the water, linear in the source. Linear to a part in a million of
  // the whole field: the solver fits the depth shape of the combined
  // elastic and inelastic source of every order, and that fit sees the
  // mixture.
  for (int d = 1; d <= below; ++d) {
    const double up1 = r1.dir(d, 2) - r0.dir(d, 2), up2 = r2.dir(d, 2) - r0.dir(d, 2);
    EXPECT_GT(up1, 0.0) << d;
    EXPECT_NEAR(up2, 2.0 * up1, 1e-6 * r0.dir(d, 2)) << d;
    for (int i = 1; i <= r1.nmu; ++i) {
      const double l1 = r1.st(d, i, 1, 1) - r0.st(d, i, 1, 1);
      const double l2 = r2.st(d, i, 1, 1) - r0.st(d, i, 1, 1);
      if (d == below || i > 2) {
        EXPECT_GT(l1, 0.0) << d << " " << i;
      }
      EXPECT_NEAR(l2, 2.0 * l1, 1e-6 * r0.st(d, i, 1, 1)) << d << " " << i;
    }
  }
  const double down_below = r1.dir(below, 1) - r0.dir(below, 1);
  EXPECT_GT(down_below, 0.0);
  // Of the emitted light the part that leaves upward through the surface
  // cannot exceed what was emitted.
  const double up_below = r1.dir(below, 2) - r0.dir(below, 2);
  EXPECT_LT(up_below, emitted_total);
  std::printf("Raman light just below the surface: up %.6g, down %.6g W m-2 um-1 (emitted %.6g)\n",
              up_below, down_below, emitted_total);

  // A Raman source made for other streams than the emission run's stops it.
  so::sourcefo_raman_agd.deallocate();
  so::sourcefo_raman_agd.allocate(Dim(30), Dim(101), Dim(0, 2));
  EXPECT_FATAL(solve(em, 2.0), "RAMAN SOURCE OF THE EMISSION RUN DOES NOT MATCH ITS 26 OCEAN STREAMS");
}
