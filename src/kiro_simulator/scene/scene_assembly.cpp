#include "scene/scene_assembly.hpp"

#include <cmath>
#include <string>

#include "driver/run_config.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "particle_optics/seawater_index.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/phase_truncation.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/layer_phase_matrices.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt {

namespace {

namespace gd = global_data;
namespace st = mie_phmx_kiro;
namespace so = save_ocean_mod;
namespace pmt = phase_matrix_truncation;
namespace kid = kiro_instrument_design;

constexpr double cutoff = 10.0;
constexpr double aerosol_free = 1e-6;
const double rayleigh_only = single(1e-8f);
const double sensor_tolerance = single(1e-6f);
constexpr double water_depolarisation = 0.087;
constexpr int nang = PhaseMatrixTable::max_angles;

// The first band of first..last nearest to w.
int nearest_band(double w, int first, int last) {
  if (first < 1 || last > kid::wv_band.extent(1) || first > last)
    fatal_stop("SCENE ASSEMBLY: THE INSTRUMENT BAND SET HAS " +
               std::to_string(kid::wv_band.extent(1)) + " BANDS; BANDS " + std::to_string(first) +
               " TO " + std::to_string(last) + " ARE NEEDED");
  int best = first;
  double d = std::fabs(w - kid::wv_band(first));
  for (int k = first + 1; k <= last; ++k) {
    const double dk = std::fabs(w - kid::wv_band(k));
    if (dk < d) {
      d = dk;
      best = k;
    }
  }
  return best;
}

// A number in free format without its leading blank.
std::string num(double x) {
  std::string t = free_format(x);
  const std::size_t k = t.find_first_not_of(' ');
  return k == std::string::npos ? t : t.substr(k);
}

std::string where(int layer, double wavelength_um) {
  return " OF LAYER " + std::to_string(layer) + " AT " + num(wavelength_um) + " UM";
}

void copy_angles_of_component1(FArray<double, 3>& phmx, int row, int band) {
  const int rows = std::min<int>(st::num_scat_ang(1), static_cast<int>(st::phmxmie_arsl.extent(3)));
  for (int k = 1; k <= rows; ++k) phmx(row, k, 1) = st::phmxmie_arsl(1, band, k, 0);
}

}  // namespace

MineralOptics store_mineral_optics(double sediment_index_refraction) {
  const int n = kid::nwv_band;
  for (const FArray<double, 1>* a : {&kid::wv_band, &st::cscat_mineral_band, &st::bbfrac_mineral_band})
    if (n < 1 || !a->allocated() || a->size() < static_cast<std::size_t>(n))
      fatal_stop("THE MINERAL PARTICLE OPTICS OF THE " + std::to_string(n) +
                 " INSTRUMENT BANDS ARE NOT IN THE PARTICLE-OPTICS STORE");
  MineralOptics m;
  m.nband = n;
  m.wv_band = kid::wv_band.data();
  m.cscat_mineral_band = st::cscat_mineral_band.data();
  m.bbfrac_mineral_band = st::bbfrac_mineral_band.data();
  m.area_mineral = st::area_mineral;
  m.reff_mineral = st::reff_mineral;
  m.sediment_index_refraction = sediment_index_refraction;
  return m;
}

namespace {

SeaWaterConfig sea_water_config() {
  SeaWaterConfig c;
  c.ocean_case_select = gd::ocean_case_select;
  c.ap_select = gd::ap_select;
  c.chla_homogeneity = gd::chla_homogeneity;
  c.phytoplankton_spectral_slope = gd::phytoplankton_spectral_slope;
  c.adg440_case3 = gd::adg440_case3;
  c.sdg_case3 = gd::sdg_case3;
  c.bbp660_case3 = gd::bbp660_case3;
  c.sbp_case3 = gd::sbp_case3;
  c.bp660_backscatteringfraction_case3 = gd::bp660_backscatteringfraction_case3;
  c.s_bp_case3 = gd::s_bp_case3;
  c.aux_dir = gd::aux_dir;
  return c;
}

void size_store(FArray<double, 1>& a, int n) {
  if (!a.allocated() || a.lbound(1) != 1 || a.extent(1) != n) {
    a.release_if_allocated();
    a.allocate(Dim(n));
  } else {
    a.fill(0.0);
  }
}

double land_value(const FArray<double, 1>& y, double w) {
  if (gd::nwv_land_ref < 2 || gd::wavelength_land_ref.size() < static_cast<std::size_t>(gd::nwv_land_ref) ||
      y.size() < static_cast<std::size_t>(gd::nwv_land_ref))
    fatal_stop("SCENE ASSEMBLY: THE LAND REFLECTANCE SPECTRA HOLD " +
               std::to_string(gd::nwv_land_ref) + " ROWS; AT LEAST 2 ARE NEEDED");
  return func_uvip3p(gd::nwv_land_ref, gd::wavelength_land_ref.data(), y.data(), w, 1);
}

}  // namespace

