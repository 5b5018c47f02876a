#include "sea_emissivity.hpp"

#include <cmath>

#include "fatal.hpp"
#include "records.hpp"
#include "stokes_fresnel.hpp"

namespace vrt {

namespace {
// Wavelength range of the rough-sea emissivity tables, micrometres; both
// ends are inside.
constexpr double seaemis_lambda_min = 3.5;
constexpr double seaemis_lambda_max = 13.0;
}  // namespace

void cal_seaemis2(double lambda_um, double /*wind_speed*/, int n, const double* /*mu*/, double* eps,
                  int& outside) {
  outside = 0;
  if (lambda_um < seaemis_lambda_min || lambda_um > seaemis_lambda_max) {
    outside = 1;
    for (int i = 0; i < n; ++i) eps[i] = seaemis_outside_filler;
    return;
  }
  // Inside the range the emissivity would be read from the wind-speed
  // tables; without them there is no value to return.
  fatal_stop("ERROR: NO SEA SURFACE EMISSIVITY TABLES FOR 3.5 TO 13 MICROMETRES");
}

void cal_seaemis_flat(double n_re, double n_im, int n, const double* mu, double* eps_i,
                      double* eps_q) {
  if (n > 0) {
    double largest = 0.0;
    for (int i = 0; i < n; ++i) largest = std::fmax(largest, std::fabs(mu[i]));
    // A NaN cosine is no cosine either.
    bool finite = true;
    for (int i = 0; i < n; ++i) finite = finite && std::isfinite(mu[i]);
    if (largest > 1.0 || !finite) fatal_stop("input to cal_seaemis_flat is not cosine");
  }
  for (int i = 0; i < n; ++i) {
    if (mu[i] < 0.0) {
      eps_i[i] = 0.0;
      eps_q[i] = 0.0;
      continue;
    }
    Matrix44 f;
    frsnl_r2(n_re, n_im, std::acos(mu[i]), f);
    eps_i[i] = 1.0 - f(1, 1);
    eps_q[i] = -f(1, 2);
  }
}

}  // namespace vrt
