// The solver call: scene set-up, grid set-up, the orders of scattering with
// the boundary coupling, and the output assembly with the release of every
// array of the call.
#include "vevoz.hpp"

#include "forward_cone.hpp"
#include "order_driver.hpp"
#include "output_assembly.hpp"
#include "rtutility.hpp"
#include "source_integration.hpp"
#include "timing.hpp"

namespace vrt {

void vevoz(const SolverCall& call) { vevoz(call, solver_output_services()); }

void vevoz(const SolverCall& call, const OutputServices& services) {
  const StepTimer timer;
  scene_setup(call);
  sourcefunc_integration_reset();
  BoundaryFluxes fluxes = grid_setup(call);
  if (rtutility::fwdcn_corr_flag != 0) fwdcn_config(call.mu0);
  const BoundaryFluxes saved = order_driver(call.mu0, fluxes);
  output_assembly(call, saved, fluxes, services);
  release_run_arrays();
  timer.print("vevoz");
}

}  // namespace vrt
