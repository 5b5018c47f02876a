/*
 * Builds two-facet kernels of the rough sea by numerical integration over the directions between
 * the first and the second facet. One template does the quadrature, and the three public kernels
 * differ only in the pair of single-facet laws they hand to it. add_double_interaction is the
 * gated entry: it tests the incident cosine, picks a kernel and adds it to a matrix that the
 * caller has already filled. The refractive index of the water and the scalar switch are read from
 * rtutility during the call.
 */
#include "surface/double_interaction.hpp"

#include <cmath>

#include "foundation/farray.hpp"
#include "foundation/numutil.hpp"
#include "surface/rough_sea.hpp"
#include "state/rtutility.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
constexpr int n_window = 40;
constexpr double half_azimuth_window = 0.5235987755982988;  // pi / 6
constexpr double half_cosine_window = 0.4;

// Node sets of the window of intermediate directions.
struct Window {
  FArray<double, 1> dphi{"dphi"}, u{"u"}, mu{"mu"}, v{"v"};
  // With an even number of nodes placed symmetrically about zero, no cosine node is exactly 0, so
  // the laws are not evaluated at a horizontal intermediate direction.
  Window() {
    for (auto* a : {&dphi, &u, &mu, &v}) a->allocate(Dim(n_window));
    gauss_legendre(-half_azimuth_window, half_azimuth_window, dphi.data(), u.data(), n_window);
    gauss_legendre(-half_cosine_window, half_cosine_window, mu.data(), v.data(), n_window);
  }
  ~Window() {
    for (auto* a : {&dphi, &u, &mu, &v}) a->release_if_allocated();
  }
};

template <class First, class Second>
void compose(double mu_i, double phi_i, double mu_j, double phi_j, const First& first,
             const Second& second, Matrix44& k_ds) {
  const Window w;
  k_ds.set_zero();
  Matrix44 k1, k2;
  for (int a = 1; a <= n_window; ++a) {
    const double phi_m = phi_i + w.dphi(a);
    for (int b = 1; b <= n_window; ++b) {
      const double mu_b = w.mu(b);
      const double wt = w.u(a) * w.v(b);
      first(mu_i, phi_i, mu_b, phi_m, k1);
      second(mu_b, phi_m, mu_j, phi_j, k2);
      // In scalar mode the other fifteen elements keep the zeros set above, which matters because
      // add_double_interaction adds all sixteen.
      if (rtutility::scl != 0) {
        k_ds(1, 1) += wt * (k2(1, 1) * k1(1, 1));
        continue;
      }
      const Matrix44 p = k2 * k1;
      for (int e = 0; e < 16; ++e) k_ds.a[e] += wt * p.a[e];
    }
  }
  // The weights sum to 0.8 times pi / 3, so a constant product of 1 would give 0.8 / 3, about
  // 0.267.
  for (double& e : k_ds.a) e = e / pi;
}

}  // namespace

void brdm_ds_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k_ds) {
  auto refl = [&](double m1, double p1, double m2, double p2, Matrix44& k) {
    brdm_ocean(m1, p1, m2, p2, n_re, n_im, k);
  };
  compose(mu_i, phi_i, mu_j, phi_j, refl, refl, k_ds);
}

void btdm_ds_at_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                      double n_im, Matrix44& k_ds) {
  // The first step ignores n_re and n_im, which belong to the reflection that follows.
  auto tran = [](double m1, double p1, double m2, double p2, Matrix44& k) {
    btdm_at_ocean(m1, p1, m2, p2, rtutility::nwre, rtutility::nwim, k);
  };
  auto refl = [&](double m1, double p1, double m2, double p2, Matrix44& k) {
    brdm_ocean(m1, p1, m2, p2, n_re, n_im, k);
  };
  compose(mu_i, phi_i, mu_j, phi_j, tran, refl, k_ds);
}

void btdm_ds_ot_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                      double n_im, Matrix44& k_ds) {
  auto tran = [&](double m1, double p1, double m2, double p2, Matrix44& k) {
    btdm_ot_ocean(m1, p1, m2, p2, n_re, n_im, k);
  };
  // Here the roles are swapped: the arguments serve the transmission and the run's water index the
  // reflection.
  auto refl = [](double m1, double p1, double m2, double p2, Matrix44& k) {
    brdm_ocean(m1, p1, m2, p2, rtutility::nwre, rtutility::nwim, k);
  };
  compose(mu_i, phi_i, mu_j, phi_j, tran, refl, k_ds);
}

// The sign of the cosine is irrelevant and the limit itself is excluded: -0.5 qualifies, -0.7 does
// not.
bool double_interaction_applies(double mu_in) {
  return rtutility::oc_if_ds != 0 && std::fabs(mu_in) < double_interaction_mu_limit;
}

void add_double_interaction(DoubleInteraction kind, double mu_in, double mu_out, double phi,
                            double n_re, double n_im, Matrix44& k) {
  if (!double_interaction_applies(mu_in)) return;
  Matrix44 k_ds;
  switch (kind) {
    case DoubleInteraction::reflection:
      brdm_ds_ocean(mu_in, 0.0, mu_out, phi, n_re, n_im, k_ds);
      break;
    case DoubleInteraction::air_to_water:
      btdm_ds_at_ocean(mu_in, 0.0, mu_out, phi, n_re, n_im, k_ds);
      break;
    case DoubleInteraction::water_to_air:
      btdm_ds_ot_ocean(mu_in, 0.0, mu_out, phi, n_re, n_im, k_ds);
      break;
  }
  for (int e = 0; e < 16; ++e) k.a[e] += k_ds.a[e];
}

}  // namespace vrt
