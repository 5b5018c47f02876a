/*
 * Turns the results of the band loop into band means and then into the plain values a result file
 * records. The responses built by instrument_responses feed average_bands, whose BandAverages is
 * in turn read by check_reported_fields and result_contents. Besides the run state,
 * result_contents reads the global stores of save_ocean_mod, so it has to run before release_run
 * deallocates them. The tables count from 1 and the vectors from 0, hence the shifts by one
 * throughout.
 */
#include "driver/run_output.hpp"

#include <cmath>
#include <limits>

#include "driver/lbl_grid.hpp"
#include "foundation/fatal.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/scene_assembly.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt::driver {

namespace kid = kiro_instrument_design;

namespace {

// Copies the elements in storage order, whatever the rank; the shape is lost, so a reader needs
// the extents from elsewhere.
template <class A>
std::vector<double> flat(const A& a) {
  // A store this run did not create becomes an empty vector, which callers detect by its size or
  // pad with resize.
  if (!a.allocated()) return {};
  return std::vector<double>(a.data(), a.data() + a.size());
}

// Column q (1-based) of a (band, q) table as a band vector.
std::vector<double> column(const FArray<double, 2>& t, int q) {
  const long nb = t.extent(1);
  std::vector<double> v(static_cast<std::size_t>(nb));
  for (long j = 1; j <= nb; ++j) v[static_cast<std::size_t>(j - 1)] = t(j, q);
  return v;
}

// Slice q of a (band, layer, q) table as a band-fastest (band, layer) array.
std::vector<double> slice(const FArray<double, 3>& t, int q) {
  // The layer count is taken from the table itself. With 3 bands, band 2 of layer 2 lands at index
  // (2 - 1) * 3 + (2 - 1) = 4.
  const long nb = t.extent(1), nl = t.extent(2);
  std::vector<double> v(static_cast<std::size_t>(nb * nl));
  for (long l = 1; l <= nl; ++l)
    for (long j = 1; j <= nb; ++j) v[static_cast<std::size_t>((l - 1) * nb + (j - 1))] = t(j, l, q);
  return v;
}

}  // namespace

// Builds one entry per instrument band, band j at index j - 1, copying the wavelength offsets and
// response values out of the tables so that the result does not depend on them afterwards.
std::vector<BandResponse> instrument_responses(const InstrumentBands& set) {
  std::vector<BandResponse> bands(static_cast<std::size_t>(set.nwv_band));
  for (int j = 1; j <= set.nwv_band; ++j) {
    BandResponse& b = bands[static_cast<std::size_t>(j - 1)];
    b.centre = set.wv_band(j);
    b.fwhm = set.kiro_fwhm(j);
    // The count table nils_kiro is read for bands 1 to 291 only; later bands pass 0 and leave the
    // count to response_sample_count.
    const int n = response_sample_count(j, j <= 291 ? set.nils_kiro(j) : 0);
    // Capped at the second extent of the offset table, so the loop below cannot read past its last
    // sample.
    const int m = std::min<long>(n, set.ils_deltawavelength.extent(2));
    b.dx.resize(static_cast<std::size_t>(m));
    b.r.resize(static_cast<std::size_t>(m));
    for (int s = 1; s <= m; ++s) {
      b.dx[static_cast<std::size_t>(s - 1)] = set.ils_deltawavelength(j, s);
      b.r[static_cast<std::size_t>(s - 1)] = set.ils_kiro(j, s);
    }
  }
  return bands;
}

