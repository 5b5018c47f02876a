#include "solver/call_size.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "foundation/records.hpp"
#include "surface/rough_sea.hpp"

namespace vrt {

double sublayer_quotient(double t, double tbot, double base, double d3, double d6) {
  const double limit = tbot > 6.0 ? d6 : (tbot > 3.0 ? d3 : base);
  const double d = std::min(t / 2.0, limit);
  return t / d;
}

CallSize solver_call_size(const SolverCall& call) {
  CallSize s;
  if (call.sosi == nullptr || call.nrec <= 0) return s;
  const double d3 = std::max({call.deltataua, 0.05, call.deltatauo});
  const double d6 = std::max({call.deltataua, 0.1, call.deltatauo});
  auto value = [&](int row, int column) {
    return call.sosi[static_cast<long>(column - 1) * call.nrec + (row - 1)];
  };
  // The level counter of the grid set-up: 1 at the top, each layer's
  // sub-layers (rounded, even), one more for the two sides of the sea
  // surface.
  double level = 1.0, t_run = 0.0, first_water_level = 0.0, wind = 0.0;
  bool water = false;
  std::set<int> air, sea;
  for (int i = 1; i <= call.nrec; ++i) {
    const double c = value(i, 1);
    if (!std::isfinite(c)) continue;
    const int code = static_cast<int>(c);
    if (code >= 1) {
      const double t = value(i, 2);
      if (!(t > 0.0) || !std::isfinite(t)) continue;  // the set-up refuses it
      t_run += t;
      double n = std::round(sublayer_quotient(t, t_run, water ? call.deltatauo : call.deltataua,
                                              d3, d6));
      if (std::fmod(n, 2.0) != 0.0) n += 1.0;
      level += n;
      if (water) {
        sea.insert(code);
        s.water_optical_depth += t;
      } else {
        air.insert(code);
        s.air_levels = level;
      }
    } else if (code == rowcode::air_sea_interface) {
      wind = value(i, 2);
      level += 1.0;
      first_water_level = level;
      water = true;
    }
  }
  if (water && level >= first_water_level) s.water_levels = level - first_water_level + 1.0;
  s.air_slots = static_cast<int>(air.size());
  s.water_slots = static_cast<int>(sea.size());
  const double orders = std::max(call.maxmord, 0) + 1.0;
  const double na = call.nquada, no = water ? call.nquado : 0.0;
  constexpr double field = sizeof(Array4), component = sizeof(Matrix44);
  // The atmosphere's five fields (the sums, the current order, its source,
  // the two kept orders) and the water's six (those and the first order's
  // transmitted beam).
  // With them, the optical-depth step tables of the streams (four values
  // per stream and level).
  s.air_field_bytes = 5.0 * na * s.air_levels * orders * field + 4.0 * na * s.air_levels * 8.0;
  s.water_field_bytes =
      6.0 * no * s.water_levels * orders * field + 4.0 * no * s.water_levels * 8.0;
  s.air_component_bytes = na * na * s.air_slots * orders * component;
  // Under a rough sea the refracted sun reaches the water along every
  // ocean stream, whose light scattered into the streams has components of
  // its own, as many again.
  const double sun_streams = wind >= flat_sea_wind ? no + 2.0 : 0.0;
  s.water_component_bytes = (no + sun_streams) * no * s.water_slots * orders * component;
  return s;
}

}  // namespace vrt
