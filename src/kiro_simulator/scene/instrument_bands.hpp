// The instrument band set and the simulation band list.
//
// 345 bands, numbered for the whole run: 1-119 the blue, 120-282 the red and
// 283-291 the SWIR bands of the hyperspectral radiometer, 292-341 the 50
// bands of the multi-angle polarimeter, 342-345 the four bands of the
// second polarimeter. Each has its centre, its width (FWHM) and its spectral
// response sampled around the centre, cut to the window where the response
// reaches 1e-4. The simulation band list holds the bands the band loop
// solves: a 5-nm grid over the radiometer's visible and near-infrared range,
// the SWIR bands (each one whose window c -+ 1 FWHM the windows of the SWIR
// bands before it do not cover: all nine of the mission's), the polarimeter
// bands.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/farray.hpp"

namespace map_instrument_design {
// Centres and widths (nm) of the four bands of the second polarimeter.
inline constexpr double wv_band_seg4[4] = {440.159, 549.465, 664.564, 865.283};
inline constexpr double kiro_fwhm_seg4[4] = {15.768, 9.426, 10.404, 40.148};
}  // namespace map_instrument_design

namespace kiro_instrument_design {

using vrt::FArray;

inline constexpr int nwv_band_fixed = 345;
// Band counts of the response files' groups.
inline constexpr int nband_blue = 119;
inline constexpr int nband_red = 163;
inline constexpr int nband_swir = 9;
inline constexpr int nband_melu = 50;
inline constexpr int nsample_melu = 2001;  // offsets of every polarimeter band
inline constexpr int nsample_tavo2 = 163;  // rows of the second polarimeter's table

}  // namespace kiro_instrument_design

namespace vrt {

// The band set and the simulation band list of a run: built once by
// wv_kiro_setup at the start-up, then only read.
struct InstrumentBands {
  int nwv_band = 0;
  FArray<double, 1> wv_band{"wv_band"};      // (345) centres, nm
  FArray<double, 1> kiro_fwhm{"kiro_fwhm"};  // (345) FWHM, nm
  FArray<int, 1> nils_kiro{"nils_kiro"};     // (345) window length, bands 1-291
  // (345, sample dimension): offsets of the samples from the centre (nm)
  // and the responses as stored, zero beyond each band's samples.
  FArray<double, 2> ils_deltawavelength{"ils_deltawavelength"};
  FArray<double, 2> ils_kiro{"ils_kiro"};
  int nils_dim = 0;  // the sample dimension

  FArray<double, 1> wv_band_hypo{"wv_band_hypo"};      // simulation band centres, nm
  FArray<double, 1> kiro_fwhm_hypo{"kiro_fwhm_hypo"};  // and widths, nm
  int nwv_band_seg1_hypo = 0;    // S, entries of the 5-nm grid
  int nwv_band_seg1p2_hypo = 0;  // S + N, the last SWIR simulation band
  int nwv_band_seg2_hypo = 0;    // N, the SWIR simulation bands
  int nwv_band_hypo = 0;         // S + N + 54
};

// File names of the three response files in the auxiliary directory.
inline constexpr const char* radiometer_response_file = "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc";
inline constexpr const char* polarimeter_response_file = "meluvix_isrf.nc";
inline constexpr const char* tavo2_response_file = "TAVO2_RSR_Composite_v01b.csv";

// Builds the band set and the simulation band list from the response files in
// aux_dir (used as given; trailing blanks are dropped) and prints the widest
// response window. Every value read must be finite, the radiometer and
// polarimeter responses not negative, the radiometer widths positive, the
// sample wavelengths, offsets and table rows rising, and every band inside
// its table (its response below 1e-4 at the first and the last sample); a
// value that breaks a rule stops naming file, dataset and index, or file,
// line and column. The arrays of bands must not exist yet.
void wv_kiro_setup(const std::string& aux_dir, InstrumentBands& bands);
// Releases the band set.
void kiro_fwhm_deallo(InstrumentBands& bands);

// The short-wave infrared bands that the band loop simulates, among n bands
// of centres and widths (nm) in their numbering order (1..n): each band
// whose window, centre -+ 1 FWHM, the windows of the bands already taken do
// not cover. A band that is not taken reports the average of what lies in
// its window, so a window reaching past the simulated ones would average in
// light that was never computed; each band taken is solved with its own
// gases. The segment of these bands alone must cover every one of them, so
// the 5-nm grid does not count here.
std::vector<int> swir_simulation_bands(const double* centre, const double* fwhm, int n);

// The first band of first..last whose centre is nearest the wavelength (nm).
int nearest_instrument_band(const InstrumentBands& bands, int first, int last,
                            double wavelength_nm);

// Directory text with trailing blanks removed, joined with a file name.
std::filesystem::path join_directory(const std::string& dir, const std::string& name);

}  // namespace vrt
