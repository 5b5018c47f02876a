#include "foundation/bessel.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_bessel.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/fatal.hpp"

namespace vrt {

namespace {

// GSL's scaled functions are defined for every finite argument. A
// non-finite one is stopped before GSL sees it (its error handler would abort
// the process); any other failing status is reported the same way.
void check_argument(double x, const char* name) {
  if (!std::isfinite(x))
    fatal_stop(std::string("ERROR: ") + name + " NEEDS A FINITE ARGUMENT (X = " +
               std::to_string(x) + ")");
}

double checked(int status, const gsl_sf_result& r, const char* name, double x) {
  if (status != GSL_SUCCESS)
    fatal_stop(std::string("ERROR: ") + name + " FAILED AT X = " + std::to_string(x) + " (" +
               gsl_strerror(status) + ")");
  return r.val;
}

// Start order of Miller's recurrence for the orders up to n at x (see
// expbessi); it grows with n, so the start of the highest order of a row
// serves every lower order.
int miller_start(int n, double x) {
  const int j_order = 2 * (n + static_cast<int>(std::sqrt(10000.0 * n)));
  const double j_argument = 2.0 * (n + std::sqrt(80.0 * std::fabs(x))) + 20.0;
  if (!(j_argument < 2e9))
    fatal_stop("ERROR: EXPBESSI ARGUMENT TOO LARGE (X = " + std::to_string(x) + ")");
  return std::max(j_order, static_cast<int>(j_argument));
}

}  // namespace

double besei0(double x) {
  check_argument(x, "BESEI0");
  gsl_sf_result r;
  const int status = gsl_sf_bessel_I0_scaled_e(x, &r);
  return checked(status, r, "BESEI0", x);
}

double besei1(double x) {
  check_argument(x, "BESEI1");
  gsl_sf_result r;
  const int status = gsl_sf_bessel_I1_scaled_e(x, &r);
  return checked(status, r, "BESEI1", x);
}

double expbessi(int n, double x) {
  if (n < 0) fatal_stop("ERROR: EXPBESSI NEEDS AN ORDER N >= 0 (N = " + std::to_string(n) + ")");
  check_argument(x, "EXPBESSI");
  if (n == 0) return besei0(x);
  if (n == 1) return besei1(x);
  if (x == 0.0) return 0.0;

  // Miller's algorithm: the recurrence I_{j-1} = (2 j / x) I_j + I_{j+1} is
  // stable downwards. Started far enough above n with arbitrary values, it
  // reaches order 0 with the ratios of the true functions; the order-n value
  // is saved on the way and normalised by the known order-0 function.
  //
  // "Far enough" depends on x as well as on n: for large x the functions
  // fall off only as I_j / I_0 ~ exp(-j^2 / (2x)), so the start order
  // 2 (n + sqrt(10000 n)) alone leaves errors of 1e-7 at x = 2000 and of
  // tens of percent at x = 1e5, arguments that the Cox-Munk exponent of a
  // calm sea reaches. The start is therefore also kept beyond
  // n + sqrt(80 |x|), where exp(-j^2 / (2x)) is below 1e-17.
  const double ax = std::fabs(x);
  const int j0 = miller_start(n, x);
  double b = 1.0, b_next = 0.0, saved = 0.0;
  for (int j = j0; j >= 1; --j) {
    double b_new = (2.0 * j / ax) * b + b_next;
    if (std::fabs(b_new) > 1e38) {
      b_new = b_new * 1e-38;
      b = b * 1e-38;
      saved = saved * 1e-38;
    }
    if (j == n) saved = b;
    b_next = b;
    b = b_new;
  }
  double result = saved * besei0(x) / b;
  if (x < 0.0 && n % 2 == 1) result = -result;
  return result;
}

void expbessi_row(int kmax, double x, double* row) {
  if (kmax < 0)
    fatal_stop("ERROR: EXPBESSI NEEDS AN ORDER N >= 0 (N = " + std::to_string(kmax) + ")");
  check_argument(x, "EXPBESSI");
  const double e0 = besei0(x);
  row[0] = e0;
  if (kmax == 0) return;
  row[1] = besei1(x);
  if (kmax == 1) return;
  if (x == 0.0) {
    for (int k = 2; k <= kmax; ++k) row[k] = 0.0;
    return;
  }
  // One downward pass from the start of kmax; order j >= 2 is saved in
  // row[j] as the pass reaches it, and every saved order is rescaled with
  // the recurrence values so that all keep their ratio to b.
  const double ax = std::fabs(x);
  const int j0 = miller_start(kmax, x);
  double b = 1.0, b_next = 0.0;
  for (int j = j0; j >= 1; --j) {
    double b_new = (2.0 * j / ax) * b + b_next;
    if (std::fabs(b_new) > 1e38) {
      b_new = b_new * 1e-38;
      b = b * 1e-38;
      for (int k = std::max(j + 1, 2); k <= kmax; ++k) row[k] = row[k] * 1e-38;
    }
    if (j >= 2 && j <= kmax) row[j] = b;
    b_next = b;
    b = b_new;
  }
  for (int k = 2; k <= kmax; ++k) {
    row[k] = row[k] * e0 / b;
    if (x < 0.0 && k % 2 == 1) row[k] = -row[k];
  }
}

}  // namespace vrt
