#include "driver/run_config.hpp"
#include "driver/store_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "driver/lbl_grid.hpp"
#include "driver/result_file.hpp"
#include "driver/startup.hpp"
#include "foundation/bfit.hpp"
#include "foundation/fatal.hpp"
#include "foundation/file_check.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"
#include "surface/rough_sea.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "scene/aerosol_profile.hpp"
#include "state/rtutility.hpp"
#include "surface/snow_brdf.hpp"
#include "surface/surface_albedo.hpp"

namespace fs = std::filesystem;

namespace vrt {

namespace {

// The value lines in the order of the ocean layout; a land scene skips the
// ocean-only lines.
enum class Kind { real, integer, on_nonzero, on_zero, on_one };

struct ValueLine {
  const char* name;
  Kind kind;
  bool ocean_only;
  void (*set)(RunConfig&, double);
};

const ValueLine value_lines[] = {
    {"wndspd", Kind::real, false, [](RunConfig& c, double v) { c.wndspd = v; }},
    {"theta0", Kind::real, false, [](RunConfig& c, double v) { c.theta0 = v; }},
    {"wv_kiro_ref", Kind::real, false, [](RunConfig& c, double v) { c.wv_kiro_ref = v; }},
    {"tau_ref(1)", Kind::real, false, [](RunConfig& c, double v) { c.tau_ref[1] = v; }},
    {"height_particle(1)", Kind::real, false, [](RunConfig& c, double v) { c.height_particle[1] = v; }},
    {"height_variance_particle(1)", Kind::real, false,
     [](RunConfig& c, double v) { c.height_variance_particle[1] = v; }},
    {"tau_ref(2)", Kind::real, false, [](RunConfig& c, double v) { c.tau_ref[2] = v; }},
    {"height_particle(2)", Kind::real, false, [](RunConfig& c, double v) { c.height_particle[2] = v; }},
    {"height_variance_particle(2)", Kind::real, false,
     [](RunConfig& c, double v) { c.height_variance_particle[2] = v; }},
    {"IAEROSOL", Kind::integer, false, [](RunConfig& c, double v) { c.iaerosol = static_cast<int>(v); }},
    {"AeroFMF", Kind::real, false, [](RunConfig& c, double v) { c.aero_fmf = v; }},
    {"RH_simu", Kind::real, false, [](RunConfig& c, double v) { c.rh_simu = v; }},
    {"ocean_case_select", Kind::integer, false,
     [](RunConfig& c, double v) { c.ocean_case_select = static_cast<int>(v); }},
    {"bottom_albedo_input", Kind::real, true, [](RunConfig& c, double v) { c.bottom_albedo_input = v; }},
    {"water_depth_max", Kind::real, true, [](RunConfig& c, double v) { c.water_depth_max = v; }},
    {"chla_concentration", Kind::real, true, [](RunConfig& c, double v) { c.chla_concentration = v; }},
    {"phytoplankton_index_refraction", Kind::real, true,
     [](RunConfig& c, double v) { c.phytoplankton_index_refraction = v; }},
    {"phytoplankton_spectral_slope", Kind::real, true,
     [](RunConfig& c, double v) { c.phytoplankton_spectral_slope = v; }},
    {"sediment_index_refraction", Kind::real, true,
     [](RunConfig& c, double v) { c.sediment_index_refraction = v; }},
    {"sediment_spectral_slope", Kind::real, true,
     [](RunConfig& c, double v) { c.sediment_spectral_slope = v; }},
    {"sediment_concentration", Kind::real, true,
     [](RunConfig& c, double v) { c.sediment_concentration = v; }},
    {"adg440_case3", Kind::real, true, [](RunConfig& c, double v) { c.adg440_case3 = v; }},
    {"bbp660_case3", Kind::real, true, [](RunConfig& c, double v) { c.bbp660_case3 = v; }},
    {"bp660_backscatteringfraction_case3", Kind::real, true,
     [](RunConfig& c, double v) { c.bp660_backscatteringfraction_case3 = v; }},
    {"sdg_case3", Kind::real, true, [](RunConfig& c, double v) { c.sdg_case3 = v; }},
    {"sbp_case3", Kind::real, true, [](RunConfig& c, double v) { c.sbp_case3 = v; }},
    {"s_bp_case3", Kind::real, true, [](RunConfig& c, double v) { c.s_bp_case3 = v; }},
    {"ncol", Kind::integer, false, [](RunConfig& c, double v) { c.ncol = static_cast<int>(v); }},
    {"nquada", Kind::integer, false, [](RunConfig& c, double v) { c.nquada = static_cast<int>(v); }},
    {"nquado", Kind::integer, false, [](RunConfig& c, double v) { c.nquado = static_cast<int>(v); }},
    {"maxmord_input", Kind::integer, false,
     [](RunConfig& c, double v) { c.maxmord_input = static_cast<int>(v); }},
    {"n_mu_out", Kind::integer, false, [](RunConfig& c, double v) { c.n_mu_out = static_cast<int>(v); }},
    {"n_phi_out", Kind::integer, false, [](RunConfig& c, double v) { c.n_phi_out = static_cast<int>(v); }},
    {"chla_homogeneity", Kind::on_nonzero, true,
     [](RunConfig& c, double v) { c.chla_homogeneity = static_cast<int>(v); }},
    {"ocean_raman_flag", Kind::on_nonzero, true,
     [](RunConfig& c, double v) { c.ocean_raman_flag = static_cast<int>(v); }},
    {"ocean_fchla_flag", Kind::on_nonzero, true,
     [](RunConfig& c, double v) { c.ocean_fchla_flag = static_cast<int>(v); }},
    {"ocean_fcdom_flag", Kind::on_nonzero, true,
     [](RunConfig& c, double v) { c.ocean_fcdom_flag = static_cast<int>(v); }},
    {"ap_select", Kind::integer, true, [](RunConfig& c, double v) { c.ap_select = static_cast<int>(v); }},
    {"monochromatic_flag", Kind::on_nonzero, false,
     [](RunConfig& c, double v) { c.monochromatic_flag = static_cast<int>(v); }},
    {"hyspectral_flag", Kind::on_nonzero, false,
     [](RunConfig& c, double v) { c.hyspectral_flag = static_cast<int>(v); }},
    {"npq_flag", Kind::on_nonzero, true, [](RunConfig& c, double v) { c.npq_flag = static_cast<int>(v); }},
    {"ocean_phmx_one", Kind::on_nonzero, true,
     [](RunConfig& c, double v) { c.ocean_phmx_one = static_cast<int>(v); }},
    {"atmos_zero", Kind::on_nonzero, false,
     [](RunConfig& c, double v) { c.atmos_zero = static_cast<int>(v); }},
    {"sunglint_input", Kind::on_zero, true,
     [](RunConfig& c, double v) { c.sunglint_input = static_cast<int>(v); }},
    {"GAS_ABS_FLAG", Kind::on_nonzero, false,
     [](RunConfig& c, double v) { c.gas_abs_flag = static_cast<int>(v); }},
    {"ozone_column", Kind::real, false, [](RunConfig& c, double v) { c.ozone_column = v; }},
    {"h2o_column", Kind::real, false, [](RunConfig& c, double v) { c.h2o_column = v; }},
    {"no2_column", Kind::real, false, [](RunConfig& c, double v) { c.no2_column = v; }},
    {"pressure_surface", Kind::real, false, [](RunConfig& c, double v) { c.pressure_surface = v; }},
    {"wv_seg_flag", Kind::integer, false, [](RunConfig& c, double v) { c.wv_seg_flag = static_cast<int>(v); }},
    {"airsensor_height", Kind::real, false, [](RunConfig& c, double v) { c.airsensor_height = v; }},
    {"spherical_shell", Kind::on_one, false,
     [](RunConfig& c, double v) { c.spherical_shell = static_cast<int>(v); }},
};

// The first item of the next line that is not blank: it ends at a blank, a
// comma, a slash or the end of the line; the rest of the line is ignored.
std::string value_item(TextTable& t, const char* name) {
  std::string line;
  while (true) {
    if (!t.next_line(line))
      t.fail(std::string("unexpected end of file, no line for ") + name);
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const auto end = line.find_first_of(" \t,/", start);
    std::string item = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (item.empty())
      t.fail(std::string("no value for ") + name + " before '" + line[start] + "'");
    return item;
  }
}

double read_value(TextTable& t, const ValueLine& v) {
  const std::string item = value_item(t, v.name);
  if (v.kind == Kind::real) {
    double x = 0.0;
    // The decimal forms of every table of the run.
    if (!parse_real(item, x))
      t.fail("'" + shown_value(item) + "' is not a number (" + v.name + ")");
    return x;
  }
  bool digits = !item.empty();
  for (std::size_t i = 0; i < item.size(); ++i) {
    const char ch = item[i];
    if (!((ch >= '0' && ch <= '9') || (i == 0 && (ch == '+' || ch == '-')))) digits = false;
  }
  char* end = nullptr;
  errno = 0;
  const long n = digits ? std::strtol(item.c_str(), &end, 10) : 0;
  if (!digits || errno == ERANGE || n < INT_MIN || n > INT_MAX || (end && *end != '\0') ||
      item == "+" || item == "-")
    t.fail("'" + shown_value(item) + "' is not an integer (" + v.name + ")");
  switch (v.kind) {
    case Kind::on_nonzero: return n != 0 ? 1.0 : 0.0;
    case Kind::on_zero: return n == 0 ? 1.0 : 0.0;
    case Kind::on_one: return n == 1 ? 1.0 : 0.0;
    default: return static_cast<double>(n);
  }
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

bool is_placeholder(const std::string& dir) { return dir == "00000"; }

// Where a stop points in the input file.
std::string at_line(const RunConfig& c, const std::string& name) {
  const auto it = c.line_of.find(name);
  const long line = it == c.line_of.end() ? 0 : it->second;
  return "ERROR IN " + c.input_file.string() + " AT LINE " + std::to_string(line) + ": ";
}

[[noreturn]] void stop_at(const RunConfig& c, const std::string& name, const std::string& what) {
  fatal_stop(at_line(c, name) + what);
}

std::string num(double v) { return free_format(v).substr(1); }
std::string num(long v) { return std::to_string(v); }

std::string fmt_l(int on) { return on != 0 ? " T" : " F"; }

// The first and the last wavelength of the line-by-line grid (nm).
constexpr double lbl_first_nm = lbl_grid::wavelength_band_start[0] + lbl_grid::wavelength_step[0];
constexpr double lbl_last_nm =
    lbl_grid::wavelength_band_start[lbl_grid::n_segments - 1] +
    lbl_grid::wavelength_band_size[lbl_grid::n_segments - 1] *
        lbl_grid::wavelength_step[lbl_grid::n_segments - 1];
static_assert(lbl_first_nm == 300.0 && lbl_last_nm == 2335.0);

// The most orders of scattering and ocean streams a run takes.
constexpr int most_orders = 1000;
constexpr int most_ocean_streams = 2000;

// Sensor heights 0 and 100 km or more (also just below 100 km, where the
// sensor would merge with the top boundary) take the 2-km default.
bool takes_default_height(double h) {
  return std::fabs(h) < 1e-6 || std::fabs(h) >= 100.0 || h > 100.0 - 1e-6;
}

// Every aerosol component with an optical depth must lie in some layer of
// the atmosphere's grid (the fixed levels and the sensor's), or its optical
// depth would be lost: found here, before the start-up, naming the lines.
void check_aerosol_layers(const RunConfig& c) {
  AerosolLayering lay;
  for (std::size_t k = 0; k < 2; ++k) {
    lay.height_particle[k] = c.height_particle[k + 1];
    lay.height_variance_particle[k] = c.height_variance_particle[k + 1];
  }
  for (std::size_t k = 0; k < 3; ++k) lay.tau_ref[k] = c.tau_ref[k];
  const double sensor = takes_default_height(c.airsensor_height) ? 2.0 : c.airsensor_height;
  const std::vector<double> alt = driver::level_altitudes(sensor);
  const int natm = static_cast<int>(alt.size()) - 1;
  std::vector<double> amount(static_cast<std::size_t>(natm));
  std::vector<int> type(static_cast<std::size_t>(natm));
  const AerosolPlacement p = aerosol_layer_shapes(lay, natm, alt.data(), amount.data(), type.data());
  if (p.unheld == 0) return;
  const std::string k = std::to_string(p.unheld);
  const std::string height = "height_particle(" + k + ")";
  const std::string width = "height_variance_particle(" + k + ")", tau = "tau_ref(" + k + ")";
  const auto sk = static_cast<std::size_t>(p.unheld);
  stop_at(c, height,
          "the aerosol layer of component " + k + ", centred at " + num(c.height_particle[sk]) +
              " km (" + height + ") with a width of " + num(c.height_variance_particle[sk]) +
              " km (line " + std::to_string(c.line_of.at(width)) + "), " + p.why +
              ": no layer of the atmosphere holds its optical depth " + num(c.tau_ref[sk]) +
              " (line " + std::to_string(c.line_of.at(tau)) + ")");
}

// The Stokes vectors of every view direction at every detector level are
// held per line-by-line point (per instrument band in monochromatic mode)
// through the run: view counts whose store alone exceeds the memory of the
// machine stop here, naming the lines and the memory asked, instead of
// failing an allocation later.
void check_view_memory(const RunConfig& c) {
  const long double ndet = c.land_scene() ? 3.0L : 4.0L;
  // Without gas absorption (or atmosphere) the run is monochromatic.
  const bool per_band = c.monochromatic_flag != 0 || c.gas_abs_flag == 0 || c.atmos_zero != 0;
  const long double points = per_band ? 345.0L : static_cast<long double>(lbl_grid::nwv);
  const long double bytes = ndet * points * static_cast<long double>(c.n_mu_out) *
                            static_cast<long double>(c.n_phi_out) * 4.0L * 8.0L;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return;  // the machine does not say
  const long double memory = static_cast<long double>(pages) * static_cast<long double>(page);
  if (!(bytes > memory)) return;
  auto gb = [](long double b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(b / 1e9L));
    return std::string(buf);
  };
  const bool zenith = c.n_mu_out >= c.n_phi_out;
  stop_at(c, zenith ? "n_mu_out" : "n_phi_out",
          "n_mu_out = " + num(static_cast<long>(c.n_mu_out)) + " view zenith directions (line " +
              std::to_string(c.line_of.at("n_mu_out")) + ") and n_phi_out = " +
              num(static_cast<long>(c.n_phi_out)) + " view azimuths (line " +
              std::to_string(c.line_of.at("n_phi_out")) + ") ask for " + gb(bytes) +
              " GB for the Stokes vectors of the run alone (" +
              std::to_string(static_cast<int>(ndet)) + " detector levels x " +
              std::to_string(static_cast<long>(points)) +
              (per_band ? " instrument bands" : " line-by-line points") +
              " x the directions x 4 Stokes parameters x 8 bytes), more than the " + gb(memory) +
              " GB of memory of this machine");
}

// The physical ranges of the values the run's models use; a line that the
// run ignores (the humidity with aerosol optics files, the case-3 lines of
// another ocean model, the aerosol lines without an atmosphere) may hold
// anything. Each upper bound lies beyond what nature holds (its reason is
// part of the message), so that a value of 1e308 stops here, naming its
// line, and not in the scene assembly or the result file.
void check_ranges(const RunConfig& c) {
  const int oc = c.ocean_case_select;
  const bool atmosphere = c.atmos_zero == 0;
  auto at_least_zero = [&](const char* name, double v, const char* unit) {
    if (!(v >= 0.0)) stop_at(c, name, std::string(name) + " = " + num(v) + unit + " is negative");
  };
  auto at_most = [&](const char* name, double v, double most, const char* unit,
                     const char* why) {
    if (!(v <= most))
      stop_at(c, name, std::string(name) + " = " + num(v) + unit + " exceeds " + num(most) +
                           unit + ": " + why);
  };
  auto within = [&](const char* name, double v, double most, const char* unit, const char* why) {
    at_least_zero(name, v, unit);
    at_most(name, v, most, unit, why);
  };
  if (!(c.wv_kiro_ref > 0.0))
    stop_at(c, "wv_kiro_ref", "wv_kiro_ref = " + num(c.wv_kiro_ref) +
                                  " nm is not a positive reference wavelength");
  if (!(c.wv_kiro_ref >= lbl_first_nm && c.wv_kiro_ref <= lbl_last_nm))
    stop_at(c, "wv_kiro_ref",
            "wv_kiro_ref = " + num(c.wv_kiro_ref) + " nm lies outside " + num(lbl_first_nm) +
                " to " + num(lbl_last_nm) +
                " nm, the line-by-line grid, which holds every instrument band that can be the "
                "reference band (the band nearest the reference wavelength)");
  constexpr const char* why_tau =
      "the thickest smoke and dust reach aerosol optical depths of about 10";
  if (atmosphere) {
    within("tau_ref(1)", c.tau_ref[1], 100.0, "", why_tau);
    within("tau_ref(2)", c.tau_ref[2], 100.0, "", why_tau);
  }
  // A Gaussian layer of no width has no layers to fill; the second one
  // exists only with an optical depth.
  if (!(c.height_variance_particle[1] > 0.0))
    stop_at(c, "height_variance_particle(1)",
            "height_variance_particle(1) = " + num(c.height_variance_particle[1]) +
                " km is not a positive width of the aerosol layer of component 1");
  if (atmosphere && c.tau_ref[2] > 0.0 && !(c.height_variance_particle[2] > 0.0))
    stop_at(c, "height_variance_particle(2)",
            "height_variance_particle(2) = " + num(c.height_variance_particle[2]) +
                " km is not a positive width of the aerosol layer of component 2");

  // The aerosol model: below -1 the two optics files, -1 and 1 to 20 the
  // built-in model, which reads the humidity (and, for -1, the fine-mode
  // fraction).
  const int ia = c.iaerosol;
  if (ia == 0 || ia > 20)
    fatal_stop("IAEROSOL SHOULD BE -1 OR BETWEEN 1 AND 20\n" + at_line(c, "IAEROSOL") +
               "IAEROSOL = " + num(static_cast<long>(ia)) +
               " selects no aerosol model (below -1: the two aerosol optics files)");
  if (ia == -1 && !(c.aero_fmf >= 0.0 && c.aero_fmf <= 1.0))
    fatal_stop(" INPUT AeroFMF=" + free_format(c.aero_fmf) + " IS OUT OF 0-1" +
               "\nSTOPING DUE TO INVALID AeroFMF VALUE\n" + at_line(c, "AeroFMF") +
               "AeroFMF = " + num(c.aero_fmf) + " is not a fine-mode fraction between 0 and 1");
  if (ia >= -1 && !(c.rh_simu >= 0.0 && c.rh_simu < 1.0))
    stop_at(c, "RH_simu", "RH_simu = " + num(c.rh_simu) +
                              " is not a relative humidity from 0 up to (not including) 1");

  // The atmosphere's gases: water vapour also sets the Rayleigh optics;
  // ozone and NO2 act only through the gas absorption.
  if (!(c.pressure_surface > 0.0))
    stop_at(c, "pressure_surface", "pressure_surface = " + num(c.pressure_surface) +
                                       " mb is not a positive surface pressure");
  at_most("pressure_surface", c.pressure_surface, 1100.0, " mb",
          "the highest surface pressure measured is 1084 mb");
  if (atmosphere)
    within("h2o_column", c.h2o_column, 10.0, " cm",
           "the most humid tropical atmospheres hold about 7 cm of precipitable water");
  if (atmosphere && c.gas_abs_flag != 0) {
    within("ozone_column", c.ozone_column, 1000.0, " DU",
           "the largest ozone columns measured hold about 700 DU");
    within("no2_column", c.no2_column, 50.0, " DU",
           "the most polluted air measured holds about 5 DU of NO2");
  }

  // The airborne sensor: below the ground (and above -100 km, from where
  // the default height holds) there is no air to look through.
  const double h = c.airsensor_height;
  if (h < 0.0 && !(std::fabs(h) < 1e-6) && !(std::fabs(h) >= 100.0))
    stop_at(c, "airsensor_height",
            "airsensor_height = " + num(h) +
                " km lies below the ground (0 km, the bottom of the atmosphere's layers): the "
                "airborne sensor must look from within the atmosphere");

  // The sea: every ocean model reads the wind over it, the depth and the
  // chlorophyll.
  if (oc < 0) return;
  within("wndspd", c.wndspd, 100.0, " m/s",
         "no wind over the sea is that strong (the strongest sustained winds of tropical "
         "cyclones reach about 90 m/s)");
  if (!(c.water_depth_max > 0.0))
    stop_at(c, "water_depth_max", "water_depth_max = " + num(c.water_depth_max) +
                                      " m is not a positive depth of the ocean bottom");
  at_most("water_depth_max", c.water_depth_max, 11000.0, " m",
          "no sea is deeper (the deepest trench reaches 10.9 km)");
  within("chla_concentration", c.chla_concentration, 500.0, " mg/m3",
         "the chlorophyll model's particle backscattering ratio falls to 0 at 631 mg/m3");
  if (oc == 2) {
    // The Mie optics of the phytoplankton and of the mineral particles: a
    // real refractive index relative to the water and the exponent of a
    // power-law size distribution.
    auto particles = [&](const char* index_name, double index, const char* slope_name,
                         double slope) {
      if (!(index > 1.0 && index <= 2.5))
        stop_at(c, index_name,
                std::string(index_name) + " = " + num(index) +
                    " is not a refractive index relative to the water above 1 (where a "
                    "particle scatters) and at most 2.5 (beyond the densest minerals, iron "
                    "oxides, about 2.3)");
      if (!(slope >= 1.0 && slope <= 10.0))
        stop_at(c, slope_name,
                std::string(slope_name) + " = " + num(slope) +
                    " is not a size-distribution slope from 1 to 10 (natural waters show "
                    "about 2.5 to 5.5)");
    };
    particles("phytoplankton_index_refraction", c.phytoplankton_index_refraction,
              "phytoplankton_spectral_slope", c.phytoplankton_spectral_slope);
    particles("sediment_index_refraction", c.sediment_index_refraction,
              "sediment_spectral_slope", c.sediment_spectral_slope);
    within("sediment_concentration", c.sediment_concentration, 10000.0, " g/m3",
           "the most turbid estuaries hold a few thousand g/m3; beyond lies mud");
  }
  if (oc == 3) {
    within("adg440_case3", c.adg440_case3, 100.0, " 1/m",
           "the darkest waters absorb about 30 m-1 at 440 nm");
    within("bbp660_case3", c.bbp660_case3, 100.0, " 1/m",
           "the most turbid waters backscatter about 10 m-1");
    within("bp660_backscatteringfraction_case3", c.bp660_backscatteringfraction_case3, 1.0,
           "", "the backscattered share of the scattering cannot exceed 1");
    within("sdg_case3", c.sdg_case3, 0.1, " 1/nm",
           "measured slopes are 0.01 to 0.03 nm-1, and at 0.1 the absorption at 300 nm would be "
           "1e6 times that at 440 nm");
    within("sbp_case3", c.sbp_case3, 10.0, "",
           "measured spectral slopes of particle scattering lie between 0 and about 2");
    within("s_bp_case3", c.s_bp_case3, 10.0, "",
           "measured spectral slopes of particle scattering lie between 0 and about 2");
    // The particles scatter by the Fournier-Forand phase function, whose
    // backscattering fraction runs from 0 (at the Junge slope 3) to 0.5 (at
    // 5, where it scatters as much backward as forward); no particle
    // population scatters more backward than forward. The fraction grows
    // toward short wavelengths by (lambda / 660 nm)^-S_Bp, and the run's
    // water is evaluated from 300 nm on (the line-by-line grid, the
    // excitation wavelengths).
    constexpr double most_backscatter = 0.5;
    const double b660 = c.bp660_backscatteringfraction_case3;
    if (b660 > most_backscatter)
      stop_at(c, "bp660_backscatteringfraction_case3",
              "bp660_backscatteringfraction_case3 = " + num(b660) + " exceeds " +
                  num(most_backscatter) +
                  ": the Fournier-Forand phase function of the particles holds backscattering "
                  "fractions from 0 to 0.5, and no particles scatter more light backward than "
                  "forward");
    const double b300 = b660 * std::pow(lbl_first_nm / 660.0, -c.s_bp_case3);
    char b300_text[32];
    std::snprintf(b300_text, sizeof b300_text, "%.3g", b300);
    if (b300 > most_backscatter)
      stop_at(c, "s_bp_case3",
              "s_bp_case3 = " + num(c.s_bp_case3) + " raises the backscattering fraction " +
                  num(b660) + " at 660 nm (bp660_backscatteringfraction_case3, line " +
                  std::to_string(c.line_of.at("bp660_backscatteringfraction_case3")) + ") to " +
                  b300_text + " at " + num(lbl_first_nm) +
                  " nm, the shortest wavelength of the run's water, beyond the 0.5 that the "
                  "Fournier-Forand phase function of the particles holds (no particles scatter "
                  "more light backward than forward)");
  }
}

// Value checks: a value that no later part can use stops here, naming its
// line.
void check_values(const RunConfig& c) {
  const int oc = c.ocean_case_select;
  if (!(c.theta0 < 90.0 && c.theta0 > -90.0))
    stop_at(c, "theta0", "solar zenith angle theta0 = " + num(c.theta0) +
                             " degrees is not between -90 and 90 (exclusive)");
  const struct {
    const char* name;
    int value;
  } counts[] = {{"ncol", c.ncol}, {"nquada", c.nquada}, {"nquado", c.nquado},
                {"n_mu_out", c.n_mu_out}, {"n_phi_out", c.n_phi_out}};
  for (const auto& k : counts)
    if (k.value <= 0)
      stop_at(c, k.name, std::string(k.name) + " = " + num(static_cast<long>(k.value)) +
                             " is not a positive count");
  // Each order costs a pass over the column; converged results need a few
  // hundred at most, and the tail after the last order extrapolates the
  // rest.
  if (c.ncol > most_orders)
    stop_at(c, "ncol", "ncol = " + num(static_cast<long>(c.ncol)) + " exceeds " +
                           num(static_cast<long>(most_orders)) +
                           " orders of scattering: converged results need a few hundred at "
                           "most, and the tail after the last order extrapolates the rest");
  if (c.maxmord_input < 0)
    stop_at(c, "maxmord_input",
            "maxmord_input = " + num(static_cast<long>(c.maxmord_input)) + " is negative");
  if (c.n_mu_out > 1 && c.n_mu_out % 2 != 0)
    stop_at(c, "n_mu_out", "n_mu_out = " + num(static_cast<long>(c.n_mu_out)) +
                               " is odd: the view zenith grid needs an even count (or 1)");
  // The streams: the atmosphere's quadrature mirrors its nodes into the two
  // hemispheres, the particle phase matrices are expanded up to nquada, and
  // a sea takes at least the atmosphere's streams (an odd difference is
  // evened out there).
  if (c.nquada < 2 || c.nquada % 2 != 0)
    stop_at(c, "nquada", "nquada = " + num(static_cast<long>(c.nquada)) +
                             " is not an even count of at least 2 atmosphere streams");
  // The aerosol phase matrices are expanded up to the order nquada, fitted
  // by least squares on a grid of cosines that determines series up to the
  // order bfit_parameters::most_fit_order (1000). The Legendre moments of
  // P11 that the expansion also needs reach further (the aerosol optics
  // files' up to the order 1999, the Mie road's up to 2000), so the fit
  // bounds the streams.
  if (c.nquada > bfit_parameters::most_fit_order)
    stop_at(c, "nquada",
            "nquada = " + num(static_cast<long>(c.nquada)) + " exceeds " +
                num(static_cast<long>(bfit_parameters::most_fit_order)) +
                ", the largest count of atmosphere streams whose phase-function series the "
                "truncation fits determine: the series of the order of the streams is fitted by "
                "least squares on 2000 scattering-angle cosines, of which 1000 lie between the "
                "forward and the backward cone of 5 degrees, and a series of a higher order "
                "oscillates between them");
  static_assert(bfit_parameters::most_fit_order <= mie_phmx_kiro::maxlfull - 2,
                "the fit's order lies within the moments of P11 of both roads");
  if (c.nquado < 2)
    stop_at(c, "nquado", "nquado = " + num(static_cast<long>(c.nquado)) +
                             " is below 2 ocean streams");
  if (c.nquado > most_ocean_streams)
    stop_at(c, "nquado", "nquado = " + num(static_cast<long>(c.nquado)) + " exceeds " +
                             num(static_cast<long>(most_ocean_streams)) +
                             " ocean streams, the most a run takes");
  if (oc >= 0 && c.nquado < c.nquada)
    stop_at(c, "nquado", "nquado = " + num(static_cast<long>(c.nquado)) + " is below nquada = " +
                             num(static_cast<long>(c.nquada)) + " (line " +
                             std::to_string(c.line_of.at("nquada")) +
                             "): the sea needs at least the atmosphere's streams");
  // Raman scattering couples the two stream sets pairwise (ocean models 1
  // to 3; land and pure water switch it off).
  if (c.ocean_raman_flag != 0 && oc >= 1 && c.nquado % 2 != 0)
    stop_at(c, "nquado", "nquado = " + num(static_cast<long>(c.nquado)) +
                             " is odd, which Raman scattering (ocean_raman_flag) does not allow");
  check_view_memory(c);
  check_ranges(c);
  if (c.height_particle[2] > c.height_particle[1])
    fatal_stop("check, Height_Particle_toplayer<Height_Particle_lowlayer\n" +
               at_line(c, "height_particle(2)") + "height_particle(2) = " +
               num(c.height_particle[2]) + " km lies above height_particle(1) = " +
               num(c.height_particle[1]) + " km (line " +
               std::to_string(c.line_of.at("height_particle(1)")) + ")");
  if (c.wv_seg_flag < 0 || c.wv_seg_flag > 4)
    fatal_stop("CHECK WV_SEG_FLAG INPUT\n" + at_line(c, "wv_seg_flag") + "wv_seg_flag = " +
               num(static_cast<long>(c.wv_seg_flag)) + " is not 0 to 4");
  // Without an atmosphere the aerosol lines are not read.
  if (c.atmos_zero == 0) check_aerosol_layers(c);
}

// The first line of a one-line directory file.
std::string fallback_directory(const RunConfig& c, const std::string& name, const fs::path& file) {
  const PathCheck check = check_regular_file(file);
  if (check.missing())
    stop_at(c, name, name + " is \"00000\" and the file " + file.string() +
                         " naming the directory does not exist");
  if (!check.usable())
    stop_at(c, name, name + " is \"00000\" and the file " + file.string() +
                         " naming the directory cannot be read: " + check.error);
  TextTable t(file);
  return trim_right(t.read_line());
}

// A directory or a file the run reads: a missing one and one that cannot be
// used (no permission on the way, a path through a file, a file where a
// directory is needed, a directory where a file is) stop apart, the latter
// with the system's error text.
void require_directory(const RunConfig& c, const std::string& name, const std::string& dir) {
  if (dir.empty()) stop_at(c, name, name + " is empty");
  const PathCheck check = check_directory(fs::path(dir));
  if (check.missing()) stop_at(c, name, name + " '" + dir + "' is not an existing directory");
  if (!check.usable()) stop_at(c, name, name + " '" + dir + "' cannot be read: " + check.error);
}

void require_file(const RunConfig& c, const std::string& name, const fs::path& file) {
  if (file.empty()) stop_at(c, name, name + " is empty");
  const PathCheck check = check_regular_file(file);
  if (check.missing()) stop_at(c, name, name + " '" + file.string() + "' is not an existing file");
  if (!check.usable())
    stop_at(c, name, name + " '" + file.string() + "' cannot be read: " + check.error);
}

void print_ocean_report(const RunConfig& c) {
  std::string out;
  out += " Wind speed=" + free_format(c.wndspd) + '\n';
  out += " Chlorophyll a concentration=" + free_format(c.chla_concentration) + '\n';
  out += " PHYTOPLANKTON_INDEX_REFRACTION=" + free_format(c.phytoplankton_index_refraction) + '\n';
  out += " PHYTOPLANKTON_SPECTRAL_SLOPE=" + free_format(c.phytoplankton_spectral_slope) + '\n';
  out += " CHLA_HOMOGENEITY=" + fmt_l(c.chla_homogeneity) + '\n';
  out += " OCEAN_RAMAN_FLAG,OCEAN_FCHLA_FLAG,OCEAN_FCDOM_FLAG=";
  for (int s : {c.ocean_raman_flag, c.ocean_fchla_flag, c.ocean_fcdom_flag}) out += fmt_l(s) + "  ";
  out += '\n';
  out += " HYSPECTRAL_FLAG,NPQ_FLAG,OCEAN_PHMX_ONE,GAS_ABS_FLAG=";
  for (int s : {c.hyspectral_flag, c.npq_flag, c.ocean_phmx_one, c.gas_abs_flag}) out += fmt_l(s) + "  ";
  out += '\n';
  out += " adg440,bbp660,Bp660=";
  for (double v : {c.adg440_case3, c.bbp660_case3, c.bp660_backscatteringfraction_case3})
    out += fmt_e(v, 12, 4) + "  ";
  out += '\n';
  out += " Sdg,Sbp,S_Bp=";
  for (double v : {c.sdg_case3, c.sbp_case3, c.s_bp_case3}) out += fmt_e(v, 12, 4) + "  ";
  out += '\n';
  std::cout << out << std::flush;
}

}  // namespace

std::string cut_text_comment(const std::string& text) {
  const auto hash = text.find('#');
  if (hash == std::string::npos || hash == 0) return trim_right(text);
  return trim_right(text.substr(0, hash));
}

std::string result_file_name(const std::string& text) {
  std::string name = trim_right(text);
  const bool has_ending = name.size() >= 3 && name.compare(name.size() - 3, 3, ".h5") == 0;
  if (!has_ending) name += ".h5";
  return name;
}

fs::path input_file_argument(int argc, const char* const* argv) {
  auto usage = [](const char* what) {
    fatal_stop(std::string(" \n ***ERROR***\n ") + what + "\n ***ERROR***\n \n USEAGE:\n" +
               " vevoz_KIRO_Simulator_ZaveduV.exe input.file\n ");
  };
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) usage("TOO FEW INPUTS");
  // One run reads one input file: a second argument would be ignored.
  if (argc > 2) usage("TOO MANY INPUTS");
  return fs::path(argv[1]);
}

