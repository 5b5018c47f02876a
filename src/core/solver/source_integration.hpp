// Source functions of the orders of scattering, their integration through the
// layers by the exponential-linear source model (foundation/linexp.hpp), and
// the hemispheric fluxes at the bottom and at the sea surface.
#pragma once

#include "foundation/linexp.hpp"
#include "foundation/records.hpp"

namespace vrt {

// Source function of the next order at Fourier order m from the field of the
// current order: J_i = (w/2) sum_j w_j P^m(i, j) L_j at every level of every
// layer (sourcefa), and at each layer's bottom boundary with that layer's own
// optics (srcfap). The phase-matrix components carry their own normalisation:
// no Fourier-order factor and no 1/(4 pi) enter here. The sums run over the
// incident streams in increasing order.
void sourcef_atmos(int m);
// The same in the water (pmo, lspmno, sourcefo, srcfop).
void sourcef_ocean(int m);

// Integration of the source function of Fourier order m through the
// atmosphere: a downward sweep from level 1 on the down-going streams and an
// upward sweep from level LA on the up-going streams, pair of sub-layers by
// pair, overwriting lspmna(:, :, m) except the two boundary values it starts
// from. At m = 0 the rates are fitted and stored in coefaldw and coefalup
// (each pair keeps the rate of the last stream of its sweep), and the
// coefficients of the m > 0 steps formed from them, unless they were formed
// ahead of the order; at m > 0 every stream reads those coefficients.
void sourcefunc_integration_atmos(int m);
// The same through the water (levels FO to LO), for the scattering source as
// for the inelastic source of the first order. A negative root of the upward
// fit falls back to the rate 0 and is reported once per run.
void sourcefunc_integration_ocean(int m);

// The coefficient sets of the m > 0 steps (order_coefficients.hpp): the
// next order's, formed ahead of its m = 0 integration from its m = 0 source
// in the atmosphere and, with ocean, the water, once the current order has
// formed that source (the integrations of the current order at m > 0 read
// their own set, and may run at the same time); and the start of the next
// order, whose integrations then read that set (formed now where it was
// not). Its m = 0 integration then only sweeps, to the values it would give
// alone, and its m > 0 integrations may run at the same time as that.
void sourcefunc_integration_form_next_order(bool ocean);
void sourcefunc_integration_start_next_order(bool ocean);

// Start of a solver run: the report of a negative root in the water's
// upward fit is given again.
void sourcefunc_integration_reset();

// Hemispheric fluxes over pi from the sum over orders at Fourier order 0
// (intensities only): the radiance of a Lambertian bottom (albedo times the
// downward flux at the sea floor, or at the ground without an ocean), and,
// with whitecaps, the downward flux just above and the upward flux just below
// the sea surface; each output starts at zero and is then increased by its
// saved direct-beam value (all four components).
void irrad_update(const Array4& saved_lambertian, const Array4& saved_down, const Array4& saved_up,
                  Array4& lambertian, Array4& down, Array4& up);

}  // namespace vrt
