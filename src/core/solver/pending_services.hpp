// Services that the solver calls but that this build does not have yet. Each
// one stops the run with a message naming what is missing, so that no call
// returns results that were never computed.
#pragma once

namespace vrt {

inline constexpr const char* raman_save_not_available =
    "RAMAN SOURCE OF THE EXCITATION RUN IS NOT AVAILABLE IN THIS BUILD";

}  // namespace vrt
