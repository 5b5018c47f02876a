#include "scene/solar_spectrum.hpp"

#include <cmath>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/file_check.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"
#include "scene/instrument_bands.hpp"
#include "solver/solar_service.hpp"

namespace vrt {

namespace {

std::string trimmed(const std::string& s) {
  const auto end = s.find_last_not_of(" \t\r");
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Reads the rows after the header, the record count taken from the file:
// wavelength in nm and irradiance in the file's unit, as ncol values per
// row. The interpolation needs at least two points on strictly ascending
// wavelengths; an irradiance is never negative.
void read_spectrum(const std::filesystem::path& path, int header_lines, int ncol,
                   std::vector<double>& wl, std::vector<double>& irr) {
  TextTable t(path);
  t.skip_lines(header_lines);
  std::vector<double> v;
  while (!t.at_end()) {
    t.read_reals(ncol, v);
    if (!wl.empty() && !(v[0] > wl.back()))
      t.fail("wavelength" + free_format(v[0]) + " nm does not follow" + free_format(wl.back()) +
             " nm in ascending order");
    if (!(v[1] >= 0.0)) t.fail_value(1, "irradiance" + free_format(v[1]) + " is negative");
    wl.push_back(v[0]);
    irr.push_back(v[1]);
  }
  if (wl.size() < 2) t.fail("a solar spectrum needs at least two rows");
}

// A spectrum the solar service owns, read on first use.
struct LazySpectrum {
  std::once_flag read;
  SunSpectrum sun;
};

// From the moment the library is loaded, the solver's solar service is a
// spectrum of its own (read on first use).
const bool service_installed = [] {
  install_solar_service();
  return true;
}();

}  // namespace

void install_solar_service(std::shared_ptr<const SunSpectrum> sun) {
  set_solar_irradiance_provider([sun = std::move(sun)](double wavelength_um) {
    double esun = 0.0;
    fsuncal(*sun, wavelength_um, esun);
    return esun;
  });
}

std::shared_ptr<const SunSpectrum> install_solar_service() {
  auto lazy = std::make_shared<LazySpectrum>();
  set_solar_irradiance_provider([lazy](double wavelength_um) {
    std::call_once(lazy->read, [&] {
      std::string dir = "00000";
      sunlreadin(dir, lazy->sun);
    });
    double esun = 0.0;
    fsuncal(lazy->sun, wavelength_um, esun);
    return esun;
  });
  return std::shared_ptr<const SunSpectrum>(lazy, &lazy->sun);
}

void sunlreadin(std::string& dir, SunSpectrum& sun, const std::filesystem::path& workdir) {
  (void)service_installed;
  if (trimmed(dir) == "00000") {
    TextTable t(workdir / auxiliary_directory_file);
    dir = trimmed(t.read_line());
  }
  // A second read without a release stops as the creation of wvsun would.
  if (sun.wvsun.allocated()) sun.wvsun.allocate(1);

  std::vector<double> wl;
  std::vector<double> irr;
  double irr_factor = 0.0;
  const auto primary = join_directory(dir, solar_primary_file);
  // Only a spectrum that is not there falls back to the other; one that is
  // there but cannot be read (no permission on the way, a directory in its
  // place) stops naming the system's error.
  const auto require_readable = [](const std::filesystem::path& file, const PathCheck& check) {
    if (!check.usable() && !check.missing())
      fatal_stop("SOLAR IRRADIANCE FILE " + file.string() + " CANNOT BE READ: " + check.error);
  };
  const PathCheck primary_check = check_regular_file(primary);
  require_readable(primary, primary_check);
  if (primary_check.usable()) {
    read_spectrum(primary, 1, 3, wl, irr);
    sun.spectrum_file = primary;
    irr_factor = 1000.0;  // W m-2 nm-1 to W m-2 um-1
  } else {
    std::cout << "CANNOT FOUND SOLAR IRRADIANCE FILE: " << primary.string() << '\n'
              << "Trying to find f0.txt instead ...\n"
              << std::flush;
    const auto fallback = join_directory(dir, solar_fallback_file);
    const PathCheck fallback_check = check_regular_file(fallback);
    require_readable(fallback, fallback_check);
    if (fallback_check.missing()) {
      std::cout << "SOLAR IRRADIANCE FILE IS: " << fallback.string() << '\n' << std::flush;
      fatal_stop("CANNOT FOUND SOLAR IRRADIANCE THUILLIER SPECTRUM f0.txt");
    }
    read_spectrum(fallback, 13, 2, wl, irr);
    sun.spectrum_file = fallback;
    irr_factor = 10.0;  // mW cm-2 um-1 to W m-2 um-1
  }
  const int n = static_cast<int>(wl.size());
  sun.nsunl = n;
  sun.wvsun.allocate(n);
  sun.fsun.allocate(n);
  for (int i = 1; i <= n; ++i) {
    sun.wvsun(i) = wl[static_cast<std::size_t>(i - 1)] / 1000.0;
    sun.fsun(i) = irr[static_cast<std::size_t>(i - 1)] * irr_factor;
  }
  sun.sunread_status = 1;
}

void fsuncal(const SunSpectrum& sun, double wavelength_um, double& esun) {
  if (sun.sunread_status == 0)
    fatal_stop("SOLAR IRRADIANCE SPECTRUM NOT READ BEFORE ITS USE AT WAVELENGTH" +
               free_format(wavelength_um) + " UM");
  if (!sun.wvsun.allocated())
    fatal_stop("SOLAR IRRADIANCE SPECTRUM RELEASED BEFORE ITS USE AT WAVELENGTH" +
               free_format(wavelength_um) + " UM");
  const int n = sun.nsunl;
  if (wavelength_um > sun.wvsun(n)) {
    std::cout << "WAVELENGTH > MAX(WVSUN) IN FSUNCAL, SETTING ESUN TO BE ZERO\n" << std::flush;
    esun = 0.0;
    return;
  }
  double value = 0.0;
  uvip3p(2, n, sun.wvsun.data(), sun.fsun.data(), 1, &wavelength_um, &value);
  esun = value;
}

void deall_sunl(SunSpectrum& sun) {
  sun.wvsun.deallocate();
  sun.fsun.deallocate();
}

}  // namespace vrt
