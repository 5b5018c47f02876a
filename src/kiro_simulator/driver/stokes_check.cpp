/*
 * Decides whether a Stokes vector is physically possible and words the message for one that is
 * not. The header's scan calls stokes_excess for each direction, then zero_within_accuracy for the
 * refused vectors only, and keeps the worst in a StokesFault. stokes_fault_text needs such a
 * record with found set, because it uses the 1-based indices unchecked.
 */
#include "driver/stokes_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vrt::driver {

namespace {

// Four significant digits, as C prints them.
std::string g4(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

// An angle in degrees ("135", "22.5").
std::string degrees(double radians) {
  double d = radians * 180.0 / 3.141592653589793;
  // Rounding residue and negative zero would otherwise print as "1e-15" or "-0".
  if (std::fabs(d) < 1e-9) d = 0.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.5g", d);
  return buf;
}

const char* level_name(int d) {
  static const char* const names[] = {"AT THE TOP OF THE ATMOSPHERE (TOA)",
                                      "AT THE AIRBORNE SENSOR (AIRSENSOR)",
                                      "AT THE BOTTOM OF THE ATMOSPHERE (BOA)",
                                      "JUST BELOW THE SEA SURFACE (TOO)"};
  return d >= 1 && d <= 4 ? names[d - 1] : "AT A DETECTOR LEVEL";
}

}  // namespace

double stokes_excess(double i, double q, double u, double v, double scale) {
  const double p = std::sqrt(q * q + u * u + v * v);
  const double allowed = stokes_relative_tolerance * std::max(i, 0.0);
  // Without a scale (a band without sun) any excess counts.
  if (!(scale > 0.0)) return p - i - allowed > 0.0 ? 1.0 : -1.0;
  // With S = 170, I = 0 and p = 1e-6 this is 5.9e-9 - 1e-9 = 4.9e-9: refused.
  return (p - i - allowed) / scale - stokes_scale_tolerance;
}

bool zero_within_accuracy(double i, double q, double u, double v, double scale) {
  // For S = 170 the limit is 1.7e-5; for S = 0 only an exact zero passes.
  const double zero = stokes_zero_within * scale;
  return std::fabs(i) <= zero && std::sqrt(q * q + u * u + v * v) <= zero;
}

std::string stokes_fault_text(const StokesFault& f, const double* mu_out, const double* phi_out) {
  // The clamp keeps a cosine rounded just past 1 from turning acos into NaN.
  std::string s = std::string(level_name(f.detector)) + ", VIEW ZENITH " +
                  degrees(std::acos(std::clamp(mu_out[f.mu - 1], -1.0, 1.0))) +
                  " DEGREES, AZIMUTH " + degrees(phi_out[f.phi - 1]) + " DEGREES, ";
  const double p = std::sqrt(f.q * f.q + f.u * f.u + f.v * f.v);
  if (f.i < 0.0)
    s += "THE RADIANCE IS NEGATIVE";
  else
    s += "THE DEGREE OF POLARISATION IS " + g4(p / f.i);
  s += " (I = " + g4(f.i) + ", Q = " + g4(f.q) + ", U = " + g4(f.u) + ", V = " + g4(f.v) +
       " W M-2 UM-1 SR-1";
  if (f.scale > 0.0)
    s += "; I - |(Q, U, V)| = " + g4((f.i - p) / f.scale) +
         " TIMES THE RADIANCE E0/PI OF A WHITE GROUND UNDER THE BAND'S SUN";
  s += ")";
  // count includes the vector described here, so 3 gives "2 MORE".
  if (f.count > 1) s += ", AND IN " + std::to_string(f.count - 1) + " MORE DIRECTIONS OR LEVELS";
  return s;
}

}  // namespace vrt::driver
