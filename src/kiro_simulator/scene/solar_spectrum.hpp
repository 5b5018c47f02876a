// The extraterrestrial solar spectral irradiance of the run.
//
// Read once from the auxiliary directory: the high-resolution primary
// spectrum, or the coarser fallback spectrum when the primary file is
// missing; both are held in micrometres and W m-2 um-1. The spectrum is the
// provider of the solver's solar service: the start-up reads the run's
// spectrum and installs it; before that, from the moment this library is
// loaded, a solver run that needs the real solar irradiance (thermal
// wavelengths, inelastic sources) gets it from a spectrum the service owns
// and reads on first use.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/farray.hpp"

namespace vrt {

// One solar spectrum: read once by sunlreadin, then only read.
struct SunSpectrum {
  FArray<double, 1> wvsun{"wvsun"};  // (nsunl) wavelengths, um, ascending
  FArray<double, 1> fsun{"fsun"};    // (nsunl) irradiance, W m-2 um-1
  int nsunl = 0;
  int sunread_status = 0;  // 1 once a spectrum has been read (kept on release)
  std::filesystem::path spectrum_file;  // the file the spectrum was read from
};

inline constexpr const char* solar_primary_file = "tsis1_hsrs_binned_fs.csv";
inline constexpr const char* solar_fallback_file = "f0.txt";
inline constexpr const char* auxiliary_directory_file = "auxiliary_directory";

// Reads the spectrum from dir into sun (whose arrays must not exist yet). A
// directory "00000" is first replaced, in the caller's variable, by the
// first line of the file "auxiliary_directory" of the working directory
// workdir. The wavelengths must rise strictly and the irradiances must not
// be negative; a row that breaks either stops naming file, line and column.
void sunlreadin(std::string& dir, SunSpectrum& sun, const std::filesystem::path& workdir = ".");

// The solar irradiance (W m-2 um-1) of the spectrum at a wavelength in
// micrometres: the local piecewise cubic through the spectrum, extended as
// a straight line below its first point, 0 with a message beyond its last
// point. A spectrum not read or released stops.
void fsuncal(const SunSpectrum& sun, double wavelength_um, double& esun);

// Releases the spectrum's arrays.
void deall_sunl(SunSpectrum& sun);

// Installs the spectrum as the solver's solar service; the service shares
// its ownership.
void install_solar_service(std::shared_ptr<const SunSpectrum> sun);

// Installs as the solver's solar service a spectrum of its own, read on
// first use through "auxiliary_directory" of the working folder (once,
// whichever thread asks first); returns it.
std::shared_ptr<const SunSpectrum> install_solar_service();

}  // namespace vrt
