#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "scene/layer_phase_matrices.hpp"
#include "scene_assembly_fixture.hpp"
#include "solver/vevoz.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
namespace so = save_ocean_mod;
using vrt::FatalStop;
using vrt::PhaseMatrixTable;
using vrt::RecordTable;
using vrt::test::FixtureColumn;

const std::filesystem::path example_aux = std::filesystem::path(VRT_SOURCE_DIR) / "data/example/aux";

struct Ocean {
  RecordTable sosi;
  PhaseMatrixTable phase;
  std::vector<double> ext, sca;
  double bottom_albedo = -1.0;
  int natm = 0, nocean = 0;
};

class OceanAssembly : public ::testing::Test {
 protected:
  // A fresh configuration, layer boundaries and cut-off stores per test.
  vrt::RunConfig cfg;
  vrt::InstrumentBands bands;
  vrt::FArray<double, 1> alt{"alt_lyra"};
  vrt::CutoffStores cut;
  vrt::OceanSeriesRecord series;
  // The coefficient store the assembly creates and fills.
  pmt::CoefficientStore store;
  vrt::ParticleStore st;  // filled with the fixture's optics per test

  void SetUp() override {
    vrt::seawater_iop_reset();
    vrt::water_absorption_read(water_, example_aux);
    vrt::water_absorption_ioccg_read(water_, example_aux);
    vrt::test::install_fixture_store(bands, st);
    cfg.aux_dir = example_aux.string();
    cfg.ap_select = 1;
    cut.absorption_tau_reduce_flag = 1;
    cfg.wndspd = 0.0;
    cfg.sunglint_input = 1;
    so::water_depth_max = 50.0;
    vrt::inelastic_stores_allo(2, 4);
  }
  void TearDown() override {
    vrt::inelastic_stores_deallo();
    vrt::seawater_iop_reset();
  }

  vrt::PureWaterTables water_;  // fresh for every case

  void assemble(const FixtureColumn& col, int ocase, int one, double chl, int mode, Ocean& o,
                bool release = true, double wl = 0.55, int order = vrt::test::fixture_order) {
    cfg.ocean_case_select = ocase;
    cfg.ocean_phmx_one = one;
    vrt::test::install_column(col, cfg, alt);
    o.natm = col.natm;
    o.nocean = ocase == 0 ? 1 : 100;
    const int nummie = one ? o.natm + 1 : o.natm + o.nocean;
    o.ext.assign(static_cast<std::size_t>(o.natm), 0.0);
    o.sca.assign(static_cast<std::size_t>(o.natm), 0.0);
    vrt::rtsosinit(cfg, bands, alt, cut, series, store, mode, 2, wl, o.natm + o.nocean + 6, o.natm,
                   o.nocean, col.amount.data(), col.type.data(), col.ray.data(), col.depol.data(),
                   col.gas.data(), o.ext.data(), o.sca.data(), o.sosi, o.natm + o.nocean, nummie,
                   order, o.phase.nscatang, o.phase.phmx, 2, o.bottom_albedo, 1.0, chl, 20.0, 37.0,
                   {0.155, 1.5, -0.5, 0.0}, water_, st);
    o.phase.nummie = nummie;
    if (release) store.phmx_coeff_deallo();
  }
};

