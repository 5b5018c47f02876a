/*
 * Fills the phase-matrix rows and expansion-coefficient slots that describe scattering in air and
 * in sea water. An air row is either written as pure Rayleigh or mixed in place with it, in which
 * case the particle matrix must already stand in the row; raycoeffassign and coeffmixing do the
 * same for the coefficient store. For sea water a backscattering ratio is first turned into a
 * slope by a root search, and the particle function is then evaluated at that slope for each
 * angle. The row writers read the scattering angle in degrees from column 1, which must be filled
 * beforehand, and leave it unchanged.
 */
#include "scene/layer_phase_matrices.hpp"

#include <cmath>
#include <iostream>
#include <limits>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "single_scattering/forward_cone.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {
constexpr double deg_to_rad = 0.017453292519943295;
}  // namespace

// d and dp carry the effect of depolarisation: rho = 0 makes both 1 and P11 = 0.75 (1 + mu^2), rho
// = 0.029 gives d = 0.957 and dp = 0.970. P11 keeps the average 1 because mu^2 averages to 1/3 and
// the isotropic part 1 - d replaces what d takes away. rho = 1 would divide by zero in dp.
void rayleigh_matrix(double rho, double mu, double* p) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  p[0] = 0.75 * d * (1.0 + mu * mu) + 1.0 - d;
  p[1] = 0.75 * d * (1.0 + mu * mu);
  p[2] = 1.5 * d * mu;
  p[3] = 1.5 * d * dp * mu;
  p[4] = -0.75 * d * (1.0 - mu * mu);
  p[5] = 0.0;
}

void rayphmxassign_at(FArray<double, 3>& phmx, int row, int k, double rho) {
  const double mu = std::cos(deg_to_rad * phmx(row, k, 1));
  double p[6];
  rayleigh_matrix(rho, mu, p);
  // Column 1 is the angle, so element c of p belongs in column c + 2.
  for (int c = 0; c < 6; ++c) phmx(row, k, c + 2) = p[c];
}

// The row is input and output at once, so each call dilutes the particle part again: two calls
// with f = 0.5 would leave a quarter of it.
void phmxmixing_at(FArray<double, 3>& phmx, int row, int k, double f, double rho) {
  const double mu = std::cos(deg_to_rad * phmx(row, k, 1));
  double p[6];
  rayleigh_matrix(rho, mu, p);
  for (int c = 0; c < 6; ++c) phmx(row, k, c + 2) = (1.0 - f) * phmx(row, k, c + 2) + f * p[c];
}

void rayphmxassign(FArray<double, 3>& phmx, const FArray<int, 1>& nscatang, int row, double rho) {
  for (int k = 1; k <= nscatang(row); ++k) rayphmxassign_at(phmx, row, k, rho);
}

void phmxmixing(FArray<double, 3>& phmx, const FArray<int, 1>& nscatang, int row, double f,
                double rho) {
  for (int k = 1; k <= nscatang(row); ++k) phmxmixing_at(phmx, row, k, f, rho);
}

namespace {

// Ties one series of the store to its Rayleigh table and its aerosol array, so that a single loop
// can mix all six. It owns nothing; the pointers hold only while the caller's objects live.
struct Series {
  FArray<double, 2>* store;
  const double* rayleigh;
  const FArray<double, 3>* aerosol;
};

}  // namespace

