// Mapping of the summed radiance field onto the output directions: the
// Fourier components of the radiance of scattering orders two and higher at
// the output cosines of every computational level, obtained by integrating
// the source function of the accumulated field along each output direction
// with the solver's own exponential-linear steps, and the azimuth-independent
// terms of the Lambertian bottoms, the whitecaps and the sub-surface
// reflectance.
//
// What follows this stage in the mapping (the diffuse light of a rough sea
// surface or a BRDF bottom into the output directions, the azimuthal
// synthesis at the detectors with the merge of the exact single scattering,
// and the specular bottoms) is not part of this module yet; the entry points
// for it are the work fields below, which this stage leaves filled.
#pragma once

#include "farray.hpp"
#include "records.hpp"

namespace vrt {

// Work fields of the mapping, (output cosine, level, Fourier order 0:M):
// lspa_out on the atmosphere levels 1..LA, lspo_out on the water levels
// FO..Nt. lspa_out is always created by mapping_user_angle_fields; lspo_out
// only when the column has a water body. Both hold the radiance of orders two
// and higher plus the boundary terms (those at Fourier order 0, intensity
// only). They stay after the stage for the later stages of the mapping and
// are released by release_mapping_work_fields.
inline FArray<Array4, 3> lspa_out("lspa_out");
inline FArray<Array4, 3> lspo_out("lspo_out");

// The user-angle stage of the mapping. el, ed, eu: totals over the orders of
// the Lambertian bottom radiance, the downward flux just above and the upward
// flux just below the sea surface, each divided by pi (only I is used). n_a,
// mu_a and n_o, mu_o: the output cosine sets of the atmosphere and the water
// (ascending, each with its mirror images; negative cosines go down). The
// phase-matrix components pmax and pmox must be those of these cosines.
// Overwrites the rates coefaldw and coefalup with the ones fitted along the
// output directions at Fourier order 0.
//
// An output cosine of exactly 0 (a horizontal direction) has no finite
// sub-layer transmission: it is left out of the integration and of the
// boundary terms and keeps zero.
void mapping_user_angle_fields(const Array4& el, const Array4& ed, const Array4& eu, int n_a,
                               const double* mu_a, int n_o, const double* mu_o);

// Releases the work fields that exist.
void release_mapping_work_fields();

}  // namespace vrt
