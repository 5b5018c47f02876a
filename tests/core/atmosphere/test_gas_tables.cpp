// The line-by-line gas tables: exactness of the interpolation chain on
// multilinear tables, the range ends, the streamed row-compacted search
// against a whole-table search, and the stops on malformed tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_tables.hpp"
#include "gas_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace vrt::test;
using vrt::gas::GasTable;

struct Levels {
  std::vector<double> p, t, n, x;
  int size() const { return static_cast<int>(p.size()); }
};

// Levels inside and outside every grid of the mini tables: pressures below
// 100 Pa and above 110000 Pa, temperatures below and above every node's axis,
// mixing ratios below and above every node's axis.
Levels edge_levels() {
  Levels L;
  L.p = {50.0, 500.0, 5000.0, 30000.0, 101325.0, 120000.0, 100.0, 110000.0};
  L.t = {150.0, 210.0, 233.0, 250.0, 290.0, 330.0, 200.0, 240.0};
  L.x = {1e-4, 0.01, 0.02, 0.03, 0.05, 0.3, 1.0 / 128.0, 15.0 / 128.0};
  L.n = {1e20, 3e22, 4e23, 2e24, 2.5e25, 2.6e25, 1e21, 2.4e25};
  return L;
}

Levels random_levels(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Levels L;
  for (int i = 0; i < n; ++i) {
    L.p.push_back(30.0 * std::pow(4000.0, u(gen)));
    L.t.push_back(170.0 + 160.0 * u(gen));
    L.x.push_back(1e-5 * std::pow(2e4, u(gen)));
    L.n.push_back(1e20 * std::pow(2.5e5, u(gen)));
  }
  return L;
}

// A grid like the line-by-line grid: coarse everywhere, with the exact range
// ends of every gas, points next to every O2 segment end, a fine stretch, and
// one step back (an overlap) in the middle.
std::vector<double> test_grid() {
  std::vector<double> g = uniform(300.0, 2335.0, 0.37);
  for (double x : {395.99, 396.0, 2300.0, 2300.01, 780.99, 781.0, 1083.99, 1084.0}) g.push_back(x);
  for (const auto& e : oxygen2_abs_data::wavelength_seg_endpoints)
    for (double x : {e[0] - 0.01, e[0], e[0] + 0.01, e[1] - 0.01, e[1], e[1] + 0.01}) g.push_back(x);
  for (double x : uniform(760.0, 762.0, 0.005)) g.push_back(x);
  for (double x : uniform(586.01, 586.5, 0.01)) g.push_back(x);
  return g;
}

struct GasCase {
  const char* gas;
  bool has_vmr;
  void (*readin)(GasTable&, const atmos_configuration_directory::AtmosDirectory&, int,
                 const double*, const std::filesystem::path&);
  void (*search)(const GasTable&, int, int, const double*, const double*, const double*,
                 const double*, const double*, double*);
  bool (*in_range)(double);
};

const GasCase h2o{"H2O", true, vrt::gas::h2o_abs_readin, vrt::gas::h2o_abs_search,
                  vrt::gas::h2o_in_range};
const GasCase co2{"CO2", false, vrt::gas::co2_abs_readin, vrt::gas::co2_abs_search,
                  vrt::gas::co2_in_range};
const GasCase ch4{"CH4", false, vrt::gas::ch4_abs_readin, vrt::gas::ch4_abs_search,
                  vrt::gas::ch4_in_range};
const GasCase o2{"O2", false, vrt::gas::oxygen2_abs_readin, vrt::gas::oxygen2_abs_search,
                 vrt::gas::oxygen2_in_range};

std::filesystem::path single_path(const GasCase& c, const std::filesystem::path& g) {
  if (std::string(c.gas) == "H2O") return h2o_path(g);
  if (std::string(c.gas) == "CO2") return co2_path(g);
  return ch4_path(g);
}

