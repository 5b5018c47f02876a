#include "driver/startup.hpp"
#include "driver/store_log.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <span>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/band_loop.hpp"
#include "driver/lbl_grid.hpp"
#include "driver/table_coverage.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/timing.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_optics/raman_excitation.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/particle_driver.hpp"
#include "scene/aerosol_profile.hpp"
#include "scene/gas_layers.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/solar_spectrum.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt::driver {

std::array<double, 104> altitude_table() {
  std::array<double, 104> t{};
  int n = 0;
  for (int k = 0; k <= 10; ++k) t[n++] = 100.0 - 5.0 * k;   // 100 .. 50
  for (int k = 1; k <= 12; ++k) t[n++] = 50.0 - 2.5 * k;    // 47.5 .. 20
  for (int k = 1; k <= 80; ++k) t[n++] = 20.0 - 0.25 * k;   // 19.75 .. 0
  return t;  // entry 104 is the sensor height's
}

std::vector<double> level_altitudes(double sensor_height_km) {
  std::array<double, 104> table = altitude_table();
  table[103] = sensor_height_km;
  std::array<double, 104> copy = table;
  qsort2a(104, table.data(), copy.data());
  std::array<double, 104> work{};
  int m = 0;
  remove_dup(104, work.data(), m, copy.data());  // reduces copy in place
  std::vector<double> out(copy.begin(), copy.begin() + m);
  std::reverse(out.begin(), out.end());
  return out;
}

RunCounts run_counts(int natm, int ocean_case_select, bool ocean_phmx_one) {
  RunCounts c;
  c.natm = natm;
  const bool land = ocean_case_select < 0;
  c.nocean = land ? 0 : (ocean_case_select == 0 ? 1 : 100);
  c.ndet = land ? 3 : 4;
  c.nrec = land ? natm + c.ndet + 1 : natm + c.nocean + c.ndet + 2;
  c.nummie = land ? natm : (ocean_phmx_one ? natm + 1 : natm + c.nocean);
  return c;
}

