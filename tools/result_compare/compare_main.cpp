// vrt_result_compare: compares the Stokes fields and irradiances of two
// result files of the simulator (a run and a reference run of the same scene
// at other streams or orders), or checks one result file alone.
//
//   vrt_result_compare [--floor F] [--row] [--list] RESULT REFERENCE
//   vrt_result_compare --check RESULT
//
// For every level (TOA, AirSensor, BOA, TOO) held by both files: the largest
// relative difference of I over the bands, view zeniths and azimuths where the
// reference's I exceeds F (default 0.01) times the level's largest I, with
// where it lies; the relative difference of the up-going I at nadir just
// below the surface (TOO, ThetaV 0) in every band; the largest relative
// difference of every irradiance dataset over the bands; the relative
// difference of the ratio E_up/E_down of every level, the largest over the
// bands and band by band. With --row the
// same figures come as one line of a table:
//
//   | TOA | AirSensor | BOA | TOO | TOO nadir up per band | E_up/E_down TOO |
//
// Every run (both files with a reference, the one file with --check) is also
// checked for impossible values: the smallest I and the largest degree of
// polarisation sqrt(Q^2 + U^2 + V^2) / I at every level. The exit status is
// 1 when a file cannot be read or the two files do not hold the same
// directions and bands, 2 when a checked file holds a negative I or a degree
// of polarisation above 1 (beyond single-precision rounding), 0 otherwise.
#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/hdf5_read.hpp"

namespace {

const char* const levels[] = {"TOA", "AirSensor", "BOA", "TOO"};
const char* const irradiances[] = {"Irradiance_TOA_Upwelling",       "Irradiance_TOA_Downwelling",
                                   "Irradiance_AirSensor_Upwelling", "Irradiance_AirSensor_Downwelling",
                                   "Irradiance_BOA_Upwelling",       "Irradiance_BOA_Downwelling",
                                   "Irradiance_TOO_Upwelling",       "Irradiance_TOO_Downwelling"};

// A result file: its directions, bands and the datasets it holds.
struct Result {
  std::string path;
  std::vector<double> theta, phi, band;
  explicit Result(const std::string& p) : path(p), file_(p) {
    theta = one_dimensional("ThetaV");
    phi = one_dimensional("PhiV");
    band = one_dimensional("WaveLength_Simulation");
  }
  bool holds(const std::string& name) const {
    return H5Lexists(file_.id(), name.c_str(), H5P_DEFAULT) > 0;
  }
  std::vector<double> one_dimensional(const std::string& name) const {
    const vrt::h5::Dataset d = file_.dataset(name);
    return d.read_doubles_any_rank(d.element_count());
  }
  // Stokes_Vector_<level>: [Stokes][PhiV][ThetaV][band].
  std::vector<double> stokes(const std::string& level) const {
    return file_.read_doubles("Stokes_Vector_" + level,
                              {4, phi.size(), theta.size(), band.size()});
  }
  std::vector<double> irradiance(const std::string& name) const {
    return file_.read_doubles(name, {band.size()});
  }
  std::size_t at(int s, std::size_t p, std::size_t t, std::size_t b) const {
    return ((static_cast<std::size_t>(s) * phi.size() + p) * theta.size() + t) * band.size() + b;
  }