// Each test writes its tables into a directory of its own and reads them
// into a table of its own (its tuning kept from one reading to the next).
class GasTables : public ::testing::Test {
 protected:
  void SetUp() override { gas_dir.atmos_dir = dir.path().string(); }
  void write_o2(double step, const std::function<GasTableSpec(int, const std::vector<double>&)>& make) {
    for (int s = 0; s < 7; ++s) write_gas_table(o2_path(dir.path(), s), make(s, o2_segment_grid(s, step)));
  }
  std::vector<double> run(const GasCase& c, const std::vector<double>& wv, const Levels& L) {
    const int nwv = static_cast<int>(wv.size());
    std::vector<double> k(static_cast<std::size_t>(nwv) * L.size(), 0.0);
    c.readin(table, gas_dir, nwv, wv.data(), dir.path());
    c.search(table, L.size(), nwv, wv.data(), L.p.data(), L.t.data(), L.n.data(), L.x.data(), k.data());
    return k;
  }
  std::vector<double> reference(const GasCase& c, const std::vector<double>& wv, const Levels& L) {
    const int nwv = static_cast<int>(wv.size());
    std::vector<double> k(static_cast<std::size_t>(nwv) * L.size(), 0.0);
    const WholeTable t = std::string(c.gas) == "O2" ? read_whole_o2(dir.path())
                                                     : read_whole_single(single_path(c, dir.path()), c.has_vmr);
    reference_search(t, c.in_range, L.size(), nwv, wv.data(), L.p.data(), L.t.data(), L.n.data(),
                     L.x.data(), k.data());
    return k;
  }
  TempDir dir;
  atmos_configuration_directory::AtmosDirectory gas_dir;
  GasTable table;
};

// The inline two-point line is the project's two-point uvip3p, bit for bit,
// for ascending and descending pairs, inside and outside the pair.
TEST(GasTableKernel, TwoPointLineIsUvip3pBitForBit) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (int i = 0; i < 20000; ++i) {
    const double xa = u(gen) * 1000.0, xb = xa + (i % 2 ? 1.0 : -1.0) * std::exp(u(gen));
    const double ya = u(gen) * 1e-26, yb = u(gen) * 1e-26, x = xa + u(gen) * (xb - xa);
    const double got = vrt::gas::line2(xa, xb, ya, yb, x);
    const double want = ref_line(xa, xb, ya, yb, x);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << i;
  }
}

// A cross section multilinear in wavelength, pressure, temperature and mixing
// ratio (products included) is reproduced by the node-wise chain, inside the
// grids and linearly extrapolated beyond them, for ascending and descending
// wavelength grids and for a table short of its range.
TEST_F(GasTables, MultilinearTablesGiveTheClosedForm) {
  struct Case {
    const GasCase* gas;
    std::vector<double> wl;
  };
  const Multilinear f{380.0, 10.0};
  std::vector<double> down = uniform(380.0, 2320.0, 10.0);
  std::reverse(down.begin(), down.end());
  const std::vector<Case> cases = {
      {&h2o, uniform(380.0, 2320.0, 10.0)}, {&h2o, down}, {&h2o, uniform(400.0, 2290.0, 10.0)},
      {&co2, uniform(770.0, 2310.0, 10.0)}, {&ch4, down}, {&o2, {}}};
  const std::vector<double> wv = test_grid();
  const Levels L = edge_levels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gas->gas);
    const Multilinear fo = std::string(c.gas->gas) == "O2" ? Multilinear{600.0, 0.5} : f;
    if (std::string(c.gas->gas) == "O2")
      write_o2(0.5, [&](int, const std::vector<double>& w) { return multilinear_spec(w, false, fo); });
    else
      write_gas_table(single_path(*c.gas, dir.path()), multilinear_spec(c.wl, c.gas->has_vmr, fo));
    const std::vector<double> k = run(*c.gas, wv, L);
    int evaluated = 0;
    for (int i = 0; i < L.size(); ++i)
      for (std::size_t w = 0; w < wv.size(); ++w) {
        const double got = k[w + wv.size() * i];
        if (!c.gas->in_range(wv[w])) {
          ASSERT_EQ(got, 0.0) << wv[w];
          continue;
        }
        const double want = L.n[i] * L.x[i] * fo.value(wv[w], L.p[i], L.t[i], L.x[i], c.gas->has_vmr);
        const double tol = 1e-12 * L.n[i] * L.x[i] * fo.magnitude(wv[w], L.p[i], L.t[i], L.x[i], c.gas->has_vmr);
        ASSERT_NEAR(got, want, tol) << "wavelength " << wv[w] << " level " << i;
        ++evaluated;
      }
    EXPECT_GT(evaluated, 1000);
  }
}

