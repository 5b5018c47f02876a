// Forward-peak truncation of a tabulated phase matrix and least-squares fits
// of its expansion coefficients.
//
// A particle phase function has a narrow forward peak that no expansion of
// moderate order can follow. `bfit` fits P11 on the Legendre polynomials
// P_0..P_NSTR by least squares in the relative deviation, with the peak cone
// around the forward direction replaced by the straight continuation of the
// function from outside it; the energy the fit leaves out is the truncated
// fraction FTRUNC, and the coefficients are renormalised to the truncated
// function. `bfit_ger` then fits P12, P22 + P33, P22 - P33, P44 and P34 on
// their generalized-spherical-function bases, each relative to the fitted
// P11. All fits run on one fixed grid of 2000 scattering-angle cosines made
// of four 500-point Gauss-Legendre blocks, built by `bfit` for its cut cosine
// in the workspace the caller passes and kept there for the element fits
// that follow.
//
// Conventions: CHI(l) is the coefficient of P_l in the expansion of the
// truncated, renormalised phase function, P(mu) = sum_l CHI(l) P_l(mu) with
// CHI(0) = 1 (the beta convention, beta_l = (2l + 1) chi_l against the
// moments chi_l = 1/2 int P P_l dmu). COEF(l) of `bfit_ger` multiplies the
// basis function of order l in the same way. Arrays are passed as pointers to
// their first element: ANG, PF, ELEM and WEIGHT hold NANG values (element 1
// is p[0]); CHI and COEF hold orders 0..NSTR (order l is p[l]).
#pragma once

#include <functional>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/lapack_wrap.hpp"

// The extents of the fitting grid.
namespace bfit_parameters {

inline constexpr int ngrid = 2000;  // grid points
inline constexpr int nblock = 500;  // points of one Gauss-Legendre block
inline constexpr int nsub = 1000;   // extent of x1, w1, x2, w2 (500 used)
// The highest order whose series the fits determine: the two blocks between
// the forward and the backward cone hold 1000 of the points, and a series
// of a higher order oscillates between them, fitted to nothing (the P11 of
// the example aerosol at order 1450 comes out with an asymmetry of 3.7; at
// 1500 and beyond its truncated fraction leaves [0, 1) by thousands).
inline constexpr int most_fit_order = 2 * nblock;

}  // namespace bfit_parameters

namespace vrt {

// Working storage of the fits: the grid, the values being fitted, and the
// LAPACK work storage, kept from one fit to the next (the grid and the basis
// functions of the element fits are built again only when the cut cosine or
// the order changes). One fit at a time uses a workspace; fits of different
// matrices that run side by side each have their own.
struct BfitWorkspace {
  FArray<double, 1> x{"x"};        // (2000) grid cosines, ascending
  FArray<double, 1> w{"w"};        // (2000) Gauss weights
  FArray<double, 1> xx{"xx"};      // (2000) grid angles in degrees, descending
  FArray<double, 1> y{"y"};        // (2000) element being fitted, on the grid
  FArray<double, 1> ysig{"ysig"};  // (2000) row divisor of the fit
  FArray<double, 1> x1{"x1"};      // (1000) Gauss rule on [MUCUT, 1]
  FArray<double, 1> w1{"w1"};
  FArray<double, 1> x2{"x2"};      // (1000) Gauss rule on [0, MUCUT]
  FArray<double, 1> w2{"w2"};

  // Whether a grid has been built, and for which cut cosine.
  bool grid_built = false;
  double grid_mucut = 0.0;

  // Whether y holds the phase function of the last `bfit` (the element fits
  // overwrite it), and that table's zero-order moment on the grid before
  // normalisation.
  bool y_holds_p11 = false;
  double p11_m0 = 0.0;

  // Work storage of the least-squares solves, kept between fits.
  DgelsdWorkspace lapack_work;

  // The generalized spherical functions at the grid cosines for the element
  // fits (orders 0..order at each of the 2000 grid points), kept while the
  // grid and the order stay the same: the element fits of one matrix and of
  // every matrix fitted after it at that order share them.
  std::vector<double> basis_d00, basis_d20, basis_half_sum, basis_half_diff;
  int basis_order = -1;
  double basis_mucut = 0.0;

