// The extraterrestrial solar irradiance at one wavelength, as the solver
// needs it for thermal wavelengths and for inelastic sources.
//
// The solar spectrum and its interpolation belong to the scene assembly; the
// solver reaches them only through this interface. The simulator's solar
// spectrum installs itself as the provider when its library is loaded (and
// reads the spectrum on first use); a test may install its own. A program
// built without the spectrum (the scene program) has no provider: a solver
// call there that needs the irradiance stops with a message naming the
// wavelength rather than run with an irradiance it does not have.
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
