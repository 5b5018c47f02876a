// Band averaging: every line-by-line result of a run turned into one value
// per reported instrument band.
//
// Line-by-line quantities (irradiances, Stokes vectors, gas optical depths,
// top-layer ocean optics) are weighted with the band's spectral response
// over the band centre +- 1 FWHM and integrated by the trapezoid rule; the
// response is not normalised, its integral S divides every mean. Gas optical
// depths are averaged as transmittances. Quantities known per simulated band
// (the layer optics, and in monochromatic mode the irradiances and Stokes
// vectors) are carried to the band centre below 900 nm, the layer depths by
// a power law between the two simulated bands around it, the fields by
// interpolation through the simulated bands, which creates no new extremum
// (where the piecewise cubic leaves the range of the two bands around the
// centre, the straight line between them); above 900 nm they are the
// nearest simulated band's, which is the band itself.
//
// The downward irradiance at the top of the atmosphere is averaged or
// carried like every other field, so that the fields of a band stay in
// proportion (their ratios, the reflectances, are those of the fields they
// come from). The band loop holds |mu0| times a simulated band's solar
// irradiance across its window, so a reported band that is a simulated band
// reports that value; a reported band that is not simulated gets, in normal
// mode, the response mean of what the simulated windows hold inside its
// window and zero outside them, in monochromatic mode the value carried
// from the simulated bands, for the sun as for the light it lights.
//
// Everything is passed in: the grid, the band responses, the fields and the
// optics of the water, so the averaging stands alone. A band whose response
// vanishes over its window (S = 0) gets -999 in every mean, with a warning.
#pragma once

#include <array>
#include <functional>
#include <limits>
#include <vector>

#include "driver/run_config.hpp"
#include "foundation/farray.hpp"

namespace vrt {

// One instrument band: centre and width (nm) and the response samples
// (offsets from the centre in nm, ascending, and response values).
struct BandResponse {
  double centre = 0.0;
  double fwhm = 0.0;
  std::vector<double> dx, r;
};

// The reported instrument bands first .. first + count - 1 (1-based); a band
// whose centre exceeds skip_above is skipped and keeps zero rows.
struct ReportedBands {
  int first = 1;
  int count = 0;
  double skip_above = std::numeric_limits<double>::infinity();
};

// The mission's reported bands of a band set (wv_seg_flag 0 to 4) in the
// numbering of its 345 bands: 0 all; 1 bands 1..341 up to the centre of band
// 282; 3 bands 1..341; 2 bands 283..291; 4 bands 342..nwv_band.
ReportedBands reported_bands(int wv_seg_flag, int nwv_band, const double* wv_band);

// Number of response samples of band j: nils_kiro(j) for bands 1..291, 2001
// for 292..341, 163 from 342 on.
int response_sample_count(int band, int nils_kiro);

// Optical properties of the top ocean layer at one wavelength (um), in the
// order the sea-water model returns them.
struct HydrosolIops {
  double aw = 0, bw = 0, bbw = 0;  // pure water absorption, scattering, backscattering (1/m)
  double bwraman = 0;              // Raman scattering coefficient (1/m)
  double bp = 0, bbp = 0, bp_ratio = 0;  // particle scattering, backscattering, ratio
  double ap = 0, acdm = 0;               // phytoplankton and CDOM absorption (1/m)
  double rindx = 0;                      // real refractive index of sea water
};
struct SedimentIops {
  double a = 0, b = 0, bfrac = 0;  // non-algal particle absorption, scattering, backscattering fraction
};

struct TopLayerWater {
  // The sea-water model at the wavelength in um (chlorophyll, temperature
  // and salinity bound by the caller); sediment only for ocean model 2.
  std::function<HydrosolIops(double)> hydrosol;
  std::function<SedimentIops(double)> sediment;
  // Backscattering fractions of phytoplankton and sediment per instrument
  // band (element j-1 for band j), used with ocean model 2.
  std::vector<double> bbfrac_plankton_band, bbfrac_mineral_band;
};

// The fields a simulated band spread over its own window (line-by-line
// points lbound..ubound of the point axis), kept for the reported band of
// the same centre and width: the windows of neighbouring bands overlap, and
// the band loop's later band overwrites the line-by-line fields where they
// do, so that the reported band would average light computed for another.
struct WindowFields {
  double centre = 0.0, fwhm = 0.0;  // nm
  FArray<double, 3> irradiance{"window_irradiance"};  // (ndet, points, 1 down / 2 up)
  FArray<double, 5> stokes{"window_stokes"};          // (ndet, points, mu, phi, I Q U V)
};

struct BandAveragingInput {
  // Line-by-line grid (nm), points 1..nwv.
  const double* wv = nullptr;
  int nwv = 0;
  // The instrument bands (element j-1 for band j) and the reported ones.
  const std::vector<BandResponse>* bands = nullptr;
  ReportedBands reported;

