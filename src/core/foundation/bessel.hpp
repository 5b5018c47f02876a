// Exponentially scaled modified Bessel functions of the first kind.
//
// The Cox-Munk slope density of a pair of directions depends on the relative
// azimuth phi through exp(N cos phi), whose Fourier series is
// I_0(N) + 2 sum_k I_k(N) cos(k phi). For the strongly peaked kernels of a
// calm sea N reaches 10^4, far beyond the range of I_k itself, so every
// function here carries the factor exp(-|x|).
#pragma once

namespace vrt {

// exp(-|x|) I_0(x), for every real x (even in x).
double besei0(double x);

// exp(-|x|) I_1(x), for every real x (odd in x).
double besei1(double x);

// exp(-|x|) I_n(x) for n >= 0: orders 0 and 1 directly, higher orders by
// Miller's downward recurrence normalised to exp(-|x|) I_0(x); odd orders are
// odd in x. A negative order stops the run.
double expbessi(int n, double x);

// exp(-|x|) I_k(x) for every order k = 0..kmax into row[0..kmax] (kmax >= 0):
// the same Miller recurrence as expbessi, run once from the start order of
// kmax (which lies above the start of every lower order) and saving every
// order on the way down, instead of once per order. Agrees with expbessi
// order by order to rounding.
void expbessi_row(int kmax, double x, double* row);

}  // namespace vrt
