// Inherent optical properties of sea water: the ocean cases, the built-in
// phytoplankton table, the pico/micro and ultraviolet shapes, the non-algal
// particles and the chlorophyll profile.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "particle_optics/phytoplankton_table.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_optics/seawater_index.hpp"
#include "particle_optics/seawater_iop.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

const std::filesystem::path source_dir(VRT_SOURCE_DIR);
const std::filesystem::path example_aux = source_dir / "data/example/aux";

class SeaWaterOptics : public ::testing::Test {
 protected:
  void SetUp() override { seawater_iop_reset(); }
  void TearDown() override { seawater_iop_reset(); }
};

// The example data set's pure-water tables, read once for every case (they
// are only read).
const PureWaterTables& example_water() {
  static const PureWaterTables tables = [] {
    PureWaterTables t;
    water_absorption_read(t, example_aux);
    water_absorption_ioccg_read(t, example_aux);
    return t;
  }();
  return tables;
}

SeaWaterIop iop_at(const SeaWaterConfig& cfg, double nm, double chl, std::string* out = nullptr) {
  SeaWaterIop r;
  const std::string printed = test::captured_stdout([&] {
    const double n = hydrsl_para_init(cfg, example_water(), nm / 1000.0, chl, 20.0, 37.0, r);
    EXPECT_EQ(n, r.n_w);
  });
  if (out != nullptr) *out = printed;
  return r;
}

// A folder holding the example pico/micro shapes and a small ultraviolet
// shape U = 1 + 0.002 (440 - lambda) on 300..460 nm by 10 nm (linear, so
// its quadratic interpolation is exact).
struct ShapeFolder {
  test::TempDir dir;
  ShapeFolder() {
    std::filesystem::copy_file(example_aux / "ap_PicoMicro.txt", dir.path() / "ap_PicoMicro.txt");
    std::ostringstream uv;
    for (int i = 0; i < 5; ++i) uv << "header " << i << "\n";
    for (int nm = 300; nm <= 460; nm += 10)
      uv << nm << " 0.5 " << 1.0 + 0.002 * (440 - nm) << " 9\n";
    dir.write("ap_UV_biosope.dat", uv.str());
  }
};

}  // namespace

// The compiled table equals the data file row by row, and the seven rows
// that characterise it.
TEST(PhytoplanktonTable, CompiledTableEqualsTheDataFile) {
  using namespace phytoplankton_table;
  std::ifstream in(source_dir / "data/phytoplankton_absorption_table.txt");
  ASSERT_TRUE(in);
  std::string line;
  int i = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    double w = 0, a = 0, e = 0;
    s >> w >> a >> e;
    ASSERT_LT(i, nrows);
    EXPECT_EQ(wv_bricaud[i], w);
    EXPECT_EQ(ap_bricaud_lut[i], a) << w;
    EXPECT_EQ(ep_bricaud_lut[i], e) << w;
    ++i;
  }
  EXPECT_EQ(i, nrows);
  struct Row {
    double nm, a, e;
  };
  const Row telling[] = {{400, 0.043321, 0.702647},    {402, 0.043805, 0.700084},
                         {440, 0.052019, 0.634965},    {550, 0.011825, 0.838542},
                         {676, 0.020338, 0.822291},    {698, 0.0044349, 1.00265734},
                         {700, 0.0039342, 1.0131636}};
  for (const auto& r : telling) {
    const int k = static_cast<int>((r.nm - 400.0) / 2.0);
    EXPECT_EQ(wv_bricaud[k], r.nm);
    EXPECT_EQ(ap_bricaud_lut[k], r.a);
    EXPECT_EQ(ep_bricaud_lut[k], r.e);
  }
}

// Exact at a node; between nodes the full table is used (the seven rows alone
// would give 0.00440787 at 490 nm and 0.00974018 at 620 nm); outside
// 400..700 nm the search stops.
TEST(PhytoplanktonTable, SearchUsesTheFullTable) {
  double ap = 0.0;
  EXPECT_EQ(ap_bricaud_lut_search(440.0, 1.0, ap), 0.052019);
  EXPECT_EQ(ap, 0.052019);
  EXPECT_NEAR(ap_bricaud_lut_search(490.0, 0.1, ap), 0.00818529, 5e-9);
  EXPECT_NEAR(ap_bricaud_lut_search(620.0, 0.1, ap), 0.00128338, 5e-9);
  EXPECT_FATAL(ap_bricaud_lut_search(399.9, 1.0, ap), "WAVELENGTH OUT RANGE OF BRICAUD TABLE");
  EXPECT_FATAL(ap_bricaud_lut_search(700.1, 1.0, ap), "WAVELENGTH OUT RANGE OF BRICAUD TABLE");
}

