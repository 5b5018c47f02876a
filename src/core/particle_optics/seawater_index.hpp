// Real refractive index of sea water relative to air.
//
// Up to 1100 nm the empirical dispersion formula of Quan and Fry (1995) in
// wavelength, temperature and salinity; above 1100 nm a table of the index of
// water in the near infrared, without temperature or salinity dependence.
// The two do not join: the index steps down by about 0.011 just above
// 1100 nm.
#pragma once

namespace vrt {

inline constexpr int nwv_mrwater_lut = 14;

// Near-infrared table: wavelengths (nm) and the refractive index at them.
inline constexpr double wv_mrwater_lut[nwv_mrwater_lut] = {1100.0, 1200.0, 1240.0, 1300.0, 1400.0,
                                                           1500.0, 1600.0, 1640.0, 1700.0, 1800.0,
                                                           1900.0, 2000.0, 2100.0, 2250.0};
inline constexpr double mrwater_lut[nwv_mrwater_lut] = {
    1.31984663, 1.31799853, 1.31723988, 1.31605601, 1.3138628, 1.31208599, 1.30963135,
    1.30856419, 1.3067714,  1.30337608, 1.29904377, 1.2969085, 1.29183698, 1.28199315};

// Index n of sea water at the wavelength (nm), temperature (deg C) and
// salinity (PSU); written into n and returned. Above 1100 nm the table is
// interpolated locally with quadratic windows (linear continuation for one
// table interval beyond 2250 nm, the end value with a warning farther out).
double water_refractive_index(double wavelength, double temperature, double salinity, double& n);

}  // namespace vrt
