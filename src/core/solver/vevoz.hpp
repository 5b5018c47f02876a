// The solver entry: one call solves the vector radiative transfer of one
// wavelength's column by successive orders of scattering and returns the
// irradiances and Stokes radiances at the detector levels.
#pragma once

#include "foundation/records.hpp"

namespace phase_matrix_truncation {
struct CoefficientStore;
}

namespace vrt {

// How far the orders of scattering of one call had converged, judged at the
// detector levels: the largest share of a detector's irradiance it returns
// in dirad (down or up) that the last order computed, the largest share that
// the geometric-series tail added, and the largest share that the orders not
// computed may still change, the tail taken into account (order_driver.hpp);
// and the largest part by which they may still change the azimuthal mean of
// a radiance at a detector level (the Fourier-order-0 intensity of a stream
// above 1 % of the largest at its level). Each with the detector row
// (1..ndet) and column (1 down, 2 up) where it is found.
struct FluxShare {
  double share = 0.0;
  int detector = 0;
  int column = 0;
};
struct ConvergenceReport {
  bool judged = false;    // false: the call kept no orders for the tail (ncol <= 2)
  int orders = 0;         // orders of scattering computed
  bool emission = false;  // thermal emission or an inelastic source of the water in the call
  FluxShare last_order, tail;
  FluxShare remaining, remaining_radiance;
};

// Orders that have not converged: raising them may still change an
// irradiance or a radiance by more than this part.
inline constexpr double remaining_share_limit = 1e-3;

// Whether a report says that the orders have not converged.
inline bool orders_unconverged(const ConvergenceReport& r) {
  return r.judged && (r.remaining.share > remaining_share_limit ||
                      r.remaining_radiance.share > remaining_share_limit);
}

// An irradiance below this part of the incident solar irradiance on a
// horizontal surface is not judged: its shares say nothing of the light the
// call returns.
inline constexpr double convergence_flux_floor = 1e-9;

// How far the light the air scatters from the sun's glint on a rough sea
// may miss at the run's streams and series (solver/glint_check.hpp): the
// largest estimated miss as a share of the run's intensity, over the
// up-going views at the atmosphere detectors above the surface whose
// intensity exceeds glint_view_floor of the largest at their level; that
// view (detector row 1..ndet, cosine of the direction of travel, azimuth in
// radians); and, where the share exceeds glint_share_limit, the lowest
// atmosphere stream count (the convention of SolverCall::nquada) that holds
// every such view within it, 0 when none up to `limit` does.
struct GlintReport {
  bool judged = false;
  double share = 0.0;
  int detector = 0;
  double mu = 0.0, phi = 0.0;
  int holding_streams = 0;
  int limit = 0;
};
inline constexpr double glint_share_limit = 0.02;
inline constexpr double glint_view_floor = 0.01;

// The 23 arguments of one solver call and its coefficient store. Arrays are column-major: the
// record table sosi(nrec, 7), phmx(nummie, 4200, 7), dirad(ndet, 2) and dstokes(ndet, n_mu_out,
// n_phi_out, 4).
struct SolverCall {
  int nrec = 0;
  int ndet = 0;
  const double* sosi = nullptr;
  int ncol = 0;
  int nquada = 0;  // atmosphere Gauss count without the two vertical streams (even)
  int nquado = 0;  // ocean Gauss count, same convention
  double deltataua = 0.05;
  double deltatauo = 0.1;
  int nummie = 0;
  int maxlord = 0;
  int maxmord = 0;
  const int* nscatang = nullptr;
  const double* phmx = nullptr;
  // The expansion coefficients of the slots, created and filled for this
  // call. The call reads them, fills their table of the removed forward
  // peak (phf_residue) and releases them at its end.
  phase_matrix_truncation::CoefficientStore* coefficients = nullptr;
  double mu0 = 0.0;  // cosine of the direction of travel of the solar beam (negative)
  int n_mu_out = 0;
  int n_phi_out = 0;
  const double* phi_out = nullptr;  // radians
  const double* mu_out = nullptr;
  double* dirad = nullptr;
  double* dstokes = nullptr;
  int wlr_flag = 0;
  int wcflg = 1;
  int deltam = 2;
  // Optional (ndet): the direct solar beam's share of dirad(:, 1) at every
  // atmosphere detector, 0 at the ocean detectors. Left alone when null.
  double* dirad_direct = nullptr;
  // Optional: how far the orders had converged. Left alone when null.
  ConvergenceReport* convergence = nullptr;
  // Optional: how far the light the air scatters from the sun's glint may
  // miss. Left alone when null.
  GlintReport* glint = nullptr;
};

// The whole solver call.
void vevoz(const SolverCall& call);

// Phase 1: takes over the arguments and turns the record table into the
// scene state of the solver (layers, levels, detectors, interface, bottom,
// switches, stream counts, solar and whitecap terms, output cosine sets).
void scene_setup(const SolverCall& call);

// Whether the scene left by scene_setup needs the operators of a rough sea
// surface or of a land, snow or Ross-Li bottom.
bool needs_surface_operators();

// The boundary fluxes of one solver call, each a flux divided by pi of which
// only I is set: the radiance of the Lambertian bottom (albedo times the
// downward flux at the ocean floor or the ground), the downward flux just
// above the sea surface and the upward flux just below it. The grid set-up
// gives them their direct-beam values; the order driver takes them over and
// keeps a copy of those values.
struct BoundaryFluxes {
  Array4 fb;  // Lambertian bottom radiance
  Array4 fd;  // downward surface flux
  Array4 fu;  // upward subsurface flux
};

// Phase 2: streams, flat-sea Fresnel matrices at the streams, Planck
// radiances, level grid with delta-M scaling, optical-depth tables, work
// arrays (the accumulated fields created at zero), the angular and surface
// set-up of the run, solar slant paths and the direct-beam values of the
// boundary fluxes and of the detector irradiances.
BoundaryFluxes grid_setup(const SolverCall& call);

}  // namespace vrt