 private:
  vrt::h5::File file_;
};

std::string percent(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %%", 100.0 * x);
  return buf;
}

// The impossible values of one file: returns whether any was found.
bool check(const Result& r) {
  bool bad = false;
  // Rounding of single-precision values stored in the file.
  constexpr double tolerance = 1e-5;
  for (const char* level : levels) {
    if (!r.holds(std::string("Stokes_Vector_") + level)) continue;
    const std::vector<double> s = r.stokes(level);
    double largest = 0.0;
    for (std::size_t p = 0; p < r.phi.size(); ++p)
      for (std::size_t t = 0; t < r.theta.size(); ++t)
        for (std::size_t b = 0; b < r.band.size(); ++b) largest = std::max(largest, s[r.at(0, p, t, b)]);
    double min_i = 0.0, max_p = 0.0;
    std::string where_i = "-", where_p = "-";
    long negative = 0, over = 0;
    bool first = true;
    for (std::size_t p = 0; p < r.phi.size(); ++p)
      for (std::size_t t = 0; t < r.theta.size(); ++t)
        for (std::size_t b = 0; b < r.band.size(); ++b) {
          const double i = s[r.at(0, p, t, b)];
          const double q = s[r.at(1, p, t, b)], u = s[r.at(2, p, t, b)], v = s[r.at(3, p, t, b)];
          const std::string here = "band " + std::to_string(r.band[b]) + " nm, ThetaV " +
                                   std::to_string(r.theta[t]) + ", PhiV " + std::to_string(r.phi[p]);
          if (first || i < min_i) {
            min_i = i;
            where_i = here;
            first = false;
          }
          if (i < -tolerance * largest) ++negative;
          const double pol = std::sqrt(q * q + u * u + v * v);
          if (i > 0.0) {
            const double d = pol / i;
            if (d > max_p) {
              max_p = d;
              where_p = here;
            }
            if (d > 1.0 + tolerance) ++over;
          } else if (pol > tolerance * largest) {
            ++over;
          }
        }
    std::cout << "  " << r.path << " " << level << ": largest I " << largest << ", smallest I "
              << min_i << " (" << where_i << "), " << negative << " negative; largest degree of "
              << "polarisation " << max_p << " (" << where_p << "), " << over << " above 1\n";
    bad = bad || negative > 0 || over > 0;
  }
  return bad;
}

struct LevelDifference {
  bool present = false;
  double largest = 0.0;  // signed relative difference of the largest magnitude
  std::string where;
};

LevelDifference level_difference(const Result& a, const Result& ref, const std::string& level,
                                 double floor) {
  LevelDifference d;
  if (!a.holds("Stokes_Vector_" + level) || !ref.holds("Stokes_Vector_" + level)) return d;
  d.present = true;
  const std::vector<double> x = a.stokes(level), y = ref.stokes(level);
  double top = 0.0;
  for (std::size_t p = 0; p < ref.phi.size(); ++p)
    for (std::size_t t = 0; t < ref.theta.size(); ++t)
      for (std::size_t b = 0; b < ref.band.size(); ++b) top = std::max(top, y[ref.at(0, p, t, b)]);
  for (std::size_t p = 0; p < ref.phi.size(); ++p)
    for (std::size_t t = 0; t < ref.theta.size(); ++t)
      for (std::size_t b = 0; b < ref.band.size(); ++b) {
        const double yi = y[ref.at(0, p, t, b)];
        if (!(yi > floor * top)) continue;
        const double r = x[ref.at(0, p, t, b)] / yi - 1.0;
        if (std::fabs(r) > std::fabs(d.largest) || d.where.empty()) {
          d.largest = r;
          d.where = std::to_string(ref.band[b]) + " nm, ThetaV " + std::to_string(ref.theta[t]) +
                    ", PhiV " + std::to_string(ref.phi[p]) + ": " + std::to_string(x[ref.at(0, p, t, b)]) +
                    " against " + std::to_string(yi);
        }
      }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  return vrt::guarded_main([&]() {
    double floor = 0.01;
    bool row = false, only_check = false, list = false;
    std::vector<std::string> files;
    for (int k = 1; k < argc; ++k) {
      const std::string a = argv[k];
      if (a == "--floor" && k + 1 < argc) {
        floor = std::stod(argv[++k]);
      } else if (a == "--row") {
        row = true;
      } else if (a == "--list") {
        list = true;
      } else if (a == "--check") {
        only_check = true;
      } else {
        files.push_back(a);
      }
    }
    if ((only_check && files.size() != 1) || (!only_check && files.size() != 2))
      vrt::fatal_stop(
          "USAGE: vrt_result_compare [--floor F] [--row] RESULT REFERENCE | --check RESULT");
    const Result a(files[0]);
    if (only_check) return check(a) ? 2 : 0;

    const Result ref(files[1]);
    if (a.theta != ref.theta || a.phi != ref.phi || a.band != ref.band)
      vrt::fatal_stop("THE FILES " + a.path + " AND " + ref.path +
                      " DO NOT HOLD THE SAME VIEW DIRECTIONS AND BANDS");

    std::vector<LevelDifference> diff;
    for (const char* level : levels) diff.push_back(level_difference(a, ref, level, floor));

    // The up-going I at nadir just below the surface, per band.
    std::vector<double> nadir;
    const auto t0 = std::find(ref.theta.begin(), ref.theta.end(), 0.0);
    if (t0 != ref.theta.end() && a.holds("Stokes_Vector_TOO") && ref.holds("Stokes_Vector_TOO")) {
      const std::size_t t = static_cast<std::size_t>(t0 - ref.theta.begin());
      const std::vector<double> x = a.stokes("TOO"), y = ref.stokes("TOO");
      for (std::size_t b = 0; b < ref.band.size(); ++b)
        nadir.push_back(x[ref.at(0, 0, t, b)] / y[ref.at(0, 0, t, b)] - 1.0);
    }

    // The irradiances: the largest relative difference over the bands.
    std::vector<std::pair<std::string, double>> irr;
    for (const char* name : irradiances) {
      if (!a.holds(name) || !ref.holds(name)) continue;
      const std::vector<double> x = a.irradiance(name), y = ref.irradiance(name);
      double largest = 0.0;
      for (std::size_t b = 0; b < y.size(); ++b)
        if (y[b] != 0.0) {
          const double r = x[b] / y[b] - 1.0;
          if (std::fabs(r) > std::fabs(largest)) largest = r;
        }
      irr.emplace_back(name, largest);
    }

    // The ratio E_up/E_down of every level held by both files, per band.
    struct Ratio {
      std::string level;
      std::vector<double> per_band;
      double largest = 0.0;
    };
    std::vector<Ratio> ratios;
    for (const char* level : levels) {
      const std::string up = std::string("Irradiance_") + level + "_Upwelling";
      const std::string down = std::string("Irradiance_") + level + "_Downwelling";
      if (!a.holds(up) || !a.holds(down) || !ref.holds(up) || !ref.holds(down)) continue;
      const std::vector<double> xu = a.irradiance(up), xd = a.irradiance(down);
      const std::vector<double> yu = ref.irradiance(up), yd = ref.irradiance(down);
      Ratio r{level, {}, 0.0};
      for (std::size_t b = 0; b < yu.size(); ++b) {
        const double d = (yu[b] != 0.0 && xd[b] != 0.0 && yd[b] != 0.0)
                             ? (xu[b] / xd[b]) / (yu[b] / yd[b]) - 1.0
                             : 0.0;
        r.per_band.push_back(d);
        if (std::fabs(d) > std::fabs(r.largest)) r.largest = d;
      }
      ratios.push_back(r);
    }

    if (list) {
      // Every I of every level, against the reference.
      for (const char* level : levels) {
        if (!a.holds(std::string("Stokes_Vector_") + level) ||
            !ref.holds(std::string("Stokes_Vector_") + level))
          continue;
        const std::vector<double> x = a.stokes(level), y = ref.stokes(level);
        for (std::size_t b = 0; b < ref.band.size(); ++b)
          for (std::size_t t = 0; t < ref.theta.size(); ++t)
            for (std::size_t p = 0; p < ref.phi.size(); ++p) {
              const double xi = x[ref.at(0, p, t, b)], yi = y[ref.at(0, p, t, b)];
              std::printf("  %-9s %8.2f nm ThetaV %7.2f PhiV %7.2f  I %12.6g  reference %12.6g  %s\n",
                          level, ref.band[b], ref.theta[t], ref.phi[p], xi, yi,
                          yi != 0.0 ? percent(xi / yi - 1.0).c_str() : "-");
            }
      }
    }
    const bool bad = check(a);
    if (row) {
      std::cout << "|";
      for (const LevelDifference& d : diff)
        std::cout << " " << (d.present ? percent(std::fabs(d.largest)) : std::string("-")) << " |";
      std::cout << " ";
      for (std::size_t b = 0; b < nadir.size(); ++b)
        std::cout << (b ? " / " : "") << percent(nadir[b]);
      std::cout << " |";
      for (const auto& [name, r] : irr)
        if (name.rfind("Irradiance_TOO", 0) == 0) std::cout << " " << percent(r);
      std::cout << " |\n";
    } else {
      std::cout << "I against " << ref.path << " where I exceeds " << floor
                << " of the level's largest:\n";
      for (std::size_t k = 0; k < diff.size(); ++k)
        if (diff[k].present)
          std::cout << "  " << levels[k] << ": " << percent(diff[k].largest) << " (" << diff[k].where
                    << ")\n";
      if (!nadir.empty()) {
        std::cout << "  TOO up-going at nadir:";
        for (std::size_t b = 0; b < nadir.size(); ++b)
          std::cout << " " << ref.band[b] << " nm " << percent(nadir[b]) << ";";
        std::cout << "\n";
      }
      for (const auto& [name, r] : irr) std::cout << "  " << name << ": " << percent(r) << "\n";
      for (const Ratio& r : ratios) {
        std::cout << "  E_up/E_down " << r.level << ": " << percent(r.largest) << " (";
        for (std::size_t b = 0; b < r.per_band.size(); ++b)
          std::cout << (b ? "; " : "") << ref.band[b] << " nm " << percent(r.per_band[b]);
        std::cout << ")\n";
      }
    }
    return bad ? 2 : 0;
  });
}
