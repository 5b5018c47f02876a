// Two-facet interactions at the rough sea surface.
//
// Light that leaves one facet close to the horizontal can meet a second facet
// before it escapes: reflected twice, or refracted and then reflected. Each
// kernel here composes two single-facet kernels (rough_sea.hpp) over a window
// of intermediate directions, 40 Gauss cosines on [-0.4, 0.4] times 40 Gauss
// azimuth offsets on [-pi/6, pi/6] about the incident azimuth:
//
//   K_ds(i -> j) = (1 / pi) sum_a sum_b u_a v_b K2(b -> j) K1(i -> b),
//
// with the second kernel on the left, which with the normalisation of the
// single-facet kernels is the composition of the two interactions integrated
// over the intermediate directions. The result is written whole, in the same
// normalisation and sign pattern as the single-facet kernels.
#pragma once

#include "foundation/records.hpp"

namespace vrt {

// Reflection followed by a second reflection, both with the index n_re + i n_im.
void brdm_ds_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                   double n_im, Matrix44& k_ds);

// Transmission from air into water (water index rtutility::nwre, nwim)
// followed by a reflection with the index n_re + i n_im.
void btdm_ds_at_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                      double n_im, Matrix44& k_ds);

// Transmission from water into air (Fresnel index n_re + i n_im) followed by
// a reflection in the air with the water index rtutility::nwre, nwim.
void btdm_ds_ot_ocean(double mu_i, double phi_i, double mu_j, double phi_j, double n_re,
                      double n_im, Matrix44& k_ds);

// The families of interface matrices that take the two-facet term.
enum class DoubleInteraction {
  reflection,            // brdm_ds_ocean
  air_to_water,          // btdm_ds_at_ocean
  water_to_air,          // btdm_ds_ot_ocean
};

// Incident cosines of smaller magnitude than cos 50 degrees take the
// two-facet term.
inline constexpr double double_interaction_mu_limit = 0.6427876096865394;

// True when rtutility::oc_if_ds is set and |mu_in| < cos 50 degrees.
bool double_interaction_applies(double mu_in);

// When rtutility::oc_if_ds is set and |mu_in| < cos 50 degrees, adds the
// two-facet kernel of the given kind for the pair (mu_in, 0) -> (mu_out, phi)
// to k, all sixteen elements; otherwise leaves k as it is.
void add_double_interaction(DoubleInteraction kind, double mu_in, double mu_out, double phi,
                            double n_re, double n_im, Matrix44& k);

}  // namespace vrt
