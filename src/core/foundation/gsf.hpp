// Generalized spherical functions P^l_m,0, P^l_m,+2, P^l_m,-2 by upward
// recurrence in l, their tables at the solver's directions, and the Fourier
// components of the phase matrices built from them.
#pragma once

namespace vrt {

// Recurrence tables coef1..coef6 (0:L) and start factors (0:M) in rtutility.
void dmlinit(int l, int m);
void dmm0func(int m);
void dmm2func(int m);

// P^l_m,0(x), P^l_m,+2(x), P^l_m,-2(x) for l = 0..L, m = 0..M into caller
// arrays of (L+1)(M+1) values with l fastest (element l + (L+1) m).
// Needs L >= 2, M >= 0, -1 <= x <= 1 and the tables of a preceding dmlinit
// covering orders 0..L-1 and start factors 0..min(M, L).
void dmlspec(double x, int l, int m, double* p0, double* pp2, double* pm2);

// The m = 0 and m = 2 columns at one cosine, without module state:
// d00(l) = P^l_0,0, d20(l) = P^l_2,0, and the half sum and half difference
// of P^l_2,+2 and P^l_2,-2, for l = 0..L (arrays of L+1 values). L >= 2.
void getdmllocal(double x, int l, double* d00, double* d20, double* half_sum, double* half_diff);

// Tables at the streams and output cosines, at the sun, at the in-water sun
// directions (rtutility).
void getdml(int xa, const double* muoutshfla, int xo, const double* muoutshflo);
void getsdml(double mu0);
void getsdmlo();

// Creates the phase-matrix component arrays of one solver run that exist
// under the run's switches: pma and spma always, pmax when mapping, pmo with
// water, pmox when mapping with water, srpma for a flat sea; slots
// 1..phase_matrix_truncation::nummie, Fourier orders 0..rtutility::maxmord.
// spmo is not created here (it belongs to the in-water sun directions).
void allocate_phase_components(int xa, int xo);

// Phase-matrix Fourier components between streams, to output cosines and
// from the solar directions (rtutility).
void getpm(int xa, const double* muoutshfla, int xo, const double* muoutshflo);
void getspm();

}  // namespace vrt
