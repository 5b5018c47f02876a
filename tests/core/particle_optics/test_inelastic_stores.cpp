// The look-up stores of the excitation pre-pass and the Raman and
// fluorescence sources of the band loop, on fixtures set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/raman_excitation.hpp"
#include "particle_optics/seawater_index.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "state/save_ocean_mod.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace so = save_ocean_mod;

namespace {

// A five-point solar spectrum (um, W m-2 um-1).
const std::vector<double> sun_wv{0.30, 0.40, 0.45, 0.50, 0.70};
const std::vector<double> sun_f{600.0, 1500.0, 1900.0, 2000.0, 1400.0};
const SolarSpectrum sun{5, sun_wv.data(), sun_f.data()};
const AbsorptionCutoff no_cut{};

// Excitation-run levels: even steps (so that the middle level of every
// window lies at its midpoint, as within a layer of the run), the first
// 1e-12 below the surface.
const std::vector<double> run_depths{1e-12, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8, 2.1, 2.4, 2.7, 3.0, 3.3, 3.6};

class InelasticStores : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { so::reset(); }
  // Fresh stores, spectra, Raman lines and excitation functions.
  void reset() {
    so::reset();
    sp = InelasticSpectra{};
    raman = RamanExcitation{};
    ex = FluorescenceExcitation{};
  }
  InelasticSpectra sp;
  RamanExcitation raman;
  FluorescenceExcitation ex;

  // The stores for the excitation grid (nm) and nso streams, the inelastic
  // grid at 0.03 (k - 1), and the excitation run's levels.
  void make(const std::vector<double>& grid, int nso = 26) {
    sp.nflrscgrid = static_cast<int>(grid.size());
    sp.lambdaexflrsc.allocate(Dim(static_cast<long>(grid.size())));
    for (std::size_t i = 0; i < grid.size(); ++i) sp.lambdaexflrsc(static_cast<long>(i + 1)) = grid[i];
    sp.deltalambdaexflrsc = grid.size() > 1 ? grid[1] - grid[0] : 10.0;
    so::water_depth_max = 30.0;
    inelastic_stores_allo(static_cast<int>(grid.size()), nso);
    for (int k = 1; k <= 101; ++k) so::tau_inelastic_agd(k) = 0.03 * (k - 1);
    run_levels(run_depths);
  }
  static void run_levels(const std::vector<double>& t) {
    so::tau_inelastic_ex.release_if_allocated();
    so::numtotaltauex = static_cast<int>(t.size());
    so::tau_inelastic_ex.allocate(Dim(so::numtotaltauex));
    for (int k = 1; k <= so::numtotaltauex; ++k) so::tau_inelastic_ex(k) = t[static_cast<std::size_t>(k - 1)];
  }
  // The excitation run's scalar irradiance y(t) for the run's solar
  // irradiance e1.
  template <class F>
  static void scalar_irradiance(double e1, F y) {
    so::irrad_sun_ex[0] = e1;
    so::diirad_scalar_tgd.allocate(Dim(so::numtotaltauex));
    for (int k = 1; k <= so::numtotaltauex; ++k) so::diirad_scalar_tgd(k) = y(so::tau_inelastic_ex(k));
  }
};

}  // namespace

