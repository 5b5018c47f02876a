// The extraterrestrial solar irradiance at one wavelength, as the solver
// needs it for thermal wavelengths and for inelastic sources.
//
// The solar spectrum and its interpolation belong to the scene assembly; the
// solver reaches them only through this interface. The assembly (or a test)
// installs a provider; a solver call that needs the irradiance while none is
// installed stops with a message naming the wavelength.
#pragma once

#include <functional>

namespace vrt {

// Solar irradiance in W m-2 per micrometre at a wavelength in micrometres.
using SolarIrradianceProvider = std::function<double(double wavelength_um)>;

// Installs the provider (an empty function removes it).
void set_solar_irradiance_provider(SolarIrradianceProvider provider);
// Removes the provider.
void clear_solar_irradiance_provider();
bool solar_irradiance_available();

// The solar irradiance at the wavelength, from the installed provider.
double fsuncal(double wavelength_um);

}  // namespace vrt