void raycoeffassign(pmt::CoefficientStore& store, int slot, int maxlord) {
  // Allocation is tested first, so the bounds are asked only of an array that exists.
  if (!store.betal.allocated() || slot < 1 || slot > store.betal.ubound(1) ||
      std::min(2, maxlord) > store.betal.ubound(2))
    fatal_stop("RAYCOEFFASSIGN: SLOT" + free_format(static_cast<long>(slot)) + " AND ORDER" +
               free_format(static_cast<long>(maxlord)) + " ARE NOT IN THE EXPANSION-COEFFICIENT STORE");
  // Nothing is truncated from a pure Rayleigh slot.
  store.ftrunc(slot) = 0.0;
  FArray<double, 2>* const series[6] = {&store.betal,  &store.alphal, &store.zetal,
                                        &store.deltal, &store.gammal, &store.epsilonl};
  const double* const ray[6] = {pmt::betal_ray_depol0p029,  pmt::alphal_ray_depol0p029,
                                pmt::zetal_ray_depol0p029,  pmt::deltal_ray_depol0p029,
                                pmt::gammal_ray_depol0p029, pmt::epsilonl_ray_depol0p029};
  // The Rayleigh series ends at order 2, and a smaller maxlord shortens it further. Higher orders
  // of the slot are not written here.
  for (int l = 0; l <= std::min(2, maxlord); ++l)
    for (int s = 0; s < 6; ++s) (*series[s])(slot, l) = ray[s][l];
  // The untruncated series is kept as Legendre moments chi_l, the
  // expansion coefficient over 2 l + 1.
  store.numordfullbetal(slot) = 2;
  for (int l = 0; l <= 2; ++l)
    store.fullbetal(slot, l) = pmt::betal_ray_depol0p029[l] / (2.0 * l + 1.0);
}

void coeffmixing(pmt::CoefficientStore& store, int slot, int maxlord, int e, int w, double f,
                 const AerosolExpansions& aer) {
  const Series series[6] = {{&store.betal, pmt::betal_ray_depol0p029, &aer.betal_arsl},
                            {&store.alphal, pmt::alphal_ray_depol0p029, &aer.alphal_arsl},
                            {&store.zetal, pmt::zetal_ray_depol0p029, &aer.zetal_arsl},
                            {&store.deltal, pmt::deltal_ray_depol0p029, &aer.deltal_arsl},
                            {&store.gammal, pmt::gammal_ray_depol0p029, &aer.gammal_arsl},
                            {&store.epsilonl, pmt::epsilonl_ray_depol0p029, &aer.epsilonl_arsl}};
  if (!store.betal.allocated() || slot < 1 || slot > store.betal.ubound(1) ||
      maxlord > store.betal.ubound(2))
    fatal_stop("COEFFMIXING: SLOT" + free_format(static_cast<long>(slot)) + " AND ORDER" +
               free_format(static_cast<long>(maxlord)) + " ARE NOT IN THE EXPANSION-COEFFICIENT STORE");
  // The aerosol arrays are indexed component, band, order, and have to reach maxlord as well,
  // since their series is copied up to it.
  if (!aer.betal_arsl.allocated() || w < 1 || w > aer.betal_arsl.ubound(1) || e < 1 ||
      e > aer.betal_arsl.ubound(2) || maxlord > aer.betal_arsl.ubound(3))
    fatal_stop("COEFFMIXING: AEROSOL COMPONENT" + free_format(static_cast<long>(w)) + ", BAND" +
               free_format(static_cast<long>(e)) + " AND ORDER" + free_format(static_cast<long>(maxlord)) +
               " ARE NOT IN THE PARTICLE-OPTICS STORE");
  // Rayleigh adds no truncated part, so the aerosol's fraction shrinks with its share: 0.4 at f =
  // 0.25 becomes 0.3.
  store.ftrunc(slot) = (1.0 - f) * aer.ftrunc_arsl(w, e);
  for (const Series& s : series) {
    for (int l = 0; l <= std::min(2, maxlord); ++l)
      (*s.store)(slot, l) = (1.0 - f) * (*s.aerosol)(w, e, l) + f * s.rayleigh[l];
    // From order 3 on the Rayleigh coefficients are zero, which leaves only the scaled aerosol
    // term.
    for (int l = 3; l <= maxlord; ++l) (*s.store)(slot, l) = (1.0 - f) * (*s.aerosol)(w, e, l);
  }
  // The untruncated moments are filled only with this switch on; otherwise the slot's fullbetal
  // and numordfullbetal stay as they were.
  if (rtutility::sec_rad_corr != 0) {
    const int n = aer.numbetal(w);
    const long top = store.fullbetal.ubound(2);
    if (n < 1 || n - 1 > top)
      fatal_stop("AEROSOL COMPONENT" + free_format(static_cast<long>(w)) + " HAS" +
                 free_format(static_cast<long>(n)) +
                 " LEGENDRE MOMENTS OF P11, THE STORE HOLDS ORDERS 0 TO" + free_format(top));
    // numbetal counts moments from order 0, so n moments end at order n - 1.
    store.numordfullbetal(slot) = n - 1;
    // Moments: the aerosol's (coeffmie_arsl holds moments) and Rayleigh's
    // coefficients over 2 l + 1.
    for (int l = 0; l <= std::min(2, n - 1); ++l)
      store.fullbetal(slot, l) = (1.0 - f) * aer.coeffmie_arsl(w, e, l) +
                                 f * pmt::betal_ray_depol0p029[l] / (2.0 * l + 1.0);
    for (int l = 3; l <= n - 1; ++l)
      store.fullbetal(slot, l) = (1.0 - f) * aer.coeffmie_arsl(w, e, l);
  }
}

