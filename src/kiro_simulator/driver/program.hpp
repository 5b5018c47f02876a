// The whole run of the simulator: input stage, start-up, excitation
// pre-pass, band loop, band averaging, result file and release.
#pragma once

#include "driver/band_loop.hpp"

namespace vrt::driver {

// Runs the program for the command line argc/argv with the given solver
// seam; returns 0 on success (a stop raises vrt::FatalStop). The result file
// is written only after every band has been solved.
int run_program(int argc, const char* const* argv, SolverPort& port);

}  // namespace vrt::driver
