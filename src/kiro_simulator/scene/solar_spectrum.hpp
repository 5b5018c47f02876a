// The extraterrestrial solar spectral irradiance of the run.
//
// Read once from the auxiliary directory: the high-resolution primary
// spectrum, or the coarser fallback spectrum when the primary file is
// missing; both are held in micrometres and W m-2 um-1. The spectrum is the
// provider of the solver's solar service: from the moment this library is
// loaded, a solver run that needs the real solar irradiance (thermal
// wavelengths, inelastic sources) gets it from here, reading the spectrum on
// first use when the start-up has not read it yet.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/farray.hpp"

namespace irradsunl {

inline vrt::FArray<double, 1> wvsun("wvsun");  // (nsunl) wavelengths, um, ascending
inline vrt::FArray<double, 1> fsun("fsun");    // (nsunl) irradiance, W m-2 um-1
inline int nsunl = 0;
inline int sunread_status = 0;  // 1 once a spectrum has been read (kept on release)
inline std::filesystem::path spectrum_file;  // the file the spectrum was read from

// Release of everything and status 0, for tests.
void reset();

}  // namespace irradsunl

namespace vrt {

inline constexpr const char* solar_primary_file = "tsis1_hsrs_binned_fs.csv";
inline constexpr const char* solar_fallback_file = "f0.txt";
inline constexpr const char* auxiliary_directory_file = "auxiliary_directory";

// Reads the spectrum from dir. A directory "00000" is first replaced, in the
// caller's variable, by the first line of the file "auxiliary_directory" of
// the working directory workdir. Installs the spectrum as the solver's solar
// service. The wavelengths must rise strictly and the irradiances must not
// be negative; a row that breaks either stops naming file, line and column.
void sunlreadin(std::string& dir, const std::filesystem::path& workdir = ".");

// The solar irradiance (W m-2 um-1) at a wavelength in micrometres: the
// local piecewise cubic through the spectrum, extended as a straight line
// below its first point, 0 with a message beyond its last point. Reads the
// spectrum through "auxiliary_directory" when none has been read.
void fsuncal(double wavelength_um, double& esun);

// Releases the spectrum.
void deall_sunl();

// Installs fsuncal above as the solver's solar service.
void install_solar_service();

}  // namespace vrt