// At nu = -1 the fraction is 0.5 and at nu = 0 it is 0, so the result runs from 0.5 - b to -b.
// That change of sign is what lets fournier_forand_slope bracket the root.
double fnu(double nu, double backscattering_fraction) {
  const double u = 0.01 - 0.3084 * nu;
  const double d90 = (2.0 / 3.0) / (u * u);
  const double b = backscattering_fraction;
  return 1.0 - b -
         (0.5 - std::pow(d90, nu + 1.0) + 0.5 * std::pow(d90, nu)) /
             (std::pow(d90, nu) - std::pow(d90, nu + 1.0));
}

double fournier_forand_slope(double bp) {
  const auto f = [bp](double nu) { return fnu(nu, bp); };
  double a = -1.0;
  double b = 0.0;
  const double fa = f(a);
  const double fb = f(b);
  // The slope -1 (the Junge slope 5) holds the largest backscattering
  // fraction of the function, 0.5, as its closed form; the bracket reaches
  // no larger one.
  if (fa == 0.0) return a;
  // Written as a negation so that a NaN ratio stops here too. A ratio of 0 also stops, because the
  // function is then zero at nu = 0 and the product is not negative.
  if (!(fa * fb < 0.0)) {
    std::cout << "FOURNIER-FORAND PARTICLE BACKSCATTERING RATIO BP=" << free_format(bp) << '\n'
              << std::flush;
    fatal_stop("Root not bracketed\nTHE FOURNIER-FORAND PHASE FUNCTION OF THE WATER'S PARTICLES "
               "HOLDS BACKSCATTERING RATIOS FROM 0 TO 0.5, NOT" + free_format(bp) +
               " (THE CASE-3 BACKSCATTERING FRACTION AND ITS SLOPE S_Bp OF THE INPUT SET IT)");
  }
  // NaN marks the root as not found, which the test after the search relies on.
  double nu = std::numeric_limits<double>::quiet_NaN();
  bisection(f, a, b, nu, 1.0e-12);
  // Without convergence the search leaves the root unset: the midpoint of
  // its last bracket is the slope (within an ulp of its last midpoint).
  if (std::isnan(nu)) nu = 0.5 * (a + b);
  return nu;
}

