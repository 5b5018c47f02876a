// The snow bottom's tables and spectra of the example data set: synthetic,
// not measured, in the layout the snow reader takes
// (src/core/surface/snow_brdf.hpp).
//
// The spectral albedo of a deep snowpack of 200-um grains follows the
// asymptotic law of weakly absorbing media, A = exp(-sqrt(13 d gamma)),
// with d the grain diameter and gamma = 4 pi k / lambda the absorption
// coefficient of ice; k, the imaginary part of ice's refractive index, is
// taken log-linear between rounded values of the measured curve (its
// minimum in the blue, the bands near 1030, 1250, 1500 and 2000 nm). The
// albedo is 0.99 in the blue and green, 0.77 at 1030 nm, 0.04 at 1500 nm
// and below 0.01 at 2000 nm.
//
// The empirical orthogonal functions of the anisotropy factor N are smooth
// shapes on the reader's grid (view zeniths 7.5 to 82.5 degrees by 15, E on
// the first four and F on the last three; azimuths 0 to 352.5 degrees by
// 7.5): EOF1 = sin^2(theta) cos(phi), EOF2 = sin^2(theta) minus its mean
// over the table's zeniths, EOF3 = sin(theta) cos(2 phi), each at unit L2
// norm over its table and then scaled, group by group, so that the law's
// regression of that group, over the wavelengths and sun zeniths in which
// the law takes it and with this albedo, keeps |N - 1| within 0.6 at every
// node: a plausible anisotropy (N from 0.4 to 1.6) wherever the law uses it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "example_data.hpp"
#include "text_write.hpp"
#include "foundation/fatal.hpp"
#include "surface/snow_brdf.hpp"