// Case 1 against a hand computation of the model at three chlorophylls and
// two wavelengths that are nodes of every table (so that aw and ap are table
// values): 440 nm from the visible, 560 nm from the long water table.
TEST_F(SeaWaterOptics, CaseOneAgainstHandComputation) {
  struct Case {
    double chl, nm, aw, bw, bR, bp, bbp, Bp, ap, ag;
  };
  const Case cases[] = {
      {0.03, 440.0, 0.00635, 0.005060676565, 0.0004674010073, 0.05653624936, 0.0003698400872, 0.01080719676, 0.005612899894, 0.003473823309},
      {0.03, 560.0, 0.0619, 0.00178546709, 0.0001301943885, 0.04301900688, 0.0002968616248, 0.01080719676, 0.0005250690194, 0.0004006191309},
      {0.3, 440.0, 0.00635, 0.005060676565, 0.0004674010073, 0.1844517616, 0.001354284036, 0.008307196817, 0.02421878193, 0.01481861859},
      {0.3, 560.0, 0.0619, 0.00178546709, 0.0001301943885, 0.1594666535, 0.001226358686, 0.008307196817, 0.003643094145, 0.001708959142},
      {3.0, 440.0, 0.00635, 0.005060676565, 0.0004674010073, 0.5711880728, 0.004674884614, 0.005807196873, 0.1045002421, 0.0632131912},
      {3.0, 560.0, 0.0619, 0.00178546709, 0.0001301943885, 0.5874991275, 0.004674884614, 0.005807196873, 0.025276934, 0.007290069604},
  };
  SeaWaterConfig cfg;
  cfg.ocean_case_select = 1;
  for (const auto& c : cases) {
    const SeaWaterIop r = iop_at(cfg, c.nm, c.chl);
    const std::string at = std::to_string(c.chl) + " mg m-3, " + std::to_string(c.nm) + " nm";
    EXPECT_EQ(r.aw, c.aw) << at;
    auto rel = [&](double got, double want, const char* what) {
      EXPECT_NEAR(got, want, 2e-9 * std::fabs(want)) << what << " at " << at;
    };
    rel(r.bw, c.bw, "bw");
    rel(r.bbw, 0.5 * c.bw, "bbw");
    rel(r.bR, c.bR, "bR");
    rel(r.bp, c.bp, "bp");
    rel(r.bbp, c.bbp, "bbp");
    rel(r.Bp, c.Bp, "Bp");
    rel(r.ap, c.ap, "ap");
    rel(r.ag, c.ag, "ag");
    double n = 0.0;
    EXPECT_EQ(r.n_w, water_refractive_index(c.nm, 20.0, 37.0, n));
  }
}

// The edges of the case-1 laws: the laws of water scattering and Raman
// scattering at their reference wavelengths, the backscattering ratio and
// slope around chl = 0.001 (single-precision constants), ap = 0 from
// 700 nm on.
TEST_F(SeaWaterOptics, CaseOneEdges) {
  SeaWaterConfig cfg;
  const SeaWaterIop w550 = iop_at(cfg, 550.0, 0.2);
  EXPECT_EQ(w550.bw, 0.00193);
  EXPECT_EQ(w550.bbw, 0.000965);
  EXPECT_EQ(iop_at(cfg, 488.0, 0.2).bR, 0.00027);
  EXPECT_EQ(raman_scattering_coefficient(488.0), 0.00027);

  // chl 0.001: Bp = 0.0145 and nu = -1.65 in single-precision constants.
  const double bp_ratio = 0.01449999981559813;
  const double nu = -1.6500000059604645;
  const SeaWaterIop a = iop_at(cfg, 500.0, 0.001);
  EXPECT_EQ(a.Bp, bp_ratio);
  EXPECT_EQ(a.bbp, bp_ratio * single(0.347f) * std::pow(0.001, single(0.766f)) *
                       std::pow(0.5 / single(0.66f), nu));
  const SeaWaterIop b = iop_at(cfg, 500.0, 0.0009);
  EXPECT_EQ(b.Bp, 0.01);
  EXPECT_EQ(b.bbp, 0.01 * single(0.347f) * std::pow(0.0009, single(0.766f)));

  EXPECT_EQ(iop_at(cfg, 700.0, 1.0).ap, 0.0);
  EXPECT_GT(iop_at(cfg, 699.9, 1.0).ap, 0.0);
}