  // Clears the workspace: no grid, every array released.
  void reset();
};

// The workspace of the calling thread, for fits that run inside the items
// of a parallel loop: each thread keeps its own from one call to the next,
// so that the matrices a thread fits one after another share its grid and
// basis functions.
BfitWorkspace& bfit_thread_workspace();

// The cut cosine of the system: the forward-peak cone is 5 degrees wide.
inline constexpr double bfit_mucut_5deg = 0.9961946980917455;

// Builds the grid for the cut cosine MUCUT (0 < MUCUT < 1): blocks on
// [-1, -MUCUT], [-MUCUT, 0], [0, MUCUT] and [MUCUT, 1], ascending, and the
// angles in degrees.
void bfit_quad_setup(BfitWorkspace& ws, double mucut);

// Truncated Legendre expansion CHI(0..NSTR) of the phase function PF at the
// NANG angles ANG (degrees, ascending or descending, or cosines: a table
// whose first and last entries both lie within [-1, 1] is taken as cosines
// and replaced in place by degrees), with the truncated fraction FTRUNC.
// DELTAM is the truncation method: 2 fits the expansion outside the forward
// cone by least squares; 0 is delta-M (a delta peak removed, its fraction
// the moment of order NSTR + 1) and 1 delta-M with a Gaussian peak inside
// the cone. Methods 0 and 1 fall back to the fit, with the line "deltam
// option changed, ftrunc=", when the table's zero-order moment is off 1 by
// 0.001 or more or its moments give no fraction in [0, 1). Another method
// prints "DELTAM=" and stops.
void bfit(BfitWorkspace& ws, int nstr, int nang, double* ang, const double* pf, double mucut,
          double* chi, double& ftrunc, int deltam);

// Fit COEF(0..NSTR) of one further element ELEM on the basis selected by
// GFLAG (1: P12 on P^l_2,0; 2: P22 + P33 on P^l_2,+2; 3: P22 - P33 on
// P^l_2,-2; 4: P44 on P^l_0,0; 5: P34 on P^l_2,0), each row divided by
// WEIGHT (the fitted P11 at the same angles). Uses the grid of the
// workspace's last `bfit`; MUCUT is not used. Orders 0 and 1 are fitted for GFLAG 4 only and
// are zero otherwise. ANG is converted in place as in `bfit`. With DELTAM 0
// the element's own moments on its basis are returned instead of a fit
// (WEIGHT unused): (2l + 1) / 2 times the integral of ELEM B_l.
void bfit_ger(BfitWorkspace& ws, int gflag, int nstr, int nang, double* ang, const double* elem,
              const double* weight, double mucut, double* coef, int deltam);

// The five fits of `bfit_ger`, GFLAG 1 to 5, of ELEM[0..4] into COEF[0..4]
// on the grid of the workspace's last `bfit`, as independent items that may
// run on several threads (an item on another thread fits in the workspace
// of its thread, on a grid built for the same cut cosine): the same
// coefficients as the five calls in that order, and the same stop where one
// of them stops (the first in that order). ANG is not changed (each fit
// converts a copy of it). Afterwards the grid holds no phase function of a
// preceding `bfit`, as after the five calls. alongside, when given, is
// other work of the caller that does not depend on the fits, run as one
// more item after them (a stop of a fit comes first).
void bfit_ger_elements(BfitWorkspace& ws, int nstr, int nang, const double* ang,
                       const double* const elem[5], const double* weight, double* const coef[5],
                       int deltam, const std::function<void()>& alongside = {});

// The backscattering fraction 1/2 int_-1^0 P dmu and the asymmetry
// parameter 1/2 int_-1^1 P mu dmu of a truncated expansion CHI(0..NSTR)
// (CHI(0) = 1) with the truncated fraction FTRUNC: the removed peak
// scatters straight forward, so it adds FTRUNC to the asymmetry and nothing
// to the backscattering, and the series carries the weight 1 - FTRUNC.
double series_backscatter_fraction(int nstr, const double* chi, double ftrunc);
double series_asymmetry(const double* chi, double ftrunc);

// The backscattering fraction and the asymmetry parameter of the phase
// function of the workspace's last `bfit`, as that fit saw it on its grid: divided by its
// zero-order moment when it was normalised there; otherwise (a table off 1
// by 0.001 or more, fitted undivided) the missing weight is counted in the
// forward direction, where the fit puts it into FTRUNC. Stops when no `bfit`
// precedes it or an element fit has replaced the table on the grid since.
struct GridTableMoments {
  double backscatter = 0.0;
  double asymmetry = 0.0;
  bool normalised = false;
};
GridTableMoments bfit_table_moments(const BfitWorkspace& ws);

// The truncation for a forward peak the least-squares fit cannot remove at
// order NSTR (the fit's FTRUNC at or below zero: its series, too short for
// the peak, then carries more than the whole scattered energy). It works on
// the phase function of the workspace's last `bfit`, which must have been normalised on
// the grid. The fraction removed is the table's Legendre moment of order
// NSTR + 1, the part of the peak that a series of order NSTR cannot hold (as
// in delta-M); the series is fitted by least squares in the relative
// deviation, on the grid and the row targets of `calfit`, with three of its
// coefficients bound so that the truncated function keeps the table's
// integral, asymmetry parameter and backscattering fraction exactly. CHI
// (0..NSTR, CHI(0) = 1) and FTRUNC are written and true returned when the
// fraction lies in [0.001, 1) and the truncated function is positive at
// every grid point; otherwise false, with nothing written: a table without a
// forward peak beyond the order (Rayleigh scattering, or a peak the series
// holds) keeps its fit. Needs NSTR >= 3 (the order-3 coefficient carries the
// backscattering bound).
bool bfit_peak_fallback(BfitWorkspace& ws, int nstr, double* chi, double& ftrunc);

// The fitting kernels on the workspace: the P11 fit of `bfit` (relative error,
// forward cone fitted to the line continued from outside it) and the element
// fit of `bfit_ger`.
void calfit(BfitWorkspace& ws, int nstr, double* coef);
void calfit_ger(BfitWorkspace& ws, int gflag, int nstr, double* coef);
// The moments of the workspace's y on the basis of GFLAG, orders 0..NSTR
// (orders 0 and 1 zero except for GFLAG 4).
void moments_ger(const BfitWorkspace& ws, int gflag, int nstr, double* coef);

}  // namespace vrt
