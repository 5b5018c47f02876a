// Refractive indices of the dry basic aerosol components and of liquid water,
// and the reference wavelength of the aerosol optical depth.
//
// The water-soluble component, dust, soot, sea salt and liquid water are
// tabulated at 16 wavelengths from 0.3 to 2.5 um; the real index of brown
// carbon at 11 wavelengths from 0.305 to 2.5 um. Wavelengths in micrometres.
#pragma once

namespace aerosol_microphysical_model {

inline constexpr int nwv_tab16 = 16;
inline constexpr double wv_tab16[nwv_tab16] = {0.3,    0.3371, 0.4,  0.488, 0.5145, 0.55,
                                               0.6322, 0.6943, 0.86, 1.06,  1.3,    1.536,
                                               1.8,    2.0,    2.25, 2.5};
inline constexpr double mr_water_soluble_tab16[nwv_tab16] = {
    1.53, 1.53, 1.53, 1.53, 1.53, 1.53, 1.53, 1.53, 1.52, 1.52, 1.51, 1.51, 1.46, 1.42, 1.42, 1.42};
inline constexpr double mi_water_soluble_tab16[nwv_tab16] = {
    0.008, 0.005, 0.005, 0.005, 0.005, 0.006, 0.006, 0.007,
    0.012, 0.017, 0.02,  0.023, 0.017, 0.008, 0.01,  0.012};
inline constexpr double mr_dust_tab16[nwv_tab16] = {1.53, 1.53, 1.53, 1.53, 1.53, 1.53, 1.53, 1.53,
                                                    1.52, 1.52, 1.46, 1.4,  1.33, 1.26, 1.22, 1.18};
inline constexpr double mi_dust_tab16[nwv_tab16] = {0.0006, 0.0006, 0.0006, 0.0006, 0.0006, 0.0006,
                                                    0.0006, 0.0006, 0.0006, 0.0006, 0.0006, 0.0006,
                                                    0.0006, 0.0006, 0.0006, 0.0006};
inline constexpr double mr_soot_tab16[nwv_tab16] = {1.95, 1.95, 1.95, 1.95, 1.95, 1.95, 1.95, 1.95,
                                                    1.95, 1.95, 1.95, 1.95, 1.95, 1.95, 1.95, 1.95};
inline constexpr double mi_soot_tab16[nwv_tab16] = {0.79, 0.79, 0.79, 0.79, 0.79, 0.79, 0.79, 0.79,
                                                    0.79, 0.79, 0.79, 0.79, 0.79, 0.79, 0.79, 0.79};
inline constexpr double mr_salt_tab16[nwv_tab16] = {1.51, 1.51, 1.5,  1.5,  1.5,  1.5,  1.49, 1.49,
                                                    1.48, 1.47, 1.47, 1.46, 1.45, 1.45, 1.44, 1.43};
inline constexpr double mi_salt_tab16[nwv_tab16] = {2e-06,  4e-07, 3e-08, 2e-08,  1e-08,  1e-08,
                                                    2e-08,  1e-07, 3e-06, 0.0002, 0.0004, 0.0006,
                                                    0.0008, 0.001, 0.002, 0.004};
inline constexpr double mr_water_tab16[nwv_tab16] = {1.349, 1.345, 1.339, 1.335, 1.334, 1.333,
                                                     1.332, 1.331, 1.329, 1.326, 1.323, 1.318,
                                                     1.312, 1.306, 1.292, 1.261};
inline constexpr double mi_water_tab16[nwv_tab16] = {
    1.6e-08,  8.45e-09, 1.86e-09, 9.69e-10, 1.18e-09, 1.96e-09, 1.46e-08, 3.05e-08,
    3.29e-07, 4.18e-06, 3.69e-05, 9.97e-05, 0.000115, 0.0011,   0.00039,  0.00174};

inline constexpr int nwv_tab11 = 11;
inline constexpr double wv_tab11[nwv_tab11] = {0.305, 0.311, 0.317, 0.325, 0.332, 0.368,
                                               0.44,  0.67,  0.87,  1.02,  2.5};
inline constexpr double mr_brc_tab11[nwv_tab11] = {1.55, 1.55, 1.55, 1.55, 1.55, 1.55,
                                                   1.55, 1.55, 1.55, 1.55, 1.55};

// The reference wavelength (um) of the aerosol optical depth of a run that
// has none: the set-ups that build a reference row stop on it (any value
// below 0 counts as none).
inline constexpr double wv_ref_unassigned = -999.0;

}  // namespace aerosol_microphysical_model
