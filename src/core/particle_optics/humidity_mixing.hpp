// Wet refractive indices of the basic aerosol components at one relative
// humidity, by three mixing rules, and the humidity growth laws they use.
//
// A particle that takes up water grows from its dry radius r to the wet
// radius G r; its index is the volume-weighted mean of dry material
// (fraction 1/G^3) and liquid water. Growth laws are tables of growth
// factors g_j at humidities RH_j; they are interpolated through the growth
// exponent gamma_j = 3 ln g_j / ln(1 / (1 - RH_j)), so that
// G = (1 - rh)^(-gamma / 3).
//
// - External mixture (arsl_ref_indx_init_emix): each component grows by a
//   law of its own (dust not at all) and keeps its own wet index.
// - External components with a fine-mode internal mixture
//   (arsl_ref_indx_init_imix2): the same wet components, then the fine-mode
//   mixture of dust, water-soluble component, brown carbon and soot by
//   volume fractions; wet sea salt is the coarse mode.
// - Internal mixture (arsl_ref_indx_init_imix): every fine-mode component
//   grows by the fine-mode law of the two-mode aerosol set, sea salt by its
//   coarse-mode law; the fine-mode mixture holds four components
//   (selector 2) or three without dust (selector 3).
//
// Every array has rows 1..n for the n band wavelengths and row n + 1 for the
// reference wavelength wv_ref of the aerosol optical depth (a set-up stops
// with "WV_REF is not assigned" when it is below 0). A set-up creates its
// arrays in the caller's aerosol_microphysical_model::MixedIndices and stops
// if one of them exists; arsl_ref_indx_mix_deallo releases them so that a
// set-up can run again. Wavelengths in micrometres,
// radii in micrometres, relative humidity a fraction below 1.
#pragma once

#include "particle_optics/aerosol_components.hpp"
#include "foundation/farray.hpp"

namespace aerosol_microphysical_model {

// The wet indices of one set-up, rows 1..n + 1 each. A set-up creates the
// arrays it fills (and stops if one of them exists); the caller owns them.
struct MixedIndices {
  // Wet components (external mixture).
  vrt::FArray<double, 1> mr_water_soluble_tmp1{"mr_water_soluble_tmp1"};
  vrt::FArray<double, 1> mi_water_soluble_tmp1{"mi_water_soluble_tmp1"};
  vrt::FArray<double, 1> mr_dustf_tmp1{"mr_dustf_tmp1"}, mi_dustf_tmp1{"mi_dustf_tmp1"};
  vrt::FArray<double, 1> mr_sootf_tmp1{"mr_sootf_tmp1"}, mi_sootf_tmp1{"mi_sootf_tmp1"};
  vrt::FArray<double, 1> mr_brc_tmp1{"mr_brc_tmp1"}, mi_brc_tmp1{"mi_brc_tmp1"};
  // Wet sea salt, the coarse mode.
  vrt::FArray<double, 1> mr_kevocr{"mr_kevocr"}, mi_kevocr{"mi_kevocr"};
  // Fine-mode internal mixture and coarse-mode index.
  vrt::FArray<double, 1> mr_flexf{"mr_flexf"}, mi_flexf{"mi_flexf"};
  vrt::FArray<double, 1> mr_flexc{"mr_flexc"}, mi_flexc{"mi_flexc"};
};

}  // namespace aerosol_microphysical_model

