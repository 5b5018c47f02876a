// Whether the spectral tables of a run cover the wavelengths the run will
// ask of them, checked at the end of the start-up, before the first solver
// run.
//
// The band loop interpolates the solar spectrum at every line-by-line point
// of each simulation band's window, the excitation runs at every excitation
// wavelength; over an ocean with particles or dissolved matter (ocean models
// 1 to 3) the sea-water model reads the pure-water absorption at the same
// points and at every point of the windows of the reported instrument bands
// (the visible table up to 550 nm, the long table above). Each window is
// taken at its widest, the line-by-line points nearest the band centre
// +- 1 FWHM. A table whose first or last wavelength leaves one of these
// wavelengths outside stops the run naming the table, its range and the
// wavelength farthest outside: an interpolation beyond a table's end would
// otherwise hold the end value (with only a warning) for every wavelength
// beyond it.
#pragma once

#include <string>

#include "driver/startup.hpp"

namespace vrt::driver {

// aux_dir: the auxiliary data directory the water tables were read from.
void check_table_coverage(const RunState& state, const std::string& aux_dir);

}  // namespace vrt::driver
