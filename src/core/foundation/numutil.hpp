// Stateless numerical routines used across the system: local
// piecewise-polynomial interpolation, two-dimensional table interpolation,
// table search, Gauss-Legendre quadrature, trapezoid integration, root
// finding by bisection, sorting with a companion array, removal of
// near-duplicates and Legendre polynomials.
//
// Arrays are passed as pointers to their first element with their counts;
// the documentation numbers elements from 1 (element 1 is p[0]).
#pragma once

#include <vector>

#include <functional>

namespace vrt {

// Akima's improved univariate interpolation of the ND points (XD, YD) at the
// NI abscissae XI into YI (degree NP, at least 3 in effect). Two to four
// points give the line, quadratic or cubic through them all; five or more
// the local piecewise polynomials. Beyond the ends the value continues as a
// straight line with the end slope. A descending table gives the same values
// as the same points ascending. Fewer than two points print a message and
// stop the run; no wanted points, or abscissae not strictly monotonic, print
// a message and leave YI untouched.
void uvip3p(int np, int nd, const double* xd, const double* yd, int ni, const double* xi,
            double* yi);

// One value at X from a window of NP+1 table points around X (ascending or
// descending table). Within one end interval beyond an end it is the line
// through the two end points; farther out it warns and returns the end
// ordinate. A one-point table gives its ordinate, a shorter table than the
// window the highest degree it supports, an empty one stops the run. A
// window that holds a repeated abscissa (reported by uvip3p) gives the
// ordinate of the window point nearest X.
double func_uvip3p(int nxx, const double* xx, const double* yy, double x, int np);

// func_uvip3p(nxx, xx, yy, x, np) at one fixed abscissa X of one fixed
// table XX, prepared for many ordinate sets YY: the end tests, the window
// search, the reversal of a descending window and the window polynomial's
// parts that depend on the abscissae alone are done once. value(yy) then
// gives func_uvip3p's value bit for bit (the same operands in the same
// order). Prepared are a point on a table end, the line within one interval
// beyond an end, and windows of two and three points (degree 1 and 2); every
// other case (longer windows, a point farther out, a window with repeated
// abscissae, a table of fewer than three points) calls func_uvip3p itself,
// with its messages. XX must outlive the object.
class PreparedInterpolation {
 public:
  PreparedInterpolation(int nxx, const double* xx, double x, int np);
  double value(const double* yy) const;

 private:
  enum class Kind { table_point, end_line, line, quadratic, direct };
  Kind kind_ = Kind::direct;
  int i0_ = 0, i1_ = 0, i2_ = 0;  // ordinates used, 0-based, ascending abscissae
  // end_line: y(i0) + dx * (y(i1) - y(i2)) / den. line: window x1 and t.
  // quadratic: x1, x2, den, x1^2, x2^2, t, t^2, t - x2, and the branch.
  double dx_ = 0.0, den_ = 0.0;
  double x1_ = 0.0, x2_ = 0.0, x1sq_ = 0.0, x2sq_ = 0.0, t_ = 0.0, tt_ = 0.0, beyond_ = 0.0;
  int branch_ = 0;  // quadratic: -1 at or before the first point, 0 inside, 1 from the last on
  // direct: the arguments of func_uvip3p.
  int nxx_ = 0, np_ = 0;
  const double* xx_ = nullptr;
  double x_ = 0.0;
};

// uvip3p of degree np <= 3 on one fixed table (nd points, strictly
// increasing abscissae), prepared for many abscissae: on five or more
// points the cubic of every interval (and the end lines) is fitted once,
// with the very operations uvip3p fits it with, so that value(x) is
// uvip3p's value at x bit for bit; a shorter table calls uvip3p itself.
// The table is copied.
class PreparedTable {
 public:
  PreparedTable(int np, int nd, const double* xd, const double* yd);
  double value(double x) const;
  // The same in two steps, for several tables of the same abscissae: the
  // interval of x (0 and nd the ends; -1 where uvip3p itself is called),
  // then the value there.
  int interval(double x) const;
  double value_in(int k, double x) const;
  const std::vector<double>& abscissae() const { return x_; }

 private:
  int np_ = 2;
  std::vector<double> x_, y_;
  // Per interval k = 0..nd (0 and nd the end lines): c0, c2, c3.
  std::vector<double> c_;
};

// Two-dimensional interpolation in Z(N1, N2) (column by column) over the
// axes G1(N1), G2(N2) at (X1, X2): quadratic windows along the second axis
// for every row, then along the first.
double interpl2d(const double* g1, const double* g2, const double* z, int n1, int n2, double x1,
                 double x2);

// Bracketing search in a monotonic table: J in 0..N with X between XX(J)
// and XX(J+1); X = XX(1) gives 1 and X = XX(N) gives N-1. An empty table
// stops the run.
int bisearch(int n, const double* xx, double x);

// Index (from 1) of the entry of t(1:n) nearest to u, the first of equally
// near ones, and with distance its distance from u. With a message, the run
// stops with it when the entry lies farther than 1e-5 (single precision)
// from u.
int nearest_cosine(double u, int n, const double* t, const char* message = nullptr,
                   double* distance = nullptr);

// N-point Gauss-Legendre rule on [X1, X2]; nodes run from the X1 end. A
// root whose Newton iteration does not settle stops the run.
void gauss_legendre(double x1, double x2, double* x, double* w, int n);

// Trapezoid integral of Y over X.
double trapzoid(int n, const double* x, const double* y);

// Root of F in the bracket [A, B] by bisection to |F| < TOL (or F = 0); A
// and B are left holding the last bracket. End values without opposite
// signs stop the run; 100 halvings without success print a warning and
// leave ROOT as it was.
void bisection(const std::function<double(double)>& f, double& a, double& b, double& root,
               double tol);

// Ascending quicksort of KEY, every move repeated on COMP.
void qsort2a(int n, double* key, double* comp);
void qsort2a(int n, double* key, int* comp);

// Order-preserving removal of values within 1e-6 of a kept one; A is work
// storage of N values. NOUT is 0 for N < 1.
void remove_dup(int n, double* a, int& nout, double* x);

// P(1..n) = P_0(x) .. P_(n-1)(x), the Legendre polynomials; n < 2 stops
// the run.
void poly_leg(double x, double* p, int n);

namespace detail {
// gauss_legendre with the cap on Newton steps per root as an argument
// (gauss_legendre uses 100).
void gauss_legendre_capped(double x1, double x2, double* x, double* w, int n, int max_steps);

// qsort2a with the capacity of its bound stack as an argument (qsort2a uses
// 50 entries, two per pushed piece).
template <class C>
void qsort2a_stack(int n, double* key, C* comp, int nstack);
extern template void qsort2a_stack<double>(int, double*, double*, int);
extern template void qsort2a_stack<int>(int, double*, int*, int);
}  // namespace detail

}  // namespace vrt
