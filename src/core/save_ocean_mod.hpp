// Stores of the two-pass inelastic scheme of the ocean on the inelastic
// grid: 101 ocean levels from the sea surface (level 1) to the sea floor.
// The scene builder fills the optical depths and attenuation coefficients of
// the levels at the wavelength of each solver call; the Raman and
// fluorescence emissions at the current emission wavelength are filled from
// the excitation pre-pass before the call. The solver reads them to form the
// inelastic source of the water.
#pragma once

#include "farray.hpp"
#include "records.hpp"

namespace save_ocean_mod {

using vrt::Array4;
using vrt::FArray;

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

// Releases every store that exists (for tests, between fixtures).
void reset();

}  // namespace save_ocean_mod
