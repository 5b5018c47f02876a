// The flux budget of a wind-roughened sea surface built facet by facet, as a
// reference for the surface operators that integrate the facet kernels over
// directions: for a collimated beam, every facet slope of the Cox-Munk
// density that faces the beam intercepts its share of it, splits it by the
// Fresnel reflectance at the local angle and sends the two parts along the
// reflected and the refracted directions, each kept only if it leaves the
// surface on its own side, times the Smith shadowing factor of the pair of
// directions. Slopes are smooth to integrate, unlike the narrow glint and
// refraction peaks in direction space.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "foundation/numutil.hpp"
#include "surface/rough_sea.hpp"
#include "state/rtutility.hpp"

namespace vrt::test {

// Composite Gauss rule: n nodes on each of p equal panels of [a, b].
inline void composite_gauss(double a, double b, int panels, int n, std::vector<double>& x,
                            std::vector<double>& w) {
  x.clear();
  w.clear();
  std::vector<double> xx(static_cast<std::size_t>(n)), ww(static_cast<std::size_t>(n));
  for (int p = 0; p < panels; ++p) {
    gauss_legendre(a + (b - a) * p / panels, a + (b - a) * (p + 1) / panels, xx.data(), ww.data(),
                   n);
    x.insert(x.end(), xx.begin(), xx.end());
    w.insert(w.end(), ww.begin(), ww.end());
  }
}

// Unpolarised Fresnel reflectance of a plane interface for the cosine of
// incidence ci, from a medium into one of relative index 1 / eta (eta the
// ratio of the first index to the second); 1 under total reflection.
inline double fresnel_reflectance(double ci, double eta) {
  const double st2 = eta * eta * (1.0 - ci * ci);
  if (st2 >= 1.0) return 1.0;
  const double ct = std::sqrt(1.0 - st2);
  const double rs = (eta * ci - ct) / (eta * ci + ct);
  const double rp = (eta * ct - ci) / (eta * ct + ci);
  return 0.5 * (rs * rs + rp * rp);
}

struct Budget {
  double r, t;
};

// Reflected and transmitted shares of a collimated unpolarised beam of
// cosine magnitude mu arriving from the air (from_water false, travelling
// down) or from the water (travelling up), for the sea of rtutility::nwre
// and rtutility::sigmasq. The slope radius runs over radial_panels panels of
// 8 points to 7 sigma and the slope azimuth over azimuth_panels panels of 8
// points; the cut where the reflected or the refracted direction reaches the
// horizon runs through the radial panels, so the budget of a beam near the
// horizon gains accuracy with more of them (to 3e-4 of the reflected flux at
// 12, 5e-7 at 192).
inline Budget collimated_budget(double mu, bool from_water, int radial_panels = 12,
                                int azimuth_panels = 24) {
  constexpr double pi = std::numbers::pi;
  const double n = rtutility::nwre;
  const double s2 = rtutility::sigmasq;
  const double sigma = std::sqrt(s2);
  static thread_local std::vector<double> rr, wr, al, wal;
  static thread_local double built_for = -1.0;
  static thread_local int built_radial = 0, built_azimuth = 0;
  if (built_for != s2 || built_radial != radial_panels || built_azimuth != azimuth_panels) {
    composite_gauss(0.0, 7.0 * sigma, radial_panels, 8, rr, wr);
    composite_gauss(0.0, pi, azimuth_panels, 8, al, wal);
    built_for = s2;
    built_radial = radial_panels;
    built_azimuth = azimuth_panels;
  }
  const double s = std::sqrt(1.0 - mu * mu);
  const double k[3] = {s, 0.0, from_water ? mu : -mu};
  const double eta = from_water ? n : 1.0 / n;
  const double side = from_water ? -1.0 : 1.0;
  double r = 0.0, t = 0.0;
  for (std::size_t a = 0; a < rr.size(); ++a) {
    const double z = rr[a];
    const double cos_beta = 1.0 / std::sqrt(1.0 + z * z);
    const double density = std::exp(-z * z / s2) / (pi * s2);
    for (std::size_t b = 0; b < al.size(); ++b) {
      // Upward facet normal; the slope azimuth runs over [0, pi] and the
      // other half by the mirror symmetry, hence the factor 2.
      const double up[3] = {-z * std::cos(al[b]) * cos_beta, -z * std::sin(al[b]) * cos_beta,
                            cos_beta};
      const double kn = k[0] * up[0] + k[1] * up[1] + k[2] * up[2];
      // The facet must face the beam: against the upward normal from above,
      // along it from below.
      if (from_water ? kn <= 0.0 : kn >= 0.0) continue;
      const double m_z = side * up[2];  // vertical component of the normal facing the beam
      const double ci = std::fabs(kn);
      const double w = 2.0 * wr[a] * z * wal[b] * density * ci / (mu * cos_beta);
      const double rf = fresnel_reflectance(ci, eta);
      const double mu_r = k[2] + 2.0 * ci * m_z;
      if (from_water ? mu_r < 0.0 : mu_r > 0.0) {
        r += w * rf / (1.0 + shadow(mu, s2) + shadow(mu_r, s2));
      }
      const double st2 = eta * eta * (1.0 - ci * ci);
      if (st2 < 1.0) {
        const double mu_t = eta * k[2] + (eta * ci - std::sqrt(1.0 - st2)) * m_z;
        if (from_water ? mu_t > 0.0 : mu_t < 0.0) {
          t += w * (1.0 - rf) / (1.0 + shadow(mu, s2) + shadow(mu_t, s2));
        }
      }
    }
  }
  return {r, t};
}

// The budget of a unit isotropic field from one side: the shares of the
// incident flux, averaged with the weight 2 mu d mu.
inline Budget isotropic_budget(bool from_water) {
  constexpr double pi = std::numbers::pi;
  std::vector<double> ti, wi;
  composite_gauss(0.0, pi / 2.0, 30, 6, ti, wi);
  Budget sum{0.0, 0.0};
  for (std::size_t c = 0; c < ti.size(); ++c) {
    const double mu = std::cos(ti[c]);
    const Budget b = collimated_budget(mu, from_water);
    const double wc = 2.0 * wi[c] * std::sin(ti[c]) * mu;
    sum.r += wc * b.r;
    sum.t += wc * b.t;
  }
  return sum;
}

}  // namespace vrt::test
