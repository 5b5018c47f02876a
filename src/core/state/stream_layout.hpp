// The layout of the solver's atmosphere streams (rtutility::xja, wta): the
// Gauss cosines of both hemispheres between the two vertical directions.
#pragma once

#include "foundation/farray.hpp"

namespace vrt {

// The stream layout of the atmosphere for g Gauss cosines per hemisphere:
// creates x and w (1:2g+2) with the vertical down-going direction (weight 0),
// the g Gauss cosines of [0, 1] going down (the most downward first), the
// same going up, and the vertical up-going direction (weight 0); ascending,
// x(2g+3-i) = -x(i).
void vertical_gauss_streams(int g, FArray<double, 1>& x, FArray<double, 1>& w);

}  // namespace vrt
