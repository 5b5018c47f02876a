// The first order of scattering of the successive-orders solver, and the
// inelastic (Raman and fluorescence) source of the water.
//
// The first order is computed exactly, sub-layer by sub-layer, from the
// closed-form integrals of the exponentially attenuated beams: the direct
// solar beam scattered once, the direct beam reflected once at the bottom or
// the sea surface and then scattered once in the atmosphere, the direct beam
// transmitted through the sea surface and scattered once in the water, and,
// at Fourier order 0, the thermal emission of the layers, of the bottom and
// of the cosmic background.
#pragma once

#include "foundation/phase_matrix_truncation.hpp"

namespace vrt {

// Fills, for the Fourier order m, rtutility::lspmna (atmosphere streams,
// levels 1..LA) and, when the column has water, rtutility::lspmno (water
// streams, levels FO..Nt) with the first-order field, and keeps its parts:
// lspmna_sng (direct beam scattered once plus emission), lspa_sng_ro (the
// reflected beam scattered once) and lspmno_sng (the transmitted beam
// scattered once). The two atmosphere parts are kept only where their
// arrays exist (first_order_direct_kept, first_order_reflected_kept). With
// an inelastic source on and m <= 2 the water field also receives
// rtutility::lspmno_inelastic_sng of order m. mu0 is the cosine of the
// direction of travel of the solar beam (negative).
void single_scattering(int m, double mu0);

// Whether the parts of the atmosphere's first order are read after the
// orders of scattering, and so kept by single_scattering: the direct-beam
// part (lspmna_sng) by the low-order path of the output and its
// forward-cone terms; the reflected-beam part (lspa_sng_ro) there too and
// by the exact single scattering over a rough sea or a BRDF bottom. The
// mapping path over a flat sea or a Lambertian bottom reads neither.
bool first_order_direct_kept();
bool first_order_reflected_kept();

// Whether the direct-beam part of the first order at the bottom of the
// atmosphere is kept in rtutility::lspa_sng_bottom: on the mapping path over
// a rough sea, where the views' surface terms weigh the exact first order
// of the sky in its place (views_take_exact_sky).
bool first_order_bottom_kept();

// Writes rtutility::sourcefo(:, FO..Nt, m) and rtutility::srcfop(:, 1..O, m)
// with the Raman and fluorescence source of the water for the Fourier order
// m, interpolated from the stores of save_ocean_mod on the inelastic grid
// and divided by the delta-M scaled attenuation coefficient. Fluorescence
// feeds only m = 0; the stores hold orders 0..2, so for m > 2 the source is
// zero.
void sourcef_ocean_inelastic(int m, const phase_matrix_truncation::CoefficientStore& store);

}  // namespace vrt
