#include "foundation/stokes_fresnel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>

namespace vrt {

namespace {

constexpr double two_pi = 6.283185307179586;  // 2 pi, rounded once

// Rotation of the Stokes reference by an angle sigma, given through
// cos 2 sigma and sin 2 sigma, with orientation sign s.
void set_rotation(Matrix44& m, double cos2, double sin2, double s) {
  m = Matrix44::identity();
  m(2, 2) = cos2;
  m(3, 3) = cos2;
  m(2, 3) = s * sin2;
  m(3, 2) = -s * sin2;
}

// One shift by 2 pi toward [0, 2 pi).
void shift_azimuth(double& phi) {
  if (phi < 0.0) {
    phi += two_pi;
  } else if (phi >= two_pi) {
    phi -= two_pi;
  }
}

bool outside_circle(double phi) { return phi < 0.0 || phi >= two_pi; }

// Rotation angle of one frame change from the cosine of sigma: the cosine is
// pulled back into [-1, 1], the sine taken non-negative, the pair normalised
// and the double angle formed from them.
void double_angle(double cos_sigma, double& cos2, double& sin2) {
  if (std::fabs(cos_sigma) > 1.0) cos_sigma = cos_sigma / std::fabs(cos_sigma);
  double sin_sigma = std::sqrt(std::fabs(1.0 - cos_sigma * cos_sigma));
  const double norm = std::sqrt(sin_sigma * sin_sigma + cos_sigma * cos_sigma);
  cos_sigma = cos_sigma / norm;
  sin_sigma = sin_sigma / norm;
  cos2 = cos_sigma * cos_sigma - sin_sigma * sin_sigma;
  sin2 = 2.0 * sin_sigma * cos_sigma;
}

// The principal square root of x + i y. With y a zero of either sign (a
// non-absorbing far medium) the root is real or imaginary, and formed from
// the real square root: (sqrt x, y) for x >= 0, (+0, sqrt(-x) with the sign
// of y) for x < 0, the values the complex root gives on that axis to the
// last bit; otherwise the complex root of the library.
std::complex<double> principal_root(double x, double y) {
  if (y == 0.0 && std::isfinite(x)) {
    if (x < 0.0) return {0.0, std::copysign(std::sqrt(-x), y)};
    return {std::fabs(std::sqrt(x)), std::copysign(0.0, y)};
  }
  return std::sqrt(std::complex<double>(x, y));
}

// m^2 and w = sqrt(m^2 - sin^2 theta) of the Fresnel coefficients. m^2 is
// formed from its parts and sin^2 theta is taken from the real part alone,
// so that a signed zero imaginary part survives: beyond the critical angle
// of a non-absorbing interface it selects the root w = -i sqrt(s^2 - NR^2)
// for NI = -0.0, the limit of a weakly absorbing far medium.
void fresnel_roots(double nr, double ni, double s, std::complex<double>& m2,
                   std::complex<double>& w) {
  m2 = std::complex<double>(nr * nr - ni * ni, 2.0 * nr * ni);
  w = principal_root(m2.real() - s * s, m2.imag());
}

// |z|^2 as the square of the modulus; the modulus of a real z is its
// magnitude, exactly.
double abs2(const std::complex<double>& z) {
  const double a = z.imag() == 0.0 && std::isfinite(z.real()) ? std::fabs(z.real()) : std::abs(z);
  return a * a;
}

// The Mueller matrix of a pair of amplitude coefficients (parallel a_p,
// perpendicular a_s), scaled by k.
void amplitude_matrix(const std::complex<double>& ap, const std::complex<double>& as, double k,
                      Matrix44& m) {
  m.set_zero();
  const double pp = abs2(ap);
  const double ss = abs2(as);
  const std::complex<double> cross = as * std::conj(ap);
  const double sum = k * (pp + ss) / 2.0;
  const double diff = k * (pp - ss) / 2.0;
  m(1, 1) = sum;
  m(2, 2) = sum;
  m(1, 2) = diff;
  m(2, 1) = diff;
  m(3, 3) = k * cross.real();
  m(4, 4) = k * cross.real();
  m(4, 3) = k * cross.imag();
  m(3, 4) = -(k * cross.imag());
}

}  // namespace

void rmatrix(double x1, double y1, double mu1, double& phi1, double x2, double y2, double mu2,
             double& phi2, Matrix44& r1, Matrix44& r2) {
  shift_azimuth(phi1);
  shift_azimuth(phi2);
  if (outside_circle(phi2)) std::cout << "FPHI IS NOT IN 0-2PI" << std::endl;
  if (outside_circle(phi1)) std::cout << "SPHI IS NOT IN 0-2PI" << std::endl;

  r1 = Matrix44::identity();
  r2 = Matrix44::identity();
  if (std::fabs(phi2 - phi1) < 1e-6) return;

  double cos_big = x1 * x2 + y1 * y2 + mu1 * mu2;
  if (std::fabs(cos_big) > 1.0) cos_big = cos_big / std::fabs(cos_big);
  const double sin_big = std::sqrt(std::fabs(1.0 - cos_big * cos_big));
  const double sin_t1 = std::sqrt(std::fabs(1.0 - mu1 * mu1));
  const double sin_t2 = std::sqrt(std::fabs(1.0 - mu2 * mu2));
  const double dphi = phi2 - phi1;

  // Forward or backward scattering off the vertical: the two meridian planes
  // coincide with the scattering plane.
  if (sin_big < 1e-6 && sin_t1 > 1e-6) return;
  // Forward or backward scattering along the vertical, and the vertical
  // outgoing direction: only the outgoing reference turns, by the azimuth
  // difference.
  if (sin_big < 1e-6 && sin_t1 <= 1e-6) {
    set_rotation(r2, std::cos(2.0 * dphi), std::sin(2.0 * dphi), mu2 > 0.0 ? -1.0 : 1.0);
    return;
  }
  // Vertical incident direction: its meridian plane is fixed by its azimuth.
  if (sin_t1 < 1e-6) {
    set_rotation(r1, std::cos(2.0 * dphi), std::sin(2.0 * dphi), mu1 > 0.0 ? -1.0 : 1.0);
    return;
  }
  if (sin_t2 < 1e-6) {
    set_rotation(r2, std::cos(2.0 * dphi), std::sin(2.0 * dphi), mu2 > 0.0 ? -1.0 : 1.0);
    return;
  }

  // General case: the spherical triangle of the vertical and the two
  // directions gives the angles between the scattering plane and each
  // meridian plane; the sense of rotation follows from the vertical
  // component of direction 1 x direction 2.
  const double s = (y1 * x2 - x1 * y2 > 0.0) ? -1.0 : 1.0;
  double cos2 = 0.0, sin2 = 0.0;
  double_angle((mu2 - mu1 * cos_big) / (sin_t1 * sin_big), cos2, sin2);
  set_rotation(r1, cos2, sin2, s);
  double_angle((mu1 - mu2 * cos_big) / (sin_big * sin_t2), cos2, sin2);
  set_rotation(r2, cos2, sin2, s);
}

void fresnel_reflection(double nr, double ni, double c, double s, Matrix44& r) {
  std::complex<double> m2, w;
  fresnel_roots(nr, ni, s, m2, w);
  const std::complex<double> rp = complex_quotient(m2 * c - w, m2 * c + w);
  const std::complex<double> rs = complex_quotient(c - w, c + w);
  amplitude_matrix(rp, rs, 1.0, r);
}

void fresnel_transmission(double nr, double ni, double c, double s, double ct, Matrix44& t) {
  if (s / nr > 1.0) {
    t.set_zero();
    return;
  }
  std::complex<double> m2, w;
  fresnel_roots(nr, ni, s, m2, w);
  const std::complex<double> m(nr, ni);
  const std::complex<double> tp = complex_quotient(2.0 * m * c, m2 * c + w);
  const std::complex<double> ts = complex_quotient(std::complex<double>(2.0 * c), c + w);
  const double k = nr * ct / c;
  amplitude_matrix(tp, ts, k, t);
}

void frsnl_r2(double nr, double ni, double theta, Matrix44& r) {
  fresnel_reflection(nr, ni, std::cos(theta), std::sin(theta), r);
}

void frsnl_t2(double nr, double ni, double theta, Matrix44& t) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  if (s / nr > 1.0) {
    t.set_zero();
    return;
  }
  fresnel_transmission(nr, ni, c, s, std::cos(std::asin(s / nr)), t);
}