// Case 0: pure water with aw = 1e-6 and no scattering, but ap still follows
// the chlorophyll between 400 and 700 nm; case 2 uses its own particle slope;
// case 3 takes the input parameters.
TEST_F(SeaWaterOptics, OtherCases) {
  SeaWaterConfig c0;
  c0.ocean_case_select = 0;
  const SeaWaterIop p = iop_at(c0, 500.0, 0.5);
  EXPECT_EQ(p.aw, 1e-6);
  EXPECT_EQ(p.bw + p.bbw + p.bp + p.bbp + p.Bp + p.ag, 0.0);
  double ap = 0.0;
  EXPECT_EQ(p.ap, ap_bricaud_lut_search(500.0, 0.5, ap));
  EXPECT_GT(p.bR, 0.0);

  SeaWaterConfig c2;
  c2.ocean_case_select = 2;
  c2.phytoplankton_spectral_slope = 4.0;
  const SeaWaterIop q = iop_at(c2, 500.0, 0.5);
  EXPECT_NEAR(q.bp + q.ap, 0.3 * std::pow(0.5, 0.62) * (550.0 / 500.0), 1e-15);

  SeaWaterConfig c3;
  c3.ocean_case_select = 3;
  c3.ap_select = 2;  // ignored in case 3
  c3.adg440_case3 = 0.05;
  c3.sdg_case3 = 0.015;
  c3.bbp660_case3 = 0.002;
  c3.sbp_case3 = 1.0;
  c3.bp660_backscatteringfraction_case3 = 0.02;
  c3.s_bp_case3 = 0.5;
  const SeaWaterIop r = iop_at(c3, 600.0, 0.3);
  EXPECT_NEAR(r.ag, 0.05 * std::exp(-0.015 * 160.0), 1e-16);
  EXPECT_NEAR(r.bbp, 0.002 * 660.0 / 600.0, 1e-17);
  EXPECT_NEAR(r.Bp, 0.02 * std::sqrt(660.0 / 600.0), 1e-17);
  EXPECT_NEAR(r.bp, r.bbp / r.Bp, 1e-16);
}

// Inconsistent particle scattering is reset with the three warning lines: a
// backscattering fraction above 1 (bp < bbp) and one of 0 (bp infinite).
TEST_F(SeaWaterOptics, InconsistentParticleScatteringIsReset) {
  for (const double fraction : {1.5, 0.0}) {
    SeaWaterConfig c3;
    c3.ocean_case_select = 3;
    c3.bbp660_case3 = 0.002;
    c3.bp660_backscatteringfraction_case3 = fraction;
    std::string out;
    const SeaWaterIop r = iop_at(c3, 660.0, 0.3, &out);
    EXPECT_EQ(r.bp, 0.0) << fraction;
    EXPECT_EQ(r.bbp, 0.0);
    EXPECT_EQ(r.Bp, 0.01);
    EXPECT_EQ(out.rfind("WARNING CPTCLOCAL<APTCLOCAL or BPTCLOCAL<BBPTCLOCAL\nCPTCLOCAL,APTCLOCAL=", 0),
              0u)
        << out;
    EXPECT_NE(out.find("\nSeting BPTCLOCAL=0.0\n"), std::string::npos) << out;
  }
}

