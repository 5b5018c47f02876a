#include "atmosphere/gas_tables.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "atmosphere/atmosphere_profile.hpp"
#include "foundation/fatal.hpp"
#include "foundation/hdf5_read.hpp"
#include "foundation/numutil.hpp"

namespace oxygen2_abs_data {
std::string segment_file_name(int s) {
  const auto& e = wavelength_seg_endpoints[static_cast<std::size_t>(s)];
  // The end points are whole numbers of nanometres; they are written without
  // blanks (three digits below 1000 nm, four above).
  return "KIRO_O2_Abs_" + std::to_string(static_cast<int>(e[0])) + "to" +
         std::to_string(static_cast<int>(e[1])) + "_Single_LUT2020.h5";
}
}  // namespace oxygen2_abs_data

namespace vrt::gas {

std::uint64_t peak_resident_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024u;
}

bool h2o_in_range(double l) {
  return l >= h2o_abs_data::wavelength_lut_range_h2o[0] &&
         l <= h2o_abs_data::wavelength_lut_range_h2o[1];
}
bool co2_in_range(double l) {
  return l >= co2_abs_data::wavelength_lut_range_co2[0] &&
         l <= co2_abs_data::wavelength_lut_range_co2[1];
}
bool ch4_in_range(double l) {
  return l >= ch4_abs_data::wavelength_lut_range_ch4[0] &&
         l <= ch4_abs_data::wavelength_lut_range_ch4[1];
}
bool oxygen2_in_range(double l) {
  for (const auto& e : oxygen2_abs_data::wavelength_seg_endpoints)
    if (l > e[0] && l < e[1]) return true;
  return false;
}

