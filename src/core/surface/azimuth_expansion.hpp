// Analytic azimuth expansion of the rough-sea interface matrices.
//
// Every facet kernel of a pair of directions factors into the Cox-Munk
// exponential exp(N cos phi) with its prefactors and shadowing, which depends
// on the relative azimuth phi only through exp(N cos phi), and a remainder
// that depends only on the cosine x of the angle between the two directions
// and is carried between the meridian planes like a phase matrix:
//
//   reflection      (1 - x)^2 R(x),              R the Fresnel reflection at
//                                                 the local angle of the facet;
//   transmission    (n - x)(n x - 1) T(x),       T the Fresnel transmission
//                                                 (zero for x < 1/n).
//
// The remainder is expanded in generalized spherical functions (the surface
// expansion coefficients, side 1 reflection and side 2 transmission) and its
// Fourier components follow from the same form as those of a phase matrix;
// the exponential is the series I_0(N) + 2 sum_k I_k(N) cos(k phi), and the
// Fourier components of the product come from the product rule of Fourier
// series. The road is taken when rtutility::osfrexp is set.
#pragma once

#include <filesystem>
#include <vector>

#include "foundation/records.hpp"

namespace vrt {

// The families of matrices that the expansion builds.
enum class ExpansionFamily { air_reflection, air_to_water, water_to_air };

// Surface expansion coefficients of the current water index (rtutility::nwre,
// nwim): creates rtutility::wbetal, walphal, wzetal, wdeltal, wgammal and
// wepsilonl (side 1:2, order 0:lmax) and fills them by projecting the
// remainders above on the generalized spherical functions with a fine
// quadrature over x. lmax >= 2.
void surface_expansion_coefficients(int lmax);

// The coefficient file: a header line, a line with the highest order L, then
// for side 1 and then side 2 the lines "side l beta alpha zeta delta gamma
// epsilon" for l = 0..L. The reader creates the six arrays (1:2, 0:L); a
// missing file, a short or non-numeric line, a side or order out of sequence
// stops the run with a message naming the file and line. The writer stops
// when the file cannot be written.
void read_surface_coefficients(const std::filesystem::path& path);
void write_surface_coefficients(const std::filesystem::path& path);

// The solver's set-up of the road: reads the coefficient file named by
// rtutility::surface_coefficients_file (a run with the switch on and no file
// named stops), sets rtutility::maxsord to its highest order and
// rtutility::maxkord = maxmord + maxsord.
void surface_coefficients_setup();

// The surface part of the air-side reflection: fills, for every pair and
// every order 0..maxsord, rtutility::fres_refla with the phase-matrix form of
// the reflection coefficients.
void expansion_surface_part();

// True when rtutility::osfrexp is set and the pair takes the product instead
// of the azimuthal quadrature: every pair except the near-grazing ones
// (both air cosines below 0.1 in magnitude for the air-side reflection, an
// air node below 0.1 in magnitude for the transmission into the water, an
// up-going air stream below 0.1 for the transmission into the air). The
// indices are those of the family's arrays.
bool expansion_takes_pair(ExpansionFamily family, int first, int second);
// The same rule for a pair given by its incident and outgoing cosines.
bool expansion_takes_cosines(ExpansionFamily family, double mu_in, double mu_out);

// The Bessel-series tables of the air-side reflection and the product of
// each of its pairs that takes it with the surface part left in
// rtutility::fres_refla; orders 0..maxmord are overwritten. (The two
// transmission families take the expansion's components at every incident
// cosine of their product integration, expansion_components.)
void expansion_reflection_product();

// The direct-beam matrices on the expansion road: the surface part of
// rtutility::sfres_refla (side 1, sun into the up-going streams) and, with
// several in-water directions and water below, of sfres_trana (side 2, sun
// into the in-water directions).
void expansion_direct_beam_surface_part();

// The product of the direct-beam matrices with their Bessel tables at the
// solar cosine mu0 (every direction takes it), orders 0..maxmord.
void expansion_direct_beam_product(double mu0);

// The Fourier components of orders 0..maxmord (comps, resized) of one pair
// of the given family by the expansion, from the incident cosine mu_in into
// the outgoing cosine mu_out at any cosines (the functions evaluated there
// from the recurrence tables of the stream functions, getdml): the same
// product as the family's matrices at the streams and sub-grid nodes.
void expansion_components(ExpansionFamily family, double mu_in, double mu_out,
                          std::vector<Matrix44>& comps);

// Releases the coefficient arrays and the sub-grid function tables that
// exist.
void release_expansion_arrays();

}  // namespace vrt
