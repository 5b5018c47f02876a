// Line-by-line absorption tables of H2O, CO2, CH4 and O2.
//
// One HDF5 file per gas (seven for O2, one per band segment) tabulates the
// absorption cross section (4-byte floats, m^2 per molecule) against
// wavelength, pressure, a temperature axis of its own at every pressure node
// and, for H2O, a mixing-ratio axis of its own at every node. A search adds,
// at every profile level and at every line-by-line wavelength in the gas's
// range, the number density of the gas times the cross section interpolated
// linearly in wavelength, temperature, (mixing ratio) and pressure.
//
// The tables are large (1.6 GB in all) while the line-by-line grid touches a
// small share of their wavelength rows: the wavelength bracket of a point
// depends on its wavelength only, so the rows a search can read are known
// from the grid alone, before any cross section is read. The reader
// therefore takes the grids and the list of touched rows; the search streams
// just those rows from the file in chunk-aligned blocks, evaluates every
// point whose rows have arrived at all levels, and drops the rows again. Its
// results are those of a search over the whole table, bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "atmosphere/atmosphere_profile.hpp"

namespace vrt::gas {

// One file of a table: its rows occupy rows first_row .. first_row + rows - 1
// of the table's wavelength index (0-based).
struct TableFile {
  std::filesystem::path path;
  long first_row = 0;
  long rows = 0;
};

// The rows of the cross-section table that the searches of one line-by-line
// grid can touch, and how they are taken from the file.
struct RowPlan {
  std::vector<double> wv;          // the line-by-line grid the plan was made for
  std::vector<int> point;          // in-range grid points (0-based)
  std::vector<int> point_row;      // lower wavelength row of each (0-based, clamped)
  std::vector<long> marked;        // touched rows, ascending (0-based)
  std::vector<long> group_end;     // compact index one past the end of each group
  long longest_run = 0;
};

// The grids of one gas table as read, and its row plan.
struct GasTable {
  std::string gas;                   // "H2O", "CO2", "CH4", "O2"
  std::vector<TableFile> files;
  int nl = 0;                        // wavelengths (all files together)
  int np = 0;                        // pressure nodes
  int nv = 1;                        // mixing ratios (1 when the table has none)
  int nt = 0;                        // temperatures
  bool zero_negative = false;        // negative cross sections read as 0 (O2)
  std::vector<double> wavelength;    // nl, nm
  std::vector<double> pgrid;         // np, Pa
  std::vector<double> temref;        // np, K
  std::vector<double> tem_pert;      // nt, K
  std::vector<double> temgrid;       // np x nt, pressure fastest: temref(p) + tem_pert(t)
  std::vector<double> vmr_ref;       // np
  std::vector<double> vmr_pert;      // nv
  std::vector<double> vmrgrid;       // np x nv, pressure fastest: vmr_ref(p) x vmr_pert(v)
  RowPlan plan;
  bool ready = false;
  // Rows per group of the streamed search (a group holds whole runs of rows
  // and is closed once it holds this many), and rows per staging block when
  // the table is stored contiguously (chunked tables use whole chunks).
  long group_rows = 4096;
  long block_rows = 8192;
};

// Builds the row plan of table t for the line-by-line grid wv(1..nwv) and the
// gas's range test in_range(wavelength).
void make_row_plan(GasTable& t, int nwv, const double* wv, bool (*in_range)(double));

// The streamed search: adds the gas's absorption coefficient to k(nwv,
// npgrid) (point fastest, m^-1) at every planned point and every level.
void stream_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                   const double* temp, const double* n_air, const double* vmr, double* k);

// The two-point straight line through (xa, ya) and (xb, yb) at x, evaluated
// exactly as the project's two-point uvip3p does it (a descending pair is
// reversed first).
inline double line2(double xa, double xb, double ya, double yb, double x) {
  if (xa > xb) {
    const double tx = xa;
    xa = xb;
    xb = tx;
    const double ty = ya;
    ya = yb;
    yb = ty;
  }
  return ya + (x - xa) * (yb - ya) / (xb - xa);
}

