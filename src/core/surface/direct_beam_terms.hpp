// The direct solar beam at a detector level in one output direction after one
// reflection at the sea surface (the sun glint) or one transmission into the
// water, and after one reflection at a land, snow or Ross-Li bottom.
//
// Every term has the form (mu0, tau_det, mu, phi, term, use_scaled): mu0 the
// solar cosine (negative), tau_det the optical depth of the detector level,
// (mu, phi) the output direction of travel (phi in radians from the azimuth
// of the solar beam), term the Stokes result, written whole; use_scaled
// non-zero takes the delta-M scaled depth of the boundary (oitau, totaltau),
// zero the unscaled one. The beam is attenuated along the slant path of the
// sun down to the boundary and along mu from the boundary to the detector.
//
// Over a flat sea the glint and the refracted beam are collimated: the term
// is non-zero only in the mirror (or Snell) direction of the sun and is the
// Stokes irradiance of that beam, not a radiance. Over a rough sea the facets
// spread them into radiances through the reflection and transmission
// kernels of the wind-roughened surface. The land, snow and Ross-Li bottoms
// reflect it through their reflection laws into the up-going directions
// (their terms are zero for a down-going one).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/records.hpp"

namespace vrt {

void radacmdrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled);
void radocmdrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled);
void radalanddrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled);
void radasnowdrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled);
void radarosslidrct(double mu0, double tau_det, double mu, double phi, Array4& term,
                    int use_scaled);

}  // namespace vrt

// The sun-glint terms kept apart: with surface_glint_flag set, the solver
// stores every result of radacmdrct at an atmosphere detector d, user
// cosine i and azimuth k (as radacmdrct gives it, before the open-water
// factor of whitecaps) into dstokes_glint(d, i, k, 1:4), besides adding it
// to the radiance. The caller creates the array (detectors, user cosines,
// azimuths), indices from 1, and releases it; creating it twice or releasing
// it when missing stops with the allocation messages.
namespace surface_glint {
inline int surface_glint_flag = 0;
inline vrt::FArray<double, 4> dstokes_glint("dstokes_glint");
void surface_glint_allo(int na, int nb, int nc);
void surface_glint_deallo();
// Stores term at (d, i, k) when the flag is set; a flag set without an
// array holding (d, i, k) stops the run naming the indices.
void surface_glint_store(int d, int i, int k, const vrt::Array4& term);
// Flag off and array released, for tests.
void reset();
}  // namespace surface_glint
