#include "rough_sea_matrices.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "azimuth_expansion.hpp"
#include "double_interaction.hpp"
#include "fatal.hpp"
#include "hemispherical_tables.hpp"
#include "numutil.hpp"
#include "phase_matrix_truncation.hpp"
#include "records.hpp"
#include "rough_sea.hpp"
#include "rtutility.hpp"
#include "stokes_fresnel.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
// ln 10^20: the azimuths where exp(N cos phi) has fallen below 1e-20 of its
// peak are left out.
constexpr double azimuth_cutoff = 46.051701859880914;
constexpr int n_azimuth = 100;

// Elements formed with cos(m phi) and with sin(m phi), as (row, column).
struct Element {
  int r, c;
};
constexpr Element cosine_set[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr Element sine_set[] = {{1, 3}, {2, 3}, {3, 1}, {3, 2}};
// The further elements of the water-side reflection.
constexpr Element cosine_extra[] = {{3, 4}, {4, 3}};
constexpr Element sine_extra[] = {{1, 4}, {2, 4}, {4, 1}, {4, 2}};

int highest_order() { return std::max(rtutility::maxmord, rtutility::maxsord); }

double sine_of(double mu) { return std::sqrt(1.0 - mu * mu); }

// Coefficient N of cos(phi) in the exponent of the slope density of a
// reflecting facet, and of a refracting facet between an air direction and a
// water direction (d the vertical component of the facet normal, mu_a - n mu_w
// for air into water, n mu_w - mu_a for water into air).
double n_reflection(double mu_in, double mu_out) {
  const double d = mu_out - mu_in;
  return 2.0 * sine_of(mu_in) * sine_of(mu_out) / (rtutility::sigmasq * (d * d));
}
double n_refraction(double mu_in, double mu_out, double d) {
  return 2.0 * rtutility::nwre * sine_of(mu_in) * sine_of(mu_out) / (rtutility::sigmasq * (d * d));
}

// The imaginary part of the index of air relative to water, -nwim / |n|^2.
// Under total reflection the complex square root of the Fresnel coefficients
// must take the branch continuous with a slightly absorbing water, the one of
// a negative imaginary part; a zero is given the sign of that limit.
double water_side_index_im() {
  return rtutility::nrelim == 0.0 ? -0.0 : rtutility::nrelim;
}

// Fourier components of orders 0..mmax of one pair: the kernel is evaluated
// once per azimuth node and reused for every order. store(m, matrix) receives
// each order's matrix; elements outside the kept sets are zero.
template <class Kernel, class Store>
void azimuth_components(double n_coef, bool all_elements, int mmax, const Kernel& kernel,
                        const Store& store) {
  const double phi_max = n_coef > azimuth_cutoff ? std::acos(-azimuth_cutoff / n_coef) : pi;
  double phi[n_azimuth], w[n_azimuth];
  gauss_legendre(-phi_max, phi_max, phi, w, n_azimuth);
  Matrix44 k[n_azimuth];
  for (int q = 0; q < n_azimuth; ++q) {
    w[q] = w[q] / two_pi;
    kernel(phi[q], k[q]);
  }
  for (int m = 0; m <= mmax; ++m) {
    Matrix44 acc;
    const double dm = static_cast<double>(m);
    for (int q = 0; q < n_azimuth; ++q) {
      const double wc = w[q] * std::cos(dm * phi[q]);
      const double ws = w[q] * std::sin(dm * phi[q]);
      for (const Element& e : cosine_set) acc(e.r, e.c) += wc * k[q](e.r, e.c);
      for (const Element& e : sine_set) acc(e.r, e.c) += ws * k[q](e.r, e.c);
      if (all_elements) {
        for (const Element& e : cosine_extra) acc(e.r, e.c) += wc * k[q](e.r, e.c);
        for (const Element& e : sine_extra) acc(e.r, e.c) += ws * k[q](e.r, e.c);
      }
    }
    store(m, acc);
  }
}

// The Fresnel transmission matrix of the direct beam at a flat surface, for
// the single in-water direction of the refracted beam.
Matrix44 direct_beam_fresnel_transmission(double mu0) {
  Matrix44 t;
  frsnl_t2(rtutility::nwre, rtutility::nwim, pi - std::acos(mu0), t);
  return t;
}

// Adds the two-facet term of one pair to its stored components of orders
// 0..mmax (at(m) gives the matrix of order m), on the pair's own azimuth
// rule. The term varies slowly with the directions, so the pair's nodes
// sample it as they stand.
template <class At>
void add_two_facet_components(DoubleInteraction kind, InterfaceMatrix family, double n_coef,
                              double mu_in, double mu_out, double n_re, double n_im,
                              bool all_elements, int mmax, const At& at) {
  if (!double_interaction_applies(mu_in)) return;
  const double scale = interface_normalisation(family, mu_in);
  azimuth_components(
      n_coef, all_elements, mmax,
      [&](double phi, Matrix44& k) {
        k.set_zero();
        add_double_interaction(kind, mu_in, mu_out, phi, n_re, n_im, k);
      },
      [&](int m, const Matrix44& r) {
        Matrix44& a = at(m);
        for (int e = 0; e < 16; ++e) a.a[e] += scale * r.a[e];
      });
}

// Rescales orders 0..mmax of one pair (at(m) its matrix of order m) by the
// normalisation of the family at the pair's incident cosine.
template <class At>
void normalise_pair(InterfaceMatrix family, double mu_in, int mmax, const At& at) {
  const double scale = interface_normalisation(family, mu_in);
  if (scale == 1.0) return;
  for (int m = 0; m <= mmax; ++m)
    for (double& e : at(m).a) e = e * scale;
}

}  // namespace

