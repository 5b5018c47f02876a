// Empirical reflection law of a snow bottom and its tables.
//
// The snow bottom reflects unpolarised light: M(1,1) = A N |mu_i|, with A
// the bottom albedo and N an anisotropy factor expanded in empirical
// orthogonal functions (EOFs) of view zenith and relative azimuth, whose
// regression coefficients depend on the sun zenith, the wavelength and the
// spectral snow albedo. Six regression groups, A to F, are chosen by
// wavelength and sun zenith. The tables come from seven text files in the
// snow data directory and live for the whole process.
#pragma once

#include <array>
#include <filesystem>

#include "foundation/farray.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"

namespace snowbrdf {

using vrt::FArray;

// Snow data directory, set by the run driver.
inline std::filesystem::path snow_brdf_path;

// The directory of the snow tables below the auxiliary-data directory.
std::filesystem::path snow_brdf_dir(const std::filesystem::path& aux_dir);

// The seven tables of that directory, which snow_brdf_readin reads.
inline constexpr const char* snow_table_files[7] = {"albedo.txt", "eof_A.txt", "eof_B.txt",
                                                    "eof_C.txt",  "eof_D.txt", "eof_E.txt",
                                                    "eof_F.txt"};

inline constexpr int n_snow_wavelengths = 83;
inline constexpr int n_snow_azimuths = 48;

// Spectral snow albedo (83).
inline FArray<double, 1> wave_snowbrdf_nm("wave_snowbrdf_nm"), snow_albedo("snow_albedo");
// View zeniths (degrees) of groups A to D (6), E (4) and F (3), and the
// relative azimuths (degrees) of every table (48).
inline FArray<double, 1> thetav_abcd("thetav_abcd"), thetav_e("thetav_e"), thetav_f("thetav_f");
inline FArray<double, 1> phiv_snow("phiv_snow");
// EOFs indexed (view zenith, azimuth).
inline FArray<double, 2> eof1_a("eof1_a"), eof2_a("eof2_a"), eof1_b("eof1_b"), eof2_b("eof2_b"),
    eof1_c("eof1_c"), eof2_c("eof2_c");
inline FArray<double, 2> eof1_d("eof1_d"), eof2_d("eof2_d"), eof3_d("eof3_d");
inline FArray<double, 2> eof1_e("eof1_e");
inline FArray<double, 2> eof1_f("eof1_f"), eof2_f("eof2_f");
// Anisotropy grid (radians): view zeniths 0, the six A-D zeniths, 90
// degrees; azimuths 360 - file azimuth, then 0. The grid (8 x 49) holds N
// for the last sun cosine and wavelength asked.
inline FArray<double, 1> thetav_grid("thetav_grid"), phiv_grid("phiv_grid");
inline FArray<double, 2> snowbrdf_grid("snowbrdf_grid");

// Reads albedo.txt and eof_A.txt to eof_F.txt from snow_brdf_path and
// rebuilds the grid axes. Every file is checked: a missing file, a short
// file or line, a value that is not a finite number, and tables whose
// angles do not agree (one view zenith per block of 48 azimuths; A to D on
// the same zeniths, ascending inside (0, 90); E on the first four, F on the
// last three of them; every table on the same azimuths, ascending over
// [0, 360) from 0; wavelengths ascending) stop the run with a message naming
// the file and the line.
void snow_brdf_readin();

// Regression coefficients c and scales s of one EOF group ('A' to 'F') at
// the cosine mu (sign ignored), the wavelength lambda_nm and the snow albedo;
// entries a group does not use, and every entry for another letter, are 0.
void snow_brdf_v_cal(double mu, double lambda_nm, char group, std::array<double, 3>& c,
                     std::array<double, 3>& s, double albedo);

// Fills snowbrdf_grid for the sun cosine mu_s (sign ignored) and the
// wavelength lambda_nm, and returns the snow albedo at lambda_nm. The grid of
// the last (|mu_s|, lambda_nm) is kept and reused when they are asked again.
void snow_brdf_grid_cal(double mu_s, double lambda_nm, double& albedo);

// Reflection matrix (reflectance factor times |mu_i|) of the snow bottom of
// albedo a at the wavelength lambda_um (micrometres), for the incident
// direction (mu_i, phi_i) and the reflected direction (mu_r, phi_r).
// Wavelengths outside 300 to 2500 nm stop with "LAMBDA_NM VALUE OUT OF
// BOUND"; an anisotropy factor beyond 40 in magnitude, or not a number,
// prints its diagnostics and stops.
void pbrdm_snow(double lambda_um, double mu_i, double phi_i, double mu_r, double phi_r,
                vrt::Matrix44& m, double a);

// Releases the tables and forgets the kept grid and the albedo warning (for
// tests, between fixtures; called by reset()).
void reset_tables();

// Switches the snow bottom off (fsnowbrdf) and resets the tables.
void reset();

}  // namespace snowbrdf
