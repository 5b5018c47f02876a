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
// A least-squares fit that leaves the forward peak in a series too short to
// hold it (its truncated fraction at or below zero) is replaced by the
// forward-peak fallback of the fits: the peak beyond the series' order is
// removed and the series keeps the table's asymmetry parameter and
// backscattering fraction.
//
// Stored convention: every store keeps minus the fit of P34 as epsilon; the
// other series and the fraction are stored as fitted.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"

namespace vrt::particle_setup {

// How a truncated series keeps the light of its table: the backscattering
// fraction and the asymmetry parameter of the tabulated phase function (as
// the fit saw it on its grid) and of the truncated series with its removed
// peak, and whether the forward-peak fallback replaced the fit.
struct SeriesCheck {
  double b_table = 0.0, b_series = 0.0;
  double g_table = 0.0, g_series = 0.0;
  bool fallback = false;
  // The relative miss of the series' backscattering fraction.
  double backscatter_miss() const { return b_series / b_table - 1.0; }
};

// Largest relative miss of the backscattering fraction a series may have
// before the log warns.
inline constexpr double backscatter_tolerance = 0.01;

// Truncates and expands one tabulated matrix of n angles (degrees,
// ascending): results f and the series beta, alpha, zeta, delta, gamma,
// epsilon of orders 0..L (L + 1 values each; epsilon is the fit of P34 as
// it comes, not negated). p22..p34 are overwritten (rescaled; p22 and p33
// become the sum and the difference). deltam is the truncation method of
// the fits (2). With method 2, a fit whose fraction is at or below zero is
// replaced by the forward-peak fallback when the table holds such a peak
// (vrt::bfit_peak_fallback). With check given, the backscattering fraction
// and asymmetry of the table and of the series are written there. A P11
// that is not positive at some angle stops with
// "MIECOEFF_TRUNC_MONO: P11 = <v> AT ANGLE <a> IS NOT POSITIVE"; the callers
// check first and name what the matrix belongs to. alongside, when given,
// is other work of the caller, independent of the truncation, that may run
// at the same time as the element fits (after the P11 truncation; a stop of
// the truncation comes first).
void miecoeff_trunc_mono(int n, int L, int deltam, const double* ang, const double* p11,
                         double* p22, double* p33, double* p44, double* p12, double* p34,
                         double& f, double* beta, double* alpha, double* zeta, double* delta,
                         double* gamma, double* epsilon, SeriesCheck* check = nullptr,
                         const std::function<void()>& alongside = {});

// The truncation of P11 alone at order L as miecoeff_trunc_mono makes it
// (the fit, or the fallback), with its check.
SeriesCheck p11_truncation_check(int n, int L, int deltam, const double* ang, const double* p11);

// The highest order the search for an order holding the backscattering
// fraction tries after order L: 4 L, at least 64, at most the highest order
// of the particle optics.
int holding_order_limit(int L);

// The lowest even order above L, up to max_order, whose truncation of the
// phase function P11 at the n angles (degrees) keeps the table's
// backscattering fraction within backscatter_tolerance; 0 when none does.
int order_holding_backscatter(int n, const double* ang, const double* p11, int L, int deltam,
                              int max_order);

// The checks of the aerosol truncations that arsl_coeff_kiro_trunc returns,
// component k of band b at (k - 1) + ncomp (b - 1), and for every band
// whose worst component misses its backscattering fraction by more than the
// tolerance, that component and the order that would hold it (searched up
// to holding_order_limit, and no further than the components' moments
// allow the atmosphere streams).
struct AerosolSeriesChecks {
  int ncomp = 0;
  int band_lo = 0, band_hi = -1;
  std::vector<SeriesCheck> check;
  std::vector<int> worst_component;  // per band from band_lo, 0 when none misses
  std::vector<int> holding_order;    // per band, 0 when no order up to the limit holds it
  int order_limit = 0;               // the highest order searched
  const SeriesCheck& at(int k, int b) const {
    return check[static_cast<std::size_t>((k - 1) + ncomp * (b - band_lo))];
  }
};

// One WARNING line per band of the aerosol truncation checked in c whose series
// misses the table's backscattering fraction by more than the tolerance,
// naming the band (wv_band_nm, band b at b - 1), the component, the two
// fractions and the atmosphere stream count (the expansion order) that
// would hold it.
void warn_aerosol_series(const AerosolSeriesChecks& c, std::span<const double> wv_band_nm, int L);

// Fills the truncated tables of the particle-optics store st (ftrunc_arsl
// and the six series, epsilon negated) for components 1..ncomp over the
// bands of the run's band-segment switch, bands in parallel. Stops with
// "MAXLORDINPUT>MAXVAL(NUMBETAL)-1" when L is not below the largest
// numbetal, before anything is fitted, and with
// "AEROSOL PHASE FUNCTION P11 = <v> IS NOT POSITIVE: COMPONENT <k>, BAND <b>,
// ANGLE <a> DEGREES" for a tabulated P11 <= 0. Component k > 1 whose
// tabulated matrix equals component 1's bit for bit gets component 1's
// series copied (the fit is deterministic, so this is the same result).
// Returns the checks of the aerosol series.
AerosolSeriesChecks arsl_coeff_kiro_trunc(ParticleStore& st, int ncomp, int L, int deltam,
                                          int wv_seg_flag);

// Expands slot s of the phase-matrix table (angles, P11, P22, P33, P44,
// P12, P34 in columns 1..7, nscatang[s-1] rows) into slot s of the
// expansion-coefficient store: ftrunc, the six series of orders 0..L
// (epsilon negated) and, with the second-order correction on, the
// untruncated P11 moments fullbetal(s, 0..F-1) with numordfullbetal(s) =
// F - 1, F the count of the moment series. A P11 <= 0 stops with
// "PHASE FUNCTION P11 = <v> IS NOT POSITIVE: SLOT <s>, ANGLE <a> DEGREES".
void phmx_expansion_singlelayer(int L, int deltam, int nslot, const int* nscatang,
                                const vrt::FArray<double, 3>& phmx, int s,
                                phase_matrix_truncation::CoefficientStore& store,
                                SeriesCheck* check = nullptr);

}  // namespace vrt::particle_setup
