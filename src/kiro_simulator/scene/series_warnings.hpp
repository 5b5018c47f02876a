// Checks of the water's truncated phase functions against the streams a
// solver run will use them on, and the WARNING lines of a band.
//
// Two things make the light of a turbid water depend on the stream counts.
// The truncated series of order L (the atmosphere streams) may miss the
// backscattering fraction of its table. And the ocean streams integrate the
// series only approximately: with 12 atmosphere streams and 16 ocean
// streams, for instance, five refracted streams span the cone of the
// refracted sky and only two the cone of total internal reflection, and the
// discrete scattering of an order-12 series then gains (or loses) a per
// cent or more of the light at every event. In clear water the light is scattered a
// few times and that error stays small; in a turbid water of scaled
// single-scattering albedo 0.98 the light is scattered some fifty times and
// the same error grows into tens of per cent.
#pragma once

#include <string>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/records.hpp"
#include "particle_setup/phase_truncation.hpp"

namespace vrt {

// What the scene assembly records of the ocean slots it truncates: the band
// of the scene and, per truncated ocean phase matrix, its slot and the
// check of its series.
struct OceanSeriesRecord {
  int band = 0;
  std::vector<int> slot;
  std::vector<particle_setup::SeriesCheck> check;
  void clear() {
    band = 0;
    slot.clear();
    check.clear();
  }
};
OceanSeriesRecord& ocean_series_record();

// The light scattered per event by a phase function of Legendre series
// beta(0..L) (beta(0) = 1) on the streams x, w (1:n, both hemispheres, each
// weighing 1): the largest eigenvalue of the discrete azimuth-averaged
// scattering, M(i, j) = w(j)/2 sum_l beta(l) P_l(x(i)) P_l(x(j)) over the
// streams of non-zero weight. The exact integral gives 1: a phase function
// conserves the light it scatters. It is the rate at which the field of
// many scatterings grows per event, the mode that dominates in a deep,
// bright water.
double discrete_scattering_eigenvalue(const double* beta, int L, const FArray<double, 1>& x,
                                      const FArray<double, 1>& w);

// The relative error of the light of all orders of scattering that the
// streams x, w give a medium of scaled single-scattering albedo a (below 1)
// whose phase function has the series beta(0..L), for light first
// scattered out of the direction of cosine mu_t (the refracted sun): the
// energy the streams carry, summed over the orders, w^T (I - a M)^-1 u1
// with u1(i) = 1/2 sum_l beta(l) P_l(x(i)) P_l(mu_t) and M as above, over
// its exact value 1 / (1 - a), minus 1. Infinite when a times the discrete
// rate reaches 1: the orders then grow without bound.
double scattering_error_on_streams(const double* beta, int L, const FArray<double, 1>& x,
                                   const FArray<double, 1>& w, double albedo, double mu_t);

// Largest error of the water's scattering on the ocean streams before the
// log warns.
inline constexpr double stream_error_tolerance = 0.02;

// The WARNING lines of the water of the last scene assembled (sosi, the
// phase-matrix table, natm atmosphere and nocean ocean layers, the store's
// series of order maxlord) for a solver run with nquada atmosphere and
// nquado ocean streams under a sun of cosine mu0, each line opening with
// " WARNING: " and the run's name (the simulated band and its k point,
// "BAND 605.00 NM, K POINT 605.20 NM"): one when an ocean slot's series misses its table's
// backscattering fraction by more than the tolerance (the slot that misses
// most, and the atmosphere stream count, the expansion order, that holds
// it); one when the ocean streams put the error of a layer's scattering of
// the refracted sun (scattering_error_on_streams at the layer's scaled
// albedo) above stream_error_tolerance (the layer where it is largest, and
// the ocean stream count that brings every layer within 1 %; more ocean
// streams add only cosines inside the cone of total internal reflection, so
// under too few atmosphere streams none may). None for land, or a column
// without water.
std::vector<std::string> ocean_series_warnings(const RecordTable& sosi,
                                               const FArray<int, 1>& nscatang,
                                               const FArray<double, 3>& phmx, int natm, int nocean,
                                               int nquada, int nquado, int maxlord, double mu0,
                                               const std::string& run_name);

}  // namespace vrt
