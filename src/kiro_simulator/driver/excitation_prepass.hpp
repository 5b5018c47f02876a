// The excitation pre-pass of a run with Raman scattering or a fluorescence:
// one solver run per excitation wavelength at reduced quadrature (12
// atmosphere and 24 ocean streams, Fourier orders up to 2), whose underwater
// field is stored for the inelastic sources of the band loop.
#pragma once

#include "driver/band_loop.hpp"

namespace vrt::driver {

// Inelastic mode of an excitation run: 1 Raman only, 3 fluorescence only,
// 6 both.
int excitation_mode(bool raman, bool fluorescence);

// Runs the pre-pass (nothing when no inelastic process is on or the
// excitation grid is empty); returns the number of solver runs. Reads the
// state; its solver runs write state.cutoff.
int run_excitation_prepass(RunState& state, SolverPort& port);

}  // namespace vrt::driver