std::string shown_value(const std::string& value) {
  constexpr std::size_t shown = 60;
  if (value.size() <= shown) return value;
  return value.substr(0, shown) + "... (" + std::to_string(value.size()) + " characters)";
}

LandSpectra land_ref_spectra_readin(const fs::path& path, int ocean_case_select) {
  TextTable t(path);
  const long count = t.read_integer();
  if (count > INT_MAX) t.fail("row count " + std::to_string(count) + " is too large");
  // The columns the bottom reads that must not be negative.
  static constexpr const char* column_name[5] = {"wavelength", "fiso", "fvol", "fgeo", "bpol"};
  const int last_signed = ocean_case_select == -203 ? 4
                          : (ocean_case_select == -200 || ocean_case_select == -202) ? 1
                                                                                     : 0;
  const char* what = ocean_case_select == -203
                         ? " is a negative kernel weight of the Ross-Li bottom"
                         : " is a negative albedo";
  LandSpectra s;
  for (long row = 1; row <= count; ++row) {
    const std::vector<double> v = t.read_reals(5);
    for (double x : v)
      if (!std::isfinite(x)) t.fail("row " + std::to_string(row) + " holds a value that is not finite");
    for (int k = 1; k <= last_signed; ++k)
      if (v[static_cast<std::size_t>(k)] < 0.0)
        t.fail_value(k, std::string(column_name[k]) + " " + num(v[static_cast<std::size_t>(k)]) +
                            " at " + num(v[0]) + " nm" + what);
    if (row >= 3) {
      const double a = s.wavelength[s.wavelength.size() - 2], b = s.wavelength.back();
      if ((b - a) * (v[0] - b) <= 0.0)
        t.fail("wavelength " + num(v[0]) + " nm of row " + std::to_string(row) +
               " breaks the strictly monotonic order of the wavelengths");
    } else if (row == 2 && v[0] == s.wavelength.back()) {
      t.fail("wavelength " + num(v[0]) + " nm of row 2 repeats row 1");
    }
    s.wavelength.push_back(v[0]);
    s.fiso.push_back(v[1]);
    s.fvol.push_back(v[2]);
    s.fgeo.push_back(v[3]);
    s.bpol.push_back(v[4]);
    s.line.push_back(t.value_line(0));
  }
  return s;
}