// The three-point interpolation: exact on exponentials and on straight
// lines (rate 0) when the middle level lies at the window's midpoint, constant on equal values (with
// the message), a straight line between the window's ends when a value is
// not positive; exact at the window ends.
TEST_F(InelasticStores, ThreePointInterpolationWindows) {
  const double* t = run_depths.data();
  const int n = static_cast<int>(run_depths.size());
  struct Case {
    const char* name;
    double (*f)(double);
    double tol;
  };
  const Case cases[] = {
      {"decaying exponential", [](double x) { return 3.0 * std::exp(-1.7 * x); }, 1e-11},
      {"growing exponential", [](double x) { return 0.2 * std::exp(0.4 * x); }, 1e-11},
  };
  for (const auto& c : cases) {
    std::vector<double> y;
    for (double x : run_depths) y.push_back(c.f(x));
    for (double tt = 0.0; tt <= 3.5; tt += 0.01) {
      const DepthWindow w = depth_window(n, t, y.data(), tt);
      EXPECT_TRUE(w.monotonic);
      EXPECT_NEAR(window_value(w, t, y[w.j - 1], y[w.j + 1], tt), c.f(tt), c.tol * c.f(tt)) << c.name << " " << tt;
    }
  }
  // A straight line on levels with the middle one at the window's midpoint.
  const std::vector<double> even{0.0, 0.5, 1.0, 1.5};
  const std::vector<double> line{2.0, 1.6, 1.2, 0.8};
  for (double tt : {0.0, 0.3, 0.77, 1.5, 1.9}) {
    const DepthWindow w = depth_window(4, even.data(), line.data(), tt);
    EXPECT_NEAR(w.k, 0.0, 1e-15);
    EXPECT_NEAR(window_value(w, even.data(), line[w.j - 1], line[w.j + 1], tt), 2.0 - 0.8 * tt, 1e-14);
  }
  // Equal values; a zero at the window's end; a sign change.
  const std::vector<double> flat{0.7, 0.7, 0.7, 0.7};
  const std::vector<double> zero_end{0.9, 0.5, 0.0, 0.0};
  const std::vector<double> crossing{0.9, 0.2, -0.5, -0.8};
  DepthWindow w = depth_window(4, even.data(), flat.data(), 0.6);
  EXPECT_FALSE(w.monotonic);
  EXPECT_EQ(window_value(w, even.data(), 0.7, 0.7, 0.6), 0.7);
  for (const auto* y : {&zero_end, &crossing}) {
    w = depth_window(4, even.data(), y->data(), 0.25);
    EXPECT_TRUE(w.monotonic);
    EXPECT_EQ(w.k, 0.0);
    EXPECT_NEAR(window_value(w, even.data(), (*y)[0], (*y)[2], 0.25), (*y)[0] + ((*y)[2] - (*y)[0]) / 4.0, 1e-15);
  }
}

// The scalar-irradiance store: an exponential field is carried exactly onto
// the 101 levels and scaled to the solar irradiance of the wavelength (a
// node of the spectrum, or linear between two); the run's own solar
// irradiance cancels (pi or 2000 with the field scaled alike); the cut-off
// factor puts back the attenuation it removed; the run's temporary goes.
TEST_F(InelasticStores, ScalarIrradianceStore) {
  make({400.0, 410.0, 420.0});
  auto field = [](double x) { return 5.0 * std::exp(-0.8 * x); };
  scalar_irradiance(3.141592653589793, [&](double x) { return 3.141592653589793 * field(x); });
  std::string out = test::captured_stdout([] { ocean_scalar_irrad_lut_store(2, 0.45, sun, no_cut); });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(so::diirad_scalar_tgd.allocated());
  for (int k = 1; k <= 101; ++k)
    EXPECT_NEAR(so::diirad_scalar_agd(2, k), 1900.0 * field(so::tau_inelastic_agd(k)), 1e-12 * 1900.0 * field(0.0)) << k;
  EXPECT_EQ(so::diirad_scalar_agd(1, 1), 0.0);

  std::vector<double> reduce(101);
  for (int k = 1; k <= 101; ++k) reduce[static_cast<std::size_t>(k - 1)] = 0.01 * k;
  const AbsorptionCutoff cut{1, reduce.data()};
  scalar_irradiance(2000.0, [&](double x) { return 2000.0 * field(x); });
  ocean_scalar_irrad_lut_store(3, 0.475, sun, cut);
  for (int k = 1; k <= 101; ++k)
    EXPECT_NEAR(so::diirad_scalar_agd(3, k), 1950.0 * field(so::tau_inelastic_agd(k)) * std::exp(-0.01 * k),
                1e-12 * 1950.0 * field(0.0))
        << k;

  // Windows that are not strictly monotonic: the first printed with its
  // values, the count at the end of the call.
  scalar_irradiance(2000.0, [](double) { return 4.0; });
  out = test::captured_stdout([] { ocean_scalar_irrad_lut_store(1, 0.45, sun, no_cut); });
  EXPECT_EQ(out.rfind("IRRAD_LUT_STORE,QSRC=", 0), 0u) << out;
  EXPECT_NE(out.find("IRRAD_LUT_STORE,QSRC= 101 windows in all, interpolated linearly\n"), std::string::npos) << out;
  EXPECT_EQ(so::diirad_scalar_agd(1, 50), 4.0 * 1900.0 / 2000.0);

  // Stops: outside the solar spectrum, fewer than three run levels, a
  // missing run field, a column outside the grid.
  scalar_irradiance(2000.0, field);
  EXPECT_FATAL(ocean_scalar_irrad_lut_store(1, 0.71, sun, no_cut),
               "SOLAR SPECTRUM DOES NOT COVER THE EXCITATION WAVELENGTH 0.71 UM");
  EXPECT_FATAL(ocean_scalar_irrad_lut_store(4, 0.45, sun, no_cut),
               "IRRAD_LUT_STORE: EXCITATION WAVELENGTH INDEX 4 OUTSIDE 1..3");
  so::diirad_scalar_tgd.deallocate();
  EXPECT_FATAL(ocean_scalar_irrad_lut_store(1, 0.45, sun, no_cut),
               "Attempt to DEALLOCATE unallocated 'diirad_scalar_tgd'");
  run_levels({1e-12, 0.5});
  EXPECT_FATAL(ocean_scalar_irrad_lut_store(1, 0.45, sun, no_cut),
               "THE EXCITATION RUN HAS 2 OCEAN LEVELS, AT LEAST 3 ARE NEEDED");
}

