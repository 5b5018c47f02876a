// Lorenz-Mie theory for polydisperse homogeneous spheres.
//
// spher integrates the Mie solution of single spheres over a size
// distribution with a composite Gauss quadrature in the radius. It returns
// the mean extinction and scattering cross sections per particle, the bulk
// moments of the normalised size distribution, and the expansion
// coefficients of the normalised scattering matrix in generalized spherical
// functions. matr sums those coefficients into the scattering matrix on a
// fixed grid of 401 scattering angles, in the column layout of the
// phase-matrix table.
//
// Radii and wavelength are in one length unit (micrometres in every call);
// cross sections come out in its square. The refractive index of the spheres
// relative to the medium is m = mr - i mi, mi > 0 for an absorbing sphere,
// and the outgoing spherical wave is written xi_n = psi_n + i chi_n, so every
// amplitude here is the complex conjugate of its counterpart in the
// m = mr + i mi convention. The sign of the P34 element is carried through
// to the usual convention: see bet2 and matr's column 7 below.
//
// Expansion coefficients of orders l = 0, 1, ... (element l of each array):
//   al1   F11 on P^l_0,0           (al1[0] = 1, al1[1] / 3 = asymmetry)
//   al2   alpha_2, al3 alpha_3:    F22 + F33 on P^l_2,2 has alpha_2 + alpha_3,
//                                  F22 - F33 on P^l_2,-2 has alpha_2 - alpha_3
//   al4   F44 (= F33 for a sphere) on P^l_0,0
//   bet1  F12 on P^l_0,2
//   bet2  F34 on P^l_0,2, F34 with the usual sign (the sign of
//         (i/2)(S1 S2* - S2 S1*) in the m = mr + i mi convention)
// with P^2_0,2(u) = (sqrt(6)/4)(u^2 - 1). In the Rayleigh limit al1 = (1, 0,
// 1/2), al2[2] = 3, al3[2] = 0, al4[1] = 3/2, bet1[2] = sqrt(6)/2 and bet2 = 0.
//
// Every limit stops the run (vrt::fatal_stop) with the message given at the
// procedure. The tables and working storage belong to the calling thread:
// computations on different threads are independent and give the results
// they give alone.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "foundation/farray.hpp"

