#include "surface/rough_sea.hpp"

#include <cmath>

#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double sqrt_pi = 1.7724538509055159;

// Cosine of the angle between two directions, pulled back onto [-1, 1].
double cos_between(double mu_i, double s_i, double mu_j, double s_j, double cos_dphi) {
  double x = mu_i * mu_j + s_i * s_j * cos_dphi;
  if (std::fabs(x) > 1.0) x = x / std::fabs(x);
  return x;
}

double cos_between(const FacetPair& p, const FrameDirection& out, double cos_dphi) {
  return cos_between(p.in.mu, p.in.sin_theta, out.mu, out.sin_theta, cos_dphi);
}

// Smith shadowing factor of the pair: both directions see the same slope
// variance, whichever side of the surface they lie on.
double shadowing_factor(double mu_i, double mu_j) {
  if (rtutility::shdwflg == 0) return 1.0;
  const double s2 = rtutility::sigmasq;
  return 1.0 / (1.0 + shadow(mu_i, s2) + shadow(mu_j, s2));
}

// K = f (L2 F L1) between the meridian frames of the two directions, with the
// lower-left block (rows 3-4, columns 1-2) negated; in scalar mode only the
// intensity element.
void assemble(const Matrix44& fres, double f, const FrameDirection& in, const FrameDirection& out,
              Matrix44& k) {
  if (rtutility::scl != 0) {
    k.set_zero();
    k(1, 1) = f * fres(1, 1);
    return;
  }
  const Matrix44 p = meridian_frame_matrix(fres, in, out);
  for (int e = 0; e < 16; ++e) k.a[e] = f * p.a[e];
  k(3, 1) = -k(3, 1);
  k(4, 1) = -k(4, 1);
  k(3, 2) = -k(3, 2);
  k(4, 2) = -k(4, 2);
}

// acos of a ratio that rounding may have pushed just beyond [-1, 1].
double acos_clamped(double r) {
  if (std::fabs(r) > 1.0) r = r / std::fabs(r);
  return std::acos(r);
}

}  // namespace

double shadow(double mu, double s2) {
  const double sin2 = 1.0 - mu * mu;
  if (std::fabs(sin2) < 1e-9) return 0.0;
  const double nu2 = mu * mu / (sin2 * s2);
  const double nu = std::sqrt(nu2);
  return 0.5 * (std::exp(-nu2) / (nu * sqrt_pi) - std::erfc(nu));
}

double fbtmat(double mu_a, double mu_w) {
  // exp(-tan^2 beta / sigma^2) with tan beta = (n s_w - s_a) / (mu_a - n mu_w)
  // for the in-plane facet; written as one square, so that the vertical
  // facet (mu_a = n mu_w) gives 0 instead of inf - inf.
  const double n = rtutility::nwre;
  const double s_a = std::sqrt(1.0 - mu_a * mu_a);
  const double s_w = std::sqrt(1.0 - mu_w * mu_w);
  const double d = mu_a - n * mu_w;
  const double b = 1.0 / (rtutility::sigmasq * (d * d));
  const double t = n * s_w - s_a;
  return std::exp(-b * (t * t));
}

FacetPair facet_pair(double mu_i, double phi_i, double mu_j) {
  FacetPair p;
  p.in = frame_direction(mu_i, phi_i);
  p.g = shadowing_factor(mu_i, mu_j);
  return p;
}

void brdm_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re, double n_im,
                Matrix44& k) {
  brdm_ocean(facet_pair(mu_i, phi_i, mu_j), frame_direction(mu_j, phi_j), std::cos(phi_j - phi_i),
             n_re, n_im, k);
}

void btdm_at_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k) {
  btdm_at_ocean(facet_pair(mu_i, phi_i, mu_j), frame_direction(mu_j, phi_j),
                std::cos(phi_j - phi_i), n_re, n_im, k);
}

