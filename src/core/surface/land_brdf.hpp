// Reflection laws of a land bottom for one pair of directions.
//
// Each law takes an incident direction (mu_i, phi_i) going down and a
// reflected direction (mu_r, phi_r) going up, cosines of photon travel and
// azimuths in radians (only phi_r - phi_i matters), and returns the
// reflectance-factor matrix times |mu_i|: a beam of Stokes irradiance E,
// measured on a surface normal to the beam, is reflected into the Stokes
// radiance M E / pi. All sixteen elements of M are written.
//
// The parameters are read from the solver state: rtutility::pbrdfa, pbrdfk,
// pbrdfb, pbrdfe and the facet index rtutility::nmbre, nmbim for the land
// law; rosslibrdf::fiso, fvol, fgeo, bpol (and the facet index) for Ross-Li.
#pragma once

#include "foundation/records.hpp"

namespace vrt {

// Land polarised BRDF: a scalar law with a geometric factor and an
// exponential phase term, plus a Fresnel term of the specular facets
// rotated into the meridian planes.
void pbrdm_land(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& m);

// Ross-Li law: fiso + fvol K_vol + fgeo K_geo (RossThick and LiSparse-R),
// clipped at zero, plus an optional Fresnel term of the specular facets
// rotated into the meridian planes.
// A polarised term (bpol > 0) requires the facet index 1.5 + 0i and stops
// with "CHECK NMBRE INPUT" or "CHECK NMBIM INPUT" otherwise.
void pbrdm_rossli(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& m);

// The polarised term of the Ross-Li law with amplitude bpol for the facet
// index nre + i nim (which must be 1.5 + 0i, else "CHECK NMBRE INPUT" or
// "CHECK NMBIM INPUT"), added to m: pbrdm_rossli adds it with
// rosslibrdf::bpol and the solver's facet index.
void add_rossli_fresnel_term(double nre, double nim, double bpol, double mu_i, double phi_i,
                             double mu_r, double phi_r, Matrix44& m);

// The two Ross-Li kernels: element (1,1) of k is the kernel value, the other
// fifteen are zero. The RossThick kernel stops with
// "CHECK COST1 AND COST2 IN RossLi_Kernel_vol" when the cosine of the phase
// angle exceeds 1 in magnitude by more than rounding can explain.
void rossli_kernel_vol(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& k);
void rossli_kernel_geo(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& k);

// Largest excess of |cos xi| over 1 in the RossThick kernel that is taken
// for rounding and clamped to 1.
inline constexpr double rossthick_cosine_slack = 1e-12;

}  // namespace vrt
