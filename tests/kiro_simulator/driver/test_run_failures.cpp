// Failure runs of the whole program: each stops with its message, leaves no
// result file, and leaves the process able to run again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/lbl_grid.hpp"
#include "driver/program.hpp"
#include "driver/startup.hpp"
#include "particle_optics/pure_water.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/solar_spectrum.hpp"
#include "state/save_ocean_mod.hpp"
#include "test_support.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;
using namespace vrt::driver;

namespace {

using vrt::test::example_dir;
using vrt::test::release_run_stores;

// A solver seam that returns a transparent column.
class ClearPort : public SolverPort {
 public:
  // Writes only the downward irradiances; the upward ones and the Stokes field stay as the caller
  // handed them over. That is enough here, because each case is expected to stop with a message
  // and no field value is checked.
  void run(const RunState& st, const KPointRun& k) override {
    const int ndet = st.counts.ndet;
    // The first ndet entries are the downward irradiances, one per detector. Equal values from top
    // to bottom mean that nothing is attenuated on the way down.
    for (int d = 0; d < ndet; ++d) k.dirad[d] = 1.0;
  }
};

// The land example's lines, with the data directories copied into dir so
// that single files can be removed or damaged.
struct Scenario {
  std::string name;
  // Called after the paths are set and before the input is written, so it may override any line.
  // Text line n is lines[n - 1], and dir holds the case's own copies, never the example data.
  std::function<void(std::vector<std::string>& lines, const fs::path& dir)> damage;
  // An empty string matches any message, so such a case only demands that the run stops with some
  // text.
  std::string message;  // a part of the stop's message
};

// Keeps the leading third, so a 900-byte file becomes 300 bytes: the file still exists and opens,
// but its content ends early. The file must exist, or file_size throws.
void truncate_file(const fs::path& p) {
  const auto n = fs::file_size(p);
  fs::resize_file(p, n / 3);
}

// A newline at the end of the file adds no empty element, so the size equals the number of text
// lines.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> v;
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

class FailureRuns : public vrt::test::WholeRunFixture {};

// Line numbers of the land input's text lines.
constexpr int aux_line = 31, gas_line = 32, profile_line = 33, aer1_line = 34, aer2_line = 35,
              land_line = 36, out_line = 37;

TEST_F(FailureRuns, EachStopsWithItsMessageAndLeavesNoResultFile) {
  const std::vector<Scenario> cases = {
      {"radiometer response missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / vrt::radiometer_response_file); },
       "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc"},
      {"polarimeter response missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / vrt::polarimeter_response_file); },
       "meluvix_isrf.nc"},
      {"second polarimeter response missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / vrt::tavo2_response_file); },
       "TAVO2_RSR_Composite_v01b.csv"},
      {"radiometer response truncated",
       [](auto&, const fs::path& d) { truncate_file(d / "aux" / vrt::radiometer_response_file); },
       "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc"},
      {"polarimeter response truncated",
       [](auto&, const fs::path& d) { truncate_file(d / "aux" / vrt::polarimeter_response_file); },
       "meluvix_isrf.nc"},
      {"both solar spectra missing",
       [](auto&, const fs::path& d) {
         fs::remove(d / "aux" / "tsis1_hsrs_binned_fs.csv");
         fs::remove(d / "aux" / "f0.txt");
       },
       "f0.txt"},
      {"water absorption table missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / "water_coef.txt"); }, "water_coef.txt"},
      {"sea-water absorption table missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / "aw_seawater.txt"); }, "aw_seawater.txt"},
      {"profile file missing",
       [](auto& l, const fs::path&) { l[profile_line - 1] = "no_such_profile.dat"; },
       "no_such_profile.dat"},
      {"gas-table directory missing",
       [](auto& l, const fs::path& d) { l[gas_line - 1] = (d / "no_gas").string(); }, "no_gas"},
      {"O2 gas table truncated",
       [](auto&, const fs::path& d) {
         // The table is found by a part of its name at any depth below gas, and every match is
         // cut.
         for (const auto& e : fs::recursive_directory_iterator(d / "gas"))
           if (e.path().filename().string().find("O2_Abs_686to700") != std::string::npos)
             truncate_file(e.path());
       },
       "O2_Abs_686to700"},
      {"aerosol file 1 missing",
       [](auto& l, const fs::path& d) { l[aer1_line - 1] = (d / "aerosol" / "none.h5").string(); },
       "none.h5"},
      {"aerosol file 2 truncated",
       [](auto& l, const fs::path& d) {
         truncate_file(d / "aerosol" / "component2.h5");
         // The aerosol lines are not redirected by the common set-up, so the input has to name the
         // damaged copy for the run to read it.
         l[aer2_line - 1] = (d / "aerosol" / "component2.h5").string();
       },
       "component2.h5"},
      {"land spectra missing",
       [](auto& l, const fs::path& d) { l[land_line - 1] = (d / "nothing.txt").string(); },
       "nothing.txt"},
      {"wind speed not a number", [](auto& l, const fs::path&) { l[0] = "abc  wind"; }, "abc"},
      {"input file cut short", [](auto& l, const fs::path&) { l.resize(12); }, ""},
      {"pure-water absorption table missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / "mason_2015.txt"); }, "mason_2015.txt"},
      {"no view azimuths", [](auto& l, const fs::path&) { l[18] = "0  azimuths"; }, "0"},
      {"surface pressure negative", [](auto& l, const fs::path&) { l[27] = "-5  mb"; }, "-5"},
      {"existing result file",
       [](auto& l, const fs::path& d) {
         // The temporary stream closes at the end of this statement, so the file is on disk before
         // the run starts.
         std::ofstream(d / "taken.h5") << "x";
         l[out_line - 1] = (d / "taken.h5").string();
       },
       "warning, output filename exist, exiting"},
      {"unwritable output folder",
       [](auto& l, const fs::path& d) { l[out_line - 1] = (d / "no_dir" / "r.h5").string(); },
       "no_dir"},
      {"ultraviolet water absorption table missing",
       [](auto&, const fs::path& d) { fs::remove(d / "aux" / "aw_proctol_IOCCG2018.txt"); },
       "aw_proctol_IOCCG2018.txt"},
      {"solar zenith angle beyond 90", [](auto& l, const fs::path&) { l[1] = "95  sza"; }, "95"},
  };
  ASSERT_GE(cases.size(), 20u);
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, since the damage to the copies is permanent and must not reach
    // the next case.
    vrt::test::TempDir dir;
    fs::copy(example_dir() / "aux", dir.path() / "aux", fs::copy_options::recursive);
    fs::copy(example_dir() / "aerosol", dir.path() / "aerosol", fs::copy_options::recursive);
    fs::copy(example_dir() / "gas", dir.path() / "gas", fs::copy_options::recursive);
    std::vector<std::string> lines = read_lines(example_dir() / "inputs" / "land_seg4.inp");
    // The line constants count from 1 and the last is 37, so this guards the indexing below and
    // catches an example whose layout has shifted.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(out_line));
    lines[aux_line - 1] = (dir.path() / "aux").string();
    lines[gas_line - 1] = (dir.path() / "gas").string();
    const fs::path result = dir.path() / "result.h5";
    lines[out_line - 1] = result.string();
    c.damage(lines, dir.path());
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const fs::path input = dir.write("run.inp", text);
    // Keeps the path's text alive for as long as argv points into it.
    const std::string arg = input.string();
    const char* argv[] = {"kiro_simulator", arg.c_str()};
    ClearPort port;
    std::string message;
    // The stop is caught inside the captured call, so the exception does not unwind through the
    // capture. Any other exception type is not caught here and fails the test.
    vrt::test::captured_stdout([&] {
      try {
        run_program(2, argv, port);
      } catch (const vrt::FatalStop& e) {
        message = e.what();
      }
    });
    // A run that returns normally leaves the message empty. The search below could not tell this
    // for a case whose expected text is empty.
    EXPECT_FALSE(message.empty()) << "the run did not stop";
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // No result file under the run's name, nor any other new .h5 file.
    EXPECT_FALSE(fs::exists(result));
    // Looks at the top level only; the copied aerosol .h5 files lie one directory down and are not
    // counted.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".h5") {
        // Only the existing-result case creates this file, as its own obstacle.
        EXPECT_EQ(e.path().filename(), "taken.h5");
      }
    // All cases share one process, and a stop leaves the run by exception, so the stores are
    // released here before the next case starts.
    release_run_stores();
  }
}

}  // namespace
