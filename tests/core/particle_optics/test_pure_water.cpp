// Pure-water absorption tables: the readers of the four files and the
// absorption that the sea-water optics take from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "particle_optics/pure_water.hpp"
#include "test_support.hpp"

using namespace vrt;

namespace {

const std::filesystem::path example_aux = std::filesystem::path(VRT_SOURCE_DIR) / "data/example/aux";

std::string header(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "header line " + std::to_string(i) + "\n";
  return s;
}

// Every case reads into tables of its own.
class PureWater : public ::testing::Test {
 protected:
  PureWaterTables t_;
};

}  // namespace

// The example data set loads: record counts from the files, values at known
// rows, and the absorption switches from the visible to the long table just
// above 550 nm (both give 0.0565 at 550 nm itself, the long table rises
// above it).
TEST_F(PureWater, ExampleTablesLoadAndServeTheirRanges) {
  water_absorption_read(t_, example_aux);
  water_absorption_lee_read(t_, example_aux);
  water_absorption_mcf_read(t_, example_aux);
  water_absorption_ioccg_read(t_, example_aux);
  EXPECT_EQ(t_.wv_pf_lut.size(), 2250u);
  EXPECT_EQ(t_.wv_aw_ioccg_lut.size(), 211u);
  EXPECT_EQ(t_.wv_aw_mcf_lut.size(), 131u);
  EXPECT_EQ(t_.wv_aw_lee_lut.size(),
            41u);  // the published table's rows, not the mission file's 144
  EXPECT_EQ(t_.wv_pf_lut(1), 200.0);
  EXPECT_EQ(t_.bw_pf_lut(1), 0.151);
  EXPECT_EQ(t_.aw_mcf_lut(1), 0.05871);
  EXPECT_EQ(t_.aw_lee_lut(1), 0.0071);
  EXPECT_EQ(pure_water_absorption(t_, 440.0), 0.00635);        // a node of the visible table
  EXPECT_DOUBLE_EQ(pure_water_absorption(t_, 550.0), 0.0565);  // still the visible table
  EXPECT_EQ(pure_water_absorption(t_, 560.0), 0.0619);         // a node of the long table
  EXPECT_DOUBLE_EQ(pure_water_absorption(t_, 676.0), 0.452668);
  // 550.001 nm is read from the long table, whose 1-nm rows rise to 0.0577925
  // at 551 nm: the value lies on the quadratic through 549, 550, 551 nm.
  const double a = pure_water_absorption(t_, 550.001);
  EXPECT_GT(a, 0.0565);
  EXPECT_LT(a, 0.0565 + 0.002 * (0.0577925 - 0.0565));
  // A second read without a release stops.
  EXPECT_FATAL(water_absorption_read(t_, example_aux),
               "Attempting to allocate already allocated variable 'wv_pf_lut'");
}

// Defects of a table, each stopping with the file and the line.
TEST_F(PureWater, DefectiveTablesStopNamingFileAndLine) {
  test::TempDir dir;
  struct Case {
    std::string body;
    std::string message;  // after "ERROR READING <file> AT LINE "
  };
  const std::string h = header(13);
  const Case cases[] = {
      {h + "400 0.1\n410\n420 0.3\n", "15: short line, 1 of 2 values"},
      {h + "400 0.1\n410 nan\n420 0.3\n", "15: 'nan' is not a finite number"},
      {h + "400 0.1\n410 abc\n420 0.3\n", "15: 'abc' is not a number"},
      {h + "400 0.1\n410 0.2\n405 0.3\n", "16: wavelength 405 does not rise above 410"},
      {h + "400 0.1\n400 0.2\n420 0.3\n", "15: wavelength 400 does not rise above 400"},
      {h + "400 0.1\n410 0.2\n", "15: the table holds 2 records, at least 3 are needed"},
      {header(5), "5: unexpected end of file"},
      {h + "400 0.1\n410 -0.2\n420 0.3\n", "15, COLUMN 2: coefficient -0.2 m-1 is negative"},
      {h + "400 0.1\n410 inf\n420 0.3\n", "15: 'inf' is not a finite number"},
  };
  const auto file = dir.path() / "aw_proctol_IOCCG2018.txt";
  for (const auto& c : cases) {
    dir.write("aw_proctol_IOCCG2018.txt", c.body);
    EXPECT_FATAL(water_absorption_ioccg_read(t_, dir.path()),
                 "ERROR READING " + file.string() + " AT LINE " + c.message);
    pure_water_reset(t_);
  }
  // The long table's scattering column is a coefficient too.
  dir.write("water_coef.txt", header(30) + "400 0.1 0.01\n410 0.2 -0.01\n420 0.3 0.02\n");
  EXPECT_FATAL(water_absorption_read(t_, dir.path()),
               "ERROR READING " + (dir.path() / "water_coef.txt").string() +
                   " AT LINE 32, COLUMN 3: coefficient -0.01 m-1 is negative");
  pure_water_reset(t_);
  EXPECT_FATAL(water_absorption_lee_read(t_, dir.path()),
               "CANNOT OPEN FILE " + (dir.path() / "aw_seawater.txt").string());
  EXPECT_FATAL(pure_water_absorption(t_, 500.0), "PURE-WATER ABSORPTION TABLES ARE NOT LOADED");
}

// Extra columns are ignored, the surplus rows of a longer table are read,
// and a blank line at the end is no record.
TEST_F(PureWater, ExtraColumnsAndRowsAndTrailingBlankLines) {
  test::TempDir dir;
  dir.write("mason_2015.txt", header(10) + "300 0.3 0.01 x y\n310 0.2 0.01\n320 0.1 0.02\n330 0.05 0 7\n\n  \n");
  water_absorption_mcf_read(t_, dir.path());
  ASSERT_EQ(t_.wv_aw_mcf_lut.size(), 4u);
  EXPECT_EQ(t_.aw_mcf_lut(4), 0.05);
}
