// The output cosine sets of one solver call: the view cosines at which the
// solver evaluates its radiances in the atmosphere and in the water.
#pragma once

#include "foundation/farray.hpp"

namespace vrt {

// Stops the run unless there is at least one user view cosine and every one
// lies in [-1, 1] and is not zero.
void check_user_cosines(int n, const double* mu);

// Builds from the n user view cosines mu(1..n) (either sign) the atmosphere
// set muoutshfla(1..na) and the water set muoutshflo(1..no). Each set is
// symmetric about 0, ascending, and holds each distinct magnitude once per
// sign. Over a flat sea with water below it, and with the source-function
// mapping on, the sets also hold the refracted images: the air cosines that
// refract into the down-going user directions, and the water cosines into
// which the up-going air directions of the atmosphere set refract.
//
// Reads rtutility::ocean, ocean_no_tran, flato, rad_map and nwre. Both
// arrays must be absent on entry; they are created here.
void muoutshuffle(int n, const double* mu, int& na, FArray<double, 1>& muoutshfla, int& no,
                  FArray<double, 1>& muoutshflo);

}  // namespace vrt