namespace {

// The gas tables' wording of the stops of the HDF5 reading layer.
const h5::Wording& table_wording() {
  static const h5::Wording w{
      .not_hdf5 = "CANNOT OPEN HDF5 FILE {file}: NOT A READABLE HDF5 FILE",
      .dataset = "ERROR READING {file}, DATASET {dataset}: {what}",
      .missing = "DATASET MISSING",
      .not_a_dataset = "DATASET MISSING",
      .shape = {.open = "[", .between = "][", .close = "]", .scalar = "scalar"},
  };
  return w;
}

std::string dataset_message(const std::filesystem::path& file, const std::string& dataset,
                            const std::string& what) {
  return table_wording().dataset_message(file, dataset, what);
}

// Stops unless the values are strictly monotonic (all ascending or all
// descending); a NaN fails too.
void require_strictly_monotonic(const double* v, long n, const std::filesystem::path& file,
                                const std::string& dataset, const std::string& what) {
  if (n < 2) return;
  const bool up = v[1] > v[0];
  for (long i = 1; i < n; ++i) {
    const bool ok = up ? v[i] > v[i - 1] : v[i] < v[i - 1];
    if (!ok)
      fatal_stop(dataset_message(
          file, dataset,
          what + " IS NOT STRICTLY MONOTONIC AT ELEMENTS " + std::to_string(i) + " AND " +
              std::to_string(i + 1) + " (" + std::to_string(v[i - 1]) + ", " +
              std::to_string(v[i]) + ")"));
  }
}

std::vector<double> read_grid(const h5::File& f, const std::string& name, long min_count) {
  const h5::Dataset d = f.dataset(name);
  if (static_cast<long>(d.element_count()) < min_count)
    d.fail("HOLDS " + std::to_string(d.element_count()) + " VALUES (SHAPE " + d.shape_text() +
           "), AT LEAST " + std::to_string(min_count) + " NEEDED");
  return d.read_doubles_any_rank(d.element_count());
}

std::vector<double> read_grid_exact(const h5::File& f, const std::string& name, long count) {
  return f.dataset(name).read_doubles_any_rank(static_cast<std::uint64_t>(count));
}

// Checks the extent of "/xsec" of one file holding `rows` wavelengths: the
// product of the table's counts, declared flat or in the natural shape
// [nt][nv][rows][np] ([nt][rows][np] without mixing ratios).
void check_xsec_shape(const h5::Dataset& d, const GasTable& t, long rows, bool has_vmr) {
  const std::uint64_t want = static_cast<std::uint64_t>(t.np) * static_cast<std::uint64_t>(rows) *
                             static_cast<std::uint64_t>(t.nv) * static_cast<std::uint64_t>(t.nt);
  std::vector<hsize_t> natural;
  if (has_vmr)
    natural = {static_cast<hsize_t>(t.nt), static_cast<hsize_t>(t.nv), static_cast<hsize_t>(rows),
               static_cast<hsize_t>(t.np)};
  else
    natural = {static_cast<hsize_t>(t.nt), static_cast<hsize_t>(rows), static_cast<hsize_t>(t.np)};
  const bool flat = d.shape().size() == 1;
  if (d.element_count() != want || (!flat && d.shape() != natural)) {
    std::string nat;
    for (hsize_t x : natural) {
      nat += '[';
      nat += std::to_string(x);
      nat += ']';
    }
    d.fail("SHAPE " + d.shape_text() + " (" + std::to_string(d.element_count()) +
           " VALUES), EXPECTED " + nat + " OR " + std::to_string(want) + " VALUES IN ONE DIMENSION");
  }
}

// The pressure, temperature and (H2O) mixing-ratio grids of one file, in the
// order the file lists them, with their checks.
struct NodeGrids {
  std::vector<double> vmr_pert, pgrid, vmr_ref, temref, tem_pert;
};

NodeGrids read_node_grids(const h5::File& f, bool has_vmr) {
  NodeGrids g;
  if (has_vmr) g.vmr_pert = read_grid(f, "/nls_pert", 2);
  g.pgrid = read_grid(f, "/p_grid", 2);
  const long np = static_cast<long>(g.pgrid.size());
  g.vmr_ref = read_grid_exact(f, "/vmrs_ref", np);
  g.temref = read_grid_exact(f, "/t_ref", np);
  g.tem_pert = read_grid(f, "/t_pert", 2);
  require_strictly_monotonic(g.pgrid.data(), np, f.path(), "/p_grid", "THE PRESSURE GRID");
  return g;
}

// Forms the per-node temperature (and mixing-ratio) axes and checks each is
// strictly monotonic as formed.
void form_node_axes(GasTable& t, const std::filesystem::path& file, bool has_vmr) {
  t.temgrid.assign(static_cast<std::size_t>(t.np) * t.nt, 0.0);
  std::vector<double> axis(static_cast<std::size_t>(t.nt), 0.0);
  for (int p = 0; p < t.np; ++p) {
    for (int k = 0; k < t.nt; ++k) {
      t.temgrid[p + static_cast<std::size_t>(t.np) * k] = t.temref[p] + t.tem_pert[k];
      axis[k] = t.temgrid[p + static_cast<std::size_t>(t.np) * k];
    }
    require_strictly_monotonic(axis.data(), t.nt, file, "/t_pert",
                               "THE TEMPERATURE AXIS OF PRESSURE NODE " + std::to_string(p + 1) +
                                   " (/t_ref + /t_pert)");
  }
  if (!has_vmr) {
    t.vmrgrid.clear();
    return;
  }
  t.vmrgrid.assign(static_cast<std::size_t>(t.np) * t.nv, 0.0);
  axis.assign(static_cast<std::size_t>(t.nv), 0.0);
  for (int p = 0; p < t.np; ++p) {
    for (int k = 0; k < t.nv; ++k) {
      t.vmrgrid[p + static_cast<std::size_t>(t.np) * k] = t.vmr_ref[p] * t.vmr_pert[k];
      axis[k] = t.vmrgrid[p + static_cast<std::size_t>(t.np) * k];
    }
    require_strictly_monotonic(axis.data(), t.nv, file, "/nls_pert",
                               "THE MIXING-RATIO AXIS OF PRESSURE NODE " + std::to_string(p + 1) +
                                   " (/vmrs_ref x /nls_pert)");
  }
}

void print_reading(const std::filesystem::path& p) {
  std::cout << " Reading gas absorption table " << p.string() << '\n' << std::flush;
}

// Reads one single-file table (H2O, CO2, CH4).
void read_single(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir,
                 const std::string& subdirectory, const std::string& file_name, bool has_vmr,
                 int nwv, const double* wv, bool (*in_range)(double),
                 const std::filesystem::path& working_dir) {
  const atmos_configuration_directory::AtmosDirectory d = dir.resolved(working_dir);
  GasTable fresh;
  fresh.gas = t.gas;
  fresh.group_rows = t.group_rows;
  fresh.block_rows = t.block_rows;
  t = std::move(fresh);
  const std::filesystem::path path = d.gas_table_path(subdirectory, file_name);
  print_reading(path);
  const h5::File f(path, table_wording());
  t.wavelength = read_grid(f, "/wavelength_nm_grid", 2);
  require_strictly_monotonic(t.wavelength.data(), static_cast<long>(t.wavelength.size()), path,
                             "/wavelength_nm_grid", "THE WAVELENGTH GRID");
  NodeGrids g = read_node_grids(f, has_vmr);
  t.nl = static_cast<int>(t.wavelength.size());
  t.np = static_cast<int>(g.pgrid.size());
  t.nt = static_cast<int>(g.tem_pert.size());
  t.nv = has_vmr ? static_cast<int>(g.vmr_pert.size()) : 1;
  t.pgrid = std::move(g.pgrid);
  t.temref = std::move(g.temref);
  t.tem_pert = std::move(g.tem_pert);
  t.vmr_ref = std::move(g.vmr_ref);
  t.vmr_pert = std::move(g.vmr_pert);
  form_node_axes(t, path, has_vmr);
  check_xsec_shape(f.dataset("/xsec"), t, t.nl, has_vmr);
  t.files = {TableFile{path, 0, t.nl}};
  make_row_plan(t, nwv, wv, in_range);
  t.ready = true;
}

}  // namespace

