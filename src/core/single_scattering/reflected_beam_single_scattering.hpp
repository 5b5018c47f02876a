// The exact first order of the sun's beam reflected at the bottom of the
// atmosphere: the direct beam reflected by the ground into a set of
// up-going directions (nodes of a quadrature over the upper hemisphere),
// attenuated on its way up and scattered once by the air into the view
// directions at the atmosphere's detector boundaries, in all four Stokes
// parameters.
//
// The streams carry the reflected beam at their own cosines, and a view
// between the streams takes it by interpolation over both hemispheres; at
// the bottom of the atmosphere that field jumps at a cosine of 0 (the
// down-going streams carry the scattered reflected beam, the up-going ones
// none), which a grazing down-going view cannot interpolate. Here the
// reflected beam is integrated on the nodes, and each layer scatters it
// with the exact phase matrix of its slot, its own albedo and its own
// depth: the direct beam attenuated down to the ground and the reflected
// light up to the layer and on to the detector through the optical depths
// before the forward peak's truncation. It takes the place of the streams'
// first order of the reflected beam in the views; the streams keep their
// own for the higher orders.
//
// The reflected radiance G carries U off the principal plane. The solver's
// fields refer U and V to the frame opposite to the one of the exact phase
// matrix (see exact_source), so the source is D P D G, D = diag(1, 1, -1, -1).
#pragma once

#include <vector>

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"

namespace vrt {

// One up-going direction (mu > 0, azimuth phi in radians from the solar
// beam's) of the reflected light just above the ground, its radiance
// times the node's share of solid angle.
struct ReflectedNode {
  double mu = 0.0, phi = 0.0;
  Array4 radiance;
};

// The first order of the nodes' light added to out(k, b, j) (and to *out2
// when given: the spherical-shell field, which takes the same
// plane-parallel term) at the layer boundary b of every atmosphere
// detector (the first detector of each boundary), for the nmu view cosines
// mu (a cosine of 0 is left out) and the nphi azimuths phi (radians), by
// the phase matrices and truncated fractions of the store's slots.
void add_reflected_beam_single_scattering(const phase_matrix_truncation::CoefficientStore& store,
                                          const std::vector<ReflectedNode>& nodes, int nmu,
                                          const double* mu, int nphi, const double* phi,
                                          FArray<Array4, 3>& out, FArray<Array4, 3>* out2);

// The default rule of ground_reflected_nodes: Gauss-Legendre cosines on
// [0, 1] and trapezoid azimuths over the full circle.
inline constexpr int ground_node_cosines = 24;
inline constexpr int ground_node_azimuths = 48;

// The direct beam (cosine mu0 < 0, azimuth 0) reflected by the land, snow
// or Ross-Li bottom into the nodes of the product rule of ncos
// Gauss-Legendre cosines on [0, 1] and naz azimuths (k + 1/2) 2 pi / naz:
// the radiance M E T / pi of the bottom's law M for the beam of Stokes
// irradiance E attenuated by T along the sun's unscaled slant path to the
// ground, times d mu d phi. Empty for another bottom.
std::vector<ReflectedNode> ground_reflected_nodes(double mu0, int ncos = ground_node_cosines,
                                                  int naz = ground_node_azimuths);

// The sun's glint on a rough sea as reflected directions: the facets of the
// slope rule (surface/glint_facets.hpp), each with the direct beam of
// Stokes irradiance E attenuated by T along the sun's unscaled slant path
// to the sea, less the whitecaps' share, reflected by the facet's kernel K:
// the radiance K E T / pi times the facet's share of solid angle. Over a
// calm sea the glint is a beam a few degrees wide, which neither the
// streams nor the Fourier series resolve; on the facets it is integrated
// where it is. Empty for a sun below the horizon.
std::vector<ReflectedNode> glint_reflected_nodes(double mu0);

}  // namespace vrt