// A run whose water takes a longer series than the particle store holds
// for the atmosphere: the atmosphere's slots keep the store's series (the
// orders above it zero), the water's slot takes its own.
TEST_F(OceanAssembly, WaterSeriesLongerThanTheAtmospheresKeepsTheAtmosphereAtTheStoresOrder) {
  cfg.chla_homogeneity = 1;
  const int order = vrt::test::fixture_order, longer = order + 6;
  FixtureColumn col;
  Ocean at_store, at_longer;
  assemble(col, 1, 1, 0.3, 2, at_store, false);
  std::vector<std::vector<double>> atm(static_cast<std::size_t>(at_store.natm) + 1);
  for (int s = 1; s <= at_store.natm; ++s)
    for (int l = 0; l <= order; ++l)
      atm[static_cast<std::size_t>(s)].push_back(store.betal(s, l) + store.alphal(s, l) +
                                                 store.zetal(s, l) + store.gammal(s, l));
  const std::vector<double> f_atm = [&] {
    std::vector<double> f;
    for (int s = 1; s <= at_store.natm; ++s) f.push_back(store.ftrunc(s));
    return f;
  }();
  const int water = at_store.natm + 1;
  const double water_f_at_store = store.ftrunc(water);
  store.phmx_coeff_deallo();

  assemble(col, 1, 1, 0.3, 2, at_longer, false, 0.55, longer);
  ASSERT_EQ(store.betal.ubound(2), longer);
  for (int s = 1; s <= at_longer.natm; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(store.ftrunc(s), f_atm[static_cast<std::size_t>(s - 1)]);
    for (int l = 0; l <= order; ++l)
      EXPECT_EQ(store.betal(s, l) + store.alphal(s, l) + store.zetal(s, l) + store.gammal(s, l),
                atm[static_cast<std::size_t>(s)][static_cast<std::size_t>(l)])
          << l;
    for (int l = order + 1; l <= longer; ++l) {
      EXPECT_EQ(store.betal(s, l), 0.0) << l;
      EXPECT_EQ(store.alphal(s, l), 0.0) << l;
      EXPECT_EQ(store.zetal(s, l), 0.0) << l;
      EXPECT_EQ(store.deltal(s, l), 0.0) << l;
      EXPECT_EQ(store.gammal(s, l), 0.0) << l;
      EXPECT_EQ(store.epsilonl(s, l), 0.0) << l;
    }
  }
  // The water's series is truncated at the longer order: another truncated
  // fraction, and a coefficient of its own at the highest order.
  EXPECT_NE(store.ftrunc(water), water_f_at_store);
  EXPECT_NE(store.betal(water, longer), 0.0);
  EXPECT_EQ(store.betal(water, 0), 1.0);
  store.phmx_coeff_deallo();
}

vrt::SeaWaterIop water_at(const vrt::RunConfig& run, const vrt::PureWaterTables& water,
                          double chl) {
  vrt::SeaWaterConfig cfg;
  cfg.ocean_case_select = run.ocean_case_select;
  cfg.ap_select = 1;
  cfg.chla_homogeneity = run.chla_homogeneity;
  cfg.aux_dir = example_aux;
  vrt::SeaWaterIop iop;
  vrt::hydrsl_para_init(cfg, water, 0.55, chl, 20.0, 37.0, iop);
  return iop;
}

// The ocean table, with and without one shared water slot: interface,
// sub-surface detector, 100 layers, floor; the layers of a homogeneous
// column sum to c x depth; the floor albedo is 0.33 bb / (bb + a) of the
// water; the level stores of the inelastic scheme follow the rows.
TEST_F(OceanAssembly, OceanTableAndLevelStores) {
  cfg.chla_homogeneity = 1;
  for (int one : {0, 1}) {
    Ocean o;
    FixtureColumn col;
    assemble(col, 1, one, 0.3, 2, o);
    const int natm = o.natm;
    ASSERT_EQ(o.sosi.nrec(), natm + 106);
    EXPECT_EQ(o.sosi.ndet(), 4);
    EXPECT_EQ(o.sosi(natm + 4, 1), -100.0);
    EXPECT_EQ(o.sosi(natm + 4, 2), 0.0);
    EXPECT_GT(o.sosi(natm + 4, 3), 1.3);
    EXPECT_EQ(o.sosi(natm + 4, 5), 0.0);
    EXPECT_EQ(o.sosi(natm + 3, 1), -1000.0);
    EXPECT_EQ(o.sosi(natm + 5, 1), -1000.0);
    const vrt::SeaWaterIop w = water_at(cfg, water_, 0.3);
    const double a = w.aw + w.ap + w.ag, b = w.bw + w.bp, c = a + b;
    double sum = 0.0;
    for (int i = 1; i <= 100; ++i) {
      const int r = natm + 5 + i;
      EXPECT_EQ(o.sosi(r, 1), one ? natm + 1 : natm + i) << i;
      EXPECT_NEAR(o.sosi(r, 3), b / c, 1e-14) << i;
      EXPECT_EQ(o.sosi(r, 4), 0.55);
      EXPECT_EQ(o.sosi(r, 5), 20.0);
      EXPECT_EQ(o.sosi(r, 6), 2.0);
      EXPECT_EQ(o.sosi(r, 7), 0.0);
      sum += o.sosi(r, 2);
      EXPECT_NEAR(so::tau_inelastic_agd(i + 1), sum, 1e-12) << i;
      EXPECT_EQ(so::ext_coeff_inelastic_em(i), c);
      EXPECT_EQ(so::chla_vertical_profile(i), 0.3);
    }
    EXPECT_NEAR(sum, c * 50.0, 1e-12 * c * 50.0);
    const int rf = natm + 106;
    const double bb = 0.5 * w.bw + w.bbp;
    EXPECT_EQ(o.sosi(rf, 1), -200.0);
    EXPECT_NEAR(o.sosi(rf, 2), 0.33 * bb / (bb + a), 1e-15);
    EXPECT_EQ(o.bottom_albedo, o.sosi(rf, 2));
    EXPECT_EQ(o.sosi(rf, 3), 1.0);
    EXPECT_EQ(o.sosi(rf, 4), 1.5);
    // Angle counts and filled rows: every water slot with its own matrix, or
    // only the first.
    for (int s = natm + 1; s <= o.phase.nummie; ++s) {
      EXPECT_EQ(o.phase.nscatang(s), vrt::test::fixture_angles);
      EXPECT_GT(o.phase.phmx(s, 1, 2), 0.0) << s;
    }
    EXPECT_EQ(o.phase.nummie, one ? natm + 1 : natm + 100);
  }
  // Excitation pre-pass: the absorption of CDOM and phytoplankton per level
  // of excitation wavelength 2, down to the floor.
  Ocean x;
  assemble(FixtureColumn{}, 1, 0, 0.3, 3, x);
  const vrt::SeaWaterIop w = water_at(cfg, water_, 0.3);
  for (int i : {1, 50, 101}) {
    EXPECT_EQ(so::absorb_coeff_cdom_ex(2, i), w.ag) << i;
    EXPECT_EQ(so::absorb_coeff_chla_ex(2, i), w.ap) << i;
    EXPECT_EQ(so::absorb_coeff_cdom_ex(1, i), 0.0) << i;
  }
  EXPECT_EQ(so::ext_coeff_inelastic_em(101), so::ext_coeff_inelastic_em(1));
  EXPECT_EQ(so::scatt_coeff_raman_ex, w.bR);
}

