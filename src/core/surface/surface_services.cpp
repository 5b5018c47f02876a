#include "surface/surface_services.hpp"

#include <cmath>
#include <numbers>

#include "foundation/fatal.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "state/gsf_tables.hpp"
#include "state/rtutility.hpp"
#include "surface/rough_sea_matrices.hpp"

namespace vrt {

void xjsoallo(double mu0, int nummie) {
  using namespace rtutility;
  // The refracted beam of a rough sea spreads over a range of in-water
  // directions found from the facet slope distribution.
  if (flato == 0) {
    xjsoallo_rough(mu0, nummie);
    return;
  }

  // Snell's law for the direct beam entering the water.
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const double st = s0 / nwre;
  const double mu_t = -std::sqrt(1.0 - st * st);

  nquadso = 1;
  xjso.allocate(Dim(nquadso));
  wtso.allocate(Dim(nquadso));
  xjso(1) = mu_t;
  wtso(1) = 1.0;
  spmo.allocate_slots(water_layer_slots(), Dim(nquadso), Dim(nquado), Dim(nummie), Dim(0, maxmord));

  // The single direction carries the Fresnel transmission of the direct
  // beam, at the solar incidence angle formed as the grid set-up forms it, so
  // that every reader of this matrix sees the same transmitted beam.
  sfres_trana.allocate(Dim(nquadso), Dim(0, maxmord));
  const double theta0 = std::numbers::pi - std::acos(mu0);
  Matrix44 t0;
  frsnl_t2(nwre, nwim, theta0, t0);
  for (int m = 0; m <= maxmord; ++m) sfres_trana(1, m) = t0;
}

}  // namespace vrt
