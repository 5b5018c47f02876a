// The program as a process: exit status and result file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "executable_run.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using vrt::test::ProcessResult;
using vrt::test::run_simulator;

TEST(ProgramExit, UsageAndStopsGiveStatusOneAndNoResultFile) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  vrt::test::TempDir dir;
  ProcessResult r = run_simulator({}, dir.path());
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("TOO FEW INPUTS"), std::string::npos) << r.out;
  r = run_simulator({(dir.path() / "missing.inp").string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  // A run that stops after its start-up leaves nothing in the working
  // folder and no result file.
  const fs::path ex = fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs" / "land_seg4.inp";
  if (!fs::exists(ex)) GTEST_SKIP() << "no example data";
  std::ifstream in(ex);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const std::string old_out = (fs::path(VRT_EXAMPLE_DATA_DIR) / "output").string();
  text.replace(text.find(old_out), old_out.size(), dir.path().string());
  text.replace(text.find("0.10       optical"), 4, "abcd");
  const fs::path input = dir.write("bad.inp", text);
  r = run_simulator({input.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "land_seg4.h5"));
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1u);  // only the input file
}

// One run reads one input file: a second argument is not ignored but
// stops with the usage, before anything is read or written.
TEST(ProgramExit, TwoInputFilesGiveTheUsage) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs" / "land_seg4.inp")) GTEST_SKIP() << "no example data";
  vrt::test::ScenarioRun run;
  const std::string input = (run.root() / "two.inp").string();
  {
    std::ofstream out(input);
    for (const std::string& l : run.lines()) out << l << '\n';
  }
  const ProcessResult r = run_simulator({input, input}, run.root());
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, " \n ***ERROR***\n TOO MANY INPUTS\n ***ERROR***\n \n USEAGE:\n"
                   " vevoz_KIRO_Simulator_ZaveduV.exe input.file\n \n");
  EXPECT_EQ(run.result_dir_entries(), std::vector<std::string>{});
}

// The copy of the example data set that the failure tests damage gives a
// valid run when left alone: each damaged case then fails for its damage.
TEST(ProgramExit, UndamagedScenarioCopyWritesItsResult) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs" / "land_seg4.inp")) GTEST_SKIP() << "no example data";
  vrt::test::ScenarioRun run;
  const ProcessResult r = run.run();
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run.result_dir_entries(), std::vector<std::string>{"result.h5"});
}

}  // namespace