BandAverages average_bands(const RunState& st, const BandLoopResults& res,
                           const std::vector<BandResponse>& bands) {
  const RunConfig& cfg = st.config;
  // The input holds addresses into st, res and bands, not copies of the large tables; all three
  // must stay alive and unchanged until band_averaging returns.
  BandAveragingInput in;
  in.wv = st.wv.data();
  in.nwv = lbl_grid::nwv;
  in.bands = &bands;
  in.reported = reported_bands(cfg.wv_seg_flag, st.bands.nwv_band, st.bands.wv_band.data());
  in.wv_seg_flag = cfg.wv_seg_flag;
  in.monochromatic_flag = cfg.monochromatic_flag;
  in.ocean_case_select = cfg.ocean_case_select;
  in.ndet = st.counts.ndet;
  in.natm = st.counts.natm;
  in.n_mu_out = cfg.n_mu_out;
  in.n_phi_out = cfg.n_phi_out;
  // The loop results come in one of two forms. Only the matching pointers are set here, and the
  // others keep their defaults; own_windows goes with the non-monochromatic form.
  if (res.monochromatic) {
    in.diradfull_save = &res.diradfull_save;
    in.dstokesfull_save = &res.dstokesfull_save;
  } else {
    in.diradfull = &res.diradfull;
    in.dstokesfull = &res.dstokesfull;
    in.own_windows = &res.own_windows;
  }
  // This counts the bands the loop ran, which is a separate quantity from the reported range set
  // above.
  in.nb = res.range.count();
  in.band_wavelength = res.band_wavelength.data();
  for (int q = 0; q < 4; ++q) in.layer_tables[static_cast<std::size_t>(q)] = &res.layer_tables[static_cast<std::size_t>(q)];
  for (int q = 0; q < 7; ++q) in.gas_tables[static_cast<std::size_t>(q)] = &res.gas_tables[static_cast<std::size_t>(q)];
  if (cfg.land_scene()) in.land = &cfg.land;
  // Land scenes (negative case) and ocean case 0 skip this block and leave the water functions
  // unset.
  if (cfg.ocean_case_select >= 1) {
    SeaWaterConfig sw;
    sw.ocean_case_select = cfg.ocean_case_select;
    sw.ap_select = cfg.ap_select;
    sw.chla_homogeneity = cfg.chla_homogeneity;
    sw.phytoplankton_spectral_slope = cfg.phytoplankton_spectral_slope;
    sw.adg440_case3 = cfg.adg440_case3;
    sw.sdg_case3 = cfg.sdg_case3;
    sw.bbp660_case3 = cfg.bbp660_case3;
    sw.sbp_case3 = cfg.sbp_case3;
    sw.bp660_backscatteringfraction_case3 = cfg.bp660_backscatteringfraction_case3;
    sw.s_bp_case3 = cfg.s_bp_case3;
    sw.aux_dir = cfg.aux_dir;
    const double chl = cfg.chla_concentration;
    // The settings and the chlorophyll are captured by value because sw and chl go out of scope
    // before band_averaging calls the function. The pure-water tables are captured by reference
    // and live in st.
    in.water.hydrosol = [sw, chl, &water = st.pure_water](double wl_um) {
      SeaWaterIop iop;
      hydrsl_para_init(sw, water, wl_um, chl, water_temperature, salinity, iop);
      HydrosolIops h;
      h.aw = iop.aw;
      h.bw = iop.bw;
      h.bbw = iop.bbw;
      h.bwraman = iop.bR;
      h.bp = iop.bp;
      h.bbp = iop.bbp;
      h.bp_ratio = iop.Bp;
      h.ap = iop.ap;
      h.acdm = iop.ag;
      h.rindx = iop.n_w;
      return h;
    };
    if (cfg.ocean_case_select == 2) {
      // The non-algal particles of ocean model 2 from the mineral optics of
      // the particle-optics store (still held: it is released after the
      // result file is written), and the backscattering fractions of the
      // Mie optics of both particle kinds per instrument band.
      const MineralOptics m =
          store_mineral_optics(st.particles, st.bands, cfg.sediment_index_refraction);
      in.water.bbfrac_mineral_band.assign(m.bbfrac_mineral_band, m.bbfrac_mineral_band + m.nband);
      in.water.bbfrac_plankton_band = flat(st.particles.bbfrac_plankton_band);
      // An unallocated store gives an empty vector, so this one test stops the run both for absent
      // optics and for a table shorter than the mineral one.
      if (in.water.bbfrac_plankton_band.size() < static_cast<std::size_t>(m.nband))
        fatal_stop("BAND AVERAGING: THE PHYTOPLANKTON PARTICLE OPTICS ARE MISSING");
      const double conc = cfg.sediment_concentration, slope = cfg.sediment_spectral_slope;
      in.water.sediment = [m, conc, slope](double wl_um) {
        SedimentIops s;
        nap_para_init(wl_um, conc, slope, m, s.a, s.b, s.bfrac);
        return s;
      };
    }
  }
  return band_averaging(in);
}