namespace {

// An excitation run's Raman source on its 26 streams (the 12/24 set at the
// index of 440 nm): quadratic in the cosine with an exponential depth
// profile, orders 0..2 of different amplitudes, and its temporaries.
double raman_fixture(double u, double t, int m, int c) {
  return (1.0 + 0.3 * u - 0.2 * u * u) * (1.0 + 0.1 * c) / (1.0 + m) * std::exp(-0.9 * t);
}

void make_raman_run(double e1) {
  double n = 0.0;
  water_refractive_index(440.0, 20.0, 37.0, n);
  so::nxjo_inelas = 26;
  so::xjo_inelas.allocate(Dim(26));
  raman_streams(12, 24, n, so::xjo_inelas.data());
  so::pmoraman.allocate(Dim(1), Dim(1), Dim(0, 2));
  so::spmoraman.allocate(Dim(1), Dim(1), Dim(0, 2));
  so::irrad_sun_ex[0] = e1;
  so::sourcefo_raman_tgd.allocate(Dim(26), Dim(so::numtotaltauex), Dim(0, 2));
  for (int i = 1; i <= 26; ++i)
    for (int k = 1; k <= so::numtotaltauex; ++k)
      for (int m = 0; m <= 2; ++m)
        for (int c = 0; c < 4; ++c)
          so::sourcefo_raman_tgd(i, k, m).s[c] =
              e1 * raman_fixture(so::xjo_inelas(i), so::tau_inelastic_ex(k), m, c);
}

}  // namespace

// The Raman store carries a source quadratic in the cosine exactly onto the
// band-loop streams and the exponential profile exactly onto the levels,
// with one decay rate for every component and order; mmax = 0 fills order
// 0 only; the run's temporaries are released, and one that is missing stops.
TEST_F(InelasticStores, RamanSourceStore) {
  make({420.0, 430.0, 440.0, 450.0});
  xjomaininit(12, 24);
  make_raman_run(2000.0);
  ocean_raman_source_lut_store(3, 24, 0.45, 2, sun, no_cut);
  EXPECT_FALSE(so::xjo_inelas.allocated());
  EXPECT_FALSE(so::sourcefo_raman_tgd.allocated());
  EXPECT_FALSE(so::pmoraman.allocated());
  EXPECT_FALSE(so::spmoraman.allocated());
  double worst = 0.0;
  for (int s = 1; s <= 26; ++s)
    for (int k = 1; k <= 101; ++k)
      for (int m = 0; m <= 2; ++m)
        for (int c = 0; c < 4; ++c) {
          const double want = 1900.0 * raman_fixture(so::xjo_main(s), so::tau_inelastic_agd(k), m, c);
          worst = std::max(worst, std::fabs(so::sourcefo_raman_agd_lut(3, s, k, m).s[c] - want) / want);
        }
  EXPECT_LT(worst, 1e-12);

  make_raman_run(3.141592653589793);
  ocean_raman_source_lut_store(1, 24, 0.45, 0, sun, no_cut);
  EXPECT_NEAR(so::sourcefo_raman_agd_lut(1, 5, 7, 0).I(), so::sourcefo_raman_agd_lut(3, 5, 7, 0).I(), 1e-12);
  EXPECT_EQ(so::sourcefo_raman_agd_lut(1, 5, 7, 1).I(), 0.0);
  EXPECT_EQ(so::sourcefo_raman_agd_lut(1, 5, 7, 2).Q(), 0.0);

  EXPECT_FATAL(ocean_raman_source_lut_store(2, 24, 0.45, 2, sun, no_cut),
               "Attempt to DEALLOCATE unallocated 'xjo_inelas'");
  make_raman_run(2000.0);
  so::spmoraman.deallocate();
  EXPECT_FATAL(ocean_raman_source_lut_store(2, 24, 0.45, 2, sun, no_cut),
               "Attempt to DEALLOCATE unallocated 'spmoraman'");
  EXPECT_FATAL(ocean_raman_source_lut_store(2, 30, 0.45, 2, sun, no_cut),
               "Attempt to DEALLOCATE unallocated 'spmoraman'");
  so::spmoraman.allocate(Dim(1), Dim(1), Dim(0, 2));
  EXPECT_FATAL(ocean_raman_source_lut_store(2, 30, 0.45, 2, sun, no_cut),
               "RAMAN LOOK-UP NEEDS 32 BAND-LOOP OCEAN STREAMS IN XJO_MAIN AND ITS STORE");
}