namespace vrt {

// Growth laws of the external mixture at seven humidities 0.50 .. 0.99:
// fine-mode and coarse-mode median radii (um) of log-normal modes of
// logarithmic widths 0.806 and 0.708, and two tables of growth factors.
inline constexpr int nrh_emix = 7;
inline constexpr double rh_emix[nrh_emix] = {0.50, 0.70, 0.80, 0.90, 0.95, 0.98, 0.99};
inline constexpr double rfine_emix[nrh_emix] = {0.026, 0.028, 0.031, 0.035, 0.040, 0.048, 0.053};
inline constexpr double rcoarse_emix[nrh_emix] = {2.82, 3.17, 3.49, 4.18, 5.11, 6.84, 8.59};
inline constexpr double growth_a_emix[nrh_emix] = {1.0, 1.0, 1.2, 1.4, 1.5, 1.7, 1.9};
inline constexpr double growth_b_emix[nrh_emix] = {1.2, 1.4, 1.5, 1.6, 1.8, 2.0, 2.2};
// Dry volume median radii (um) of the two modes (dry median radii 0.021 and
// 1.75 um) and the exponents 3 s^2 that turn a median radius of a mode of
// logarithmic width s into its volume median radius.
inline constexpr double rfine_dry_volume = 0.14744;
inline constexpr double rcoarse_dry_volume = 7.8727;
inline constexpr double fine_volume_exponent = 1.948908;    // 3 * 0.806^2
inline constexpr double coarse_volume_exponent = 1.503792;  // 3 * 0.708^2

// Wet-to-dry radius ratios of the fine and coarse modes of the two-mode
// aerosol set at eight humidities 0.30 .. 0.95.
inline constexpr int nrh_imix = 8;
inline constexpr double rh_imix[nrh_imix] = {0.30, 0.50, 0.70, 0.75, 0.80, 0.85, 0.90, 0.95};
inline constexpr double ratio_fine_imix[nrh_imix] = {1.006, 1.019, 1.063, 1.118,
                                                     1.255, 1.371, 1.486, 1.648};
inline constexpr double ratio_coarse_imix[nrh_imix] = {1.009, 1.024, 1.21,  1.439,
                                                       1.639, 1.753, 1.917, 2.293};

// Wet radii of the external mixture at rh from the dry radii r1..r5: w1 = r1
// (no growth), w2 by the fine-mode radius table, w3 by growth factor B, w4
// by growth factor A, w5 by the coarse-mode radius table.
void hygroscopic_growth_emix(double r1, double r2, double r3, double r4, double r5, double rh,
                             double& w1, double& w2, double& w3, double& w4, double& w5);

// Wet fine-mode and coarse-mode radii of the two-mode aerosol set at rh.
void hygroscopic_growth_imix(double rfine, double rcoarse, double rh, double& wfine,
                             double& wcoarse);

// Dry indices of the basic components and of liquid water at one wavelength.
struct AerosolDryIndices {
  double mr_water_soluble = 0.0, mi_water_soluble = 0.0;
  double mr_dust = 0.0, mi_dust = 0.0;
  double mr_soot = 0.0, mi_soot = 0.0;
  double mr_water = 0.0, mi_water = 0.0;
  double mr_salt = 0.0, mi_salt = 0.0;
  double mr_brc = 0.0, mi_brc = 0.0;
};
// The tables interpolated with quadratic windows at lambda (um), the
// imaginary index of sea salt in its logarithm; the imaginary index of brown
// carbon from brown_carbon_absorption. A wavelength that is not positive
// stops the run.
AerosolDryIndices aerosol_dry_indices(double lambda);

// Imaginary index of brown carbon at lambda (um): a power law in the
// ultraviolet up to 0.375 um, a damped oscillator resonant at 0.3 um between
// 0.375 and 0.532 um, and a constant from 0.532 um.
double brown_carbon_absorption(double lambda);

// Wet index of a component grown by the radius ratio g: the volume-weighted
// mean of the dry index (fraction 1/g^3) and the water index.
inline double wet_index(double m_dry, double m_water, double g) {
  return m_water + (m_dry - m_water) / (g * g * g);
}

// External mixture at rh over the n band wavelengths wl (um) and wv_ref,
// from the dry radii of dust, water-soluble component, brown carbon, soot and
// sea salt.
void arsl_ref_indx_init_emix(aerosol_microphysical_model::MixedIndices& m, int n, const double* wl,
                             double wv_ref, double rh, double r_dust, double r_ws, double r_brc,
                             double r_soot, double r_salt);

// The external mixture and the fine-mode mixture of dust, water-soluble
// component and brown carbon with the volume fractions f_dust, f_ws, f_brc
// (soot the rest); the coarse mode is wet sea salt.
void arsl_ref_indx_init_imix2(aerosol_microphysical_model::MixedIndices& m, int n, const double* wl,
                              double wv_ref, double rh, double r_dust, double r_ws, double r_brc,
                              double r_soot, double r_salt, double f_dust, double f_ws,
                              double f_brc);

// Internal mixture at rh from the fine-mode and coarse-mode dry radii; the
// fine-mode mixture by the selector (2: dust, water-soluble, brown carbon and
// soot; 3: without dust).
void arsl_ref_indx_init_imix(aerosol_microphysical_model::MixedIndices& m, int n, const double* wl,
                             double wv_ref, double rh, double rfine, double rcoarse, double f_dust,
                             double f_ws, double f_brc, int selector);

// Releases every array of the three set-ups that exists.
void arsl_ref_indx_mix_deallo(aerosol_microphysical_model::MixedIndices& m);

}  // namespace vrt
