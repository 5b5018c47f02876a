// Thermal emissivity of the sea surface in a list of directions.
//
// Over a wind-roughened sea the emissivity comes from tables over
// wavelength (3.5 to 13 micrometres), view angle and wind speed. Outside
// that wavelength range the caller falls back on the flat-sea emissivity of
// Kirchhoff's law, one minus the Fresnel reflection, for I and Q.
#pragma once

#include "foundation/farray.hpp"

namespace vrt {

// Filler of the rough-sea emissivities when the wavelength lies outside the
// tables (the single-precision -1e32).
inline constexpr double seaemis_outside_filler = -1.0000000331813535e32;

// Rough-sea emissivity at the n directions mu[0..n-1] (only |mu| matters)
// for the wavelength lambda_um (micrometres) and the wind speed (m/s).
// A wavelength below 3.5 or above 13 micrometres (or not a number) sets
// outside = 1 and every eps to the filler; otherwise outside = 0 and eps
// holds the emissivities. Views beyond 85 degrees take the 85-degree value.
// The look-up is local-quadratic in wavelength and in the secant of the
// view (across the gap from 4.1 to 8 micrometres as well) and linear in the
// wind between the tables of 0, 1, 3, 5, 10 and 15 m/s; winds are limited
// to 0-15 m/s. The tables come from a Cox-Munk facet model of the sea
// surface (sea_emissivity_model.hpp).
void cal_seaemis2(double lambda_um, double wind_speed, int n, const double* mu, double* eps,
                  int& outside);

// Flat-sea emissivity of I and Q at the n directions mu[0..n-1] for the
// water index n_re + i n_im: eps_i = 1 - R(1,1) and eps_q = -R(1,2) of the
// Fresnel reflection matrix at the angle arccos mu for mu >= 0, both 0 for
// mu < 0. A cosine above 1 in magnitude stops the run with
// "input to cal_seaemis_flat is not cosine".
void cal_seaemis_flat(double n_re, double n_im, int n, const double* mu, double* eps_i,
                      double* eps_q);

// Emissivity of the bottom of the solver's column (rtutility) at the n
// directions mu[0..n-1], i (1:n): over a sea the rough-sea law at the
// wavelength of the first layer and the wind, or, outside its tables, the
// flat-sea law with its polarised part q (1:n, flat_law); over land the
// surface emissivity of the run.
struct BottomEmissivity {
  FArray<double, 1> i{"surf_emis_arr"};
  FArray<double, 1> q{"surf_emis_qarr"};
  bool flat_law = false;
};
void bottom_emissivity(int n, const double* mu, BottomEmissivity& emis);

// Spectral albedo of whitecaps (a fraction) at the wavelength lambda_um in
// micrometres, from the 34-point table of whitecap_table.hpp: the first
// reflectance below the table, the last above it, a local quadratic inside;
// divided by 100. Never fails.
double whitecap_reflectance(double lambda_um);

}  // namespace vrt