// The pico/micro model against a hand computation from the file's rows at
// 440 and 676 nm; a selection other than 1 or 2 warns once and uses the
// built-in table.
TEST_F(SeaWaterOptics, PhytoplanktonModelSelection) {
  SeaWaterConfig cfg;
  cfg.aux_dir = example_aux;
  cfg.ap_select = 2;
  const double chl = 0.3;
  const double p440 = 0.1482 / 0.0302 * 0.023, m440 = 0.0163 / 0.0172 * 0.0086;
  EXPECT_NEAR(iop_at(cfg, 440.0, chl).ap, chl * (0.287 * p440 + 0.713 * m440), 1e-15);
  const double p676 = 0.023, m676 = 0.0086;
  EXPECT_NEAR(iop_at(cfg, 676.0, chl).ap, chl * (0.287 * p676 + 0.713 * m676), 1e-15);

  cfg.ap_select = 3;
  std::string first, second;
  const SeaWaterIop a = iop_at(cfg, 500.0, chl, &first);
  iop_at(cfg, 520.0, chl, &second);
  double ap = 0.0;
  EXPECT_EQ(a.ap, ap_bricaud_lut_search(500.0, chl, ap));
  EXPECT_EQ(first,
            "WARNING! AP SELECTION OUT OF CURRENT RANGE\n"
            "Phytoplankton absorption model 1 (built-in table) is used for AP selection 3\n");
  EXPECT_EQ(second, "");
}

// Below 400 nm the ultraviolet shape scales the absorption at 440 nm; below
// 300 nm the run warns and extrapolates.
TEST_F(SeaWaterOptics, UltravioletShape) {
  ShapeFolder f;
  SeaWaterConfig cfg;
  cfg.aux_dir = f.dir.path();
  double ap440 = 0.0;
  ap_bricaud_lut_search(440.0, 0.4, ap440);
  EXPECT_NEAR(iop_at(cfg, 350.0, 0.4).ap, ap440 * (1.0 + 0.002 * 90.0), 1e-15);
  cfg.ap_select = 2;
  const double ap2 = iop_at(cfg, 440.0, 0.4).ap;
  EXPECT_NEAR(iop_at(cfg, 380.0, 0.4).ap, ap2 * (1.0 + 0.002 * 60.0), 1e-15);
  std::string out;
  iop_at(cfg, 299.0, 0.4, &out);
  EXPECT_EQ(out.rfind("warning, WAVELENGTH_NANOMETER=", 0), 0u) << out;
  EXPECT_NE(out.find("RANGE OUT OF APH ABSORPTION TABLE FROM biosope\nextrapolation is used instead\n"),
            std::string::npos)
      << out;
}