RunConfig read_run_config(const fs::path& input, const fs::path& working_dir) {
  RunConfig c;
  c.input_file = input;
  {
    const PathCheck check = check_regular_file(input);
    if (check.missing()) fatal_stop("INPUT FILE " + input.string() + " IS NOT AN EXISTING FILE");
    if (!check.usable())
      fatal_stop("INPUT FILE " + input.string() + " CANNOT BE READ: " + check.error);
  }
  TextTable t(input);

  // Value lines; line 13 decides the layout.
  for (const ValueLine& v : value_lines) {
    if (v.ocean_only && c.ocean_case_select < 0) continue;
    const double x = read_value(t, v);
    v.set(c, x);
    c.line_of[v.name] = t.line_number();
    // The surface model decides the layout of the rest of the file.
    const int oc = c.ocean_case_select;
    if (&v == &value_lines[12] && !((oc >= -203 && oc <= -200) || (oc >= 0 && oc <= 3)))
      t.fail("ocean_case_select = " + num(static_cast<long>(oc)) +
             " is not one of -203, -202, -201, -200, 0, 1, 2, 3");
  }

  // Text lines, one whole line each.
  auto text = [&](const std::string& name) {
    std::string line;
    if (!t.next_line(line)) t.fail("unexpected end of file, no line for " + name);
    c.line_of[name] = t.line_number();
    return line;
  };
  const std::string aux_text = text("aux_dir");
  const std::string atmos_text = text("atmos_dir");
  const std::string profile_text = text("profile_file_name");
  const std::string aerosol1_text = text("aerosol_file_name(1)");
  const std::string aerosol2_text = text("aerosol_file_name(2)");
  const std::string land_text = c.land_scene() ? text("land_ref_spectra_filename") : std::string();
  const std::string output_text = text("output_file_name");

  // A path is passed to the system as a C string, which ends at a NUL byte:
  // a line holding one would name another file than it shows.
  {
    const std::pair<const char*, const std::string*> paths[] = {
        {"aux_dir", &aux_text},
        {"atmos_dir", &atmos_text},
        {"profile_file_name", &profile_text},
        {"aerosol_file_name(1)", &aerosol1_text},
        {"aerosol_file_name(2)", &aerosol2_text},
        {"land_ref_spectra_filename", &land_text},
        {"output_file_name", &output_text}};
    for (const auto& [name, line] : paths) {
      const std::size_t nul = line->find('\0');
      if (nul != std::string::npos)
        stop_at(c, name, std::string(name) + " holds a NUL byte at character " +
                             std::to_string(nul + 1) + " (after '" +
                             shown_value(line->substr(0, nul)) +
                             "'): no path holds one, and the system would read the path as "
                             "ending there");
    }
  }
  c.aux_dir = cut_text_comment(aux_text);
  c.atmos_dir = cut_text_comment(atmos_text);
  c.profile_file_name = cut_text_comment(profile_text);
  c.aerosol_file_name = {cut_text_comment(aerosol1_text), cut_text_comment(aerosol2_text)};
  c.land_ref_spectra_filename = cut_text_comment(land_text);
  const std::string output_cut = cut_text_comment(output_text);

  check_values(c);

  // Directories and files the run will read.
  if (is_placeholder(c.aux_dir))
    c.aux_dir = fallback_directory(c, "aux_dir", working_dir / "auxiliary_directory");
  require_directory(c, "aux_dir", c.aux_dir);
  if (is_placeholder(c.atmos_dir))
    c.atmos_dir = fallback_directory(c, "atmos_dir", working_dir / "gas_absorption_coeff_dir");
  require_directory(c, "atmos_dir", c.atmos_dir);
  if (c.profile_file_name.empty()) stop_at(c, "profile_file_name", "profile_file_name is empty");
  c.profile_path = fs::path(c.atmos_dir) / "atmmod" / c.profile_file_name;
  require_file(c, "profile_file_name", c.profile_path);
  if (c.iaerosol < -1) {
    require_file(c, "aerosol_file_name(1)", c.aerosol_file_name[0]);
    require_file(c, "aerosol_file_name(2)", c.aerosol_file_name[1]);
  }
  if (output_cut.empty()) stop_at(c, "output_file_name", "output_file_name is empty");
  // The result is a file: a name that ends in a folder ("out/", ".", "..")
  // would become a hidden file in it.
  {
    const std::string leaf = fs::path(output_cut).filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..")
      stop_at(c, "output_file_name", "output_file_name '" + shown_value(output_cut) +
                                         "' names a folder, not a result file");
  }
  c.output_file_name = result_file_name(output_cut);
  // The result can be written there: found now, not after the whole run.
  const std::string path_problem = result_path_problem(c.output_file_name);
  if (!path_problem.empty()) stop_at(c, "output_file_name", path_problem);

  // Land scenes.
  if (c.land_scene()) {
    if (c.ocean_case_select == -202) {
      // The snow bottom's tables, read in the solver's set-up: a missing
      // one is found here, before the start-up.
      c.snow_brdf_path = snowbrdf::snow_brdf_dir(c.aux_dir);
      for (const char* name : snowbrdf::snow_table_files) {
        const fs::path file = c.snow_brdf_path / name;
        const PathCheck check = check_regular_file(file);
        if (!check.missing() && check.usable()) continue;
        stop_at(c, "aux_dir",
                "the snow bottom (ocean_case_select -202, line " +
                    std::to_string(c.line_of.at("ocean_case_select")) + ") reads its table '" +
                    file.string() + "' below aux_dir, which " +
                    (check.missing() ? std::string("is not an existing file")
                                     : "cannot be read: " + check.error));
      }
    }
    require_file(c, "land_ref_spectra_filename", c.land_ref_spectra_filename);
    c.land = land_ref_spectra_readin(c.land_ref_spectra_filename, c.ocean_case_select);
    // Every land case reads the spectra (the -201 bottom reports them too).
    if (c.land.wavelength.size() < 2)
      fatal_stop("ERROR READING " + c.land_ref_spectra_filename + " AT LINE 1: " +
                 std::to_string(c.land.wavelength.size()) +
                 " rows; the land bottom of ocean_case_select " +
                 num(static_cast<long>(c.ocean_case_select)) + " needs at least 2");
    if (c.ocean_case_select == -201) c.land_pbrdf = {0.155, 1.5, -0.5, 0.0};
  }

  // Report and notices, resets and defaults.
  if (!c.land_scene()) print_ocean_report(c);
  notice(" SPHERICAL_SHELL_SINGLESCATTERING_CORRECTION IS:" + fmt_l(c.spherical_shell));
  if (c.atmos_zero != 0) {
    c.gas_abs_flag = 0;
    c.tau_ref = {0.0, 0.0, 0.0};
    c.sunglint_input = 0;
    notice(" ATMOS_ZERO IS TRUE, NO GAS ABSORPTION IS INCLUDED");
  }
  if (c.gas_abs_flag == 0) c.monochromatic_flag = 1;
  if (c.monochromatic_flag != 0) {
    c.hyspectral_flag = 0;
    notice(" HYSPECTRAL_FLAG IS RESET TO .FALSE. DUE TO MONOCHROMATIC_FLAG");
  }
  if (c.ocean_case_select == 3 && c.ap_select != 1) {
    c.ap_select = 1;
    notice(" AP_SELECT IS RESET TO 1, BECAUSE OCEAN_CASE_SELECT==3");
  }

  // The Fourier order the runs take, when it is not the one asked for.
  if (c.fourier_order_taken() != c.maxmord_input) {
    const int taken = c.fourier_order_taken();
    std::string why;
    if (taken == c.nquada)
      why = "NO RUN TAKES AN ORDER ABOVE ITS " + num(static_cast<long>(c.nquada)) +
            " ATMOSPHERE STREAMS (nquada, LINE " + std::to_string(c.line_of.at("nquada")) + ")";
    if (taken == max_fourier_order)
      why += std::string(why.empty() ? "NO RUN TAKES AN ORDER ABOVE " : " NOR ABOVE ") +
             num(static_cast<long>(max_fourier_order)) +
             " (THE SEA SURFACE'S AZIMUTH RULE RESOLVES NONE HIGHER)";
    notice(" NOTICE: THE HIGHEST FOURIER ORDER maxmord_input (LINE " +
           std::to_string(c.line_of.at("maxmord_input")) + ") ASKS FOR " +
           num(static_cast<long>(c.maxmord_input)) + ", THE RUN TAKES " +
           num(static_cast<long>(taken)) + ": " + why);
  }

  // A wind too weak to roughen the sea: the solver takes the flat sea.
  if (!c.land_scene() && c.wndspd > 0.0 && c.wndspd < flat_sea_wind)
    notice(" NOTICE: THE WIND SPEED wndspd (LINE " + std::to_string(c.line_of.at("wndspd")) +
           ") IS " + num(c.wndspd) + " M/S, BELOW " + num(flat_sea_wind) +
           " M/S: THE SEA SURFACE IS TAKEN AS FLAT (A FRESNEL MIRROR)");

  // The result file: the run refuses to overwrite anything under its name.
  notice(" OUTPUT FILE IS: " + c.output_file_name);
  {
    std::error_code ec;
    const auto st = fs::symlink_status(fs::path(c.output_file_name), ec);
    if (fs::exists(st) || fs::is_symlink(st))
      fatal_stop("warning, output filename exist, exiting\n" + at_line(c, "output_file_name") +
                 "the result file " + c.output_file_name + " exists already");
  }

  // Sensor height: 0 and 100 km or more (also just below 100 km, where the
  // sensor would merge with the top boundary) take the 2-km default.
  if (takes_default_height(c.airsensor_height)) {
    notice(" AirSensor_Height ==0 .or. AirSensor_Height >=100 km");
    notice(" Default AirSensor_Height = 2 km is used");
    c.airsensor_height = 2.0;
  }
  return c;
}

