// Stand-ins for the phases and services of other modules that this build
// lacks; each stops the run. A module that provides one of them replaces its
// stand-in here (the grid set-up is recognised by its header).
#include "pending_services.hpp"

#include "fatal.hpp"
#include "output_assembly.hpp"
#include "save_ocean_mod.hpp"
#include "vevoz.hpp"

namespace vrt {

#if !__has_include("grid_setup.hpp")  // the grid set-up is not part of this build
BoundaryFluxes grid_setup(const SolverCall&) { fatal_stop(grid_setup_not_available); }
#endif

void sngl_scat_crrct_atmos(double, int, int, const double*, const double*, int) {
  fatal_stop(exact_single_scattering_not_available);
}
void sngl_scat_crrct_ocean(double, int, int, const double*, const double*) {
  fatal_stop(exact_single_scattering_not_available);
}

void radout_mapping(double, const Array4&, const Array4&, const Array4&, int, const double*, int,
                    const double*, int, const double*, int) {
  fatal_stop(mapped_output_not_available);
}

}  // namespace vrt

namespace save_ocean_mod {
// Needs the Raman phase matrix of the excitation wavelength.
void save_ocean_rad(double) { vrt::fatal_stop(vrt::raman_save_not_available); }
}  // namespace save_ocean_mod
