// Stand-ins for the services of other modules that this build lacks; each
// stops the run. A module that provides one of them replaces its stand-in
// here.
#include "solver/pending_services.hpp"

#include "foundation/fatal.hpp"
#include "solver/save_ocean_mod.hpp"

namespace save_ocean_mod {
// Needs the Raman phase matrix of the excitation wavelength.
void save_ocean_rad(double) { vrt::fatal_stop(vrt::raman_save_not_available); }
}  // namespace save_ocean_mod