FrameDirection frame_direction(double mu, double phi) {
  return frame_direction(mu, std::sqrt(1.0 - mu * mu), phi, std::cos(phi), std::sin(phi));
}

FrameDirection frame_direction(double mu, double sin_theta, double phi, double cos_phi,
                               double sin_phi) {
  FrameDirection d;
  d.mu = mu;
  d.sin_theta = sin_theta;
  d.phi = phi;
  d.cos_phi = cos_phi;
  d.sin_phi = sin_phi;
  return d;
}

Matrix44 meridian_frame_matrix(const Matrix44& f, double mu1, double phi1, double mu2,
                               double phi2) {
  return meridian_frame_matrix(f, frame_direction(mu1, phi1), frame_direction(mu2, phi2));
}

Matrix44 meridian_frame_matrix(const Matrix44& f, const FrameDirection& d1,
                               const FrameDirection& d2) {
  double phi1 = d1.phi, phi2 = d2.phi;
  Matrix44 r1, r2;
  rmatrix(d1.sin_theta * d1.cos_phi, d1.sin_theta * d1.sin_phi, d1.mu, phi1,
          d2.sin_theta * d2.cos_phi, d2.sin_theta * d2.sin_phi, d2.mu, phi2, r1, r2);
  return (r2 * f) * r1;
}