// The Raman band integral: a look-up constant over the excitation grid
// gives the constant times the sum of bR f w over the nodes inside the grid
// (strictly: nodes on its ends give nothing); a look-up linear in the
// excitation wavelength is read on the line, and a node in the last
// interval is extrapolated from the interval before it (the last grid value,
// set far off the line, is never read).
TEST_F(InelasticStores, RamanBandIntegral) {
  frfuncjcal(500.0, raman);  // nodes from 435.54 down to 420.17 nm
  auto expected = [this](auto lookup, double lo, double hi) {
    double sum = 0.0;
    for (int i = 0; i < ramandata::nkpp; ++i) {
      const double l = raman.lambdaex[i];
      if (l > lo && l < hi)
        sum += raman_scattering_coefficient(l) * lookup(l) * raman.frfuncjex[i] * ramandata::kppweight[i];
    }
    return sum;
  };
  struct Case {
    std::vector<double> grid;
    int inside;  // nodes strictly inside
  };
  const Case cases[] = {{{415.0, 425.0, 435.0, 445.0}, 8},
                        {{400.0, 410.0, 420.0, 430.0, 432.0}, 6},
                        {{raman.lambdaex[6], 426.0, 430.0, raman.lambdaex[1]}, 4}};
  for (const auto& c : cases) {
    reset();
    frfuncjcal(500.0, raman);
    make(c.grid);
    const int ng = static_cast<int>(c.grid.size());
    auto lin = [](double l) { return 2.0 + 0.05 * (l - 430.0); };
    for (int x = 1; x <= ng; ++x)
      for (int s = 1; s <= 26; ++s)
        for (int k = 1; k <= 101; ++k)
          for (int m = 0; m <= 2; ++m)
            so::sourcefo_raman_agd_lut(x, s, k, m) =
                Array4{{x == ng ? 1000.0 : lin(c.grid[static_cast<std::size_t>(x - 1)]), 1.0, 0.0, 0.0}};
    sourcef_em_integration(sp, raman, 24, 1);
    int inside = 0;
    for (int i = 0; i < 8; ++i)
      inside += raman.lambdaex[i] > c.grid.front() && raman.lambdaex[i] < c.grid.back();
    EXPECT_EQ(inside, c.inside);
    const double want_i = expected(lin, c.grid.front(), c.grid.back());
    const double want_q = expected([](double) { return 1.0; }, c.grid.front(), c.grid.back());
    EXPECT_NEAR(so::sourcefo_raman_agd(3, 40, 1).I(), want_i, 1e-13 * want_i);
    EXPECT_NEAR(so::sourcefo_raman_agd(26, 101, 0).Q(), want_q, 1e-13 * want_q);
    EXPECT_EQ(so::sourcefo_raman_agd(3, 40, 2).I(), 0.0);  // mmax = 1
    EXPECT_EQ(so::scatt_coeff_raman_ex, raman_scattering_coefficient(raman.lambdaex[7]));
  }
  // The whole band inside a grid: the constant look-up gives about 0.998 of
  // bR L at the band's centre.
  EXPECT_NEAR(expected([](double) { return 1.0; }, 400.0, 450.0) /
                  raman_scattering_coefficient(1e7 / (3400.0 + 1e7 / 500.0)),
              0.9976585, 0.02);
}

