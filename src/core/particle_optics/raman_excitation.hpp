// The in-water directions and the Raman phase matrix of the two-pass
// inelastic scheme.
//
// The band-loop ocean streams onto which the Raman source of the excitation
// runs is carried (xjomaininit), and the Fourier components m = 0, 1, 2 of
// the water Raman phase matrix between the ocean streams of an excitation
// run and from the refracted solar direction into them (pmaramancal), from
// a fixed expansion in generalized spherical functions up to order 2. The
// stores live in save_ocean_mod.
#pragma once

namespace vrt {

// Built-in expansion coefficients of the Raman phase matrix, orders 0..2.
inline constexpr double raman_betal[3] = {1.0, -0.1980907, 0.0};
inline constexpr double raman_alphal[3] = {0.0, 0.0, 1.7369154};
inline constexpr double raman_zetal[3] = {0.0, 0.0, -0.2169535};
inline constexpr double raman_deltal[3] = {-0.0326276, 0.4941307, -0.0579673};
inline constexpr double raman_gammal[3] = {0.0, 0.0, -0.8375312};
inline constexpr double raman_epsilonl[3] = {0.0, 0.0, 0.0};

// Index of refraction with which the band-loop ocean streams are built.
inline constexpr double xjo_main_index = 1.338;
// Minus the cosine of the critical angle of that index: the lower end of the
// in-water Gauss points.
inline constexpr double xjo_main_cone = -0.6643921835349654;

// With Raman scattering on, the atmosphere and ocean stream counts of the
// input (without the vertical streams) must be even, with the ocean count
// at least the atmosphere count; otherwise the run stops.
void check_raman_stream_counts(int na_in, int no_in);

// Creates save_ocean_mod::xjo_main with no_in + 2 ocean stream cosines
// from -1 to 1: the refracted images of the atmosphere streams (index
// 1.338, single-precision trigonometry) and Gauss points inside the cone of
// total reflection.
void xjomaininit(int na_in, int no_in);

// The ocean stream cosines (no + 2 of them) that the solver builds for the
// stream counts na, no and the water index n.
void raman_streams(int na, int no, double n, double* u);

// Creates and fills save_ocean_mod::pmoraman and spmoraman (and the streams
// they belong to, xjo_pmoraman) for the excitation wavelength lambda_ex
// (nm), the water temperature and salinity, the stream counts na and no
// (without the vertical streams) and the solar cosine mu0 (its magnitude).
// Must run outside a solver run: it makes and releases the recurrence tables
// of the generalized spherical functions itself.
void pmaramancal(double mu0, int na, int no, double lambda_ex, double temperature,
                 double salinity);

}  // namespace vrt
