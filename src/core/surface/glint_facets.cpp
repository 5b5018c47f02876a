#include "surface/glint_facets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "surface/double_interaction.hpp"
#include "surface/hemispherical_tables.hpp"
#include "surface/rough_sea.hpp"

namespace vrt {

namespace {

constexpr double pi = std::numbers::pi;

// The slope radius, in units of sigma, beyond which the slope density
// exp(-r^2 / sigma^2) is below 1e-18 of its peak.
constexpr double slope_radius_extent = 6.5;

// Gauss-Legendre rule of n points on [a, b] appended to x, w.
void append_gauss(double a, double b, int n, std::vector<double>& x, std::vector<double>& w) {
  std::vector<double> xx(static_cast<std::size_t>(n)), ww(static_cast<std::size_t>(n));
  gauss_legendre(a, b, xx.data(), ww.data(), n);
  x.insert(x.end(), xx.begin(), xx.end());
  w.insert(w.end(), ww.begin(), ww.end());
}

// The slope azimuths over [0, pi]: one panel to pi/2, then panels that
// start at the width |mu0| and double, the last stretched to pi when the
// next would pass it by less than half its own width.
void slope_azimuths(double mu0, int n, std::vector<double>& a, std::vector<double>& w) {
  a.clear();
  w.clear();
  append_gauss(0.0, pi / 2.0, n, a, w);
  const double width0 = std::max(std::fabs(mu0), 1e-3);
  double start = pi / 2.0;
  for (double width = width0;; width *= 2.0) {
    const double end = start + width;
    if (end >= pi - 0.5 * width) {
      append_gauss(start, pi, n, a, w);
      break;
    }
    append_gauss(start, end, n, a, w);
    start = end;
  }
}

}  // namespace

std::vector<GlintFacet> glint_facets(double mu0, int radius_points, int azimuth_points) {
  using namespace rtutility;
  if (radius_points < 1 || azimuth_points < 1)
    fatal_stop("GLINT_FACETS: THE SLOPE RULE NEEDS AT LEAST ONE POINT");
  std::vector<GlintFacet> facets;
  if (!(mu0 < 0.0)) return facets;
  const double sigma = std::sqrt(sigmasq);
  const double s0 = std::sqrt(std::max(0.0, 1.0 - mu0 * mu0));
  const double am = -mu0;
  const double norm = direct_beam_reflection_factor(mu0);

  std::vector<double> az, waz;
  slope_azimuths(mu0, azimuth_points, az, waz);
  std::vector<double> unit_x(static_cast<std::size_t>(radius_points)),
      unit_w(static_cast<std::size_t>(radius_points));
  gauss_legendre(0.0, 1.0, unit_x.data(), unit_w.data(), radius_points);

  facets.reserve(2 * az.size() * unit_x.size());
  for (std::size_t k = 0; k < az.size(); ++k)
    for (const double side : {1.0, -1.0}) {
      const double alpha = side * az[k];
      const double ca = std::cos(alpha), sa = std::sin(alpha);
      const double r_max = (s0 * ca + std::sqrt(s0 * s0 * ca * ca + am * am)) / am;
      const double top = std::min(r_max, slope_radius_extent * sigma);
      for (std::size_t i = 0; i < unit_x.size(); ++i) {
        const double r = top * unit_x[i];
        const double zx = r * ca, zy = r * sa;
        const double nn = std::sqrt(1.0 + r * r);
        const double nx = -zx / nn, ny = -zy / nn, nz = 1.0 / nn;
        const double dn = s0 * nx + mu0 * nz;  // d . n, negative on a sunlit facet
        if (!(dn < 0.0)) continue;
        const double rx = s0 - 2.0 * dn * nx, ry = -2.0 * dn * ny, rz = mu0 - 2.0 * dn * nz;
        if (!(rz > 0.0)) continue;
        GlintFacet f;
        f.mu = std::min(rz, 1.0);
        f.phi = std::atan2(ry, rx);
        brdm_ocean(mu0, 0.0, f.mu, f.phi, nwre, nwim, f.kernel);
        add_double_interaction(DoubleInteraction::reflection, mu0, f.mu, f.phi, nwre, nwim,
                               f.kernel);
        const double omega =
            4.0 * std::fabs(dn) * nz * nz * nz * r * top * unit_w[i] * waz[k];
        const double factor = omega * norm;
        for (double& e : f.kernel.a) e *= factor;
        if (f.kernel(1, 1) == 0.0) continue;
        facets.push_back(f);
      }
    }
  return facets;
}

double glint_facet_flux(const std::vector<GlintFacet>& facets) {
  double flux = 0.0;
  for (const GlintFacet& f : facets) flux += f.kernel(1, 1) * f.mu;
  return flux / pi;
}

double glint_stream_flux() {
  using namespace rtutility;
  double flux = 0.0;
  for (int i = nqdad2 + 1; i <= nquada; ++i) flux += wta(i) * xja(i) * sfres_refla(i, 0)(1, 1);
  return 2.0 * flux;
}

double conserve_stream_glint(double mu0) {
  using namespace rtutility;
  if (maxmord < 0) return 1.0;  // no Fourier order: the streams carry no glint
  const double streams = glint_stream_flux();
  const double fine = glint_facet_flux(glint_facets(mu0));
  if (!(streams > 0.0) || !(fine > 0.0)) return 1.0;
  const double factor = fine / streams;
  for (int i = nqdad2 + 1; i <= nquada; ++i)
    for (int m = 0; m <= maxmord; ++m)
      for (double& e : sfres_refla(i, m).a) e *= factor;
  return factor;
}

}  // namespace vrt