namespace vrt::mie {

// ------------------------------------------------------------------ tables
//
// Recurrence constants and the generalized spherical functions at one
// cosine. spher refills the parts it uses on every call; gener and angl fill
// what they need when a table does not reach that far yet. The arrays grow
// on demand and keep their values between calls only as a cache of
// constants. Each thread owns its own (thread_local): threads never share
// a table, and release_workspace releases the calling thread's.

// coeff(n, 1) = (n+1)/n, coeff(n, 2) = 2n+1, coeff(n, 3) = (2n+1)/(2n(n+1)),
// n = 1..nmie.
inline thread_local vrt::FArray<double, 2> coeff("coeff");
// coef(k, 1..8) for k = 3..nl: 1/k, 2k-1, 1/sqrt(k^2-4), sqrt((k-1)^2-4),
// 1/((k-1)(k^2-4)), k(k-1)(2k-1), 8k-4, k((k-1)^2-4); coef_const = sqrt(6)/4.
inline thread_local vrt::FArray<double, 2> coef("coef");
inline thread_local double coef_const = 0.0;
// p(k, 1..4) at the cosine of the last gener call, k = 1..nl for order
// l = k-1: P^l_0,0 (Legendre), P^l_2,2, P^l_2,-2, P^l_0,2.
inline thread_local vrt::FArray<double, 2> p("p");

// Fills coeff for n = 1..nmie, and coef for k = 3..nl with coef_const.
void fill_coeff(int nmie);
void fill_coef(int nl);

// Releases the calling thread's working storage and tables (they grow again
// on the next call).
void release_workspace();

// ------------------------------------------------------------- procedures

// Mie computation for one size distribution; see the file comment for the
// coefficient arrays. Arguments in the order of the interface:
//   dist_a, dist_b, dist_g  parameters of the size-distribution law ndistr
//                           (see distrb)
//   wavelen                 wavelength, in the unit of the radii
//   mr, mi                  refractive index mr - i mi
//   rmin, rmax              radius limits; law 3 overwrites them with the
//                           limits of the power law of effective radius
//                           dist_a and effective variance dist_b
//   nsubint                 equal sub-intervals of [rmin, rmax]
//   nsubint0                equal sub-intervals of [0, rmin] (law 5 only)
//   ndistr                  law 1..7 (any other value is law 1)
//   nk                      Gauss points per sub-interval
//   lmax                    out: number of orders delivered (0..lmax-1);
//                           the last delivered |al1| is coef_tol or less,
//                           unless all 2 nmie orders are delivered
//   al1 .. bet2             out: each must hold at least 2 nmie values,
//                           nmie = int(xmax + 4.05 xmax^0.33333 + 8),
//                           xmax = 2 pi rmax / wavelen
//   cext, csca              out: mean cross sections per particle
//   area, volume            out: pi <r^2> and 4/3 pi <r^3>
//   rvw, rmean, reff, veff  out: <r^4>/<r^3>, <r>, effective radius and
//                           variance (moments of the quadrature over the
//                           radius range only)
//   dist_a1 .. dist_b2      the two modes of law 6
//   coef_tol                |al1| at or below which the expansion ends
// Stops with
//   "NK IS GREATER THAN NPL. EXECUTION TERMINATED"       nk > 100,000
//   "NNK IS GREATER THAN NGRAD, EXECUTION TERMINATED"    more than 100,000
//                                                        quadrature radii
//   "TOO MANY MIE COEFFICIENTS. INCREASE NMIE."          nmie > 50,000
//   "M2.GT.NDRDI. EXECUTION TERMINATED",
//   "M4.GT.NDRDI. EXECUTION TERMINATED"                  recurrence start
//                                                        beyond 150,000 at
//                                                        one radius
// and, for input that has no meaningful result, with
//   "SPHER: NK, NSUBINT AND (LAW 5) NSUBINT0 MUST BE AT LEAST 1"
//   "SPHER: WAVELENGTH <v> IS NOT POSITIVE"
//   "SPHER: RADIUS LIMITS RMIN = <a>, RMAX = <b> DO NOT SATISFY 0 <= RMIN < RMAX"
//                          (after law 3 has set them)
//   "SPHER: THE COEFFICIENT ARRAYS HOLD <n> VALUES, 2*NMIE = <m> ARE NEEDED"
//                          (checked as soon as nmie is known)
//   the stop of zeroin when law 3 has no limits for dist_a and dist_b,
//   the stop of distrb for a weight sum that is not positive, and
//   "SPHER: THE MEAN SCATTERING CROSS SECTION IS NOT POSITIVE AND FINITE"
//                          when the radius sum of the scattering efficiencies
//                          cannot normalise the matrix (radii so small that
//                          it underflows).
void spher(double dist_a, double dist_b, double dist_g, double wavelen, double mr, double mi,
           double& rmin, double& rmax, int nsubint, int nsubint0, int ndistr, int nk, int& lmax,
           std::span<double> al1, std::span<double> al2, std::span<double> al3,
           std::span<double> al4, std::span<double> bet1, std::span<double> bet2, double& cext,
           double& csca, double& area, double& volume, double& rvw, double& rmean, double& reff,
           double& veff, double dist_a1, double dist_b1, double dist_a2, double dist_b2,
           double coef_tol);

// Gauss-Legendre points z[0..n-1] (ascending) and weights w on (-1, 1), or
// on (0, 1) when interval_flag is non-zero; print_flag 1 prints the line
// " ***  POINTS AND WEIGHTS OF GAUSSIAN QUADRATURE FORMULA OF <n:I4>-TH ORDER".
// The roots are found from the largest down by Newton's method until the
// step is at most 1e-16 |z| (the factor grows tenfold per iteration after
// 100); the middle root of an odd order is exactly 0.
void gauss(int n, int interval_flag, int print_flag, double* z, double* w);

// Multiplies the nnk weights wy at the radii yy by the law n(r) and
// normalises them to unit sum; returns the moments of the normalised weights.
// a, b, g are dist_a, dist_b, dist_g:
//   1 (and any unlisted code)  modified gamma  r^a exp(-(a/g)(r/b)^g)
//   2  log-normal                 exp(-(ln(r/a))^2/(2b))/r
//   3  power law                  r^-3
//   4  gamma                      r^((1-3b)/b) exp(-r/(a b))
//   5  modified power law         1 for r <= rmin, (r/rmin)^b above
//   6  bimodal volume log-normal  (exp(-(ln(r/a1))^2/(2 b1))
//                                  + g exp(-(ln(r/a2))^2/(2 b2)))/r^4
//   7  inverse power law          r^-b
// rmax is not used. A weight sum that is not positive and finite (the law
// vanishes on every quadrature radius, or the parameters give no number)
// stops with "DISTRB: THE SIZE-DISTRIBUTION WEIGHTS SUM TO <sum>, NOT A
// POSITIVE NUMBER".
void distrb(int nnk, const double* yy, double* wy, int ndistr, double dist_a, double dist_b,
            double dist_g, double rmin, double rmax, double& reff, double& veff, double& area,
            double& volume, double& rvw, double& rmean, double pi, double dist_a1,
            double dist_b1, double dist_a2, double dist_b2);

// The four columns of p at cosine u for k = 1..nl (orders 0..nl-1).
void gener(double u, int nl);

// Scattering matrix on 401 angles from the coefficients of orders
// 0..lmax_order, into table (nummieangmax rows by 7 columns, column-major,
// all rows of column 1 first). Rows 1..201 run from 0 to 5 degrees in steps
// of 0.025, rows 202..401 on to 180 in steps of 0.875; columns: angle in
// degrees, F11 (P11), F11 (P22), F33 (P33), F33 (P44), F12, F34 (usual sign).
// Rows beyond 401 are cleared. A negative lmax_order gives zero matrices on
// the same angles. al4 is not used. Stops with
// "NANGMIE_LOCAL>NUMMIEANGMAX, STOP" when nummieangmax is below 401, and with
// "MATR: ..." messages when the coefficient arrays hold fewer than
// lmax_order + 1 values or table fewer than 7 nummieangmax.
void matr(std::span<const double> al1, std::span<const double> al2,
          std::span<const double> al3, std::span<const double> al4,
          std::span<const double> bet1, std::span<const double> bet2, int lmax_order,
          int nummieangmax, int& nangmie_local, std::span<double> table);

// pi_n and tau_n at cosine u for n = 1..nmax (pi[n-1], tau[n-1]).
void angl(int nmax, double u, double* pi, double* tau);

// Limits r1 < r2 of the r^-3 law with effective radius r_e and effective
// variance v_e: r1 is the root of f(., r_e, v_e) on [1e-12, r_e] by zeroin
// with tolerance 0, r2 = 2 r_e (1 + v_e) - r1.
void power(double r_e, double v_e, double& r1, double& r2);

// Brent's root finder (bisection, secant and inverse quadratic
// interpolation) on [ax, bx]; converged when half the bracket is at most
// 2 eps |b| + tol/2 (eps = 2^-53) or the function value is exactly 0.
// Returns the best abscissa. End values of equal sign (no root bracketed)
// stop with "ZEROIN: F(AX) AND F(BX) DO NOT HAVE DIFFERENT SIGNS".
double zeroin(double ax, double bx, const std::function<double(double)>& function, double tol);

// (r2 - r1)/ln(r2/r1) - r_e, r2 = 2 r_e (1 + v_e) - r1, for the effective
// radius r_e and variance v_e whose power-law limits are sought: zero when
// r1, r2 bound the power law.
double f(double r1, double r_e, double v_e);

// --------------------------------------------------------- single sphere

// The Mie series of one sphere of size parameter x and index mr - i mi:
// a[n], b[n] for n = 1..nmax (element 0 is 0), nmax = int(x + 4.05
// x^0.33333 + 8), and the raw sums qext_sum = sum (2n+1) Re(a_n + b_n),
// qsca_sum = sum (2n+1)(|a_n|^2 + |b_n|^2); the efficiencies are 2/x^2
// times the sums. This is the per-radius kernel of spher, with its two
// per-radius limits and their messages; a size parameter that is not
// positive stops with "SPHERE_SERIES: SIZE PARAMETER <x> IS NOT POSITIVE".
struct SphereSeries {
  int nmax = 0;
  std::vector<std::complex<double>> a;
  std::vector<std::complex<double>> b;
  double qext_sum = 0.0;
  double qsca_sum = 0.0;
};
void sphere_series(double x, double mr, double mi, SphereSeries& out);

namespace detail {

// Loop order of the sums over the Mie series at the Gauss cosines (the bulk
// of the cost). By default the angular functions pi_n and tau_n, which do
// not depend on the radius, are tabulated once per call, and the sums are
// formed as the product of the radii's coefficients with that table is:
// blocks of radii against tiles of cosines, a chunk of orders at a time,
// three radii and one vector of cosines in registers. Every sum over n for
// one radius and cosine runs in increasing n, carried from chunk to chunk,
// and each vector lane does the scalar arithmetic, so the results are those
// of the straightforward evaluation, bit for bit. When true, spher evaluates
// the angular functions afresh for every radius and cosine, in the order of
// the formulas: the reference for tests and benchmarks.
inline bool straightforward_angle_sums = false;

// Largest table of pi_n +- tau_n (bytes) that spher builds for one call;
// beyond it the angular functions are evaluated once per block of radii and
// range of cosines instead (same values, bounded memory).
inline std::size_t angle_table_budget_bytes = std::size_t{64} << 20;

}  // namespace detail

}  // namespace vrt::mie