// With chlorophyll that varies with depth the floor's albedo, 0.33 bb /
// (bb + a), is that of the water at the floor: the scene assembly's last
// pass over the ocean levels, not its first at the surface.
TEST_F(OceanAssembly, FloorAlbedoOfTheDeepestWater) {
  cfg.chla_homogeneity = 0;
  Ocean o;
  assemble(FixtureColumn{}, 1, 1, 0.3, 0, o);
  double chl_floor = 0.0, chl_surface = 0.0;
  vrt::chlaprofile(so::water_depth(100), 0.3, 0, chl_floor);
  vrt::chlaprofile(so::water_depth(0), 0.3, 0, chl_surface);
  ASSERT_GT(std::fabs(chl_floor - chl_surface), 0.1 * chl_surface);
  EXPECT_EQ(so::chla_vertical_profile(101), chl_floor);
  const vrt::SeaWaterIop w = water_at(cfg, water_, chl_floor);
  const double a = w.aw + w.ap + w.ag, bb = 0.5 * w.bw + w.bbp;
  EXPECT_NEAR(o.bottom_albedo, 0.33 * bb / (bb + a), 1e-15);
  EXPECT_EQ(o.sosi(o.natm + 106, 2), o.bottom_albedo);
  const vrt::SeaWaterIop top = water_at(cfg, water_, chl_surface);
  const double bb_top = 0.5 * top.bw + top.bbp;
  EXPECT_GT(std::fabs(o.bottom_albedo - 0.33 * bb_top / (bb_top + top.aw + top.ap + top.ag)), 1e-3 * o.bottom_albedo);
}

