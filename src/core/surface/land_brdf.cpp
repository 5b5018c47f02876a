#include "surface/land_brdf.hpp"

#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.14159265358979323846;

// Scattering cosine between the two travel directions, limited to [-1, 1].
double scattering_cosine(double mu_i, double sin_i, double mu_r, double sin_r, double dphi) {
  double x = mu_i * mu_r + sin_i * sin_r * std::cos(dphi);
  if (std::fabs(x) > 1.0) x = x / std::fabs(x);
  return x;
}

// Incidence angle on the facet that mirrors one direction into the other.
double facet_angle(double x) { return (pi - std::acos(x)) / 2.0; }

// The Fresnel matrix f of a facet, formed in the scattering plane, carried
// from the meridian plane of the incident direction to that of the
// reflected one; the elements that couple I and Q into U and V change sign,
// as in the facet kernels of the sea surface. A vertical direction has no
// meridian plane of its own and takes the one of its azimuth.
Matrix44 facet_matrix_between_meridians(const Matrix44& f, double mu_i, double phi_i, double mu_r,
                                        double phi_r) {
  Matrix44 p = meridian_frame_matrix(f, mu_i, phi_i, mu_r, phi_r);
  p(3, 1) = -p(3, 1);
  p(4, 1) = -p(4, 1);
  p(3, 2) = -p(3, 2);
  p(4, 2) = -p(4, 2);
  return p;
}

// Scalar mode keeps the intensity element only.
void keep_intensity_only(Matrix44& m) {
  const double m11 = m(1, 1);
  m.set_zero();
  m(1, 1) = m11;
}

}  // namespace

void pbrdm_land(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& m) {
  const double sin_i = std::sqrt(1.0 - mu_i * mu_i);
  const double sin_r = std::sqrt(1.0 - mu_r * mu_r);
  const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);

  const double x = scattering_cosine(mu_i, sin_i, mu_r, sin_r, phi_r - phi_i);
  const double gamma = facet_angle(x);
  Matrix44 f;
  frsnl_r2(rtutility::nmbre, rtutility::nmbim, gamma, f);

  const Matrix44 p = facet_matrix_between_meridians(f, mu_i, phi_i, mu_r, phi_r);

  // c = e a_i / (2 (a_i + a_r)), written through the harmonic mean.
  const double c = (2.0 / (1.0 / a_i + 1.0 / a_r)) * (rtutility::pbrdfe / 4.0) / a_r;
  for (int k = 0; k < 16; ++k) m.a[k] = c * p.a[k];

  m(1, 1) = m(1, 1) + a_i * rtutility::pbrdfa * std::exp(rtutility::pbrdfb * x) *
                          std::pow(a_i * a_r * (a_i + a_r), rtutility::pbrdfk - 1.0);

  if (rtutility::scl != 0) keep_intensity_only(m);
}

void rossli_kernel_vol(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& k) {
  const double sin_i = std::sqrt(1.0 - mu_i * mu_i);
  const double sin_r = std::sqrt(1.0 - mu_r * mu_r);
  const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);

  // Phase angle between the directions towards the sun and towards the
  // viewer. At the hot spot it is 0 and its cosine can round to just above
  // 1; such an excess is rounding and is clamped, a larger one (or a cosine
  // that is not a number, from cosines beyond 1) is an error.
  double cosxi = sin_i * sin_r * std::cos(phi_r - phi_i + pi) + std::fabs(mu_i * mu_r);
  if (!(std::fabs(cosxi) <= 1.0)) {
    if (!(std::fabs(cosxi) - 1.0 <= rossthick_cosine_slack))
      fatal_stop("CHECK COST1 AND COST2 IN RossLi_Kernel_vol");
    cosxi = cosxi > 0.0 ? 1.0 : -1.0;
  }
  const double xi = std::acos(cosxi);
  k.set_zero();
  k(1, 1) = ((pi / 2.0 - xi) * cosxi + std::sqrt(1.0 - cosxi * cosxi)) / (a_i + a_r) - pi / 4.0;
}

