#include "driver/band_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <unistd.h>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/double_k.hpp"
#include "driver/lbl_grid.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "foundation/timing.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "scene/gas_layers.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/layer_optics_inputs.hpp"
#include "scene/rayleigh_layers.hpp"
#include "scene/scene_assembly.hpp"
#include "scene/series_warnings.hpp"
#include "solver/call_size.hpp"
#include "solver/vevoz.hpp"
#include "scene/solar_spectrum.hpp"

namespace vrt::driver {

namespace kid = kiro_instrument_design;

namespace {

// Equal-distance threshold of two k points: the single-precision 1e-6.
constexpr double repeat_threshold = static_cast<double>(1e-6f);
// Above this wavelength (um) no inelastic source is computed.
constexpr double inelastic_limit_um = static_cast<double>(0.88f);

// First index lo..hi (1-based, via f(i)) with the smallest distance; NaN
// distances are skipped; lo when all are NaN.
template <class F>
int first_argmin(int lo, int hi, F&& distance) {
  int best = lo;
  double dmin = std::numeric_limits<double>::quiet_NaN();
  for (int i = lo; i <= hi; ++i) {
    const double d = distance(i);
    if (std::isnan(d)) continue;
    if (std::isnan(dmin) || d < dmin) {
      dmin = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

GasCoefficients gas_view(const RunState& st) {
  const gas::GasAbsorption& a = st.gas_abs;
  GasCoefficients g;
  g.nwv = lbl_grid::nwv;
  g.wv = st.wv.data();
  g.total = a.gas_abs_coeff.data();
  g.h2o = a.gas_abs_coeff_h2o.data();
  g.co2 = a.gas_abs_coeff_co2.data();
  g.ch4 = a.gas_abs_coeff_ch4.data();
  g.o2 = a.gas_abs_coeff_o2.data();
  g.o3 = a.gas_abs_coeff_o3.data();
  g.no2 = a.gas_abs_coeff_no2.data();
  g.row = a.gas_abs_row.data();
  g.nrow = static_cast<int>(a.gas_abs_point.size());
  return g;
}

ProfileLevels profile_view(const RunState& st) {
  const atmosphere_profile::AtmosphereProfile& ap = st.profile;
  ProfileLevels p;
  p.npgrid = ap.npgrid;
  p.z_field = ap.z_field.data();
  p.p_grid = ap.p_grid.data();
  p.tem_field = ap.tem_field.data();
  p.numden_total_field = ap.numden_total_field.data();
  p.vmr_co2_field = ap.vmr_co2_field.data();
  p.vmr_h2o_field = ap.vmr_h2o_field.data();
  return p;
}


int emission_mode(bool raman, bool fluorescence, double wavelength_um) {
  if (wavelength_um > inelastic_limit_um) return 0;
  if (raman) return fluorescence ? 5 : 2;
  return fluorescence ? 4 : 0;
}

BandRange band_range(const InstrumentBands& bands, int wv_seg_flag) {
  const int s = bands.nwv_band_seg1_hypo, s2 = bands.nwv_band_seg1p2_hypo;
  switch (wv_seg_flag) {
    case 1: return {1, s};
    case 2: return {s + 1, s2};
    case 4: return {s2 + 51, bands.nwv_band_hypo};
    default: return {1, s2};
  }
}

BandWindow band_window(double centre, double fwhm, bool wide, const double* wv, int nwv) {
  const double h = wide ? fwhm : 0.5 * fwhm;
  BandWindow w;
  w.ib0 = first_argmin(1, nwv, [&](int i) { return std::abs(centre - h - wv[i - 1]); });
  const int e = first_argmin(1, nwv, [&](int i) { return std::abs(centre + h - wv[i - 1]); });
  w.ib1 = wide ? e : e - 1;
  return w;
}

BandWindow simulation_window(const InstrumentBands& bands, int b, bool seg4, const double* wv,
                             int nwv) {
  const double centre = bands.wv_band_hypo(b);
  const bool wide = centre >= bands.wv_band_hypo(bands.nwv_band_seg1_hypo) ||
                    centre <= bands.wv_band_hypo(1) || seg4;
  return band_window(centre, bands.kiro_fwhm_hypo(b), wide, wv, nwv);
}

KPoints choose_k_points(const std::vector<double>& tau, double tband) {
  KPoints k;
  const int n = static_cast<int>(tau.size());
  double tmin = std::numeric_limits<double>::quiet_NaN(), tmax = tmin;
  for (double t : tau) {
    if (std::isnan(t)) continue;
    if (std::isnan(tmin) || t < tmin) tmin = t;
    if (std::isnan(tmax) || t > tmax) tmax = t;
  }
  k.taumin = tmin;
  k.taumax = tmax;
  if (!(std::log(tband) < -0.01 && tmin < 1.0 && tmax - tmin > 0.2)) return k;
  const int nk = tmax < 0.5 ? 3 : (tmax < 5.0 ? 5 : 7);
  static constexpr double offsets[7] = {0.0, 0.1, 0.5, 1.0, 3.0, 5.0, 10.0};
  std::vector<double> v;
  for (int s = 0; s < nk; ++s) {
    const double target = tmin + offsets[s];
    std::vector<bool> excluded(static_cast<std::size_t>(n), false);
    auto nearest = [&]() {
      return first_argmin(1, n, [&](int i) {
        return excluded[static_cast<std::size_t>(i - 1)]
                   ? std::numeric_limits<double>::quiet_NaN()
                   : std::abs(target - tau[static_cast<std::size_t>(i - 1)]);
      });
    };
    int a = nearest();
    double val = tau[static_cast<std::size_t>(a - 1)];
    if (s > 0 && std::abs(val - v.back()) < repeat_threshold) {
      bool accepted = false;
      for (int retry = 0; retry < 2 && !accepted; ++retry) {
        excluded[static_cast<std::size_t>(a - 1)] = true;
        if (std::all_of(excluded.begin(), excluded.end(), [](bool e) { return e; })) break;
        a = nearest();
        val = tau[static_cast<std::size_t>(a - 1)];
        accepted = std::abs(val - v.back()) > repeat_threshold;
      }
      if (!accepted) return k;  // one k point for the whole band
    }
    v.push_back(val);
  }
  k.nk = nk;
  k.tau = v;
  return k;
}

KPointBuffers::KPointBuffers(int natm, int ndet, int n_mu_out, int n_phi_out,
                             CutoffStores& cutoff_stores)
    : tau_ray(static_cast<std::size_t>(natm), 0.0),
      depol(tau_ray),
      tau_gas(tau_ray),
      tau_ext(tau_ray),
      tau_sca(tau_ray),
      cutoff(&cutoff_stores) {
  dirad.allocate(ndet, 2);
  dstokes.allocate(ndet, n_mu_out, n_phi_out, 4);
}

KPointRun KPointBuffers::run(int inelastic_mode, int index, double wavelength_um, int nquada,
                             int nquado, int maxlord, int maxmord) {
  dirad.fill(0.0);
  dstokes.fill(0.0);
  convergence = ConvergenceReport{};
  std::fill(tau_ext.begin(), tau_ext.end(), 0.0);
  std::fill(tau_sca.begin(), tau_sca.end(), 0.0);
  KPointRun r;
  r.inelastic_mode = inelastic_mode;
  r.index = index;
  r.wavelength_um = wavelength_um;
  r.nquada = nquada;
  r.nquado = nquado;
  r.maxlord = maxlord;
  r.maxmord = maxmord;
  r.tau_ray_layer = tau_ray.data();
  r.depol_layer = depol.data();
  r.tau_gas_layer = tau_gas.data();
  r.tau_aer_ext_layer = tau_ext.data();
  r.tau_aer_sca_layer = tau_sca.data();
  r.dirad = dirad.data();
  r.dstokes = dstokes.data();
  r.convergence = &convergence;
  glint = GlintReport{};
  r.glint = &glint;
  nquado_taken = nquado;
  r.nquado_taken = &nquado_taken;
  r.cutoff = cutoff;
  return r;
}

namespace {

// A wavelength in nm as the log writes it: "605.20".
std::string nm_text(double nm) {
  const std::string s = fmt_f(nm, 24, 2);
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? s : s.substr(first);
}

// What a warning of a solver run names it by: the simulation band and the
// k point of the band loop, the excitation wavelength of the pre-pass.
std::string run_name(const KPointRun& k) {
  const std::string at = nm_text(1000.0 * k.wavelength_um);
  if (k.band_nm > 0.0) return "BAND " + nm_text(k.band_nm) + " NM, K POINT " + at + " NM";
  return "EXCITATION RUN AT " + at + " NM";
}

// Memory in GB with three digits.
std::string gb_text(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", bytes / 1e9);
  return buf;
}

std::string count_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// A solver run whose largest arrays alone would take more than the
// machine's memory stops before it starts, naming what makes it so: the
// water's levels (its optical depth, in sub-layers of at most 0.1), or the
// phase-matrix components between the atmosphere's or the ocean's streams,
// and the input lines that set them.
void require_call_fits_memory(const RunConfig& cfg, const SolverCall& call,
                              const std::string& name) {
  const CallSize size = solver_call_size(call);
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return;  // the machine does not say
  const double physical = static_cast<double>(pages) * static_cast<double>(page);
  // The memory the system can give a process now without swapping (its
  // MemAvailable); what the arrays take beyond it ends the process by the
  // system's out-of-memory killer, not by a stop.
  double memory = physical;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kb = 0.0;
    std::string unit;
    while (meminfo >> key >> kb >> unit)
      if (key == "MemAvailable:") {
        memory = std::min(physical, 1024.0 * kb);
        break;
      }
  }
  // The arrays counted are the largest of a large call, not all of it (the
  // output's mapping, the exact single scattering and the run's stores come
  // on top, about 3 % more in a call of 23 GB), and the system needs room:
  // a call may take three quarters of what is available.
  const double usable = 0.75 * memory;
  if (!(size.bytes() > usable)) return;
  auto line = [&](const char* n) {
    const auto it = cfg.line_of.find(n);
    return it == cfg.line_of.end() ? 0L : it->second;
  };
  auto named = [&](const char* n, const std::string& value) {
    return std::string(n) + " = " + value + " (line " + std::to_string(line(n)) + ")";
  };
  const double orders = std::max(call.maxmord, 0) + 1.0;
  const double parts[4] = {size.air_field_bytes, size.water_field_bytes, size.air_component_bytes,
                           size.water_component_bytes};
  const int largest = static_cast<int>(std::max_element(parts, parts + 4) - parts);
  std::string at;
  std::string why;
  if (largest == 1) {
    // The water's levels: its depth times its extinction, which the
    // particles of the ocean model set.
    const int oc = cfg.ocean_case_select;
    const char* amount = oc == 3   ? "bbp660_case3"
                         : oc == 2 ? "sediment_concentration"
                         : oc == 1 ? "chla_concentration"
                                   : "water_depth_max";
    const double value = oc == 3   ? cfg.bbp660_case3
                         : oc == 2 ? cfg.sediment_concentration
                         : oc == 1 ? cfg.chla_concentration
                                   : cfg.water_depth_max;
    at = amount;
    why = "its fields in the water take " + gb_text(size.water_field_bytes) + " GB on " +
          count_text(size.water_levels) + " levels: the water's optical depth " +
          count_text(size.water_optical_depth) + ", in sub-layers of at most " +
          free_format(call.deltatauo).substr(1) + ", times " + std::to_string(call.nquado) +
          " ocean streams and " + count_text(orders) +
          " Fourier orders; the optical depth is the depth, " +
          named("water_depth_max", free_format(cfg.water_depth_max).substr(1) + " m") +
          ", times the water's extinction, which " +
          named(amount, free_format(value).substr(1)) +
          (oc == 3 ? " over the backscattering fraction (line " +
                         std::to_string(line("bp660_backscatteringfraction_case3")) + ")"
                   : std::string()) +
          " sets: a water that thick is black long before its floor";
  } else {
    // The streams: the components between the streams of the atmosphere
    // (2) or of the water (3), or the atmosphere's fields (0).
    const bool sea = largest == 3;
    const char* streams = sea ? "nquado" : "nquada";
    at = streams;
    why = std::string(largest == 0 ? "its fields in the atmosphere take "
                                   : "the phase-matrix components between its streams take ") +
          gb_text(parts[largest]) + " GB: " +
          named(streams, std::to_string(sea ? call.nquado : call.nquada)) +
          (sea ? " ocean" : " atmosphere") + " streams" +
          (largest == 0 ? " on " + count_text(size.air_levels) + " levels"
                        : ", " + std::to_string(sea ? size.water_slots : size.air_slots) +
                              " phase-matrix slots") +
          " and " + count_text(orders) + " Fourier orders (" +
          named("maxmord_input", std::to_string(cfg.maxmord_input)) + ")";
  }
  fatal_stop("ERROR IN " + cfg.input_file.string() + " AT LINE " + std::to_string(line(at.c_str())) +
             ": " + name + ": the solver run would hold at least " + gb_text(size.bytes()) +
             " GB, more than three quarters of the " + gb_text(memory) +
             " GB of memory available on this machine (of " + gb_text(physical) + " GB); " + why);
}

}  // namespace

void SceneSolverPort::run(const RunState& st, const KPointRun& k) {
  const RunConfig& cfg = st.config;
  const RunCounts& c = st.counts;
  // The assembly builds the column of this wavelength (and creates the
  // coefficient store); the solver solves it and releases the store.
  double bottom_albedo = st.bottom_albedo;
  if (k.cutoff == nullptr) fatal_stop("SCENE ASSEMBLY: A SOLVER RUN WITHOUT THE CUT-OFF STORES");
  rtsosinit(cfg, st.bands, st.alt_lyra, *k.cutoff, series_, coefficients_, k.inelastic_mode,
            k.index, k.wavelength_um, c.nrec, c.natm, c.nocean, st.aer_amount_layer.data(),
            st.aer_type_layer.data(), k.tau_ray_layer, k.depol_layer, k.tau_gas_layer,
            k.tau_aer_ext_layer, k.tau_aer_sca_layer, sosi_, c.natm + c.nocean, c.nummie, k.maxlord,
            phase_.nscatang, phase_.phmx, 2, bottom_albedo, lambertian_fraction,
            cfg.chla_concentration, water_temperature, salinity, cfg.land_pbrdf, st.pure_water,
            st.particles);
  // The water's series against the streams of this run, once per simulation
  // band (or excitation run) and stream set: the ocean streams the band's
  // runs take (raised where the run's own leave the water's light too far
  // from that of many streams) and the lines of the log, which name the
  // simulation band and the k point whose wavelength the water's optics are
  // of. A run with inelastic light keeps the input's count: its excitation
  // runs and its bands share one set of in-water directions.
  const double key = k.band_nm > 0.0 ? k.band_nm : -static_cast<double>(k.index);
  auto checked = ocean_streams_.find({key, k.nquada, k.nquado});
  if (checked == ocean_streams_.end()) {
    const OceanStreamsChoice choice = ocean_streams_choice(
        sosi_, phase_.nscatang, phase_.phmx, series_, coefficients_, c.natm, c.nocean, k.nquada,
        k.nquado, k.maxlord, st.mu0, run_name(k), !st.inelastic());
    for (const std::string& line : choice.lines) notice(line);
    checked = ocean_streams_.emplace(std::make_tuple(key, k.nquada, k.nquado), choice.nquado).first;
  }
  SolverCall call;
  call.nrec = c.nrec;
  call.ndet = c.ndet;
  call.sosi = sosi_.data();
  call.ncol = cfg.ncol;
  call.nquada = k.nquada;
  call.nquado = checked->second;
  if (k.nquado_taken != nullptr) *k.nquado_taken = checked->second;
  call.deltataua = deltataua;
  call.deltatauo = deltatauo;
  call.nummie = c.nummie;
  call.maxlord = k.maxlord;
  call.maxmord = k.maxmord;
  call.nscatang = phase_.nscatang.data();
  call.phmx = phase_.phmx.data();
  call.coefficients = &coefficients_;
  call.mu0 = st.mu0;
  call.n_mu_out = cfg.n_mu_out;
  call.n_phi_out = cfg.n_phi_out;
  call.phi_out = st.phi_out.data();
  call.mu_out = st.mu_out.data();
  call.dirad = k.dirad;
  call.dstokes = k.dstokes;
  call.wlr_flag = 0;
  call.wcflg = 1;
  call.deltam = 2;
  call.dirad_direct = k.dirad_direct;
  call.convergence = k.convergence;
  call.glint = k.glint;
  require_call_fits_memory(cfg, call, run_name(k));
  vevoz(call);
}

namespace {

// A fixed-point number without its leading blanks: "549.47".
std::string fixed(double v, int decimals) {
  const std::string s = fmt_f(v, 24, decimals);
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? s : s.substr(first);
}

// The band centre as the log writes it: "549.47".
std::string band_name(double centre_nm) { return fixed(centre_nm, 2); }

// A share as a percentage of two significant digits ("2.3", "0.15", "41").
std::string percent(double share) {
  const double v = 100.0 * share;
  char buf[32];
  std::snprintf(buf, sizeof buf, v >= 10.0 ? "%.0f" : "%.2g", v);
  return buf;
}

// Where a report is found among the program's detector rows (1 the top of
// the atmosphere, 2 the airborne sensor, 3 the bottom of the atmosphere, 4
// just below the sea surface), and which way the light goes.
std::string detector_name(const FluxShare& s) {
  static const char* const where[] = {"AT THE TOP OF THE ATMOSPHERE (TOA)",
                                      "AT THE AIRBORNE SENSOR (AIRSENSOR)",
                                      "AT THE BOTTOM OF THE ATMOSPHERE (BOA)",
                                      "JUST BELOW THE SEA SURFACE (TOO)"};
  return s.detector >= 1 && s.detector <= 4 ? std::string(where[s.detector - 1])
                                            : "AT DETECTOR " + std::to_string(s.detector);
}
// A detector row's level for a message, without the dataset's name.
std::string level_at(long d) {
  static const char* const where[] = {"AT THE TOP OF THE ATMOSPHERE", "AT THE AIRBORNE SENSOR",
                                      "AT THE BOTTOM OF THE ATMOSPHERE",
                                      "JUST BELOW THE SEA SURFACE"};
  return d >= 1 && d <= 4 ? std::string(where[d - 1]) : "AT DETECTOR " + std::to_string(d);
}
std::string way_name(const FluxShare& s) { return s.column == 1 ? "DOWNWELLING" : "UPWELLING"; }

// The irradiance a report names, and the radiances of a hemisphere.
std::string irradiance_name(const FluxShare& s) {
  return "THE " + way_name(s) + " IRRADIANCE " + detector_name(s);
}
std::string radiance_name(const FluxShare& s) {
  return "THE " + way_name(s) + " RADIANCES " + detector_name(s);
}

}  // namespace

// A plane albedo above 1 within the accuracy of the quadrature (about 1e-5 of
// the flux in a conservative column) is taken as light that the solution
// invented: at the top by orders of scattering that have not converged (or a
// tail that overshot), below it also by water streams too few for the
// water's scattering (the stream warnings of the band name them).
void check_plane_albedo(double centre_nm, const FArray<double, 2>& dirad,
                        const ConvergenceReport& report) {
  if (report.emission) return;
  const std::string orders =
      report.orders > 0 ? " WITH " + std::to_string(report.orders) + " ORDERS OF SCATTERING" : "";
  const double top = dirad(1, 1);
  const long ndet = dirad.ubound(1);
  for (long d = 1; d <= ndet; ++d) {
    const double down = dirad(d, 1), up = dirad(d, 2);
    if (d > 1 && !(down > 1e-9 * top)) continue;
    if (!(up > down * (1.0 + 1e-4))) continue;
    const std::string at = level_at(d);
    if (d == 1)
      fatal_stop("BAND " + band_name(centre_nm) + " NM: THE UPWELLING IRRADIANCE " + at + " IS " +
                 fixed(up / down, 4) + " TIMES THE DOWNWELLING ONE" + orders +
                 ": MORE LIGHT LEAVES THE COLUMN THAN ENTERS IT; RAISE THE ORDERS OF SCATTERING");
    fatal_stop("BAND " + band_name(centre_nm) + " NM: THE UPWELLING IRRADIANCE " + at + " IS " +
               fixed(up / down, 4) + " TIMES THE DOWNWELLING ONE" + orders +
               ": MORE LIGHT LEAVES WHAT LIES BELOW THAN ENTERS IT; RAISE THE ORDERS OF "
               "SCATTERING, OR THE OCEAN STREAMS WHERE A WARNING ABOVE NAMES THEM");
  }
}

void BandConvergence::add(const ConvergenceReport& r) {
  if (!r.judged) return;
  judged = true;
  orders = r.orders;
  if (r.remaining.share > remaining.share) remaining = r.remaining;
  if (r.remaining_radiance.share > remaining_radiance.share)
    remaining_radiance = r.remaining_radiance;
}

std::string convergence_warning(double centre_nm, const BandConvergence& c) {
  if (!c.judged) return {};
  const bool flux = c.remaining.share > remaining_share_limit;
  const bool radiance = c.remaining_radiance.share > remaining_share_limit;
  if (!flux && !radiance) return {};
  std::string s = " WARNING: BAND " + band_name(centre_nm) +
                  " NM: THE ORDERS OF SCATTERING AFTER THE " + std::to_string(c.orders) +
                  " COMPUTED MAY STILL CHANGE ";
  if (flux) s += irradiance_name(c.remaining) + " BY " + percent(c.remaining.share) + " %";
  if (flux && radiance) s += " AND ";
  if (radiance)
    s += radiance_name(c.remaining_radiance) + " BY UP TO " +
         percent(c.remaining_radiance.share) + " %";
  return s + "; RAISE THE ORDERS OF SCATTERING";
}

void BandGlint::add(const GlintReport& r) {
  if (!r.judged || !(r.share > glint_share_limit)) return;
  if (r.holding_streams == 0) any_without_hold = true;
  holding_streams = std::max(holding_streams, r.holding_streams);
  if (r.share > worst.share) worst = r;
}

std::string glint_warning(double centre_nm, const BandGlint& g, const RunConfig& cfg) {
  if (!(g.worst.share > glint_share_limit)) return {};
  const GlintReport& w = g.worst;
  const std::string at = level_at(w.detector);
  constexpr double degrees = 180.0 / 3.141592653589793;
  const auto it = cfg.line_of.find("nquada");
  const std::string line = it == cfg.line_of.end() ? std::string() : ", LINE " + std::to_string(it->second);
  const std::string limit = fixed(100.0 * glint_share_limit, 0) + " %";
  return " WARNING: BAND " + band_name(centre_nm) + " NM: " + std::to_string(cfg.nquada) +
         " ATMOSPHERE STREAMS (nquada" + line +
         ") CARRY THE SUN'S GLINT ON THE SEA TOO COARSELY FOR THE LIGHT THE AIR SCATTERS FROM IT: "
         "IT MAY LEAVE THE INTENSITY " + at + ", VIEW ZENITH " +
         fixed(std::acos(std::clamp(w.mu, -1.0, 1.0)) * degrees, 1) + " DEG, AZIMUTH " +
         fixed(w.phi * degrees, 1) + " DEG, OFF BY UP TO " + percent(w.share) + " %; " +
         (g.any_without_hold ? "NO STREAM COUNT UP TO " + std::to_string(w.limit) + " HOLDS IT WITHIN " + limit
                             : std::to_string(g.holding_streams) + " ATMOSPHERE STREAMS HOLD IT WITHIN " + limit);
}

namespace {

// What every band of the loop reads of the run: the line-by-line grid, the
// layer boundaries, the profile and the gas absorption coefficients.
struct ColumnInputs {
  int natm = 0, nwv = 0;
  const double* wv = nullptr;   // (nwv) line-by-line wavelengths, nm
  const double* alt = nullptr;  // (natm + 1) layer boundaries, km
  const InstrumentBands* bands = nullptr;  // the run's band set
  const SunSpectrum* sun = nullptr;        // the run's solar spectrum
  int gas_abs = 0;              // 1: the gases absorb
  bool atmos_zero = false;      // no atmosphere
  GasCoefficients gas;
  ProfileLevels prof;
};

ColumnInputs column_inputs(const RunState& st) {
  const RunConfig& cfg = st.config;
  ColumnInputs c;
  c.natm = st.counts.natm;
  c.nwv = lbl_grid::nwv;
  c.wv = st.wv.data();
  c.alt = st.alt_lyra.data();
  c.bands = &st.bands;
  c.sun = st.sun.get();
  c.gas_abs = (cfg.gas_abs_flag == 1 && cfg.atmos_zero == 0) ? 1 : 0;
  c.atmos_zero = cfg.atmos_zero == 1;
  c.gas = gas_view(st);
  c.prof = profile_view(st);
  return c;
}

// The extents of a run's fields: detectors, view cosines, view azimuths.
struct FieldShape {
  int ndet = 0, nmu = 0, nphi = 0;
};

// The fields of a band's k points, scaled to the sun: k point s at s.
struct KPointFields {
  KPointFields(const FieldShape& f, int nk) : shape(f) {
    dirad.allocate(f.ndet, nk, 2);
    dstokes.allocate(f.ndet, nk, f.nmu, f.nphi, 4);
  }
  FieldShape shape;
  FArray<double, 3> dirad{"dirad_sub"};      // (ndet, nk, 2)
  FArray<double, 5> dstokes{"dstokes_sub"};  // (ndet, nk, mu, phi, 4)
};

// Sizes the results: the fields on the line-by-line grid (per band in
// monochromatic mode), the bands' wavelengths, layer tables and k-point
// counts, the gas tables of the windows.
void allocate_results(BandLoopResults& out, const RunConfig& cfg, const InstrumentBands& bands,
                      int natm, int nwv,
                      const FieldShape& f) {
  out.range = band_range(bands, cfg.wv_seg_flag);
  out.monochromatic = cfg.monochromatic_flag == 1;
  const int nb = out.range.count();
  if (out.monochromatic) {
    out.diradfull_save.allocate(f.ndet, std::max(nb, 1), 2);
    out.dstokesfull_save.allocate(f.ndet, std::max(nb, 1), f.nmu, f.nphi, 4);
  } else {
    out.diradfull.allocate(f.ndet, nwv, 2);
    out.dstokesfull.allocate(f.ndet, nwv, f.nmu, f.nphi, 4);
  }
  out.band_wavelength.assign(static_cast<std::size_t>(nb), 0.0);
  for (auto& t : out.layer_tables) t.allocate(std::max(nb, 1), natm);
  for (auto& t : out.gas_tables) t.allocate(nwv, natm);
  out.nk.assign(static_cast<std::size_t>(nb), 0);
  out.own_windows.clear();
}

// The response of the instrument band nearest a simulation band's centre:
// the offsets from that band's centre (nm) and the responses.
struct BandResponse {
  std::vector<double> xk, yk;
};

BandResponse nearest_band_response(const InstrumentBands& bands, double centre, bool seg4) {
  const int lo = seg4 ? 342 : 1, hi = seg4 ? bands.nwv_band : 291;
  const int ib = first_argmin(lo, hi, [&](int i) { return std::abs(bands.wv_band(i) - centre); });
  const int nils =
      ib <= 291 ? bands.nils_kiro(ib) : (ib <= 341 ? kid::nsample_melu : kid::nsample_tavo2);
  BandResponse r;
  r.xk.resize(static_cast<std::size_t>(nils));
  r.yk.resize(static_cast<std::size_t>(nils));
  for (int j = 1; j <= nils; ++j) {
    r.xk[static_cast<std::size_t>(j - 1)] = bands.ils_deltawavelength(ib, j);
    r.yk[static_cast<std::size_t>(j - 1)] = bands.ils_kiro(ib, j);
  }
  return r;
}

// A simulation band over its window of line-by-line points: at every point
// the offset from the centre, the response, the solar irradiance and the
// total column gas optical depth; the response's area, the band's
// response-weighted solar irradiance and gas transmittance.
struct BandSpectrum {
  int band = 0;         // simulation band
  double centre = 0.0;  // nm
  BandWindow w;
  std::vector<double> tau_col, dwv, ils, fsun;
  double area = 0.0, f0_band = 0.0, tband = 0.0;
  // Position in the window of line-by-line point i.
  std::size_t at(int i) const { return static_cast<std::size_t>(i - w.ib0); }
};

// The window of simulation band b, printed; an empty window stops.
BandWindow simulation_band_window(int b, double centre, bool seg4, const ColumnInputs& col) {
  const BandWindow w = simulation_window(*col.bands, b, seg4, col.wv, col.nwv);
  if (w.size() < 1) fatal_stop("EMPTY BAND WINDOW OF SIMULATION BAND " + std::to_string(b));
  std::cout << "WV_BAND_HYPO,WV_SUB_START,WV_SUB_END=" << fmt_f(centre, 9, 2) << ' '
            << fmt_f(col.wv[w.ib0 - 1], 9, 2) << ' ' << fmt_f(col.wv[w.ib1 - 1], 9, 2) << ' '
            << std::endl;
  return w;
}

// The gas optical depth of every gas and layer at every window point, kept
// in the gas tables, and the total column's (tau_col, by window position).
// The points go in blocks: a block's depths are computed point by point and
// then stored layer by layer, along the tables' storage order (point
// fastest), instead of one layer's stride apart for every value.
void window_gas_depths(const ColumnInputs& col, const BandWindow& w,
                       std::array<FArray<double, 2>, 7>& gas_tables, std::vector<double>& tau_col) {
  constexpr int block = 64;
  const int natm = col.natm;
  const std::size_t nl = static_cast<std::size_t>(natm);
  const LayerBoundaries bottoms =
      col.gas_abs == 0 ? LayerBoundaries{}
                       : layer_boundaries(col.prof.npgrid, col.prof.z_field, natm, col.alt);
  // One block of points: their depths, then their rows of the tables.
  auto points = [&](int i0) {
    const int n = std::min(block, w.ib1 - i0 + 1);
    // [point of the block][layer]; per thread, kept between blocks: every
    // point writes all its layers before they are read.
    thread_local std::array<std::vector<double>, 7> depth;
    for (auto& v : depth) v.resize(nl * block);
    for (int p = 0; p < n; ++p) {
      const std::size_t at = static_cast<std::size_t>(p) * nl;
      tau_tg_init_point(col.gas_abs, natm, i0 + p, col.alt, col.prof.npgrid, col.prof.z_field,
                        bottoms, col.gas, depth[0].data() + at, depth[1].data() + at, depth[2].data() + at,
                        depth[3].data() + at, depth[4].data() + at, depth[5].data() + at,
                        depth[6].data() + at);
      double sum = 0.0;
      for (std::size_t l = 0; l < nl; ++l) sum += depth[0][at + l];
      tau_col[static_cast<std::size_t>(i0 + p - w.ib0)] = sum;
    }
    for (std::size_t q = 0; q < 7; ++q)
      for (int l = 1; l <= natm; ++l)
        for (int p = 0; p < n; ++p)
          gas_tables[q](i0 + p, l) =
              depth[q][static_cast<std::size_t>(p) * nl + static_cast<std::size_t>(l - 1)];
  };
  if (w.ib1 < w.ib0) return;
  // The first block on this thread: what would stop every point (a profile
  // that does not reach the layers, reported before the stop) stops its
  // first point, once. The other blocks are independent items, each
  // writing its own points' depths: per point and gas the column integral
  // over the profile and its value at every layer boundary.
  points(w.ib0);
  const long rest = (w.ib1 - w.ib0) / block;
  const double work =
      work_estimate::gas_depths(static_cast<double>(rest) * block, 7.0, col.prof.npgrid, natm);
  for_each_item(rest, true, work,
                [&](long b) { points(w.ib0 + static_cast<int>(b + 1) * block); });
}

// The response and the solar irradiance on the window (the solar irradiance
// at every point, so that a k point beyond the response still scales), the
// response's area, the band's solar irradiance and gas transmittance; a
// response without area stops.
void window_weights(BandSpectrum& sp, const BandResponse& r, const double* wv,
                    const SunSpectrum& sun) {
  const int n = sp.w.size();
  const std::size_t nn = static_cast<std::size_t>(n);
  const int nils = static_cast<int>(r.xk.size());
  sp.dwv.assign(nn, 0.0);
  sp.ils.assign(nn, 0.0);
  sp.fsun.assign(nn, 0.0);
  for (std::size_t j = 0; j < nn; ++j) {
    const double lam = wv[sp.w.ib0 - 1 + static_cast<int>(j)];
    sp.dwv[j] = lam - sp.centre;
    if (sp.dwv[j] >= r.xk.front() && sp.dwv[j] <= r.xk.back())
      sp.ils[j] = std::max(0.0, func_uvip3p(nils, r.xk.data(), r.yk.data(), sp.dwv[j], 2));
    sp.fsun[j] = func_uvip3p(sun.nsunl, sun.wvsun.data(), sun.fsun.data(), lam / 1000.0, 1);
  }
  sp.area = trapzoid(n, sp.dwv.data(), sp.ils.data());
  if (!(sp.area != 0.0) || !std::isfinite(sp.area))
    fatal_stop("ZERO RESPONSE AREA OF SIMULATION BAND " + std::to_string(sp.band) + " (" +
               fmt_f(sp.centre, 9, 2) + " NM)");
  std::vector<double> zu(nn, 0.0);
  for (std::size_t j = 0; j < nn; ++j) zu[j] = sp.ils[j] * sp.fsun[j];
  sp.f0_band = trapzoid(n, sp.dwv.data(), zu.data()) / sp.area;
  for (std::size_t j = 0; j < nn; ++j) zu[j] = std::exp(-sp.tau_col[j]) * sp.ils[j];
  sp.tband = trapzoid(n, sp.dwv.data(), zu.data()) / sp.area;
}

// Simulation band b over its window: the nearest instrument band's
// response, the window, its gas depths (into the gas tables) and weights.
BandSpectrum band_spectrum(int b, int wv_seg_flag, const ColumnInputs& col,
                           std::array<FArray<double, 2>, 7>& gas_tables) {
  const InstrumentBands& bands = *col.bands;
  BandSpectrum sp;
  sp.band = b;
  sp.centre = bands.wv_band_hypo(b);
  const bool seg4 = wv_seg_flag == 4;
  const BandResponse r = nearest_band_response(bands, sp.centre, seg4);
  sp.w = simulation_band_window(b, sp.centre, seg4, col);
  sp.tau_col.assign(static_cast<std::size_t>(sp.w.size()), 0.0);
  window_gas_depths(col, sp.w, gas_tables, sp.tau_col);
  window_weights(sp, r, col.wv, *col.sun);
  return sp;
}

// The k points of a band and the line-by-line point of each (k point s at
// s - 1): the point nearest the band centre for one k point, else the
// window point nearest each k point's column optical depth.
struct KPointChoice {
  KPoints kp;
  std::vector<int> point;
  int nk() const { return kp.nk; }
};

KPointChoice band_k_points(const BandSpectrum& sp, bool monochromatic, const ColumnInputs& col) {
  KPointChoice c;
  c.kp = choose_k_points(sp.tau_col, sp.tband);
  if (monochromatic) c.kp.nk = 1;
  const int nk = c.kp.nk;
  std::cout << "NWV_SUB_CAL=" << free_format(static_cast<long>(nk)) << std::endl;
  c.point.resize(static_cast<std::size_t>(nk));
  if (nk == 1) {
    c.point[0] =
        first_argmin(1, col.nwv, [&](int i) { return std::abs(sp.centre - col.wv[i - 1]); });
  } else {
    for (int s = 0; s < nk; ++s)
      c.point[static_cast<std::size_t>(s)] =
          sp.w.ib0 - 1 + first_argmin(1, sp.w.size(), [&](int j) {
            return std::abs(c.kp.tau[static_cast<std::size_t>(s)] -
                            sp.tau_col[static_cast<std::size_t>(j - 1)]);
          });
  }
  return c;
}

// The water's inelastic sources at a wavelength (nm): the fluorescences of
// chlorophyll and of dissolved matter, Raman scattering.
void inelastic_sources(const RunState& st, double lam) {
  const RunConfig& cfg = st.config;
  if (st.fchla || st.fcdom) {
    FluorescenceExcitation ex;
    fflrfuncjexcal(st.spectra, cfg.ocean_fchla_flag, cfg.ocean_fcdom_flag, lam, ex);
    sourcef_fluorescence_integration(st.spectra, ex, cfg.ocean_fchla_flag, cfg.ocean_fcdom_flag);
  }
  if (st.raman) {
    RamanExcitation lines;
    frfuncjcal(lam, lines);
    sourcef_em_integration(st.spectra, lines, cfg.nquado, cfg.maxmord_input);
  }
}

// The layer depths of line-by-line point i: the Rayleigh depths and
// depolarisations at its wavelength; the gas depths the response-weighted
// mean over the window for one k point, the point's own for several.
void layer_depths(const ColumnInputs& col, const BandSpectrum& sp, int nk, int i,
                  const FArray<double, 2>& tau_gas_lbl, KPointBuffers& buf) {
  const double lam_um = col.wv[i - 1] / 1000.0;
  taurcal(lam_um, col.natm, col.alt, col.prof, col.atmos_zero, buf.tau_ray.data(),
          buf.depol.data());
  const int n = sp.w.size();
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<double> zu(nn, 0.0);
  for (int l = 1; l <= col.natm; ++l) {
    const std::size_t li = static_cast<std::size_t>(l - 1);
    if (nk == 1) {
      for (std::size_t j = 0; j < nn; ++j)
        zu[j] = sp.ils[j] * tau_gas_lbl(sp.w.ib0 + static_cast<int>(j), l);
      buf.tau_gas[li] = trapzoid(n, sp.dwv.data(), zu.data()) / sp.area;
    } else {
      buf.tau_gas[li] = tau_gas_lbl(i, l);
    }
  }
}

// One solver run, timed and counted.
void solve(SolverPort& port, const RunState& st, const KPointRun& run, BandLoopResults& out) {
  const StepTimer timer;
  port.run(st, run);
  out.solver_seconds += timer.seconds();
  ++out.solver_runs;
  timer.print("vevoz");
}

// The band's wavelength and layer optics: those of its first k point.
void store_band_layers(int bi, double lam, const KPointBuffers& buf, int natm,
                       BandLoopResults& out) {
  out.band_wavelength[static_cast<std::size_t>(bi - 1)] = lam;
  for (int l = 1; l <= natm; ++l) {
    const std::size_t li = static_cast<std::size_t>(l - 1);
    out.layer_tables[0](bi, l) = buf.tau_ext[li];
    out.layer_tables[1](bi, l) = buf.tau_sca[li];
    out.layer_tables[2](bi, l) = buf.tau_ray[li];
    out.layer_tables[3](bi, l) = buf.depol[li];
  }
}

// K point s of the run in buf into the band's fields, scaled to the solar
// irradiance of the band (one k point) or of the k point through the run's
// own downward irradiance at the top, the detectors below the top also by
// the transmittance of the absorption that the deep-layer cut-off removed.
// A run without downward irradiance at the top stops.
void scale_to_sun(const BandSpectrum& sp, const KPointChoice& kc, int s, const ColumnInputs& col,
                  double mu0, const KPointBuffers& buf, KPointFields& f) {
  const int i = kc.point[static_cast<std::size_t>(s - 1)];
  const double sun = kc.nk() == 1 ? sp.f0_band : sp.fsun[sp.at(i)];
  const double top = buf.dirad(1, 1);
  if (!(top != 0.0) || !std::isfinite(top))
    fatal_stop("THE SOLVER GAVE NO DOWNWARD IRRADIANCE AT THE TOP OF THE ATMOSPHERE (BAND " +
               std::to_string(sp.band) + ", " + fmt_f(col.wv[i - 1], 9, 2) + " NM)");
  const double scale = sun / top * std::fabs(mu0);
  const FArray<double, 1>& removed = buf.cutoff->tau_reduce_atmos_preserve;
  const double cut = removed.allocated() ? std::exp(-removed(col.natm + 1)) : 1.0;
  const FieldShape& n = f.shape;
  for (int d = 1; d <= n.ndet; ++d) {
    const double a = d == 1 ? scale : scale * cut;
    for (int k = 1; k <= 2; ++k) f.dirad(d, s, k) = buf.dirad(d, k) * a;
    for (int q = 1; q <= 4; ++q)
      for (int p = 1; p <= n.nphi; ++p)
        for (int m = 1; m <= n.nmu; ++m) f.dstokes(d, s, m, p, q) = buf.dstokes(d, m, p, q) * a;
  }
}

// The stream counts of a run and their input lines, for a stop that points
// at them; nquado_taken, when it is not 0 or the input's count, the ocean
// streams the band raised them to.
std::string stream_counts(const RunConfig& cfg, int nquado_taken = 0) {
  auto line = [&](const char* name) {
    const auto it = cfg.line_of.find(name);
    return it == cfg.line_of.end() ? std::string() : ", LINE " + std::to_string(it->second);
  };
  std::string s = std::to_string(cfg.nquada) + " ATMOSPHERE STREAMS (nquada" + line("nquada") + ")";
  if (cfg.land_scene()) return s;
  if (nquado_taken > 0 && nquado_taken != cfg.nquado)
    return s + " AND " + std::to_string(nquado_taken) +
           " OCEAN STREAMS (RAISED FOR THE BAND FROM THE " + std::to_string(cfg.nquado) +
           " OF nquado" + line("nquado") + ")";
  s += " AND " + std::to_string(cfg.nquado) + " OCEAN STREAMS (nquado" + line("nquado") + ")";
  return s;
}

}  // namespace

namespace {

// What mends a solver run's impossible light. With 1 or 2 orders of
// scattering the solver takes the views from the low-order path: the field
// synthesised at the streams and interpolated to the view cosines, across
// the edge of the cone of the refracted sky and the steep rough-sea terms,
// where more streams help little; from 3 orders on every view is
// integrated along its own direction.
// Where the input's Fourier order is below what the streams take, the
// azimuth series of the field ends too soon whatever the streams: more
// streams do not mend that, a higher order does.
std::string impossible_light_remedy(const RunConfig& cfg) {
  const int streams_take = std::min(cfg.nquada, max_fourier_order);
  if (cfg.ncol > 2 && cfg.fourier_order_taken() < streams_take) {
    const auto it = cfg.line_of.find("maxmord_input");
    return "THE HIGHEST FOURIER ORDER IS TOO LOW FOR THE SCENE: " +
           std::to_string(cfg.fourier_order_taken()) + " (maxmord_input" +
           (it == cfg.line_of.end() ? std::string() : ", LINE " + std::to_string(it->second)) +
           "), WHERE THE STREAMS TAKE UP TO " + std::to_string(streams_take) + ": RAISE IT";
  }
  if (cfg.ncol > 2) return "THE STREAMS ARE TOO FEW FOR THE SCENE: RAISE THEM";
  const auto it = cfg.line_of.find("ncol");
  return "WITH " + std::to_string(cfg.ncol) +
         (cfg.ncol == 1 ? " ORDER" : " ORDERS") + " OF SCATTERING (ncol" +
         (it == cfg.line_of.end() ? std::string() : ", LINE " + std::to_string(it->second)) +
         ") THE VIEWS ARE INTERPOLATED FROM THE STREAMS, WHERE MORE STREAMS HELP LITTLE: 3 "
         "ORDERS OR MORE TAKE EVERY VIEW BY INTEGRATION ALONG ITS OWN DIRECTION";
}

// What no light has, for a message.
std::string no_light_has(const StokesFault& f) {
  return f.i < 0.0 ? "A NEGATIVE RADIANCE" : "A DEGREE OF POLARISATION ABOVE 1";
}

// A field that is zero within the accuracy of the solution: named, and
// the run goes on.
void warn_zero_within_accuracy(const std::string& where, const RunState& st, const StokesFault& f,
                               int nquado_taken = 0) {
  std::cout << " WARNING: " << where << stokes_fault_text(f, st.mu_out.data(), st.phi_out.data())
            << ", WITH " << stream_counts(st.config, nquado_taken) << ": NO LIGHT HAS "
            << no_light_has(f)
            << ", BUT THE FIELD THERE IS ZERO TO WITHIN 1E-7 OF E0/PI, FAR INSIDE THE ACCURACY "
               "OF THE SOLUTION"
            << std::endl;
}

}  // namespace

void check_stokes_of_run(double centre_nm, double lam_nm, const RunState& st, const StokesFault& f,
                         int nquado_taken) {
  if (!f.found) return;
  const std::string where =
      "BAND " + band_name(centre_nm) + " NM (SOLVER RUN AT " + fixed(lam_nm, 2) + " NM): ";
  if (f.small) return warn_zero_within_accuracy(where, st, f, nquado_taken);
  fatal_stop(where + stokes_fault_text(f, st.mu_out.data(), st.phi_out.data()) + ", WITH " +
             stream_counts(st.config, nquado_taken) + ": NO LIGHT HAS " + no_light_has(f) + "; " +
             impossible_light_remedy(st.config));
}

void check_reported_stokes(const RunState& st, int band, double centre_nm, const StokesFault& f) {
  if (!f.found) return;
  const bool monochromatic = st.config.monochromatic_flag == 1;
  const std::string where =
      "REPORTED BAND " + std::to_string(band) + " (" + band_name(centre_nm) + " NM): ";
  if (f.small) return warn_zero_within_accuracy(where, st, f);
  fatal_stop(where + stokes_fault_text(f, st.mu_out.data(), st.phi_out.data()) +
             (monochromatic ? ", AS INTERPOLATED THROUGH THE SIMULATED BANDS"
                            : ", AS AVERAGED OVER THE BAND'S RESPONSE") +
             ", WITH " + stream_counts(st.config) + ": NO LIGHT HAS " + no_light_has(f) +
             "; THE RESULT IS NOT WRITTEN");
}

namespace {

// K point s of a band as light can have it: at every level and direction a
// radiance that is not negative and a degree of polarisation of at most 1,
// judged against the band's sun (E0 / pi).
void check_k_point_stokes(const BandSpectrum& sp, double lam, int s, const RunState& st,
                          const KPointFields& f, int nquado_taken) {
  const FieldShape& n = f.shape;
  const double scale = f.dirad(1, s, 1) / 3.141592653589793;
  check_stokes_of_run(sp.centre, lam, st,
                      impossible_stokes(n.ndet, n.nmu, n.nphi, scale, [&](int d, int m, int p, int q) {
                        return f.dstokes(d, s, m, p, q);
                      }),
                      nquado_taken);
}

// K point s of a band: its inelastic sources and layer depths, the solver
// run, the band's layer tables (first k point), the scaling to the sun.
void run_k_point(int s, const BandSpectrum& sp, const KPointChoice& kc, const RunState& st,
                 const ColumnInputs& col, SolverPort& port, KPointBuffers& buf, KPointFields& f,
                 BandConvergence& convergence, BandGlint& glint, BandLoopResults& out) {
  const RunConfig& cfg = st.config;
  const int i = kc.point[static_cast<std::size_t>(s - 1)];
  const double lam = col.wv[i - 1], lam_um = lam / 1000.0;
  const bool in_window = i >= sp.w.ib0 && i <= sp.w.ib1;
  const double tau_here = in_window ? sp.tau_col[sp.at(i)] : 0.0;
  std::cout << "SUB WAVELENGTH INFO" << fmt_i(s, 4) << "  " << fmt_f(lam, 9, 2) << "  "
            << fmt_e(tau_here, 12, 6) << std::endl;
  inelastic_sources(st, lam);
  layer_depths(col, sp, kc.nk(), i, out.gas_tables[0], buf);
  const int maxmord = cfg.fourier_order_taken();
  const int maxlord = cfg.land_scene() ? cfg.nquada : water_series_order(cfg.nquada, st.inelastic());
  KPointRun run = buf.run(emission_mode(st.raman, st.fchla || st.fcdom, lam_um), i, lam_um,
                          cfg.nquada, cfg.nquado, maxlord, maxmord);
  run.band_nm = sp.centre;
  solve(port, st, run, out);
  check_plane_albedo(sp.centre, buf.dirad, buf.convergence);
  convergence.add(buf.convergence);
  glint.add(buf.glint);
  if (s == 1) store_band_layers(sp.band - out.range.first + 1, lam, buf, col.natm, out);
  scale_to_sun(sp, kc, s, col, st.mu0, buf, f);
  check_k_point_stokes(sp, lam, s, st, f, buf.nquado_taken);
}

// The fields of a band in monochromatic mode, its one k point's, kept per
// band.
void store_per_band(const KPointFields& f, int bi, BandLoopResults& out) {
  const FieldShape& n = f.shape;
  for (int d = 1; d <= n.ndet; ++d) {
    for (int k = 1; k <= 2; ++k) out.diradfull_save(d, bi, k) = f.dirad(d, 1, k);
    for (int q = 1; q <= 4; ++q)
      for (int p = 1; p <= n.nphi; ++p)
        for (int m = 1; m <= n.nmu; ++m)
          out.dstokesfull_save(d, bi, m, p, q) = f.dstokes(d, 1, m, p, q);
  }
}

// A band of one k point: its fields at every window point.
void spread_one_k_point(const KPointFields& f, const BandWindow& w, BandLoopResults& out) {
  const FieldShape& n = f.shape;
  for (int i = w.ib0; i <= w.ib1; ++i)
    for (int d = 1; d <= n.ndet; ++d) {
      for (int k = 1; k <= 2; ++k) out.diradfull(d, i, k) = f.dirad(d, 1, k);
      for (int q = 1; q <= 4; ++q)
        for (int p = 1; p <= n.nphi; ++p)
          for (int m = 1; m <= n.nmu; ++m)
            out.dstokesfull(d, i, m, p, q) = f.dstokes(d, 1, m, p, q);
    }
}

// A band of several k points: the fields spread over the window by the
// double-k law in the column optical depth, fitted per irradiance and per
// direction (the Stokes components on the fit of I).
void spread_by_double_k(const KPointFields& f, const BandSpectrum& sp, const KPointChoice& kc,
                        double mu0, BandLoopResults& out) {
  const FieldShape& n = f.shape;
  const int nk = kc.nk();
  const BandWindow& w = sp.w;
  // The sun at the top of the atmosphere does not depend on the gases:
  // the band's solar irradiance across the window, as with one k point.
  for (int i = w.ib0; i <= w.ib1; ++i) out.diradfull(1, i, 1) = sp.f0_band * std::fabs(mu0);
  DoubleKFit fit;
  for (int s = 1; s <= nk; ++s)
    fit.dk[static_cast<std::size_t>(s - 1)] =
        sp.tau_col[sp.at(kc.point[static_cast<std::size_t>(s - 1)])];
  for (int d = 1; d <= n.ndet; ++d)
    for (int k = 1; k <= 2; ++k) {
      if (d == 1 && k == 1) continue;
      for (int s = 1; s <= nk; ++s)
        fit.ims[static_cast<std::size_t>(s - 1)] = f.dirad(d, s, k);
      fit.zaveduvpara_evaluation(nk, kc.kp.taumax);
      for (int i = w.ib0; i <= w.ib1; ++i)
        out.diradfull(d, i, k) = fit.zaveduvfunc_evaluation(nk, sp.tau_col[sp.at(i)]);
    }
  for (int d = 1; d <= n.ndet; ++d)
    for (int m = 1; m <= n.nmu; ++m)
      for (int p = 1; p <= n.nphi; ++p) {
        for (int s = 1; s <= nk; ++s)
          fit.ims[static_cast<std::size_t>(s - 1)] = f.dstokes(d, s, m, p, 1);
        fit.zaveduvpara_evaluation(nk, kc.kp.taumax);
        for (int q = 1; q <= 4; ++q) {
          for (int s = 1; s <= nk; ++s)
            fit.ims[static_cast<std::size_t>(s - 1)] = f.dstokes(d, s, m, p, q);
          for (int i = w.ib0; i <= w.ib1; ++i)
            out.dstokesfull(d, i, m, p, q) =
                fit.zaveduvfunc_evaluation(nk, sp.tau_col[sp.at(i)]);
        }
      }
}

// Simulation band b: its spectrum over the window, its k points and their
// solver runs, the spreading of their fields over the window.
void run_band(int b, const RunState& st, const ColumnInputs& col, SolverPort& port,
              KPointBuffers& buf, const FieldShape& shape, BandLoopResults& out) {
  const int bi = b - out.range.first + 1;
  const BandSpectrum sp = band_spectrum(b, st.config.wv_seg_flag, col, out.gas_tables);
  const KPointChoice kc = band_k_points(sp, out.monochromatic, col);
  out.nk[static_cast<std::size_t>(bi - 1)] = kc.nk();
  KPointFields f(shape, kc.nk());
  BandConvergence convergence;
  BandGlint glint;
  for (int s = 1; s <= kc.nk(); ++s)
    run_k_point(s, sp, kc, st, col, port, buf, f, convergence, glint, out);
  const std::string warning = convergence_warning(sp.centre, convergence);
  if (!warning.empty()) std::cout << warning << std::endl;
  const std::string glint_line = glint_warning(sp.centre, glint, st.config);
  if (!glint_line.empty()) std::cout << glint_line << std::endl;
  if (out.monochromatic)
    store_per_band(f, bi, out);
  else if (kc.nk() == 1)
    spread_one_k_point(f, sp.w, out);
  else
    spread_by_double_k(f, sp, kc, st.mu0, out);
}

// Normal mode: the fields band b spread over its window w, kept before a
// later band overwrites part of them.
void keep_own_fields(const InstrumentBands& bands, int b, const BandWindow& w, const FieldShape& n,
                     BandLoopResults& out) {
  WindowFields& k = out.own_windows.emplace_back();
  k.centre = bands.wv_band_hypo(b);
  k.fwhm = bands.kiro_fwhm_hypo(b);
  k.irradiance.allocate(n.ndet, Dim(w.ib0, w.ib1), 2);
  k.stokes.allocate(n.ndet, Dim(w.ib0, w.ib1), n.nmu, n.nphi, 4);
  for (int q = 1; q <= 4; ++q)
    for (int p = 1; p <= n.nphi; ++p)
      for (int m = 1; m <= n.nmu; ++m)
        for (int i = w.ib0; i <= w.ib1; ++i)
          for (int d = 1; d <= n.ndet; ++d) k.stokes(d, i, m, p, q) = out.dstokesfull(d, i, m, p, q);
  for (int c = 1; c <= 2; ++c)
    for (int i = w.ib0; i <= w.ib1; ++i)
      for (int d = 1; d <= n.ndet; ++d) k.irradiance(d, i, c) = out.diradfull(d, i, c);
}

}  // namespace

void run_band_loop(RunState& state, SolverPort& port, BandLoopResults& out) {
  const RunState& st = state;
  const RunConfig& cfg = st.config;
  const ColumnInputs col = column_inputs(st);
  const FieldShape shape{st.counts.ndet, cfg.n_mu_out, cfg.n_phi_out};
  allocate_results(out, cfg, st.bands, col.natm, col.nwv, shape);
  KPointBuffers buf(col.natm, shape.ndet, shape.nmu, shape.nphi, state.cutoff);
  // The windows of the run's bands: an instrument band solved for itself
  // (after the 5-nm grid) keeps its own fields when a later band's window
  // reaches into its own.
  const bool seg4 = cfg.wv_seg_flag == 4;
  std::vector<BandWindow> windows;
  for (int b = out.range.first; b <= out.range.last; ++b)
    windows.push_back(simulation_window(st.bands, b, seg4, col.wv, col.nwv));
  for (int b = out.range.first; b <= out.range.last; ++b) {
    run_band(b, st, col, port, buf, shape, out);
    const std::size_t at = static_cast<std::size_t>(b - out.range.first);
    const BandWindow& w = windows[at];
    bool overwritten = false;
    for (std::size_t later = at + 1; later < windows.size(); ++later)
      if (windows[later].ib0 <= w.ib1 && windows[later].ib1 >= w.ib0) overwritten = true;
    if (!out.monochromatic && b > st.bands.nwv_band_seg1_hypo && overwritten)
      keep_own_fields(st.bands, b, w, shape, out);
  }
}

}  // namespace vrt::driver