// Pure-water ocean: one black, non-scattering layer of a hundredth of the
// depth over a black floor. Under a transparent atmosphere and a flat sea
// the upward irradiance just above the surface is the Fresnel reflectance of
// the direct beam.
TEST_F(OceanAssembly, PureWaterFresnelReflectance) {
  FixtureColumn col;
  col.natm = 2;
  col.alt = {2.0, 1.0, 0.0};
  col.sensor = 1.0;
  col.amount = {0.0, 0.0};
  col.type = {0, 0};
  col.ray = {1e-12, 1e-12};
  col.depol = {0.03, 0.03};
  col.gas = {0.0, 0.0};
  Ocean o;
  assemble(col, 0, 0, 0.1, 0, o, false);
  EXPECT_EQ(cut.absorption_tau_replace, 1e-12);
  // Two passes reach the surface and the floor; the other levels keep -999.
  EXPECT_NE(so::chla_vertical_profile(2), -999.0);
  for (int k = 3; k <= 101; ++k) EXPECT_EQ(so::chla_vertical_profile(k), -999.0) << k;
  const int natm = 2;
  ASSERT_EQ(o.sosi.nrec(), natm + 7);
  EXPECT_EQ(o.sosi(natm + 6, 1), natm + 1.0);
  EXPECT_EQ(o.sosi(natm + 6, 3), 0.0);
  EXPECT_EQ(o.bottom_albedo, 0.0);
  EXPECT_EQ(o.sosi(natm + 7, 2), 0.0);
  const vrt::SeaWaterIop w = water_at(cfg, water_, 0.1);
  EXPECT_NEAR(o.sosi(natm + 6, 2), (w.aw + w.ap + w.ag + w.bw + w.bp) * 0.5, 1e-12);

  const double mu0 = 0.6, n = o.sosi(natm + 4, 3);
  std::vector<double> mu{-0.5, 0.5}, phi{0.0}, dirad(8), dstokes(4 * 2 * 1 * 4);
  vrt::SolverCall call;
  call.nrec = o.sosi.nrec();
  call.ndet = 4;
  call.sosi = o.sosi.data();
  call.ncol = 10;
  call.nquada = 8;
  call.nquado = 8;
  call.nummie = o.phase.nummie;
  call.maxlord = vrt::test::fixture_order;
  call.maxmord = vrt::test::fixture_order;
  call.nscatang = o.phase.nscatang.data();
  call.phmx = o.phase.phmx.data();
  call.coefficients = &store;
  call.mu0 = -mu0;
  call.n_mu_out = 2;
  call.n_phi_out = 1;
  call.mu_out = mu.data();
  call.phi_out = phi.data();
  call.dirad = dirad.data();
  call.dstokes = dstokes.data();
  vrt::vevoz(call);
  const double sin_t = std::sqrt(1 - mu0 * mu0) / n, cos_t = std::sqrt(1 - sin_t * sin_t);
  const double rs = (mu0 - n * cos_t) / (mu0 + n * cos_t), rp = (n * mu0 - cos_t) / (n * mu0 + cos_t);
  const double fresnel = 0.5 * (rs * rs + rp * rp);
  // dirad(detector, direction): detector 3 lies just above the surface.
  const double down = dirad[2], up = dirad[2 + 4];
  ASSERT_GT(down, 0.0);
  EXPECT_NEAR(up / down, fresnel, 1e-6);
}

// The cut-off in the water: above the sea 10.5 of absorption, so every
// water layer is 0.1 thick and the removed absorption accumulates per
// boundary on top of the atmosphere's; a layer thinner than 0.1 keeps its
// thickness.
TEST_F(OceanAssembly, CutOffInTheWater) {
  cfg.chla_homogeneity = 1;
  FixtureColumn col;
  col.amount.assign(5, 0.0);
  col.gas = {10.5, 0.0, 0.0, 0.0, 0.0};
  Ocean o;
  assemble(col, 1, 0, 0.3, 0, o);
  const int natm = 5;
  const vrt::SeaWaterIop w = water_at(cfg, water_, 0.3);
  const double a = w.aw + w.ap + w.ag, c = a + w.bw + w.bp, dz = 0.5;
  const double removed_atm = cut.tau_reduce_atmos_preserve(natm + 1);
  EXPECT_NEAR(removed_atm, 0.5, 1e-14);
  bool thin = c * dz < 0.1;
  for (int i = 1; i <= 100; ++i) {
    const double kept = thin ? c * dz : 0.1;
    EXPECT_NEAR(o.sosi(natm + 5 + i, 2), kept, 1e-14) << i;
    EXPECT_NEAR(cut.tau_reduce_ocean_preserve(i + 1) - removed_atm,
                i * a * (dz - kept / c), 1e-11) << i;
  }
  EXPECT_EQ(cut.tau_reduce_ocean_preserve(1), removed_atm);
  // A shallow sea: layers optically thinner than 0.1 keep their thickness.
  vrt::inelastic_stores_deallo();
  so::water_depth_max = 0.5;
  vrt::inelastic_stores_allo(2, 4);
  Ocean s;
  assemble(col, 1, 0, 0.3, 0, s);
  for (int i = 1; i <= 100; ++i) EXPECT_NEAR(s.sosi(natm + 5 + i, 2), c * 0.005, 1e-15) << i;
  EXPECT_EQ(cut.tau_reduce_ocean_preserve(101), removed_atm);
}

