// The built-in aerosol microphysical model: the relative-humidity table, the
// humidified mode radii of the aerosol types, the fine-mode fractions of the
// two-mode aerosol set, and the refractive indices of the humidified
// particles of every type at every band and table humidity.
//
// A type is a dry mixture of basic components (water-soluble, dust, soot,
// sea salt) forming one fine or coarse log-normal mode. Its particles grow
// with humidity by the ratio g of wet to dry radius, and the wet index is the
// volume mixture of the dry index and liquid water:
//   m_wet = m_water + (m_dry - m_water) / g^3,
// real and imaginary parts separately. The basic-component indices are
// interpolated to the band wavelength over the 16-point tables (quadratic
// windows; the sea-salt imaginary part in its logarithm).
//
// The humidity table, radii, growth ratios, fractions and mixing weights are
// single-precision constants used in double arithmetic (0.7 acts as
// 0.699999988079071); the wavelength and index tables and the dry radii are
// double constants. Wavelengths and radii in micrometres.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fortran_format.hpp"
#include "particle_optics/aerosol_components.hpp"

namespace aerosol_microphysical_model {

using vrt::single;

inline constexpr int nrh = 8;
inline constexpr double rh[nrh] = {single(0.30f), single(0.50f), single(0.70f), single(0.75f),
                                   single(0.80f), single(0.85f), single(0.90f), single(0.95f)};

// Number median radii of the fine and coarse modes of codes 1 to 10, and the
// volume median radii and wet/dry ratios of the two-mode set, at rh(j).
inline constexpr double rtroposphere[nrh] = {single(0.027288f), single(0.02748f), single(0.02846f),
                                             single(0.0306f),   single(0.03274f), single(0.03579f),
                                             single(0.03884f),  single(0.04238f)};
inline constexpr double rruralc[nrh] = {single(0.43462f), single(0.4377f), single(0.4571f),
                                        single(0.5024f),  single(0.5477f), single(0.59695f),
                                        single(0.6462f),  single(0.7078f)};
inline constexpr double roceanic[nrh] = {single(0.1666f), single(0.1711f),  single(0.2041f),
                                         single(0.26105f), single(0.318f),  single(0.34915f),
                                         single(0.3803f), single(0.4606f)};
inline constexpr double rurbanf[nrh] = {single(0.025378f), single(0.02563f), single(0.02911f),
                                        single(0.032125f), single(0.03514f), single(0.038505f),
                                        single(0.04187f),  single(0.04904f)};
inline constexpr double rurbanc[nrh] = {single(0.40678f), single(0.4113f), single(0.4777f),
                                        single(0.5291f),  single(0.5805f), single(0.6433f),
                                        single(0.7061f),  single(0.8634f)};
inline constexpr double rkevof[nrh] = {single(0.15f),  single(0.152f), single(0.158f),
                                       single(0.167f), single(0.187f), single(0.204f),
                                       single(0.221f), single(0.246f)};
inline constexpr double rkevoc[nrh] = {single(2.441f), single(2.477f), single(2.927f),
                                       single(3.481f), single(3.966f), single(4.243f),
                                       single(4.638f), single(5.549f)};
inline constexpr double ratio_wetdry_kevof[nrh] = {single(1.006f), single(1.019f), single(1.063f),
                                                   single(1.118f), single(1.255f), single(1.371f),
                                                   single(1.486f), single(1.648f)};
inline constexpr double ratio_wetdry_kevoc[nrh] = {single(1.009f), single(1.024f), single(1.21f),
                                                   single(1.439f), single(1.639f), single(1.753f),
                                                   single(1.917f), single(2.293f)};

// Fine-mode volume fractions of the two-mode set; entry n (1-based) belongs
// to model code 10 + n.
inline constexpr int nfmf_kevo = 10;
inline constexpr double ratio_fine_mode_kevo[nfmf_kevo] = {
    single(0.0f), single(0.01f), single(0.02f), single(0.05f), single(0.1f),
    single(0.2f), single(0.3f),  single(0.5f),  single(0.8f),  single(0.95f)};

// Dry radii against which the humidified radii of the first ten types are
// compared.
inline constexpr double rdry_troposphere = 0.027;
inline constexpr double rdry_ruralc = 0.43;
inline constexpr double rdry_oceanic = 0.16;
inline constexpr double rdry_urbanf = 0.025;
inline constexpr double rdry_urbanc = 0.4;

// Wet refractive indices (band b = 1..N, humidity column j = 1..8) of the
// built-in model, one real and one imaginary array per type: made by
// arsl_indx_init for the bands of a run, read by the Mie set-up of the
// aerosol, released by arsl_indx_deallo. The object that holds them is the
// caller's; nothing here outlives it.
struct WetIndexTables {
  vrt::FArray<double, 2> mr_trposphere{"mr_trposphere"}, mi_trposphere{"mi_trposphere"};
  vrt::FArray<double, 2> mr_ruralc{"mr_ruralc"}, mi_ruralc{"mi_ruralc"};
  vrt::FArray<double, 2> mr_oceanic{"mr_oceanic"}, mi_oceanic{"mi_oceanic"};
  vrt::FArray<double, 2> mr_urbanf{"mr_urbanf"}, mi_urbanf{"mi_urbanf"};
  vrt::FArray<double, 2> mr_urbanc{"mr_urbanc"}, mi_urbanc{"mi_urbanc"};
  vrt::FArray<double, 2> mr_urbanaf{"mr_urbanaf"}, mi_urbanaf{"mi_urbanaf"};
  vrt::FArray<double, 2> mr_urbanac{"mr_urbanac"}, mi_urbanac{"mi_urbanac"};
  vrt::FArray<double, 2> mr_urbana1f{"mr_urbana1f"}, mi_urbana1f{"mi_urbana1f"};
  vrt::FArray<double, 2> mr_urbana1c{"mr_urbana1c"}, mi_urbana1c{"mi_urbana1c"};
  vrt::FArray<double, 2> mr_urbana2f{"mr_urbana2f"}, mi_urbana2f{"mi_urbana2f"};
  vrt::FArray<double, 2> mr_urbana2c{"mr_urbana2c"}, mi_urbana2c{"mi_urbana2c"};
  vrt::FArray<double, 2> mr_urbana3f{"mr_urbana3f"}, mi_urbana3f{"mi_urbana3f"};
  vrt::FArray<double, 2> mr_urbana3c{"mr_urbana3c"}, mi_urbana3c{"mi_urbana3c"};
  vrt::FArray<double, 2> mr_kevof{"mr_kevof"}, mi_kevof{"mi_kevof"};
  vrt::FArray<double, 2> mr_kevoc{"mr_kevoc"}, mi_kevoc{"mi_kevoc"};
};

// Creates the 30 wet-index arrays of t with n rows and fills row b for the
// band wavelength wl[b-1] (micrometres). wv_ref is the reference wavelength
// of the aerosol optical depth (um): a run that has none (below 0) stops
// with "WV_REF is not assigned"; arrays that exist already stop with the
// allocation message naming the first one.
void arsl_indx_init(WetIndexTables& t, int n, const double* wl, double wv_ref);
// Releases the 30 arrays, type by type, real part first.
void arsl_indx_deallo(WetIndexTables& t);

}  // namespace aerosol_microphysical_model
