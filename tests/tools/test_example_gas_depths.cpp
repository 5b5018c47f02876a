// The generated gas look-up tables against the standard atmosphere: an
// independent integration of n(z) sigma(lambda, p(z), T(z), x(z)) over the
// 50 levels of the real US standard profile (number densities from
// data/example/gas/atmmod), with the cross sections interpolated from the
// files linearly in pressure, temperature (and, for H2O, mixing ratio) at
// each pressure node, gives the vertical optical depths of the bands and of
// the windows between them; pressure broadening must conserve the line
// strengths. The figures are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "example_data_files.hpp"
#include "foundation/text_table.hpp"

using namespace example_files;

namespace {

struct Level {
  double z_m, p_pa, t, n_air, n_o2, n_h2o, n_co2, n_ch4;  // m^-3
};

std::vector<Level> standard_profile() {
  const auto dir = repo_data() / "example" / "gas" / "atmmod";
  vrt::TextTable t(dir / "afglus.dat");
  t.skip_lines(2);
  vrt::TextTable c(dir / "afglus_ch4_vmr.dat");
  c.skip_lines(2);
  std::vector<Level> lv;
  while (!t.at_end()) {
    const auto r = t.read_reals(9);
    const double ch4 = c.read_reals(2)[1];
    lv.push_back({r[0] * 1000.0, r[1] * 100.0, r[2], r[3] * 1e6, r[5] * 1e6, r[6] * 1e6, r[7] * 1e6,
                  ch4 * r[3] * 1e6});
  }
  return lv;
}

// One table as read from its file.
struct Table {
  std::vector<double> wl, p, vref, tref, tpert, npert, xsec;
  std::size_t nl = 0, np = 0, nt = 0, nv = 1;
  double at(std::size_t it, std::size_t iv, std::size_t il, std::size_t ip) const {
    return xsec[((it * nv + iv) * nl + il) * np + ip];
  }
};

Table read_table(const std::filesystem::path& file, bool vmr_axis) {
  H5In f(file);
  EXPECT_TRUE(f.ok()) << file;
  Table t;
  t.nl = f.extents("wavelength_nm_grid", H5T_FLOAT, 8).at(0);
  t.np = f.extents("p_grid", H5T_FLOAT, 8).at(0);
  t.nt = f.extents("t_pert", H5T_FLOAT, 8).at(0);
  t.wl = f.read_f64("wavelength_nm_grid", {t.nl});
  t.p = f.read_f64("p_grid", {t.np});
  t.vref = f.read_f64("vmrs_ref", {t.np});
  t.tref = f.read_f64("t_ref", {t.np});
  t.tpert = f.read_f64("t_pert", {t.nt});
  if (vmr_axis) {
    t.nv = f.extents("nls_pert", H5T_FLOAT, 8).at(0);
    t.npert = f.read_f64("nls_pert", {t.nv});
    t.xsec = f.read_f32("xsec", {t.nt, t.nv, t.nl, t.np});
  } else {
    t.xsec = f.read_f32("xsec", {t.nt, t.nl, t.np});
  }
  return t;
}

// Bracket of v in an ascending axis, clamped to the end intervals.
std::size_t bracket(const std::vector<double>& a, double v) {
  std::size_t j = 0;
  while (j + 2 < a.size() && v >= a[j + 1]) ++j;
  return j;
}

double lerp(double x0, double x1, double y0, double y1, double x) { return y0 + (y1 - y0) * (x - x0) / (x1 - x0); }

// The cross section (m^2) at node il for pressure p, temperature T, mixing ratio x.
double sigma(const Table& t, std::size_t il, double p, double temp, double x) {
  const std::size_t j = bracket(t.p, p);
  double at_node[2];
  for (int side = 0; side < 2; ++side) {
    const std::size_t k = j + side;
    std::vector<double> taxis(t.nt);
    for (std::size_t i = 0; i < t.nt; ++i) taxis[i] = t.tref[k] + t.tpert[i];
    const std::size_t a = bracket(taxis, temp);
    auto in_t = [&](std::size_t iv) {
      return lerp(taxis[a], taxis[a + 1], t.at(a, iv, il, k), t.at(a + 1, iv, il, k), temp);
    };
    if (t.nv == 1) {
      at_node[side] = in_t(0);
    } else {
      std::vector<double> xaxis(t.nv);
      for (std::size_t v = 0; v < t.nv; ++v) xaxis[v] = t.vref[k] * t.npert[v];
      const std::size_t u = bracket(xaxis, x);
      at_node[side] = lerp(xaxis[u], xaxis[u + 1], in_t(u), in_t(u + 1), x);
    }
  }
  return lerp(t.p[j], t.p[j + 1], at_node[0], at_node[1], p);
}

enum class Gas { h2o, co2, ch4, o2 };

// Vertical optical depth at every node of the table (trapezoid in altitude).
std::vector<double> vertical_depths(const Table& t, Gas g, const std::vector<Level>& prof) {
  std::vector<double> tau(t.nl, 0.0);
  auto density = [&](const Level& l) {
    switch (g) {
      case Gas::h2o: return l.n_h2o;
      case Gas::co2: return l.n_co2;
      case Gas::ch4: return l.n_ch4;
      default: return l.n_o2;
    }
  };
  for (std::size_t il = 0; il < t.nl; ++il) {
    double prev = 0.0;
    for (std::size_t k = 0; k < prof.size(); ++k) {
      const Level& l = prof[k];
      const double n = density(l);
      const double val = n * sigma(t, il, l.p_pa, l.t, l.n_h2o / l.n_air);
      if (k > 0) tau[il] += 0.5 * (prev + val) * (prof[k - 1].z_m - l.z_m);
      prev = val;
    }
  }
  return tau;
}

struct GasFile {
  Gas gas;
  const char* path;
  bool vmr_axis;
};

const GasFile gas_files[] = {
    {Gas::h2o, "H2O/HITRAN2020/KIRO_H2O_Abs_396to2300_Single_LUT2020.h5", true},
    {Gas::co2, "CO2/HITRAN2020/KIRO_CO2_Abs_781to2300_Single_LUT2020.h5", false},
    {Gas::ch4, "CH4/HITRAN2020/KIRO_CH4_Abs_1084to2300_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_1551to1603_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_1237to1308_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_1053to1084_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_859to872_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_758to780_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_686to700_Single_LUT2020.h5", false},
    {Gas::o2, "O2/HITRAN2020/KIRO_O2_Abs_627to637_Single_LUT2020.h5", false},
};

struct Depths {
  Table table;
  std::vector<double> tau;
};

const std::vector<Depths>& all_depths() {
  static const std::vector<Depths> d = [] {
    const auto prof = standard_profile();
    std::vector<Depths> out;
    for (const GasFile& g : gas_files) {
      Depths x;
      x.table = read_table(data_dir() / "gas" / g.path, g.vmr_axis);
      x.tau = vertical_depths(x.table, g.gas, prof);
      out.push_back(std::move(x));
    }
    return out;
  }();
  return d;
}

// Largest depth over the nodes between lo and hi nm.
double peak(const Depths& d, double lo, double hi) {
  double m = 0.0;
  for (std::size_t i = 0; i < d.table.nl; ++i)
    if (d.table.wl[i] >= lo && d.table.wl[i] <= hi) m = std::max(m, d.tau[i]);
  return m;
}

// Depth at lambda, linear between the bracketing nodes; 0 outside the table
// (for O2 only strictly inside a segment counts, as the searches do).
double depth_at(const Depths& d, double lambda, bool strict) {
  const auto& wl = d.table.wl;
  const double lo = std::min(wl.front(), wl.back()), hi = std::max(wl.front(), wl.back());
  if (strict ? !(lambda > lo && lambda < hi) : !(lambda >= lo && lambda <= hi)) return 0.0;
  for (std::size_t i = 0; i + 1 < wl.size(); ++i) {
    const double a = wl[i], b = wl[i + 1];
    if ((lambda - a) * (lambda - b) <= 0.0) return lerp(a, b, d.tau[i], d.tau[i + 1], lambda);
  }
  return 0.0;
}

}  // namespace

