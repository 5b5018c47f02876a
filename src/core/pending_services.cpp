// Stand-ins for the phases and services of other modules that this build
// lacks; each stops the run. A module that provides one of them replaces its
// stand-in here.
#include "pending_services.hpp"

#include "fatal.hpp"
#include "output_assembly.hpp"
#include "save_ocean_mod.hpp"

namespace vrt {

void radout_mapping(double, const Array4&, const Array4&, const Array4&, int, const double*, int,
                    const double*, int, const double*, int) {
  fatal_stop(mapped_output_not_available);
}

}  // namespace vrt

namespace save_ocean_mod {
// Needs the Raman phase matrix of the excitation wavelength.
void save_ocean_rad(double) { vrt::fatal_stop(vrt::raman_save_not_available); }
}  // namespace save_ocean_mod