void xjatallo() {
  using namespace rtutility;
  xjat.allocate(Dim(nqdad2), Dim(nqdod2));
  wtat.allocate(Dim(nqdad2), Dim(nqdod2));
  const double n = nwre;
  std::vector<double> x(static_cast<size_t>(nqdad2)), w(static_cast<size_t>(nqdad2));
  for (int j = 1; j <= nqdod2; ++j) {
    const double mu_o = xjo(j);
    const double s_o = std::sqrt(1.0 - mu_o * mu_o);
    // At the air cosine n mu_o the facet that would refract into mu_o is
    // vertical.
    const double a = std::max(-1.0, n * mu_o);
    const double s_t = n * s_o;
    double b = 0.0;
    if (s_t <= 1.0) {
      // From the Snell cosine towards the horizon until the in-plane slope
      // factor of the refracting facet has fallen to 1e-6.
      double g = -std::sqrt(1.0 - s_t * s_t);
      for (;;) {
        g = g + 0.001;
        if (g > 0.0) {
          b = 0.0;
          break;
        }
        if (fbtmat(g, mu_o) <= 1e-6) {
          b = g;
          break;
        }
      }
    }
    gauss_legendre(a, b, x.data(), w.data(), nqdad2);
    for (int i = 1; i <= nqdad2; ++i) {
      xjat(i, j) = x[static_cast<size_t>(i - 1)];
      wtat(i, j) = w[static_cast<size_t>(i - 1)];
    }
  }
}

void xjotallo() {
  using namespace rtutility;
  xjot.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdad2 + 1, nquada));
  wtot.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdad2 + 1, nquada));
  std::vector<double> x(static_cast<size_t>(nqdod2)), w(static_cast<size_t>(nqdod2));
  for (int j = nqdad2 + 1; j <= nquada; ++j) {
    gauss_legendre(xja(j) / nwre, 1.0, x.data(), w.data(), nqdod2);
    for (int q = 1; q <= nqdod2; ++q) {
      xjot(nqdod2 + q, j) = x[static_cast<size_t>(q - 1)];
      wtot(nqdod2 + q, j) = w[static_cast<size_t>(q - 1)];
    }
  }
}

void rtwvsf() {
  using namespace rtutility;
  const Dim orders(0, highest_order());
  fres_refla.allocate(Dim(nqdad2), Dim(nqdad2 + 1, nquada), orders);
  if (ocean_no_tran == 0) {
    fres_trana.allocate(Dim(nqdad2), Dim(nqdod2), orders);
    fres_reflo.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdod2), orders);
    fres_trano.allocate(Dim(nqdod2 + 1, nquado), Dim(nqdad2 + 1, nquada), orders);
  }
  if (osfrexp != 0) expansion_surface_part();
}