namespace {

// The events of one batch of meridian_frame_matrices, by quantity.
constexpr int frame_batch = 64;

struct FrameRotations {
  double cos2_1[frame_batch], sin2_1[frame_batch];  // R1
  double cos2_2[frame_batch], sin2_2[frame_batch];  // R2
  double sense[frame_batch];
  bool general[frame_batch];
};

// rmatrix's general case for the events q = 0..n-1 (n <= frame_batch) from
// (x1, y1, mu1, phi1) into (x2[q], y2[q], mu2[q], phi2[q]): the operations of
// rmatrix on each event, in one short loop whose events the processor takes
// side by side; general[q] tells where rmatrix would take that case, and
// only there are the angles its own.
void general_rotations(double x1, double y1, double mu1, double phi1, const double* x2,
                       const double* y2, const double* mu2, const double* phi2, int n,
                       FrameRotations& r) {
  const double sin_t1 = std::sqrt(std::fabs(1.0 - mu1 * mu1));
  double sin_t2 = 0.0;
  for (int q = 0; q < n; ++q) {
    double cos_big = x1 * x2[q] + y1 * y2[q] + mu1 * mu2[q];
    if (std::fabs(cos_big) > 1.0) cos_big = cos_big / std::fabs(cos_big);
    const double sin_big = std::sqrt(std::fabs(1.0 - cos_big * cos_big));
    // Events into one cosine (the nodes of an azimuth rule) share sin theta_2.
    if (q == 0 || mu2[q] != mu2[q - 1]) sin_t2 = std::sqrt(std::fabs(1.0 - mu2[q] * mu2[q]));
    r.general[q] = !outside_circle(phi1) && !outside_circle(phi2[q]) &&
                   std::fabs(phi2[q] - phi1) >= 1e-6 && sin_big >= 1e-6 && sin_t1 >= 1e-6 &&
                   sin_t2 >= 1e-6;
    r.sense[q] = (y1 * x2[q] - x1 * y2[q] > 0.0) ? -1.0 : 1.0;
    double_angle((mu2[q] - mu1 * cos_big) / (sin_t1 * sin_big), r.cos2_1[q], r.sin2_1[q]);
    double_angle((mu1 - mu2[q] * cos_big) / (sin_big * sin_t2), r.cos2_2[q], r.sin2_2[q]);
  }
}

// (R2 F) R1 for the rotations R1 = set_rotation(cos2_1, sin2_1, sense) and
// R2 = set_rotation(cos2_2, sin2_2, sense), which leave I and V alone and
// turn Q and U. Each element is the matrix product's sum over k = 1..4 in
// order from zero, with the terms that meet a zero of a rotation left out:
// such a term is a zero of either sign, and adding it changes no bit of a
// sum that started from +0 (the sum is never -0) as long as the other
// factor is finite; the product of matrices that bounded cannot overflow.
// Other matrices go through the full product.
Matrix44 rotated_between_frames(const Matrix44& f, double cos2_1, double sin2_1, double cos2_2,
                                double sin2_2, double sense) {
  bool bounded = true;
  for (double x : f.a) bounded = bounded && std::fabs(x) < 1e300;
  if (!bounded) {
    Matrix44 r1, r2;
    set_rotation(r1, cos2_1, sin2_1, sense);
    set_rotation(r2, cos2_2, sin2_2, sense);
    return (r2 * f) * r1;
  }
  // The off-diagonal elements as set_rotation stores them.
  const double r1_23 = sense * sin2_1, r1_32 = -sense * sin2_1;
  const double r2_23 = sense * sin2_2, r2_32 = -sense * sin2_2;
  Matrix44 g;  // R2 F
  for (int c = 1; c <= 4; ++c) {
    g(1, c) = 0.0 + f(1, c);
    g(2, c) = (0.0 + cos2_2 * f(2, c)) + r2_23 * f(3, c);
    g(3, c) = (0.0 + r2_32 * f(2, c)) + cos2_2 * f(3, c);
    g(4, c) = 0.0 + f(4, c);
  }
  Matrix44 k;  // (R2 F) R1
  for (int i = 1; i <= 4; ++i) {
    k(i, 1) = 0.0 + g(i, 1);
    k(i, 2) = (0.0 + g(i, 2) * cos2_1) + g(i, 3) * r1_32;
    k(i, 3) = (0.0 + g(i, 2) * r1_23) + g(i, 3) * cos2_1;
    k(i, 4) = 0.0 + g(i, 4);
  }
  return k;
}

}  // namespace

