// The atmosphere profile: the real US standard profile, the surface-level
// insertion, the column rescaling and the gas-table directory fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "atmosphere/atmosphere_profile.hpp"
#include "foundation/numutil.hpp"
#include "test_support.hpp"

namespace {

namespace ap = atmosphere_profile;
using vrt::test::TempDir;

const std::string example_gas_dir = VRT_SOURCE_DIR "/data/example/gas";

// Each test reads into a profile and a gas-table directory of its own.
class Profile : public ::testing::Test {
 protected:
  void read_us_standard() { ap::atmosphere_profile_readin(prof, gas_dir, "afglus.dat"); }
  ap::AtmosphereProfile prof;
  atmos_configuration_directory::AtmosDirectory gas_dir{example_gas_dir};
};

// Column (m^-2) of a mixing ratio over the levels.
double column(const ap::AtmosphereProfile& prof, const vrt::FArray<double, 1>* vmr) {
  std::vector<double> z, n;
  for (int k = 1; k <= prof.npgrid; ++k) {
    z.push_back(1000.0 * prof.z_field(k));
    n.push_back(prof.numden_total_field(k) * (vmr ? (*vmr)(k) : 1.0));
  }
  return std::fabs(vrt::trapzoid(prof.npgrid, z.data(), n.data()));
}

TEST_F(Profile, UsStandardColumnsOnTheFileLevels) {
  read_us_standard();
  EXPECT_DOUBLE_EQ(prof.pressure_ap[49], 101300.0);
  EXPECT_DOUBLE_EQ(prof.numden_total_field_ap[49], 2.545818e25);
  double ps = 1013.0;
  ap::surface_pressure_rescale(prof, ps);
  EXPECT_EQ(ps, 101300.0);
  ASSERT_EQ(prof.npgrid, 50);
  for (int k = 1; k <= 50; ++k) {
    EXPECT_NEAR(prof.z_field(k), prof.z_field_ap[k - 1] - prof.z_field_ap[49], 1e-12);
    EXPECT_NEAR(prof.tem_field(k), prof.t_field_ap[k - 1], 1e-9);
    EXPECT_NEAR(prof.vmr_ozone_field(k), prof.vmr_ozone_field_ap[k - 1], 1e-15 * prof.vmr_ozone_field_ap[k - 1]);
    EXPECT_NEAR(prof.numden_total_field(k), prof.numden_total_field_ap[k - 1], 1e-9 * prof.numden_total_field_ap[k - 1]);
  }
  // The hydrostatic air column of the standard atmosphere, about 2.15e29 m^-2
  // (101300 Pa / (g x 28.96 g/mol / N_A) = 2.148e29).
  EXPECT_NEAR(column(prof, nullptr), 2.155677e29, 1e-6 * 2.155677e29);
  EXPECT_NEAR(column(prof, &prof.vmr_ozone_field) / ap::dobson_unit, 345.6635, 1e-4);
  EXPECT_NEAR(column(prof, &prof.vmr_no2_field) / ap::dobson_unit, 0.2074926, 1e-7);
  std::vector<double> z, w;
  for (int k = 1; k <= 50; ++k) {
    z.push_back(1000.0 * prof.z_field(k));
    w.push_back(prof.numden_total_field(k) * prof.vmr_h2o_field(k) / ap::avogadro / 1000.0 * ap::molar_mass_water_column);
  }
  EXPECT_NEAR(std::fabs(vrt::trapzoid(50, z.data(), w.data())) / 10.0, 1.438707, 1e-6);
  EXPECT_NEAR(prof.vmr_ch4_field(50), 1.7e-6, 1e-7);
}

// Below the lowest file level: 51 levels, the surface below 0 km in the
// file's frame, the temperature extrapolated in altitude and the density by
// the hydrostatic increment.
TEST_F(Profile, SurfaceBelowTheLowestFileLevel) {
  read_us_standard();
  double ps = 1013.25;
  ap::surface_pressure_rescale(prof, ps);
  ASSERT_EQ(prof.npgrid, 51);
  EXPECT_EQ(prof.p_grid(51), 101325.0);
  EXPECT_EQ(prof.z_field(51), 0.0);
  EXPECT_NEAR(prof.z_field(50), 0.002063032, 1e-9);  // z_s = -0.002063032 km
  const double h = -(prof.z_field_ap[48] - prof.z_field_ap[49]) / std::log(prof.pressure_ap[48] / prof.pressure_ap[49]);
  EXPECT_NEAR(h, 8.360437, 1e-6);
  EXPECT_NEAR(prof.tem_field(51), 288.21341, 1e-5);
  EXPECT_NEAR(prof.numden_total_field(51) / prof.numden_total_field(50), 1.00024975, 1e-8);
  EXPECT_EQ(prof.vmr_oxygen_field(51), prof.vmr_oxygen_field_ap[49]);
  EXPECT_EQ(prof.vmr_co2_field(51), prof.vmr_co2_field_ap[49]);
  EXPECT_EQ(prof.vmr_no2_field(51), prof.vmr_no2_field_ap[49]);
  EXPECT_EQ(prof.vmr_ch4_field(51), prof.vmr_ch4_field_ap[49]);
  // O3 and H2O extrapolated in pressure from the two lowest file levels.
  const double slope = (prof.vmr_h2o_field_ap[49] - prof.vmr_h2o_field_ap[48]) / (prof.pressure_ap[49] - prof.pressure_ap[48]);
  EXPECT_NEAR(prof.vmr_h2o_field(51), prof.vmr_h2o_field_ap[49] + 25.0 * slope, 1e-15);
}

// Where the surface falls decides the number of levels: on a file level to
// within 1e-6 Pa on either side, or anywhere between two file levels.
TEST_F(Profile, LevelCountFromTheSurfacePressure) {
  read_us_standard();
  struct Case {
    int k;            // file level (1-based)
    double offset;    // Pa from its pressure, or NaN: midway to level k - 1
    int npgrid;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{50, 0.0, 50},   {30, 0.5e-6, 30}, {30, -0.5e-6, 30}, {30, 2e-6, 31},
                        {30, nan, 30},   {2, 0.0, 2},      {2, nan, 2},       {45, -0.9e-6, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    prof = ap::AtmosphereProfile{};
    read_us_standard();
    const double pk = prof.pressure_ap[c.k - 1];
    double ps = (std::isnan(c.offset) ? 0.5 * (pk + prof.pressure_ap[c.k - 2]) : pk + c.offset) / 100.0;
    const double pa = ps * 100.0;
    ap::surface_pressure_rescale(prof, ps);
    EXPECT_EQ(prof.npgrid, c.npgrid);
    EXPECT_EQ(prof.p_grid(prof.npgrid), pa);
    EXPECT_EQ(prof.z_field(prof.npgrid), 0.0);
    for (int k = 1; k < prof.npgrid; ++k) EXPECT_EQ(prof.p_grid(k), prof.pressure_ap[k - 1]);
    for (int k = 2; k <= prof.npgrid; ++k) EXPECT_GT(prof.p_grid(k), prof.p_grid(k - 1));
  }
}

TEST_F(Profile, UnusableSurfacePressuresStop) {
  read_us_standard();
  const double top_mb = prof.pressure_ap[0] / 100.0;
  struct Case {
    double mb;
    const char* what;
  };
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), "IS NOT A POSITIVE FINITE PRESSURE"},
                        {std::numeric_limits<double>::infinity(), "IS NOT A POSITIVE FINITE PRESSURE"},
                        {0.0, "IS NOT A POSITIVE FINITE PRESSURE"},
                        {-1.0, "IS NOT A POSITIVE FINITE PRESSURE"},
                        {top_mb, "LEAVES FEWER THAN TWO PROFILE LEVELS"},
                        {top_mb * 0.5, "LEAVES FEWER THAN TWO PROFILE LEVELS"}};
  for (const Case& c : cases) {
    double ps = c.mb;
    const std::string msg = vrt::test::fatal_message([&] { ap::surface_pressure_rescale(prof, ps); });
    EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
    EXPECT_FALSE(prof.p_grid.allocated());
  }
  double ps = 1013.0;
  ap::surface_pressure_rescale(prof, ps);
  ps = 1013.0;
  EXPECT_FATAL(ap::surface_pressure_rescale(prof, ps), "Attempting to allocate already allocated variable 'p_grid'");
  ap::deallo_atmosprf(prof);
  EXPECT_FATAL(ap::deallo_atmosprf(prof), "Attempt to DEALLOCATE unallocated 'p_grid'");
}

