/*
 * Turns gas absorption coefficients, tabulated by line-by-line point and profile level, into
 * optical depths of the layers of a separate altitude grid. The layer bottoms are first located in
 * the profile; at each spectral point the coefficients are then summed into a column from the
 * profile top down, read at those bottoms and differenced. The located bottoms do not depend on
 * the spectral point, so one set serves every gas and point on the same grids. Monochromatic calls
 * fill the total and six gases, while the band call averages transmittance and gives the total
 * alone.
 */
#include "scene/gas_layers.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"

namespace vrt {

namespace {

// A profile of a thin atmosphere may end below the top of the layer grid;
// the layers above its top level hold no gas (layer_boundaries).
void check_top(const char* who, const double* /*alt_lyra*/, int npgrid,
               const double* /*z_field*/) {
  if (npgrid < 2)
    fatal_stop(std::string(who) + ": THE PROFILE HAS" + free_format(static_cast<long>(npgrid)) +
               " LEVELS, AT LEAST 2 ARE NEEDED");
}

}  // namespace

// Gives 1 only when the layer grid starts above the profile and z lies above the profile's second
// level, otherwise 2. With a profile top at 50 km, a second level at 45 km and a grid top at 100
// km, z = 47 gives 1 and z = 45 gives 2.
int column_degree(const double* alt_lyra, const double* z_field, int npgrid, double z) {
  const bool thin = alt_lyra[0] > z_field[0];
  return thin && npgrid >= 2 && z > z_field[1] ? 1 : 2;
}

// Returns a 1-based index, so callers read wv[j - 1]. The full scan needs no ordering of wv but at
// least one point, and the strict comparison leaves a tie with the lower index: 500.5 between 500
// and 501 picks 500.
int nearest_lbl_point(int nwv, const double* wv, double wavelength_nm) {
  int best = 1;
  double dmin = std::abs(wavelength_nm - wv[0]);
  for (int j = 2; j <= nwv; ++j) {
    const double d = std::abs(wavelength_nm - wv[j - 1]);
    if (d < dmin) {
      dmin = d;
      best = j;
    }
  }
  return best;
}

LayerBoundaries layer_boundaries(int npgrid, const double* z_field, int nlayer,
                                 const double* alt_lyra) {
  LayerBoundaries bottoms;
  bottoms.reserve(static_cast<std::size_t>(nlayer));
  // Above the profile's top level there is no gas: a boundary there has
  // the column of the top level, none.
  for (int i = 0; i < nlayer; ++i) {
    // Element i is the bottom of layer i; the grid top alt_lyra[0] gets no entry.
    const double z = std::min(alt_lyra[i + 1], z_field[0]);
    bottoms.emplace_back(npgrid, z_field, z, column_degree(alt_lyra, z_field, npgrid, z));
  }
  return bottoms;
}

void gas_layer_depths(const GasCoefficients& g, const double* coefficient, int j, int npgrid,
                      const double* z_field, const LayerBoundaries& bottoms, double* depth) {
  // Point j counts along the wavelength grid, while the coefficient arrays are indexed by the row
  // kept for it; a row below 1 means none is kept.
  const int r = g.row_of(j);
  if (r < 1)
    fatal_stop("GAS_LAYER_DEPTHS: NO ABSORPTION COEFFICIENTS KEPT AT LINE-BY-LINE POINT" +
               free_format(static_cast<long>(j)) + " (" + fmt_f(g.wv[j - 1], 9, 2) + " NM)");
  std::vector<double> c(static_cast<std::size_t>(npgrid), 0.0);
  const std::size_t stride = g.stride();
  const std::size_t j0 = static_cast<std::size_t>(r - 1);
  for (int k = 1; k < npgrid; ++k) {
    const double upper = coefficient[j0 + static_cast<std::size_t>(k - 1) * stride];
    const double lower = coefficient[j0 + static_cast<std::size_t>(k) * stride];
    // Trapezoid rule downwards from c[0] = 0, with 1000 turning km into m. Coefficients 1e-5 and
    // 3e-5 at 10 and 8 km add 1000 * 2 * 0.5 * 4e-5 = 0.04.
    c[static_cast<std::size_t>(k)] = c[static_cast<std::size_t>(k - 1)] +
                                     1000.0 * (z_field[k - 1] - z_field[k]) * 0.5 * (upper + lower);
  }
  double previous = 0.0;
  for (std::size_t i = 0; i < bottoms.size(); ++i) {
    const double bottom = bottoms[i].value(c.data());
    // The first layer takes the whole column above its bottom, including gas of a profile that
    // reaches higher than the grid. Columns 0.1, 0.25 and 0.45 give depths 0.1, 0.15 and 0.2.
    depth[i] = i == 0 ? bottom : bottom - previous;
    previous = bottom;
  }
}

void tau_tg_init(int gas_abs, int nlayer, double wavelength_nm, const double* alt_lyra,
                 int npgrid, const double* z_field, const GasCoefficients& g, double* tau_total,
                 double* tau_h2o, double* tau_co2, double* tau_ch4, double* tau_o2,
                 double* tau_o3, double* tau_no2) {
  // The order must match that of coeff below, since the loop pairs outputs and coefficients by
  // position.
  double* const out[7] = {tau_total, tau_h2o, tau_co2, tau_ch4, tau_o2, tau_o3, tau_no2};
  if (gas_abs == 0) {
    for (double* o : out)
      for (int i = 0; i < nlayer; ++i) o[i] = 0.0;
    return;
  }
  check_top("TAU_TG_INIT", alt_lyra, npgrid, z_field);
  const int j = nearest_lbl_point(g.nwv, g.wv, wavelength_nm);
  const LayerBoundaries bottoms = layer_boundaries(npgrid, z_field, nlayer, alt_lyra);
  const double* const coeff[7] = {g.total, g.h2o, g.co2, g.ch4, g.o2, g.o3, g.no2};
  for (int s = 0; s < 7; ++s) gas_layer_depths(g, coeff[s], j, npgrid, z_field, bottoms, out[s]);
}

// Builds the boundaries for this one call and passes them on. With absorption off an empty set is
// enough, because the other overload zeroes the outputs before it checks the count.
void tau_tg_init_point(int gas_abs, int nlayer, int j, const double* alt_lyra, int npgrid,
                       const double* z_field, const GasCoefficients& g, double* tau_total,
                       double* tau_h2o, double* tau_co2, double* tau_ch4, double* tau_o2,
                       double* tau_o3, double* tau_no2) {
  const LayerBoundaries bottoms =
      gas_abs == 0 ? LayerBoundaries{} : layer_boundaries(npgrid, z_field, nlayer, alt_lyra);
  tau_tg_init_point(gas_abs, nlayer, j, alt_lyra, npgrid, z_field, bottoms, g, tau_total, tau_h2o,
                    tau_co2, tau_ch4, tau_o2, tau_o3, tau_no2);
}

// For callers that go through many points on the same grids: bottoms must come from the same
// alt_lyra, z_field and npgrid, of which only the layer count is checked here.
void tau_tg_init_point(int gas_abs, int nlayer, int j, const double* alt_lyra, int npgrid,
                       const double* z_field, const LayerBoundaries& bottoms,
                       const GasCoefficients& g, double* tau_total, double* tau_h2o,
                       double* tau_co2, double* tau_ch4, double* tau_o2, double* tau_o3,
                       double* tau_no2) {
  double* const out[7] = {tau_total, tau_h2o, tau_co2, tau_ch4, tau_o2, tau_o3, tau_no2};
  if (gas_abs == 0) {
    for (double* o : out)
      for (int i = 0; i < nlayer; ++i) o[i] = 0.0;
    return;
  }
  if (j < 1 || j > g.nwv)
    fatal_stop("TAU_TG_INIT: LINE-BY-LINE POINT" + free_format(static_cast<long>(j)) +
               " OUTSIDE 1 TO" + free_format(static_cast<long>(g.nwv)));
  check_top("TAU_TG_INIT", alt_lyra, npgrid, z_field);
  if (bottoms.size() != static_cast<std::size_t>(nlayer))
    fatal_stop("TAU_TG_INIT: THE LAYER BOUNDARIES WERE PREPARED FOR" +
               free_format(static_cast<long>(bottoms.size())) + " LAYERS, NOT" +
               free_format(static_cast<long>(nlayer)));
  const double* const coeff[7] = {g.total, g.h2o, g.co2, g.ch4, g.o2, g.o3, g.no2};
  for (int s = 0; s < 7; ++s) gas_layer_depths(g, coeff[s], j, npgrid, z_field, bottoms, out[s]);
}

// Both ends snap to the nearest tabulated point, so the range can be slightly wider or narrower
// than asked. On a 1 nm grid, 500 nm with a width of 10 nm gives the points at 495 and 505 nm.
PointRange excitation_band_points(int nwv, const double* wv, double wavelength_nm,
                                  double band_width_nm) {
  const double h = 0.5 * band_width_nm;
  return {nearest_lbl_point(nwv, wv, wavelength_nm - h),
          nearest_lbl_point(nwv, wv, wavelength_nm + h)};
}

void tau_tg_init_inelastic(int gas_abs, int nlayer, double wavelength_nm, double band_width_nm,
                           const double* alt_lyra, int npgrid, const double* z_field,
                           const GasCoefficients& g, double* tau_total) {
  if (gas_abs == 0) {
    for (int i = 0; i < nlayer; ++i) tau_total[i] = 0.0;
    return;
  }
  const PointRange band = excitation_band_points(g.nwv, g.wv, wavelength_nm, band_width_nm);
  const int jlo = band.first, jhi = band.last;
  // A band that falls on a single point has zero width, and the mean below would divide by it.
  if (jlo >= jhi) {
    std::cout << free_format(g.wv[0]) << free_format(g.wv[g.nwv - 1])
              << free_format(wavelength_nm) << free_format(band_width_nm) << '\n'
              << std::flush;
    fatal_stop("CHECK WV AND WAVELENGTH_NANOMETER AND DELTALAMBDAEXFLRSC");
  }
  check_top("TAU_TG_INIT_INELASTIC", alt_lyra, npgrid, z_field);
  // The points of one layer lie next to each other, so that trapzoid can integrate each layer as a
  // plain array.
  const int np = jhi - jlo + 1;
  // Transmittance of every layer at every point of the band.
  std::vector<double> trans(static_cast<std::size_t>(np) * static_cast<std::size_t>(nlayer), 0.0);
  std::vector<double> depth(static_cast<std::size_t>(nlayer), 0.0);
  const LayerBoundaries bottoms = layer_boundaries(npgrid, z_field, nlayer, alt_lyra);
  for (int j = jlo; j <= jhi; ++j) {
    gas_layer_depths(g, g.total, j, npgrid, z_field, bottoms, depth.data());
    for (int i = 0; i < nlayer; ++i)
      trans[static_cast<std::size_t>(i) * static_cast<std::size_t>(np) +
            static_cast<std::size_t>(j - jlo)] = std::exp(-depth[static_cast<std::size_t>(i)]);
  }
  const double* wband = g.wv + (jlo - 1);
  // The distance between the points actually used, not band_width_nm; this way a transmittance of
  // 1 throughout averages to 1 and gives zero depth.
  const double width = g.wv[jhi - 1] - g.wv[jlo - 1];
  for (int i = 0; i < nlayer; ++i) {
    const double mean =
        trapzoid(np, wband, trans.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(np)) /
        width;
    // The depth that reproduces the band's mean transmittance, which differs from the mean depth:
    // two points with transmittances 1 and 0.5 average to 0.75, a depth of 0.288, where their
    // depths average to 0.347.
    tau_total[i] = -std::log(mean);
  }
}

}  // namespace vrt