// Ocean with mineral particles: the water slots take the phytoplankton
// angles and count, the matrix (1 - q) mineral + q phytoplankton with
// q = bp / (bp + b_n), mixed with pure-water Rayleigh scattering in the
// proportion bw / (b_n + bp + bw); different phytoplankton and mineral
// angle counts stop.
TEST_F(OceanAssembly, MineralOceanMatrices) {
    cfg.chla_homogeneity = 1;
  cfg.sediment_concentration = 2.0;
  cfg.sediment_spectral_slope = 3.5;
  cfg.sediment_index_refraction = 1.2;
  cfg.phytoplankton_spectral_slope = 0.5;
  st.area_mineral = 3.0;
  st.reff_mineral = 1.0;
  for (int b = 1; b <= st.nwv_band; ++b) {
    st.cscat_mineral_band(b) = 6.0;
    st.bbfrac_mineral_band(b) = 0.02;
  }
  st.num_scat_ang(3) = st.num_scat_ang(4) = 171;
  Ocean o;
  assemble(FixtureColumn{}, 2, 0, 0.3, 0, o);
  const int natm = 5;
  vrt::MineralOptics m;
  m.nband = st.nwv_band;
  m.wv_band = bands.wv_band.data();
  m.cscat_mineral_band = st.cscat_mineral_band.data();
  m.bbfrac_mineral_band = st.bbfrac_mineral_band.data();
  m.area_mineral = 3.0;
  m.reff_mineral = 1.0;
  m.sediment_index_refraction = 1.2;
  double a_n = 0, b_n = 0, beta_n = 0;
  vrt::nap_para_init(0.55, 2.0, 3.5, m, a_n, b_n, beta_n);
  ASSERT_GT(b_n, 0.0);
  vrt::SeaWaterConfig cfg;
  cfg.ocean_case_select = 2;
  cfg.ap_select = 1;
  cfg.chla_homogeneity = 1;
  cfg.phytoplankton_spectral_slope = 0.5;
  cfg.aux_dir = example_aux;
  vrt::SeaWaterIop w;
  vrt::hydrsl_para_init(cfg, water_, 0.55, 0.3, 20.0, 37.0, w);
  const double a = w.aw + w.ap + w.ag + a_n, b = w.bw + w.bp + b_n;
  EXPECT_NEAR(o.sosi(natm + 6, 3), b / (a + b), 1e-14);
  const double bb = 0.5 * w.bw + w.bbp + beta_n * b_n;
  EXPECT_NEAR(o.bottom_albedo, 0.33 * bb / (bb + a), 1e-15);
  const int E = vrt::aerosol_at_wavelength(st, bands, 550.0, 0).band;
  const double q = w.bp / (w.bp + b_n), fr = w.bw / (b_n + w.bp + w.bw);
  for (int s : {natm + 1, natm + 50, natm + 100}) {
    EXPECT_EQ(o.phase.nscatang(s), 171) << s;
    for (int k : {1, 90, 171}) {
      EXPECT_EQ(o.phase.phmx(s, k, 1), st.phmxmie_plankton_kiro(E, k, 0));
      double ray[6];
      vrt::rayleigh_matrix(0.087, std::cos(o.phase.phmx(s, k, 1) * M_PI / 180.0), ray);
      for (int c = 1; c <= 6; ++c) {
        const double mixed = (1 - q) * st.phmxmie_mineral_kiro(E, k, c) + q * st.phmxmie_plankton_kiro(E, k, c);
        EXPECT_NEAR(o.phase.phmx(s, k, c + 1), (1 - fr) * mixed + fr * ray[c - 1], 1e-12) << s << " " << k;
      }
    }
    EXPECT_EQ(o.phase.phmx(s, 172, 2), 0.0);
  }
  EXPECT_EQ(o.phase.nscatang(1), vrt::test::fixture_angles);
  st.num_scat_ang(4) = 170;
  Ocean bad;
  try {
    assemble(FixtureColumn{}, 2, 0, 0.3, 0, bad);
    ADD_FAILURE() << "no stop";
  } catch (const FatalStop& e) {
    EXPECT_STREQ(e.what(), "CHECK NUM_SCAT_ANG");
  }
}

}  // namespace
