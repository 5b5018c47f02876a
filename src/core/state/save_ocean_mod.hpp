// Stores of the two-pass inelastic scheme of the ocean on the inelastic
// grid: 101 ocean levels from the sea surface (level 1) to the sea floor.
// The scene builder fills the optical depths and attenuation coefficients of
// the levels at the wavelength of each solver call; the Raman and
// fluorescence emissions at the current emission wavelength are filled from
// the excitation pre-pass before the call. The solver reads them to form the
// inelastic source of the water, and at the end of an excitation run it
// saves its underwater field into the stores of that run.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/records.hpp"

namespace save_ocean_mod {

using vrt::Array4;
using vrt::FArray;
using vrt::Matrix44;

// Number of levels of the inelastic grid.
inline constexpr int n_inelastic_levels = 101;

// Optical depth below the sea surface of every level (1:101), before delta-M
// scaling, increasing with depth; element 1 at the surface.
inline FArray<double, 1> tau_inelastic_agd("tau_inelastic_agd");
// Attenuation coefficient (absorption plus scattering, per metre) of the
// water at every level (1:101).
inline FArray<double, 1> ext_coeff_inelastic_em("ext_coeff_inelastic_em");
// Raman emission for every water stream, level and Fourier order
// (1:nquado, 1:101, 0:2).
inline FArray<Array4, 3> sourcefo_raman_agd("sourcefo_raman_agd");
// Isotropic chlorophyll and CDOM fluorescence emission per level (1:101).
inline FArray<double, 1> sourcefo_fluorescence_agd("sourcefo_fluorescence_agd");

// The underwater field of an excitation run, kept for the sources of later
// runs. Level k of these stores (k = 1..numtotaltauex) is the solver level
// FO + k - 1, FO the first level below the sea surface.
inline double oitau_ex = 0.0;           // unscaled optical depth of the sea surface
inline double irrad_sun_ex[4] = {0.0, 0.0, 0.0, 0.0};  // solar Stokes vector of the run
inline int numtotaltauex = 0;           // K, ocean levels of the run
inline FArray<double, 1> tau_inelastic_ex("tau_inelastic_ex");    // (1:K) unscaled, below the surface
inline FArray<double, 1> diirad_scalar_tgd("diirad_scalar_tgd");  // (1:K) scalar irradiance
inline FArray<double, 1> xjsomain("xjsomain");  // (1:1) refracted solar cosine (negative)
// The run's ocean stream cosines and their count, and the Raman source of
// the run per stream, level and Fourier order (1:nxjo_inelas, 1:K, 0:2).
inline int nxjo_inelas = 0;
inline FArray<double, 1> xjo_inelas("xjo_inelas");
inline FArray<Array4, 3> sourcefo_raman_tgd("sourcefo_raman_tgd");

// Raman phase matrix of the excitation wavelength, made before the
// excitation run: the expansion coefficients (orders 0..2) of beta, alpha,
// zeta, delta, gamma and epsilon; the Fourier components from in-water
// stream j into stream i, pmoraman (1:nq, 1:nq, 0:2), and from the refracted
// solar direction into stream i, spmoraman (1:1, 1:nq, 0:2); and the stream
// cosines the components were made for (1:nq), which the saving run checks
// against its own.
inline double wramanbetal[3] = {0.0, 0.0, 0.0};
inline double wramanalphal[3] = {0.0, 0.0, 0.0};
inline double wramanzetal[3] = {0.0, 0.0, 0.0};
inline double wramandeltal[3] = {0.0, 0.0, 0.0};
inline double wramangammal[3] = {0.0, 0.0, 0.0};
inline double wramanepsilonl[3] = {0.0, 0.0, 0.0};
inline FArray<Matrix44, 3> pmoraman("pmoraman");
inline FArray<Matrix44, 3> spmoraman("spmoraman");
inline FArray<double, 1> xjo_pmoraman("xjo_pmoraman");

// Largest distance between a stream of the Raman phase matrix and the
// solver's stream of the same index for the two to be taken as one.
inline constexpr double raman_stream_tolerance = 1e-9;

// ---------------------------------------------------------------------------
// The look-up stores on the 101 levels, filled after every excitation run,
// and the sources at the current emission wavelength.

// Stream counts and expansion order of the excitation runs.
inline constexpr int nquada_inelas = 12;
inline constexpr int nquado_inelas = 24;
inline constexpr int maxlord_inelas = 12;

// Bottom depth (m) and the depths of the 101 levels (0:100).
inline double water_depth_max = 0.0;
inline FArray<double, 1> water_depth("water_depth");
// Chlorophyll at every level (1:101), -999 where no ocean pass reached.
inline FArray<double, 1> chla_vertical_profile("chla_vertical_profile");
// CDOM and phytoplankton absorption per excitation wavelength and level
// (1:nflrscgrid, 1:101).
inline FArray<double, 2> absorb_coeff_cdom_ex("absorb_coeff_cdom_ex");
inline FArray<double, 2> absorb_coeff_chla_ex("absorb_coeff_chla_ex");
// The last Raman scattering coefficient computed (written only).
inline double scatt_coeff_raman_ex = 0.0;
// Scalar irradiance per excitation wavelength and level (1:nflrscgrid,
// 1:101), W m-2 um-1.
inline FArray<double, 2> diirad_scalar_agd("diirad_scalar_agd");
// Raman source per excitation wavelength, band-loop ocean stream, level and
// Fourier order (1:nflrscgrid, 1:nso, 1:101, 0:2).
inline FArray<Array4, 4> sourcefo_raman_agd_lut("sourcefo_raman_agd_lut");
// Scalar PAR (umol photons m-2 s-1) and chlorophyll fluorescence quantum
// yield at every level (1:101).
inline FArray<double, 1> ipar_scalar("ipar_scalar");
inline FArray<double, 1> quantum_yield_chla_profile("quantum_yield_chla_profile");
// Ocean stream cosines of the band-loop runs (1:nso), from -1 to 1.
inline FArray<double, 1> xjo_main("xjo_main");

// Relative weight of the refracted direct beam in the stored scalar
// irradiance: both the diffuse and the direct part are true scalar
// irradiances (W m-2 um-1 for a solar input in those units).
inline constexpr double scalar_irradiance_direct_factor = 1.0;

// The ocean depths and the solar input of the excitation run; creates
// tau_inelastic_ex (its release is the run driver's).
void tau_ex_allo();

// The Raman source of the excitation run (Fourier orders 0..2) at the run's
// ocean streams and levels, from the summed water field and the Raman phase
// matrix of the run (diffuse light) and from the refracted direct beam.
// Creates xjo_inelas and sourcefo_raman_tgd. The Raman matrix must have been
// made for the run's ocean streams; otherwise the run stops.
void save_ocean_rad(double mu0);

// The scalar irradiance of the excitation run at each of its ocean levels:
// 2 pi times the weighted sum of the Fourier-order-0 intensities over all
// ocean streams (diffuse light) plus the refracted direct beam, whose scalar
// irradiance is its flux through a surface normal to it. Creates
// diirad_scalar_tgd.
void save_ocean_scalar_irrad(double mu0);

// Releases every store that exists and clears the scalars (for tests,
// between fixtures).
void reset();

}  // namespace save_ocean_mod