void meridian_frame_matrices(const FrameDirection& d1, const FrameDirection* d2,
                             const Matrix44* f, int n, Matrix44* out) {
  const double x1 = d1.sin_theta * d1.cos_phi, y1 = d1.sin_theta * d1.sin_phi;
  double x2[frame_batch], y2[frame_batch], mu2[frame_batch], phi2[frame_batch];
  FrameRotations rot;
  for (int q0 = 0; q0 < n; q0 += frame_batch) {
    const int nb = std::min(frame_batch, n - q0);
    for (int q = 0; q < nb; ++q) {
      const FrameDirection& d = d2[q0 + q];
      x2[q] = d.sin_theta * d.cos_phi;
      y2[q] = d.sin_theta * d.sin_phi;
      mu2[q] = d.mu;
      phi2[q] = d.phi;
    }
    general_rotations(x1, y1, d1.mu, d1.phi, x2, y2, mu2, phi2, nb, rot);
    for (int q = 0; q < nb; ++q) {
      if (rot.general[q]) {
        out[q0 + q] = rotated_between_frames(f[q0 + q], rot.cos2_1[q], rot.sin2_1[q],
                                             rot.cos2_2[q], rot.sin2_2[q], rot.sense[q]);
      } else {
        Matrix44 r1, r2;
        double p1 = d1.phi, p2 = phi2[q];
        rmatrix(x1, y1, d1.mu, p1, x2[q], y2[q], mu2[q], p2, r1, r2);
        out[q0 + q] = (r2 * f[q0 + q]) * r1;
      }
    }
  }
}

}  // namespace vrt
