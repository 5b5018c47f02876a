// The solver call: scene set-up, grid set-up, the orders of scattering with
// the boundary coupling, and the output assembly with the release of every
// array of the call.
#include "solver/vevoz.hpp"

#include "single_scattering/exact_phase_matrix.hpp"

#include "single_scattering/forward_cone.hpp"
#include "solver/glint_check.hpp"
#include "solver/order_driver.hpp"
#include "solver/output_assembly.hpp"
#include "state/rtutility.hpp"
#include "solver/source_integration.hpp"

namespace vrt {

void vevoz(const SolverCall& call) { vevoz(call, solver_output_services()); }

void vevoz(const SolverCall& call, const OutputServices& services) {
  scene_setup(call);
  phase_matrix_truncation::CoefficientStore& coefficients = *call.coefficients;
  dble_scat_init(coefficients);
  sourcefunc_integration_reset();
  BoundaryFluxes fluxes = grid_setup(call);
  if (rtutility::fwdcn_corr_flag != 0) fwdcn_config(call.mu0);
  TailFluxes tail;
  const BoundaryFluxes saved = order_driver(coefficients, call.mu0, fluxes, &tail);
  output_assembly(call, saved, fluxes, services);
  if (call.glint != nullptr) glint_check(call, *call.glint);
  convergence_report(call, tail);
  release_run_arrays(coefficients);
}

}  // namespace vrt
