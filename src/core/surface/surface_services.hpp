// Services of the sea-surface and bottom operators that the solver's grid
// set-up calls once per run: the in-water directions of the refracted direct
// solar beam.
#pragma once

namespace vrt {

// The in-water directions that receive the refracted direct solar beam
// (mu0 the solar cosine, negative). For a flat sea there is one, the Snell
// direction, with weight 1: sets rtutility::nquadso = 1, creates and fills
// rtutility::xjso and rtutility::wtso (1:1), creates rtutility::spmo
// (1:nquadso, 1:No, 1:P, 0:M, stored for the slots of the water's layers)
// for the phase-matrix components and
// rtutility::sfres_trana (1:1, 0:M), which holds the Fresnel transmission
// matrix of the direct beam in every Fourier order. For a rough sea the
// refracted beam spreads over rtutility::nquadso Gauss directions
// (xjsoallo_rough, rough_sea_matrices.hpp). nummie: the phase-matrix slots of
// the call.
void xjsoallo(double mu0, int nummie);

}  // namespace vrt
