// Synthetic gas tables for the gas-table tests, and a reference search that
// reads whole tables and interpolates every step with the project's uvip3p.
#pragma once

#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "atmosphere/gas_tables.hpp"
#include "foundation/numutil.hpp"
#include "gas_table_writer.hpp"

namespace vrt::test {

// A cross section multilinear in normalised coordinates of wavelength,
// pressure, temperature and mixing ratio, small integers at every node (so
// exact in 4-byte floats), times 2^-80 m^2.
struct Multilinear {
  double l0, dl;  // L = (l - l0) / dl
  // A power of two changes only the exponent, so an integer node value stays exact when it is
  // stored as a 4-byte float.
  static constexpr double scale = 8.271806125530277e-25;  // 2^-80
  // P = p / 100, T' = (T - 200) / 8, X = 128 x.
  double value(double l, double p, double t, double x, bool has_vmr) const {
    const double L = (l - l0) / dl, P = p / 100.0, T = (t - 200.0) / 8.0, X = has_vmr ? 128.0 * x : 0.0;
    // Each term is linear in any one coordinate with the others held, products included, so
    // interpolating one axis after another reproduces the function up to rounding. Cold nodes can
    // be negative: L = 0, P = 1, T = -2, X = 0 gives 1 + 2 - 6 - 2 = -5.
    return (1.0 + L + 2.0 * P + 3.0 * T + 5.0 * X + P * T + L * X) * scale;
  }
  // Sums the absolute terms, so it bounds |value| and stays at least one scale unit where the
  // terms of value cancel: the -5 case there gives 1 + 2 + 6 + 2 = 11. That makes it a measure for
  // rounding errors.
  double magnitude(double l, double p, double t, double x, bool has_vmr) const {
    const double L = std::fabs((l - l0) / dl), P = std::fabs(p / 100.0),
                 T = std::fabs((t - 200.0) / 8.0), X = has_vmr ? std::fabs(128.0 * x) : 0.0;
    return (1.0 + L + 2.0 * P + 3.0 * T + 5.0 * X + P * T + L * X) * scale;
  }
};

// Multiples of 100 here and of 8 in mini_tpert keep P and T' whole numbers at the nodes; new
// entries must do the same or the stored floats may stop being exact.
inline const std::vector<double> mini_pgrid = {100.0, 1000.0, 10000.0, 50000.0, 110000.0};
inline const std::vector<double> mini_tpert = {-16.0, -8.0, 0.0, 8.0, 16.0, 24.0};
inline const std::vector<double> mini_nls = {1.0, 2.0, 3.0};

// A table spec over the given wavelengths with the multilinear cross
// section; t_ref(p) = 200 + 8 p, vmrs_ref(p) = (p + 1) / 128 (p 0-based), so
// the temperature and mixing-ratio axes differ from node to node.
inline GasTableSpec multilinear_spec(const std::vector<double>& wl, bool has_vmr, const Multilinear& f) {
  GasTableSpec s;
  s.wavelength = wl;
  if (has_vmr) s.nls_pert = mini_nls;
  s.p_grid = mini_pgrid;
  for (std::size_t p = 0; p < mini_pgrid.size(); ++p) {
    s.vmrs_ref.push_back(static_cast<double>(p + 1) / 128.0);
    s.t_ref.push_back(200.0 + 8.0 * static_cast<double>(p));
  }
  s.t_pert = mini_tpert;
  // The capture copies s as it stands here, so the axes must be filled first, and later changes to
  // the returned spec's axes do not reach the cross section. For p = 1, v = 1, t = 3 with mixing
  // ratio: P = 10, T = 2, X = 4, and at L = 0 the value is 1 + 20 + 6 + 20 + 20 = 67 units.
  s.xsec = [=](int p, int l, int v, int t) {
    // Without a mixing-ratio axis v is ignored, and nls_pert, not filled here, must not be
    // indexed.
    const double x = has_vmr ? s.vmrs_ref[p] * s.nls_pert[v] : 0.0;
    return static_cast<float>(f.value(wl[l], s.p_grid[p], s.t_ref[p] + s.t_pert[t], x, has_vmr));
  };
  return s;
}

inline std::vector<double> uniform(double a, double b, double step) {
  std::vector<double> v;
  // Rounding keeps the end point when the quotient falls just short of a whole number. A step that
  // does not divide the interval moves the end: 0 to 1 by 0.35 gives three steps and ends at 1.05.
  const long n = std::lround((b - a) / step);
  for (long i = 0; i <= n; ++i) v.push_back(a + static_cast<double>(i) * step);
  return v;
}

inline std::filesystem::path h2o_path(const std::filesystem::path& g) {
  return g / "H2O/HITRAN2020/KIRO_H2O_Abs_396to2300_Single_LUT2020.h5";
}
inline std::filesystem::path co2_path(const std::filesystem::path& g) {
  return g / "CO2/HITRAN2020/KIRO_CO2_Abs_781to2300_Single_LUT2020.h5";
}
inline std::filesystem::path ch4_path(const std::filesystem::path& g) {
  return g / "CH4/HITRAN2020/KIRO_CH4_Abs_1084to2300_Single_LUT2020.h5";
}
inline std::filesystem::path o2_path(const std::filesystem::path& g, int s) {
  return g / "O2/HITRAN2020" / oxygen2_abs_data::segment_file_name(s);
}

// The descending wavelength grid of O2 segment s, one step beyond each end.
inline std::vector<double> o2_segment_grid(int s, double step) {
  const auto& e = oxygen2_abs_data::wavelength_seg_endpoints[static_cast<std::size_t>(s)];
  // The margin is 1.0 in wavelength whatever the step, so a step of 0.5 puts two intervals beyond
  // each endpoint.
  std::vector<double> v = uniform(e[0] - 1.0, e[1] + 1.0, step);
  std::reverse(v.begin(), v.end());
  return v;
}

// ---- Reference: whole tables, the search as written, every step by uvip3p.

struct WholeTable {
  std::vector<double> wl, pgrid, temgrid, vmrgrid;
  std::vector<float> xsec;  // pressure fastest, then wavelength, mixing ratio, temperature
  // nv stays 1 without a mixing-ratio axis, so the same four-index offset into xsec works for both
  // kinds of table.
  int np = 0, nl = 0, nv = 1, nt = 0;
  bool has_vmr = false;
};

inline std::vector<double> read_all_doubles(hid_t f, const char* name) {
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t s = H5Dget_space(d);
  // The extent is flattened in file order, last dimension fastest; the layout of xsec therefore
  // needs pressure as the file's last dimension.
  std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(s)));
  H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(s);
  H5Dclose(d);
  return v;
}
inline std::vector<float> read_all_floats(hid_t f, const char* name) {
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t s = H5Dget_space(d);
  std::vector<float> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(s)));
  H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(s);
  H5Dclose(d);
  return v;
}