void rossli_kernel_geo(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& k) {
  const double sin_i = std::sqrt(1.0 - mu_i * mu_i);
  const double sin_r = std::sqrt(1.0 - mu_r * mu_r);
  const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);

  // Crown shape ratio b/r = 1: the equivalent zenith angles are the zenith
  // angles themselves.
  const double th_i = std::atan(sin_i / a_i);
  const double th_r = std::atan(sin_r / a_r);
  const double psi = phi_r - phi_i + pi;
  const double cos_psi = std::cos(psi);

  const double cosxi = std::cos(th_i) * std::cos(th_r) + std::sin(th_i) * std::sin(th_r) * cos_psi;
  const double sec_i = 1.0 / std::cos(th_i);
  const double sec_r = 1.0 / std::cos(th_r);
  const double t_i = std::tan(th_i);
  const double t_r = std::tan(th_r);

  // Squared distance between the centres of the sunlit and viewed crown
  // shadows; non-negative in exact arithmetic, so a rounding residue below
  // zero is taken as zero.
  double d2 = t_i * t_i + t_r * t_r - 2.0 * t_i * t_r * cos_psi;
  if (d2 < 0.0) d2 = 0.0;
  const double tsp = t_i * t_r * std::sin(psi);
  // Relative crown height h/b = 2.
  const double cost = 2.0 * std::sqrt(d2 + tsp * tsp) / (sec_i + sec_r);

  double overlap = 0.0;
  if (!(std::fabs(cost) > 1.0)) {
    const double t = std::acos(cost);
    overlap = (t - cost * std::sqrt(1.0 - cost * cost)) * (sec_i + sec_r) / pi;
  }
  k.set_zero();
  k(1, 1) = overlap - sec_i - sec_r + (1.0 + cosxi) * sec_i * sec_r / 2.0;
}

// Fresnel term of the Ross-Li law: the facet's Fresnel matrix, formed in
// the scattering plane, between the meridian planes of the two directions,
// as every surface matrix of the solver is. The rotations leave the
// intensity element alone; off the principal plane they turn the plane of
// polarisation, so that the light reflected straight up is polarised
// across the sun's vertical plane in the frame of every view azimuth.
void add_rossli_fresnel_term(double nre, double nim, double bpol, double mu_i, double phi_i,
                             double mu_r, double phi_r, Matrix44& m) {
  const double tol = single(1e-6f);
  if (std::fabs(nre - 1.5) > tol) fatal_stop("CHECK NMBRE INPUT");
  if (std::fabs(nim) > tol) fatal_stop("CHECK NMBIM INPUT");

  const double sin_i = std::sqrt(1.0 - mu_i * mu_i);
  const double sin_r = std::sqrt(1.0 - mu_r * mu_r);
  const double a_i = std::fabs(mu_i), a_r = std::fabs(mu_r);
  const double x = scattering_cosine(mu_i, sin_i, mu_r, sin_r, phi_r - phi_i);
  const double gamma = facet_angle(x);
  Matrix44 f;
  frsnl_r2(nre, nim, gamma, f);
  const Matrix44 p = facet_matrix_between_meridians(f, mu_i, phi_i, mu_r, phi_r);

  const double exp_m01 = 0.9048374180359595;  // exp(-0.1)
  const double shade = std::exp(-std::tan(gamma));
  for (int k = 0; k < 16; ++k)
    m.a[k] = m.a[k] + p.a[k] * bpol * exp_m01 * shade * a_i / (4.0 * (a_i + a_r));
}

void pbrdm_rossli(double mu_i, double phi_i, double mu_r, double phi_r, Matrix44& m) {
  m.set_zero();
  Matrix44 kvol, kgeo;
  rossli_kernel_vol(mu_i, phi_i, mu_r, phi_r, kvol);
  rossli_kernel_geo(mu_i, phi_i, mu_r, phi_r, kgeo);

  const double a_i = std::fabs(mu_i);
  const double r = (rosslibrdf::fvol * kvol(1, 1) + rosslibrdf::fiso + rosslibrdf::fgeo * kgeo(1, 1)) * a_i;
  m(1, 1) = r < 0.0 ? 0.0 : r;

  if (rosslibrdf::bpol > 0.0)
    add_rossli_fresnel_term(rtutility::nmbre, rtutility::nmbim, rosslibrdf::bpol, mu_i, phi_i,
                            mu_r, phi_r, m);
  if (rtutility::scl != 0) keep_intensity_only(m);
}

}  // namespace vrt