// After the rescaling every column equals its request to 1e-12, at 50 and
// at 51 levels; a zero request empties the gas.
TEST_F(Profile, ColumnsRescaledToTheRequest) {
  for (double ps_mb : {1013.0, 1013.25, 850.0}) {
    SCOPED_TRACE(ps_mb);
    prof = ap::AtmosphereProfile{};
    read_us_standard();
    double ps = ps_mb;
    ap::surface_pressure_rescale(prof, ps);
    ap::gas_column_rescale(prof, 300.0, 2.5);
    ap::no2_column_rescale(prof, 0.4);
    EXPECT_NEAR(column(prof, &prof.vmr_ozone_field) / ap::dobson_unit, 300.0, 300.0 * 1e-12);
    EXPECT_NEAR(column(prof, &prof.vmr_no2_field) / ap::dobson_unit, 0.4, 0.4 * 1e-12);
    std::vector<double> z, w;
    for (int k = 1; k <= prof.npgrid; ++k) {
      z.push_back(1000.0 * prof.z_field(k));
      w.push_back(prof.numden_total_field(k) * prof.vmr_h2o_field(k) / ap::avogadro / 1000.0 * ap::molar_mass_water_column);
    }
    EXPECT_NEAR(std::fabs(vrt::trapzoid(prof.npgrid, z.data(), w.data())) / 10.0, 2.5, 2.5 * 1e-12);
  }
  ap::no2_column_rescale(prof, 0.0);
  for (int k = 1; k <= prof.npgrid; ++k) EXPECT_EQ(prof.vmr_no2_field(k), 0.0);
  // A gas the profile does not hold cannot be rescaled to a non-zero column.
  EXPECT_FATAL(ap::no2_column_rescale(prof, 0.2),
               "THE NO2 COLUMN OF THE ATMOSPHERE PROFILE IS 0 DU: IT CANNOT BE RESCALED TO 0.2 DU\n"
               "THE ATMOSPHERE PROFILE " + example_gas_dir + "/atmmod/afglus.dat HOLDS NO NO2 ABOVE THE "
               "SURFACE (ITS NUMBER DENSITY IS 0 AT EVERY LEVEL THE RUN KEEPS)");
}

