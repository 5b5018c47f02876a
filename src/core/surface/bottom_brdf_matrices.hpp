// Fourier components in azimuth of the reflection matrix of a land pBRDF,
// snow or Ross-Li bottom on the atmosphere streams.
//
// Component m of a pair is the sum over the 500 Gauss-Legendre nodes phi_k
// of [-pi, pi] of (w_k / 2 pi) M(phi_k) cos(m phi_k) for the elements (1,1),
// (1,2), (2,1), (2,2), (3,3), (4,4), and of (w_k / 2 pi) M(phi_k)
// sin(m phi_k) for (1,3), (2,3), (3,1), (3,2); the other six elements are 0.
// The same normalisation holds for every m (the readers apply the stream
// weight and the factor 2). M is the law of the bottom whose switch is on
// (rtutility::pbrdf, snowbrdf::fsnowbrdf, rosslibrdf::frosslibrdf) for the
// incident direction (mu_i, 0) and the reflected direction (mu_r, phi_k).
#pragma once

#include <vector>

#include "foundation/records.hpp"

namespace vrt {

// Number of azimuth nodes of the Fourier sums.
inline constexpr int bottom_brdf_azimuth_nodes = 500;

// Creates rtutility::fres_refla (1:nqdad2, nqdad2+1:nquada,
// 0:max(maxsord, maxmord)) and fills orders 0..maxmord: the reflection from
// every down-going into every up-going atmosphere stream.
void calpbrdf(double lambda_um);

// The reflection into the up-going cosine mu_out, which need not be a stream
// (a view direction), from every down-going atmosphere stream j: k[(j - 1)
// (maxmord + 1) + m] is component m, orders 0..maxmord, formed as
// calpbrdf forms those of a stream pair (for the cosine of an up-going
// stream, its column of rtutility::fres_refla to the last bit).
void bottom_brdf_column(double lambda_um, double mu_out, std::vector<Matrix44>& k);

// Creates rtutility::sfres_refla (nqdad2+1:nquada, 0:max(maxsord, maxmord))
// and fills orders 0..maxmord: the reflection of the solar beam of cosine
// mu0 (negative, at azimuth 0) into every up-going atmosphere stream.
void calspbrdf(double lambda_um, double mu0);

}  // namespace vrt
