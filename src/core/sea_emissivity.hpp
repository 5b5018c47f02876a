// Thermal emissivity of the sea surface in a list of directions.
//
// Over a wind-roughened sea the emissivity comes from tables over
// wavelength (3.5 to 13 micrometres), view angle and wind speed. Outside
// that wavelength range the caller falls back on the flat-sea emissivity of
// Kirchhoff's law, one minus the Fresnel reflection, for I and Q.
#pragma once

namespace vrt {

// Filler of the rough-sea emissivities when the wavelength lies outside the
// tables (the single-precision -1e32).
inline constexpr double seaemis_outside_filler = -1.0000000331813535e32;

// Rough-sea emissivity at the n directions mu[0..n-1] (only |mu| matters)
// for the wavelength lambda_um (micrometres) and the wind speed (m/s).
// A wavelength below 3.5 or above 13 micrometres sets outside = 1 and every
// eps to the filler; otherwise outside = 0 and eps holds the emissivities.
//
// The emissivity tables over 3.5 to 13 micrometres are not part of this
// build: a wavelength inside that range stops the run with
// "ERROR: NO SEA SURFACE EMISSIVITY TABLES FOR 3.5 TO 13 MICROMETRES".
void cal_seaemis2(double lambda_um, double wind_speed, int n, const double* mu, double* eps,
                  int& outside);

// Flat-sea emissivity of I and Q at the n directions mu[0..n-1] for the
// water index n_re + i n_im: eps_i = 1 - R(1,1) and eps_q = -R(1,2) of the
// Fresnel reflection matrix at the angle arccos mu for mu >= 0, both 0 for
// mu < 0. A cosine above 1 in magnitude stops the run with
// "input to cal_seaemis_flat is not cosine".
void cal_seaemis_flat(double n_re, double n_im, int n, const double* mu, double* eps_i,
                      double* eps_q);

}  // namespace vrt