void make_row_plan(GasTable& t, int nwv, const double* wv, bool (*in_range)(double)) {
  RowPlan plan;
  plan.wv.assign(wv, wv + nwv);
  // The search brackets a line-by-line wavelength l between table rows m and
  // m + 1, m = bisearch over the whole wavelength grid clamped to 1..nl-1:
  // this depends on l alone, not on the level, so the rows found here for
  // every point that passes the range test are all the rows any search of
  // this grid reads. The bracket is computed by the search's own code (not
  // from wavelength ranges), so clamped brackets at the table ends and
  // brackets that reach into a neighbouring O2 segment are included.
  std::vector<char> mark(static_cast<std::size_t>(t.nl), 0);
  for (int w = 0; w < nwv; ++w) {
    if (!in_range(wv[w])) continue;
    int m = vrt::bisearch(t.nl, t.wavelength.data(), wv[w]);
    m = std::clamp(m, 1, t.nl - 1);
    plan.point.push_back(w);
    plan.point_row.push_back(m - 1);
    mark[static_cast<std::size_t>(m - 1)] = 1;
    mark[static_cast<std::size_t>(m)] = 1;
  }
  for (long r = 0; r < t.nl; ++r)
    if (mark[static_cast<std::size_t>(r)]) plan.marked.push_back(r);
  // Groups of whole runs of consecutive rows (a bracket pair never leaves its
  // run), closed once they hold group_rows rows.
  long in_group = 0;
  long run = 0;
  for (std::size_t c = 0; c < plan.marked.size(); ++c) {
    const bool run_ends = c + 1 == plan.marked.size() || plan.marked[c + 1] != plan.marked[c] + 1;
    ++in_group;
    ++run;
    if (run_ends) {
      plan.longest_run = std::max(plan.longest_run, run);
      run = 0;
      if (in_group >= t.group_rows || c + 1 == plan.marked.size()) {
        plan.group_end.push_back(static_cast<long>(c) + 1);
        in_group = 0;
      }
    }
  }
  t.plan = std::move(plan);
}

