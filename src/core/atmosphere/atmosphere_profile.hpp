// The atmosphere of the scene on its profile levels, and the gas-table
// directory setting.
//
// A 50-level profile file (altitude, pressure, temperature and the number
// densities of air, O3, O2, H2O, CO2 and NO2) and a 50-level CH4 mixing-ratio
// file are read from the "atmmod" subdirectory of the gas-table directory and
// converted to SI units and mixing ratios; the column is cut at the scene's
// surface pressure, where a surface level is inserted (at most 51 levels, top
// first, altitudes above the surface), and the O3, H2O and NO2 profiles are
// rescaled to the requested columns.
//
// The reader checks every level of both files as it reads it: temperature,
// pressure and air density above 0, the air density within a factor of 2
// of the ideal gas's p / (k T) at the level's pressure and temperature,
// every gas density (and the CH4 mixing ratio) not below 0 and not above
// the air density (no gas is more than the whole air), and the levels from
// the top of the atmosphere down, the altitude falling and the pressure
// rising strictly from each level to the next; a value that breaks a rule
// stops the run naming the file, the line and the column. A profile whose
// O3, H2O or NO2 column is 0 cannot be rescaled to a column above 0: the
// stop names the profile file.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "foundation/farray.hpp"

namespace atmos_configuration_directory {

// The gas-table directory of a run. The start-up sets it from the input and
// resolves it once; the readers then only read it.
struct AtmosDirectory {
  // The directory; "00000" asks for the one-line fallback file
  // "gas_absorption_coeff_dir" of the working directory. Trailing blanks are
  // ignored.
  std::string atmos_dir = "00000";

  // Replaces a "00000" setting by the directory named on the first line of
  // "gas_absorption_coeff_dir" in working_dir (at most once: afterwards the
  // setting no longer reads "00000"). A missing or empty fallback file stops
  // the run naming it.
  void atmos_dir_readin(const std::filesystem::path& working_dir = ".");

  // This setting with a "00000" resolved from working_dir as
  // atmos_dir_readin does it (a resolved setting is returned as it is).
  AtmosDirectory resolved(const std::filesystem::path& working_dir = ".") const;

  // The setting with trailing blanks removed.
  std::string trimmed_atmos_dir() const;

  // A path under the gas-table directory: the directory, then each part,
  // joined with "/" (a part never replaces what comes before it, and nothing
  // is cut).
  std::filesystem::path gas_table_path(const std::string& subdirectory, const std::string& file) const;
};

}  // namespace atmos_configuration_directory

namespace atmosphere_profile {

using vrt::FArray;

// Number of levels of the profile files.
inline constexpr int n_file_levels = 50;

// The atmosphere of a run: the levels of the profile files as read, and the
// profile levels of the scene made from them. Filled once at start-up (read,
// cut at the surface pressure, rescaled to the requested columns), then
// only read.
struct AtmosphereProfile {
  // The file levels, element 0 = level 1 = top of the atmosphere.
  std::array<double, n_file_levels> z_field_ap{};             // km
  std::array<double, n_file_levels> pressure_ap{};            // Pa
  std::array<double, n_file_levels> t_field_ap{};             // K
  std::array<double, n_file_levels> numden_total_field_ap{};  // m^-3
  std::array<double, n_file_levels> vmr_ozone_field_ap{};
  std::array<double, n_file_levels> vmr_oxygen_field_ap{};
  std::array<double, n_file_levels> vmr_h2o_field_ap{};
  std::array<double, n_file_levels> vmr_co2_field_ap{};
  std::array<double, n_file_levels> vmr_no2_field_ap{};
  std::array<double, n_file_levels> vmr_ch4_field_ap{};

  // The profile file read (named by the stops of the rescaling).
  std::filesystem::path profile_path;
  // The profile levels of the scene (1..npgrid, 1 = top, npgrid = surface).
  int npgrid = 0;
  FArray<double, 1> p_grid{"p_grid"};                          // Pa
  FArray<double, 1> z_field{"z_field"};                        // km above the surface
  FArray<double, 1> tem_field{"tem_field"};                    // K
  FArray<double, 1> numden_total_field{"numden_total_field"};  // m^-3
  FArray<double, 1> vmr_ozone_field{"vmr_ozone_field"};
  FArray<double, 1> vmr_oxygen_field{"vmr_oxygen_field"};
  FArray<double, 1> vmr_h2o_field{"vmr_h2o_field"};
  FArray<double, 1> vmr_co2_field{"vmr_co2_field"};
  FArray<double, 1> vmr_no2_field{"vmr_no2_field"};
  FArray<double, 1> vmr_ch4_field{"vmr_ch4_field"};
};

// Constants of the profile, single-precision values used as doubles.
inline constexpr double avogadro = static_cast<double>(6.022e23f);
inline constexpr double gravity = static_cast<double>(9.80665f);
inline constexpr double molar_mass_dry_air = static_cast<double>(28.9647f);       // g/mol
inline constexpr double molar_mass_water_surface = static_cast<double>(18.01528f);  // g/mol
inline constexpr double molar_mass_water_column = static_cast<double>(18.016f);     // g/mol
inline constexpr double dobson_unit = static_cast<double>(2.6867e20f);             // m^-2
inline constexpr double pressure_tolerance = static_cast<double>(1e-6f);           // Pa

// Reads "<atmos_dir>/atmmod/<profile_file_name>" and
// "<atmos_dir>/atmmod/afglus_ch4_vmr.dat" into the file-level arrays of ap
// and sets its profile_path. A "00000" directory is resolved from the
// working directory's fallback file.
void atmosphere_profile_readin(AtmosphereProfile& ap,
                               const atmos_configuration_directory::AtmosDirectory& dir,
                               const std::string& profile_file_name,
                               const std::filesystem::path& working_dir = ".");

// Cuts the column at the surface pressure (mb on entry, Pa on return) and
// inserts the surface level; creates and fills the level arrays and npgrid.
// A surface pressure that is not finite, not positive, or that leaves fewer
// than two levels stops the run.
void surface_pressure_rescale(AtmosphereProfile& ap, double& pressure_surface);

// Rescales the O3 mixing ratios to ozone_column (DU) and the H2O mixing
// ratios to h2o_column (cm of precipitable water).
void gas_column_rescale(AtmosphereProfile& ap, double ozone_column, double h2o_column);

// Rescales the NO2 mixing ratios to no2_column (DU).
void no2_column_rescale(AtmosphereProfile& ap, double no2_column);

// Releases the level arrays.
void deallo_atmosprf(AtmosphereProfile& ap);

}  // namespace atmosphere_profile
