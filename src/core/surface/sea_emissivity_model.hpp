// Physical model of the infrared emissivity of a wind-roughened water
// surface, from which the rough-sea emissivity tables are generated.
//
// The surface is a collection of plane facets whose slopes (zx, zy) follow
// the isotropic Gaussian law of Cox and Munk (1954),
//   P(zx, zy) = exp(-(zx^2 + zy^2) / sigma^2) / (pi sigma^2),
//   sigma^2   = 0.003 + 0.00512 U   (U the wind speed at 12.5 m, m/s).
// A sensor looking down at the zenith angle theta sees each facet with the
// weight of its projected area in the view direction,
//   w = P cos(chi) / (cos(theta) cos(theta_n))   for cos(chi) > 0,
// chi the local angle between the view and the facet normal and theta_n the
// tilt of the facet. Each visible facet emits 1 - R(chi), R the Fresnel
// reflectance (Rs + Rp)/2 of water of index n_re + i n_im (Kirchhoff's law).
// The emissivity is the weighted mean over the visible facets,
//   eps(theta) = integral w (1 - R(chi)) / integral w.
// Dividing by integral w (which exceeds 1 towards grazing, as facets
// turned away from the sensor are left out) keeps the mean projected area of
// the surface right; it is the same as the Smith shadowing factor
// 1 / (1 + Lambda(theta)) of the Gaussian surface. Without it the emissivity
// would exceed 1 at grazing views over a rough sea. Emission reflected by
// neighbouring facets is not counted.
//
// At sigma^2 = 0 the model is the flat surface, eps = 1 - R(theta).
#pragma once

namespace vrt {

// Cox-Munk mean square slope of the isotropic slope law at the wind speed
// (m/s): 0.003 + 0.00512 U. A calm sea keeps the slope variance 0.003.
double coxmunk_isotropic_slope_variance(double wind_speed);

// Emissivity of the rough water surface seen at the view zenith angle
// theta_rad (0 <= theta < pi/2) for the index n_re + i n_im and the mean
// square slope sigma2 (>= 0; 0 is the flat surface). Arguments outside these
// ranges stop the run with "rough_sea_emissivity: invalid argument".
double rough_sea_emissivity(double n_re, double n_im, double sigma2, double theta_rad);

// Projected area of the visible facets of the Cox-Munk surface of mean
// square slope sigma2 (> 0) in the view direction theta_rad, per unit of the
// projected area of the mean plane: the normalisation of the emissivity,
// 1 + Lambda(theta) of Smith's shadowing theory. Arguments out of range stop
// the run with "coxmunk_visible_area: invalid argument".
double coxmunk_visible_area(double sigma2, double theta_rad);

// Complex refractive index of liquid water at one wavelength.
struct WaterIndex {
  double lambda_um;
  double n_re;
  double n_im;
};

// Number of wavelengths of the rough-sea emissivity tables.
inline constexpr int seaemis_wavelength_count = 19;

// Index of pure liquid water at 25 C at the 19 wavelengths of the tables,
// ascending: Hale and Querry (1973), Applied Optics 12, 555-563.
const WaterIndex* water_index_hale_querry();

}  // namespace vrt
