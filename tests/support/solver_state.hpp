// The working state that the grid set-up of a solver call leaves, built by
// hand for tests of the later phases (order loops, output assembly,
// release), and a census of the arrays that exist.
#pragma once

#include <string>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"

namespace vrt::test {

// To be called after scene_setup, with the call's coefficient store. Creates every array of the run
// that the grid set-up and the angular and surface services create for the scene (under the same
// conditions: a water body, a flat sea, detectors, the mapping switch, an inelastic source), all
// zero, and fills what the later phases read of the geometry: the double-Gauss streams of
// atmosphere and water, the level depths and layer sub-layer thicknesses (no truncation: the scaled
// and unscaled depths agree), the detector depths, the reverse detector index, plane-parallel slant
// factors of the solar beam, the in-water solar direction of a flat sea and the step transmissions.
// Rough seas and land BRDF bottoms are not covered.
void prepare_grid_state(const phase_matrix_truncation::CoefficientStore& store, double mu0);

// Names of the arrays of the solver's state groups (working state,
// excitation-run stores) that exist, and with a store given those of the
// store as well.
std::vector<std::string> allocated_solver_arrays();
std::vector<std::string> allocated_solver_arrays(
    const phase_matrix_truncation::CoefficientStore& store);

}  // namespace vrt::test
