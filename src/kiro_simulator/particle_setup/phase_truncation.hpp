// Truncated expansions of tabulated particle phase matrices.
//
// The solver expands phase matrices in generalized spherical functions up to
// the run's highest order, with the narrow forward peak removed and its
// weight carried by the truncated fraction. A tabulated matrix is truncated
// by a least-squares fit of P11 outside the 5-degree forward cone; the other
// elements are rescaled to the truncated P11 (their ratios to P11 kept) and
// fitted on their own bases: P12 and P34 on P^l_2,0, P22 + P33 on P^l_2,2,
// P22 - P33 on P^l_2,-2 and P44 on the Legendre polynomials.
//
// Stored convention: every store keeps minus the fit of P34 as epsilon; the
// other series and the fraction are stored as fitted.
#pragma once

#include "foundation/farray.hpp"

namespace vrt::particle_setup {

// Truncates and expands one tabulated matrix of n angles (degrees,
// ascending): results f and the series beta, alpha, zeta, delta, gamma,
// epsilon of orders 0..L (L + 1 values each; epsilon is the fit of P34 as
// it comes, not negated). p22..p34 are overwritten (rescaled; p22 and p33
// become the sum and the difference). deltam is the truncation method of
// the fits (2). A P11 that is not positive at some angle stops with
// "MIECOEFF_TRUNC_MONO: P11 = <v> AT ANGLE <a> IS NOT POSITIVE"; the callers
// check first and name what the matrix belongs to.
void miecoeff_trunc_mono(int n, int L, int deltam, const double* ang, const double* p11,
                         double* p22, double* p33, double* p44, double* p12, double* p34,
                         double& f, double* beta, double* alpha, double* zeta, double* delta,
                         double* gamma, double* epsilon);

// Fills the truncated tables of the particle-optics store (ftrunc_arsl and
// the six series, epsilon negated) for components 1..ncomp over the bands
// of the run's band-segment switch, bands in parallel. Stops with
// "MAXLORDINPUT>MAXVAL(NUMBETAL)-1" when L is not below the largest
// numbetal, before anything is fitted, and with
// "AEROSOL PHASE FUNCTION P11 = <v> IS NOT POSITIVE: COMPONENT <k>, BAND <b>,
// ANGLE <a> DEGREES" for a tabulated P11 <= 0. Component k > 1 whose
// tabulated matrix equals component 1's bit for bit gets component 1's
// series copied (the fit is deterministic, so this is the same result).
void arsl_coeff_kiro_trunc(int ncomp, int L, int deltam, int wv_seg_flag);

// Expands slot s of the phase-matrix table (angles, P11, P22, P33, P44,
// P12, P34 in columns 1..7, nscatang[s-1] rows) into slot s of the
// expansion-coefficient store: ftrunc, the six series of orders 0..L
// (epsilon negated) and, with the second-order correction on, the
// untruncated P11 moments fullbetal(s, 0..F-1) with numordfullbetal(s) =
// F - 1, F the count of the moment series. A P11 <= 0 stops with
// "PHASE FUNCTION P11 = <v> IS NOT POSITIVE: SLOT <s>, ANGLE <a> DEGREES".
void phmx_expansion_singlelayer(int L, int deltam, int nslot, const int* nscatang,
                                const vrt::FArray<double, 3>& phmx, int s);

}  // namespace vrt::particle_setup