namespace {

void check_profile_order(const atmosphere_profile::AtmosphereProfile& ap) {
  if (ap.npgrid < 2) return;
  if (ap.z_field(1) < ap.z_field(ap.npgrid)) fatal_stop("WARNING,CHECK Z_FIELD");
  if (ap.p_grid(1) > ap.p_grid(ap.npgrid)) fatal_stop("WARNING,CHECK P_GRID");
}

// A land scene and ocean case 0 have no inelastic light and one ocean
// phase matrix; the run's inelastic switches.
void apply_case_switches(RunState& st) {
  RunConfig& cfg = st.config;
  if (cfg.ocean_case_select <= 0) {
    cfg.ocean_raman_flag = cfg.ocean_fchla_flag = cfg.ocean_fcdom_flag = 0;
    cfg.hyspectral_flag = 0;
    cfg.ocean_phmx_one = 1;
  }
  st.raman = cfg.ocean_raman_flag == 1;
  st.fchla = cfg.ocean_fchla_flag == 1;
  st.fcdom = cfg.ocean_fcdom_flag == 1;
}

// The layer boundaries of the sensor height; returns the number of layers.
int layer_boundaries(RunState& st, double sensor_height_km) {
  const std::vector<double> alt = level_altitudes(sensor_height_km);
  st.alt_lyra.allocate(static_cast<long>(alt.size()));
  for (std::size_t k = 0; k < alt.size(); ++k) st.alt_lyra(static_cast<long>(k) + 1) = alt[k];
  store_created("layer boundaries");
  return static_cast<int>(alt.size()) - 1;
}

// The columns the input asks of O3, H2O and NO2 fit into the air of the
// column: rescaled to them, no gas is more than the whole air at any level
// (a thin atmosphere, of a low surface pressure, holds little).
void gas_columns_within_the_air(const RunConfig& cfg,
                                const atmosphere_profile::AtmosphereProfile& ap) {
  const struct {
    const char* gas;
    const FArray<double, 1>* vmr;
    const char* line;
    double column;
    const char* unit;
  } gases[] = {{"O3", &ap.vmr_ozone_field, "ozone_column", cfg.ozone_column, " DU"},
               {"H2O", &ap.vmr_h2o_field, "h2o_column", cfg.h2o_column, " cm"},
               {"NO2", &ap.vmr_no2_field, "no2_column", cfg.no2_column, " DU"}};
  for (const auto& g : gases) {
    int worst = 1;
    for (int k = 2; k <= ap.npgrid; ++k)
      if ((*g.vmr)(k) > (*g.vmr)(worst)) worst = k;
    const double x = (*g.vmr)(worst);
    if (!(x <= 1.0))
      fatal_stop("ERROR IN " + cfg.input_file.string() + " AT LINE " +
                 std::to_string(cfg.line_of.at(g.line)) + ": " + g.line + " = " +
                 free_format(g.column).substr(1) + g.unit + " makes " + g.gas + " " +
                 free_format(x).substr(1) + " times the air at the level of" +
                 free_format(ap.p_grid(worst) / 100.0) + " mb of the atmosphere profile " +
                 ap.profile_path.string() + " (shaped as its " + g.gas +
                 "), in the column of the surface pressure of " +
                 free_format(cfg.pressure_surface).substr(1) + " mb (line " +
                 std::to_string(cfg.line_of.at("pressure_surface")) +
                 "): no gas is more than the whole air");
  }
}

// The run's inelastic spectra: its quenching switch and, with inelastic
// light, the excitation wavelengths and the fluorescence models.
void excitation_grid(RunState& st) {
  const RunConfig& cfg = st.config;
  st.spectra.npq_flag = cfg.npq_flag;
  if (!st.inelastic()) return;
  fflrwvrgcal(st.spectra, cfg.ocean_fchla_flag, cfg.ocean_fcdom_flag, cfg.ocean_raman_flag,
              cfg.hyspectral_flag);
  store_created("excitation grid");
}

// The line-by-line points whose gas absorption the run reads, ascending:
// the windows of its simulation bands (the band loop's gas depths, which
// the band averaging reads in turn) and the bands of the excitation
// wavelengths (the inelastic pre-pass).
std::vector<int> gas_points(const RunState& st) {
  const int nwv = lbl_grid::nwv;
  const double* wv = st.wv.data();
  std::vector<char> read(static_cast<std::size_t>(nwv), 0);
  auto mark = [&](int first, int last) {
    for (int j = std::max(first, 1); j <= std::min(last, nwv); ++j)
      read[static_cast<std::size_t>(j - 1)] = 1;
  };
  const BandRange bands = band_range(st.bands, st.config.wv_seg_flag);
  for (int b = bands.first; b <= bands.last; ++b) {
    const BandWindow w = simulation_window(st.bands, b, st.config.wv_seg_flag == 4, wv, nwv);
    mark(w.ib0, w.ib1);
  }
  if (st.inelastic())
    for (int k = 1; k <= st.spectra.nflrscgrid; ++k) {
      const PointRange p = excitation_band_points(nwv, wv, st.spectra.lambdaexflrsc(k),
                                                  st.spectra.deltalambdaexflrsc);
      mark(p.first, p.last);
    }
  std::vector<int> points;
  for (int j = 1; j <= nwv; ++j)
    if (read[static_cast<std::size_t>(j - 1)]) points.push_back(j);
  return points;
}

// The land bottom's albedos at every band of the run, over the range of
// its k points, checked before the long tables are read.
void land_albedos(const RunState& st) {
  const RunConfig& cfg = st.config;
  if (!cfg.land_scene()) return;
  const int nwv = lbl_grid::nwv;
  const double* wv = st.wv.data();
  std::vector<LandBand> bands;
  const BandRange range = band_range(st.bands, cfg.wv_seg_flag);
  for (int b = range.first; b <= range.last; ++b) {
    LandBand lb{b, st.bands.wv_band_hypo(b), 0.0, 0.0};
    lb.lo_nm = lb.hi_nm = lb.centre_nm;
    const BandWindow w = simulation_window(st.bands, b, cfg.wv_seg_flag == 4, wv, nwv);
    if (w.size() >= 1) {
      lb.lo_nm = std::min(lb.lo_nm, wv[w.ib0 - 1]);
      lb.hi_nm = std::max(lb.hi_nm, wv[w.ib1 - 1]);
    }
    bands.push_back(lb);
  }
  check_land_albedos(cfg, bands);
}

// The line-by-line grid, the instrument bands, the atmosphere profile
// rescaled to the run's surface pressure and gas columns, and the gas
// absorption coefficients (timed) at the points the run reads.
void grids_profile_and_gases(RunState& st, const std::filesystem::path& working_dir) {
  const RunConfig& cfg = st.config;
  wv_lbl_setup(st.wv);
  wv_kiro_setup(cfg.aux_dir, st.bands);
  store_created("instrument bands");
  land_albedos(st);
  excitation_grid(st);
  const atmos_configuration_directory::AtmosDirectory dir{cfg.atmos_dir};
  atmosphere_profile::AtmosphereProfile& ap = st.profile;
  atmosphere_profile::atmosphere_profile_readin(ap, dir, cfg.profile_file_name, working_dir);
  store_created("atmosphere profile");
  double ps = cfg.pressure_surface;
  {
    // The atmosphere lies between the profile's top level and the surface:
    // a surface pressure at or below that level's leaves no air.
    const double top_pa = ap.pressure_ap[0];
    if (!(100.0 * ps - top_pa >= atmosphere_profile::pressure_tolerance))
      fatal_stop("ERROR IN " + cfg.input_file.string() + " AT LINE " +
                 std::to_string(cfg.line_of.at("pressure_surface")) + ": pressure_surface = " +
                 free_format(ps).substr(1) + " mb does not lie above " +
                 free_format(top_pa / 100.0).substr(1) +
                 " mb, the pressure of the top level of the atmosphere profile " +
                 ap.profile_path.string() +
                 " (line 3): the profile holds no air below that level to make the atmosphere of");
  }
  atmosphere_profile::surface_pressure_rescale(ap, ps);
  st.surface_pressure_pa = ps;
  atmosphere_profile::gas_column_rescale(ap, cfg.ozone_column, cfg.h2o_column);
  atmosphere_profile::no2_column_rescale(ap, cfg.no2_column);
  gas_columns_within_the_air(cfg, ap);
  check_profile_order(ap);
  gas::gas_abs_coeff_allo(st.gas_abs, gas_points(st), lbl_grid::nwv, ap.npgrid);
  store_created("gas absorption coefficients");
  const StepTimer gas_timer;
  if (cfg.gas_abs_flag == 1 && cfg.atmos_zero == 0)
    gas::abs_coeff_init(st.gas_abs, ap, dir, lbl_grid::nwv, st.wv.data(), working_dir);
  st.seconds_gas = gas_timer.seconds();
  gas_timer.print("ABS_COEFF_INIT");
}

// The view directions of the run; none stops.
void view_directions(RunState& st) {
  const RunConfig& cfg = st.config;
  if (cfg.n_mu_out < 1 || cfg.n_phi_out < 1)
    fatal_stop("NO OUTPUT DIRECTIONS (N_MU_OUT, N_PHI_OUT = " + std::to_string(cfg.n_mu_out) +
               ", " + std::to_string(cfg.n_phi_out) + ")");
  st.mu_out.assign(static_cast<std::size_t>(cfg.n_mu_out), 0.0);
  st.phi_out.assign(static_cast<std::size_t>(cfg.n_phi_out), 0.0);
  muphioutass(cfg.n_mu_out, cfg.n_phi_out, st.mu_out.data(), st.phi_out.data());
}

// The counts of the run's tables and the per-layer aerosol arrays.
void counts_and_layers(RunState& st, int natm) {
  const RunConfig& cfg = st.config;
  st.counts = run_counts(natm, cfg.ocean_case_select, cfg.ocean_phmx_one == 1);
  st.aer_amount_layer.assign(static_cast<std::size_t>(natm), 0.0);
  st.aer_type_layer.assign(static_cast<std::size_t>(natm), 0);
  st.bottom_albedo = cfg.bottom_albedo_input;
}

// The solar spectrum, installed as the solver's solar service, and the
// water absorption tables of the auxiliary directory aux; the solar reader
// replaces a placeholder "00000" in aux by the directory it names.
void solar_and_water_tables(RunState& st, std::string& aux,
                            const std::filesystem::path& working_dir) {
  sunlreadin(aux, *st.sun, working_dir);
  store_created("solar spectrum");
  install_solar_service(st.sun);
  water_absorption_read(st.pure_water, aux);
  water_absorption_lee_read(st.pure_water, aux);
  water_absorption_mcf_read(st.pure_water, aux);
  water_absorption_ioccg_read(st.pure_water, aux);
}

// The particle optics of the instrument bands (timed), truncated at order
// nquada, or at the excitation runs' order when that is higher: the
// excitation runs of a run with inelastic light read the store up to their
// own order, and a store truncated lower would stop the first of them.
void particle_optics(RunState& st) {
  RunConfig& cfg = st.config;
  const int store_order =
      st.inelastic() ? std::max(cfg.nquada, save_ocean_mod::maxlord_inelas) : cfg.nquada;
  const StepTimer particle_timer;
  particle_setup::ParticleRunConfig pc;
  pc.iaerosol = cfg.iaerosol;
  pc.rh_simu = cfg.rh_simu;
  pc.ocean_case_select = cfg.ocean_case_select;
  pc.wv_seg_flag = cfg.wv_seg_flag;
  pc.wv_kiro_ref = cfg.wv_kiro_ref;
  pc.phytoplankton_index_refraction = cfg.phytoplankton_index_refraction;
  pc.phytoplankton_spectral_slope = cfg.phytoplankton_spectral_slope;
  pc.sediment_index_refraction = cfg.sediment_index_refraction;
  pc.sediment_spectral_slope = cfg.sediment_spectral_slope;
  pc.aerosol_file_name = {cfg.aerosol_file_name[0], cfg.aerosol_file_name[1]};
  pc.band_centre_sources = {join_directory(cfg.aux_dir, radiometer_response_file).string(),
                            join_directory(cfg.aux_dir, polarimeter_response_file).string(),
                            "THE SECOND POLARIMETER (BUILT IN)"};
  pc.max_order = store_order;
  const int nwl = st.bands.nwv_band;
  std::span<const double> centres(st.bands.wv_band.data(),
                                  static_cast<std::size_t>(nwl));
  double fmf = cfg.aero_fmf;
  particle_setup::particle_optics_setup(st.particles, nwl, centres, fmf, pc, store_order, deltam,
                                        st.micro);
  cfg.aero_fmf = fmf;
  store_created("particle optics");
  st.seconds_particles = particle_timer.seconds();
}

// The aerosol amount and component of every layer.
void aerosol_profile(RunState& st, int natm) {
  const RunConfig& cfg = st.config;
  AerosolLayering lay;
  for (int c = 0; c < 2; ++c) {
    lay.height_particle[c] = cfg.height_particle[static_cast<std::size_t>(c) + 1];
    lay.height_variance_particle[c] = cfg.height_variance_particle[static_cast<std::size_t>(c) + 1];
  }
  for (int c = 0; c < 3; ++c) lay.tau_ref[c] = cfg.tau_ref[static_cast<std::size_t>(c)];
  lay.wv_kiro_ref = cfg.wv_kiro_ref;
  lay.wv_seg_flag = cfg.wv_seg_flag;
  if (cfg.iaerosol < -1)
    for (int c = 1; c <= 2; ++c)
      lay.component_file[c] =
          particle_setup::aerosol_file_path(cfg.aerosol_file_name[static_cast<std::size_t>(c - 1)]);
  arsl_verp_init(lay, st.bands, natm, st.alt_lyra.data(), st.particles.cext_arsl_band,
                 st.aer_amount_layer.data(), st.aer_type_layer.data(), st.cext_ref.data());
}

// With inelastic light (the excitation grid made earlier) the in-water
// directions (Raman scattering) and the inelastic stores; without, the
// ocean depth grid and the chlorophyll profile store.
void inelastic_or_depth_stores(RunState& st) {
  const RunConfig& cfg = st.config;
  save_ocean_mod::water_depth_max = cfg.water_depth_max;
  if (st.fcdom) {
    static constexpr double weights[9] = {0.9, 0, 0, 0, 0, 0, 0, 0.1, 0};
    std::copy(std::begin(weights), std::end(weights), st.spectra.weight_cdom_type);
  }
  if (st.inelastic()) {
    if (st.raman) {
      xjomaininit(cfg.nquada, cfg.nquado);
      store_created("in-water directions");
    }
    inelastic_stores_allo(st.spectra.nflrscgrid, cfg.nquado + 2);
    store_created("inelastic stores");
    return;
  }
  save_ocean_mod::water_depth.allocate(Dim(0, 100));
  for (int k = 1; k <= 100; ++k)
    save_ocean_mod::water_depth(k) =
        save_ocean_mod::water_depth(k - 1) + save_ocean_mod::water_depth_max / 100.0;
  // The fill value until a scene assembly over the ocean writes the
  // chlorophyll profile; over land it stays.
  save_ocean_mod::chla_vertical_profile.allocate(101);
  save_ocean_mod::chla_vertical_profile.fill(-999.0);
  store_created("ocean depth grid");
}

}  // namespace

