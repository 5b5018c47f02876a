// Rayleigh (molecular) scattering optical depth and depolarisation ratio of
// the atmosphere layers at one wavelength.
//
// At every profile level: the refractive index of moist air with its CO2
// (dry-air dispersion with a CO2 correction, water-vapour dispersion, the
// compressibility of moist air), the King correction factor of the mixture
// (N2, O2, Ar, CO2 and water vapour) and the cross section per molecule.
// The column is integrated from the top of the profile down with a density
// falling exponentially between neighbouring levels and read off at the
// layer boundaries by local quadratics in altitude.
#pragma once

#include "scene/layer_optics_inputs.hpp"

namespace vrt {

// Per-level optics of one wavelength (um): cross section per molecule (m2),
// depolarisation ratio and King factor at every profile level.
struct RayleighLevelOptics {
  double cross_section = 0.0;
  double depolarisation = 0.0;
  double king_factor = 0.0;
  double refractive_index = 0.0;
  double compressibility = 0.0;
};
RayleighLevelOptics rayleigh_level_optics(double wavelength_um, double p, double t, double numden,
                                          double vmr_co2, double vmr_h2o);

// Cumulative Rayleigh optical depth from the top of the profile down to each
// level, cumulative(1..npgrid), for the level cross sections sigma(1..npgrid).
void rayleigh_cumulative_depth(const ProfileLevels& prof, const double* sigma, double* cumulative);

// Rayleigh optical depth tau_ray(1..nlayer) and depolarisation ratio
// depol(1..nlayer) of the layers between the boundaries alt_lyra(1..nlayer+1)
// (km, top first); the top layer also holds the air above alt_lyra(1). With
// atmos_zero every layer gets 1e-12 and 0.0284. Boundaries above the top
// of the profile, and a depolarisation ratio outside [0, 1], stop the run.
void taurcal(double wavelength_um, int nlayer, const double* alt_lyra, const ProfileLevels& prof,
             bool atmos_zero, double* tau_ray, double* depol);

}  // namespace vrt