int RunConfig::fourier_order_taken() const {
  return std::min({nquada, max_fourier_order, maxmord_input});
}

void install_run_config(const RunConfig& c) {
  rtutility::pseudo_spherical_shell = c.spherical_shell;
  rtutility::spherical_shell_singlescattering_correction = c.spherical_shell;
  if (c.ocean_case_select == -202) snowbrdf::snow_brdf_path = c.snow_brdf_path;

  // The land spectra, read with the input, live in the configuration
  // until the release of the run.
  if (c.land_scene()) vrt::driver::store_created("land reflectance spectra");
}

namespace {

// The land columns at a wavelength as the scene assembly interpolates them,
// with the rows (0-based) of the interpolation: the two around it, or the
// two at the end beyond which it lies.
struct LandValues {
  double fiso = 0.0, fvol = 0.0, fgeo = 0.0, bpol = 0.0;
  std::size_t row0 = 0, row1 = 0;
};

// Six significant digits.
std::string g6(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

LandValues land_values_at(const LandSpectra& s, double w) {
  const int n = static_cast<int>(s.wavelength.size());
  const double* x = s.wavelength.data();
  LandValues v;
  v.fiso = func_uvip3p(n, x, s.fiso.data(), w, 1);
  v.fvol = func_uvip3p(n, x, s.fvol.data(), w, 1);
  v.fgeo = func_uvip3p(n, x, s.fgeo.data(), w, 1);
  v.bpol = func_uvip3p(n, x, s.bpol.data(), w, 1);
  const bool rising = x[n - 1] > x[0];
  std::size_t k = 0;  // first row of the pair
  while (k + 2 < s.wavelength.size() && (rising ? w > x[k + 1] : w < x[k + 1])) ++k;
  v.row0 = k;
  v.row1 = k + 1;
  return v;
}

}  // namespace

void check_land_albedos(const RunConfig& c, const std::vector<LandBand>& bands) {
  const int oc = c.ocean_case_select;
  if (oc != -203 && oc != -202 && oc != -200) return;
  const LandSpectra& s = c.land;
  if (s.wavelength.size() < 2) return;  // refused while the input is read
  const double mu0 = std::fabs(std::cos(c.theta0 / 180.0 * 3.141592653589793));
  // Albedos above 1 by less than this are the quadrature's error.
  constexpr double quadrature_tolerance = 1e-4;
  const bool ross_li = oc == -203;
  std::optional<RossLiAlbedo> rossli;
  if (ross_li) rossli.emplace(mu0);

  auto stop = [&](const LandBand& b, double w, const LandValues& v, const std::string& albedo,
                  double a) {
    const std::string rows =
        std::to_string(s.line[v.row0]) + " and " + std::to_string(s.line[v.row1]);
    const bool first_nearer =
        std::fabs(w - s.wavelength[v.row0]) <= std::fabs(w - s.wavelength[v.row1]);
    const std::size_t near = first_nearer ? v.row0 : v.row1;
    std::string taken = "fiso " + g6(v.fiso);
    if (ross_li) taken += ", fvol " + g6(v.fvol) + ", fgeo " + g6(v.fgeo) + ", bpol " + g6(v.bpol);
    fatal_stop("ERROR IN " + c.land_ref_spectra_filename + " AT LINE " +
               std::to_string(s.line[near]) + ": simulation band " + std::to_string(b.band) +
               " (" + g6(b.centre_nm) + " nm) takes " + taken + " at " + g6(w) +
               " nm from the rows of lines " + rows + ": with them " + albedo + " is " + g6(a) +
               (a < 0.0 ? ", below 0" : ", above 1") +
               "; a surface cannot reflect more light than it receives");
  };
  auto in_range = [](double a, double tol) { return a >= -tol && a <= 1.0 + tol; };

  for (const LandBand& b : bands) {
    // Where the albedo can be largest within the band: its ends, its
    // centre and the table rows between.
    std::vector<double> at = {b.lo_nm, b.centre_nm, b.hi_nm};
    for (double w : s.wavelength)
      if (w > b.lo_nm && w < b.hi_nm) at.push_back(w);
    for (double w : at) {
      const LandValues v = land_values_at(s, w);
      if (!ross_li) {
        if (!in_range(v.fiso, 0.0))
          stop(b, w, v, oc == -200 ? "the Lambertian albedo" : "the snow albedo", v.fiso);
        continue;
      }
      const SurfaceAlbedos a = (*rossli)(v.fiso, v.fvol, v.fgeo, v.bpol);
      if (!in_range(a.directional, quadrature_tolerance))
        stop(b, w, v,
             "the directional-hemispherical albedo for the sun at " + g6(std::fabs(c.theta0)) +
                 " degrees",
             a.directional);
      if (!in_range(a.white_sky, quadrature_tolerance))
        stop(b, w, v, "the white-sky albedo", a.white_sky);
    }
  }
}

RunConfig input_stage(int argc, const char* const* argv) {
  const fs::path input = input_file_argument(argc, argv);
  RunConfig c = read_run_config(input);
  install_run_config(c);
  return c;
}

}  // namespace vrt
