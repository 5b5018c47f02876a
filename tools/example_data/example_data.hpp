// The example data set: writes into one folder everything a run of the
// simulator reads, in the layout of its two directories.
//
//   <out>/aux/      the auxiliary data directory: the real solar spectra and
//                   water and phytoplankton tables (copied), and the
//                   generated instrument response files and UV phytoplankton
//                   shape
//   <out>/gas/      the gas-table directory: the real profile, CH4, O3 and
//                   NO2 tables (copied) and the generated H2O, CO2, CH4 and
//                   seven O2 look-up tables
//   <out>/aerosol/  two aerosol optics files and a non-spherical variant of
//                   the second
//   <out>/aux/SnowBRDF_Data/brdfPaperMaterial/  the snow bottom's tables
//   <out>/land/     land reflectance spectra (vegetation-like, flat, snow)
//   <out>/inputs/   an ocean and a land input file naming the folders above
//
// The generated files are synthetic but in the exact containers of the
// mission's files; their values are physically plausible (see
// data/README.md). Everything is deterministic: the same call writes the
// same bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vrt::example_data {

enum class GasTableSize {
  small,  // a few thousand wavelengths per gas, about 18 MB in all
  full,   // the mission tables' extents, about 1.6 GB (memory benchmarks)
};

struct Options {
  std::filesystem::path out;                   // the output folder (created)
  std::filesystem::path real_dir;              // data/example of the repo
  std::filesystem::path phytoplankton_table;   // data/phytoplankton_absorption_table.txt
  GasTableSize size = GasTableSize::small;
  bool chunked_xsec = false;                   // "/xsec" chunked and deflated
  bool gas_tables_only = false;                // write only the gas look-up tables
  bool progress = true;                        // one line per file on standard output
};

// Writes the whole data set.
void generate(const Options& options);

// The parts of generate, each into the folder given.
void copy_real_tables(const std::filesystem::path& real_dir, const std::filesystem::path& out, bool progress);
void write_gas_tables(const std::filesystem::path& gas_dir, const std::filesystem::path& profile_dir,
                      GasTableSize size, bool chunked, bool progress);
void write_zul_responses(const std::filesystem::path& file);
void write_melu_isrf(const std::filesystem::path& file);
void write_tavo2_csv(const std::filesystem::path& file);
void write_uv_phytoplankton(const std::filesystem::path& file, const std::filesystem::path& phytoplankton_table);
// variant 0: fine-mode component; 1: coarse spherical; 2: coarse non-spherical.
void write_aerosol_file(const std::filesystem::path& file, int variant);
void write_land_spectra(const std::filesystem::path& file, bool vegetation);
// The snow bottom's albedo.txt and eof_A.txt to eof_F.txt into dir, and the
// land spectra of a snow bottom (its albedo as fiso); synthetic, see
// snow_tables.cpp. snow_albedo: the albedo at lambda (nm) both are made of.
void write_snow_tables(const std::filesystem::path& dir);
void write_snow_spectra(const std::filesystem::path& file);
double snow_albedo(double nm);
void write_example_inputs(const std::filesystem::path& out);

// The instrument band centres (nm) the response files carry, in the fixed
// band numbering: 291 radiometer bands (blue, red, SWIR), 50 polarimeter
// bands, 4 TAVO2 bands.
std::vector<float> zul_centres();
std::vector<double> melu_centres();
std::vector<double> tavo2_centres();

// The two special radiometer bands (1-based band numbers): one whose response
// has an interior dip below the window threshold, one whose window starts on
// a sample exactly at it.
constexpr int dip_band = 150;
constexpr int threshold_band = 10;

}  // namespace vrt::example_data