// A profile file written for the extrapolation cases: O3 and H2O fall
// steeply towards the ground so that extrapolating them below the lowest
// level gives negative values.
std::string steep_profile() {
  std::ostringstream s;
  s << "# test profile\n# z p T air o3 o2 h2o co2 no2\n";
  for (int k = 0; k < 50; ++k) {
    const double z = 49.0 - k;
    const double p = 1000.0 * std::exp(-z / 8.0);
    const double air = 2.5e19 * std::exp(-z / 8.0);
    const double x_o3 = k == 49 ? 1e-9 : 1e-6, x_h2o = k == 49 ? 1e-6 : 1e-3;
    s << z << ' ' << p << ' ' << 250.0 + k << ' ' << air << ' ' << air * x_o3 << ' ' << air * 0.21 << ' '
      << air * x_h2o << ' ' << air * 4e-4 << ' ' << air * 1e-9 << '\n';
  }
  return s.str();
}

TEST_F(Profile, NegativeExtrapolationsBelowTheFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "atmmod");
  dir.write("atmmod/steep.dat", steep_profile());
  std::filesystem::copy_file(example_gas_dir + "/atmmod/afglus_ch4_vmr.dat", dir.path() / "atmmod/afglus_ch4_vmr.dat");
  gas_dir.atmos_dir = dir.path().string() + "   ";  // trailing blanks ignored
  ap::atmosphere_profile_readin(prof, gas_dir, "steep.dat");
  double ps = 1005.0;  // 5 mb below the lowest level at 1000 mb
  const std::string out = vrt::test::captured_stdout([&] { ap::surface_pressure_rescale(prof, ps); });
  ASSERT_EQ(prof.npgrid, 51);
  // O3 extrapolates below zero and takes the lowest file level's value; H2O
  // stays negative, with a warning.
  EXPECT_EQ(prof.vmr_ozone_field(51), prof.vmr_ozone_field_ap[49]);
  EXPECT_LT(prof.vmr_h2o_field(51), 0.0);
  EXPECT_NE(out.find("H2O mixing ratio extrapolated to the surface pressure is negative"), std::string::npos);
}

