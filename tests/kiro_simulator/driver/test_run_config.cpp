// The input file: both layouts, the free-format rules of the value lines and
// the comment cut of the text lines, the resets, defaults and notices, the
// result name rule, and a table of malformed inputs that each stop with the
// line and the value named and nothing written.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/run_config.hpp"
#include "state/rtutility.hpp"
#include "snow_fixture.hpp"
#include "surface/snow_brdf.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vrt::RunConfig;

// The ocean example input, one value per line; the land layout drops the
// ocean-only lines and adds the land spectra file.
const std::vector<std::string> ocean_values = {
    "5.0 wind", "30.0 zenith", "550 ref nm", "0.10", "2.0", "1.0", "0.05", "1.0", "0.5", "-2",
    "0.5 FMF", "0.8 RH", "1 case", "0.0", "50.0 depth", "0.3 chl", "1.05", "4.0", "1.15", "4.0",
    "0.0", "0.02", "0.005", "0.015", "0.015", "1.0", "0.0", "20 ncol", "12 nquada", "16 nquado",
    "12 maxmord", "4 n_mu", "3 n_phi", "1", "0", "0", "0", "1 ap_select", "0 mono", "0 hyper",
    "0 npq", "1 phmx_one", "0 atmos_zero", "0 glint line", "1 gas", "300", "1.5", "0.3",
    "1013.25", "4 segment", "2.0 km", "0"};
const std::vector<int> ocean_only_lines = {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                           25, 26, 27, 34, 35, 36, 37, 38, 41, 42, 44};

// Builds the files that an accepted input names, and the input itself from value and text lines. A
// test takes ocean_lines or land_lines, edits entries by index (line n is entry n - 1) and hands
// the result to read or write. The unedited lines are accepted, so a stop can be put down to the
// edit.
class InputFile : public ::testing::Test {
 protected:
  // Runs before each test, since the reader checks that the directories and files named by the
  // text lines exist. Without any one of these entries the unedited input would already stop at
  // its line.
  void SetUp() override {
    root = tmp.path();
    fs::create_directories(root / "aux");
    // The snow bottom's tables, which a snow scene's input names through
    // aux_dir.
    vrt::test::write_snow_set(snowbrdf::snow_brdf_dir(root / "aux"));
    fs::create_directories(root / "gas" / "atmmod");
    // The directory of the result has to exist beforehand, because a result name under a missing
    // directory stops the read. The result file must not exist, because that stops it too.
    fs::create_directories(root / "out");
    tmp.write("gas/atmmod/afglus.dat", "profile\n");
    // One character is enough for the two aerosol files: the read accepts them with this content,
    // and stops when the name leads to no file.
    tmp.write("a1.h5", "x");
    tmp.write("a2.h5", "x");
    // A row count, then rows of wavelength, fiso, fvol, fgeo and bpol. The numbers within a row
    // differ, so a test that looks at single columns notices when two of them are swapped.
    tmp.write("land.txt", "3\n400 0.1 0.01 0.02 0.05\n500 0.2 0.02 0.03 0.06\n600 0.3 0.03 0.04 0.07\n");
  }

  // The lines of an input file: value lines then text lines.
  std::vector<std::string> ocean_lines() const {
    std::vector<std::string> l = ocean_values;
    for (const std::string& t : texts(false)) l.push_back(t);
    return l;
  }
  // Thirty values remain on land, so the text lines run from 31 to 37, with the spectra file at 36
  // and the result at 37. The argument picks the bottom: -200 Lambertian, -201 the fixed polarised
  // one, -202 snow, -203 Ross-Li.
  std::vector<std::string> land_lines(int ocean_case = -200) const {
    std::vector<std::string> l;
    for (int i = 1; i <= 52; ++i)
      if (std::find(ocean_only_lines.begin(), ocean_only_lines.end(), i) == ocean_only_lines.end())
        l.push_back(ocean_values[static_cast<std::size_t>(i - 1)]);
    l[12] = std::to_string(ocean_case);
    for (const std::string& t : texts(true)) l.push_back(t);
    return l;
  }
  std::vector<std::string> texts(bool land) const {
    // The auxiliary directory ends in a slash, which the reader keeps in aux_dir as written. Tests
    // that compare aux_dir or the snow path built from it therefore add the slash as well, unless
    // they replace this line.
    std::vector<std::string> t = {(root / "aux").string() + "/", (root / "gas").string(),
                                  "afglus.dat", (root / "a1.h5").string(),
                                  (root / "a2.h5").string()};
    // The spectra file goes in before the result, so that the result is the last line of both
    // layouts and can be replaced through lines.back().
    if (land) t.push_back((root / "land.txt").string());
    t.push_back((root / "out" / "result").string());
    return t;
  }
  // With the default name a second call in the same test overwrites the first input, so a test
  // that needs two inputs at once has to pass a name. The returned path is the one the stop
  // messages quote.
  fs::path write(const std::vector<std::string>& lines, const std::string& name = "run.inp") const {
    std::string s;
    // The last line gets its line end too. A list cut to 20 entries thus gives a file of exactly
    // 20 lines, which is the number the message about a missing value must name.
    for (const auto& l : lines) s += l + "\n";
    return tmp.write(name, s);
  }
  // Writes the lines to run.inp and reads them back through read_run_config, keeping the printed
  // text off the test log. A stop leaves as an FatalStop exception for the caller to catch. Tests
  // call this repeatedly with the same result name, which works because reading creates no result
  // file; an existing one would stop the next call.
  RunConfig read(const std::vector<std::string>& lines, std::string* out = nullptr) const {
    const fs::path p = write(lines);
    RunConfig c;
    // The second argument is the working directory, where the reader looks for the one-line files
    // behind the 00000 placeholders. Passing root keeps the outcome independent of the directory
    // the tests are started from.
    const std::string o = vrt::test::captured_stdout([&] { c = vrt::read_run_config(p, root); });
    if (out) *out = o;
    return c;
  }

  vrt::test::TempDir tmp;
  // The path of tmp, filled in SetUp. The expected paths in the tests are built from it, because
  // the directory differs from run to run.
  fs::path root;
};

TEST_F(InputFile, OceanLayoutReadsEveryValue) {
  std::string out;
  const RunConfig c = read(ocean_lines(), &out);
  EXPECT_EQ(c.wndspd, 5.0);
  EXPECT_EQ(c.theta0, 30.0);
  EXPECT_EQ(c.tau_ref[1], 0.10);
  EXPECT_EQ(c.tau_ref[2], 0.05);
  EXPECT_EQ(c.height_particle[1], 2.0);
  EXPECT_EQ(c.height_variance_particle[2], 0.5);
  EXPECT_EQ(c.iaerosol, -2);
  EXPECT_EQ(c.ocean_case_select, 1);
  EXPECT_EQ(c.water_depth_max, 50.0);
  EXPECT_EQ(c.chla_concentration, 0.3);
  EXPECT_EQ(c.s_bp_case3, 0.0);
  EXPECT_EQ(c.sbp_case3, 1.0);
  EXPECT_EQ(c.ncol, 20);
  EXPECT_EQ(c.nquada, 12);
  EXPECT_EQ(c.nquado, 16);
  EXPECT_EQ(c.maxmord_input, 12);
  EXPECT_EQ(c.n_mu_out, 4);
  EXPECT_EQ(c.n_phi_out, 3);
  EXPECT_EQ(c.chla_homogeneity, 1);
  EXPECT_EQ(c.ocean_phmx_one, 1);
  EXPECT_EQ(c.sunglint_input, 1);  // stored inverted
  EXPECT_EQ(c.gas_abs_flag, 1);
  EXPECT_EQ(c.monochromatic_flag, 0);
  EXPECT_EQ(c.pressure_surface, 1013.25);
  EXPECT_EQ(c.wv_seg_flag, 4);
  EXPECT_EQ(c.airsensor_height, 2.0);
  EXPECT_EQ(c.spherical_shell, 0);
  EXPECT_EQ(c.aux_dir, (root / "aux").string() + "/");
  EXPECT_EQ(c.profile_path, root / "gas" / "atmmod" / "afglus.dat");
  EXPECT_EQ(c.output_file_name, (root / "out" / "result.h5").string());
  // The ocean report, then the shell line and the result name.
  const std::string expected =
      " Wind speed= 5\n"
      " Chlorophyll a concentration= 0.3\n"
      " PHYTOPLANKTON_INDEX_REFRACTION= 1.05\n"
      " PHYTOPLANKTON_SPECTRAL_SLOPE= 4\n"
      " CHLA_HOMOGENEITY= T\n"
      " OCEAN_RAMAN_FLAG,OCEAN_FCHLA_FLAG,OCEAN_FCDOM_FLAG= F   F   F  \n"
      " HYSPECTRAL_FLAG,NPQ_FLAG,OCEAN_PHMX_ONE,GAS_ABS_FLAG= F   F   T   T  \n"
      " adg440,bbp660,Bp660=  0.2000E-01    0.5000E-02    0.1500E-01  \n"
      " Sdg,Sbp,S_Bp=  0.1500E-01    0.1000E+01    0.0000E+00  \n"
      " SPHERICAL_SHELL_SINGLESCATTERING_CORRECTION IS: F\n"
      " OUTPUT FILE IS: " +
      (root / "out" / "result.h5").string() + "\n";
  // Comparing the whole text fixes the order and spacing of the report and also shows that no
  // notice was printed. This input gives no cause for one: the wind is 5 m/s, the sensor height 2
  // km, the monochromatic switch 0 and the ocean case 1.
  EXPECT_EQ(out, expected);
}