namespace {

// The brackets of one profile level: the pressure interval j and, at both
// of its nodes, the temperature (a at j, b at j + 1) and mixing-ratio (u, v)
// intervals of that node; the level's pressure, temperature, mixing ratio
// and gas number density.
struct LevelBrackets {
  int j, a, b, u, v;
  double p, temp, x, f;
};

std::vector<LevelBrackets> level_brackets(const GasTable& t, int npgrid, const double* p,
                                          const double* temp, const double* n_air,
                                          const double* vmr) {
  const bool has_vmr = !t.vmrgrid.empty();
  const int np = t.np, nt = t.nt, nv = t.nv;
  std::vector<LevelBrackets> lev(static_cast<std::size_t>(npgrid));
  std::vector<double> axis(static_cast<std::size_t>(std::max(nt, nv)), 0.0);
  auto node_bracket = [&](const std::vector<double>& grid, int n, int node, double x) {
    for (int q = 0; q < n; ++q) axis[q] = grid[node + static_cast<std::size_t>(np) * q];
    return std::clamp(vrt::bisearch(n, axis.data(), x), 1, n - 1) - 1;
  };
  for (int i = 0; i < npgrid; ++i) {
    LevelBrackets& L = lev[i];
    L.p = p[i];
    L.temp = temp[i];
    L.x = vmr[i];
    L.f = vmr[i] * n_air[i];
    L.j = std::clamp(vrt::bisearch(np, t.pgrid.data(), L.p), 1, np - 1) - 1;
    L.a = node_bracket(t.temgrid, nt, L.j, L.temp);
    L.b = node_bracket(t.temgrid, nt, L.j + 1, L.temp);
    L.u = has_vmr ? node_bracket(t.vmrgrid, nv, L.j, L.x) : 0;
    L.v = has_vmr ? node_bracket(t.vmrgrid, nv, L.j + 1, L.x) : 0;
  }
  return lev;
}

// The line-by-line points of each row group, by the compact index of their
// lower row.
struct GroupedPoints {
  std::vector<long> compact_of_row;  // (nl) compact index of a marked row, else -1
  std::vector<long> group_first;     // (groups + 1) where each group's points start
  std::vector<int> points;           // plan points, group by group
  long max_group = 0;                // rows of the largest group
};

GroupedPoints group_points(const RowPlan& plan, int nl) {
  GroupedPoints gp;
  const std::size_t ngroups = plan.group_end.size();
  gp.compact_of_row.assign(static_cast<std::size_t>(nl), -1);
  for (std::size_t c = 0; c < plan.marked.size(); ++c)
    gp.compact_of_row[static_cast<std::size_t>(plan.marked[c])] = static_cast<long>(c);
  gp.group_first.assign(ngroups + 1, 0);
  std::vector<int> point_group(plan.point.size(), 0);
  for (std::size_t q = 0; q < plan.point.size(); ++q) {
    const long c = gp.compact_of_row[static_cast<std::size_t>(plan.point_row[q])];
    point_group[q] = static_cast<int>(
        std::upper_bound(plan.group_end.begin(), plan.group_end.end(), c) - plan.group_end.begin());
    ++gp.group_first[static_cast<std::size_t>(point_group[q]) + 1];
  }
  for (std::size_t g = 0; g < ngroups; ++g) gp.group_first[g + 1] += gp.group_first[g];
  gp.points.assign(plan.point.size(), 0);
  std::vector<long> fill(gp.group_first.begin(), gp.group_first.end() - 1);
  for (std::size_t q = 0; q < plan.point.size(); ++q)
    gp.points[static_cast<std::size_t>(fill[static_cast<std::size_t>(point_group[q])]++)] =
        static_cast<int>(q);
  for (std::size_t g = 0; g < ngroups; ++g)
    gp.max_group = std::max(gp.max_group, plan.group_end[g] - (g == 0 ? 0 : plan.group_end[g - 1]));
  return gp;
}

// One search over a table: the level brackets, the grouped points, the rows
// of the current group (from compact index gstart on) and the coefficients
// it adds to, k(point, level) at point + nwv level.
struct Search {
  const GasTable& t;
  std::vector<LevelBrackets> lev;
  GroupedPoints gp;
  std::vector<float> buffer;
  std::size_t group = 0;
  long gstart = 0;
  int nwv = 0;
  const double* wv = nullptr;
  double* k = nullptr;
  std::size_t row_size() const { return static_cast<std::size_t>(t.np) * t.nt * t.nv; }
};

// The two table rows around a line-by-line wavelength l, at x0 and x1.
struct RowPair {
  const float* r0;
  const float* r1;
  double x0, x1, l;
  int np, nv;
  // The rows' values at one node, interpolated to l.
  double at(int node, int tt, int vv) const {
    const std::size_t o = (static_cast<std::size_t>(tt) * nv + vv) * np + node;
    return line2(x0, x1, static_cast<double>(r0[o]), static_cast<double>(r1[o]), l);
  }
};

// The coefficient at pressure node `node` for level L: linear in
// temperature over interval a and, with mixing ratios, in mixing ratio over
// interval u.
double node_value(const GasTable& t, const RowPair& rows, int node, int a, int u,
                  const LevelBrackets& L) {
  const int np = t.np;
  const double* tg = t.temgrid.data();
  const double* vg = t.vmrgrid.data();
  const double ta = tg[node + static_cast<std::size_t>(np) * a];
  const double tb = tg[node + static_cast<std::size_t>(np) * (a + 1)];
  if (t.vmrgrid.empty()) {
    const double ya = rows.at(node, a, 0);
    const double yb = rows.at(node, a + 1, 0);
    return line2(ta, tb, ya, yb, L.temp);
  }
  const double y00 = rows.at(node, a, u);
  const double y01 = rows.at(node, a + 1, u);
  const double su = line2(ta, tb, y00, y01, L.temp);
  const double y10 = rows.at(node, a, u + 1);
  const double y11 = rows.at(node, a + 1, u + 1);
  const double su1 = line2(ta, tb, y10, y11, L.temp);
  return line2(vg[node + static_cast<std::size_t>(np) * u],
               vg[node + static_cast<std::size_t>(np) * (u + 1)], su, su1, L.x);
}

// Evaluates every point of the current group at every level, adding the
// absorption coefficient to k.
void evaluate_group(Search& s) {
  const GasTable& t = s.t;
  const RowPlan& plan = t.plan;
  const std::size_t row_size = s.row_size();
  for (long gp = s.gp.group_first[s.group]; gp < s.gp.group_first[s.group + 1]; ++gp) {
    const std::size_t q = static_cast<std::size_t>(s.gp.points[static_cast<std::size_t>(gp)]);
    const int w = plan.point[q];
    const int m = plan.point_row[q];
    const long cr = s.gp.compact_of_row[static_cast<std::size_t>(m)] - s.gstart;
    const float* r0 = s.buffer.data() + static_cast<std::size_t>(cr) * row_size;
    const RowPair rows{r0,
                       r0 + row_size,
                       t.wavelength[static_cast<std::size_t>(m)],
                       t.wavelength[static_cast<std::size_t>(m) + 1],
                       s.wv[w],
                       t.np,
                       t.nv};
    for (std::size_t i = 0; i < s.lev.size(); ++i) {
      const LevelBrackets& L = s.lev[i];
      const double c_lo = node_value(t, rows, L.j, L.a, L.u, L);
      const double c_hi = node_value(t, rows, L.j + 1, L.b, L.v, L);
      const double c = line2(t.pgrid[static_cast<std::size_t>(L.j)],
                             t.pgrid[static_cast<std::size_t>(L.j) + 1], c_lo, c_hi, L.p);
      double& kk = s.k[static_cast<std::size_t>(w) + static_cast<std::size_t>(s.nwv) * i];
      kk = kk + L.f * c;
    }
  }
}

// Reads rows b0..b0+len-1 of a file's "/xsec" into staging, laid out
// [nt][nv][len][np].
void read_block(const h5::Dataset& xs, const GasTable& t, const TableFile& tf, long b0, long len,
                std::vector<float>& staging) {
  const std::size_t row_size = static_cast<std::size_t>(t.np) * t.nt * t.nv;
  const bool flat = xs.shape().size() == 1;
  staging.resize(static_cast<std::size_t>(len) * row_size);
  std::vector<hsize_t> start, stride, count, blk;
  const std::uint64_t n = static_cast<std::uint64_t>(len) * row_size;
  if (flat) {
    start = {static_cast<hsize_t>(b0) * t.np};
    stride = {static_cast<hsize_t>(tf.rows) * t.np};
    count = {static_cast<hsize_t>(t.nt) * t.nv};
    blk = {static_cast<hsize_t>(len) * t.np};
  } else {
    start.assign(xs.shape().size(), 0);
    count = xs.shape();
    start[start.size() - 2] = static_cast<hsize_t>(b0);
    count[count.size() - 2] = static_cast<hsize_t>(len);
  }
  xs.read_float_hyperslab(start, stride, count, blk, staging.data(), n);
}

// Moves the marked rows [m_lo, m_hi) of a staged block of len rows whose
// first row is `first` into the group buffer (negative values zeroed where
// the table asks it), evaluating each group once its last row is in.
void take_rows(Search& s, const std::vector<float>& staging, long len, long first,
               std::vector<long>::const_iterator m_lo, std::vector<long>::const_iterator m_hi) {
  const GasTable& t = s.t;
  const RowPlan& plan = t.plan;
  const int np = t.np, nt = t.nt, nv = t.nv;
  const std::size_t row_size = s.row_size();
  for (auto it = m_lo; it != m_hi; ++it) {
    const long c = it - plan.marked.begin();
    const long r = *it - first;
    float* dst = s.buffer.data() + static_cast<std::size_t>(c - s.gstart) * row_size;
    for (int tt = 0; tt < nt; ++tt)
      for (int vv = 0; vv < nv; ++vv) {
        const float* src =
            staging.data() + ((static_cast<std::size_t>(tt) * nv + vv) * len + r) * np;
        float* d = dst + (static_cast<std::size_t>(tt) * nv + vv) * np;
        std::memcpy(d, src, sizeof(float) * static_cast<std::size_t>(np));
        if (t.zero_negative)
          for (int pp = 0; pp < np; ++pp)
            if (d[pp] < 0.0f) d[pp] = 0.0f;
      }
    if (c + 1 == plan.group_end[s.group]) {
      evaluate_group(s);
      s.gstart = plan.group_end[s.group];
      ++s.group;
    }
  }
}

// Streams the marked rows of one table file through staging blocks aligned
// to the dataset's chunks along the wavelength, so that each compressed
// chunk is decoded once.
void stream_file(Search& s, const TableFile& tf, std::vector<float>& staging) {
  const GasTable& t = s.t;
  const std::vector<long>& marked = t.plan.marked;
  const long lo = tf.first_row, hi = tf.first_row + tf.rows;
  if (std::lower_bound(marked.begin(), marked.end(), lo) ==
      std::lower_bound(marked.begin(), marked.end(), hi))
    return;
  const h5::File f(tf.path, table_wording());
  const h5::Dataset xs = f.dataset("/xsec");
  const bool has_vmr = !t.vmrgrid.empty();
  check_xsec_shape(xs, t, tf.rows, has_vmr);
  const bool flat = xs.shape().size() == 1;
  long block = std::max(1L, t.block_rows);
  const std::vector<hsize_t> chunk = xs.chunk_shape();
  if (!chunk.empty() && !flat) {
    const long cw = static_cast<long>(chunk[chunk.size() - 2]);
    block = cw * std::max(1L, t.block_rows / cw);
  }
  for (long b0 = 0; b0 < tf.rows; b0 += block) {
    const long len = std::min(block, tf.rows - b0);
    auto m_lo = std::lower_bound(marked.begin(), marked.end(), lo + b0);
    auto m_hi = std::lower_bound(marked.begin(), marked.end(), lo + b0 + len);
    if (m_lo == m_hi) continue;
    read_block(xs, t, tf, b0, len, staging);
    take_rows(s, staging, len, lo + b0, m_lo, m_hi);
  }
}

}  // namespace

