// The coupling of the field of one order of scattering to the lower boundary
// of the atmosphere: the sea surface, the ocean floor, the whitecaps and the
// ground.
//
// The order-of-scattering driver runs it once per (order, Fourier order) step,
// right after the field of that step exists in rtutility::lspmna (and, with a
// water body, rtutility::lspmno), and before the boundary fluxes and the
// source function of the next order are formed from it. It adds:
//
//  - at a flat sea surface, for every Fourier order: the specular reflection
//    of the down-going air field back up, its refraction into the water (with
//    the n^2 radiance law), the specular reflection of the up-going water
//    field back down (total beyond the critical angle) and its refraction into
//    the air (1/n^2), each attenuated from the surface to every level of its
//    medium; a reflection or a transmission keeps the light in its order;
//  - at Fourier order 0 only, as isotropic unpolarised radiance taken from the
//    boundary fluxes of the previous order: the Lambertian ocean floor, the
//    whitecaps (covering the fraction rtutility::fwc of the surface, which
//    then scales every interface product by 1 - fwc) and a Lambertian ground.
//
// The three boundary fluxes are Stokes vectors of which only I is read, each
// a flux divided by pi: fb the radiance leaving the Lambertian bottom (its
// albedo times the downward flux over pi at the ocean floor or the ground),
// fd the downward flux over pi just above the sea surface, fu the upward flux
// over pi just below it. The coupling never writes them.
//
// A wind-roughened sea couples every pair of streams through the Fourier
// components of its reflection and transmission matrices (rough_sea_matrices
// .hpp), weighted by the stream or sub-grid weights and doubled; the
// transmitted field is first interpolated onto the paired cosines of the
// refraction. A land, snow or Ross-Li ground reflects the same way through
// the components of its BRDF (bottom_brdf_matrices.hpp), from the bottom of
// the column and within the same order.
#pragma once

#include "foundation/records.hpp"

namespace vrt {

void boundary_coupling(int m, const Array4& fb, const Array4& fd, const Array4& fu);

}  // namespace vrt