void check_reported_fields(const RunState& st, const BandAverages& avg) {
  const RunConfig& cfg = st.config;
  const ReportedBands rep = reported_bands(cfg.wv_seg_flag, st.bands.nwv_band, st.bands.wv_band.data());
  const int ndet = st.counts.ndet;
  // The end is exclusive: first = 5 and count = 3 check bands 5, 6 and 7, and a count of 0 checks
  // none.
  for (int j = rep.first; j < rep.first + rep.count; ++j) {
    const double e0 = avg.irradiance(1, j, 1);
    if (e0 == no_value) continue;
    // The reference scale is the band's irradiance over pi, the radiance a perfect diffuse
    // reflector would return under it. The lambda fixes the band, which is the second index of the
    // Stokes table.
    const StokesFault f = impossible_stokes(
        ndet, cfg.n_mu_out, cfg.n_phi_out, e0 / 3.141592653589793,
        [&](int d, int m, int p, int q) { return avg.stokes(d, j, m, p, q); });
    check_reported_stokes(st, j, st.bands.wv_band(j), f);
  }
}

ResultFileContents result_contents(const RunState& st, const BandAverages& avg) {
  const RunConfig& cfg = st.config;
  ResultFileContents r;
  const ReportedBands rep = reported_bands(cfg.wv_seg_flag, st.bands.nwv_band, st.bands.wv_band.data());
  r.nwv_band = st.bands.nwv_band;
  r.j0 = rep.first;
  r.nw = rep.count;
  r.natm = st.counts.natm;
  r.n_mu_out = cfg.n_mu_out;
  r.n_phi_out = cfg.n_phi_out;
  r.ndet = st.counts.ndet;
  // Zero without inelastic light, matching the excitation arrays, which are filled further down
  // under the same condition.
  r.nex = st.inelastic() ? st.spectra.nflrscgrid : 0;
  r.iaerosol = cfg.iaerosol;
  r.mu0 = st.mu0;
  // Input values the file records as read. A line the run ignores (the
  // wind over land, the humidity with aerosol optics files, the gas columns
  // without gas absorption or atmosphere) may hold anything: one that no
  // single-precision number holds is recorded as the fill of values
  // without meaning in the scene (the lines the run reads are bounded far
  // below).
  auto as_read = [](double v) {
    // The comparison is false for NaN as well, so NaN, infinity and a value such as 1e39 all
    // become no_value, while 0 and ordinary negative numbers pass unchanged.
    return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()) ? v : no_value;
  };
  r.ozone_column = as_read(cfg.ozone_column);
  r.h2o_column = as_read(cfg.h2o_column);
  r.no2_column = as_read(cfg.no2_column);
  r.pressure_surface = st.surface_pressure_pa;
  // Not necessarily the input value: the start-up writes back the fraction that
  // particle_optics_setup leaves.
  r.aero_fmf = cfg.aero_fmf;
  r.rh_simu = as_read(cfg.rh_simu);
  r.wndspd = as_read(cfg.wndspd);
  r.airsensor_height = cfg.airsensor_height;
  r.absorption_tau_reduce_flag = st.cutoff.absorption_tau_reduce_flag;
  r.ocean_case_select = cfg.ocean_case_select;
  r.wv_seg_flag = cfg.wv_seg_flag;
  r.atmos_zero = cfg.atmos_zero;
  r.sunglint_input = cfg.sunglint_input;
  r.npq_flag = cfg.npq_flag;
  // These switches are the ones the run used; the start-up has set them to 0 for land and ocean
  // case 0, whatever the input said.
  r.ocean_fchla_flag = cfg.ocean_fchla_flag;
  r.ocean_fcdom_flag = cfg.ocean_fcdom_flag;
  r.ocean_raman_flag = cfg.ocean_raman_flag;
  r.monochromatic_flag = cfg.monochromatic_flag;
  r.ocean_phmx_one = cfg.ocean_phmx_one;
  r.chla_homogeneity = cfg.chla_homogeneity;
  r.wv_band = flat(st.bands.wv_band);
  r.mu_out = st.mu_out;
  r.phi_out = st.phi_out;
  r.alt_lyra = flat(st.alt_lyra);
  r.aer_type_layer = st.aer_type_layer;
  const auto& m = st.micro;
  for (int c = 0; c < 2; ++c) {
    const auto k = static_cast<std::size_t>(c);
    r.rf[k] = m.rf[c]; r.vf[k] = m.vf[c]; r.rc[k] = m.rc[c]; r.vc[k] = m.vc[c];
    r.ndf[k] = m.ndf[c]; r.ndc[k] = m.ndc[c];
  }
  r.rd = m.rd; r.vd = m.vd; r.ndd = m.ndd;
  r.mrf = m.mrf; r.mif = m.mif; r.mrc = m.mrc; r.mic = m.mic; r.mrd = m.mrd; r.mid = m.mid;
  const std::size_t nb = static_cast<std::size_t>(st.bands.nwv_band);
  auto sized = [nb](std::vector<double> v) { v.resize(nb, 0.0); return v; };
  if (avg.land.allocated()) {
    r.fiso = column(avg.land, 1); r.fgeo = column(avg.land, 2);
    r.fvol = column(avg.land, 3); r.bpol = column(avg.land, 4);
  } else {
    // Without a land table the four coefficients are still written, as one zero per instrument
    // band, so their length does not depend on the scene.
    r.fiso = r.fgeo = r.fvol = r.bpol = std::vector<double>(nb, 0.0);
  }
  // The slice numbers here, and the order of the two pointer lists below, must follow the order in
  // which the band averaging fills its tables; a mismatch would store a quantity under another's
  // name without any error.
  r.tau_aerosol_extinction = slice(avg.layer, 1);
  r.tau_aerosol_scattering = slice(avg.layer, 2);
  r.tau_rayleigh_extinction = slice(avg.layer, 3);
  r.rayleigh_depolarization_ratio = slice(avg.layer, 4);
  std::vector<double>* gas[7] = {&r.tau_gas_total, &r.tau_h2o, &r.tau_co2, &r.tau_ch4,
                                 &r.tau_o2, &r.tau_o3, &r.tau_no2};
  // Entry q takes column q + 1, so the total comes from column 1 and NO2 from column 7.
  for (int q = 0; q < 7; ++q) *gas[q] = column(avg.gas, q + 1);
  std::vector<double>* ocean[12] = {&r.aw, &r.bw, &r.rindx_water, &r.aptc, &r.bptc, &r.bbptc,
                                    &r.bbptcfrac, &r.bstc, &r.bbstc, &r.bbstcfrac, &r.astc,
                                    &r.acdm};
  for (int q = 0; q < 12; ++q)
    *ocean[q] = avg.ocean.allocated() ? column(avg.ocean, q + 1) : std::vector<double>(nb, 0.0);
  r.band_irradiance = flat(avg.irradiance);
  r.band_stokes = flat(avg.stokes);
  r.water_depth = flat(save_ocean_mod::water_depth);
  r.chla_vertical_profile = flat(save_ocean_mod::chla_vertical_profile);
  r.ipar_scalar = sized(flat(save_ocean_mod::ipar_scalar));
  r.ipar_scalar.resize(101, 0.0);
  r.quantum_yield_chla_profile = flat(save_ocean_mod::quantum_yield_chla_profile);
  // Gives exactly 101 entries: an unallocated store becomes all zeros, a shorter one is padded
  // with zeros and a longer one is cut.
  r.quantum_yield_chla_profile.resize(101, 0.0);
  // Otherwise both arrays keep their defaults, in step with nex = 0.
  if (st.inelastic()) {
    r.lambdaexflrsc = flat(st.spectra.lambdaexflrsc);
    r.diirad_scalar_agd = flat(save_ocean_mod::diirad_scalar_agd);
  }
  // The quantum-yield parameters are copied with or without inelastic light.
  const InelasticSpectra& sp = st.spectra;
  r.quantum_yield_chla_min = sp.quantum_yield_chla_min;
  r.quantum_yield_chla_max = sp.quantum_yield_chla_max;
  r.quantum_yield_chla_ek = sp.quantum_yield_chla_ek;
  r.quantum_yield_chla_et = sp.quantum_yield_chla_et;
  r.quantum_yield_chla_mld = sp.quantum_yield_chla_mld;
  r.quantum_yield_chla_qi = sp.quantum_yield_chla_qi;
  return r;
}

}  // namespace vrt::driver