// The lines of a profile file with value `column` (1-based) of file line
// `line` replaced by a text, or two lines swapped.
std::vector<std::string> example_lines(const std::string& file) {
  std::ifstream in(example_gas_dir + "/atmmod/" + file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string set_value(std::string line, int column, const std::string& text) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  tokens.at(static_cast<std::size_t>(column - 1)) = text;
  std::string out;
  for (const auto& t : tokens) out += "  " + t;
  return out;
}

// Every level of the profile and of the CH4 file is checked as it is read:
// each value the physics needs positive, non-negative or in order stops the
// run at its own line and column (file line 3 is the first level).
TEST_F(Profile, EveryLevelIsCheckedAtItsLineAndColumn) {
  struct Case {
    const char* what;
    const char* file;  // the file spoilt
    std::function<void(std::vector<std::string>&)> spoil;
    std::string message;  // after "ERROR READING <file> AT "
  };
  auto value = [](int line, int column, const char* text) {
    return [=](std::vector<std::string>& l) {
      l[static_cast<std::size_t>(line - 1)] = set_value(l[static_cast<std::size_t>(line - 1)], column, text);
    };
  };
  const Case cases[] = {
      {"negative O3 density", "afglus.dat", value(40, 5, "-6.5E+11"),
       "LINE 40, COLUMN 5: O3 number density -6.5e+11 cm-3 is negative"},
      {"negative H2O density", "afglus.dat", value(47, 7, "-1.0E+17"),
       "LINE 47, COLUMN 7: H2O number density -1e+17 cm-3 is negative"},
      {"negative NO2 density", "afglus.dat", value(30, 9, "-1"),
       "LINE 30, COLUMN 9: NO2 number density -1 cm-3 is negative"},
      {"temperature below absolute zero", "afglus.dat", value(45, 3, "-220.0"),
       "LINE 45, COLUMN 3: temperature -220 K is not positive"},
      {"negative pressure", "afglus.dat", value(20, 2, "-5.0"),
       "LINE 20, COLUMN 2: pressure -5 mb is not positive"},
      {"no air", "afglus.dat", value(10, 4, "0.0"),
       "LINE 10, COLUMN 4: air number density 0 cm-3 is not positive"},
      {"NaN temperature", "afglus.dat", value(33, 3, "nan"), "LINE 33: 'nan' is not a finite number"},
      {"two interior levels swapped", "afglus.dat", [](auto& l) { std::swap(l[29], l[30]); },
       "LINE 31, COLUMN 1: altitude 22 km does not fall below 21 km of the level before: the "
       "levels run from the top of the atmosphere down"},
      {"repeated altitude", "afglus.dat", value(31, 1, "22.0"),
       "LINE 31, COLUMN 1: altitude 22 km does not fall below 22 km of the level before: the "
       "levels run from the top of the atmosphere down"},
      {"reversed file", "afglus.dat", [](auto& l) { std::reverse(l.begin() + 2, l.end()); },
       "LINE 4, COLUMN 1: altitude 1 km does not fall below 0 km of the level before: the levels "
       "run from the top of the atmosphere down"},
      {"pressure falling at one level", "afglus.dat", value(48, 2, "500.0"),
       "LINE 48, COLUMN 2: pressure 500 mb does not rise above 540.5 mb of the level before"},
      {"negative CH4", "afglus_ch4_vmr.dat", value(12, 2, "-1.0E-06"),
       "LINE 12, COLUMN 2: CH4 mixing ratio -1e-06 is negative"},
  };
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "atmmod");
  gas_dir.atmos_dir = dir.path().string();
  auto write_files = [&](const std::string& spoilt, const std::function<void(std::vector<std::string>&)>& spoil) {
    for (const char* f : {"afglus.dat", "afglus_ch4_vmr.dat"}) {
      std::vector<std::string> lines = example_lines(f);
      if (f == spoilt) spoil(lines);
      std::string text;
      for (const auto& l : lines) text += l + "\n";
      dir.write(std::string("atmmod/") + f, text);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prof = ap::AtmosphereProfile{};
    write_files(c.file, c.spoil);
    EXPECT_FATAL(ap::atmosphere_profile_readin(prof, gas_dir, "afglus.dat"),
                 "ERROR READING " + (dir.path() / "atmmod" / c.file).string() + " AT " + c.message);
  }
  // A gas of density 0 is absent, not faulty.
  prof = ap::AtmosphereProfile{};
  write_files("afglus.dat", [](std::vector<std::string>& l) {
    for (std::size_t k = 2; k < l.size(); ++k) l[k] = set_value(l[k], 9, "0.0");
  });
  ap::atmosphere_profile_readin(prof, gas_dir, "afglus.dat");
  EXPECT_EQ(prof.vmr_no2_field_ap[49], 0.0);
}

// "00000" takes the directory from the working directory's fallback file,
// once; paths are joined in full, however long.
TEST_F(Profile, DirectoryFallbackAndLongPaths) {
  TempDir work;
  std::string deep = (work.path() / std::string(150, 'd') / std::string(100, 'e')).string();
  std::filesystem::create_directories(deep + "/atmmod");
  for (const char* f : {"afglus.dat", "afglus_ch4_vmr.dat"})
    std::filesystem::copy_file(example_gas_dir + "/atmmod/" + f, deep + "/atmmod/" + f);
  work.write("gas_absorption_coeff_dir", deep + "  \n");
  gas_dir.atmos_dir = "00000";
  // The reader resolves the placeholder for its own reading; the start-up
  // resolves the setting itself.
  ap::atmosphere_profile_readin(prof, gas_dir, "afglus.dat", work.path());
  EXPECT_EQ(prof.pressure_ap[49], 101300.0);
  EXPECT_EQ(prof.profile_path.string(), deep + "/atmmod/afglus.dat");
  EXPECT_EQ(gas_dir.resolved(work.path()).atmos_dir, deep);
  gas_dir.atmos_dir_readin(work.path());
  EXPECT_EQ(gas_dir.atmos_dir, deep);
  EXPECT_EQ(gas_dir.gas_table_path("/O3/", "x.dat").string(), deep + "/O3/x.dat");
  // Resolved once: the fallback file is not read again.
  std::filesystem::remove(work.path() / "gas_absorption_coeff_dir");
  gas_dir.atmos_dir_readin(work.path());
  EXPECT_EQ(gas_dir.atmos_dir, deep);
  gas_dir.atmos_dir = "00000";
  EXPECT_FATAL(gas_dir.atmos_dir_readin(work.path()),
               "CANNOT OPEN FILE " + (work.path() / "gas_absorption_coeff_dir").string());
  // A missing profile names the file.
  gas_dir.atmos_dir = deep;
  EXPECT_FATAL(ap::atmosphere_profile_readin(prof, gas_dir, "none.dat"), "CANNOT OPEN FILE " + deep + "/atmmod/none.dat");
}

}  // namespace
