// Phases and services that the solver calls but that this build does not
// have yet. Each one stops the run with a message naming what is missing,
// so that no call returns results that were never computed.
#pragma once

namespace vrt {

// Whether the mapping of the summed field onto the output directions is
// part of this build. Without it a call on the mapped output path (more than
// two orders of scattering, in a process that has not yet run a call with
// two orders or fewer) stops right after the scene set-up.
inline constexpr bool output_mapping_available = false;

inline constexpr const char* mapped_output_not_available =
    "MAPPED OUTPUT RADIANCES ARE NOT AVAILABLE IN THIS BUILD; USE NCOL <= 2";
inline constexpr const char* raman_save_not_available =
    "RAMAN SOURCE OF THE EXCITATION RUN IS NOT AVAILABLE IN THIS BUILD";

}  // namespace vrt