AerosolAtWavelength aerosol_at_wavelength(double w, int wv_seg_flag) {
  AerosolAtWavelength r;
  const int ncomp = std::min(2, st::ncomp);
  if (wv_seg_flag == 4) {
    r.band = nearest_band(w, 342, kid::nwv_band);
  } else if (w > 900.0) {
    r.band = nearest_band(w, 283, 291);
  } else {
    r.band = nearest_band(w, 1, 282);
    r.lo = r.band == 119 ? 118 : r.band;
    r.hi = r.lo + 1;
  }
  for (int c = 1; c <= ncomp; ++c) {
    const double e = st::cext_arsl_band(c, r.band), s = st::cscat_arsl_band(c, r.band);
    r.cext[c] = e;
    r.csca[c] = s;
    if (r.lo == 0) continue;
    // Log-log between the pair (extrapolated outside it); a non-positive
    // end value keeps the band's own value.
    const double wl = kid::wv_band(r.lo), wh = kid::wv_band(r.hi);
    auto loglog = [&](const FArray<double, 2>& t, double own) {
      const double lo = t(c, r.lo), hi = t(c, r.hi);
      if (!(lo > 0.0) || !(hi > 0.0)) return own;
      return lo * std::pow(w / wl, std::log(hi / lo) / std::log(wh / wl));
    };
    r.cext[c] = loglog(st::cext_arsl_band, e);
    r.csca[c] = loglog(st::cscat_arsl_band, s);
  }
  for (int c = 1; c <= ncomp; ++c) {
    double a = r.csca[c] / r.cext[c];
    if (a > 1.0) {
      notice("CHECK, AEROSOL_ALBEDO=" + free_format(a));
      a = 1.0;
    } else if (a < 0.0) {
      notice("CHECK, AEROSOL_ALBEDO=" + free_format(a));
      a = 0.0;
    }
    r.albedo[c] = a;
  }
  return r;
}

