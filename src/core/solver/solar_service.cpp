/*
 * Keeps one program-wide irradiance function, empty until installed, and forwards wavelength
 * queries to it.
 */
#include "solver/solar_service.hpp"

#include <utility>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"

namespace vrt {

namespace {
SolarIrradianceProvider& provider() {
  // Constructed on first call, so static initialisers elsewhere can already install into it.
  static SolarIrradianceProvider p;
  return p;
}
}  // namespace

void set_solar_irradiance_provider(SolarIrradianceProvider p) { provider() = std::move(p); }

void clear_solar_irradiance_provider() { provider() = nullptr; }

bool solar_irradiance_available() { return static_cast<bool>(provider()); }

double fsuncal(double wavelength_um) {
  // Calling an empty std::function would throw std::bad_function_call, so emptiness is tested
  // first.
  if (!provider())
    fatal_stop("SOLAR IRRADIANCE SERVICE NOT AVAILABLE FOR WAVELENGTH" +
               free_format(wavelength_um) + " UM");
  return provider()(wavelength_um);
}

}  // namespace vrt
