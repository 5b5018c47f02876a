// Views of the run state that the layer optics read: the profile levels, the
// gas absorption coefficients on the line-by-line grid and the layer
// boundaries. The state itself belongs to the atmosphere profile and the gas
// tables; the views only point at it, with its extents, so that the layer
// optics can be computed from any arrays of the same layout.
#pragma once

#include <cstddef>

namespace vrt {

// The profile levels, top first, surface last (npgrid of them): altitude
// above the surface (km), pressure (Pa), temperature (K), air number density
// (m-3), CO2 and H2O mole fractions.
struct ProfileLevels {
  int npgrid = 0;
  const double* z_field = nullptr;
  const double* p_grid = nullptr;
  const double* tem_field = nullptr;
  const double* numden_total_field = nullptr;
  const double* vmr_co2_field = nullptr;
  const double* vmr_h2o_field = nullptr;
};

// Absorption coefficients (m-1) of every gas at line-by-line points and
// profile levels, point fastest: value(j, k) = array[(r - 1) + (k - 1) nrow]
// for point j = 1..nwv at row r = row[j - 1] and level k = 1..npgrid, as the
// coefficient arrays of the run are stored (a row only for the points the
// run reads; row 0 marks a point without one). Without a row map every point
// has its own row, r = j and nrow = nwv. The O2 array includes the O2-O2
// collision absorption.
struct GasCoefficients {
  int nwv = 0;
  const double* wv = nullptr;  // (nwv) line-by-line wavelengths, nm
  const double* total = nullptr;
  const double* h2o = nullptr;
  const double* co2 = nullptr;
  const double* ch4 = nullptr;
  const double* o2 = nullptr;
  const double* o3 = nullptr;
  const double* no2 = nullptr;
  const int* row = nullptr;  // (nwv) row of each point, 0 when it has none
  int nrow = 0;              // rows of the arrays with a row map

  // The row of point j (1..nwv), 0 when it has none.
  int row_of(int j) const { return row != nullptr ? row[j - 1] : j; }
  // Elements from one level to the next.
  std::size_t stride() const { return static_cast<std::size_t>(row != nullptr ? nrow : nwv); }
};

}  // namespace vrt