inline void form_axes(WholeTable& t, const std::vector<double>& tref, const std::vector<double>& tp,
                      const std::vector<double>& vref, const std::vector<double>& vp) {
  // np, nt, nv and has_vmr must be set before this call. Temperatures are offsets added to the
  // node's reference, mixing ratios are factors on it; without has_vmr the last two arguments are
  // not read and may be empty.
  t.temgrid.assign(static_cast<std::size_t>(t.np * t.nt), 0.0);
  for (int p = 0; p < t.np; ++p)
    for (int k = 0; k < t.nt; ++k) t.temgrid[p + t.np * k] = tref[p] + tp[k];
  if (t.has_vmr) {
    t.vmrgrid.assign(static_cast<std::size_t>(t.np * t.nv), 0.0);
    for (int p = 0; p < t.np; ++p)
      for (int k = 0; k < t.nv; ++k) t.vmrgrid[p + t.np * k] = vref[p] * vp[k];
  }
}

inline WholeTable read_whole_single(const std::filesystem::path& path, bool has_vmr) {
  WholeTable t;
  t.has_vmr = has_vmr;
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  t.wl = read_all_doubles(f, "/wavelength_nm_grid");
  std::vector<double> vp = has_vmr ? read_all_doubles(f, "/nls_pert") : std::vector<double>{};
  t.pgrid = read_all_doubles(f, "/p_grid");
  const std::vector<double> vref = read_all_doubles(f, "/vmrs_ref");
  const std::vector<double> tref = read_all_doubles(f, "/t_ref");
  const std::vector<double> tp = read_all_doubles(f, "/t_pert");
  t.xsec = read_all_floats(f, "/xsec");
  H5Fclose(f);
  t.np = static_cast<int>(t.pgrid.size());
  t.nl = static_cast<int>(t.wl.size());
  t.nt = static_cast<int>(tp.size());
  t.nv = has_vmr ? static_cast<int>(vp.size()) : 1;
  form_axes(t, tref, tp, vref, vp);
  return t;
}