TEST_F(InputFile, LandLayoutAndItsSpectra) {
  std::string out;
  // The values checked first come from lines that moved up, such as n_phi_out from 33 to 19 and
  // wv_seg_flag from 50 to 28. A reader that used the ocean positions would pick up neighbouring
  // values or stop.
  const RunConfig c = read(land_lines(-203), &out);
  EXPECT_TRUE(c.land_scene());
  EXPECT_EQ(c.ncol, 20);
  EXPECT_EQ(c.n_phi_out, 3);
  EXPECT_EQ(c.monochromatic_flag, 0);
  EXPECT_EQ(c.gas_abs_flag, 1);
  EXPECT_EQ(c.wv_seg_flag, 4);
  // Ocean-only values stay at zero.
  EXPECT_EQ(c.ocean_raman_flag, 0);
  EXPECT_EQ(c.npq_flag, 0);
  EXPECT_EQ(c.chla_homogeneity, 0);
  // The ocean input above gives 1 here, because its 0 is stored inverted. On land the line is
  // absent, so the inversion must not be applied to a default and the field stays 0.
  EXPECT_EQ(c.sunglint_input, 0);
  EXPECT_EQ(c.water_depth_max, 0.0);
  ASSERT_EQ(c.land.wavelength.size(), 3u);
  EXPECT_EQ(c.land.wavelength[2], 600.0);
  EXPECT_EQ(c.land.fiso[1], 0.2);
  EXPECT_EQ(c.land.fvol[1], 0.02);
  EXPECT_EQ(c.land.fgeo[1], 0.03);
  EXPECT_EQ(c.land.bpol[2], 0.07);
  EXPECT_EQ(out.find("Wind speed"), std::string::npos);
  // The four parameters belong to case -201. For the Ross-Li bottom they stay zero.
  EXPECT_EQ(c.land_pbrdf, (std::array<double, 4>{}));

  // -201: the fixed polarised BRDF parameters; its spectra file needs two
  // rows like every land case; -202: the snow directory under aux_dir.
  tmp.write("land.txt", "2\n400,0.1,0,0,0\n700,0.2,0,0,0\n");
  const RunConfig p = read(land_lines(-201));
  EXPECT_EQ(p.land_pbrdf, (std::array<double, 4>{0.155, 1.5, -0.5, 0.0}));
  EXPECT_EQ(p.land.wavelength.size(), 2u);
  // A count of zero or below stops even for -201, whose bottom uses fixed parameters. Such a file
  // therefore still has to be well formed, although its values are not used.
  for (const char* spectra : {"0\n", "-4\n"}) {
    tmp.write("land.txt", spectra);
    const std::string message =
        vrt::test::fatal_message([&] { read(land_lines(-201)); });
    EXPECT_NE(message.find("needs at least 2"), std::string::npos) << message;
  }
  // The count is ended by a comma and the rest of its line dropped. The second row is spread over
  // two lines, 700 and 0.1 on one and three zeros on the next, which shows that a row is five
  // items and not one line.
  tmp.write("land.txt", "2, rows\n400,0.1,0,0,0\n  700 0.1\n 0 0 0\n");
  const RunConfig s = read(land_lines(-202));
  EXPECT_EQ(s.snow_brdf_path, fs::path((root / "aux").string() + "/") / "SnowBRDF_Data" / "brdfPaperMaterial");
  EXPECT_EQ(s.land.wavelength, (std::vector<double>{400, 700}));
}