RunState run_startup(const RunConfig& config_in, const std::filesystem::path& working_dir) {
  const StepTimer setup_timer;
  RunState st;
  st.config = config_in;
  const RunConfig& cfg = st.config;
  apply_case_switches(st);
  const int natm = layer_boundaries(st, cfg.airsensor_height);

  // Fixed settings.
  st.cutoff.absorption_tau_reduce_flag = 1;
  st.mu0 = -std::fabs(std::cos(cfg.theta0 / 180.0 * std::numbers::pi));

  grids_profile_and_gases(st, working_dir);
  view_directions(st);
  counts_and_layers(st, natm);
  std::string aux = cfg.aux_dir;
  solar_and_water_tables(st, aux, working_dir);
  particle_optics(st);
  aerosol_profile(st, natm);
  inelastic_or_depth_stores(st);
  st.cutoff.tau_reduce_atmos_preserve.allocate(natm + 1);
  st.cutoff.tau_reduce_ocean_preserve.allocate(st.counts.nocean + 1);
  store_created("absorption cut-off");
  check_table_coverage(st, aux);
  st.seconds_setup = setup_timer.seconds();
  std::cout.flush();
  return st;
}

void release_run(RunState& st) {
  kiro_fwhm_deallo(st.bands);
  store_released("instrument bands");
  st.particles.phmxmie_kiro_deallo();
  store_released("particle optics");
  if (st.inelastic()) {
    st.spectra.lambdaexflrsc.deallocate();
    store_released("excitation grid");
    inelastic_stores_deallo();
    store_released("inelastic stores");
    if (st.raman) {
      save_ocean_mod::xjo_main.deallocate();
      store_released("in-water directions");
    }
  } else {
    save_ocean_mod::water_depth.deallocate();
    save_ocean_mod::chla_vertical_profile.deallocate();
    store_released("ocean depth grid");
  }
  st.cutoff.tau_reduce_atmos_preserve.deallocate();
  st.cutoff.tau_reduce_ocean_preserve.deallocate();
  store_released("absorption cut-off");
  st.alt_lyra.deallocate();
  store_released("layer boundaries");
  gas::gas_abs_coeff_deallo(st.gas_abs);
  store_released("gas absorption coefficients");
  if (st.config.land_scene()) {
    st.config.land = LandSpectra{};
    store_released("land reflectance spectra");
  }
  deall_sunl(*st.sun);
  store_released("solar spectrum");
  atmosphere_profile::deallo_atmosprf(st.profile);
  store_released("atmosphere profile");
  std::cout.flush();
}

}  // namespace vrt::driver
