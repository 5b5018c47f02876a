// Facet kernels of the wind-roughened sea surface.
//
// The surface is a population of plane facets whose slopes follow the
// isotropic Gaussian distribution of Cox and Munk (1954), with the total
// slope variance rtutility::sigmasq. Each kernel returns the 4x4 Mueller
// matrix that carries the Stokes vector of an incident direction i
// (cosine mu_i, azimuth phi_i in radians; a negative cosine travels down)
// into an outgoing direction j: the Fresnel matrix of the facet that joins
// the two directions, taken at the local incidence angle and rotated from the
// meridian planes into the plane of the two directions and back, times the
// slope density of that facet, its projection factors and the Smith
// shadowing factor.
//
// Normalisation: the matrix is pi |mu_i| times the bidirectional reflection
// or transmission distribution of the facet population, so that a collimated
// beam of Stokes irradiance E (measured normal to the beam) leaves the
// radiance K E / pi. The air-to-water kernel carries the factor n^2 of the
// radiance entering the denser medium; the water-to-air kernel carries none.
//
// After the triple product the elements (3,1), (3,2), (4,1) and (4,2) take
// the opposite sign: the solver carries the U and V components of its
// Fourier fields with that orientation.
//
// The kernels read the scene values rtutility::sigmasq, rtutility::shdwflg,
// rtutility::nwre, rtutility::nsqw and rtutility::scl; they keep no state and
// allocate nothing (the forms over many azimuths use a scratch of the calling
// thread).
#pragma once

#include "foundation/records.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

// Below this wind speed (m/s) the sea is a flat mirror: the Fresnel
// interface of a calm sea, whose facets' slopes the kernels no longer need.
inline constexpr double flat_sea_wind = 0.5;

// Reflection from direction i into direction j; n_re + i n_im is the index of
// the medium beyond the surface relative to the one the light travels in
// (the water index above the sea, the inverse of it below).
void brdm_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re, double n_im,
                Matrix44& k);

// Transmission from direction i in air into direction j in water; n_re + i n_im
// is the water index relative to air.
void btdm_at_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k);

// Transmission from direction i in water into direction j in air. The facet
// geometry uses the water index rtutility::nwre; n_re + i n_im is the index
// handed to the Fresnel matrix (the callers pass the index of air relative to
// water).
void btdm_ot_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k);

// The factors of a kernel that depend on the incident direction and the
// outgoing cosine alone: the incident direction as the frame matrices take
// it and the Smith shadowing factor of the pair. A table that evaluates one
// pair at many relative azimuths forms them once; each evaluation then adds
// only what depends on the azimuth.
struct FacetPair {
  FrameDirection in;
  double g = 1.0;
};

FacetPair facet_pair(double mu_i, double phi_i, double mu_j);

// The kernels of the pair p into n outgoing directions out[q], whose cosine
// is the mu_j of the pair, with cos_dphi[q] = cos(phi_j - phi_i): k[q]. With
// the directions and cosines formed as frame_direction and std::cos form
// them, each k[q] is the kernel above to the last bit (the forms above are
// these on facet_pair(mu_i, phi_i, mu_j) and frame_direction(mu_j, phi_j)).
// The frame rotations of the directions are formed together
// (meridian_frame_matrices).
void brdm_ocean(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
                double n_re, double n_im, Matrix44* k);
void btdm_at_ocean(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
                   double n_re, double n_im, Matrix44* k);
void btdm_ot_ocean(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
                   double n_re, double n_im, Matrix44* k);

// Smith's shadowing function Lambda(mu) for the slope variance s2; zero for
// the vertical directions.
double shadow(double mu, double s2);

// exp(-tan^2 beta / sigma^2) of the facet that refracts the air direction mu_a
// into the water direction mu_w when both lie in one vertical half-plane: 1 at
// the Snell direction, and the largest value over all relative azimuths of the
// slope factor of the transmission kernels.
double fbtmat(double mu_a, double mu_w);

}  // namespace vrt