  int wv_seg_flag = 0;
  int monochromatic_flag = 0;
  int ocean_case_select = 0;
  int ndet = 0, natm = 0, n_mu_out = 0, n_phi_out = 0;

  // Normal mode: irradiance (ndet, nwv, 2) and Stokes vector (ndet, nwv,
  // n_mu_out, n_phi_out, 4) per line-by-line point.
  const FArray<double, 3>* diradfull = nullptr;
  const FArray<double, 5>* dstokesfull = nullptr;
  // Normal mode: the simulated bands' own fields where a later band's
  // window overwrote part of theirs; a reported band of the same centre and
  // width averages these over its window (which is the band's window).
  const std::vector<WindowFields>* own_windows = nullptr;
  // Monochromatic mode: the same per simulated band (ndet, nb, ...).
  const FArray<double, 3>* diradfull_save = nullptr;
  const FArray<double, 5>* dstokesfull_save = nullptr;

  // Simulated bands: nb band wavelengths (nm) and the layer optics (nb,
  // natm): aerosol extinction, aerosol scattering, Rayleigh optical depth,
  // Rayleigh depolarisation ratio.
  int nb = 0;
  const double* band_wavelength = nullptr;
  std::array<const FArray<double, 2>*, 4> layer_tables{};
  // Layer gas optical depths per line-by-line point (nwv, natm): all gases,
  // H2O, CO2, CH4, O2, O3, NO2.
  std::array<const FArray<double, 2>*, 7> gas_tables{};

  // Land scenes: the land reflectance spectra.
  const LandSpectra* land = nullptr;
  // Ocean models 1 to 3: the top layer's water.
  TopLayerWater water;
};

// Per instrument band (rows 1..number of bands; only reported rows filled).
struct BandAverages {
  FArray<double, 3> irradiance{"band_irradiance"};  // (ndet, band, direction 1 down / 2 up)
  FArray<double, 5> stokes{"band_stokes"};          // (ndet, band, mu, phi, I Q U V)
  FArray<double, 2> gas{"band_tau_gas"};            // (band, 1..7 as the gas tables)
  FArray<double, 3> layer{"band_layer_optics"};     // (band, layer, 1..4 as the layer tables)
  FArray<double, 2> land{"band_land_kernels"};      // (band, 1..4: fiso, fgeo, fvol, bpol)
  // (band, 1..12): aw, bw, refractive index, phytoplankton a, b, bb, bb
  // fraction, sediment b, bb, bb fraction, sediment a, CDOM a.
  FArray<double, 2> ocean{"band_ocean_optics"};
  // Monochromatic mode, per instrument band (element j-1 for band j): how
  // many of its irradiances and Stokes elements took the straight line
  // between the two simulated bands around its centre.
  std::vector<int> limited;
};

inline constexpr double no_value = -999.0;

BandAverages band_averaging(const BandAveragingInput& in);

}  // namespace vrt
