#include "surface/direct_beam_terms.hpp"

#include <string>

#include <cmath>
#include <numbers>

#include "foundation/fatal.hpp"
#include "surface/land_brdf.hpp"
#include "surface/rough_sea.hpp"
#include "surface/snow_brdf.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

using namespace rtutility;

// Transmission of the direct beam from the top of the atmosphere down to the
// boundary at optical depth ts and from there along mu to the detector.
double boundary_path(double ts, double tau_det, double mu) {
  const double sb = secant_thetal_prsv(nalyr);
  return std::exp(-(std::fabs((ts - tau_det) / mu) + std::fabs(ts * sb)));
}

Array4 solar_vector() {
  Array4 f;
  for (int k = 1; k <= 4; ++k) f(k) = esun[k - 1];
  return f;
}

constexpr double pi = std::numbers::pi;

// The radiance K E T / pi that a collimated beam of Stokes irradiance E
// leaves through a rough-surface kernel K, attenuated by T.
Array4 diffuse_term(const Matrix44& k, double t) {
  Array4 l = k * solar_vector();
  for (int c = 1; c <= 4; ++c) l(c) = l(c) * t / pi;
  return l;
}

// The radiance M E T / pi that the bottom reflects of the direct beam of
// Stokes irradiance E through its reflection matrix M, attenuated on the way
// down to the bottom at optical depth ts and on to the detector; in scalar
// mode only the intensity of the unpolarised beam is kept.
Array4 bottom_term(const Matrix44& m, double ts, double tau_det, double mu) {
  Array4 l;
  if (scl != 0) {
    l.I() = m(1, 1) * esun[0];
  } else {
    l = m * solar_vector();
  }
  const double t = boundary_path(ts, tau_det, mu);
  for (int c = 1; c <= 4; ++c) l(c) = l(c) * t / pi;
  return l;
}

}  // namespace

void radacmdrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled) {
  term = Array4{};
  const double ts = use_scaled != 0 ? oitau : oitau_prsv;
  if (flato == 0) {
    Matrix44 k;
    brdm_ocean(mu0, 0.0, mu, phi, nwre, nwim, k);
    term = diffuse_term(k, boundary_path(ts, tau_det, mu));
    return;
  }
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const double s = std::sqrt(1.0 - mu * mu);
  if (!(std::fabs(phi) <= 1e-6 && std::fabs(s0 - s) <= 1e-6)) return;
  Matrix44 r;
  frsnl_r2(nwre, nwim, std::acos(std::fabs(mu0)), r);
  const double t = boundary_path(ts, tau_det, mu);
  term = r * solar_vector();
  term *= t;
}

void radocmdrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled) {
  term = Array4{};
  const double ts = use_scaled != 0 ? oitau : oitau_prsv;
  if (flato == 0) {
    Matrix44 k;
    btdm_at_ocean(mu0, 0.0, mu, phi, nwre, nwim, k);
    term = diffuse_term(k, boundary_path(ts, tau_det, mu));
    return;
  }
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const double s = std::sqrt(1.0 - mu * mu);
  if (!(std::fabs(phi) <= 1e-6 && std::fabs(s0 - nwre * s) <= 1e-6)) return;
  Matrix44 tf;
  frsnl_t2(nwre, nwim, std::acos(std::fabs(mu0)), tf);
  const double t = boundary_path(ts, tau_det, mu);
  const Array4 v = tf * solar_vector();
  for (int k = 1; k <= 4; ++k) term(k) = nwre * nwre * v(k) * t;
}

void radalanddrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled) {
  term = Array4{};
  if (mu < 0.0) return;
  Matrix44 m;
  pbrdm_land(mu0, 0.0, mu, phi, m);
  term = bottom_term(m, use_scaled != 0 ? totaltau : totaltau_prsv, tau_det, mu);
}

void radasnowdrct(double mu0, double tau_det, double mu, double phi, Array4& term, int use_scaled) {
  term = Array4{};
  if (mu < 0.0) return;
  Matrix44 m;
  snowbrdf::SnowGrid grid;
  snowbrdf::pbrdm_snow(snowbrdf::snow_tables(), grid, alyr(1).wavelength, mu0, 0.0, mu, phi, m,
                       glbdo);
  term = bottom_term(m, use_scaled != 0 ? totaltau : totaltau_prsv, tau_det, mu);
}

void radarosslidrct(double mu0, double tau_det, double mu, double phi, Array4& term,
                    int use_scaled) {
  term = Array4{};
  if (mu < 0.0) return;
  Matrix44 m;
  pbrdm_rossli(mu0, 0.0, mu, phi, m);
  term = bottom_term(m, use_scaled != 0 ? totaltau : totaltau_prsv, tau_det, mu);
}

}  // namespace vrt

namespace surface_glint {

void surface_glint_allo(int na, int nb, int nc) {
  dstokes_glint.allocate(vrt::Dim(na), vrt::Dim(nb), vrt::Dim(nc), vrt::Dim(4));
}

void surface_glint_deallo() { dstokes_glint.deallocate(); }

void surface_glint_store(int d, int i, int k, const vrt::Array4& term) {
  if (surface_glint_flag == 0) return;
  if (!dstokes_glint.allocated() || d > dstokes_glint.extent(1) || i > dstokes_glint.extent(2) ||
      k > dstokes_glint.extent(3))
    vrt::fatal_stop("SURFACE_GLINT_FLAG IS SET BUT 'dstokes_glint' DOES NOT HOLD DETECTOR " +
                    std::to_string(d) + ", VIEW " + std::to_string(i) + ", AZIMUTH " +
                    std::to_string(k));
  for (int s = 1; s <= 4; ++s) dstokes_glint(d, i, k, s) = term.s[s - 1];
}

void reset() {
  surface_glint_flag = 0;
  dstokes_glint.release_if_allocated();
}

}  // namespace surface_glint
