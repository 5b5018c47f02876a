#include "foundation/slant_planck.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;

// Geometric thickness of layer k; the extinction per km of altitude is the
// optical thickness over it, so a layer without positive thickness has no
// defined extinction.
double layer_thickness(const ShellColumn& col, int k) {
  const double dz = col.height[k - 1] - col.height[k];
  if (!(dz > 0.0))
    fatal_stop("LAYER " + std::to_string(k) + " OF HEIGHT_ATMOSPHERE HAS NO POSITIVE THICKNESS");
  return dz;
}

// Optical path through the whole of layer k.
double whole_layer_path(const ShellColumn& col, int k, double p2) {
  return shell_layer_path(col, k, earth_radius + col.height[k - 1], earth_radius + col.height[k],
                          p2);
}

double clamp_cosine(double c) {
  if (c > 1.0) return 1.0;
  if (c < -1.0) return -1.0;
  return c;
}

}  // namespace

double shell_layer_path(const ShellColumn& col, int k, double r1, double r2, double p2) {
  const double dz = layer_thickness(col, k);
  return (std::sqrt(r1 * r1 - p2) - std::sqrt(r2 * r2 - p2)) / dz * col.dtau[k - 1];
}

void pss_boundary_factors(const ShellColumn& col, const double* tau_bottom, double mu0,
                          double* factor) {
  const int a = col.nlyr;
  factor[0] = 1.0 / std::fabs(mu0);
  for (int k = 1; k <= a; ++k)
    if (col.height[k - 1] < col.height[k])
      fatal_stop("HEIGHT_ATMOSPHERE DOES NOT INCREASE MONOTONICALLY");
  const double sin0 = std::sqrt(1.0 - mu0 * mu0);
  for (int j = 1; j <= a; ++j) {
    // The ray reaching boundary j has its impact parameter at that radius.
    const double q = (col.height[j] + earth_radius) * sin0;
    const double p2 = q * q;
    double sum = 0.0;
    for (int k = 1; k <= j; ++k) {
      sum += whole_layer_path(col, k, p2);
      if (sum < 0.0) fatal_stop("CHECK SLANT_PATH_PSS SUBROUTINE");
    }
    factor[j] = sum / tau_bottom[j - 1];
  }
}

double solar_path_from_point(const ShellColumn& col, double z, int k, double c) {
  const double r = earth_radius + z;
  const double p = std::sqrt(1.0 - c * c) * r;
  const double p2 = p * p;
  const double t = std::sqrt(r * r - p2);

  if (c >= 0.0) {
    // Up through the rest of layer k, then every layer above it.
    double path = shell_layer_path(col, k, earth_radius + col.height[k - 1], r, p2);
    for (int i = 1; i <= k - 1; ++i) path += whole_layer_path(col, i, p2);
    return path;
  }
  if (p < earth_radius) return blocked_path;

  // Down to the tangent point at radius p and up again. The tangent layer u
  // is the first layer, from k down, whose bottom lies at or below p.
  int u = 0;
  if (p >= earth_radius + col.height[k]) {
    u = k;
  } else {
    for (int i = k + 1; i <= col.nlyr; ++i)
      if (p >= earth_radius + col.height[i]) {
        u = i;
        break;
      }
  }
  if (u == 0) return blocked_path;  // tangent point below the lowest boundary

  double path = 0.0;
  if (u == k) {
    const double dz = layer_thickness(col, k);
    const double r_top = earth_radius + col.height[k - 1];
    path = (std::sqrt(r_top * r_top - p2) + t) / dz * col.dtau[k - 1];
  } else {
    double down = shell_layer_path(col, k, r, earth_radius + col.height[k], p2);
    for (int i = k + 1; i <= u - 1; ++i) down += whole_layer_path(col, i, p2);
    const double dz = layer_thickness(col, u);
    const double r_top = earth_radius + col.height[u - 1];
    path = 2.0 * std::sqrt(r_top * r_top - p2) / dz * col.dtau[u - 1] + down;
  }
  // The ascending leg above the tangent layer.
  for (int i = 1; i <= u - 1; ++i) path += whole_layer_path(col, i, p2);
  return path;
}

