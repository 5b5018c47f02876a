// Grids and tables of the rough-sea emissivity look-up.
//
// Six tables, one per wind speed 0, 1, 3, 5, 10 and 15 m/s, hold the
// emissivity times 100000 (rounded to an integer) at 19 wavelengths and 11
// view angles, stored wavelength by wavelength with the 11 view angles of
// one wavelength together: entry [iw * 11 + ia].
#pragma once

#include "surface/sea_emissivity_model.hpp"

namespace vrt::seaemis {

inline constexpr int n_wavelengths = seaemis_wavelength_count;
inline constexpr int n_angles = 11;
inline constexpr int n_tables = 6;
inline constexpr int n_entries = n_wavelengths * n_angles;

// Table wavelengths, micrometres.
inline constexpr double wavelengths[n_wavelengths] = {3.5, 3.6, 3.7, 3.8,  3.9,  4.0,  4.1,
                                                      8.0, 8.4, 8.8, 9.2,  9.6,  10.0, 10.5,
                                                      11.0, 11.5, 12.0, 12.5, 13.0};

// View zenith angles of the tables, degrees, and their secants as the
// look-up holds them (the 60-degree value is 2.000000000000239, not 2).
inline constexpr double view_zenith_deg[n_angles] = {0.0,  10.0, 20.0, 30.0, 40.0, 50.0,
                                                     60.0, 70.0, 75.0, 80.0, 85.0};
inline constexpr double secants[n_angles] = {1.0,
                                             1.0154266118857471,
                                             1.064177772475921,
                                             1.1547005383792746,
                                             1.305407289332329,
                                             1.555723826860519,
                                             2.000000000000239,
                                             2.9238044001637338,
                                             3.863703305157516,
                                             5.758770483146633,
                                             11.473713245682644};

// Wind speeds of the six tables, m/s.
inline constexpr double table_winds[n_tables] = {0.0, 1.0, 3.0, 5.0, 10.0, 15.0};

// The tables, in the order of table_winds.
extern const int e0[n_entries];
extern const int e1[n_entries];
extern const int e3[n_entries];
extern const int e5[n_entries];
extern const int e10[n_entries];
extern const int e15[n_entries];
inline const int* const tables[n_tables] = {e0, e1, e3, e5, e10, e15};

}  // namespace vrt::seaemis
