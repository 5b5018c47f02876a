// Views of the run state that the layer optics read: the profile levels, the
// gas absorption coefficients on the line-by-line grid and the layer
// boundaries. The state itself belongs to the atmosphere profile and the gas
// tables; the views only point at it, with its extents, so that the layer
// optics can be computed from any arrays of the same layout.
#pragma once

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

// Absorption coefficients (m-1) of every gas at every line-by-line point and
// profile level, point fastest: value(j, k) = array[(j - 1) + (k - 1) nwv]
// for point j = 1..nwv and level k = 1..npgrid, as the coefficient arrays of
// the run are stored. The O2 array includes the O2-O2 collision absorption.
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
};

}  // namespace vrt
