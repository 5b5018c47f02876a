// Phase matrices and expansion coefficients of the layers.
//
// One row of the phase-matrix table phmx(slot, angle, column) (columns:
// angle in degrees, P11, P22, P33, P44, P12, P34) and one slot of the
// expansion-coefficient store per call: the Rayleigh matrix of a
// depolarisation ratio, the mixture of a particle matrix with Rayleigh
// scattering in proportion to their scattering optical depths, the matching
// mixture of expansion coefficients, the fixed Rayleigh coefficients, and
// the matrix of sea water from a Fournier-Forand particle phase function, a
// pure-water phase function and fixed polarisation ratios. Every P11 here
// averages to 1 over the sphere.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"

namespace vrt {

// The truncated and untruncated expansions of the aerosol components per
// band, as the particle-optics store holds them: ftrunc_arsl(1:2, 1:nband);
// the six series and coeffmie_arsl (1:2, 1:nband, 0:2000); numbetal(1:2).
struct AerosolExpansions {
  const FArray<double, 2>& ftrunc_arsl;
  const FArray<double, 3>& betal_arsl;
  const FArray<double, 3>& alphal_arsl;
  const FArray<double, 3>& zetal_arsl;
  const FArray<double, 3>& deltal_arsl;
  const FArray<double, 3>& gammal_arsl;
  const FArray<double, 3>& epsilonl_arsl;
  const FArray<double, 3>& coeffmie_arsl;
  const FArray<int, 1>& numbetal;
};

// The six Rayleigh elements of depolarisation ratio rho at cosine mu, in the
// table's order P11, P22, P33, P44, P12, P34.
void rayleigh_matrix(double rho, double mu, double* p);

// Writes the Rayleigh matrix of ratio rho into row `row` at its angles.
void rayphmxassign(FArray<double, 3>& phmx, const FArray<int, 1>& nscatang, int row, double rho);
// Mixes the Rayleigh matrix of ratio rho into row `row` with fraction f.
void phmxmixing(FArray<double, 3>& phmx, const FArray<int, 1>& nscatang, int row, double f,
                double rho);
// The same at the one angle k of the row.
void rayphmxassign_at(FArray<double, 3>& phmx, int row, int k, double rho);
void phmxmixing_at(FArray<double, 3>& phmx, int row, int k, double f, double rho);

// The fixed Rayleigh coefficients into slot `slot` of the store, orders
// 0..min(2, maxlord).
void raycoeffassign(phase_matrix_truncation::CoefficientStore& store, int slot, int maxlord);
// Coefficients of slot `slot` mixed from aerosol component w at band e and
// Rayleigh scattering with fraction f.
void coeffmixing(phase_matrix_truncation::CoefficientStore& store, int slot, int maxlord, int e,
                 int w, double f, const AerosolExpansions& aer);

// The Fournier-Forand backscattering fraction of slope parameter nu minus
// the target backscattering_fraction (the root function of the slope
// search).
double fnu(double nu, double backscattering_fraction);
// The slope parameter nu of the Fournier-Forand function with
// backscattering fraction bp (0 < bp < 0.5).
double fournier_forand_slope(double bp);
// The Fournier-Forand phase function (average 1) of slope nu at angle theta
// (radians).
double fournier_forand_phase(double nu, double theta);

// Phase matrix of sea water into row natm + i, from the particle
// backscattering ratio big_bp and the scattering coefficients bw (pure
// water) and bp (particles), per metre; chl is not used.
void hydrsl_phmx_assign(double chl, double big_bp, double bw, double bp, int natm,
                        FArray<double, 3>& phmx, const FArray<int, 1>& nscatang, int i);

}  // namespace vrt
