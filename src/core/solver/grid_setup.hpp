// The grid phase of a solver call, step by step. vrt::grid_setup (vevoz.hpp)
// runs these in the order below; they are declared here so that each can be
// exercised on a scene state set up by hand.
#pragma once

#include "foundation/phase_matrix_truncation.hpp"
#include "solver/vevoz.hpp"

namespace vrt {

// Streams and weights of the atmosphere (xja, wta) and, with a water body,
// of the ocean (xjo, wto) with the coupling copies xjad2 and xjod2; for a
// flat sea the Fresnel matrices at the streams (frsnlar, frsnlat seen from
// the air, frsnlwr, frsnlwt seen from the water).
void streams_setup();

// The level grid of the whole column with the delta-M scaling of every
// layer: tau and tau_prsv on every level, the unscaled albedos, the scaled
// layer records, oitau and totaltau with their unscaled copies, the layers
// scaled by the truncated fractions ftrunc of their slots in the store. The
// arrays it writes must exist.
void atmos_ocean_config(const phase_matrix_truncation::CoefficientStore& store);

// Creates the level-grid arrays (tau, tau_prsv, lbdo_a_prsv, lbdo_o_prsv,
// coefaldw, coefalup, secant_thetal) and runs atmos_ocean_config.
void level_grid_setup(const phase_matrix_truncation::CoefficientStore& store);

// Half optical thicknesses and transmissions of the two-level steps along
// every stream, the reverse detector index of the atmosphere levels and the
// scaled optical depths of the detector levels.
void optical_depth_tables();

// Radiance, source and phase-matrix arrays and the coupling scratch
// vectors. The fields that accumulate over the orders of scattering (lspa,
// lspanm1, lspanm2, the detector irradiances lspairad..., and the water's
// lspo... and lspoirad...) start the orders at zero as created here; the
// stream components over the slots of the store.
void work_arrays_allo(const phase_matrix_truncation::CoefficientStore& store);

// The angular tables and phase-matrix components of the run and the
// surface matrices, in their fixed order, from the expansion coefficients
// of the store; mu0 the solar cosine.
void angular_surface_setup(const phase_matrix_truncation::CoefficientStore& store, double mu0);

// The direct-beam values of the boundary fluxes, and the direct-beam parts
// of the detector irradiances (engglarea after one reflection at the
// bottom, engglareo after transmission through the sea surface).
BoundaryFluxes direct_beam_fluxes(double mu0);

}  // namespace vrt