// The temperature interval is found on each pressure node's own axis: the
// axes of neighbouring nodes are shifted by one temperature step, so a
// level's temperature lies in intervals of different index at the two nodes
// of its pressure interval. A cross section piecewise linear in
// temperature, with a kink at every node temperature (k^2 at the k-th),
// is then reproduced only when each node takes its own interval; the
// interval of the other node would extrapolate a neighbouring piece.
TEST_F(GasTables, TemperatureIntervalOfEachPressureNode) {
  const double scale = Multilinear::scale;
  const auto kinked = [](double t) {
    const double u = (t - 200.0) / 8.0, k = std::floor(u);
    return k * k + (u - k) * (2.0 * k + 1.0);
  };
  GasTableSpec spec = multilinear_spec(uniform(770.0, 2310.0, 10.0), false, Multilinear{380.0, 10.0});
  spec.xsec = [&](int p, int, int, int t) {
    return static_cast<float>(kinked(spec.t_ref[static_cast<std::size_t>(p)] + spec.t_pert[static_cast<std::size_t>(t)]) * scale);
  };
  write_gas_table(co2_path(dir.path()), spec);
  // Between nodes 1-2, 2-3, 3-4 and 4-5, inside both nodes' axes, off the kinks.
  Levels L;
  L.p = {500.0, 5000.0, 30000.0, 80000.0};
  L.t = {210.0, 221.0, 227.0, 235.0};
  L.x = {4e-4, 4e-4, 4e-4, 4e-4};
  L.n = {1e22, 1e23, 7e24, 2e25};
  const std::vector<double> wv = test_grid();
  const std::vector<double> k = run(co2, wv, L);
  int evaluated = 0;
  for (int i = 0; i < L.size(); ++i)
    for (std::size_t w = 0; w < wv.size(); ++w) {
      if (!co2.in_range(wv[w])) continue;
      const double want = L.n[i] * L.x[i] * kinked(L.t[i]) * scale;
      ASSERT_NEAR(k[w + wv.size() * i], want, 1e-12 * want) << "wavelength " << wv[w] << " level " << i;
      ++evaluated;
    }
  EXPECT_GT(evaluated, 1000);
}

// Inclusive ends for H2O (396, 2300), CO2 (781) and CH4 (1084); O2 only
// strictly inside its segments, so every segment end gets nothing while a
// point 0.01 nm inside does.
TEST_F(GasTables, RangeEndsOnExactGridValues) {
  const std::vector<double> wv = test_grid();
  const Levels L = edge_levels();
  auto at = [&](const std::vector<double>& k, double l) {
    for (std::size_t w = 0; w < wv.size(); ++w)
      if (wv[w] == l) return k[w + wv.size() * 3];
    ADD_FAILURE() << "no grid point " << l;
    return -1.0;
  };
  write_gas_table(h2o_path(dir.path()), multilinear_spec(uniform(380.0, 2320.0, 10.0), true, {380.0, 10.0}));
  write_gas_table(co2_path(dir.path()), multilinear_spec(uniform(380.0, 2320.0, 10.0), false, {380.0, 10.0}));
  write_gas_table(ch4_path(dir.path()), multilinear_spec(uniform(380.0, 2320.0, 10.0), false, {380.0, 10.0}));
  write_o2(0.5, [&](int, const std::vector<double>& w) { return multilinear_spec(w, false, {600.0, 0.5}); });
  const auto kh = run(h2o, wv, L), kc = run(co2, wv, L), km = run(ch4, wv, L), ko = run(o2, wv, L);
  EXPECT_GT(at(kh, 396.0), 0.0);
  EXPECT_GT(at(kh, 2300.0), 0.0);
  EXPECT_EQ(at(kh, 395.99), 0.0);
  EXPECT_EQ(at(kh, 2300.01), 0.0);
  EXPECT_GT(at(kc, 781.0), 0.0);
  EXPECT_EQ(at(kc, 780.99), 0.0);
  EXPECT_GT(at(km, 1084.0), 0.0);
  EXPECT_EQ(at(km, 1083.99), 0.0);
  for (const auto& e : oxygen2_abs_data::wavelength_seg_endpoints) {
    SCOPED_TRACE(e[0]);
    EXPECT_EQ(at(ko, e[0]), 0.0);
    EXPECT_EQ(at(ko, e[1]), 0.0);
    EXPECT_GT(at(ko, e[0] + 0.01), 0.0);
    EXPECT_GT(at(ko, e[1] - 0.01), 0.0);
    EXPECT_EQ(at(ko, e[0] - 0.01), 0.0);
    EXPECT_EQ(at(ko, e[1] + 0.01), 0.0);
  }
}