// PAR and the quantum yield: a flat scalar irradiance of 1 on the 10 nm and
// 5 nm grids of 300..690 nm gives 1.337914 and 1.329554 umol m-2 s-1; without
// quenching the yield is 0.02, with it qi x min at no light; the source is
// the plain sum over the grid divided by 4 pi, CDOM and chlorophyll added.
TEST_F(InelasticStores, FluorescenceSourcePARAndQuantumYield) {
  for (const auto& [step, par] : {std::pair{10.0, 1.337914}, {5.0, 1.329554}}) {
    reset();
    std::vector<double> grid;
    for (double l = 300.0; l <= 690.0 + 1e-9; l += step) grid.push_back(l);
    make(grid);
    quantum_yield_chla_model(sp);
    fflrfuncjexcal(sp, 1, 0, 685.0, ex);
    so::diirad_scalar_agd.fill(1.0);
    sourcef_fluorescence_integration(sp, ex, 1, 0);
    EXPECT_NEAR(so::ipar_scalar(17), par, 5e-7) << step;
    EXPECT_EQ(so::quantum_yield_chla_profile(17), 0.02);
    sp.npq_flag = 1;
    so::diirad_scalar_agd.fill(0.0);
    sourcef_fluorescence_integration(sp, ex, 1, 0);
    EXPECT_EQ(so::ipar_scalar(3), 0.0);
    EXPECT_NEAR(so::quantum_yield_chla_profile(3), 0.35 * 0.03, 1e-17);
    ex.fchlafuncjex.deallocate();
  }

  // Three excitation wavelengths, by hand.
  reset();
  make({380.0, 390.0, 400.0});
  quantum_yield_chla_model(sp);
  fflrfuncjexcal(sp, 1, 1, 480.0, ex);
  sp.npq_flag = 0;
  for (int x = 1; x <= 3; ++x)
    for (int k = 1; k <= 101; ++k) {
      so::diirad_scalar_agd(x, k) = 100.0 * x + k;
      so::absorb_coeff_cdom_ex(x, k) = 0.01 * x;
      so::absorb_coeff_chla_ex(x, k) = 0.002 * k;
    }
  sourcef_fluorescence_integration(sp, ex, 1, 1);
  for (int k : {1, 60}) {
    double sum = 0.0;
    for (int x = 1; x <= 3; ++x) {
      const double w = x == 2 ? 1.0 : 0.5;
      const double e = 100.0 * x + k;
      sum += e * 0.01 * x * ex.fcdomfuncjex(x) * 10.0 * w;
      sum += e * 0.002 * k * 0.02 * ex.fchlafuncjex(x) * 10.0 * w;
    }
    EXPECT_NEAR(so::sourcefo_fluorescence_agd(k) * 4.0 * 3.141592653589793, sum, 1e-14 * sum) << k;
  }
  EXPECT_GT(so::sourcefo_fluorescence_agd(1), 0.0);
}

// The stores have the sizes of the grids and are released whole.
TEST_F(InelasticStores, StoreSizesAndRelease) {
  make({400.0, 410.0, 420.0, 430.0, 440.0}, 26);
  EXPECT_EQ(so::sourcefo_raman_agd_lut.size(), 5u * 26u * 101u * 3u);
  EXPECT_EQ(so::sourcefo_raman_agd.size(), 26u * 101u * 3u);
  EXPECT_EQ(so::diirad_scalar_agd.size(), 5u * 101u);
  EXPECT_EQ(so::water_depth.lbound(1), 0);
  EXPECT_EQ(so::water_depth(0), 0.0);
  EXPECT_NEAR(so::water_depth(100), 30.0, 1e-12);
  EXPECT_EQ(so::chla_vertical_profile(50), -999.0);
  inelastic_stores_deallo();
  EXPECT_FALSE(so::sourcefo_raman_agd_lut.allocated());
  EXPECT_FATAL(inelastic_stores_deallo(), "Attempt to DEALLOCATE unallocated 'water_depth'");
}
