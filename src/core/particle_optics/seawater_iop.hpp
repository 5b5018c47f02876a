// Inherent optical properties of sea water at one wavelength and one depth:
// pure-water absorption and scattering, the Raman scattering coefficient,
// phytoplankton and CDOM absorption, particle scattering and backscattering,
// the non-algal (sediment) particles, the refractive index, and the
// chlorophyll profile with depth.
//
// Four ocean cases: 0 pure water (interface only), 1 chlorophyll model,
// 2 chlorophyll model with phytoplankton and mineral particles of their own,
// 3 optical properties from the input parameters. Wavelengths are in
// micrometres at the entry points and nanometres inside; coefficients in
// m-1, chlorophyll in mg m-3, sediment in g m-3, depths in metres.
#pragma once

#include <filesystem>

#include "particle_optics/pure_water.hpp"

namespace vrt {

// The run configuration the sea-water optics read.
struct SeaWaterConfig {
  int ocean_case_select = 1;
  int ap_select = 1;  // 1 built-in table, 2 pico/micro shapes
  int chla_homogeneity = 0;
  double phytoplankton_spectral_slope = 0.0;  // case 2
  // Case 3.
  double adg440_case3 = 0.0;
  double sdg_case3 = 0.0;
  double bbp660_case3 = 0.0;
  double sbp_case3 = 0.0;
  double bp660_backscatteringfraction_case3 = 0.0;
  double s_bp_case3 = 0.0;
  // Where "ap_PicoMicro.txt" and "ap_UV_biosope.dat" lie.
  std::filesystem::path aux_dir;
};

// The results of hydrsl_para_init.
struct SeaWaterIop {
  double aw = 0.0;   // pure-water absorption
  double bw = 0.0;   // pure-water scattering
  double bbw = 0.0;  // pure-water backscattering
  double bR = 0.0;   // Raman scattering coefficient
  double bp = 0.0;   // particle scattering
  double bbp = 0.0;  // particle backscattering
  double Bp = 0.0;   // particle backscattering ratio
  double ap = 0.0;   // phytoplankton absorption
  double ag = 0.0;   // CDOM absorption
  double n_w = 0.0;  // real refractive index of sea water
};

// The optics of one ocean layer at wl_um (micrometres) for the chlorophyll
// chl, temperature T (deg C) and salinity S (PSU), with the run's pure-water
// tables; also returns n_w.
double hydrsl_para_init(const SeaWaterConfig& cfg, const PureWaterTables& water, double wl_um,
                        double chl, double T, double S, SeaWaterIop& iop);

// Raman scattering coefficient of water (m-1) at lambda (nm).
double raman_scattering_coefficient(double lambda_nm);

// Phytoplankton absorption from the built-in table, lambda in 400..700 nm
// (outside it the run stops); written into ap and returned.
double ap_bricaud_lut_search(double lambda_nm, double chl, double& ap);

// The mineral-particle optics of the particle-optics store that the
// non-algal particle model reads, and the instrument band centres.
struct MineralOptics {
  int nband = 0;
  const double* wv_band = nullptr;              // band centres (nm), 1..nband
  const double* cscat_mineral_band = nullptr;   // scattering cross section per band
  const double* bbfrac_mineral_band = nullptr;  // backscattering fraction per band
  double area_mineral = 0.0;                    // mean geometric cross section
  double reff_mineral = 0.0;                    // effective radius (um)
  double sediment_index_refraction = 0.0;       // real index of the particles
};

// Particle density of the mineral particles (g m-3) at the real index n:
// a linear law through the densities of the common sediment minerals.
double mineral_density(double n);

// Non-algal particle absorption a_n, scattering b_n and backscattering
// fraction beta_n at wl_um for the concentration C (g m-3) and the spectral
// slope gamma.
void nap_para_init(double wl_um, double C, double gamma, const MineralOptics& mineral,
                   double& a_n, double& b_n, double& beta_n);

// Euphotic depth (m) of the chlorophyll profile for the surface value chl0.
double euphotic_depth(double chl0);

// Chlorophyll at depth z (m) for the surface value chl0 (a uniform column
// when chl0 is below 1e-6 or homogeneity is on); written into chl and
// returned.
double chlaprofile(double z, double chl0, int homogeneity, double& chl);

// Forgets the cached phytoplankton shape files and the once-per-run notice
// (for tests, between fixtures).
void seawater_iop_reset();

}  // namespace vrt