namespace {

// The Fournier-Forand function at the half-angle term s = sin^2(theta/2) and
// q = 3 cos^2(theta) - 1.
double ff_value(double nu, double d180, double s, double q) {
  // delta grows with s from 0 forward to d180 backward. At 90 degrees s = 0.5, which gives d180 /
  // 2, the d90 of the callers.
  const double delta = d180 * s;
  const double dnu = std::pow(delta, nu);
  const double one_d = 1.0 - delta;
  return (nu * one_d - (1.0 - dnu) + (delta * (1.0 - dnu) - nu * one_d) / s) /
             (one_d * one_d * dnu) +
         (1.0 - std::pow(d180, nu)) * q / (4.0 * (d180 - 1.0) * std::pow(d180, nu));
}

// ff_value divides by s and raises delta to a negative power, so s = 0 at the exact forward
// direction would not give a finite value.
void ff_angle_terms(double theta, double& s, double& q) {
  if (theta < single(1.0e-4f)) {
    // Close to the forward direction the terms are held at their values at
    // 1e-4 rad.
    s = 2.4999998716060445e-9;
    q = 1.9999999700000015;
  } else {
    const double sh = std::sin(theta / 2.0);
    const double mu = std::cos(theta);
    s = sh * sh;
    q = 3.0 * mu * mu - 1.0;
  }
}

}  // namespace

double fournier_forand_phase(double nu, double theta) {
  // The same u and d90 expressions stand in fnu and hydrsl_phmx_assign; a change to one must be
  // made in all three, or the slope found no longer matches the function evaluated.
  const double u = 0.01 - 0.3084 * nu;
  const double d90 = (2.0 / 3.0) / (u * u);
  const double d180 = 2.0 * d90;
  double s = 0.0;
  double q = 0.0;
  ff_angle_terms(theta, s, q);
  return ff_value(nu, d180, s, q);
}

void hydrsl_phmx_assign(double /*chl*/, double big_bp, double bw, double bp, int natm,
                        FArray<double, 3>& phmx, const FArray<int, 1>& nscatang, int i) {
  const int slot = natm + i;
  // Below this ratio the water scatters as pure water and bp is ignored. The test also keeps a
  // zero ratio away from the slope search, which would stop the run.
  const bool particles = big_bp > 1.0e-4;
  double nu = 0.0;
  double d180 = 0.0;
  if (particles) {
    nu = fournier_forand_slope(big_bp);
    const double u = 0.01 - 0.3084 * nu;
    const double d90 = (2.0 / 3.0) / (u * u);
    d180 = 2.0 * d90;
  }
  for (int k = 1; k <= nscatang(slot); ++k) {
    const double theta = deg_to_rad * phmx(slot, k, 1);
    const double mu = std::cos(theta);
    // The factor normalises the average to 1: 0.78126 (1 + 0.83993 / 3) = 1.
    const double pw = 0.7812649736463824 * (1.0 + 0.8399264029438823 * mu * mu);
    double p11 = pw;
    if (particles) {
      double s = 0.0;
      double q = 0.0;
      ff_angle_terms(theta, s, q);
      const double ff = ff_value(nu, d180, s, q);
      // Weighting by scattering coefficient keeps the average at 1, as both parts have it: bw = 1
      // and bp = 3 give the particles 0.75. The sum bw + bp must not be zero.
      p11 = (bp * ff + bw * pw) / (bw + bp);
    }
    // This forward term enters numerator and denominator alike and pulls the ratios towards 1 at
    // small angles: at theta = 0, c = 25.6 and P33 / P11 = 26.94 / 27.27 = 0.988. It needs theta
    // in radians.
    const double c = 25.6 * std::exp(-4.0 * theta);
    // Only P22 uses the cosine shifted by 0.25 rad; P33, P44 and P12 use mu itself.
    const double cm = std::cos(theta - 0.25);
    const double c2 = cm * cm;
    phmx(slot, k, 2) = p11;
    phmx(slot, k, 3) = p11 * (0.67 * (1.0 + c2) + c) / (1.0 + 0.67 * c2 + c);
    const double p33 = p11 * (1.34 * mu + c) / (1.0 + 0.67 * mu * mu + c);
    phmx(slot, k, 4) = p33;
    phmx(slot, k, 5) = p33;
    // The ratio P12 / P11 is zero forward and backward and reaches -0.67 at 90 degrees.
    phmx(slot, k, 6) = -p11 * 0.67 * (1.0 - mu * mu) / (1.0 + 0.67 * mu * mu);
    phmx(slot, k, 7) = 0.0;
  }
}

}  // namespace vrt