// The shape files are read once: values from the cache equal those of a
// fresh read bit for bit, and a file changed after the first read changes
// nothing until the cache is cleared.
TEST_F(SeaWaterOptics, ShapeFilesAreReadOnceAndTheCacheIsFaithful) {
  ShapeFolder f;
  SeaWaterConfig cfg;
  cfg.aux_dir = f.dir.path();
  cfg.ap_select = 2;
  const double nms[] = {320.0, 399.0, 401.0, 440.0, 533.3, 676.0, 699.0};
  std::vector<double> first;
  for (double nm : nms) first.push_back(iop_at(cfg, nm, 0.7).ap);
  for (std::size_t i = 0; i < std::size(nms); ++i) EXPECT_EQ(iop_at(cfg, nms[i], 0.7).ap, first[i]);
  f.dir.write("ap_PicoMicro.txt", "a broken file\n");
  f.dir.write("ap_UV_biosope.dat", "");
  for (std::size_t i = 0; i < std::size(nms); ++i) EXPECT_EQ(iop_at(cfg, nms[i], 0.7).ap, first[i]);

  ShapeFolder g;
  cfg.aux_dir = g.dir.path();
  seawater_iop_reset();
  for (std::size_t i = 0; i < std::size(nms); ++i) EXPECT_EQ(iop_at(cfg, nms[i], 0.7).ap, first[i]);
  // A defective shape file stops naming file and line.
  seawater_iop_reset();
  cfg.aux_dir = f.dir.path();
  EXPECT_FATAL(iop_at(cfg, 500.0, 0.7),
               "ERROR READING " + (f.dir.path() / "ap_PicoMicro.txt").string() +
                   " AT LINE 1: the table holds 0 records, at least 3 are needed");
  // A negative absorption shape stops at its line and column; the UV
  // table's last column (an uncertainty) is no shape.
  seawater_iop_reset();
  f.dir.write("ap_PicoMicro.txt", "h\n400 0.1 0.2\n410 0.1 -0.2\n420 0.1 0.2\n");
  EXPECT_FATAL(iop_at(cfg, 500.0, 0.7), "ERROR READING " + (f.dir.path() / "ap_PicoMicro.txt").string() +
                                            " AT LINE 3, COLUMN 3: absorption -0.2 is negative");
  seawater_iop_reset();
  std::filesystem::copy_file(example_aux / "ap_PicoMicro.txt", f.dir.path() / "ap_PicoMicro.txt",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string h5 = "h\nh\nh\nh\nh\n";
  f.dir.write("ap_UV_biosope.dat", h5 + "300 0.1 0.9 -1\n302 0.1 -0.5 0.1\n304 0.1 0.9 0.1\n");
  EXPECT_FATAL(iop_at(cfg, 320.0, 0.7), "ERROR READING " + (f.dir.path() / "ap_UV_biosope.dat").string() +
                                            " AT LINE 7, COLUMN 3: absorption -0.5 is negative");
}

// The chlorophyll profile: the surface value is the input, the euphotic depth
// follows the column content, the maximum lies near 0.969 Zeu, and a clear
// or homogeneous column keeps its surface value.
TEST(ChlorophyllProfile, SurfaceValueEuphoticDepthAndPeak) {
  struct Case {
    double chl0, zeu;
  };
  const Case cases[] = {{1.0, 37.892266}, {0.03, 99.581112}, {0.3, 53.933049}, {3.0, 22.890334}};
  for (const auto& c : cases) {
    EXPECT_NEAR(euphotic_depth(c.chl0), c.zeu, 1e-6) << c.chl0;
    double chl = 0.0;
    EXPECT_DOUBLE_EQ(chlaprofile(0.0, c.chl0, 0, chl), c.chl0);
    double best_z = 0.0, best = 0.0;
    for (double z = 0.0; z <= 2.0 * c.zeu; z += c.zeu / 2000.0) {
      chlaprofile(z, c.chl0, 0, chl);
      EXPECT_GE(chl, 0.0);
      if (chl > best) best = chl, best_z = z;
    }
    EXPECT_NEAR(best_z / c.zeu, 0.969, 0.03) << c.chl0;
    chlaprofile(1.5 * c.zeu, c.chl0, 1, chl);
    EXPECT_EQ(chl, c.chl0);
  }
  EXPECT_NEAR(euphotic_depth(1.0), 568.2 * std::pow(37.7, -0.746), 1e-12);
  double chl = 1.0;
  for (double z : {0.0, 10.0, 80.0}) EXPECT_EQ(chlaprofile(z, 0.0, 0, chl), 0.0);
}

// Non-algal particles: linear in the concentration, the backscattering
// fraction of the band nearest the wavelength, the scattering efficiency of
// the band nearest 665 nm, and the density of a mineral of index 1.16 is
// 2.63 g cm-3.
TEST(NonAlgalParticles, ModelAndDensity) {
  EXPECT_NEAR(mineral_density(1.16), 2.63e6, 1e-3 * 2.63e6);
  const double wv[] = {443.0, 560.0, 665.0, 670.0, 865.0};
  const double cscat[] = {1.0, 2.0, 3.0, 4.0, 5.0};
  const double bbfrac[] = {0.011, 0.012, 0.013, 0.014, 0.015};
  MineralOptics m{5, wv, cscat, bbfrac, 2.0, 1.5, 1.16};
  double a1, b1, f1, a2, b2, f2;
  nap_para_init(0.443, 1.0, 3.5, m, a1, b1, f1);
  nap_para_init(0.443, 2.5, 3.5, m, a2, b2, f2);
  EXPECT_NEAR(a1, 0.041 * 0.75, 1e-17);
  EXPECT_NEAR(a2, 2.5 * a1, 1e-16);
  EXPECT_NEAR(b2, 2.5 * b1, 1e-14 * std::fabs(b2));
  EXPECT_EQ(f1, 0.011);
  const double q = 3.0 / 2.0, r = 1.5e-6, rho = mineral_density(1.16);
  EXPECT_NEAR(b1, 1.5 * q / r / rho * std::pow(443.0 / 665.0, -0.5) - a1 * (1.0 - std::tanh(0.125)),
              1e-12 * b1);
  nap_para_init(0.8, 1.0, 3.0, m, a1, b1, f1);
  EXPECT_EQ(f1, 0.015);
  // gamma = 3: flat in wavelength, the whole absorption subtracted.
  EXPECT_NEAR(b1, 1.5 * q / r / rho - a1, 1e-12 * b1);
}