// Free-format value lines: the first item, ended by a blank, comma or
// slash; blank lines skipped; integer and real notations.
TEST_F(InputFile, ValueLineItems) {
  struct Case {
    int line;
    std::string text;
    double RunConfig::*real;
    int RunConfig::*integer;
    double value;
  };
  const Case cases[] = {
      {1, "5.0 a comment", &RunConfig::wndspd, nullptr, 5.0},
      {1, "7", &RunConfig::wndspd, nullptr, 7.0},
      {1, "  1.5d0,9", &RunConfig::wndspd, nullptr, 1.5},
      {1, "0.3/2", &RunConfig::wndspd, nullptr, 0.3},
      {51, "\t+.25e1\t", &RunConfig::airsensor_height, nullptr, 2.5},
      {28, "1,2", nullptr, &RunConfig::ncol, 1},
      {28, "+8/", nullptr, &RunConfig::ncol, 8},
      {39, "7", nullptr, &RunConfig::monochromatic_flag, 1},
      {39, "-1", nullptr, &RunConfig::monochromatic_flag, 1},
      {44, "3", nullptr, &RunConfig::sunglint_input, 0},
      {52, "1", nullptr, &RunConfig::spherical_shell, 1},
      {52, "2", nullptr, &RunConfig::spherical_shell, 0},
      {52, "-1", nullptr, &RunConfig::spherical_shell, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto lines = ocean_lines();
    lines[static_cast<std::size_t>(k.line - 1)] = k.text;
    const RunConfig c = read(lines);
    // One of the two pointers is null in each row, so exactly one of these checks runs. The
    // expected value is held as a double for both kinds and cast back for the integer fields.
    if (k.real) {
      EXPECT_EQ(c.*k.real, k.value);
    }
    if (k.integer) {
      EXPECT_EQ(c.*k.integer, static_cast<int>(k.value));
    }
  }
  // Blank lines between values are passed over; the line numbers count them.
  auto lines = ocean_lines();
  lines.insert(lines.begin() + 1, "   ");
  lines.insert(lines.begin() + 1, "");
  const RunConfig c = read(lines);
  EXPECT_EQ(c.theta0, 30.0);
  EXPECT_EQ(c.line_of.at("theta0"), 4);
  EXPECT_EQ(c.line_of.at("output_file_name"), 60);
}

TEST_F(InputFile, TextLineComments) {
  struct Case {
    std::string text, cut;
  };
  // The cut is made at the first # that is not the first character, and trailing blanks go
  // afterwards. A text that starts with # is kept whole, including a later #, so "#/data/aux # x"
  // comes back unchanged while "/data/a#b#c" ends at "/data/a".
  const Case cases[] = {{"/data/aux  # the data", "/data/aux"},
                        {"#/data/aux # x", "#/data/aux # x"},
                        {"/data/a#b#c", "/data/a"},
                        {"/data/aux   ", "/data/aux"},
                        {"", ""},
                        {"#", "#"}};
  for (const Case& k : cases) EXPECT_EQ(vrt::cut_text_comment(k.text), k.cut) << k.text;

  auto lines = ocean_lines();
  lines[52] = (root / "aux").string() + " # auxiliary data";
  lines[54] = "afglus.dat#profile";
  EXPECT_EQ(read(lines).aux_dir, (root / "aux").string());
}

TEST_F(InputFile, ResultFileName) {
  struct Case {
    std::string text, name;
  };
  // The ending .h5 is added unless the name already ends in it in lower case, which is why
  // result.H5 gets a second ending. Trailing blanks are removed before the test, and the bare name
  // h5 has no dot and so counts as having no ending.
  const Case cases[] = {{"result", "result.h5"},
                        {"result.h5", "result.h5"},
                        {"result.H5", "result.H5.h5"},
                        {"result.h5   ", "result.h5"},
                        {"h5", "h5.h5"}};
  for (const Case& k : cases) EXPECT_EQ(vrt::result_file_name(k.text), k.name) << k.text;
  auto lines = ocean_lines();
  lines.back() = (root / "out" / "r.h5").string() + " # the result";
  EXPECT_EQ(read(lines).output_file_name, (root / "out" / "r.h5").string());
}

TEST_F(InputFile, SensorHeightDefault) {
  const std::string notices =
      " AirSensor_Height ==0 .or. AirSensor_Height >=100 km\n"
      " Default AirSensor_Height = 2 km is used\n";
  struct Case {
    std::string text;
    double height;
    bool notice;
  };
  // Heights within 5e-7 km of 0 or 100 count as being at the limit and are replaced by 2 km,
  // whereas 0.001 and 99.99 are kept. A height of 2 as input gives the same number without the
  // notice, so the notice is checked separately. Heights clearly below the ground but above -100
  // km are not replaced; they stop, as the table of malformed inputs shows.
  const Case cases[] = {{"0", 2, true},       {"100", 2, true},      {"-150", 2, true},
                        {"5e-7", 2, true},    {"-5e-7", 2, true},    {"99.9999995", 2, true},
                        {"99.99", 99.99, false}, {"2", 2, false},    {"0.001", 0.001, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto lines = ocean_lines();
    lines[50] = k.text;
    std::string out;
    EXPECT_EQ(read(lines, &out).airsensor_height, k.height);
    EXPECT_EQ(out.find(notices) != std::string::npos, k.notice) << out;
  }
}

// A wind below the flat-sea threshold: the log says once that the sea is
// taken as flat; a calm sea of 0, a wind at the threshold and a land scene
// (whose wind line is not read) say nothing.
TEST_F(InputFile, AWindTooWeakToRoughenTheSeaIsNoticedOnce) {
  const std::string notice = " NOTICE: THE WIND SPEED wndspd (LINE 1) IS ";
  struct Case {
    const char* wind;
    bool land, noticed;
  };
  // The threshold itself is not noticed: 0.5 passes silently, 0.3 does not. The last case repeats
  // 0.3 on land, so that only the layout differs from the first.
  for (const Case k : {Case{"0.3", false, true}, Case{"0.01", false, true}, Case{"0", false, false},
                       Case{"0.5", false, false}, Case{"5", false, false}, Case{"0.3", true, false}}) {
    auto lines = k.land ? land_lines() : ocean_lines();
    lines[0] = k.wind;
    std::string out;
    read(lines, &out);
    const auto at = out.find(notice);
    EXPECT_EQ(at != std::string::npos, k.noticed) << k.wind << (k.land ? " over land" : "") << "\n" << out;
    // The two checks that follow need a position in the text. Where no notice is expected, and
    // none was found, there is nothing more to compare.
    if (at == std::string::npos) continue;
    // Searching again from one character past the first find would show a second copy of the
    // notice.
    EXPECT_EQ(out.find(notice, at + 1), std::string::npos) << "said twice";
    EXPECT_NE(out.find(notice + std::string(k.wind) +
                       " M/S, BELOW 0.5 M/S: THE SEA SURFACE IS TAKEN AS FLAT (A FRESNEL MIRROR)\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(InputFile, ResetsAndNotices) {
  {
    // ATMOS_ZERO with gas absorption on: gas off, monochromatic, no
    // hyperspectral excitation grid; the report shows the switch as read.
    auto lines = ocean_lines();
    lines[42] = "1";
    lines[39] = "1";
    std::string out;
    const RunConfig c = read(lines, &out);
    EXPECT_EQ(c.gas_abs_flag, 0);
    EXPECT_EQ(c.monochromatic_flag, 1);
    EXPECT_EQ(c.hyspectral_flag, 0);
    EXPECT_EQ(c.sunglint_input, 0);
    EXPECT_EQ(c.tau_ref, (std::array<double, 3>{0, 0, 0}));
    const auto a = out.find(" ATMOS_ZERO IS TRUE, NO GAS ABSORPTION IS INCLUDED\n");
    const auto h = out.find(" HYSPECTRAL_FLAG IS RESET TO .FALSE. DUE TO MONOCHROMATIC_FLAG\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    // The order follows from the dependence: no atmosphere switches the monochromatic mode on, and
    // this mode in turn switches the hyperspectral flag off.
    EXPECT_LT(a, h);
    // The four letters stand for the hyperspectral, NPQ, PHMX and gas switches. The first and the
    // last are T although both flags are 0 in the returned configuration, so the report has to be
    // made from the values before the resets.
    EXPECT_NE(out.find("GAS_ABS_FLAG= T   F   T   T  \n"), std::string::npos) << out;
  }
  {
    // Monochromatic mode as read: the notice even with the switch off.
    auto lines = ocean_lines();
    lines[38] = "1";
    std::string out;
    read(lines, &out);
    EXPECT_NE(out.find("HYSPECTRAL_FLAG IS RESET"), std::string::npos);
    // Case 3 forces the built-in phytoplankton table.
    lines = ocean_lines();
    lines[12] = "3";
    lines[37] = "2";
    const RunConfig c = read(lines, &out);
    EXPECT_EQ(c.ap_select, 1);
    EXPECT_NE(out.find(" AP_SELECT IS RESET TO 1, BECAUSE OCEAN_CASE_SELECT==3\n"), std::string::npos);
    EXPECT_EQ(out.find("HYSPECTRAL_FLAG IS RESET"), std::string::npos);
  }
  {
    // Equal aerosol heights pass; band set 4 and 0 pass; Raman with even
    // stream counts passes; the spherical shell line shows T for 1.
    auto lines = ocean_lines();
    // Both aerosol components are now centred at 2 km. Equal heights are allowed; a second
    // component above the first, such as 2.5 or 3 km, stops.
    lines[7] = "2.0";
    lines[49] = "0";
    // Raman scattering needs even counts of streams. The input has 12 in the atmosphere and 16 in
    // the ocean; 11 or 15 with this switch on stops at the line of the count.
    lines[34] = "1";
    lines[51] = "1";
    std::string out;
    const RunConfig c = read(lines, &out);
    EXPECT_EQ(c.wv_seg_flag, 0);
    EXPECT_EQ(c.ocean_raman_flag, 1);
    EXPECT_NE(out.find(" SPHERICAL_SHELL_SINGLESCATTERING_CORRECTION IS: T\n"), std::string::npos);
  }
}

// Directories named by the placeholder come from the one-line files of the
// working directory; paths of any length are taken whole.
TEST_F(InputFile, PlaceholdersAndLongPaths) {
  std::string deep = (root / "aux").string();
  // Each round adds 53 characters, a slash, 51 of text and one digit, so eight rounds give 424 and
  // the check below holds whatever the length of root. The length is spread over several
  // directories because file systems limit a single name, commonly to 255 bytes.
  for (int i = 0; i < 8; ++i) deep += "/a_rather_long_directory_name_of_the_auxiliary_data_" + std::to_string(i);
  ASSERT_GT(deep.size(), 420u);
  fs::create_directories(deep);
  // Only the first line of the file names the directory. The second line must neither be joined to
  // the path nor cause a stop.
  tmp.write("auxiliary_directory", deep + "\nsecond line\n");
  tmp.write("gas_absorption_coeff_dir", (root / "gas").string() + "\n");
  auto lines = ocean_lines();
  lines[52] = "00000";
  // The comment and the blanks before it are cut before the text is compared with the placeholder.
  // In the other order this line would be taken for a directory name and stop.
  lines[53] = "00000   # from the working directory";
  const RunConfig c = read(lines);
  EXPECT_EQ(c.aux_dir, deep);
  EXPECT_EQ(c.atmos_dir, (root / "gas").string());
  // The same long path given directly, for the result file as well.
  lines = ocean_lines();
  lines[52] = deep;
  lines.back() = deep + "/result_of_a_run_with_a_long_name";
  const RunConfig d = read(lines);
  EXPECT_EQ(d.aux_dir, deep);
  EXPECT_EQ(d.output_file_name, deep + "/result_of_a_run_with_a_long_name.h5");
}

// Malformed inputs: each stops with a message naming the line (and the
// value), prints nothing of the result and writes no file.
TEST_F(InputFile, MalformedInputsStopNamingTheLine) {
  struct Case {
    const char* what;
    bool land;
    std::map<int, std::string> replace;  // 1-based line -> text
    int truncate_to;                     // keep this many lines (0: all)
    int insert_before;                   // insert insert_text before this line (0: none)
    std::string insert_text;
    int line;                            // the line the message names
    std::string value;                   // a text the message holds
  };
  // Without a closing slash, so that adding "_missing" names a neighbour of the directory and
  // adding "/c1.h5" a file inside it. Neither exists.
  const std::string aux = (root / "aux").string();
  // Some cases change a second line to reach the intended check: odd stream counts are refused
  // only with Raman scattering on, and the case 3 ranges only under ocean case 3. A bad value is
  // quoted whole up to 60 characters; beyond that its first 60 and its length are given. The
  // memory figures come from the counts: 2147483646 zeniths x 3 azimuths x 4 levels x 36074 points
  // x 4 components x 8 bytes is about 2.97e16 bytes, or 2.97e+07 GB.
  const std::vector<Case> cases = {
      {"word for a real", false, {{1, "abc"}}, 0, 0, "", 1, "'abc'"},
      {"zenith 95", false, {{2, "95"}}, 0, 0, "", 2, "theta0 = 95"},
      {"zenith 90", false, {{2, "90.0"}}, 0, 0, "", 2, "theta0 = 90"},
      {"zenith -90", false, {{2, "-90"}}, 0, 0, "", 2, "theta0 = -90"},
      {"nan", false, {{3, "nan"}}, 0, 0, "", 3, "'nan'"},
      {"infinity", false, {{4, "inf"}}, 0, 0, "", 4, "'inf'"},
      {"hexadecimal", false, {{5, "0x1p3"}}, 0, 0, "", 5, "'0x1p3'"},
      {"two points", false, {{6, "1.0.0"}}, 0, 0, "", 6, "'1.0.0'"},
      {"real for IAEROSOL", false, {{10, "-2.5"}}, 0, 0, "", 10, "'-2.5' is not an integer"},
      {"unknown ocean case", false, {{13, "5"}}, 0, 0, "", 13, "ocean_case_select = 5"},
      {"unknown land case", false, {{13, "-199"}}, 0, 0, "", 13, "ocean_case_select = -199"},
      {"exponent on an integer", false, {{13, "1e0"}}, 0, 0, "", 13, "'1e0'"},
      {"ncol 0", false, {{28, "0"}}, 0, 0, "", 28, "ncol = 0"},
      {"nquada negative", false, {{29, "-12"}}, 0, 0, "", 29, "nquada = -12"},
      {"nquado 0", false, {{30, "0"}}, 0, 0, "", 30, "nquado = 0"},
      {"maxmord negative", false, {{31, "-1"}}, 0, 0, "", 31, "maxmord_input = -1"},
      {"odd n_mu_out", false, {{32, "3"}}, 0, 0, "", 32, "n_mu_out = 3"},
      {"n_phi_out 0", false, {{33, "0"}}, 0, 0, "", 33, "n_phi_out = 0"},
      {"odd nquada with Raman", false, {{35, "1"}, {29, "11"}}, 0, 0, "", 29, "nquada = 11"},
      {"odd nquado with Raman", false, {{35, "1"}, {30, "15"}}, 0, 0, "", 30, "nquado = 15"},
      {"letter for a switch", false, {{34, "T"}}, 0, 0, "", 34, "'T'"},
      {"real for a switch", false, {{36, "1.0"}}, 0, 0, "", 36, "'1.0'"},
      {"integer out of range", false, {{31, "99999999999"}}, 0, 0, "", 31, "'99999999999'"},
      {"band set 5", false, {{50, "5"}}, 0, 0, "", 50, "wv_seg_flag = 5"},
      {"band set -1", false, {{50, "-1"}}, 0, 0, "", 50, "wv_seg_flag = -1"},
      {"lower aerosol layer above", false, {{8, "2.5"}}, 0, 0, "", 8, "height_particle(2) = 2.5"},
      {"file ends in the values", false, {}, 20, 0, "", 20, "no line for sediment_concentration"},
      {"result line missing", false, {}, 57, 0, "", 57, "no line for output_file_name"},
      {"comment line before a value", false, {}, 0, 1, "# wind speed", 1, "'#'"},
      {"comment glued to a value", false, {{1, "5.0#wind"}}, 0, 0, "", 1, "'5.0#wind'"},
      {"leading comma", false, {{2, ",30"}}, 0, 0, "", 2, "before ','"},
      {"leading slash", false, {{2, " /30"}}, 0, 0, "", 2, "before '/'"},
      {"aux directory missing", false, {{53, aux + "_missing"}}, 0, 0, "", 53, aux + "_missing"},
      {"aux directory empty", false, {{53, ""}}, 0, 0, "", 53, "aux_dir is empty"},
      {"aux placeholder without its file", false, {{53, "00000"}}, 0, 0, "", 53, "auxiliary_directory"},
      {"gas directory missing", false, {{54, "/nonexistent/gas"}}, 0, 0, "", 54, "/nonexistent/gas"},
      {"gas placeholder without its file", false, {{54, "00000"}}, 0, 0, "", 54, "gas_absorption_coeff_dir"},
      {"profile missing", false, {{55, "afglmw.dat"}}, 0, 0, "", 55, "afglmw.dat"},
      {"aerosol file 1 missing", false, {{56, aux + "/c1.h5"}}, 0, 0, "", 56, "c1.h5"},
      {"aerosol file 2 missing", false, {{57, aux + "/c2.h5 # second"}}, 0, 0, "", 57, "c2.h5"},
      {"result directory missing", false, {{58, aux + "/none/r"}}, 0, 0, "", 58, aux + "/none"},
      {"result name empty", false, {{58, "   # none"}}, 0, 0, "", 58, "output_file_name is empty"},
      {"land line 13 flip", false, {{13, "-200"}}, 0, 0, "", 14, "'0.0' is not an integer (ncol)"},
      {"land file missing", true, {{36, aux + "/land.txt"}}, 0, 0, "", 36, aux + "/land.txt"},
      {"land file line missing", true, {}, 36, 0, "", 36, "no line for output_file_name"},
      {"land value missing", true, {}, 18, 0, "", 18, "no line for n_phi_out"},
      // The series of the streams' order is fitted on a grid that determines
      // orders up to 1000, on both roads of the aerosol.
      {"nquada above what the fits determine with the aerosol optics files", false,
       {{29, "1002"}, {30, "1002"}}, 0, 0, "", 29,
       "nquada = 1002 exceeds 1000, the largest count of atmosphere streams whose phase-function "
       "series the truncation fits determine"},
      {"nquada above what the fits determine with the Mie model", false,
       {{10, "1"}, {29, "2002"}, {30, "2002"}}, 0, 0, "", 29,
       "nquada = 2002 exceeds 1000, the largest count of atmosphere streams"},
      {"negative wind speed over the sea", false, {{1, "-5"}}, 0, 0, "", 1,
       "wndspd = -5 m/s is negative"},
      {"result name ending in a folder", false, {{58, aux + "/"}}, 0, 0, "", 58,
       "output_file_name '" + aux + "/' names a folder, not a result file"},
      {"result name a dot", false, {{58, "."}}, 0, 0, "", 58, "'.' names a folder"},
      {"result name two dots in a folder", false, {{58, aux + "/.."}}, 0, 0, "", 58,
       "/..' names a folder"},
      {"a value of a million characters", false, {{2, std::string(1000000, '7') + "x"}}, 0, 0, "", 2,
       "'" + std::string(60, '7') + "... (1000001 characters)' is not a number (theta0)"},
      {"an integer of 61 characters", false, {{28, std::string(61, '1')}}, 0, 0, "", 28,
       "'" + std::string(60, '1') + "... (61 characters)' is not an integer (ncol)"},
      {"an integer of 60 characters", false, {{28, std::string(60, '1')}}, 0, 0, "", 28,
       "'" + std::string(60, '1') + "' is not an integer (ncol)"},
      {"one ocean stream on land", true, {{16, "1"}}, 0, 0, "", 16, "nquado = 1 is below 2"},
      {"IAEROSOL 21", false, {{10, "21"}}, 0, 0, "", 10, "IAEROSOL = 21"},
      {"saturated air with the built-in aerosol model", false, {{10, "5"}, {12, "1"}}, 0, 0, "",
       12, "RH_simu = 1 is not a relative humidity"},
      {"second aerosol depth negative", false, {{7, "-0.05"}}, 0, 0, "", 7, "tau_ref(2) = -0.05"},
      {"second aerosol layer of no width", false, {{9, "0"}}, 0, 0, "", 9,
       "height_variance_particle(2) = 0"},
      {"negative water vapour column", false, {{47, "-1.5"}}, 0, 0, "", 47, "h2o_column = -1.5"},
      {"negative NO2 column", false, {{48, "-0.3"}}, 0, 0, "", 48, "no2_column = -0.3"},
      {"case 3: negative backscattering", false, {{13, "3"}, {23, "-0.005"}}, 0, 0, "", 23,
       "bbp660_case3 = -0.005"},
      {"case 3: negative backscattering fraction", false, {{13, "3"}, {24, "-0.015"}}, 0, 0, "",
       24, "bp660_backscatteringfraction_case3 = -0.015"},
      {"case 3: negative CDOM slope", false, {{13, "3"}, {25, "-0.015"}}, 0, 0, "", 25,
       "sdg_case3 = -0.015"},
      {"case 3: negative scattering slope", false, {{13, "3"}, {26, "-1"}}, 0, 0, "", 26,
       "sbp_case3 = -1"},
      {"case 3: negative backscattering-fraction slope", false, {{13, "3"}, {27, "-0.5"}}, 0, 0,
       "", 27, "s_bp_case3 = -0.5"},
      // Below the ground there is no air for the sensor to look through
      // (from -100 km down the default height holds).
      {"sensor 1 km below the ground", false, {{51, "-1"}}, 0, 0, "", 51,
       "airsensor_height = -1 km lies below the ground"},
      {"sensor 5 km below the ground on land", true, {{29, "-5"}}, 0, 0, "", 29,
       "airsensor_height = -5 km lies below the ground"},
      {"sensor 99.9 km below the ground", false, {{51, "-99.9"}}, 0, 0, "", 51,
       "airsensor_height = -99.9 km lies below the ground"},
      // The upper bounds of the values the run reads, each beyond nature.
      {"wind of 1e308 over the sea", false, {{1, "1e308"}}, 0, 0, "", 1,
       "wndspd = 1e+308 m/s exceeds 100 m/s"},
      {"wind of 100.5 m/s over the sea", false, {{1, "100.5"}}, 0, 0, "", 1,
       "wndspd = 100.5 m/s exceeds 100 m/s"},
      {"reference wavelength below the grid", false, {{3, "299"}}, 0, 0, "", 3,
       "wv_kiro_ref = 299 nm lies outside 300 to 2335 nm"},
      {"reference wavelength above the grid", false, {{3, "1e308"}}, 0, 0, "", 3,
       "wv_kiro_ref = 1e+308 nm lies outside 300 to 2335 nm"},
      {"aerosol optical depth of 1e308", false, {{4, "1e308"}}, 0, 0, "", 4,
       "tau_ref(1) = 1e+308 exceeds 100"},
      {"second aerosol optical depth of 101", false, {{7, "101"}}, 0, 0, "", 7,
       "tau_ref(2) = 101 exceeds 100"},
      {"surface pressure of 1200 mb", false, {{49, "1200"}}, 0, 0, "", 49,
       "pressure_surface = 1200 mb exceeds 1100 mb"},
      {"water vapour column of 1e308", false, {{47, "1e308"}}, 0, 0, "", 47,
       "h2o_column = 1e+308 cm exceeds 10 cm"},
      {"ozone column of 1e308", false, {{46, "1e308"}}, 0, 0, "", 46,
       "ozone_column = 1e+308 DU exceeds 1000 DU"},
      {"NO2 column of 1e308 on land", true, {{26, "1e308"}}, 0, 0, "", 26,
       "no2_column = 1e+308 DU exceeds 50 DU"},
      {"ocean depth of 1e308", false, {{15, "1e308"}}, 0, 0, "", 15,
       "water_depth_max = 1e+308 m exceeds 11000 m"},
      {"chlorophyll of 1e308", false, {{16, "1e308"}}, 0, 0, "", 16,
       "chla_concentration = 1e+308 mg/m3 exceeds 500 mg/m3"},
      {"case 2: phytoplankton index of water", false, {{13, "2"}, {17, "1.0"}}, 0, 0, "", 17,
       "phytoplankton_index_refraction = 1 is not a refractive index"},
      {"case 2: sediment index of 1e308", false, {{13, "2"}, {19, "1e308"}}, 0, 0, "", 19,
       "sediment_index_refraction = 1e+308 is not a refractive index"},
      {"case 2: phytoplankton slope of 0.5", false, {{13, "2"}, {18, "0.5"}}, 0, 0, "", 18,
       "phytoplankton_spectral_slope = 0.5 is not a size-distribution slope"},
      {"case 2: sediment slope of 1e308", false, {{13, "2"}, {20, "1e308"}}, 0, 0, "", 20,
       "sediment_spectral_slope = 1e+308 is not a size-distribution slope"},
      {"case 2: sediment of 1e308", false, {{13, "2"}, {21, "1e308"}}, 0, 0, "", 21,
       "sediment_concentration = 1e+308 g/m3 exceeds 10000 g/m3"},
      {"case 3: CDOM absorption of 1e308", false, {{13, "3"}, {22, "1e308"}}, 0, 0, "", 22,
       "adg440_case3 = 1e+308 1/m exceeds 100 1/m"},
      {"case 3: backscattering of 1e308", false, {{13, "3"}, {23, "1e308"}}, 0, 0, "", 23,
       "bbp660_case3 = 1e+308 1/m exceeds 100 1/m"},
      {"case 3: backscattering fraction 1.5", false, {{13, "3"}, {24, "1.5"}}, 0, 0, "", 24,
       "bp660_backscatteringfraction_case3 = 1.5 exceeds 1"},
      {"case 3: CDOM slope 0.2", false, {{13, "3"}, {25, "0.2"}}, 0, 0, "", 25,
       "sdg_case3 = 0.2 1/nm exceeds 0.1 1/nm"},
      {"case 3: scattering slope 11", false, {{13, "3"}, {26, "11"}}, 0, 0, "", 26,
       "sbp_case3 = 11 exceeds 10"},
      {"case 3: backscattering-fraction slope 1e308", false, {{13, "3"}, {27, "1e308"}}, 0, 0, "",
       27, "s_bp_case3 = 1e+308 exceeds 10"},
      {"orders 2^31 - 1", false, {{28, "2147483647"}}, 0, 0, "", 28,
       "ncol = 2147483647 exceeds 1000 orders of scattering"},
      {"orders 1001 on land", true, {{14, "1001"}}, 0, 0, "", 14, "ncol = 1001 exceeds 1000"},
      {"ocean streams 2^31 - 2", false, {{30, "2147483646"}}, 0, 0, "", 30,
       "nquado = 2147483646 exceeds 2000 ocean streams"},
      // Aerosol layers that no layer of the atmosphere holds: their optical
      // depth would be lost.
      {"aerosol layer 150 km up", false, {{5, "150"}, {7, "0"}}, 0, 0, "", 5,
       "the aerosol layer of component 1, centred at 150 km (height_particle(1)) with a width of "
       "1 km (line 6), lies wholly above the top of the atmosphere (100 km): no layer of the "
       "atmosphere holds its optical depth 0.1 (line 4)"},
      {"aerosol layer at 1e308 km", false, {{5, "1e308"}, {7, "0"}}, 0, 0, "", 5,
       "lies wholly above the top of the atmosphere (100 km)"},
      {"aerosol layer 1 km below the ground", false, {{5, "-1"}, {6, "0.5"}, {7, "0"}, {8, "-1"}},
       0, 0, "", 5, "centred at -1 km (height_particle(1)) with a width of 0.5 km (line 6), lies "
                    "wholly below the ground (0 km)"},
      {"lower aerosol layer 1 km below the ground on land", true, {{8, "-1"}}, 0, 0, "", 8,
       "the aerosol layer of component 2, centred at -1 km (height_particle(2)) with a width of "
       "0.5 km (line 9), lies wholly below the ground (0 km): no layer of the atmosphere holds its "
       "optical depth 0.05 (line 7)"},
      {"two thin aerosol layers in one layer of the grid", false,
       {{5, "2.2"}, {6, "0.01"}, {8, "2.1"}, {9, "0.01"}}, 0, 0, "", 8,
       "lies within the layers from 2 to 2.25 km, which hold component 1"},
      // The Stokes vectors of the view directions alone would not fit.
      {"view zeniths 2^31 - 2", false, {{32, "2147483646"}}, 0, 0, "", 32,
       "n_mu_out = 2147483646 view zenith directions (line 32) and n_phi_out = 3 view azimuths "
       "(line 33) ask for 2.97e+07 GB for the Stokes vectors of the run alone (4 detector levels "
       "x 36074 line-by-line points"},
      {"view azimuths 2^31 - 1 on land in monochromatic mode", true,
       {{19, "2147483647"}, {20, "1"}}, 0, 0, "", 19,
       "n_phi_out = 2147483647 view azimuths (line 19) ask for 2.84e+05 GB for the Stokes vectors "
       "of the run alone (3 detector levels x 345 instrument bands"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> lines = k.land ? land_lines() : ocean_lines();
    // The numbers in the table count the lines of the chosen layout before anything is cut or
    // inserted. Replacing therefore comes first, and the line expected in the message counts the
    // finished file.
    for (const auto& [line, text] : k.replace) lines[static_cast<std::size_t>(line - 1)] = text;
    if (k.truncate_to > 0) lines.resize(static_cast<std::size_t>(k.truncate_to));
    if (k.insert_before > 0) lines.insert(lines.begin() + (k.insert_before - 1), k.insert_text);
    const fs::path p = write(lines);
    std::string message;
    // The stop is caught inside the capture, so the text printed before it is still returned. The
    // read helper would be left by the exception before it could hand that text over, which is why
    // it is not used here.
    const std::string out = vrt::test::captured_stdout(
        [&] { message = vrt::test::fatal_message([&] { vrt::read_run_config(p, root); }); });
    EXPECT_NE(message.find(p.string() + " AT LINE " + std::to_string(k.line) + ":"), std::string::npos)
        << message;
    EXPECT_NE(message.find(k.value), std::string::npos) << message;
    // This line closes the report of an accepted input, so its absence shows that the stop came
    // before the result name was announced.
    EXPECT_EQ(out.find("OUTPUT FILE IS"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "out" / "result.h5"));
    // A refused input writes no state group.
    EXPECT_EQ(rtutility::pseudo_spherical_shell, 0);
  }
}

// The built-in aerosol model takes relative humidities from 0 (dry air) up
// to, not including, 1: 0 and 0.99 are read, with a model of fixed
// fractions and with the fine-mode fraction of the input (IAEROSOL -1).
// Saturated air stops (the table of malformed inputs).
TEST_F(InputFile, HumidityOfTheBuiltInModelFromZeroUpToOne) {
  for (const char* model : {"5", "-1"})
    for (const char* rh : {"0", "0.0", "0.99"}) {
      SCOPED_TRACE(std::string("IAEROSOL ") + model + ", RH " + rh);
      std::vector<std::string> lines = ocean_lines();
      lines[9] = model;
      lines[11] = rh;
      // The exception is turned into a failure of this combination, so the remaining ones still
      // run and the trace names the pair at fault.
      try {
        const RunConfig c = read(lines);
        EXPECT_EQ(c.iaerosol, std::stoi(model));
        EXPECT_EQ(c.rh_simu, std::stod(rh));
      } catch (const vrt::FatalStop& e) {
        ADD_FAILURE() << e.what();
      }
    }
}

// A range belongs to the model that reads the line: the same values on
// lines the run does not read pass.
TEST_F(InputFile, RangesOfLinesTheRunIgnoresStayFree) {
  struct Case {
    const char* what;
    std::map<int, std::string> replace;  // 1-based ocean line -> text
  };
  // Each case puts out-of-range values on lines the chosen models do not use, or values exactly at
  // a bound on lines they do. In the last case the fraction rises from 660 to 300 nm by 2.2 to the
  // power 10, about 2656, and 1.88e-4 times this is 0.499, just within 0.5. An aerosol layer
  // centred 1 km below the ground passes with a width of 1 km, while 0.5 km stops in the table of
  // malformed inputs.
  const Case cases[] = {
      {"humidity and fraction with aerosol optics files", {{11, "2"}, {12, "1.5"}}},
      {"fraction with a built-in model of fixed fractions", {{10, "15"}, {11, "-3"}}},
      {"case-3 lines under ocean model 1", {{22, "-1"}, {27, "-2"}}},
      {"sediment under ocean model 1", {{21, "-4"}}},
      {"ozone and NO2 without gas absorption", {{45, "0"}, {46, "-300"}, {48, "-1"}}},
      {"second layer without optical depth", {{7, "0"}, {9, "0"}}},
      {"aerosol depths without an atmosphere", {{43, "1"}, {4, "-1"}, {7, "-1"}, {47, "-1"}}},
      {"values of 1e308 on lines the run ignores",
       {{12, "1e308"}, {17, "1e308"}, {21, "1e308"}, {22, "1e308"}, {25, "1e308"}}},
      {"gas columns of 1e308 without gas absorption", {{45, "0"}, {46, "1e308"}, {48, "1e308"}}},
      {"aerosol and water vapour of 1e308 without an atmosphere",
       {{43, "1"}, {4, "1e308"}, {7, "1e308"}, {47, "1e308"}}},
      // Aerosol layers thinner than the grid are kept; one below the ground
      // that reaches into it too; one without optical depth may lie anywhere.
      {"aerosol layer 50 m wide", {{6, "0.05"}, {7, "0"}}},
      {"aerosol layer 1e-300 km wide", {{6, "1e-300"}, {9, "1e-300"}}},
      {"aerosol layer below the ground reaching into the air", {{5, "-1"}, {7, "0"}, {8, "-1"}}},
      {"aerosol layer without optical depth far up", {{4, "0"}, {5, "1e308"}, {7, "0"}}},
      // Every bound itself is a value the run takes.
      {"values at their bounds",
       {{1, "100"}, {3, "2335"}, {4, "100"}, {15, "11000"}, {16, "500"}, {28, "1000"},
        {30, "2000"}, {46, "1000"}, {47, "10"}, {48, "50"}, {49, "1100"}}},
      {"case 2 at its bounds", {{13, "2"}, {17, "2.5"}, {18, "1"}, {19, "1.0001"}, {20, "10"}, {21, "10000"}}},
      // The backscattering fraction reaches 0.5 at 660 nm without a slope,
      // and with the slope 10 stays within it down to 300 nm.
      {"case 3 at its bounds",
       {{13, "3"}, {3, "300"}, {22, "100"}, {23, "100"}, {24, "0.5"}, {25, "0.1"}, {26, "10"}, {27, "0"}}},
      {"case-3 backscattering slope at its bound",
       {{13, "3"}, {24, "1.88e-4"}, {27, "10"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> lines = ocean_lines();
    // Land layouts do not occur in this table, so the keys are positions in the ocean list and no
    // line is added or removed.
    for (const auto& [line, text] : k.replace) lines[static_cast<std::size_t>(line - 1)] = text;
    try {
      read(lines);
    } catch (const vrt::FatalStop& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // A land bottom has no sea for the wind to roughen.
  for (const char* wind : {"-5 wind", "1e308"}) {
    std::vector<std::string> land = land_lines(-203);
    land[0] = wind;
    try {
      EXPECT_EQ(read(land).wndspd, std::stod(wind));
    } catch (const vrt::FatalStop& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Stops with the system's own messages keep them as the first line.
TEST_F(InputFile, SpecifiedStopMessages) {
  auto lines = ocean_lines();
  lines[49] = "5";
  std::string m = vrt::test::fatal_message([&] { read(lines); });
  EXPECT_EQ(m.substr(0, m.find('\n')), "CHECK WV_SEG_FLAG INPUT");
  lines = ocean_lines();
  // The second component is put at 3 km, above the first at 2 km.
  lines[7] = "3";
  m = vrt::test::fatal_message([&] { read(lines); });
  EXPECT_EQ(m.substr(0, m.find('\n')), "check, Height_Particle_toplayer<Height_Particle_lowlayer");
  // An existing result (also a dangling link) stops after the name line and
  // is left untouched.
  tmp.write("out/result.h5", "keep");
  std::string out;
  m = vrt::test::fatal_message([&] { read(ocean_lines(), &out); });
  EXPECT_EQ(m.substr(0, m.find('\n')), "warning, output filename exist, exiting");
  EXPECT_NE(m.find(" AT LINE 58: "), std::string::npos);
  std::ifstream kept(root / "out" / "result.h5");
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
  fs::remove(root / "out" / "result.h5");
  // The link points to a file that does not exist. A check that follows links, as fs::exists does,
  // would report the name as free, so the reader has to look at the link itself. The real file is
  // removed first, because a link cannot be created under a name in use.
  fs::create_symlink(root / "out" / "nowhere", root / "out" / "result.h5");
  m = vrt::test::fatal_message([&] { read(ocean_lines()); });
  EXPECT_EQ(m.substr(0, m.find('\n')), "warning, output filename exist, exiting");
  // A missing input file names itself.
  EXPECT_NE(vrt::test::fatal_message([&] { vrt::read_run_config(root / "none.inp", root); })
                .find((root / "none.inp").string()),
            std::string::npos);
}

TEST_F(InputFile, MalformedLandSpectraStopNamingTheirLine) {
  struct Case {
    int ocean_case;
    std::string content;
    int line;
    std::string value;
  };
  const Case cases[] = {
      {-200, "3\n400 0.1 0 0 0\n500 x 0 0 0\n600 0.3 0 0 0\n", 3, "'x'"},
      {-203, "3\n400 0.1 0 0 0\n500 0.2 0 0 0\n", 3, "unexpected end of file"},
      {-200, "1\n400 0.1 0 0 0\n", 1, "needs at least 2"},
      {-202, "0\n", 1, "needs at least 2"},
      {-203, "3\n400 0.1 0 0 0\n500 0.2 0 0 0\n450 0.3 0 0 0\n", 4, "450"},
      {-203, "2\n400 0.1 0 0 0\n400 0.2 0 0 0\n", 3, "repeats"},
      {-200, "2\n400 nan 0 0 0\n500 0.2 0 0 0\n", 2, "not"},
      {-200, "two\n", 1, "'two'"},
      // The columns the bottom reads have no negative values; the others
      // may hold anything.
      {-203, "2\n400 0.1 0 0 0\n500 0.2 -0.01 0 0\n", 3,
       "LINE 3, COLUMN 3: fvol -0.01 at 500 nm is a negative kernel weight of the Ross-Li bottom"},
      {-203, "2\n400 -0.1 0 0 0\n500 0.2 0 0 0\n", 2, "COLUMN 2: fiso -0.1 at 400 nm is a negative kernel"},
      {-203, "3\n400 0.1 0 0 0\n500 0.2 0 0 0\n  600 0.2 0 -1e-3 0\n", 4,
       "COLUMN 4: fgeo -0.001 at 600 nm is a negative kernel weight"},
      {-203, "2\n400 0.1 0 0 -2\n500 0.2 0 0 0\n", 2, "COLUMN 5: bpol -2 at 400 nm is a negative kernel"},
      {-200, "2\n400 0.1 0 0 0\n500 -0.2 0 0 0\n", 3, "COLUMN 2: fiso -0.2 at 500 nm is a negative albedo"},
      {-202, "2\n400 -0.1 0 0 0\n500 0.2 0 0 0\n", 2, "fiso -0.1 at 400 nm is a negative albedo"},
      {-200, "2\n400 0.1 -5 -5 -5\n500 0.2 0 0 0\n", 0, ""},
      {-202, "2\n400 0.1 -5 -5 -5\n500 0.2 0 0 0\n", 0, ""},
      {-201, "2\n400 -0.1 -5 -5 -5\n500 0.2 0 0 0\n", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content);
    const fs::path land = tmp.write("land.txt", k.content);
    if (k.line == 0) {
      // An exception is reported as a failure of this case, and the loop goes on to the next.
      EXPECT_NO_THROW(read(land_lines(k.ocean_case)));
      continue;
    }
    const std::string m = vrt::test::fatal_message([&] { read(land_lines(k.ocean_case)); });
    EXPECT_NE(m.find(land.string() + " AT LINE " + std::to_string(k.line)), std::string::npos) << m;
    EXPECT_NE(m.find(k.value), std::string::npos) << m;
  }
}

// The land bottom's albedo at the run's bands, over the range of each
// band's solver runs: within [0, 1], or a stop naming the file, the lines
// of the rows interpolated, the band and the albedo. The Ross-Li albedos
// are those of the law for the sun of the input (30 degrees) and of a
// uniform sky; a vegetation-like surface passes, a fiso of 5 stops.
TEST_F(InputFile, LandAlbedosAtTheRunsBands) {
  struct Case {
    const char* what;
    int ocean_case;
    std::string table;
    std::string theta0;
    vrt::LandBand band;
    std::string message;  // empty: accepted
  };
  // The same albedo at both wavelengths, so interpolation gives 0.3 at whatever wavelength the
  // band asks for.
  const std::string flat = "2\n400 0.3 0 0 0\n900 0.3 0 0 0\n";
  // A band holds its number, its wavelength and the two ends of its range. Values are interpolated
  // between rows: from 0.5 at 400 nm and 1.5 at 500 nm, 460 nm gives 1.1. Beyond the table the
  // last two rows are extended: 0.9 at 500 nm rising by 0.4 per 100 nm gives 1.02 at 530 nm. A row
  // inside the range is examined too, since 1.3 at 450 nm is above 1 while 420, 425 and 470 nm
  // give 0.64, 0.75 and 0.86.
  const Case cases[] = {
      {"vegetation", -203, "3\n400 0.05 0.02 0.01 0\n700 0.1 0.05 0.02 1\n900 0.45 0.25 0.05 6\n", "30",
       {4, 865.0, 825.0, 905.0}, ""},
      {"fiso 5 at the band", -203, "3\n400 0.05 0.02 0.01 0\n800 5 0.02 0.01 0\n900 5 0.02 0.01 0\n", "30",
       {7, 865.0, 825.0, 905.0},
       "AT LINE 3: simulation band 7 (865 nm) takes fiso 5, fvol 0.02, fgeo 0.01, bpol 0 at 825 nm from the "
       "rows of lines 3 and 4: with them the directional-hemispherical albedo for the sun at 30 degrees is "},
      {"fiso 5 outside the run's bands", -203,
       "3\n400 0.05 0.02 0.01 0\n800 0.05 0.02 0.01 0\n2000 5 0.02 0.01 0\n", "30",
       {1, 440.0, 425.0, 456.0}, ""},
      {"a white sky brighter than the sun", -203, "2\n400 0.95 0.5 0 0\n900 0.95 0.5 0 0\n", "0",
       {2, 550.0, 540.0, 560.0}, "the white-sky albedo is 1.04"},
      {"a grazing sun on a strongly volumetric surface", -203,
       "2\n400 0.3 0.3 0.15 0\n900 0.3 0.3 0.15 0\n", "89.5", {3, 550.0, 540.0, 560.0},
       "the directional-hemispherical albedo for the sun at 89.5 degrees is 6.08"},
      {"the same at 60 degrees", -203, "2\n400 0.3 0.3 0.15 0\n900 0.3 0.3 0.15 0\n", "60",
       {3, 550.0, 540.0, 560.0}, ""},
      {"Lambertian 0.3", -200, flat, "30", {1, 550.0, 540.0, 560.0}, ""},
      {"Lambertian exactly 1", -200, "2\n400 1 0 0 0\n900 1 0 0 0\n", "30", {1, 550.0, 540.0, 560.0}, ""},
      {"Lambertian above 1 at the end of a band's range", -200, "2\n400 0.5 0 0 0\n500 1.5 0 0 0\n", "30",
       {9, 420.0, 410.0, 460.0},
       "AT LINE 3: simulation band 9 (420 nm) takes fiso 1.1 at 460 nm from the rows of lines 2 and 3: with "
       "them the Lambertian albedo is 1.1, above 1; a surface cannot reflect more light than it receives"},
      {"Lambertian above 1 only at a table row inside a band's range", -200,
       "3\n400 0.2 0 0 0\n450 1.3 0 0 0\n500 0.2 0 0 0\n", "30", {5, 425.0, 420.0, 470.0},
       "AT LINE 3: simulation band 5 (425 nm) takes fiso 1.3 at 450 nm"},
      {"Lambertian above 1 by extrapolation beyond the table", -200,
       "2\n400 0.5 0 0 0\n500 0.9 0 0 0\n", "30", {6, 540.0, 530.0, 550.0},
       "takes fiso 1.02 at 530 nm from the rows of lines 2 and 3"},
      {"snow above 1", -202, "2\n400 0.98 0 0 0\n900 1.2 0 0 0\n", "30", {8, 865.0, 825.0, 905.0},
       "at 825 nm from the rows of lines 2 and 3: with them the snow albedo is 1.167"},
      {"the fixed polarised bottom reads no albedo", -201, "2\n400 5 5 5 5\n900 5 5 5 5\n", "30",
       {1, 550.0, 540.0, 560.0}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path land = tmp.write("land.txt", k.table);
    std::vector<std::string> lines = land_lines(k.ocean_case);
    // The sun matters for the Ross-Li bottom alone: one and the same table stops at 89.5 degrees
    // and passes at 60.
    lines[1] = k.theta0;
    // Reading accepts each of these tables, since none has a negative value or a wavelength out of
    // order. It is done outside the expected stop, so a message caught below can only come from
    // check_land_albedos.
    const RunConfig c = read(lines);
    if (k.message.empty()) {
      EXPECT_NO_THROW(vrt::check_land_albedos(c, {k.band}));
      continue;
    }
    const std::string m = vrt::test::fatal_message([&] { vrt::check_land_albedos(c, {k.band}); });
    // rfind with start 0 can match at the beginning only, so this requires the message to open
    // with the file name and not merely to contain it.
    EXPECT_EQ(m.rfind("ERROR IN " + land.string() + " AT LINE ", 0), 0u) << m;
    EXPECT_NE(m.find(k.message), std::string::npos) << m;
  }
}

TEST_F(InputFile, InstallWritesTheStateGroups) {
  auto lines = land_lines(-202);
  lines[29] = "1";  // spherical shell
  const RunConfig c = read(lines);
  vrt::install_run_config(c);
  // The values the scene reads stay in the configuration the driver owns.
  EXPECT_EQ(c.ocean_case_select, -202);
  EXPECT_EQ(c.wndspd, 5.0);
  EXPECT_EQ(c.height_particle[1], 2.0);
  EXPECT_FALSE(c.aux_dir.empty());
  // Both flags follow from the single spherical shell line. Reading has left them alone, and this
  // call is what copies the setting into the globals the solver side uses.
  EXPECT_EQ(rtutility::pseudo_spherical_shell, 1);
  EXPECT_EQ(rtutility::spherical_shell_singlescattering_correction, 1);
  EXPECT_EQ(snowbrdf::snow_brdf_path, c.snow_brdf_path);
  // The three rows are those written in SetUp. Stopping here on a wrong size keeps the indexing
  // below within the vector.
  ASSERT_EQ(c.land.wavelength.size(), 3u);
  EXPECT_EQ(c.land.wavelength[2], 600.0);
  EXPECT_EQ(c.land.bpol[0], 0.05);
  // The globals outlive the test. They are put back to 0 and the path emptied because other tests,
  // such as the one with malformed inputs, expect the flag to be 0.
  rtutility::pseudo_spherical_shell = 0;
  rtutility::spherical_shell_singlescattering_correction = 0;
  snowbrdf::snow_brdf_path.clear();

  auto ocean = ocean_lines();
  ocean[40] = "1";  // npq
  const RunConfig oc = read(ocean);
  vrt::install_run_config(oc);
  EXPECT_EQ(oc.npq_flag, 1);
  EXPECT_EQ(oc.sunglint_input, 1);
  // An ocean input names no spectra file, so the table stays empty. This also shows that nothing
  // is carried over from the land configuration read before.
  EXPECT_TRUE(oc.land.wavelength.empty());
}

// Exactly one argument, the input file: without it, or with a second, the
// usage.
TEST_F(InputFile, UsageWithoutAnArgument) {
  // The program name is the only argument, so the count passed below is 1. The closing null
  // pointer follows the convention for argv.
  const char* argv[] = {"prog", nullptr};
  const std::string usage =
      " \n ***ERROR***\n TOO FEW INPUTS\n ***ERROR***\n \n USEAGE:\n"
      " vevoz_KIRO_Simulator_ZaveduV.exe input.file\n \n";
  int status = 0;
  // guarded_main turns the stop into a printed message and the status 1, in place of an exception
  // that leaves the program. The return 0 is reached only when input_stage accepts its arguments.
  const std::string out = vrt::test::captured_stdout(
      [&] { status = vrt::guarded_main([&] { vrt::input_stage(1, argv); return 0; }); });
  EXPECT_EQ(status, 1);
  // The whole text is compared, spelling and spaces included, so the usage has to be printed once
  // and with nothing around it.
  EXPECT_EQ(out, usage);
  // A second input file would be ignored: the usage, naming the fault.
  const std::string p0 = write(ocean_lines()).string();
  const char* argv3[] = {"prog", p0.c_str(), p0.c_str(), nullptr};
  std::string too_many = usage;
  // Seven characters, "TOO FEW", are replaced, so the text for too many arguments differs from the
  // first in this one phrase.
  too_many.replace(too_many.find("TOO FEW"), 7, "TOO MANY");
  const std::string out3 = vrt::test::captured_stdout(
      [&] { status = vrt::guarded_main([&] { vrt::input_stage(3, argv3); return 0; }); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out3, too_many);
  // The input file named twice is a valid one. The missing result shows that the count of
  // arguments is checked before the run goes any further.
  EXPECT_FALSE(fs::exists(root / "out" / "result.h5"));
  // A malformed file through the same entry: status 1, the message printed.
  auto lines = ocean_lines();
  lines[0] = "wind";
  const std::string p = write(lines).string();
  // The count is right this time, so the stop comes from the content of the file. The path is the
  // default one and the faulty lines have replaced the valid input written above.
  const char* argv2[] = {"prog", p.c_str(), nullptr};
  const std::string out2 = vrt::test::captured_stdout(
      [&] { status = vrt::guarded_main([&] { vrt::input_stage(2, argv2); return 0; }); });
  EXPECT_EQ(status, 1);
  EXPECT_NE(out2.find(p + " AT LINE 1: 'wind' is not a number (wndspd)"), std::string::npos) << out2;
}

}  // namespace