void calhkw() {
  using namespace rtutility;
  const bool water = ocean_no_tran == 0;
  shdwxja.allocate(Dim(nquada));
  for (int i = 1; i <= nquada; ++i) shdwxja(i) = shadow(xja(i), sigmasq);
  if (water) {
    shdwxjo.allocate(Dim(nquado));
    for (int i = 1; i <= nquado; ++i) shdwxjo(i) = shadow(xjo(i), sigmasq);
  }

  rtwvsf();
  const int mmax = maxmord;

  // Reflection above the surface, down-going air stream i into up-going j.
  for (int i = 1; i <= nqdad2; ++i)
    for (int j = nqdad2 + 1; j <= nquada; ++j) {
      if (expansion_takes_pair(ExpansionFamily::air_reflection, i, j)) continue;
      const double mu_in = xja(i), mu_out = xja(j);
      azimuth_components(
          n_reflection(mu_in, mu_out), false, mmax,
          [&](double phi, Matrix44& k) { brdm_ocean(mu_in, 0.0, mu_out, phi, nwre, nwim, k); },
          [&](int m, const Matrix44& r) { fres_refla(i, j, m) = r; });
      auto at = [&](int m) -> Matrix44& { return fres_refla(i, j, m); };
      normalise_pair(InterfaceMatrix::air_reflection, mu_in, mmax, at);
      add_two_facet_components(DoubleInteraction::reflection, InterfaceMatrix::air_reflection,
                               n_reflection(mu_in, mu_out), mu_in, mu_out, nwre, nwim, false, mmax,
                               at);
    }
  if (osfrexp != 0) expansion_product(ExpansionFamily::air_reflection);
  if (!water) return;

  const double n = nwre;
  const double nrel_im = water_side_index_im();

  // Air sub-grid node i of water stream j into the down-going stream j.
  for (int j = 1; j <= nqdod2; ++j)
    for (int i = 1; i <= nqdad2; ++i) {
      if (expansion_takes_pair(ExpansionFamily::air_to_water, i, j)) continue;
      const double mu_in = xjat(i, j), mu_out = xjo(j);
      azimuth_components(
          n_refraction(mu_in, mu_out, mu_in - n * mu_out), false, mmax,
          [&](double phi, Matrix44& k) { btdm_at_ocean(mu_in, 0.0, mu_out, phi, nwre, nwim, k); },
          [&](int m, const Matrix44& r) { fres_trana(i, j, m) = r; });
      auto at = [&](int m) -> Matrix44& { return fres_trana(i, j, m); };
      normalise_pair(InterfaceMatrix::air_to_water, mu_in, mmax, at);
      add_two_facet_components(DoubleInteraction::air_to_water, InterfaceMatrix::air_to_water,
                               n_refraction(mu_in, mu_out, mu_in - n * mu_out), mu_in, mu_out,
                               nrelre, nrel_im, false, mmax, at);
    }
  if (osfrexp != 0) expansion_product(ExpansionFamily::air_to_water);

  // Reflection below the surface, up-going water stream k into down-going i.
  for (int k = nqdod2 + 1; k <= nquado; ++k)
    for (int i = 1; i <= nqdod2; ++i) {
      const double mu_in = xjo(k), mu_out = xjo(i);
      azimuth_components(
          n_reflection(mu_in, mu_out), true, mmax,
          [&](double phi, Matrix44& kk) {
            brdm_ocean(mu_in, 0.0, mu_out, phi, nrelre, nrel_im, kk);
          },
          [&](int m, const Matrix44& r) { fres_reflo(k, i, m) = r; });
      auto at = [&](int m) -> Matrix44& { return fres_reflo(k, i, m); };
      normalise_pair(InterfaceMatrix::water_reflection, mu_in, mmax, at);
      add_two_facet_components(DoubleInteraction::reflection, InterfaceMatrix::water_reflection,
                               n_reflection(mu_in, mu_out), mu_in, mu_out, nrelre, nrel_im, true,
                               mmax, at);
    }

  // Water sub-grid node k of air stream j into the up-going stream j.
  for (int j = nqdad2 + 1; j <= nquada; ++j)
    for (int k = nqdod2 + 1; k <= nquado; ++k) {
      if (expansion_takes_pair(ExpansionFamily::water_to_air, k, j)) continue;
      const double mu_in = xjot(k, j), mu_out = xja(j);
      azimuth_components(
          n_refraction(mu_in, mu_out, n * mu_in - mu_out), false, mmax,
          [&](double phi, Matrix44& kk) {
            btdm_ot_ocean(mu_in, 0.0, mu_out, phi, nrelre, nrel_im, kk);
          },
          [&](int m, const Matrix44& r) { fres_trano(k, j, m) = r; });
      auto at = [&](int m) -> Matrix44& { return fres_trano(k, j, m); };
      normalise_pair(InterfaceMatrix::water_to_air, mu_in, mmax, at);
      add_two_facet_components(DoubleInteraction::water_to_air, InterfaceMatrix::water_to_air,
                               n_refraction(mu_in, mu_out, n * mu_in - mu_out), mu_in, mu_out,
                               nrelre, nrel_im, false, mmax, at);
    }
  if (osfrexp != 0) expansion_product(ExpansionFamily::water_to_air);

  shdwxjo.deallocate();
}

