#include "surface/sea_emissivity_model.hpp"

#include <cmath>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.14159265358979323846;

// Gauss-Legendre orders of the slope integral: facet azimuth relative to
// the view over [0, pi/2] (facets tilted towards the sensor, where
// visibility cuts the slope range) and over [pi/2, pi] (all visible), the
// integrand being even in the azimuth; and the scaled slope magnitude
// s = |z| / sigma over the visible range. Against rules of 512 x 256 nodes
// they hold the emissivity to 1e-11 over the tables' angles and winds.
constexpr int azimuth_nodes_half = 48;
constexpr int slope_nodes = 48;

// Slopes beyond s = 6.5 carry a weight below exp(-42).
constexpr double largest_scaled_slope = 6.5;

// Pure water at 25 C, Hale and Querry (1973), Appl. Opt. 12, 555, their
// table of n and k at the wavelengths of the emissivity tables. The values
// were transcribed without the paper at hand, to the three or four figures
// it gives: n is believed right to about 0.002 and k to a few per cent. The
// least certain are k at 3.6-4.1 um (near its minimum; a 10 per cent change
// moves the emissivity by under 1e-5) and n, k at 12.5-13 um, where k
// changes fast with wavelength. Sea water differs from pure water by more
// than these doubts: its real index is higher by roughly 0.005-0.009.
constexpr WaterIndex hale_querry[seaemis_wavelength_count] = {
    {3.5, 1.400, 0.0094},  {3.6, 1.385, 0.00515}, {3.7, 1.374, 0.00360}, {3.8, 1.364, 0.00340},
    {3.9, 1.357, 0.00380}, {4.0, 1.351, 0.00460}, {4.1, 1.346, 0.00562}, {8.0, 1.291, 0.0343},
    {8.4, 1.281, 0.0361},  {8.8, 1.269, 0.0385},  {9.2, 1.255, 0.0415},  {9.6, 1.239, 0.0454},
    {10.0, 1.218, 0.0508}, {10.5, 1.185, 0.0662}, {11.0, 1.153, 0.0968}, {11.5, 1.126, 0.142},
    {12.0, 1.111, 0.199},  {12.5, 1.123, 0.259},  {13.0, 1.146, 0.305},
};

// Unpolarised Fresnel reflectance (Rs + Rp)/2 at the incidence cosine c.
double fresnel_reflectance(double n_re, double n_im, double c) {
  Matrix44 f;
  frsnl_r2(n_re, n_im, std::acos(std::fmin(1.0, std::fmax(0.0, c))), f);
  return f(1, 1);
}

struct Rule {
  std::vector<double> x, w;
  Rule(int n, double a, double b) : x(n), w(n) { gauss_legendre(a, b, x.data(), w.data(), n); }
};

}  // namespace

double coxmunk_isotropic_slope_variance(double wind_speed) { return 0.003 + 0.00512 * wind_speed; }

namespace {

// Projected-area weighted sums over the visible facets: the weights alone
// (visible) and the weights times the facet emissivity (emitted). With
// emit false only the weights are formed.
struct FacetSums {
  double visible = 0.0;
  double emitted = 0.0;
};

FacetSums facet_sums(double n_re, double n_im, double sigma2, double theta_rad, bool emit) {
  const double c = std::cos(theta_rad);
  const double s = std::sin(theta_rad);
  const double t = std::tan(theta_rad);
  const double sigma = std::sqrt(sigma2);
  static const Rule towards(azimuth_nodes_half, 0.0, pi / 2.0);
  static const Rule away(azimuth_nodes_half, pi / 2.0, pi);
  static const Rule slope(slope_nodes, 0.0, 1.0);  // scaled to [0, s_max] below

  // Facet of slope magnitude z = sigma s' at the azimuth phi from the view:
  //   cos(chi) = (cos theta - sin theta z cos phi) / sqrt(1 + z^2),
  //   cos(chi) / (cos theta cos theta_n) = 1 - tan theta z cos phi,
  //   P dzx dzy = exp(-s'^2) 2 s' ds' dphi / (2 pi).
  // The facet is visible while z cos phi < cot theta; the slope integral
  // stops there, where the integrand vanishes. Both halves of the azimuth
  // circle are alike, so [0, pi] counts with the weight 1/pi.
  FacetSums sums;
  for (int i = 0; i < 2 * azimuth_nodes_half; ++i) {
    const Rule& half = i < azimuth_nodes_half ? towards : away;
    const int k = i % azimuth_nodes_half;
    const double cp = std::cos(half.x[k]);
    double s_max = largest_scaled_slope;
    if (cp > 0.0 && s > 0.0) s_max = std::fmin(s_max, c / (s * sigma * cp));
    double visible_phi = 0.0, emitted_phi = 0.0;
    for (int j = 0; j < slope_nodes; ++j) {
      const double sj = s_max * slope.x[j];
      const double z = sigma * sj;
      const double area = 1.0 - t * z * cp;
      if (area <= 0.0) continue;
      const double w = s_max * slope.w[j] * 2.0 * sj * std::exp(-sj * sj) * area;
      visible_phi += w;
      if (emit) {
        const double cos_chi = (c - s * z * cp) / std::sqrt(1.0 + z * z);
        emitted_phi += w * (1.0 - fresnel_reflectance(n_re, n_im, cos_chi));
      }
    }
    sums.visible += half.w[k] * visible_phi / pi;
    sums.emitted += half.w[k] * emitted_phi / pi;
  }
  return sums;
}

bool valid_slopes_and_view(double sigma2, double theta_rad) {
  return sigma2 >= 0.0 && std::isfinite(sigma2) && theta_rad >= 0.0 && theta_rad < pi / 2.0;
}

}  // namespace

double coxmunk_visible_area(double sigma2, double theta_rad) {
  if (!valid_slopes_and_view(sigma2, theta_rad) || !(sigma2 > 0.0))
    fatal_stop("coxmunk_visible_area: invalid argument");
  return facet_sums(1.0, 0.0, sigma2, theta_rad, false).visible;
}

double rough_sea_emissivity(double n_re, double n_im, double sigma2, double theta_rad) {
  if (!valid_slopes_and_view(sigma2, theta_rad) || !(n_re > 0.0) || !(n_im >= 0.0) ||
      !std::isfinite(n_re) || !std::isfinite(n_im))
    fatal_stop("rough_sea_emissivity: invalid argument");
  if (sigma2 == 0.0) return 1.0 - fresnel_reflectance(n_re, n_im, std::cos(theta_rad));
  const FacetSums sums = facet_sums(n_re, n_im, sigma2, theta_rad, true);
  return sums.emitted / sums.visible;
}

const WaterIndex* water_index_hale_querry() { return hale_querry; }

}  // namespace vrt