double surf_fss_local_cosine(double z, double mu, double muv, double phi) {
  const double amuv = std::fabs(muv);
  const double sv = std::sqrt(1.0 - muv * muv);
  // Distance along the line of sight from its ground point to height z, by
  // the law of sines in the triangle of the centre, the ground point and the
  // point.
  double s = z;
  if (sv > single(1e-6f)) {
    const double sin_at_point = sv * earth_radius / (earth_radius + z);
    s = std::sin(std::asin(sv) - std::asin(sin_at_point)) * earth_radius / sin_at_point;
  }
  // Centre at the origin, ground point on the vertical axis, the sun in the
  // x-z plane.
  const double px = sv * s * std::cos(phi);
  const double py = sv * s * std::sin(phi);
  const double pz = earth_radius + s * amuv;
  const double dx = std::sqrt(1.0 - mu * mu);
  const double dy = 0.0;
  const double dz = std::fabs(mu);
  const double norm = std::sqrt(px * px + py * py + pz * pz);
  return clamp_cosine((px * dx + py * dy + pz * dz) / norm);
}

double toa_fss_local_cosine(double z, double mu, double muv, double phi) {
  return view_line_local_cosine(z, mu, muv, phi, earth_radius, 0);
}

double view_line_local_cosine(double z, double mu, double muv, double phi, double r_ref,
                              int side) {
  const double amuv = std::fabs(muv);
  const double sv = std::sqrt(1.0 - muv * muv);
  const double rsv = r_ref * sv;  // impact parameter of the line
  const double rp = earth_radius + z;
  // Distance along the line from the tangent point to the point, negative
  // before the tangent point; s is the offset of the point from the
  // reference crossing, negative towards the far end.
  // At the tangent point itself the difference of squares may round below 0.
  double d = std::sqrt(std::max(0.0, rp * rp - rsv * rsv));
  if (side == 1) d = -d;
  const double s = d - std::sqrt(r_ref * r_ref - rsv * rsv);
  // Centre at the origin, the reference crossing on the vertical axis: the
  // point lies at horizontal offset sv s on the x axis; the direction's
  // azimuth in this frame is pi - phi.
  const double h = sv * s;
  const double v = r_ref + s * amuv;
  const double c = (h * std::cos(pi - phi) * std::sqrt(1.0 - mu * mu) + std::fabs(mu) * v) /
                   std::sqrt(h * h + v * v);
  return clamp_cosine(c);
}

double planck_radiance(double lam, double t) {
  const double lm = 1e-6 * lam;
  const double nu = 299792458.0 / lm;
  const double x = 6.62607015e-34 * nu / 1.380649e-23 / t;
  if (t < 0.01 || x > 100.0) return 0.0;
  return nu * nu * nu * 1.32521403e-33 / 89875517873681760.0 / (std::exp(x) - 1.0) * 299792458.0 /
         lm / lm * 1e-6;
}

void planck_column(int nlyr, const double* temperature, double surface_temperature, double lam,
                   double* bt_planck, double& surface_rad, double& cmb_rad) {
  if (lam < 1e-12) {
    notice("WAVELENGTH IS ZERO, RETURNNING ZERO FOR ALL THERMAL QUANTITIES");
    cmb_rad = 0.0;
    for (int k = 0; k < nlyr; ++k) bt_planck[k] = 0.0;
    surface_rad = 0.0;
    return;
  }
  cmb_rad = planck_radiance(lam, cmb_temperature);
  for (int k = 0; k < nlyr; ++k) bt_planck[k] = 0.0;
  if (lam < 3.0) {  // no thermal emission in the solar range
    surface_rad = 0.0;
    return;
  }
  double tmax = 0.0;
  for (int k = 0; k < nlyr; ++k)
    if (temperature[k] > tmax) tmax = temperature[k];
  if (std::fabs(tmax) < 1e-6) {
    surface_rad = 0.0;
    return;
  }
  // A profile whose warmest layer is below 100 is in Celsius.
  const double offset = tmax < 100.0 ? 273.15 : 0.0;
  for (int k = 0; k < nlyr; ++k) {
    const double t = temperature[k] + offset;
    if (t < 0.0) fatal_stop("TEMPERATURE INPUT < 0 IN BT_Planck_Func");
    bt_planck[k] = planck_radiance(lam, t);
  }
  const double ts = surface_temperature + offset;
  if (ts < 0.0) fatal_stop("TEMPERATURE INPUT < 0 IN BT_Planck_Func");
  surface_rad = planck_radiance(lam, ts);
}

}  // namespace vrt
