// Absorption of pure water from the tables of the auxiliary data directory:
// a visible table that serves up to 550 nm, a long table that serves above
// 550 nm, and two further tables that are read and serve no computation.
//
// Each table has a fixed number of header lines and then one record per
// line (wavelength in nm first, coefficients in m-1; values after the ones
// read are ignored). The record count comes from the file; the wavelengths
// must rise strictly, the coefficients must not be negative, and a table
// must have at least three records for the quadratic interpolation that
// reads it.
#pragma once

#include <filesystem>

#include "foundation/farray.hpp"

namespace vrt {

// The pure-water tables of a run: read once at start-up by its owner (the
// run's start-up), then only read.
struct PureWaterTables {
  // "/water_coef.txt": wavelength, absorption, scattering.
  FArray<double, 1> wv_pf_lut{"wv_pf_lut"};
  FArray<double, 1> aw_pf_lut{"aw_pf_lut"};
  FArray<double, 1> bw_pf_lut{"bw_pf_lut"};
  // "/aw_seawater.txt": wavelength, absorption.
  FArray<double, 1> wv_aw_lee_lut{"wv_aw_lee_lut"};
  FArray<double, 1> aw_lee_lut{"aw_lee_lut"};
  // "/mason_2015.txt": wavelength, absorption (a third value is discarded).
  FArray<double, 1> wv_aw_mcf_lut{"wv_aw_mcf_lut"};
  FArray<double, 1> aw_mcf_lut{"aw_mcf_lut"};
  // "/aw_proctol_IOCCG2018.txt": wavelength, absorption.
  FArray<double, 1> wv_aw_ioccg_lut{"wv_aw_ioccg_lut"};
  FArray<double, 1> aw_ioccg_lut{"aw_ioccg_lut"};
};

// The two tables that serve the absorption of pure water: the long one
// above 550 nm, the visible one up to and including 550 nm.
inline constexpr const char* water_coef_file = "water_coef.txt";
inline constexpr const char* ioccg_water_file = "aw_proctol_IOCCG2018.txt";
inline constexpr double water_tables_split_nm = 550.0;

// Header lines of the four tables.
inline constexpr int water_coef_header_lines = 30;
inline constexpr int aw_seawater_header_lines = 4;
inline constexpr int mason_2015_header_lines = 10;
inline constexpr int aw_ioccg_header_lines = 13;

// The four readers, in the order the start-up calls them; aux_dir is the
// auxiliary data directory. Each creates its arrays in t (a second read
// without a release stops with the allocation message).
void water_absorption_read(PureWaterTables& t, const std::filesystem::path& aux_dir);
void water_absorption_lee_read(PureWaterTables& t, const std::filesystem::path& aux_dir);
void water_absorption_mcf_read(PureWaterTables& t, const std::filesystem::path& aux_dir);
void water_absorption_ioccg_read(PureWaterTables& t, const std::filesystem::path& aux_dir);

// Pure-water absorption (m-1) at lambda (nm): the visible table up to and
// including 550 nm, the long table above, each by quadratic local
// interpolation.
// Without both tables the run stops.
double pure_water_absorption(const PureWaterTables& t, double lambda_nm);

// Releases the tables of t that exist.
void pure_water_reset(PureWaterTables& t);

}  // namespace vrt
