/*
 * Computes the refractive index of sea water from a closed formula or a table lookup, chosen by
 * wavelength alone.
 */
#include "particle_optics/seawater_index.hpp"

#include "foundation/numutil.hpp"

namespace vrt {

double water_refractive_index(double wavelength, double temperature, double salinity, double& n) {
  const double L = wavelength;
  // Exactly 1100 nm still takes the formula; the table's first node only anchors interpolation
  // above it.
  if (L <= 1100.0) {
    const double T = temperature;
    const double S = salinity;
    n = 1.31405 + (1.779e-4 - 1.05e-6 * T + 1.6e-8 * (T * T)) * S - 2.02e-6 * (T * T) +
        (15.868 + 0.01155 * S - 0.00423 * T) / L - 4382.0 / (L * L) + 1.1455e6 / (L * L * L);
  } else {
    n = func_uvip3p(nwv_mrwater_lut, wv_mrwater_lut, mrwater_lut, L, 2);
  }
  return n;
}

}  // namespace vrt