TEST(ExampleGasTables, BandDepthsOfTheStandardAtmosphere) {
  const auto& d = all_depths();
  struct Band {
    const char* name;
    int file;
    double lo, hi, min_peak, max_peak;
  };
  // The A-band core must lie between 10 and 1000; the other bands span the
  // range from about 0.01 to about 100 that the double-k choice needs.
  const Band bands[] = {
      {"O2 A band", 7, 758.0, 780.0, 10.0, 1000.0},  {"O2 B band", 8, 686.0, 700.0, 1.0, 30.0},
      {"O2 gamma band", 9, 627.0, 637.0, 0.05, 2.0}, {"O2 865 band", 6, 859.0, 872.0, 0.003, 0.1},
      {"O2 1067 band", 5, 1053.0, 1084.0, 0.003, 0.1}, {"O2 1270 band", 4, 1237.0, 1308.0, 0.5, 20.0},
      {"O2 1580 band", 3, 1551.0, 1603.0, 0.02, 1.0}, {"H2O 720 band", 0, 700.0, 740.0, 0.2, 10.0},
      {"H2O 820 band", 0, 800.0, 840.0, 0.2, 10.0},    {"H2O 940 band", 0, 900.0, 990.0, 3.0, 200.0},
      {"H2O 1130 band", 0, 1080.0, 1190.0, 3.0, 200.0}, {"H2O 1380 band", 0, 1290.0, 1490.0, 20.0, 1000.0},
      {"H2O 1870 band", 0, 1780.0, 1970.0, 20.0, 1000.0}, {"CO2 1575/1605 bands", 1, 1555.0, 1625.0, 0.1, 5.0},
      {"CO2 2010/2060 bands", 1, 1995.0, 2090.0, 1.0, 50.0}, {"CH4 1660 band", 2, 1620.0, 1705.0, 0.2, 10.0},
      {"CH4 2300 band", 2, 2180.0, 2300.0, 0.5, 30.0}};
  std::printf("vertical optical depth, US standard atmosphere (peak over the table nodes):\n");
  for (const Band& b : bands) {
    const double p = peak(d[b.file], b.lo, b.hi);
    std::printf("  %-22s %10.4g\n", b.name, p);
    EXPECT_GE(p, b.min_peak) << b.name;
    EXPECT_LE(p, b.max_peak) << b.name;
  }
}

