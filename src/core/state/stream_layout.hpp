// The layout of the solver's streams: the atmosphere's (rtutility::xja, wta),
// the Gauss cosines of both hemispheres between the two vertical
// directions, and the ocean's (rtutility::xjo, wto), their refracted images
// and the cosines of the cone of total internal reflection.
#pragma once

#include "foundation/farray.hpp"

namespace vrt {

// The stream layout of the atmosphere for g Gauss cosines per hemisphere:
// creates x and w (1:2g+2) with the vertical down-going direction (weight 0),
// the g Gauss cosines of [0, 1] going down (the most downward first), the
// same going up, and the vertical up-going direction (weight 0); ascending,
// x(2g+3-i) = -x(i).
void vertical_gauss_streams(int g, FArray<double, 1>& x, FArray<double, 1>& w);

// The cosine of the edge of the cone of the refracted sky in a water of
// real index n (the critical angle's): light from the air reaches only the
// directions of |mu| above it. 0 for n <= 1, where there is no cone.
double cone_edge_cosine(double n);

// The ocean streams under the atmosphere streams xa, wa (1:na, laid out by
// vertical_gauss_streams), for no ocean streams (no - na even and not
// negative) and the real refractive index n of the water: the refracted
// images of the na/2 down-going atmosphere streams, whose weights carry the
// Jacobian of refraction, mu_a dmu_a = n^2 mu_o dmu_o, so that they
// integrate over the in-water cosines [mu_c, 1]; then (no - na)/2 Gauss
// points inside the cone of total internal reflection (-mu_c, 0); mirrored
// into the up-going half. Creates x and w (1:no), ascending from -1 to +1.
void refracted_ocean_streams(const FArray<double, 1>& xa, const FArray<double, 1>& wa, int na,
                             int no, double n, FArray<double, 1>& x, FArray<double, 1>& w);

}  // namespace vrt
