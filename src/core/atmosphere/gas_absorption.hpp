// Ozone and NO2 cross sections, O2-O2 collision bands, and the assembly of
// the gas absorption coefficients of every profile level on the line-by-line
// grid.
//
// O3 and NO2 absorb through cross sections given at each tabulated
// wavelength as a quadratic fit in temperature about 273.15 K (two text
// tables); O2-O2 absorbs in nine built-in Gaussian bands, added to the O2
// coefficient. The assembly fills the per-gas coefficient arrays of a
// GasAbsorption and their sum, gas by gas, from the tables of gas_tables.hpp
// and these.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "atmosphere/atmosphere_profile.hpp"
#include "foundation/farray.hpp"

namespace ozone_abs_data {
// The O3 cross-section table, ascending or descending as the file's records
// reversed give it; the record count comes from the file.
struct OzoneTable {
  std::vector<double> wv_ozone_abs_lut;  // nm
  std::vector<double> c0_array_ozone;    // 1e-20 cm^2
  std::vector<double> c1_array_ozone;    // 1e-20 cm^2 per K
  std::vector<double> c2_array_ozone;    // 1e-20 cm^2 per K^2
  double temref_ozone_lut = 0.0;         // K, set by the reader
};
inline constexpr std::array<double, 2> wavelength_range_ozone = {116.65, 850.0};
}  // namespace ozone_abs_data

namespace no2_abs_data {
// The NO2 cross-section table, in the same layout and units.
struct No2Table {
  std::vector<double> wv_no2_abs_lut;
  std::vector<double> c0_array_no2;
  std::vector<double> c1_array_no2;
  std::vector<double> c2_array_no2;
  double temref_no2_lut = 0.0;
};
inline constexpr std::array<double, 2> wavelength_range_no2 = {241.1, 759.9};
}  // namespace no2_abs_data

namespace o4_abs_data {
inline constexpr int n_bands = 9;
// Band centre (nm), full width at half maximum (nm) and peak strength
// (1e-46 cm^5 per molecule squared).
inline constexpr std::array<double, n_bands> wv_o4_abs_lut = {343.4, 360.5, 380.2, 446.7, 477.3,
                                                             532.2, 577.2, 630.0, 1065.2};
inline constexpr std::array<double, n_bands> fwhm_o4_lut = {4.2, 4.8, 4.4, 5.6, 6.2,
                                                           10.2, 11.6, 13.8, 27.3};
inline constexpr std::array<double, n_bands> crs_o4_lut = {1.2, 4.1, 2.4, 0.57, 6.3,
                                                          1.0, 11.0, 7.2, 12.0};
}  // namespace o4_abs_data

