#include "surface/sea_emissivity.hpp"

#include "surface/whitecap_table.hpp"

#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "surface/sea_emissivity_tables.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {
// Wavelength range of the rough-sea emissivity tables, micrometres; both
// ends are inside.
constexpr double seaemis_lambda_min = 3.5;
constexpr double seaemis_lambda_max = 13.0;

// Cosine of the largest tabulated view zenith (85 degrees): steeper views
// are looked up at that angle.
constexpr double seaemis_mu_min = 0.08715574274756102;

using namespace seaemis;

// One wind table as emissivities in the (wavelength, secant) layout of the
// two-dimensional look-up: column-major, wavelength fastest.
struct EmissivityGrid {
  double z[n_entries];
};

EmissivityGrid to_grid(const int* table) {
  EmissivityGrid g{};
  for (int iw = 0; iw < n_wavelengths; ++iw)
    for (int ia = 0; ia < n_angles; ++ia)
      g.z[iw + n_wavelengths * ia] = table[iw * n_angles + ia] * 1e-5;
  return g;
}

const EmissivityGrid& grid(int table_index) {
  static const EmissivityGrid grids[n_tables] = {to_grid(e0),  to_grid(e1),  to_grid(e3),
                                                 to_grid(e5),  to_grid(e10), to_grid(e15)};
  return grids[table_index];
}

// Lower of the two wind tables that bracket the wind speed: 0 and 1 m/s
// below 1 m/s, then 1-3, 3-5, 5-10, and 10-15 m/s from 10 m/s up.
int lower_wind_table(double wind_speed) {
  if (wind_speed < 1.0) return 0;
  if (wind_speed < 3.0) return 1;
  if (wind_speed < 5.0) return 2;
  if (wind_speed < 10.0) return 3;
  return 4;
}
}  // namespace

void cal_seaemis2(double lambda_um, double wind_speed, int n, const double* mu, double* eps,
                  int& outside) {
  outside = 0;
  // A wavelength that is no number lies outside the tables as well.
  if (!(lambda_um >= seaemis_lambda_min && lambda_um <= seaemis_lambda_max)) {
    outside = 1;
    for (int i = 0; i < n; ++i) eps[i] = seaemis_outside_filler;
    return;
  }
  const int lo = lower_wind_table(wind_speed);
  const int hi = lo + 1;
  const double w_lo = table_winds[lo], w_hi = table_winds[hi];
  // Linear in wind between the bracketing tables; beyond 15 m/s the 15 m/s
  // table, below 0 m/s the calm one. A wind that is no number stays one
  // (and so does the emissivity) rather than extrapolating the tables.
  const double u = wind_speed < 0.0 ? 0.0 : wind_speed > 15.0 ? 15.0 : wind_speed;
  const double frac = (u - w_lo) / (w_hi - w_lo);
  for (int i = 0; i < n; ++i) {
    const double a = std::fabs(mu[i]);
    const double sec = a >= seaemis_mu_min ? 1.0 / a : secants[n_angles - 1];
    const double e_lo =
        interpl2d(wavelengths, secants, grid(lo).z, n_wavelengths, n_angles, lambda_um, sec);
    const double e_hi =
        interpl2d(wavelengths, secants, grid(hi).z, n_wavelengths, n_angles, lambda_um, sec);
    eps[i] = e_lo + (e_hi - e_lo) * frac;
  }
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

void bottom_emissivity(int n, const double* mu, BottomEmissivity& emis) {
  using namespace rtutility;
  emis.i.allocate(Dim(n));
  if (ocean != 0) {
    int outside = 0;
    cal_seaemis2(alyr(1).wavelength, wndspd, n, mu, emis.i.data(), outside);
    if (outside != 0) {
      emis.flat_law = true;
      emis.q.allocate(Dim(n));
      cal_seaemis_flat(nwre, nwim, n, mu, emis.i.data(), emis.q.data());
    }
  } else {
    for (int k = 1; k <= n; ++k) emis.i(k) = surface_emissivity;
  }
}

double whitecap_reflectance(double lambda_um) {
  using whitecap::awc;
  using whitecap::ntable;
  using whitecap::wavelength_table;
  double a = 0.0;
  if (lambda_um < wavelength_table[0])
    a = awc[0];
  else if (lambda_um > wavelength_table[ntable - 1])
    a = awc[ntable - 1];
  else
    a = func_uvip3p(ntable, wavelength_table, awc, lambda_um, 2);
  return a / 100.0;
}

}  // namespace vrt