void stream_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                   const double* temp, const double* n_air, const double* vmr, double* k) {
  if (!t.ready) fatal_stop("THE " + t.gas + " ABSORPTION TABLE HAS NOT BEEN READ");
  const RowPlan& plan = t.plan;
  if (nwv != static_cast<int>(plan.wv.size()) || !std::equal(wv, wv + nwv, plan.wv.begin()))
    fatal_stop("THE " + t.gas +
               " ABSORPTION SEARCH WAS GIVEN ANOTHER WAVELENGTH GRID THAN ITS TABLE READER");
  if (npgrid < 1 || plan.marked.empty()) return;
  Search s{.t = t,
           .lev = level_brackets(t, npgrid, p, temp, n_air, vmr),
           .gp = group_points(plan, t.nl),
           .buffer = {},
           .group = 0,
           .gstart = 0,
           .nwv = nwv,
           .wv = wv,
           .k = k};
  s.buffer.assign(static_cast<std::size_t>(s.gp.max_group) * s.row_size(), 0.0f);
  std::vector<float> staging;
  for (const TableFile& tf : t.files) stream_file(s, tf, staging);
  if (s.group != plan.group_end.size())
    fatal_stop("THE " + t.gas + " ABSORPTION TABLE ENDED BEFORE ALL ITS ROWS WERE READ");
}

