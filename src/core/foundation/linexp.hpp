// The exponential-linear source model of the integration through the
// layers: two pure functions (the rate fit and the step across a pair of
// sub-layers) on explicit arguments. The solver's sweeps along its streams
// and the output mapping's sweeps along the user directions both call them,
// so that the two integrations are the same to the last bit.
#pragma once

#include <algorithm>
#include <cmath>

#include "foundation/records.hpp"

namespace vrt {

// ---------------------------------------------------------------------------
// The exponential-linear source model
//
// A pair of equal sub-layers spans three levels: the top (s = 0), the middle
// (s = d) and the bottom (s = D = 2d), s being the optical depth below the
// top level and d the optical thickness of one sub-layer. Along a stream the
// source is modelled, Stokes component by component, as
//
//     J(s) = (J0 + b s) exp(-a s),      b = (J2 exp(a D) - J0) / D,
//
// so that J(0) = J0 (the source at the top level) and J(D) = J2 (the source at
// the bottom level). The rate a is fitted on the intensities so that the
// model also takes the middle value, J(d) = J1: with x = exp(a d) this is the
// quadratic J2 x^2 - 2 J1 x + J0 = 0, whose two roots both reproduce the
// three values; each sweep direction has its own rule for the root (below).
// A constant source gives a = 0 and b = 0, an exponential J0 exp(-k s) gives
// the double root a = k and b = 0.
//
// The step kernels integrate the transfer equation along the direction of
// travel exactly for this model. With |mu| the stream's cosine, a down-going
// stream (mu < 0) entering the pair at the top with radiance L0 leaves the
// middle and the bottom level with
//
//     L(s) = L0 exp(-s/|mu|) + int_0^s J(s') exp(-(s - s')/|mu|) ds'/|mu|,
//
// and an up-going stream (mu > 0) entering at the bottom with radiance L2
// leaves the middle and the top level with
//
//     L(s) = L2 exp(-(D - s)/mu) + int_s^D J(s') exp(-(s' - s)/mu) ds'/mu.
//
// The integrals are written with q = mu a + 1 and y = d q/mu = d (a + 1/mu),
// the exponent over one sub-layer of the source's decay combined with the
// attenuation along the stream:
//
//   downward, T1 = exp(-d/|mu|), E = exp(-a d):
//     F = (T1 - E)/q,  G = (T1 - (y + 1) E) mu/q^2,  o = J0 F + G b,
//     L1 = L0 T1 - o,  L2 = L1 T2 - (o + b d F) E;
//   upward, h = exp(-y):
//     W = (1 - h)/q,   C = (1 - h - y h) mu/q^2,
//     L1 = L2 Tl + E ((J0 + b d) W + b C),  L0 = L1 Tu + J0 W + b C,
//
// T2 (downward) and Tl (upward) being the transmission of the lower
// sub-layer and Tu that of the upper one, taken from the caller's tables; the
// integrals over the lower sub-layer reuse T1 (or h), which relies on the two
// sub-layers being equal. When the rate is close to -1/mu (or the sub-layer
// is thin against |mu|), |y| is small and G and C are differences of nearly
// equal terms (F and W lose digits in the same way, more slowly); for |y|
// below linexp_series_limit the kernels use instead the equivalent forms
//
//     F = T1 r(y) d/mu,  G = T1 (d^2/mu) s(y),  W = r(y) d/mu,  C = (d^2/mu) s(y),
//     r(y) = (1 - exp(-y))/y = -expm1(-y)/y,
//     s(y) = (1 - (1 + y) exp(-y))/y^2 = sum_k (-1)^k (k + 1) y^k/(k + 2)!,
//
// which keep full precision down to q = 0 (where r = 1, s = 1/2). Above the
// limit the difference forms are as accurate and are used as they stand.
// ---------------------------------------------------------------------------

// Below this |y| the series forms are used. The difference forms of G and C
// lose about eps/y^2 of their value (some 1e-14 at |y| = 0.1, 1e-12 at 0.01);
// from 0.5 on they are accurate to a few roundings.
inline constexpr double linexp_series_limit = 0.5;

namespace linexp_detail {

constexpr double factorial(int n) {
  double f = 1.0;
  for (int k = 2; k <= n; ++k) f *= k;
  return f;
}

// Coefficients (-1)^k (k + 1)/(k + 2)! of s(y), k = 0..14; the first omitted
// term is below 1e-17 of s for |y| < 0.5.
inline constexpr int series_terms = 15;
constexpr double series_coefficient(int k) {
  return (k % 2 == 0 ? 1.0 : -1.0) * (k + 1) / factorial(k + 2);
}
inline constexpr double series_c[series_terms] = {
    series_coefficient(0),  series_coefficient(1),  series_coefficient(2),  series_coefficient(3),
    series_coefficient(4),  series_coefficient(5),  series_coefficient(6),  series_coefficient(7),
    series_coefficient(8),  series_coefficient(9),  series_coefficient(10), series_coefficient(11),
    series_coefficient(12), series_coefficient(13), series_coefficient(14)};

// s(y) = (1 - (1 + y) exp(-y))/y^2 by Horner's rule.
inline double series_s(double y) {
  double s = series_c[series_terms - 1];
  for (int k = series_terms - 2; k >= 0; --k) s = s * y + series_c[k];
  return s;
}

// r(y) = (1 - exp(-y))/y, 1 at y = 0.
inline double series_r(double y) { return y != 0.0 ? -std::expm1(-y) / y : 1.0; }

// The fit's guards: a tiny or negative value, or a strongly curved profile
// (either curvature ratio above 100), gives the rate 0.
inline bool rate_guarded(double j0, double j1, double j2) {
  if (j0 < 1e-64 || j1 < 1e-64 || j2 < 1e-64) return true;
  return j1 * j1 / (j2 * j0) > 100.0 || j2 * j0 / (j1 * j1) > 100.0;
}

}  // namespace linexp_detail

// Rate of a pair of the downward sweep, from the intensities of the source at
// the top (j0), middle (j1) and bottom (j2) level of the pair and the
// sub-layer thickness d (D = 2d):
//   - j2 >= 1e-12: a = 2 ln(x)/D with x = (j1 + sg sqrt(max(0, j1^2 - j2 j0)))/j2,
//     sg = +1 when j0 < j2 and -1 otherwise, the root that gives a source
//     linear in depth the rate 0;
//   - else a = 0 when j1 < 1e-12, and a = 2 ln(j0/j1)/D otherwise;
//   - a = 0 when a > 1e32, when j0, j1 or j2 is below 1e-64, or when
//     j1^2/(j2 j0) or j2 j0/j1^2 exceeds 100 (a linear source between the top
//     and bottom values).
// The guards are tested first, so no division by zero and no logarithm of a
// non-positive number is taken; where they do not act the rate is the
// fitted one.
inline double linexp_rate_down(double j0, double j1, double j2, double d) {
  if (linexp_detail::rate_guarded(j0, j1, j2)) return 0.0;
  const double big_d = 2.0 * d;
  double a;
  if (j2 >= 1e-12) {
    const double sg = j0 < j2 ? 1.0 : -1.0;
    const double x = (j1 + sg * std::sqrt(std::max(0.0, j1 * j1 - j2 * j0))) / j2;
    a = 2.0 * std::log(x) / big_d;
  } else if (j1 < 1e-12) {
    a = 0.0;
  } else {
    a = 2.0 * std::log(j0 / j1) / big_d;
  }
  if (a > 1e32) a = 0.0;
  return a;
}

// Rate of a pair of the upward sweep, and whether the root of the quadratic
// was negative (possible only with a negative source value; the rate is then
// 0, and the water's sweep reports it).
struct LinexpUpRate {
  double rate;
  bool negative_root;
};

// The upward rule differs from the downward one in the threshold, which tests
// the top value j0 (j2 stays the divisor), and in the root: sg = +1 when
// j2 < j0 and -1 otherwise, which gives a source linear in depth the rate
// 2 ln(j0/j2)/D; the fallback and the guards are the same.
inline LinexpUpRate linexp_rate_up(double j0, double j1, double j2, double d) {
  double numerator = 0.0;
  if (j0 >= 1e-12) {
    const double sg = j2 < j0 ? 1.0 : -1.0;
    numerator = j1 + sg * std::sqrt(std::max(0.0, j1 * j1 - j2 * j0));
    // The sign of numerator/j2 without dividing (j2 may be zero; a zero
    // carries its sign as in the division).
    const bool negative = (numerator < 0.0 || numerator > 0.0) && !std::isnan(j2) &&
                          std::signbit(numerator) != std::signbit(j2);
    if (negative) return {0.0, true};
  }
  if (linexp_detail::rate_guarded(j0, j1, j2)) return {0.0, false};
  const double big_d = 2.0 * d;
  double a;
  if (j0 >= 1e-12) {
    a = 2.0 * std::log(numerator / j2) / big_d;
  } else if (j1 < 1e-12) {
    a = 0.0;
  } else {
    a = 2.0 * std::log(j0 / j1) / big_d;
  }
  if (a > 1e32) a = 0.0;
  return {a, false};
}

// Coefficients of one pair along one stream: f and g are F and G of the
// downward step, or W and C of the upward one; e = exp(-a d) and
// grow = exp(a D), the factor of the slope b.
struct LinexpCoefficients {
  double f;
  double g;
  double e;
  double grow;
};

// The factors e = exp(-a d) and grow = exp(a D) of a pair: the same for
// every stream that steps with the rate a.
struct LinexpDecay {
  double e;
  double grow;
};

inline LinexpDecay linexp_decay(double a, double d) {
  return {std::exp(-a * d), std::exp(a * (2.0 * d))};
}

// Downward pair (mu < 0), t1 = exp(-d/|mu|) the transmission of the upper
// sub-layer, with the pair's factors x = linexp_decay(a, d).
inline LinexpCoefficients linexp_coefficients_down(const LinexpDecay& x, double a, double d,
                                                   double mu, double t1) {
  LinexpCoefficients c;
  c.e = x.e;
  c.grow = x.grow;
  const double q = mu * a + 1.0;
  const double y = d * q / mu;
  if (std::fabs(y) < linexp_series_limit) {
    c.f = t1 * linexp_detail::series_r(y) * d / mu;
    c.g = t1 * (d * d / mu) * linexp_detail::series_s(y);
  } else {
    c.f = (t1 - c.e) / q;
    c.g = (t1 - (y + 1.0) * c.e) * mu / (q * q);
  }
  return c;
}

// The same, forming the pair's factors.
inline LinexpCoefficients linexp_coefficients_down(double a, double d, double mu, double t1) {
  return linexp_coefficients_down(linexp_decay(a, d), a, d, mu, t1);
}

// Upward pair (mu > 0), with the pair's factors x = linexp_decay(a, d).
inline LinexpCoefficients linexp_coefficients_up(const LinexpDecay& x, double a, double d,
                                                 double mu) {
  LinexpCoefficients c;
  c.e = x.e;
  c.grow = x.grow;
  const double q = mu * a + 1.0;
  const double y = d * q / mu;
  if (std::fabs(y) < linexp_series_limit) {
    c.f = linexp_detail::series_r(y) * d / mu;
    c.g = (d * d / mu) * linexp_detail::series_s(y);
  } else {
    const double h = std::exp(-y);
    c.f = (1.0 - h) / q;
    c.g = (1.0 - h - y * h) * mu / (q * q);
  }
  return c;
}

// The same, forming the pair's factors.
inline LinexpCoefficients linexp_coefficients_up(double a, double d, double mu) {
  return linexp_coefficients_up(linexp_decay(a, d), a, d, mu);
}

// One pair of the downward sweep along a stream, with the pair's
// coefficients c (linexp_coefficients_down): from the radiance l_top at the
// top level to l_mid and l_bottom, with the source values j0 (top) and j2
// (bottom) of the pair, the sub-layer thickness d, and the transmissions t1
// and t2 of the upper and the lower sub-layer. The output references must
// not alias the inputs.
inline void linexp_step_down(const LinexpCoefficients& c, const Array4& j0, const Array4& j2,
                             double d, double t1, double t2, const Array4& l_top, Array4& l_mid,
                             Array4& l_bottom) {
  const double big_d = 2.0 * d;
  for (int k = 0; k < 4; ++k) {
    const double b = (j2.s[k] * c.grow - j0.s[k]) / big_d;
    const double o = j0.s[k] * c.f + c.g * b;
    const double mid = l_top.s[k] * t1 - o;
    l_mid.s[k] = mid;
    l_bottom.s[k] = mid * t2 - (o + b * d * c.f) * c.e;
  }
}

// One pair of the downward sweep along a stream of cosine mu < 0 with the
// rate a (equal sub-layers: t1 also enters the integral of the lower one).
inline void linexp_step_down(const Array4& j0, const Array4& j2, double d, double mu, double a,
                             double t1, double t2, const Array4& l_top, Array4& l_mid,
                             Array4& l_bottom) {
  linexp_step_down(linexp_coefficients_down(a, d, mu, t1), j0, j2, d, t1, t2, l_top, l_mid,
                   l_bottom);
}

// One pair of the upward sweep along a stream, with the pair's coefficients
// c (linexp_coefficients_up): from the radiance l_bottom at the bottom level
// to l_mid and l_top, with t_upper and t_lower the transmissions of the
// upper and the lower sub-layer; otherwise as the downward step.
inline void linexp_step_up(const LinexpCoefficients& c, const Array4& j0, const Array4& j2,
                           double d, double t_upper, double t_lower, const Array4& l_bottom,
                           Array4& l_mid, Array4& l_top) {
  const double big_d = 2.0 * d;
  for (int k = 0; k < 4; ++k) {
    const double b = (j2.s[k] * c.grow - j0.s[k]) / big_d;
    const double mid = l_bottom.s[k] * t_lower + c.e * ((j0.s[k] + b * d) * c.f + b * c.g);
    l_mid.s[k] = mid;
    l_top.s[k] = mid * t_upper + j0.s[k] * c.f + b * c.g;
  }
}

// One pair of the upward sweep along a stream of cosine mu > 0 with the
// rate a.
inline void linexp_step_up(const Array4& j0, const Array4& j2, double d, double mu, double a,
                           double t_upper, double t_lower, const Array4& l_bottom, Array4& l_mid,
                           Array4& l_top) {
  linexp_step_up(linexp_coefficients_up(a, d, mu), j0, j2, d, t_upper, t_lower, l_bottom, l_mid,
                 l_top);
}

}  // namespace vrt
