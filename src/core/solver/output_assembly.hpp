// The end of a solver call: the underwater field of an excitation run is
// saved for the inelastic sources, the boundary fluxes are totalled, the
// exact single scattering is computed at the output directions, the
// irradiances (dirad) and the Stokes radiances (dstokes) of every detector
// are assembled, and every array of the call is released.
//
// The radiances at the user directions come from one of two paths. With the
// source-function mapping on (rtutility::rad_map), the output mapping
// integrates the summed field along every output direction. Without it (the
// low-order path), the summed field less the solver's own first order is
// synthesised in azimuth at the streams, interpolated to the user cosines and
// merged with the exact single scattering.
#pragma once

#include "single_scattering/exact_single_scattering.hpp"
#include "foundation/records.hpp"
#include "solver/vevoz.hpp"

namespace vrt {

// The services the assembly calls (the exact single scattering of
// exact_single_scattering.hpp, the output mapping of radout_mapping.hpp), so
// that it can also be run on a state prepared by hand. The solver's own are
// solver_output_services().
struct OutputServices {
  void (*single_scattering_atmosphere)(const phase_matrix_truncation::CoefficientStore& store,
                                       double mu0, int nx, int nphi, const double* phi,
                                       const double* x, int np);
  void (*single_scattering_ocean)(const phase_matrix_truncation::CoefficientStore& store,
                                  double mu0, int nx, int nphi, const double* phi, const double* x);
  void (*mapping)(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                  const Array4& el, const Array4& ed, const Array4& eu, int nxa, const double* xa,
                  int nxo, const double* xo, int nphi, const double* phi, int np);
  void (*save_raman_source)(double mu0);
};

OutputServices solver_output_services();

// The whole solver call with the given services of the end of the call
// (vevoz is this call with the solver's own).
void vevoz(const SolverCall& call, const OutputServices& services);

// Steps 1 to 6 of the end of the call: saves, flux totals, exact single
// scattering, irradiances and radiances into call.dirad and call.dstokes.
// saved holds the direct-beam boundary fluxes, fluxes those the driver left;
// fluxes are replaced by their totals over the orders. It first releases
// the arrays of the orders alone (release_order_arrays).
void output_assembly(const SolverCall& call, const BoundaryFluxes& saved, BoundaryFluxes& fluxes,
                     const OutputServices& services);
void output_assembly(const SolverCall& call, const BoundaryFluxes& saved, BoundaryFluxes& fluxes);

struct TailFluxes;

// Fills call.convergence (when given) from the irradiances of call.dirad and
// what the last order and the tail gave them and the orders not computed
// may still change; runs after output_assembly and before the release.
void convergence_report(const SolverCall& call, const TailFluxes& tail);

// Releases the arrays that only the orders of scattering read, when they
// are done: the field of the current order, the source functions, the kept
// orders of the field sums and the phase-matrix components between the
// streams, of both media. Their memory goes back to the process's heap,
// where the output's arrays (the components to the output cosines among
// them) take it.
void release_order_arrays();

// Releases every array of the call that exists by the scene's conditions,
// those of the services included, and the expansion-coefficient store; an
// array that the conditions name but that does not exist stops the run.
void release_run_arrays(phase_matrix_truncation::CoefficientStore& store);

}  // namespace vrt