// Peak resident memory of the process so far, bytes (for progress lines and
// benchmarks).
std::uint64_t peak_resident_bytes();

}  // namespace vrt::gas

// The tables of the four gases are GasTable objects that their reader fills
// and their search reads; the table grids of each gas are the members of
// its table: wv_h2o_abs_lut, wv_co2_abs_lut, wv_ch4_abs_lut and
// wv_oxygen2_abs_lut are `wavelength`; pgrid_<gas>_lut `pgrid`,
// temgrid_<gas>_lut `temgrid`, temref_<gas>_lut `temref`, tem_pert_lut
// `tem_pert`; for H2O h2ovmr_grid_lut `vmrgrid`, h2ovmr_ref_lut `vmr_ref`,
// h2ovmr_pert `vmr_pert`. The points and first index of each O2 segment
// (number_of_wavelength_seg, wavelength_seg_index_s) are `files[s].rows` and
// `files[s].first_row + 1`.

namespace h2o_abs_data {
inline constexpr std::array<double, 2> wavelength_lut_range_h2o = {396.0, 2300.0};
}  // namespace h2o_abs_data

namespace co2_abs_data {
inline constexpr std::array<double, 2> wavelength_lut_range_co2 = {781.0, 2300.0};
}  // namespace co2_abs_data

namespace ch4_abs_data {
inline constexpr std::array<double, 2> wavelength_lut_range_ch4 = {1084.0, 2300.0};
}  // namespace ch4_abs_data

namespace oxygen2_abs_data {
inline constexpr int n_segments = 7;
// End points (nm) of the seven segments, from the longest wavelengths to the
// shortest; O2 is evaluated strictly inside them.
inline constexpr std::array<std::array<double, 2>, n_segments> wavelength_seg_endpoints = {
    {{1551.0, 1603.0},
     {1237.0, 1308.0},
     {1053.0, 1084.0},
     {859.0, 872.0},
     {758.0, 780.0},
     {686.0, 700.0},
     {627.0, 637.0}}};
// The file name of segment s (0-based).
std::string segment_file_name(int s);
}  // namespace oxygen2_abs_data

namespace vrt::gas {

// The readers: fill table t with the gas's table (named after the gas, its
// tuning kept, all else read anew) from the gas-table directory dir (a
// "00000" directory resolved from working_dir's fallback file): read and
// check the grids of the table file(s) and plan the rows that the
// line-by-line grid wv(1..nwv) touches. Any missing file or dataset, wrong
// extent or non-monotonic grid stops the run naming file and dataset.
void h2o_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir = ".");
void co2_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir = ".");
void ch4_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir = ".");
void oxygen2_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir,
                        int nwv, const double* wv,
                        const std::filesystem::path& working_dir = ".");

// The searches: add the gas's absorption coefficient (m^-1) from its table t
// at every level (p in Pa, temp in K, n_air in m^-3, vmr the gas's mixing
// ratio) and every grid point in the gas's range to k(nwv, npgrid), point
// fastest. The grid must be the one given to the reader.
void h2o_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                    const double* temp, const double* n_air, const double* vmr, double* k);
void co2_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                    const double* temp, const double* n_air, const double* vmr, double* k);
void ch4_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                    const double* temp, const double* n_air, const double* vmr, double* k);
void oxygen2_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                        const double* temp, const double* n_air, const double* vmr, double* k);

// Range tests of the gases (inclusive for H2O, CO2, CH4; strictly inside a
// segment for O2).
bool h2o_in_range(double l);
bool co2_in_range(double l);
bool ch4_in_range(double l);
bool oxygen2_in_range(double l);

// Drops the grids and the row plan of a table (its name and tuning stay).
void release_table(GasTable& t);

}  // namespace vrt::gas
