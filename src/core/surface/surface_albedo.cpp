#include "surface/surface_albedo.hpp"

#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "surface/land_brdf.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.14159265358979323846;
// The facet index of the polarised term of every Ross-Li bottom.
constexpr double facet_index = 1.5;

}  // namespace

RossLiAlbedo::RossLiAlbedo(double mu0, int n_mu, int n_phi) {
  const double a0 = std::fabs(mu0);
  if (!(a0 > 0.0 && a0 <= 1.0) || n_mu < 1 || n_phi < 1)
    fatal_stop("ROSS-LI ALBEDO: SUN COSINE " + std::to_string(mu0) + " OR NODE COUNTS " +
               std::to_string(n_mu) + ", " + std::to_string(n_phi) + " OUT OF RANGE");
  std::vector<double> xm(static_cast<std::size_t>(n_mu)), wm(xm.size());
  std::vector<double> xp(static_cast<std::size_t>(n_phi)), wp(xp.size());
  gauss_legendre(0.0, 1.0, xm.data(), wm.data(), n_mu);
  gauss_legendre(0.0, pi, xp.data(), wp.data(), n_phi);

  // A node of the incident cosine mu_i (< 0, going down), the reflected
  // cosine mu_r and the relative azimuth phi; the factor 2 of the azimuths
  // over [pi, 2 pi] is in the weight.
  auto node = [&](double mu_i, double mu_r, double phi, double w) {
    Matrix44 kv, kg, pol;
    rossli_kernel_vol(mu_i, 0.0, mu_r, phi, kv);
    rossli_kernel_geo(mu_i, 0.0, mu_r, phi, kg);
    add_rossli_fresnel_term(facet_index, 0.0, 1.0, mu_i, 0.0, mu_r, phi, pol);
    return Node{2.0 * w, kv(1, 1), kg(1, 1), std::fabs(mu_i), pol(1, 1)};
  };
  // A(mu0) = 1/(pi mu0) int int M11 mu_r dmu_r dphi.
  sun_.reserve(xm.size() * xp.size());
  for (std::size_t j = 0; j < xm.size(); ++j)
    for (std::size_t k = 0; k < xp.size(); ++k)
      sun_.push_back(node(-a0, xm[j], xp[k], wm[j] * wp[k] * xm[j] / (pi * a0)));
  // W = 2 int A(mu_i) mu_i dmu_i = 2/pi int int int M11 mu_r dmu_i dmu_r dphi.
  sky_.reserve(xm.size() * xm.size() * xp.size());
  for (std::size_t i = 0; i < xm.size(); ++i)
    for (std::size_t j = 0; j < xm.size(); ++j)
      for (std::size_t k = 0; k < xp.size(); ++k)
        sky_.push_back(node(-xm[i], xm[j], xp[k], 2.0 / pi * wm[i] * wm[j] * wp[k] * xm[j]));
}

double RossLiAlbedo::integral(const std::vector<Node>& nodes, double fiso, double fvol,
                              double fgeo, double bpol) {
  double sum = 0.0;
  for (const Node& n : nodes) {
    const double r = (fvol * n.kvol + fiso + fgeo * n.kgeo) * n.a_i;
    const double m11 = (r < 0.0 ? 0.0 : r) + (bpol > 0.0 ? bpol * n.pol : 0.0);
    sum += n.w * m11;
  }
  return sum;
}

SurfaceAlbedos RossLiAlbedo::operator()(double fiso, double fvol, double fgeo, double bpol) const {
  return {integral(sun_, fiso, fvol, fgeo, bpol), integral(sky_, fiso, fvol, fgeo, bpol)};
}

}  // namespace vrt