// The streamed search over the touched rows only gives the whole-table
// search's coefficients bit for bit, on random tables (negative values
// included) and random levels: ascending and descending grids, tables
// coarser and finer than the grid, short tables, contiguous, chunked and
// compressed, and flat datasets; small groups and staging blocks make many
// groups and blocks of every kind.
TEST_F(GasTables, StreamedSearchIsBitIdenticalToTheWholeTableSearch) {
  struct Case {
    const char* name;
    const GasCase* gas;
    std::vector<double> wl;  // empty for O2
    double o2_step;
    bool flat;
    long chunk;
    long group, block;
  };
  std::vector<double> fine_down = uniform(390.0, 2310.0, 0.05);
  std::reverse(fine_down.begin(), fine_down.end());
  const std::vector<Case> cases = {
      {"h2o coarse ascending contiguous", &h2o, uniform(390.0, 2310.0, 3.0), 0, false, 0, 4096, 8192},
      {"h2o fine descending chunked", &h2o, fine_down, 0, false, 500, 64, 1000},
      {"h2o short flat", &h2o, uniform(500.0, 2000.0, 1.0), 0, true, 0, 7, 333},
      {"h2o flat chunked", &h2o, uniform(396.0, 2300.0, 0.7), 0, true, 256, 30, 200},
      {"co2 fine ascending, tiny groups", &co2, uniform(770.0, 2310.0, 0.1), 0, false, 0, 1, 97},
      {"ch4 descending chunked", &ch4, fine_down, 0, false, 1000, 4096, 8192},
      {"o2 fine chunked", &o2, {}, 0.003, false, 300, 50, 600},
      {"o2 coarse contiguous", &o2, {}, 0.7, false, 0, 4096, 8192},
  };
  const std::vector<double> wv = test_grid();
  const Levels L = random_levels(51, 11);
  std::mt19937 gen(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table = GasTable{};
    auto random_spec = [&](const std::vector<double>& w, bool vmr) {
      GasTableSpec s = multilinear_spec(w, vmr, {380.0, 10.0});
      const unsigned seed = static_cast<unsigned>(gen());
      s.xsec = [seed](int p, int l, int v, int t) {
        // A cheap hash of the indices: values in [-0.2, 1) x 1e-24.
        std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(
                                     ((static_cast<long>(l) * 7 + v) * 13 + t) * 17 + p + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const float r = static_cast<float>(z >> 40) / 16777216.0f;
        return (r * 1.2f - 0.2f) * 1e-24f;
      };
      s.flat = c.flat;
      s.chunk_rows = c.chunk;
      return s;
    };
    if (c.gas == &o2)
      write_o2(c.o2_step, [&](int, const std::vector<double>& w) { return random_spec(w, false); });
    else
      write_gas_table(single_path(*c.gas, dir.path()), random_spec(c.wl, c.gas->has_vmr));
    table.group_rows = c.group;
    table.block_rows = c.block;
    const std::vector<double> got = run(*c.gas, wv, L);
    const std::vector<double> want = reference(*c.gas, wv, L);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
    std::size_t differ = 0, nonzero = 0;
    for (std::size_t q = 0; q < got.size(); ++q) {
      differ += std::bit_cast<std::uint64_t>(got[q]) != std::bit_cast<std::uint64_t>(want[q]);
      nonzero += got[q] != 0.0;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(nonzero, 1000u);
    if (c.group < 100 && (c.gas == &o2 ? c.o2_step < 0.01 : c.wl.size() > 10000)) {
      EXPECT_GT(table.plan.group_end.size(), 3u);
    }
  }
}

// Negative O2 cross sections contribute nothing, negative H2O ones are
// added as they are; a second search adds the absorption a second time.
TEST_F(GasTables, NegativeValuesAndRepeatedSearches) {
  const std::vector<double> wv = {760.5, 1000.0};
  Levels L = edge_levels();
  auto negative = [](const std::vector<double>& w, bool vmr) {
    GasTableSpec s = multilinear_spec(w, vmr, {380.0, 10.0});
    s.xsec = [](int, int, int, int) { return -0x1p-84f; };
    return s;
  };
  write_gas_table(h2o_path(dir.path()), negative(uniform(390.0, 2310.0, 10.0), true));
  write_o2(0.5, [&](int, const std::vector<double>& w) { return negative(w, false); });
  const std::vector<double> ko = run(o2, wv, L);
  for (double v : ko) EXPECT_EQ(v, 0.0);
  std::vector<double> k(wv.size() * L.size(), 0.0);
  h2o.readin(table, gas_dir, 2, wv.data(), dir.path());
  h2o.search(table, L.size(), 2, wv.data(), L.p.data(), L.t.data(), L.n.data(), L.x.data(), k.data());
  const std::vector<double> once = k;
  h2o.search(table, L.size(), 2, wv.data(), L.p.data(), L.t.data(), L.n.data(), L.x.data(), k.data());
  for (std::size_t q = 0; q < k.size(); ++q) {
    EXPECT_LT(once[q], 0.0);
    const double f = L.n[q / 2] * L.x[q / 2];
    EXPECT_NEAR(once[q], -0x1p-84 * f, 1e-12 * 0x1p-84 * f);
    EXPECT_EQ(k[q], once[q] + once[q]);
  }
  // A search on another grid than its reader's would read rows it never planned.
  const std::vector<double> other = {760.5, 1001.0};
  EXPECT_FATAL(h2o.search(table, L.size(), 2, other.data(), L.p.data(), L.t.data(), L.n.data(),
                          L.x.data(), k.data()),
               "THE H2O ABSORPTION SEARCH WAS GIVEN ANOTHER WAVELENGTH GRID THAN ITS TABLE READER");
}

// Every malformed table stops, naming the file and the dataset.
TEST_F(GasTables, MalformedTablesStopNamingFileAndDataset) {
  struct Case {
    const char* name;
    const GasCase* gas;
    int o2_segment;  // the O2 segment to spoil, -1 for the single-file gases
    std::function<void(GasTableSpec&)> spoil;
    const char* dataset;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"xsec extent", &h2o, -1, [](GasTableSpec& s) { s.xsec_extra = 1; }, "/xsec", "SHAPE"},
      {"flat xsec extent", &co2, -1, [](GasTableSpec& s) { s.flat = true; s.xsec_extra = 5; }, "/xsec", "SHAPE"},
      {"missing xsec", &ch4, -1, [](GasTableSpec& s) { s.omit = {"/xsec"}; }, "/xsec", "DATASET MISSING"},
      {"missing t_ref", &h2o, -1, [](GasTableSpec& s) { s.omit = {"/t_ref"}; }, "/t_ref", "DATASET MISSING"},
      {"missing nls_pert", &h2o, -1, [](GasTableSpec& s) { s.omit = {"/nls_pert"}; }, "/nls_pert", "DATASET MISSING"},
      {"vmrs_ref extent", &h2o, -1, [](GasTableSpec& s) { s.vmrs_ref.pop_back(); }, "/vmrs_ref", "EXPECTED 5"},
      {"non-monotonic wavelengths", &co2, -1, [](GasTableSpec& s) { std::swap(s.wavelength[10], s.wavelength[11]); },
       "/wavelength_nm_grid", "NOT STRICTLY MONOTONIC"},
      {"equal pressure nodes", &h2o, -1, [](GasTableSpec& s) { s.p_grid[2] = s.p_grid[1]; }, "/p_grid", "NOT STRICTLY MONOTONIC"},
      {"equal temperatures of a node", &co2, -1, [](GasTableSpec& s) { s.t_pert[3] = s.t_pert[2]; }, "/t_pert",
       "NOT STRICTLY MONOTONIC"},
      {"equal mixing ratios of a node", &h2o, -1, [](GasTableSpec& s) { s.vmrs_ref[3] = 0.0; }, "/nls_pert",
       "NOT STRICTLY MONOTONIC"},
      {"ascending O2 segment", &o2, 2, [](GasTableSpec& s) { std::reverse(s.wavelength.begin(), s.wavelength.end()); },
       "/wavelength_nm_grid", "ASCEND"},
      {"O2 segments with other pressures", &o2, 4, [](GasTableSpec& s) { s.p_grid[0] = 101.0; }, "/p_grid", "DIFFERS"},
      {"O2 segments with other offsets", &o2, 6, [](GasTableSpec& s) { s.t_pert[0] = -17.0; }, "/t_pert", "DIFFERS"},
      {"O2 segment xsec extent", &o2, 3, [](GasTableSpec& s) { s.xsec_extra = 2; }, "/xsec", "SHAPE"},
      {"missing O2 wavelengths", &o2, 1, [](GasTableSpec& s) { s.omit = {"/wavelength_nm_grid"}; },
       "/wavelength_nm_grid", "DATASET MISSING"},
  };
  const std::vector<double> wv = test_grid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() / "H2O");
    std::filesystem::remove_all(dir.path() / "CO2");
    std::filesystem::remove_all(dir.path() / "CH4");
    std::filesystem::remove_all(dir.path() / "O2");
    std::filesystem::path spoilt;
    if (c.gas == &o2) {
      write_o2(0.5, [&](int s, const std::vector<double>& w) {
        GasTableSpec spec = multilinear_spec(w, false, {600.0, 0.5});
        if (s == c.o2_segment) c.spoil(spec);
        return spec;
      });
      spoilt = o2_path(dir.path(), c.o2_segment);
    } else {
      GasTableSpec spec = multilinear_spec(uniform(380.0, 2320.0, 10.0), c.gas->has_vmr, {380.0, 10.0});
      c.spoil(spec);
      spoilt = single_path(*c.gas, dir.path());
      write_gas_table(spoilt, spec);
    }
    const std::string msg = fatal_message([&] { c.gas->readin(table, gas_dir, static_cast<int>(wv.size()), wv.data(), dir.path()); });
    EXPECT_NE(msg.find("ERROR READING " + spoilt.string() + ", DATASET " + c.dataset + ":"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
  }
  // A missing file names the file.
  std::filesystem::remove_all(dir.path() / "H2O");
  EXPECT_FATAL(h2o.readin(table, gas_dir, static_cast<int>(wv.size()), wv.data(), dir.path()),
               "CANNOT OPEN HDF5 FILE " + h2o_path(dir.path()).string() + ": NO SUCH FILE");
}

// Every value read is checked where it is read: the grids when the reader
// opens a file, the cross-section rows when the search reads them. A NaN or
// an infinity names the file, the dataset and its index (zero-based, in the
// declared shape); "/xsec" stored as integers names its type instead of
// reading 1e-27 as 0. Negative cross sections stay allowed.
TEST_F(GasTables, BadValuesStopNamingFileDatasetAndIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<double> rows = uniform(380.0, 2320.0, 10.0);  // 195 rows
  struct Case {
    const char* name;
    const GasCase* gas;
    int o2_segment;  // the O2 segment to spoil, -1 for the single-file gases
    std::function<void(GasTableSpec&)> spoil;
    std::string dataset_and_what;  // empty: the search runs
  };
  // A cross section replaced by NaN at one node.
  auto nan_at = [nan](int p, int l, int v, int t) {
    return [=](GasTableSpec& s) {
      const auto f = s.xsec;
      s.xsec = [=](int pp, int ll, int vv, int tt) {
        return pp == p && ll == l && vv == v && tt == t ? nan : f(pp, ll, vv, tt);
      };
    };
  };
  const std::vector<Case> cases = {
      {"NaN in a used row", &h2o, -1, nan_at(1, 10, 2, 3),
       "/xsec: HOLDS nan AT INDEX (3,2,10,1), NOT A FINITE NUMBER"},
      {"NaN in a used row, flat", &co2, -1,
       [&](GasTableSpec& s) {
         s.flat = true;
         nan_at(4, 50, 0, 5)(s);
       },
       "/xsec: HOLDS nan AT INDEX (" + std::to_string((5 * 195 + 50) * 5 + 4) + "), NOT A FINITE NUMBER"},
      {"NaN in a used row, chunked", &ch4, -1,
       [&](GasTableSpec& s) {
         s.chunk_rows = 16;
         nan_at(0, 120, 0, 1)(s);
       },
       "/xsec: HOLDS nan AT INDEX (1,120,0), NOT A FINITE NUMBER"},
      {"NaN in an O2 segment", &o2, 4, nan_at(2, 3, 0, 4), "/xsec: HOLDS nan AT INDEX (4,3,2), NOT A FINITE NUMBER"},
      {"cross sections stored as integers", &ch4, -1, [](GasTableSpec& s) { s.xsec_int32 = true; },
       "/xsec: IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED"},
      {"infinite pressure node", &h2o, -1, [](GasTableSpec& s) { s.p_grid[3] = std::numeric_limits<double>::infinity(); },
       "/p_grid: HOLDS inf AT INDEX (3), NOT A FINITE NUMBER"},
      {"NaN wavelength", &co2, -1, [](GasTableSpec& s) { s.wavelength[77] = std::nan(""); },
       "/wavelength_nm_grid: HOLDS nan AT INDEX (77), NOT A FINITE NUMBER"},
      {"NaN temperature offset of an O2 segment", &o2, 5, [](GasTableSpec& s) { s.t_pert[2] = std::nan(""); },
       "/t_pert: HOLDS nan AT INDEX (2), NOT A FINITE NUMBER"},
      {"NaN mixing-ratio factor", &h2o, -1, [](GasTableSpec& s) { s.nls_pert[1] = std::nan(""); },
       "/nls_pert: HOLDS nan AT INDEX (1), NOT A FINITE NUMBER"},
      // A negative cross section is a value like any other.
      {"negative cross section", &h2o, -1,
       [](GasTableSpec& s) { s.xsec = [](int, int, int, int) { return -0x1p-84f; }; }, ""},
  };
  const std::vector<double> wv = test_grid();
  const Levels L = edge_levels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* g : {"H2O", "CO2", "CH4", "O2"}) std::filesystem::remove_all(dir.path() / g);
    std::filesystem::path spoilt;
    if (c.gas == &o2) {
      write_o2(0.5, [&](int s, const std::vector<double>& w) {
        GasTableSpec spec = multilinear_spec(w, false, {600.0, 0.5});
        if (s == c.o2_segment) c.spoil(spec);
        return spec;
      });
      spoilt = o2_path(dir.path(), c.o2_segment);
    } else {
      GasTableSpec spec = multilinear_spec(rows, c.gas->has_vmr, {380.0, 10.0});
      c.spoil(spec);
      spoilt = single_path(*c.gas, dir.path());
      write_gas_table(spoilt, spec);
    }
    if (c.dataset_and_what.empty()) {
      for (double k : run(*c.gas, wv, L)) ASSERT_TRUE(std::isfinite(k));
      continue;
    }
    EXPECT_FATAL(run(*c.gas, wv, L), "ERROR READING " + spoilt.string() + ", DATASET " + c.dataset_and_what);
  }
}

// The segment files are named from their integer end points.
TEST(GasTableNames, OxygenSegmentFileNames) {
  EXPECT_EQ(oxygen2_abs_data::segment_file_name(0), "KIRO_O2_Abs_1551to1603_Single_LUT2020.h5");
  EXPECT_EQ(oxygen2_abs_data::segment_file_name(3), "KIRO_O2_Abs_859to872_Single_LUT2020.h5");
  EXPECT_EQ(oxygen2_abs_data::segment_file_name(6), "KIRO_O2_Abs_627to637_Single_LUT2020.h5");
}

}  // namespace