void xjso_single_direction(double mu0) {
  using namespace rtutility;
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const double st = s0 / nwre;
  nquadso = 1;
  xjso.allocate(Dim(1));
  wtso.allocate(Dim(1));
  xjso(1) = -std::sqrt(1.0 - st * st);
  wtso(1) = 1.0;
  sfres_trana.allocate(Dim(1), Dim(0, highest_order()));
  const Matrix44 t0 = direct_beam_fresnel_transmission(mu0);
  for (int m = 0; m <= highest_order(); ++m) sfres_trana(1, m) = t0;
}

void xjsoallo_rough(double mu0) {
  using namespace rtutility;
  // The refracted beam spans the in-water cosines from L to the horizon; L is
  // the first cosine, scanning up from straight down, that a facet with an
  // in-plane slope factor of at least 1e-6 reaches.
  const double upper = 0.0;
  double lower = -1.0;
  if (!(fbtmat(mu0, -1.0) >= 1e-6)) {
    double h = -0.999;
    int icont = 1000;
    for (;;) {
      if (fbtmat(mu0, h) >= 1e-6) {
        lower = h < -1.0 ? -1.0 : h;
        break;
      }
      icont -= 1;
      if (icont == 0) fatal_stop(" ERROR: ICONT OUT OF LIMIT 2");
      h = h + 0.001;
      if (h > 0.0) {
        lower = -1.0;
        break;
      }
    }
  }

  if (lower > upper || std::fabs(upper - lower) < 1e-4) {
    xjso_single_direction(mu0);
  } else {
    xjso.allocate(Dim(nquadso));
    wtso.allocate(Dim(nquadso));
    gauss_legendre(lower, upper, xjso.data(), wtso.data(), nquadso);
  }
  spmo.allocate(Dim(nquadso), Dim(nquado), Dim(phase_matrix_truncation::nummie),
                Dim(0, maxmord));
}

void rtswvsf() {
  using namespace rtutility;
  const Dim orders(0, highest_order());
  sfres_refla.allocate(Dim(nqdad2 + 1, nquada), orders);
  if (nquadso > 1 && ocean_no_tran == 0) sfres_trana.allocate(Dim(nquadso), orders);
  if (osfrexp != 0) expansion_direct_beam_surface_part();
}

void calshkw(double mu0) {
  using namespace rtutility;
  rtswvsf();
  if (osfrexp != 0) {
    expansion_direct_beam_product(mu0);
    normalise_direct_beam_matrices(mu0);
    return;
  }
  const int mmax = maxmord;

  // Direct beam reflected into every up-going atmosphere stream.
  for (int i = nqdad2 + 1; i <= nquada; ++i) {
    const double mu_i = xja(i);
    azimuth_components(
        n_reflection(mu0, mu_i), false, mmax,
        [&](double phi, Matrix44& k) {
          brdm_ocean(mu0, 0.0, mu_i, phi, nwre, nwim, k);
          add_double_interaction(DoubleInteraction::reflection, mu0, mu_i, phi, nwre, nwim, k);
        },
        [&](int m, const Matrix44& r) { sfres_refla(i, m) = r; });
  }
  if (nquadso == 1 || ocean_no_tran != 0) {
    normalise_direct_beam_matrices(mu0);
    return;
  }

  // Direct beam transmitted into every in-water direction of the refracted
  // beam.
  const double n = nwre;
  for (int k = 1; k <= nquadso; ++k) {
    const double mu_t = xjso(k);
    azimuth_components(
        n_refraction(mu0, mu_t, mu0 - n * mu_t), false, mmax,
        [&](double phi, Matrix44& kk) {
          btdm_at_ocean(mu0, 0.0, mu_t, phi, nwre, nwim, kk);
          add_double_interaction(DoubleInteraction::air_to_water, mu0, mu_t, phi, nrelre,
                                 water_side_index_im(), kk);
        },
        [&](int m, const Matrix44& r) { sfres_trana(k, m) = r; });
  }
  normalise_direct_beam_matrices(mu0);
}

}  // namespace vrt