// The seven O2 segments joined into one table, negative values zeroed.
inline WholeTable read_whole_o2(const std::filesystem::path& gas_dir) {
  WholeTable t;
  std::vector<std::vector<float>> parts;
  std::vector<int> counts;
  std::vector<double> tref, tp;
  for (int s = 0; s < 7; ++s) {
    const hid_t f = H5Fopen(o2_path(gas_dir, s).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const std::vector<double> w = read_all_doubles(f, "/wavelength_nm_grid");
    t.wl.insert(t.wl.end(), w.begin(), w.end());
    counts.push_back(static_cast<int>(w.size()));
    // Each segment overwrites the pressure and temperature axes, so the last one's stand for all;
    // the join holds only if the seven files share them.
    t.pgrid = read_all_doubles(f, "/p_grid");
    tref = read_all_doubles(f, "/t_ref");
    tp = read_all_doubles(f, "/t_pert");
    parts.push_back(read_all_floats(f, "/xsec"));
    H5Fclose(f);
  }
  t.np = static_cast<int>(t.pgrid.size());
  t.nl = static_cast<int>(t.wl.size());
  t.nt = static_cast<int>(tp.size());
  t.xsec.assign(static_cast<std::size_t>(t.np) * t.nl * t.nt, 0.0f);
  int first = 0;
  // Temperature varies slower than wavelength, so the segments cannot simply be appended; each
  // temperature block is interleaved. With np = 5, nl = 30, first = 3 and a segment of 4
  // wavelengths, l = 1, k = 1, p = 0 moves from 5 * (1 + 4) = 25 to 5 * (3 + 1 + 30) = 170.
  for (int s = 0; s < 7; ++s) {
    for (int k = 0; k < t.nt; ++k)
      for (int l = 0; l < counts[s]; ++l)
        for (int p = 0; p < t.np; ++p)
          t.xsec[p + static_cast<std::size_t>(t.np) * (first + l + static_cast<std::size_t>(t.nl) * k)] =
              parts[s][p + static_cast<std::size_t>(t.np) * (l + static_cast<std::size_t>(counts[s]) * k)];
    first += counts[s];
  }
  // Zeroing comes before any interpolation, so a point between a negative and a positive node is
  // interpolated from 0.
  for (float& x : t.xsec)
    if (x < 0.0f) x = 0.0f;
  form_axes(t, tref, tp, {}, {});
  return t;
}

inline double ref_line(double xa, double xb, double ya, double yb, double x) {
  const double xd[2] = {xa, xb}, yd[2] = {ya, yb};
  double y = 0.0;
  vrt::uvip3p(1, 2, xd, yd, 1, &x, &y);
  return y;
}

// The search over a whole table, level outer, a bisection over the whole
// wavelength grid at every point, each step through uvip3p.
inline void reference_search(const WholeTable& t, bool (*in_range)(double), int npgrid, int nwv,
                             const double* wv, const double* p, const double* temp,
                             const double* n_air, const double* vmr, double* k) {
  auto X = [&](int pp, int l, int v, int tt) {
    return static_cast<double>(
        t.xsec[pp + static_cast<std::size_t>(t.np) *
                        (l + static_cast<std::size_t>(t.nl) * (v + static_cast<std::size_t>(t.nv) * tt))]);
  };
  // Gathers one pressure node's axis, stored with stride np, into the contiguous array that
  // bisearch takes.
  auto node_axis = [&](const std::vector<double>& g, int n, int node) {
    std::vector<double> a(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) a[q] = g[node + t.np * q];
    return a;
  };
  for (int i = 0; i < npgrid; ++i) {
    const double f = vmr[i] * n_air[i];
    // The clamp keeps both j and j + 1 on the grid, so a point off the grid uses the end interval;
    // every axis needs at least two points. With five pressures, a search result of 5 becomes 4
    // and j = 3, pairing nodes 3 and 4.
    const int j = std::clamp(vrt::bisearch(t.np, t.pgrid.data(), p[i]), 1, t.np - 1) - 1;
    // The axes shift from node to node, so each pressure node needs its own bracket. With
    // multilinear_spec and 212 K, node 0 (184, 192, ...) gives a = 3 and node 1 (192, 200, ...)
    // gives b = 2, both bracketing 208 to 216.
    const std::vector<double> ta = node_axis(t.temgrid, t.nt, j), tb = node_axis(t.temgrid, t.nt, j + 1);
    const int a = std::clamp(vrt::bisearch(t.nt, ta.data(), temp[i]), 1, t.nt - 1) - 1;
    const int b = std::clamp(vrt::bisearch(t.nt, tb.data(), temp[i]), 1, t.nt - 1) - 1;
    std::vector<double> ua, ub;
    int u = 0, v = 0;
    if (t.has_vmr) {
      ua = node_axis(t.vmrgrid, t.nv, j);
      ub = node_axis(t.vmrgrid, t.nv, j + 1);
      u = std::clamp(vrt::bisearch(t.nv, ua.data(), vmr[i]), 1, t.nv - 1) - 1;
      v = std::clamp(vrt::bisearch(t.nv, ub.data(), vmr[i]), 1, t.nv - 1) - 1;
    }
    for (int w = 0; w < nwv; ++w) {
      const double l = wv[w];
      // A skipped wavelength leaves its entry of k as the caller set it.
      if (!in_range(l)) continue;
      const int m = std::clamp(vrt::bisearch(t.nl, t.wl.data(), l), 1, t.nl - 1) - 1;
      // Interpolates at one pressure node in wavelength, then temperature, then mixing ratio.
      // Pressure must come last, because the other brackets belong to a single node.
      auto node = [&](int nd, const std::vector<double>& tax, int aa, const std::vector<double>& uax, int uu) {
        auto at_v = [&](int vv) {
          const double y0 = ref_line(t.wl[m], t.wl[m + 1], X(nd, m, vv, aa), X(nd, m + 1, vv, aa), l);
          const double y1 =
              ref_line(t.wl[m], t.wl[m + 1], X(nd, m, vv, aa + 1), X(nd, m + 1, vv, aa + 1), l);
          return ref_line(tax[aa], tax[aa + 1], y0, y1, temp[i]);
        };
        // With nv = 1 there is no second mixing-ratio node, and uax is empty.
        if (!t.has_vmr) return at_v(0);
        const double s0 = at_v(uu);
        const double s1 = at_v(uu + 1);
        return ref_line(uax[uu], uax[uu + 1], s0, s1, vmr[i]);
      };
      const double c_lo = node(j, ta, a, ua, u);
      const double c_hi = node(j + 1, tb, b, ub, v);
      const double c = ref_line(t.pgrid[j], t.pgrid[j + 1], c_lo, c_hi, p[i]);
      // Adds to k, wavelength fastest, so the caller must initialise it and several gases can be
      // summed in one array.
      k[w + static_cast<std::size_t>(nwv) * i] += f * c;
    }
  }
}

}  // namespace vrt::test
