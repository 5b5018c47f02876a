#include "surface/rough_sea.hpp"

#include <algorithm>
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

// K = f P with the lower-left block (rows 3-4, columns 1-2) negated, P the
// Fresnel matrix between the meridian frames of the two directions.
void scale_with_sign_pattern(const Matrix44& p, double f, Matrix44& k) {
  for (int e = 0; e < 16; ++e) k.a[e] = f * p.a[e];
  k(3, 1) = -k(3, 1);
  k(4, 1) = -k(4, 1);
  k(3, 2) = -k(3, 2);
  k(4, 2) = -k(4, 2);
}

// In scalar mode only the intensity element.
void scalar_kernel(const Matrix44& fres, double f, Matrix44& k) {
  k.set_zero();
  k(1, 1) = f * fres(1, 1);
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

namespace {

// The factors of the kernels at one outgoing direction that come before the
// frame rotations: false where the kernel vanishes; otherwise the scalar
// factor f (slope density, projections, shadowing) and the Fresnel matrix
// fres in the plane of the facet.
bool reflection_term(const FacetPair& p, const FrameDirection& out, double cos_dphi,
                     double n_re, double n_im, double& f, Matrix44& fres) {
  const double mu_i = p.in.mu, mu_j = out.mu;
  // A reflection joins the two hemispheres.
  if (mu_i * mu_j > 0.0) return false;
  const double x = cos_between(p, out, cos_dphi);
  const double s2 = rtutility::sigmasq;

  // 1 / cos^2 of the tilt of the facet whose normal bisects the reversed
  // incident and the outgoing direction.
  const double dmu = mu_j - mu_i;
  const double c = 2.0 * (1.0 - x) / (dmu * dmu);
  f = c * c * 0.25 / (s2 * std::fabs(mu_j)) * std::exp(-(c - 1.0) / s2) * p.g;

  // Local incidence angle: half the angle between the reversed incident
  // direction and the outgoing one.
  const double theta = (pi - std::acos(x)) / 2.0;
  frsnl_r2(n_re, n_im, theta, fres);
  return true;
}

bool air_to_water_term(const FacetPair& p, const FrameDirection& out, double cos_dphi,
                       double n_re, double n_im, double& f, Matrix44& fres) {
  const double mu_i = p.in.mu, mu_j = out.mu;
  const double n = n_re;
  const double dmu = mu_i - n * mu_j;
  const double h = dmu * dmu;
  if (h < 1e-24) return false;
  const double x = cos_between(p, out, cos_dphi);
  // No facet refracts i into a direction farther from it than this.
  if (n * x - 1.0 < 0.0) return false;
  const double s2 = rtutility::sigmasq;
  const double nsqw = rtutility::nsqw;

  // |k_i - n k_j|^2; the facet normal is along k_i - n k_j, its vertical
  // component mu_i - n mu_j, so tan^2 beta = m / h - 1.
  const double m = nsqw + 1.0 - 2.0 * n * x;
  const double tan2 = m / h - 1.0;
  f = p.g * (n - x) * (n * x - 1.0) * nsqw / (s2 * std::fabs(mu_j) * h * h) *
      std::exp(-tan2 / s2);

  const double theta = acos_clamped((n * x - 1.0) / std::sqrt(m));
  frsnl_t2(n_re, n_im, theta, fres);
  return true;
}

bool water_to_air_term(const FacetPair& p, const FrameDirection& out, double cos_dphi,
                       double n_re, double n_im, double& f, Matrix44& fres) {
  const double mu_i = p.in.mu, mu_j = out.mu;
  const double n = rtutility::nwre;
  // The facet normal is along n k_i - k_j; it must point up.
  const double d = n * mu_i - mu_j;
  if (d < 1e-12) return false;
  const double h = d * d;
  const double x = cos_between(p, out, cos_dphi);
  if (n * x - 1.0 < 0.0) return false;
  const double s2 = rtutility::sigmasq;
  const double nsqw = rtutility::nsqw;

  const double m = nsqw + 1.0 - 2.0 * n * x;
  const double tan2 = m / h - 1.0;
  f = p.g * (n - x) * (n * x - 1.0) / (s2 * std::fabs(mu_j) * h * h) * std::exp(-tan2 / s2);

  // Local incidence angle on the water side of the facet.
  const double theta = acos_clamped((n - x) / std::sqrt(m));
  frsnl_t2(n_re, n_im, theta, fres);
  return true;
}

using FacetTerm = bool (*)(const FacetPair&, const FrameDirection&, double, double, double,
                           double&, Matrix44&);

// The kernel at one direction: K = f (L2 F L1) with the sign pattern, zero
// where the term vanishes.
void kernel_at(FacetTerm term, const FacetPair& p, const FrameDirection& out, double cos_dphi,
               double n_re, double n_im, Matrix44& k) {
  double f = 0.0;
  Matrix44 fres;
  if (!term(p, out, cos_dphi, n_re, n_im, f, fres)) {
    k.set_zero();
    return;
  }
  if (rtutility::scl != 0) {
    scalar_kernel(fres, f, k);
    return;
  }
  scale_with_sign_pattern(meridian_frame_matrix(fres, p.in, out), f, k);
}

// The kernel at n directions: the terms direction by direction, then the
// frame matrices of the directions where the kernel does not vanish, in
// batches of up to kernel_batch. The term is a parameter of the template, so
// that it is compiled into the loop over the directions.
constexpr int kernel_batch = 64;

template <FacetTerm term>
void kernel_at(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
               double n_re, double n_im, Matrix44* k) {
  // Scratch of the thread, set up once: the batch overwrites what it reads.
  thread_local FrameDirection dir[kernel_batch];
  thread_local Matrix44 fres[kernel_batch], framed[kernel_batch];
  int index[kernel_batch];
  double f[kernel_batch];
  for (int q0 = 0; q0 < n; q0 += kernel_batch) {
    const int nb = std::min(kernel_batch, n - q0);
    int live = 0;
    for (int q = q0; q < q0 + nb; ++q) {
      if (!term(p, out[q], cos_dphi[q], n_re, n_im, f[live], fres[live])) {
        k[q].set_zero();
        continue;
      }
      index[live] = q;
      dir[live] = out[q];
      ++live;
    }
    if (rtutility::scl != 0) {
      for (int l = 0; l < live; ++l) scalar_kernel(fres[l], f[l], k[index[l]]);
      continue;
    }
    meridian_frame_matrices(p.in, dir, fres, live, framed);
    for (int l = 0; l < live; ++l) scale_with_sign_pattern(framed[l], f[l], k[index[l]]);
  }
}

}  // namespace

void brdm_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re, double n_im,
                Matrix44& k) {
  // The same-hemisphere pairs vanish before the pair's factors are formed.
  if (mu_i * mu_j > 0.0) {
    k.set_zero();
    return;
  }
  kernel_at(reflection_term, facet_pair(mu_i, phi_i, mu_j), frame_direction(mu_j, phi_j),
            std::cos(phi_j - phi_i), n_re, n_im, k);
}

void btdm_at_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k) {
  kernel_at(air_to_water_term, facet_pair(mu_i, phi_i, mu_j), frame_direction(mu_j, phi_j),
            std::cos(phi_j - phi_i), n_re, n_im, k);
}

void btdm_ot_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k) {
  kernel_at(water_to_air_term, facet_pair(mu_i, phi_i, mu_j), frame_direction(mu_j, phi_j),
            std::cos(phi_j - phi_i), n_re, n_im, k);
}

void brdm_ocean(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
                double n_re, double n_im, Matrix44* k) {
  kernel_at<reflection_term>(p, n, out, cos_dphi, n_re, n_im, k);
}

void btdm_at_ocean(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
                   double n_re, double n_im, Matrix44* k) {
  kernel_at<air_to_water_term>(p, n, out, cos_dphi, n_re, n_im, k);
}

void btdm_ot_ocean(const FacetPair& p, int n, const FrameDirection* out, const double* cos_dphi,
                   double n_re, double n_im, Matrix44* k) {
  kernel_at<water_to_air_term>(p, n, out, cos_dphi, n_re, n_im, k);
}

}  // namespace vrt
