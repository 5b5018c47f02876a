// Empirical reflection law of a snow bottom and its tables.
//
// The snow bottom reflects unpolarised light: M(1,1) = A N |mu_i|, with A
// the bottom albedo and N an anisotropy factor expanded in empirical
// orthogonal functions (EOFs) of view zenith and relative azimuth, whose
// regression coefficients depend on the sun zenith, the wavelength and the
// spectral snow albedo. Six regression groups, A to F, are chosen by
// wavelength and sun zenith. The tables come from seven text files in the
// snow data directory, are read once and live for the whole process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>

#include "foundation/farray.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"

namespace snowbrdf {

using vrt::FArray;

// Snow data directory, set by the run driver from the run's configuration
// before the first solver call.
inline std::filesystem::path snow_brdf_path;

// The directory of the snow tables below the auxiliary-data directory.
std::filesystem::path snow_brdf_dir(const std::filesystem::path& aux_dir);

// The seven tables of that directory, which SnowTables reads.
inline constexpr const char* snow_table_files[7] = {"albedo.txt", "eof_A.txt", "eof_B.txt",
                                                    "eof_C.txt",  "eof_D.txt", "eof_E.txt",
                                                    "eof_F.txt"};

inline constexpr int n_snow_wavelengths = 83;
inline constexpr int n_snow_azimuths = 48;

// The snow tables: the seven files of one snow data directory, read once
// and then only read (by any number of threads at a time).
struct SnowTables {
  // Reads albedo.txt and eof_A.txt to eof_F.txt from dir (trailing blanks
  // of its name ignored) and builds the grid axes. Every file is checked: a
  // missing file, a short file or line, a value that is not a finite
  // number, and tables whose angles do not agree (one view zenith per block
  // of 48 azimuths; A to D on the same zeniths, ascending inside (0, 90); E
  // on the first four, F on the last three of them; every table on the same
  // azimuths, ascending over [0, 360) from 0; wavelengths ascending) stop
  // the run with a message naming the file and the line.
  explicit SnowTables(const std::filesystem::path& dir);
  SnowTables(const SnowTables&) = delete;
  SnowTables& operator=(const SnowTables&) = delete;

  // Spectral snow albedo (83).
  FArray<double, 1> wave_snowbrdf_nm{"wave_snowbrdf_nm"}, snow_albedo{"snow_albedo"};
  // View zeniths (degrees) of groups A to D (6), E (4) and F (3), and the
  // relative azimuths (degrees) of every table (48).
  FArray<double, 1> thetav_abcd{"thetav_abcd"}, thetav_e{"thetav_e"}, thetav_f{"thetav_f"};
  FArray<double, 1> phiv_snow{"phiv_snow"};
  // EOFs indexed (view zenith, azimuth).
  FArray<double, 2> eof1_a{"eof1_a"}, eof2_a{"eof2_a"}, eof1_b{"eof1_b"}, eof2_b{"eof2_b"},
      eof1_c{"eof1_c"}, eof2_c{"eof2_c"};
  FArray<double, 2> eof1_d{"eof1_d"}, eof2_d{"eof2_d"}, eof3_d{"eof3_d"};
  FArray<double, 2> eof1_e{"eof1_e"};
  FArray<double, 2> eof1_f{"eof1_f"}, eof2_f{"eof2_f"};
  // Axes of the anisotropy grid (radians): view zeniths 0, the six A-D
  // zeniths, 90 degrees (8); azimuths 360 - file azimuth, then 0 (49).
  FArray<double, 1> thetav_grid{"thetav_grid"}, phiv_grid{"phiv_grid"};

  // Whether the warning of an albedo asked beyond the table's wavelengths
  // has been given: it is given once for the tables, later asks take the
  // end value silently.
  mutable std::atomic<bool> albedo_warned{false};
};

// The anisotropy factor N on the grid of the tables (8 view zeniths x 49
// azimuths, the zenith fastest) for one sun cosine and wavelength, and the
// snow albedo there: the working grid of one caller, kept and reused while
// the sun cosine and the wavelength stay the same.
struct SnowGrid {
  static constexpr int nzen = 8, nazi = n_snow_azimuths + 1;
  std::array<double, static_cast<std::size_t>(nzen) * nazi> snowbrdf_grid{};
  static std::size_t at(int t, int p) {
    return static_cast<std::size_t>(t - 1) + static_cast<std::size_t>(nzen) * (p - 1);
  }
  double& operator()(int t, int p) { return snowbrdf_grid[at(t, p)]; }
  double operator()(int t, int p) const { return snowbrdf_grid[at(t, p)]; }
  // The (|mu_s|, lambda_nm) the grid holds, when valid, and its albedo.
  bool valid = false;
  double amu = 0.0;
  double lambda_nm = 0.0;
  double albedo = 0.0;
};

// The tables of the directory snow_brdf_path names, read at the first ask
// and kept for the process (a store of the tables by directory, guarded by
// its lock): every later ask for the same directory returns the same
// tables. An empty directory name stops with "ERROR: SNOW BRDF DATA
// DIRECTORY IS NOT SET"; a table that cannot be read stops as SnowTables
// does, and nothing is kept.
const SnowTables& snow_tables();
// Whether the store holds the tables of dir.
bool snow_tables_read(const std::filesystem::path& dir);

// Regression coefficients c and scales s of one EOF group ('A' to 'F') at
// the cosine mu (sign ignored), the wavelength lambda_nm and the snow albedo;
// entries a group does not use, and every entry for another letter, are 0.
void snow_brdf_v_cal(double mu, double lambda_nm, char group, std::array<double, 3>& c,
                     std::array<double, 3>& s, double albedo);

// Fills grid for the sun cosine mu_s (sign ignored) and the wavelength
// lambda_nm from the tables, and returns the snow albedo at lambda_nm. A
// grid that holds these (|mu_s|, lambda_nm) already is kept as it is.
void snow_brdf_grid_cal(const SnowTables& tables, SnowGrid& grid, double mu_s, double lambda_nm,
                        double& albedo);

// Reflection matrix (reflectance factor times |mu_i|) of the snow bottom of
// albedo a at the wavelength lambda_um (micrometres), for the incident
// direction (mu_i, phi_i) and the reflected direction (mu_r, phi_r), with
// grid the caller's working grid. Wavelengths outside 300 to 2500 nm stop
// with "LAMBDA_NM VALUE OUT OF BOUND"; an anisotropy factor beyond 40 in
// magnitude, or not a number, prints its diagnostics and stops.
void pbrdm_snow(const SnowTables& tables, SnowGrid& grid, double lambda_um, double mu_i,
                double phi_i, double mu_r, double phi_r, vrt::Matrix44& m, double a);

// Empties the store of tables and clears snow_brdf_path (for tests, between
// fixtures, when no tables of the store are in use; called by reset()).
void reset_tables();

// Switches the snow bottom off (fsnowbrdf) and resets the tables.
void reset();

}  // namespace snowbrdf
