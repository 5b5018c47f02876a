// Independent vector geometry of one scattering event, for tests that check
// the Stokes rotations against plain vector algebra.
#pragma once

#include <array>
#include <cmath>

#include "foundation/records.hpp"

namespace vrt::test {

using Vec3 = std::array<double, 3>;

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// A direction of travel and its meridian frame. The Stokes reference is
// (l, r) with l in the meridian plane (pointing to increasing zenith angle)
// and r = l x n, so that (r, l, n) is right-handed; Q = |E_l|^2 - |E_r|^2 and
// U = 2 Re(E_l conj(E_r)). For a vertical direction the meridian plane is the
// one of its azimuth.
struct Frame {
  Vec3 n, l, r;
};
inline Frame meridian(double mu, double phi) {
  const double s = std::sqrt(1.0 - mu * mu);
  Frame f;
  f.n = {s * std::cos(phi), s * std::sin(phi), mu};
  f.l = {mu * std::cos(phi), mu * std::sin(phi), -s};
  f.r = cross(f.l, f.n);
  return f;
}

// Mueller matrix of a real Jones matrix [[a, b], [c, d]] acting on (E_l, E_r).
inline Matrix44 mueller_of_jones(double a, double b, double c, double d) {
  Matrix44 m;
  m(1, 1) = (a * a + b * b + c * c + d * d) / 2;
  m(1, 2) = (a * a - b * b + c * c - d * d) / 2;
  m(1, 3) = a * b + c * d;
  m(2, 1) = (a * a + b * b - c * c - d * d) / 2;
  m(2, 2) = (a * a - b * b - c * c + d * d) / 2;
  m(2, 3) = a * b - c * d;
  m(3, 1) = a * c + b * d;
  m(3, 2) = a * c - b * d;
  m(3, 3) = a * d + b * c;
  m(4, 4) = a * d - b * c;
  return m;
}

}  // namespace vrt::test
