// Vertical profile of the two aerosol components.
//
// Each component forms a Gaussian layer around its centre height, falling to
// one half at half its width from the centre; with two components the upper
// one fills the layers above the mid-point of the two centres and the lower
// one those below, each within two widths of its centre. The amounts are
// scaled so that amount x extinction cross section (um2) summed over a
// component's layers is its optical depth at the reference band.
//
// A layer of the grid takes a component where the Gaussian at the layer's
// mid-height is large enough. A component thinner than the grid resolves (a
// width of 50 m between boundaries 250 m apart) may have its mid-heights
// all far out in its tails and so find no layer: its optical depth then
// goes to the layers that hold it, each by the share of the component's
// profile (within its two widths) that lies between the layer's
// boundaries, and keeps its value. A component with an optical depth that
// no free layer of the atmosphere holds (all of it below the ground or
// above the top of the atmosphere, or only in the layers of the other
// component) is refused: its optical depth would be lost.
#pragma once

#include <string>

#include "foundation/farray.hpp"

namespace vrt {

struct InstrumentBands;

// The run configuration the profile reads (input-file values).
struct AerosolLayering {
  double height_particle[2] = {0.0, 0.0};           // km, component 1 (upper), 2 (lower)
  double height_variance_particle[2] = {0.0, 0.0};  // km, widths
  double tau_ref[3] = {0.0, 0.0, 0.0};              // optical depths, element 0 unused
  double wv_kiro_ref = 0.0;                         // reference wavelength, nm
  int wv_seg_flag = 0;                              // band set of the run
  // The aerosol optics file of each component (elements 1, 2; empty with
  // the built-in model), named by the stops on its cross sections.
  std::string component_file[3];
};

// How the layers of each component (elements 1, 2) were found.
struct AerosolPlacement {
  enum class How {
    none,        // no layer: the component has no optical depth
    sampled,     // by the Gaussian at the layers' mid-heights
    integrated,  // narrower than the grid: by the share of each layer
  };
  How how[3] = {How::none, How::none, How::none};
  // For an integrated component, the top and bottom (km) of its layers.
  double top[3] = {0.0, 0.0, 0.0}, bottom[3] = {0.0, 0.0, 0.0};
  // A component with an optical depth that no layer holds (0: none), and
  // what keeps it out ("lies wholly above the top of the atmosphere (100
  // km)").
  int unheld = 0;
  std::string why;
};

// The components and amounts of the layers between alt_lyra(1..natm+1) (km,
// top first) before their scaling to the optical depths (steps 1 to 3 of
// the profile, the amounts times the layer thickness), with the layers of a
// component narrower than the grid found by their shares. Fills amount and
// type (natm each) and tells how.
AerosolPlacement aerosol_layer_shapes(const AerosolLayering& cfg, int natm, const double* alt_lyra,
                                      double* aer_amount_layer, int* aer_type_layer);

// Fills aer_amount_layer(1..natm) and aer_type_layer(1..natm) for the layers
// between alt_lyra(1..natm+1) (km, top first), and cext_ref[1], cext_ref[2]
// with the components' extinction cross sections at the reference band,
// taken from cext_arsl_band(0:2, 1:nwv_band) of the particle-optics store
// at the instrument band of bands nearest the reference wavelength.
// Prints one line per component, and a notice for a component placed by
// its shares. A component that no layer holds stops the run.
void arsl_verp_init(const AerosolLayering& cfg, const InstrumentBands& bands, int natm,
                    const double* alt_lyra, const FArray<double, 2>& cext_arsl_band, double* aer_amount_layer,
                    int* aer_type_layer, double* cext_ref);

}  // namespace vrt
