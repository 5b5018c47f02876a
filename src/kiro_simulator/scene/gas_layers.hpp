// Gas absorption optical depth of the atmosphere layers.
//
// The absorption coefficients of every gas are held per line-by-line
// wavelength and profile level. At one line-by-line point the coefficient is
// integrated in altitude by the trapezoid rule from the top of the profile
// down, read off at the layer boundaries by local quadratics in altitude and
// differenced; the top layer also holds the absorption above the first
// boundary. For an excitation band of the inelastic pre-pass the layer
// transmittance is averaged over the band and turned back into a depth.
#pragma once

#include <vector>

#include "foundation/numutil.hpp"
#include "scene/layer_optics_inputs.hpp"

namespace vrt {

// The first line-by-line point of wv(1..nwv) nearest the wavelength (nm);
// on equal distances the lower index.
int nearest_lbl_point(int nwv, const double* wv, double wavelength_nm);

// The readout of a profile of npgrid levels at altitudes z_field at the
// layer bottoms alt_lyra(2..nlayer+1): one local quadratic in altitude per
// boundary, its altitude parts formed once for every point and gas.
// The degree of the interpolation of a column (from the top of the profile
// down) at the altitude z of a layer boundary: 2 (the quadratic through the
// levels around it), but in the profile's first interval of a thin
// atmosphere, whose top lies below the top of the layer grid, 1: there the
// column grows by orders of magnitude from the top level, to which a
// quadratic through the next two levels would give a negative column.
int column_degree(const double* alt_lyra, const double* z_field, int npgrid, double z);

using LayerBoundaries = std::vector<PreparedInterpolation>;
LayerBoundaries layer_boundaries(int npgrid, const double* z_field, int nlayer,
                                 const double* alt_lyra);

// Layer depths depth(1..nlayer) of one coefficient array at point j, the
// column integral read off at the layer boundaries.
void gas_layer_depths(const GasCoefficients& g, const double* coefficient, int j, int npgrid,
                      const double* z_field, const LayerBoundaries& bottoms, double* depth);

// Layer absorption optical depths at the line-by-line point nearest the
// wavelength (nm): all gases together, then H2O, CO2, CH4, O2 (with O2-O2),
// O3 and NO2, each (1..nlayer), top first. With gas_abs 0 all are zero.
void tau_tg_init(int gas_abs, int nlayer, double wavelength_nm, const double* alt_lyra,
                 int npgrid, const double* z_field, const GasCoefficients& g, double* tau_total,
                 double* tau_h2o, double* tau_co2, double* tau_ch4, double* tau_o2,
                 double* tau_o3, double* tau_no2);

// The same at line-by-line point j itself (1..nwv), for callers that walk the
// grid: the nearest point of wv(j) is j, or the first point of equal
// wavelength (the grid's overlap), whose coefficients are the same.
void tau_tg_init_point(int gas_abs, int nlayer, int j, const double* alt_lyra, int npgrid,
                       const double* z_field, const GasCoefficients& g, double* tau_total,
                       double* tau_h2o, double* tau_co2, double* tau_ch4, double* tau_o2,
                       double* tau_o3, double* tau_no2);

// The same with the layer boundaries' readout prepared by the caller, who
// walks many points of one column.
void tau_tg_init_point(int gas_abs, int nlayer, int j, const double* alt_lyra, int npgrid,
                       const double* z_field, const LayerBoundaries& bottoms,
                       const GasCoefficients& g, double* tau_total, double* tau_h2o,
                       double* tau_co2, double* tau_ch4, double* tau_o2, double* tau_o3,
                       double* tau_no2);

// The line-by-line points first..last of the excitation band of width
// band_width_nm centred on the wavelength (nm): those nearest its edges.
struct PointRange {
  int first = 0, last = 0;
};
PointRange excitation_band_points(int nwv, const double* wv, double wavelength_nm,
                                  double band_width_nm);

// Band-effective total absorption depth of the layers over the excitation
// band of width band_width_nm centred on the wavelength (nm): -ln of the
// mean layer transmittance over the band's line-by-line points.
void tau_tg_init_inelastic(int gas_abs, int nlayer, double wavelength_nm, double band_width_nm,
                           const double* alt_lyra, int npgrid, const double* z_field,
                           const GasCoefficients& g, double* tau_total);

}  // namespace vrt
