// The look-up stores of the two-pass inelastic scheme and the Raman and
// fluorescence sources of the band loop.
//
// After every excitation run the scalar irradiance and the Raman source of
// the run, given on the run's own ocean levels (and streams), are scaled to
// the solar irradiance of the excitation wavelength and carried onto the 101
// levels of the inelastic grid (and the band-loop ocean streams) by a
// three-point exponential-linear interpolation in optical depth. For every
// emission wavelength of the band loop the Raman source is the Raman band
// integral over the stores of the excitation wavelengths that feed it, and
// the fluorescence source the integral of the scalar irradiance over the
// excitation grid, weighted with the absorption of CDOM and phytoplankton
// and their excitation functions. All stores live in save_ocean_mod.
#pragma once

#include "particle_optics/inelastic_spectra.hpp"

namespace vrt {

// The solar spectrum the stores are scaled with: wavelengths (um,
// ascending) and irradiance (W m-2 um-1), 1..nsunl.
struct SolarSpectrum {
  int nsunl = 0;
  const double* wvsun = nullptr;
  const double* fsun = nullptr;
};

// The absorption cut-off of the scene assembly: with the flag set, level k
// of the inelastic grid has lost the attenuation exp(-tau_reduce(k)) above
// it (tau_reduce(1..101) at tau_reduce_ocean_preserve[k - 1]), which the
// stores put back.
struct AbsorptionCutoff {
  int absorption_tau_reduce_flag = 0;
  const double* tau_reduce_ocean_preserve = nullptr;
};

// Creates the stores on the 101 levels and per excitation wavelength for
// nflrscgrid excitation wavelengths and nso band-loop ocean streams, all
// zero (the chlorophyll profile -999), and the level depths from
// save_ocean_mod::water_depth_max.
void inelastic_stores_allo(int nflrscgrid, int nso);
// Releases every store that inelastic_stores_allo created.
void inelastic_stores_deallo();

// Solar irradiance at lambda_um, linear between the two bracketing points
// of the spectrum; outside the spectrum the run stops.
double solar_scaling_irradiance(double lambda_um, const SolarSpectrum& sun);

// The three-point window of the excitation levels t(1..n) around the depth
// tt: its first level j, the decay rate K of the exponential through the
// window's values (0 for a window whose values are not positive and strictly
// monotonic, or whose rate is not finite), and whether the values were
// strictly monotonic.
struct DepthWindow {
  int j = 1;
  double k = 0.0;
  bool monotonic = true;
};
DepthWindow depth_window(int n, const double* t, const double* y, double tt);
// The value at tt of the exponential-linear curve through y(j) and y(j+2)
// with the window's rate (y0, y2 the window's end values of any quantity).
double window_value(const DepthWindow& w, const double* t, double y0, double y2, double tt);

// After an excitation run with fluorescence on: the run's scalar
// irradiance, scaled to the solar irradiance at lambda_um, at the 101
// levels into column x of diirad_scalar_agd; releases diirad_scalar_tgd.
void ocean_scalar_irrad_lut_store(int x, double lambda_um, const SolarSpectrum& sun,
                                  const AbsorptionCutoff& cut);

// After an excitation run with Raman on: the run's Raman source, carried to
// the band-loop streams xjo_main (nquado_in + 2 of them) and the 101 levels
// and scaled, into column x of sourcefo_raman_agd_lut for the Fourier orders
// 0..min(mmax, 2); releases xjo_inelas, pmoraman, spmoraman (with its
// streams) and sourcefo_raman_tgd.
void ocean_raman_source_lut_store(int x, int nquado_in, double lambda_um, int mmax,
                                  const SolarSpectrum& sun, const AbsorptionCutoff& cut);

// At an emission wavelength, with its Raman lines from frfuncjcal and the
// excitation grid of sp: the Raman source sourcefo_raman_agd on the
// band-loop streams and the 101 levels.
void sourcef_em_integration(const InelasticSpectra& sp, const RamanExcitation& raman,
                            int nquado_in, int mmax);

// At an emission wavelength, with its excitation functions ex from
// fflrfuncjexcal on the excitation grid of sp: the isotropic fluorescence
// source sourcefo_fluorescence_agd (and, with chlorophyll fluorescence, the
// PAR and the quantum yield of every level, by the quantum-yield model and
// the quenching switch of sp).
void sourcef_fluorescence_integration(const InelasticSpectra& sp,
                                      const FluorescenceExcitation& ex, int chl_flag,
                                      int cdom_flag);

}  // namespace vrt