void h2o_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir) {
  t.gas = "H2O";
  read_single(t, dir, "H2O/HITRAN2020", "KIRO_H2O_Abs_396to2300_Single_LUT2020.h5",
              true, nwv, wv, h2o_in_range, working_dir);
}
void co2_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir) {
  t.gas = "CO2";
  read_single(t, dir, "CO2/HITRAN2020", "KIRO_CO2_Abs_781to2300_Single_LUT2020.h5",
              false, nwv, wv, co2_in_range, working_dir);
}
void ch4_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir) {
  t.gas = "CH4";
  read_single(t, dir, "CH4/HITRAN2020", "KIRO_CH4_Abs_1084to2300_Single_LUT2020.h5",
              false, nwv, wv, ch4_in_range, working_dir);
}

void oxygen2_abs_readin(GasTable& t, const atmos_configuration_directory::AtmosDirectory& dir,
                        int nwv, const double* wv, const std::filesystem::path& working_dir) {
  using namespace oxygen2_abs_data;
  const atmos_configuration_directory::AtmosDirectory d = dir.resolved(working_dir);
  GasTable fresh;
  fresh.gas = "O2";
  fresh.group_rows = t.group_rows;
  fresh.block_rows = t.block_rows;
  t = std::move(fresh);
  t.zero_negative = true;
  NodeGrids first;
  std::filesystem::path first_path;
  long row = 0;
  for (int s = 0; s < n_segments; ++s) {
    const std::filesystem::path path =
        d.gas_table_path("O2/HITRAN2020", segment_file_name(s));
    print_reading(path);
    const h5::File f(path, table_wording());
    const std::vector<double> w = read_grid(f, "/wavelength_nm_grid", 2);
    // The segments are stored from the longest wavelengths to the shortest,
    // so the joined grid is strictly monotonic only when every segment lists
    // its wavelengths from long to short and starts below the previous one.
    require_strictly_monotonic(w.data(), static_cast<long>(w.size()), path, "/wavelength_nm_grid",
                               "THE WAVELENGTH GRID");
    if (!(w[1] < w[0]))
      fatal_stop(dataset_message(path, "/wavelength_nm_grid",
                                     "THE WAVELENGTHS ASCEND; AN O2 SEGMENT MUST LIST THEM FROM "
                                     "LONG TO SHORT"));
    if (!t.wavelength.empty() && !(w.front() < t.wavelength.back()))
      fatal_stop(dataset_message(
          path, "/wavelength_nm_grid",
          "THE FIRST WAVELENGTH IS NOT BELOW THE LAST OF THE PREVIOUS O2 SEGMENT"));
    NodeGrids g = read_node_grids(f, false);
    if (s == 0) {
      first = g;
      first_path = path;
    } else {
      auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
      };
      const char* names[] = {"/p_grid", "/t_ref", "/t_pert"};
      const std::vector<double>* mine[] = {&g.pgrid, &g.temref, &g.tem_pert};
      const std::vector<double>* theirs[] = {&first.pgrid, &first.temref, &first.tem_pert};
      for (int q = 0; q < 3; ++q)
        if (!same(*mine[q], *theirs[q]))
          fatal_stop(dataset_message(path, names[q],
                                         std::string("DIFFERS FROM ") + names[q] + " OF " +
                                             first_path.string() +
                                             " (THE O2 SEGMENTS MUST SHARE THEIR GRIDS)"));
    }
    t.files.push_back(TableFile{path, row, static_cast<long>(w.size())});
    t.wavelength.insert(t.wavelength.end(), w.begin(), w.end());
    row += static_cast<long>(w.size());
  }
  t.nl = static_cast<int>(t.wavelength.size());
  t.np = static_cast<int>(first.pgrid.size());
  t.nt = static_cast<int>(first.tem_pert.size());
  t.nv = 1;
  t.pgrid = first.pgrid;
  t.temref = first.temref;
  t.tem_pert = first.tem_pert;
  t.vmr_ref = first.vmr_ref;
  form_node_axes(t, t.files.back().path, false);
  for (const TableFile& tf : t.files) {
    const h5::File f(tf.path, table_wording());
    check_xsec_shape(f.dataset("/xsec"), t, tf.rows, false);
  }
  make_row_plan(t, nwv, wv, oxygen2_in_range);
  t.ready = true;
}

void h2o_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                    const double* temp, const double* n_air, const double* vmr, double* k) {
  stream_search(t, npgrid, nwv, wv, p, temp, n_air, vmr, k);
}
void co2_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                    const double* temp, const double* n_air, const double* vmr, double* k) {
  stream_search(t, npgrid, nwv, wv, p, temp, n_air, vmr, k);
}
void ch4_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                    const double* temp, const double* n_air, const double* vmr, double* k) {
  stream_search(t, npgrid, nwv, wv, p, temp, n_air, vmr, k);
}
void oxygen2_abs_search(const GasTable& t, int npgrid, int nwv, const double* wv, const double* p,
                        const double* temp, const double* n_air, const double* vmr, double* k) {
  stream_search(t, npgrid, nwv, wv, p, temp, n_air, vmr, k);
}

void release_table(GasTable& t) {
  GasTable fresh;
  fresh.gas = t.gas;
  fresh.group_rows = t.group_rows;
  fresh.block_rows = t.block_rows;
  t = std::move(fresh);
}

}  // namespace vrt::gas
