// Solar slant paths through a spherical-shell atmosphere and Planck
// radiances of the layers, the emitting bottom and the cosmic background.
//
// The kernels work on explicit arguments; the solver's entry points on its
// working state are in state/slant_paths.hpp.
#pragma once


#include "foundation/fortran_format.hpp"

namespace vrt {

constexpr double earth_radius = 6371.0;         // km
constexpr double earth_radius_sq = 40589641.0;  // km^2, 6371^2
// Optical path of a ray that meets the Earth: exp(-path) is zero.
constexpr double blocked_path = single(1e32f);  // 1.0000000331813535e32
constexpr double cmb_temperature = 2.72548;     // K

// A column of spherical shells: nlyr layers, height[0..nlyr] the boundary
// heights in km from the top down (height[nlyr] the ground), dtau[k - 1]
// the optical thickness of layer k. Extinction is uniform in altitude within
// a layer.
struct ShellColumn {
  int nlyr = 0;
  const double* height = nullptr;
  const double* dtau = nullptr;
};

// Optical path through layer k between radii r1 > r2 (km from the Earth's
// centre) on the same side of the tangent point of a ray whose squared
// impact parameter is p2. A layer without positive geometric thickness stops
// the run.
double shell_layer_path(const ShellColumn& col, int k, double r1, double r2, double p2);

// Pseudo-spherical factors of the direct solar beam at the layer boundaries:
// factor[0..nlyr], the slant optical depth from the top to boundary j over
// the vertical one tau_bottom[j - 1] (cumulative optical depth at the bottom
// of layer j); factor[0] = 1/|mu0|. Stops when a boundary lies above the one
// over it or a slant sum turns negative.
void pss_boundary_factors(const ShellColumn& col, const double* tau_bottom, double mu0,
                          double* factor);

// Optical path from a point at height z (km) in layer k to the top of the
// column along a straight ray whose zenith cosine at the point is c: upward
// for c >= 0; for c < 0 down to the tangent point and up again, or
// blocked_path when the ray meets the Earth. A tangent point below the
// lowest boundary (possible only when the ground lies above sea level) also
// counts as blocked: the ray enters the ground.
double solar_path_from_point(const ShellColumn& col, double z, int k, double c);

// Zenith cosine, at a point at height z on a line of sight, of a direction
// with zenith cosine mu, for the two geometries of the single-scattering
// correction. muv is the cosine of the line of sight's zenith angle at the
// ground and phi the azimuth of the direction relative to the line of sight.
// Only magnitudes of mu and muv are used. The result is kept within [-1, 1].
double surf_fss_local_cosine(double z, double mu, double muv, double phi);
double toa_fss_local_cosine(double z, double mu, double muv, double phi);

// The same for a line of sight whose zenith cosine muv is taken where it
// crosses the radius r_ref (km from the Earth's centre): the ground,
// earth_radius, or the top of the atmosphere. A line that passes above the
// ground crosses the altitude z twice; side 1 takes the crossing before its
// tangent point (the far leg, the light still descending), side 0 the one
// after it (the near leg, on the way to r_ref). With r_ref = earth_radius
// and side 0 this is toa_fss_local_cosine.
double view_line_local_cosine(double z, double mu, double muv, double phi, double r_ref, int side);

// Planck spectral radiance in W m-2 sr-1 um-1 at wavelength lam (um) and
// temperature t (K); 0 below 0.01 K or when h nu / k T exceeds 100.
double planck_radiance(double lam, double t);

// Planck radiances of the layers, the bottom and the cosmic background at
// wavelength lam (um) from the layer temperatures temperature[0..nlyr-1]
// and the bottom temperature, both in Celsius when the warmest layer is
// below 100, in kelvin otherwise; nothing is emitted below 3 um. A negative
// absolute temperature stops the run.
void planck_column(int nlyr, const double* temperature, double surface_temperature, double lam,
                   double* bt_planck, double& surface_rad, double& cmb_rad);

}  // namespace vrt
