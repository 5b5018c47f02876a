// The order-of-scattering loops of a solver call: the first order for every
// Fourier order, then orders 2 to ncol with the Fourier orders inside, the
// sums over the orders (fields and detector sums), the boundary fluxes of
// each order, and the geometric-series tail that estimates the orders not
// computed.
//
// All fields live in rtutility; the driver creates nothing. It completes
// each order's field with the boundary coupling, forms the next order's
// source function from it, adds it into the sums and clears it, so that the
// next order's integration starts from a zero slice.
//
// Within an order the Fourier orders are independent but for one link: the
// rates of the exponential-linear source model are fitted at m = 0 and read
// at every m > 0 (source_integration.hpp). So each order first integrates
// its m = 0 field (for the first order, the inelastic first order of the
// water, the only one integrated there), and then runs the steps of every
// Fourier order, the remainder of m = 0 included, as independent items on
// the threads of the process: each m reads and writes only its own slices
// of the fields, sources and sums, m = 0 alone also the detector sums and
// the boundary fluxes. The results are the same to the last bit for any
// number of threads. The boundary coupling of every Fourier order of order
// n receives the boundary fluxes of order n - 1 (only m = 0 uses them: the
// Lambertian and whitecap terms are isotropic).
#pragma once

#include "foundation/records.hpp"
#include "solver/vevoz.hpp"

namespace vrt {

// The steps the driver calls, so that the loops can also be run on a state
// prepared by hand. The solver's own (solver_order_steps()) are the first
// order and the inelastic source of the water (first_order.hpp), the
// integration of the source functions and the source functions themselves
// (source_integration.hpp) and the boundary coupling at the sea surface and
// the bottom (boundary_coupling.hpp).
struct OrderSteps {
  void (*first_order)(int m, double mu0);
  void (*inelastic_source)(int m);
  void (*integrate_atmosphere)(int m);
  void (*integrate_ocean)(int m);
  void (*coupling)(int m, const BoundaryFluxes& fluxes);
  void (*source_atmosphere)(int m);
  void (*source_ocean)(int m);
  // Whether the steps of different Fourier orders may run at the same time
  // (each touching only its own m); otherwise the Fourier orders of an
  // order run one after the other in increasing m, on the calling thread.
  bool concurrent_fourier_orders = false;
};

OrderSteps solver_order_steps();

// Runs every order of scattering of the call on the state that the scene and
// grid set-up left. On entry fluxes holds the direct-beam values of the three
// boundary fluxes; they are recomputed from every order's field at m = 0, so
// on return they hold those of the last order (the totals over the orders
// are formed afterwards by irrad_update). Returns the saved direct-beam
// fluxes, the values fluxes had on entry.
BoundaryFluxes order_driver(double mu0, BoundaryFluxes& fluxes, const OrderSteps& steps);
BoundaryFluxes order_driver(double mu0, BoundaryFluxes& fluxes);

// The three boundary fluxes over pi from the Fourier-order-0 field of the
// current order (lspmna, lspmno): the Lambertian bottom radiance (albedo
// times the downward flux at the ground, or at the sea floor under water),
// and with whitecaps the downward flux just above and the upward flux just
// below the sea surface. Fluxes that do not apply to the scene are zero.
BoundaryFluxes order_boundary_fluxes();

// ---------------------------------------------------------------------------
// The geometric-series tail
//
// Past the orders computed, the orders of scattering of a Stokes component
// fall off nearly geometrically. With prev and last the two last computed
// orders and D = prev - last, the remainder of a geometric series of ratio
// last/prev is last^2/D, so X' = S + last^2/D estimates the sum of all
// orders from the plain sum S.
//
// Each component has its own gate: I is extrapolated when it fell by more
// than 1e-12 (D_I > 1e-12), Q, U and V each when its difference exceeds
// 1e-12 in magnitude (either sign); a component whose gate fails keeps its
// plain sum. The components of one element are gated separately because U
// and V vanish identically at Fourier order 0 and in scenes without
// circular polarisation, where a joint gate would never let I through.
// The extrapolated vector replaces the sum only when it stays physical,
// I' > sqrt(Q'^2 + U'^2 + V'^2) (strictly); otherwise the plain sum stays.
// ---------------------------------------------------------------------------

struct TailGates {
  bool i, q, u, v;
};

// Which components of an element pass their gates.
TailGates geometric_tail_gates(const Array4& prev, const Array4& last);

// The tail applied to one element: the sum S with its two last orders.
Array4 geometric_tail(const Array4& sum, const Array4& prev, const Array4& last);

// The tail over every element of the sums of the call: lspa, lspairad and,
// with water, lspo and lspoirad, each with its two kept orders. Runs only
// when rtutility::geosr is on.
void geometric_series_tail();

}  // namespace vrt
