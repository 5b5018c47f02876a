// The particle-optics set-up of a run: the store, the two aerosol
// components from the built-in aerosol model by Mie theory or from the two
// aerosol optics files, the phytoplankton and mineral particles of ocean
// case 2, and the truncated expansions of the aerosol phase matrices.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "particle_setup/aerosol_files.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"

namespace vrt::particle_setup {

// The run-configuration values the set-up reads (input-file values).
struct ParticleRunConfig {
  int iaerosol = 1;            // aerosol model code; below -1: the aerosol optics files
  double rh_simu = 0.3;        // relative humidity (fraction)
  int ocean_case_select = 1;   // 2 adds the phytoplankton and mineral particles
  int wv_seg_flag = 0;         // band segment of the run
  double wv_kiro_ref = 550.0;  // reference wavelength of the aerosol optical depth (nm)
  double phytoplankton_index_refraction = 1.05;
  double phytoplankton_spectral_slope = 4.0;
  double sediment_index_refraction = 1.16;
  double sediment_spectral_slope = 4.0;
  std::vector<std::string> aerosol_file_name;  // two input lines, one per component
  // Where the band centres of the files' three band sets (ZUL, MELU, TAVO)
  // come from, named by the stops that compare the files with them.
  std::array<std::string, 3> band_centre_sources;
  // Highest expansion order the run truncates to (the store's truncated
  // series are sized to it).
  int max_order = 2000;
};

// Fills the particle-optics store st (creating it with 2 components and one
// band per centre) and returns the aerosol microphysics of the run; aero_fmf
// is replaced by the model's fraction for codes 11 to 20. nwl must equal the
// number of band centres (nm), else the run stops with "CHECK NWV_PHMX"
// before anything is created.
void particle_phmx_assign(ParticleStore& st, int nwl, std::span<const double> wv_band_nm,
                          double& aero_fmf, const ParticleRunConfig& config,
                          AerosolMicrophysics& micro);

// The whole start-up step: particle_phmx_assign, then the truncation of the
// aerosol matrices at order L with method deltam over the run's bands, and
// the line "Particle_PHMX_Assign elapsed time =" with the wall seconds.
void particle_optics_setup(ParticleStore& st, int nwl, std::span<const double> wv_band_nm,
                           double& aero_fmf, const ParticleRunConfig& config, int L, int deltam,
                           AerosolMicrophysics& micro);

}  // namespace vrt::particle_setup
