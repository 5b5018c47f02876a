// Stokes rotation matrices of one scattering event and the Fresnel
// reflection and transmission Mueller matrices of a plane interface.
#pragma once

#include <cfloat>
#include <cmath>
#include <complex>

#include "foundation/records.hpp"

namespace vrt {

// Rotation matrices from the meridian plane of direction 1 (incident:
// x1, y1, mu1 its Cartesian components, phi1 its azimuth in radians) into the
// scattering plane (R1), and from the scattering plane into the meridian
// plane of direction 2 (R2), so that a scattering-plane matrix F becomes
// R2 F R1 between meridian frames. phi1 and phi2 are normalised in place.
void rmatrix(double x1, double y1, double mu1, double& phi1, double x2, double y2, double mu2,
             double& phi2, Matrix44& r1, Matrix44& r2);

// The quotient n / q of two complex numbers by Smith's rule, divided by the
// larger part of q (the ratio of its parts stays below 1 in magnitude), with
// the safeguards of the run-time library's complex division: halving when q
// is near the overflow threshold, scaling by 1 / DBL_EPSILON when q or a
// part of n is tiny, the ratio's own order when the ratio underflows. The
// same operations in the same order, so the quotient is the library's to
// the last bit; only where both parts come out NaN (a zero or infinite
// operand) is the library's recovery of infinities and zeros called.
//
// Real operands (both imaginary parts zeros of either sign, as below the
// critical angle of a non-absorbing interface) take the rule's branch for a
// vanishing ratio of q's parts after the scaling by a power of 2, whose
// real part reduces to the one quotient of the real parts (the scaling
// leaves a quotient's rounding alone) and whose imaginary part is a zero
// divided by q's real part: that quotient and that zero are formed
// directly where the real parts are moderate and the quotient finite and
// non-zero.
inline std::complex<double> complex_quotient(std::complex<double> n, std::complex<double> q) {
  constexpr double big = DBL_MAX / 2.0;
  constexpr double tiny = DBL_EPSILON;
  constexpr double scale_up = 1.0 / DBL_EPSILON;
  constexpr double small_max = big * tiny;
  double a = n.real(), b = n.imag(), c = q.real(), d = q.imag();
  if (b == 0.0 && d == 0.0 && std::fabs(a) < 1e280 && std::fabs(c) < 1e280 && c != 0.0) {
    const double x = a / c;
    if (x != 0.0 && std::isfinite(x)) {
      const double zero = b - d * x;
      return {x, std::signbit(c) ? -zero : zero};
    }
  }
  double x, y;
  // The part of q with the larger magnitude, and the other.
  const bool by_d = std::fabs(c) < std::fabs(d);
  const double qb = by_d ? d : c;
  if (std::fabs(qb) >= big) {
    a = a / 2.0;
    b = b / 2.0;
    c = c / 2.0;
    d = d / 2.0;
  }
  const double qbig = by_d ? std::fabs(d) : std::fabs(c);
  if (qbig < tiny ||
      (std::fabs(a) < DBL_MIN && std::fabs(b) < small_max && qbig < small_max) ||
      (std::fabs(b) < DBL_MIN && std::fabs(a) < small_max && qbig < small_max)) {
    a = a * scale_up;
    b = b * scale_up;
    c = c * scale_up;
    d = d * scale_up;
  }
  if (by_d) {
    const double ratio = c / d;
    const double denom = (c * ratio) + d;
    if (std::fabs(ratio) > DBL_MIN) {
      x = ((a * ratio) + b) / denom;
      y = ((b * ratio) - a) / denom;
    } else {
      x = ((c * (a / d)) + b) / denom;
      y = ((c * (b / d)) - a) / denom;
    }
  } else {
    const double ratio = d / c;
    const double denom = (d * ratio) + c;
    if (std::fabs(ratio) > DBL_MIN) {
      x = ((b * ratio) + a) / denom;
      y = (b - (a * ratio)) / denom;
    } else {
      x = (a + (d * (b / c))) / denom;
      y = (b - (d * (a / c))) / denom;
    }
  }
  if (std::isnan(x) && std::isnan(y)) return n / q;
  return {x, y};
}

// Fresnel reflection (R) and transmission (T) matrices in the plane of
// incidence; nr + i ni is the index of the far medium relative to the
// incident one, theta the angle of incidence in radians.
void frsnl_r2(double nr, double ni, double theta, Matrix44& r);
void frsnl_t2(double nr, double ni, double theta, Matrix44& t);

// The same matrices from the cosine c and sine s of the angle of incidence
// (and for the transmission the cosine ct of the angle of refraction), for
// callers that know them from the geometry of the event; frsnl_r2 and
// frsnl_t2 are these on the cosine and sine of theta (and
// ct = cos(asin(sin(theta) / nr))). The transmission is zero where
// s / nr > 1.
void fresnel_reflection(double nr, double ni, double c, double s, Matrix44& r);
void fresnel_transmission(double nr, double ni, double c, double s, double ct, Matrix44& t);

// The matrix between meridian frames of a scattering-plane matrix F for the
// event from direction 1 (cosine mu1, azimuth phi1 in radians) to direction 2
// (mu2, phi2): R2 F R1, with R1 and R2 from rmatrix on the unit vectors
// (sin theta cos phi, sin theta sin phi, mu), sin theta = sqrt(1 - mu^2).
// The product is formed as (R2 F) R1. The azimuths are taken by value, so the
// caller's variables are left as they are. Callers that need a sign pattern
// on top of the product (the reflection kernels) apply it themselves.
Matrix44 meridian_frame_matrix(const Matrix44& f, double mu1, double phi1, double mu2, double phi2);

// A direction as the frame matrices use it: its cosine mu, sin theta =
// sqrt(1 - mu^2), its azimuth phi in radians and cos phi, sin phi.
struct FrameDirection {
  double mu = 0.0, sin_theta = 0.0, phi = 0.0, cos_phi = 1.0, sin_phi = 0.0;
};

// The direction (mu, phi), with sin theta, cos phi and sin phi from the
// library functions.
FrameDirection frame_direction(double mu, double phi);

// The same direction from a sin theta and a cos phi, sin phi that the caller
// already holds (formed as frame_direction forms them, they give the same
// matrices to the last bit).
FrameDirection frame_direction(double mu, double sin_theta, double phi, double cos_phi,
                               double sin_phi);

// meridian_frame_matrix between two prepared directions; the form above is
// this one on frame_direction(mu1, phi1) and frame_direction(mu2, phi2).
Matrix44 meridian_frame_matrix(const Matrix44& f, const FrameDirection& d1,
                               const FrameDirection& d2);

// The matrices between meridian frames of n events from the one direction d1
// into the directions d2[q], each with its own scattering-plane matrix f[q]:
// out[q] is meridian_frame_matrix(f[q], d1, d2[q]) to the last bit. The
// rotation angles of rmatrix's general case are formed for all events in one
// pass, with the same operations in the same order; an event on one of its
// special branches (equal azimuths, forward or backward scattering, a
// vertical direction, an azimuth outside [0, 2 pi)) goes through rmatrix.
void meridian_frame_matrices(const FrameDirection& d1, const FrameDirection* d2,
                             const Matrix44* f, int n, Matrix44* out);

}  // namespace vrt