TEST(ExampleGasTables, WindowsBetweenTheBandsAreClear) {
  const auto& d = all_depths();
  std::printf("vertical optical depth of H2O + CO2 + CH4 + O2 in the windows:\n");
  for (double w : {550.0, 670.0, 865.0, 1040.0, 1240.0, 1550.0, 2130.0}) {
    double total = 0.0;
    for (std::size_t f = 0; f < d.size(); ++f) total += depth_at(d[f], w, f >= 3);
    std::printf("  %7.1f nm %12.4g\n", w, total);
    EXPECT_LT(std::abs(total), 1e-3) << w << " nm";
  }
}

// Broadening spreads a line but keeps its strength: at a common temperature
// the band integral of the cross section over wavenumber is the same at every
// pressure node of the lower atmosphere, while the peak falls with pressure.
TEST(ExampleGasTables, PressureBroadeningConservesBandStrength) {
  const auto& d = all_depths();
  for (int f : {0, 4, 7, 8}) {
    const Table& t = d[f].table;
    const double temp = 250.0;
    std::vector<double> integral, top;
    for (std::size_t k = 0; k < t.np; ++k) {
      if (t.p[k] < 100.0) continue;
      std::vector<double> taxis(t.nt);
      for (std::size_t i = 0; i < t.nt; ++i) taxis[i] = t.tref[k] + t.tpert[i];
      ASSERT_TRUE(temp > taxis.front() && temp < taxis.back());
      const std::size_t a = bracket(taxis, temp);
      const std::size_t iv = t.nv == 3 ? 1 : 0;
      double sum = 0.0, mx = 0.0, prev_nu = 0.0, prev = 0.0;
      for (std::size_t il = 0; il < t.nl; ++il) {
        const double s = lerp(taxis[a], taxis[a + 1], t.at(a, iv, il, k), t.at(a + 1, iv, il, k), temp);
        const double nu = 1e7 / t.wl[il];
        if (il > 0) sum += 0.5 * (s + prev) * std::abs(nu - prev_nu);
        prev = s;
        prev_nu = nu;
        mx = std::max(mx, s);
      }
      integral.push_back(sum);
      top.push_back(mx);
    }
    ASSERT_GE(integral.size(), 3u);
    for (double s : integral) EXPECT_NEAR(s / integral.back(), 1.0, 0.03) << gas_files[f].path;
    EXPECT_LT(top.back(), top.front()) << gas_files[f].path;
  }
}