void btdm_ot_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k) {
  btdm_ot_ocean(facet_pair(mu_i, phi_i, mu_j), frame_direction(mu_j, phi_j),
                std::cos(phi_j - phi_i), n_re, n_im, k);
}

void brdm_ocean(const FacetPair& p, const FrameDirection& out, double cos_dphi, double n_re,
                double n_im, Matrix44& k) {
  const double mu_i = p.in.mu, mu_j = out.mu;
  // A reflection joins the two hemispheres.
  if (mu_i * mu_j > 0.0) {
    k.set_zero();
    return;
  }
  const double x = cos_between(p, out, cos_dphi);
  const double s2 = rtutility::sigmasq;

  // 1 / cos^2 of the tilt of the facet whose normal bisects the reversed
  // incident and the outgoing direction.
  const double dmu = mu_j - mu_i;
  const double c = 2.0 * (1.0 - x) / (dmu * dmu);
  const double f = c * c * 0.25 / (s2 * std::fabs(mu_j)) * std::exp(-(c - 1.0) / s2) * p.g;

  // Local incidence angle: half the angle between the reversed incident
  // direction and the outgoing one.
  const double theta = (pi - std::acos(x)) / 2.0;
  Matrix44 fres;
  frsnl_r2(n_re, n_im, theta, fres);
  assemble(fres, f, p.in, out, k);
}

void btdm_at_ocean(const FacetPair& p, const FrameDirection& out, double cos_dphi, double n_re,
                   double n_im, Matrix44& k) {
  const double mu_i = p.in.mu, mu_j = out.mu;
  const double n = n_re;
  const double dmu = mu_i - n * mu_j;
  const double h = dmu * dmu;
  if (h < 1e-24) {
    k.set_zero();
    return;
  }
  const double x = cos_between(p, out, cos_dphi);
  // No facet refracts i into a direction farther from it than this.
  if (n * x - 1.0 < 0.0) {
    k.set_zero();
    return;
  }
  const double s2 = rtutility::sigmasq;
  const double nsqw = rtutility::nsqw;

  // |k_i - n k_j|^2; the facet normal is along k_i - n k_j, its vertical
  // component mu_i - n mu_j, so tan^2 beta = m / h - 1.
  const double m = nsqw + 1.0 - 2.0 * n * x;
  const double tan2 = m / h - 1.0;
  const double f = p.g * (n - x) * (n * x - 1.0) * nsqw / (s2 * std::fabs(mu_j) * h * h) *
                   std::exp(-tan2 / s2);

  const double theta = acos_clamped((n * x - 1.0) / std::sqrt(m));
  Matrix44 fres;
  frsnl_t2(n_re, n_im, theta, fres);
  assemble(fres, f, p.in, out, k);
}

void btdm_ot_ocean(const FacetPair& p, const FrameDirection& out, double cos_dphi, double n_re,
                   double n_im, Matrix44& k) {
  const double mu_i = p.in.mu, mu_j = out.mu;
  const double n = rtutility::nwre;
  // The facet normal is along n k_i - k_j; it must point up.
  const double d = n * mu_i - mu_j;
  if (d < 1e-12) {
    k.set_zero();
    return;
  }
  const double h = d * d;
  const double x = cos_between(p, out, cos_dphi);
  if (n * x - 1.0 < 0.0) {
    k.set_zero();
    return;
  }
  const double s2 = rtutility::sigmasq;
  const double nsqw = rtutility::nsqw;

  const double m = nsqw + 1.0 - 2.0 * n * x;
  const double tan2 = m / h - 1.0;
  const double f =
      p.g * (n - x) * (n * x - 1.0) / (s2 * std::fabs(mu_j) * h * h) * std::exp(-tan2 / s2);

  // Local incidence angle on the water side of the facet.
  const double theta = acos_clamped((n - x) / std::sqrt(m));
  Matrix44 fres;
  frsnl_t2(n_re, n_im, theta, fres);
  assemble(fres, f, p.in, out, k);
}

}  // namespace vrt