namespace vrt::gas {

// Factors of the O3 and NO2 fits (single-precision values used as doubles):
// 1e-20 cm^2 to cm^2, cm^2 to m^2.
inline constexpr double fit_unit = static_cast<double>(1e-20f);
inline constexpr double cm2_to_m2 = static_cast<double>(1e-4f);

// The gas absorption coefficients of a run: the line-by-line points
// (1-based, ascending) whose coefficients the run keeps, and the row of
// every point (index point - 1; 0 when the point is not kept): row r of the
// coefficient arrays belongs to point gas_abs_point[r - 1]. The arrays hold
// the absorption coefficients (m^-1) of the kept points (first index,
// fastest: the point's row) and the profile levels (second index). Filled
// once at start-up, then only read.
struct GasAbsorption {
  std::vector<int> gas_abs_point;
  std::vector<int> gas_abs_row;
  vrt::FArray<double, 2> gas_abs_coeff_h2o{"gas_abs_coeff_h2o"};
  vrt::FArray<double, 2> gas_abs_coeff_co2{"gas_abs_coeff_co2"};
  vrt::FArray<double, 2> gas_abs_coeff_ch4{"gas_abs_coeff_ch4"};
  vrt::FArray<double, 2> gas_abs_coeff_o2{"gas_abs_coeff_o2"};  // lines plus O2-O2
  vrt::FArray<double, 2> gas_abs_coeff_o3{"gas_abs_coeff_o3"};
  vrt::FArray<double, 2> gas_abs_coeff_no2{"gas_abs_coeff_no2"};
  vrt::FArray<double, 2> gas_abs_coeff{"gas_abs_coeff"};  // sum of the six
};

// Read "<atmos_dir>/O3/Ozone_abs_x_wTemperatureFit.dat" and
// "<atmos_dir>/NO2/crs_NO2_UBremen_cf.dat" (10 header lines, then records of
// wavelength, c0, c1, c2, stored in reverse order) into t; a "00000"
// directory is resolved from working_dir's fallback file. Fewer than two
// records or wavelengths that are not strictly monotonic stop the run naming
// the file.
void ozone_abs_readin(ozone_abs_data::OzoneTable& t,
                      const atmos_configuration_directory::AtmosDirectory& dir,
                      const std::filesystem::path& working_dir = ".");
void no2_abs_readin(no2_abs_data::No2Table& t,
                    const atmos_configuration_directory::AtmosDirectory& dir,
                    const std::filesystem::path& working_dir = ".");

// Add the O3 (from table t), NO2 (from table t) or O2-O2 absorption
// coefficient to k(nwv, npgrid) (point fastest, m^-1); p is not used, temp
// is not used by o4_abs_search, vmr is the gas's (O2's for O2-O2) mixing
// ratio.
void ozone_abs_search(const ozone_abs_data::OzoneTable& t, int npgrid, int nwv, const double* wv,
                      const double* p, const double* temp, const double* n_air, const double* vmr,
                      double* k);
void no2_abs_search(const no2_abs_data::No2Table& t, int npgrid, int nwv, const double* wv,
                    const double* p, const double* temp, const double* n_air, const double* vmr,
                    double* k);
void o4_abs_search(int npgrid, int nwv, const double* wv, const double* p, const double* temp,
                   const double* n_air, const double* vmr, double* k);

// Creates the seven coefficient arrays of g (zero) with a row for each of
// the listed points of a grid of nwv points (1-based, strictly ascending)
// and npgrid levels, or for every point of the grid; and releases them. A
// point list that is not strictly ascending within 1..nwv stops.
void gas_abs_coeff_allo(GasAbsorption& g, const std::vector<int>& points, int nwv, int npgrid);
void gas_abs_coeff_allo(GasAbsorption& g, int nwv, int npgrid);
void gas_abs_coeff_deallo(GasAbsorption& g);

// Fills the seven coefficient arrays of g at the kept points of the
// line-by-line grid wv(1..nwv) and the levels of the profile ap, one gas at
// a time from the tables under dir (each gas's table is read, searched and
// released before the next gas is read). A point's coefficients depend on
// its own wavelength only, so they are those of a search over the whole
// grid. working_dir holds the gas-table directory fallback file.
void abs_coeff_init(GasAbsorption& g, const atmosphere_profile::AtmosphereProfile& ap,
                    const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir = ".");

// The run-configuration values of the atmosphere and gas set-up.
struct AtmosphereSettings {
  std::string atmos_dir = "00000";        // gas-table directory ("00000": fallback file)
  std::string profile_file_name;          // under <atmos_dir>/atmmod/
  double pressure_surface_mb = 1013.25;   // surface pressure, mb
  double ozone_column = 0.0;              // DU
  double h2o_column = 0.0;                // cm of precipitable water
  double no2_column = 0.0;                // DU
  bool gas_abs_flag = false;              // fill the absorption coefficients
  std::filesystem::path working_dir = ".";  // holds the fallback file
};

// What the atmosphere chain of a start-up leaves: the resolved gas-table
// directory, the profile and the gas absorption coefficients, filled once
// and then only read.
struct AtmosphereStore {
  atmos_configuration_directory::AtmosDirectory directory;
  atmosphere_profile::AtmosphereProfile profile;
  GasAbsorption absorption;
};

// The start-up's atmosphere chain into store (whose profile and arrays must
// not exist yet): the directory, the profile, the surface level, the three
// column rescalings and, with gas absorption on, the coefficient arrays and
// their timed assembly ("ABS_COEFF_INIT elapsed time ="). Returns the surface
// pressure in Pa.
double atmosphere_gas_setup(const AtmosphereSettings& settings, int nwv, const double* wv,
                            AtmosphereStore& store);

}  // namespace vrt::gas
