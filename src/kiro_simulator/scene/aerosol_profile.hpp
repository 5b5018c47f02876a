// Vertical profile of the two aerosol components.
//
// Each component forms a Gaussian layer around its centre height, falling to
// one half at half its width from the centre; with two components the upper
// one fills the layers above the mid-point of the two centres and the lower
// one those below, each within two widths of its centre. The amounts are
// scaled so that amount x extinction cross section (um2) summed over a
// component's layers is its optical depth at the reference band.
#pragma once

#include "foundation/farray.hpp"

namespace vrt {

// The run configuration the profile reads (input-file values).
struct AerosolLayering {
  double height_particle[2] = {0.0, 0.0};           // km, component 1 (upper), 2 (lower)
  double height_variance_particle[2] = {0.0, 0.0};  // km, widths
  double tau_ref[3] = {0.0, 0.0, 0.0};              // optical depths, element 0 unused
  double wv_kiro_ref = 0.0;                         // reference wavelength, nm
  int wv_seg_flag = 0;                              // band set of the run
};

// Fills aer_amount_layer(1..natm) and aer_type_layer(1..natm) for the layers
// between alt_lyra(1..natm+1) (km, top first), and cext_ref[1], cext_ref[2]
// with the components' extinction cross sections at the reference band,
// taken from cext_arsl_band(0:2, 1:nwv_band) of the particle-optics store.
// Prints one line per component.
void arsl_verp_init(const AerosolLayering& cfg, int natm, const double* alt_lyra,
                    const FArray<double, 2>& cext_arsl_band, double* aer_amount_layer,
                    int* aer_type_layer, double* cext_ref);

}  // namespace vrt
