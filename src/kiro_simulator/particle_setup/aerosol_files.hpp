// The two aerosol optics files: per component an HDF5 file with the
// per-band cross sections and refractive indices of the instrument band set
// in three band sets (291 ZUL bands from band 1, 50 MELU bands from band 292,
// 4 TAVO2 bands from band 342), the microphysics of a fine, a coarse and a
// non-spherical mode, and the phase matrix on the file's scattering angles.
//
// Every dataset lies in the root group; floats are widened to double.
// Every dataset's rank and extent is checked before it is read (a single
// value may be a scalar or a one-element dataset); a missing file or
// dataset, a wrong shape or a failed read stops naming file and dataset.
// The HDF5 library stays open until the process ends.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "particle_setup/mie_phmx_kiro.hpp"

namespace vrt::particle_setup {

// Microphysics of the run's aerosol, as the result file reports it. The
// per-component, per-band values are stored component-fastest: element
// (k, b) at index (b - 1) * 2 + (k - 1).
struct AerosolMicrophysics {
  double rf[2] = {}, rc[2] = {}, vf[2] = {}, vc[2] = {}, ndf[2] = {}, ndc[2] = {};
  std::vector<double> mrf, mif, mrc, mic;  // 2 x nwl
  double ndd = 0.0, rd = 0.0, vd = 0.0;
  std::vector<double> mrd, mid;  // nwl
  void resize(int nwl);
  double& at(std::vector<double>& v, int k, int b) {
    return v[static_cast<std::size_t>(b - 1) * 2 + static_cast<std::size_t>(k - 1)];
  }
};

// The file name as the input line holds it, without its trailing blanks.
std::string aerosol_file_path(const std::string& line);

// NUM_SCAT_ANG of one aerosol optics file, with the checks of the reader
// (at most 4200, at least 3).
int aerosol_file_angle_count(const std::string& file);

// Reads the ncomp files (file i into component i) into the particle-optics
// store st and the microphysics, then expands P11 of every component in
// Legendre moments for the bands of the run's band segment. The band
// centres (nm) are the instrument band set's. Stops:
//   "ERROR, NANGMIE_LOCAL>NUMMIEANGMAX"     NUM_SCAT_ANG above 4200
//   a last wavelength of a band set off by more than 1e-4 nm: the lines
//   "WAVELENGTH READ IN FROM AEROSOL FILE IS" and "WV_BAND(...)="
//   "SCATTERING ANGLE (1) IS NOT ZERO", "LAST SCATTERING ANGLE IS NOT 180" (naming
//   the file, the dataset and the value)
//   a P11 of 0 at every angle of a band of the run's segment
// and for the defects a file can have (missing file or dataset, wrong
// shape, a stored type of the other numeric class, fewer than 3 angles,
// angles that do not ascend, the two files' angle grids differing) with a
// message naming the file and the dataset, and for a bad value with its
// index too: a NaN or an infinity in any dataset, a negative extinction, a
// scattering cross section below 0 or above the band's extinction (by more
// than 1e-6 of it, the rounding of two 4-byte values), a negative P11.
//
// centre_sources names, per band set (ZUL, MELU, TAVO), where its band
// centres come from (an instrument's response file); the stops that compare
// the files' wavelengths with the centres name it too (empty: not named).
void phmxmie_kiro_readin(ParticleStore& st, const std::vector<std::string>& file_names,
                         int ncomp, std::span<const double> wv_band_nm,
                         AerosolMicrophysics& micro, int wv_seg_flag,
                         const std::array<std::string, 3>& centre_sources = {});

}  // namespace vrt::particle_setup