namespace vrt::example_data {

namespace {

namespace fs = std::filesystem;

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;

// Imaginary part of the refractive index of ice at lambda (nm), log-linear
// between rounded values of the measured curve; the end values beyond.
double ice_k(double nm) {
  struct Node {
    double nm, k;
  };
  static const Node nodes[] = {{350, 2e-10},   {450, 3e-10},   {550, 2e-9},   {650, 1.5e-8},
                               {750, 8e-8},    {850, 3e-7},    {950, 1.5e-6}, {1030, 2.2e-6},
                               {1100, 1.8e-6}, {1250, 1.5e-5}, {1320, 1.2e-5}, {1500, 5e-4},
                               {1650, 2.5e-4}, {1800, 1.2e-4}, {2000, 1.6e-3}, {2200, 2.5e-4},
                               {2400, 8e-4}};
  constexpr int n = sizeof nodes / sizeof nodes[0];
  if (nm <= nodes[0].nm) return nodes[0].k;
  if (nm >= nodes[n - 1].nm) return nodes[n - 1].k;
  int i = 0;
  while (nodes[i + 1].nm < nm) ++i;
  const double t = (nm - nodes[i].nm) / (nodes[i + 1].nm - nodes[i].nm);
  return std::exp((1.0 - t) * std::log(nodes[i].k) + t * std::log(nodes[i + 1].k));
}

// The reader's grid.
constexpr int n_zeniths = 6, n_azimuths = snowbrdf::n_snow_azimuths;
double zenith(int t) { return 7.5 + 15.0 * (t - 1); }   // A-D zenith t = 1..6
double azimuth(int p) { return 7.5 * (p - 1); }         // p = 1..48

struct Group {
  char name;
  int first, rows, eofs;  // its first A-D zenith, its zeniths, its EOFs
  // The wavelengths (nm) and sun zeniths (degrees) in which the law takes
  // the group, and the sun zenith its regression is held at beyond them.
  double lo_nm, hi_nm, lo_sun, hi_sun, sun_cap;
};
const Group groups[] = {
    {'A', 1, 6, 2, 350.0, 950.0, 51.6, 75.0, 90.0},
    {'B', 1, 6, 2, 350.0, 950.0, 75.0, 90.0, 86.6},
    {'C', 1, 6, 2, 950.0, 1400.0, 51.6, 75.0, 90.0},
    {'D', 1, 6, 3, 950.0, 1400.0, 75.0, 90.0, 86.6},
    {'E', 1, 4, 1, 1400.0, 2400.0, 51.6, 90.0, 75.0},
    {'F', 4, 3, 2, 1400.0, 2400.0, 51.6, 90.0, 75.0},
};

// The EOFs of a group at unit L2 norm over its table: value (k, r, p) of
// EOF k (1..3) at row r (1..rows) and azimuth p (1..48).
struct Shapes {
  std::vector<double> v;
  double operator()(int k, int r, int p) const {
    return v[(static_cast<std::size_t>(k - 1) * n_zeniths + static_cast<std::size_t>(r - 1)) *
                 n_azimuths +
             static_cast<std::size_t>(p - 1)];
  }
};

Shapes unit_shapes(const Group& g) {
  double mean = 0.0;
  for (int r = 1; r <= g.rows; ++r) {
    const double s = std::sin(zenith(g.first + r - 1) * deg);
    mean += s * s / g.rows;
  }
  Shapes out;
  out.v.assign(static_cast<std::size_t>(3 * n_zeniths * n_azimuths), 0.0);
  for (int k = 1; k <= 3; ++k) {
    auto at = [&](int r, int p) -> double& {
      return out.v[(static_cast<std::size_t>(k - 1) * n_zeniths + static_cast<std::size_t>(r - 1)) *
                       n_azimuths +
                   static_cast<std::size_t>(p - 1)];
    };
    double norm = 0.0;
    for (int r = 1; r <= g.rows; ++r)
      for (int p = 1; p <= n_azimuths; ++p) {
        const double s = std::sin(zenith(g.first + r - 1) * deg);
        const double ph = azimuth(p) * deg;
        const double v = k == 1 ? s * s * std::cos(ph) : (k == 2 ? s * s - mean : s * std::cos(2.0 * ph));
        at(r, p) = v;
        norm += v * v;
      }
    for (int r = 1; r <= g.rows; ++r)
      for (int p = 1; p <= n_azimuths; ++p) at(r, p) = at(r, p) / std::sqrt(norm);
  }
  return out;
}

// The largest |N - 1| the group's regression gives with the unit shapes,
// over its wavelengths (5-nm steps) and sun zeniths (0.5-degree steps) and
// every node of its table.
double largest_deviation(const Group& g, const Shapes& e) {
  double largest = 0.0;
  for (double nm = g.lo_nm; nm <= g.hi_nm + 1e-9; nm += 5.0)
    for (double sun = g.lo_sun; sun <= g.hi_sun + 1e-9; sun += 0.5) {
      const double x = std::cos(std::min(sun, g.sun_cap) * deg);
      std::array<double, 3> c{}, s{};
      snowbrdf::snow_brdf_v_cal(x, nm, g.name, c, s, snow_albedo(nm));
      for (int r = 1; r <= g.rows; ++r)
        for (int p = 1; p <= n_azimuths; ++p) {
          double v = 0.0;
          for (int k = 1; k <= g.eofs; ++k) v += s[k - 1] * c[k - 1] * e(k, r, p);
          largest = std::max(largest, std::fabs(v));
        }
    }
  return largest;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9e", v);
  return buf;
}

}  // namespace

double snow_albedo(double nm) {
  const double d_um = 200.0;
  const double gamma = 4.0 * pi * ice_k(nm) / (nm / 1000.0);  // per um
  return std::exp(-std::sqrt(13.0 * d_um * gamma));
}

void write_snow_tables(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fatal_stop("example data: cannot create " + dir.string() + ": " + ec.message());
  {
    const fs::path file = dir / "albedo.txt";
    std::ofstream out = open_text(file);
    out << "wavelength_nm snow_albedo (synthetic: deep snow of 200-um grains, example data)\n";
    for (int k = 1; k <= snowbrdf::n_snow_wavelengths; ++k) {
      const double nm = 350.0 + 25.0 * (k - 1);
      out << num(nm) << ' ' << num(snow_albedo(nm)) << '\n';
    }
    close_text(out, file);
  }
  for (const Group& g : groups) {
    const Shapes e = unit_shapes(g);
    const double scale = 0.6 / largest_deviation(g, e);
    const fs::path file = dir / (std::string("eof_") + g.name + ".txt");
    std::ofstream out = open_text(file);
    out << "view_zenith_deg relative_azimuth_deg eof1 .. eof" << g.eofs
        << " (synthetic shapes, example data)\n";
    for (int r = 1; r <= g.rows; ++r)
      for (int p = 1; p <= n_azimuths; ++p) {
        out << num(zenith(g.first + r - 1)) << ' ' << num(azimuth(p));
        for (int k = 1; k <= g.eofs; ++k) out << ' ' << num(scale * e(k, r, p));
        out << '\n';
      }
    close_text(out, file);
  }
}

void write_snow_spectra(const fs::path& file) {
  std::ofstream out = open_text(file);
  const int rows = 211;  // 300 to 2400 nm by 10 nm
  out << rows << '\n';
  char buf[160];
  for (int k = 0; k < rows; ++k) {
    const double nm = 300.0 + 10.0 * k;
    std::snprintf(buf, sizeof buf, "%7.1f %10.6f %10.6f %10.6f %8.4f\n", nm, snow_albedo(nm), 0.0,
                  0.0, 0.0);
    out << buf;
  }
  close_text(out, file);
}

}  // namespace vrt::example_data