void rtsosinit(int inelastic_mode, int iex, double wavelength_um, int nrec, int natm, int nocean,
               const double* aer_amount_layer, const int* aer_type_layer,
               const double* tau_ray_layer, const double* depol_layer,
               const double* tau_gas_layer, double* tau_aer_ext_layer,
               double* tau_aer_sca_layer, RecordTable& sosi, int /*ntotal*/, int nummie,
               int maxlord, FArray<int, 1>& nscatang, FArray<double, 3>& phmx, int trunc_method,
               double& bottom_albedo, double lambertian_fraction, double chla_concentration,
               double water_temperature, double salinity, const std::array<double, 4>& land_pbrdf) {
  const int ocase = gd::ocean_case_select;
  const bool land = ocase >= -203 && ocase <= -200;
  const bool ocean = ocase >= 0 && ocase <= 3;
  if (!land && !ocean)
    fatal_stop("SCENE ASSEMBLY: UNKNOWN OCEAN_CASE_SELECT " + std::to_string(ocase) +
               " (-203 TO -200 LAND, 0 TO 3 OCEAN)");
  const bool one_slot = gd::ocean_phmx_one != 0;
  const bool cut = gd::absorption_tau_reduce_flag != 0;
  const int ndet = land ? 3 : 4;
  // The table layout the counts imply.
  const int nrec_needed = land ? natm + ndet + 1 : natm + nocean + ndet + 2;
  const int nummie_needed = land ? natm : (one_slot ? natm + 1 : natm + nocean);
  if (natm < 1 || (land && nocean != 0) || (ocean && nocean < 1) || nrec != nrec_needed ||
      nummie != nummie_needed)
    fatal_stop("SCENE ASSEMBLY: INCONSISTENT COUNTS NREC=" + std::to_string(nrec) +
               " NATM=" + std::to_string(natm) + " NOCEAN=" + std::to_string(nocean) +
               " NUMMIE=" + std::to_string(nummie) + " FOR OCEAN_CASE_SELECT " +
               std::to_string(ocase));
  if (gd::alt_lyra.size() < static_cast<std::size_t>(natm + 1))
    fatal_stop("SCENE ASSEMBLY: ALT_LYRA HOLDS " + std::to_string(gd::alt_lyra.size()) +
               " BOUNDARIES; " + std::to_string(natm + 1) + " ARE NEEDED");
  if (ocean && (!so::water_depth.allocated() || so::water_depth.lbound(1) != 0 ||
                so::water_depth.ubound(1) < nocean))
    fatal_stop("SCENE ASSEMBLY: THE OCEAN LEVEL DEPTHS WATER_DEPTH(0:" + std::to_string(nocean) +
               ") DO NOT EXIST");
  if (!st::allocated())
    fatal_stop("SCENE ASSEMBLY: THE PARTICLE-OPTICS STORE DOES NOT EXIST");

  // The sensor must lie on exactly one boundary below the top.
  int sensor_boundaries = 0;
  for (int i = 1; i <= natm; ++i)
    if (std::fabs(gd::airsensor_height - gd::alt_lyra(i + 1)) < sensor_tolerance) ++sensor_boundaries;
  if (sensor_boundaries != 1)
    fatal_stop("SCENE ASSEMBLY: THE SENSOR HEIGHT " + num(gd::airsensor_height) +
               " KM LIES ON " + std::to_string(sensor_boundaries) +
               " LAYER BOUNDARIES; EXACTLY ONE IS NEEDED");

  // Step 1: aerosol optics at the wavelength.
  const double w = 1000.0 * wavelength_um;
  const AerosolAtWavelength aer = aerosol_at_wavelength(w, gd::wv_seg_flag);
  const int E = aer.band;

  // Step 2: preparation.
  gd::absorption_tau_replace = 0.1;
  if (sosi.nrec() != nrec) sosi.resize(nrec);
  else
    for (int r = 1; r <= nrec; ++r)
      for (int c = 1; c <= 7; ++c) sosi(r, c) = 0.0;
  sosi.set_ndet(ndet);
  if (!phmx.allocated() || phmx.extent(1) != nummie || phmx.extent(2) != nang || phmx.extent(3) != 7) {
    phmx.release_if_allocated();
    phmx.allocate(Dim(nummie), Dim(nang), Dim(7));
  } else {
    phmx.fill(0.0);
  }
  if (!nscatang.allocated() || nscatang.extent(1) != nummie) {
    nscatang.release_if_allocated();
    nscatang.allocate(Dim(nummie));
  }
  if (cut || !gd::tau_reduce_atmos_preserve.allocated()) size_store(gd::tau_reduce_atmos_preserve, natm + 1);
  if (cut || !gd::tau_reduce_ocean_preserve.allocated()) size_store(gd::tau_reduce_ocean_preserve, nocean + 1);
  auto& atm_keep = gd::tau_reduce_atmos_preserve;
  auto& oce_keep = gd::tau_reduce_ocean_preserve;

  // Every slot's final angle count before the store is created.
  for (int k : {1, 3}) {
    if (k == 3 && ocase != 2) continue;
    if (st::num_scat_ang(k) < 2 || st::num_scat_ang(k) > nang)
      fatal_stop("SCENE ASSEMBLY: NUM_SCAT_ANG(" + std::to_string(k) + ") = " +
                 std::to_string(st::num_scat_ang(k)) + " IS NOT BETWEEN 2 AND " + std::to_string(nang));
  }
  for (int s = 1; s <= nummie; ++s) nscatang(s) = st::num_scat_ang(1);
  if (ocase == 2) {
    if (st::num_scat_ang(3) != st::num_scat_ang(4)) fatal_stop("CHECK NUM_SCAT_ANG");
    for (int s = natm + 1; s <= nummie; ++s) nscatang(s) = st::num_scat_ang(3);
  }
  pmt::phmx_coeff_ext_unassign_flag = 0;
  pmt::phmx_coeff_allo(maxlord, nummie, nscatang.data());

  const AerosolExpansions expansions{st::ftrunc_arsl,  st::betal_arsl, st::alphal_arsl,
                                     st::zetal_arsl,   st::deltal_arsl, st::gammal_arsl,
                                     st::epsilonl_arsl, st::coeffmie_arsl, st::numbetal};

  auto detector = [&](int row) {
    for (int c = 1; c <= 7; ++c) sosi(row, c) = 0.0;
    sosi(row, 1) = rowcode::detector;
  };
  detector(1);

  // Step 3: the atmosphere, top down.
  double A = 0.0;  // true absorption optical depth above the current layer
  int shift = 1;   // row of layer i is i + shift
  for (int i = 1; i <= natm; ++i) {
    const int W = aer_type_layer[i - 1];
    if (W < 0 || W > 2 || (W > 0 && W > st::ncomp))
      fatal_stop("SCENE ASSEMBLY: AEROSOL COMPONENT " + std::to_string(W) + where(i, wavelength_um));
    const double n = aer_amount_layer[i - 1];
    const double e = n * aer.cext[W];
    const double s = n * aer.csca[W];
    tau_aer_ext_layer[i - 1] = e;
    tau_aer_sca_layer[i - 1] = s;
    if (W > 0 && e != 0.0 && !std::isfinite(aer.albedo[W]))
      fatal_stop("SCENE ASSEMBLY: AEROSOL ALBEDO NOT FINITE FOR COMPONENT " + std::to_string(W) +
                 where(i, wavelength_um));
    const int slot = (i == 1 || e < aerosol_free) ? 1 : i;
    const double r = tau_ray_layer[i - 1];
    const double g = tau_gas_layer[i - 1];
    const double t_a = e * (1.0 - aer.albedo[W]) + g;
    const double t_s = s + r;
    const double T = t_a + t_s;
    // A layer without scattering has no matrix that matters; it takes the
    // Rayleigh one.
    const double f = t_s > 0.0 ? r / t_s : 1.0;
    if (!(T > 0.0) || !std::isfinite(T))
      fatal_stop("SCENE ASSEMBLY: OPTICAL THICKNESS " + num(T) + where(i, wavelength_um) +
                 " BETWEEN " + num(gd::alt_lyra(i)) + " AND " +
                 num(gd::alt_lyra(i + 1)) + " KM IS NOT POSITIVE");
    const double omega = t_s / T;
    const int row = i + shift;
    sosi(row, 1) = slot;
    sosi(row, 2) = T;
    sosi(row, 3) = omega;
    sosi(row, 4) = wavelength_um;
    sosi(row, 5) = water_temperature;
    sosi(row, 6) = 0.0;
    sosi(row, 7) = gd::alt_lyra(i);
    if (cut) {
      const double replace = gd::absorption_tau_replace;
      double removed = 0.0;
      if (A >= cutoff) {
        sosi(row, 2) = replace;
        removed = t_a - (1.0 - omega) * replace;
      } else if (A + t_a > cutoff) {
        const double kept = (cutoff - A) / (1.0 - omega);
        if (kept < 0.0) fatal_stop("CHECK REDUCE TAU ATMOS I");
        sosi(row, 2) = kept;
        removed = t_a - (cutoff - A);
        if (atm_keep(i) < 0.0) {
          notice(free_format(t_a) + free_format(A) + free_format(cutoff));
          fatal_stop("CHECK REDUCE TAU ATMOS II");
        }
      }
      atm_keep(i + 1) = removed;
    }
    A += t_a;

    // The matrix row of layer i (filled by layer index, whatever the slot).
    copy_angles_of_component1(phmx, i, E);
    nscatang(i) = st::num_scat_ang(1);
    if (slot == 1 || std::fabs(1.0 - f) < rayleigh_only) {
      rayphmxassign(phmx, nscatang, i, depol_layer[i - 1]);
      raycoeffassign(slot, maxlord);
    } else {
      const int rows = std::min<int>(st::num_scat_ang(1), static_cast<int>(st::phmxmie_arsl.extent(3)));
      for (int k = 1; k <= rows; ++k)
        for (int c = 1; c <= 6; ++c) phmx(i, k, c + 1) = st::phmxmie_arsl(W, E, k, c);
      phmxmixing(phmx, nscatang, i, f, depol_layer[i - 1]);
      coeffmixing(slot, maxlord, E, W, f, expansions);
    }

    if (std::fabs(gd::airsensor_height - gd::alt_lyra(i + 1)) < sensor_tolerance) {
      detector(row + 1);
      ++shift;
    }
  }
  if (cut)
    for (int k = 2; k <= natm + 1; ++k) atm_keep(k) += atm_keep(k - 1);
  detector(natm + 3);

  // Step 4: the bottom or the sea surface.
  const int rb = natm + 4;
  switch (ocase) {
    case -203:
      gd::nmbreinput = 1.5;
      gd::nmbiminput = 0.0;
      sosi(rb, 1) = rowcode::rossli_bottom;
      sosi(rb, 2) = land_value(gd::fiso_input, w);
      sosi(rb, 3) = land_value(gd::fvol_input, w);
      sosi(rb, 4) = land_value(gd::fgeo_input, w);
      sosi(rb, 5) = land_value(gd::bpol_input, w);
      sosi(rb, 6) = 1.5;
      pmt::phmx_assign(nummie, nscatang.data(), phmx);
      return;
    case -202: {
      const double a = land_value(gd::fiso_input, w);
      bottom_albedo = a;
      sosi(rb, 1) = rowcode::snow_bottom;
      sosi(rb, 2) = a;
      pmt::phmx_assign(nummie, nscatang.data(), phmx);
      return;
    }
    case -201:
      sosi(rb, 1) = rowcode::pbrdf_bottom;
      for (int c = 0; c < 4; ++c) sosi(rb, c + 2) = land_pbrdf[static_cast<std::size_t>(c)];
      sosi(rb, 6) = gd::nmbreinput;
      sosi(rb, 7) = gd::nmbiminput;
      pmt::phmx_assign(nummie, nscatang.data(), phmx);
      return;
    case -200: {
      const double a = land_value(gd::fiso_input, w);
      bottom_albedo = a;
      sosi(rb, 1) = rowcode::lambertian_bottom;
      sosi(rb, 2) = a;
      sosi(rb, 3) = lambertian_fraction;
      sosi(rb, 4) = gd::nmbreinput;
      sosi(rb, 5) = gd::nmbiminput;
      pmt::phmx_assign(nummie, nscatang.data(), phmx);
      return;
    }
    default:
      break;
  }
  double n_w = 0.0;
  water_refractive_index(w, water_temperature, salinity, n_w);
  sosi(rb, 1) = rowcode::air_sea_interface;
  sosi(rb, 2) = gd::wndspd;
  sosi(rb, 3) = n_w;
  sosi(rb, 5) = gd::sunglint_input != 0 ? 0.0 : 1.0;
  detector(natm + 5);

  // Step 5: the ocean layers and the level stores.
  const bool inelastic = inelastic_mode > 0;
  const bool excitation = inelastic_mode == 3 || inelastic_mode == 6;
  if (inelastic) so::tau_inelastic_agd.fill(0.0);
  if (ocase == 0) gd::absorption_tau_replace = 1e-12;
  double a_n = 0.0, b_n = 0.0, beta_n = 0.0;
  if (so::chla_vertical_profile.allocated()) so::chla_vertical_profile.fill(-999.0);
  const SeaWaterConfig cfg = sea_water_config();
  double albedo_bottom = 0.0;
  for (int i = 1; i <= nocean + 1; ++i) {
    double chl = 0.0;
    chlaprofile(so::water_depth(i - 1), chla_concentration, gd::chla_homogeneity, chl);
    if (so::chla_vertical_profile.allocated()) so::chla_vertical_profile(i) = chl;
    SeaWaterIop iop;
    hydrsl_para_init(cfg, wavelength_um, chl, water_temperature, salinity, iop);
    if (ocase == 2 && i == 1) {
      const MineralOptics m = store_mineral_optics(gd::sediment_index_refraction);
      nap_para_init(wavelength_um, gd::sediment_concentration, gd::sediment_spectral_slope, m, a_n,
                    b_n, beta_n);
    }
    const double a = iop.aw + iop.ap + iop.ag + a_n;
    const double b = iop.bw + iop.bp + b_n;
    const double bb = 0.5 * iop.bw + iop.bbp + beta_n * b_n;
    const double c = a + b;
    if (ocase >= 1) albedo_bottom = 0.33 * bb / (bb + a);
    if (i == nocean + 1) {
      if (inelastic) so::ext_coeff_inelastic_em(i) = c;
      if (excitation) {
        so::absorb_coeff_cdom_ex(iex, i) = iop.ag;
        so::absorb_coeff_chla_ex(iex, i) = iop.ap;
      }
      break;
    }
    const double dz = so::water_depth(i) - so::water_depth(i - 1);
    if (!(dz > 0.0) || !(c > 0.0))
      fatal_stop("SCENE ASSEMBLY: OCEAN LAYER " + std::to_string(i) + " AT " +
                 num(wavelength_um) + " UM BETWEEN " + num(so::water_depth(i - 1)) +
                 " AND " + num(so::water_depth(i)) + " M HAS EXTINCTION " + num(c) +
                 "; ITS OPTICAL THICKNESS IS NOT POSITIVE");
    const int slot = one_slot ? natm + 1 : natm + i;
    const int row = natm + 5 + i;
    sosi(row, 1) = slot;
    sosi(row, 2) = c * dz;
    sosi(row, 3) = ocase == 0 ? 0.0 : b / c;
    sosi(row, 4) = wavelength_um;
    sosi(row, 5) = water_temperature;
    sosi(row, 6) = inelastic_mode;
    if (cut) {
      const double replace = gd::absorption_tau_replace;
      double dz_kept = dz;
      if (A >= cutoff) {
        // A layer thinner than the replacement keeps its thickness.
        if (c * dz >= replace) {
          sosi(row, 2) = replace;
          dz_kept = replace / c;
        }
      } else if (A + a * dz > cutoff) {
        dz_kept = (cutoff - A) / a;
        if (dz_kept < 0.0) fatal_stop("WARNING, CHECK LAYER_DEPTH_TMP");
        sosi(row, 2) = c * dz_kept;
      }
      const double removed = a * (dz - dz_kept);
      if (removed < 0.0) {
        notice(free_format(A) + free_format(a * dz) + free_format(cutoff) +
               free_format(a));
        notice(free_format(dz) + free_format(dz_kept) + free_format(a) +
               free_format(removed));
        fatal_stop("MAIN_KIRO_Simulator CHECK OCEAN_TAU_TMP");
      }
      oce_keep(i + 1) = oce_keep(i) + removed;
    }
    A += a * dz;
    if (inelastic) {
      so::ext_coeff_inelastic_em(i) = c;
      so::tau_inelastic_agd(i + 1) = so::tau_inelastic_agd(i) + sosi(row, 2);
      so::scatt_coeff_raman_ex = iop.bR;
      if (excitation) {
        so::absorb_coeff_cdom_ex(iex, i) = iop.ag;
        so::absorb_coeff_chla_ex(iex, i) = iop.ap;
      }
    }
    if (i == 1 || !one_slot) {
      const int S = natm + i;
      if (ocase == 0 || ocase == 1 || ocase == 3) {
        nscatang(S) = st::num_scat_ang(1);
        copy_angles_of_component1(phmx, S, E);
        if (ocase == 0)
          rayphmxassign(phmx, nscatang, S, water_depolarisation);
        else
          hydrsl_phmx_assign(chl, iop.Bp, iop.bw, iop.bp, natm, phmx, nscatang, i);
      } else {
        const double q = iop.bp + b_n > 0.0 ? iop.bp / (iop.bp + b_n) : 0.0;
        nscatang(S) = st::num_scat_ang(3);
        const int rows =
            std::min<int>(st::num_scat_ang(3), static_cast<int>(st::phmxmie_plankton_kiro.extent(2)));
        for (int k = 1; k <= rows; ++k) {
          phmx(S, k, 1) = st::phmxmie_plankton_kiro(E, k, 0);
          for (int col = 1; col <= 6; ++col)
            phmx(S, k, col + 1) = (1.0 - q) * st::phmxmie_mineral_kiro(E, k, col) +
                                  q * st::phmxmie_plankton_kiro(E, k, col);
        }
        phmxmixing(phmx, nscatang, S, iop.bw / (b_n + iop.bp + iop.bw), water_depolarisation);
      }
      particle_setup::phmx_expansion_singlelayer(maxlord, trunc_method, nummie, nscatang.data(),
                                                 phmx, slot);
    }
  }
  if (cut)
    for (int k = 1; k <= nocean + 1; ++k) oce_keep(k) += atm_keep(natm + 1);
  bottom_albedo = ocase == 0 ? 0.0 : albedo_bottom;
  const int rf = natm + nocean + 6;
  sosi(rf, 1) = rowcode::lambertian_bottom;
  sosi(rf, 2) = bottom_albedo;
  sosi(rf, 3) = lambertian_fraction;
  sosi(rf, 4) = gd::nmbreinput;
  sosi(rf, 5) = gd::nmbiminput;
  pmt::phmx_assign(nummie, nscatang.data(), phmx);
}

}  // namespace vrt
