// The result file does not depend on the number of threads: the Fourier
// orders of an order of scattering, the columns of the rough-sea tables and
// the Mie bands each write only their own part of the results, whichever
// thread runs them and in whatever order they finish.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "executable_run.hpp"

namespace fs = std::filesystem;
using vrt::test::ProcessLimits;
using vrt::test::ProcessResult;

namespace {

std::vector<char> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Written {
  std::vector<char> bytes;
  long helper_items = -1;  // as the log reports them; -1 when it does not
};

// The example's result file written with the given OMP_NUM_THREADS, every
// helper a loop wakes made to run items however loaded the machine
// (VRT_HELPERS_ALWAYS=1), and the items that ran off the main thread.
Written result_with_threads(const std::string& example, const std::string& threads) {
  vrt::test::ScenarioRun run(example);
  ProcessLimits limits;
  limits.omp_num_threads = threads;
  limits.environment = {"VRT_HELPERS_ALWAYS=1"};
  const ProcessResult r = run.run(limits);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  Written w;
  w.bytes = file_bytes(run.result_file());
  const std::string key = "ITEMS RUN BY HELPER THREADS: ";
  const std::size_t at = r.out.find(key);
  EXPECT_NE(at, std::string::npos) << r.out;
  if (at != std::string::npos) {
    w.helper_items = std::stol(r.out.substr(at + key.size()));
    EXPECT_NE(r.out.find("(THREADS " + threads + ")", at), std::string::npos) << r.out;
  }
  std::cout << "[ helpers  ] " << example << ", OMP_NUM_THREADS=" << threads << ": "
            << w.helper_items << " items ran off the main thread\n";
  return w;
}

}  // namespace

// The ocean example over a wind-roughened sea (rough-sea tables, aerosol
// Mie bands, every Fourier order of the mapped field) gives the same bytes
// on one thread and on four, where the four-thread run's helpers ran items.
TEST(ThreadCount, OceanResultFileIsTheSameOnOneAndOnFourThreads) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs" / "ocean_seg4.inp"))
    GTEST_SKIP() << "no example data";
  const Written one = result_with_threads("ocean_seg4.inp", "1");
  const Written four = result_with_threads("ocean_seg4.inp", "4");
  ASSERT_GT(one.bytes.size(), 1000u);
  EXPECT_EQ(one.helper_items, 0);
  EXPECT_GT(four.helper_items, 0) << "the four-thread run ran on one thread";
  EXPECT_TRUE(one.bytes == four.bytes)
      << "the result files differ (" << one.bytes.size() << " and " << four.bytes.size()
      << " bytes)";
}

// The program reads its thread settings from the environment as it starts:
// a thread count that is no list of positive integers, or a helper switch
// that is neither 0 nor 1, is named in a warning (and taken as unset); a
// sound one passes without a word. The usage stop follows either way.
TEST(ThreadCount, EnvironmentThatIsNoSettingIsNamedInAWarning) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  struct Case {
    std::string omp_num_threads, helpers_always, warning;
  };
  const Case cases[] = {
      {"abc", "0", "OMP_NUM_THREADS='abc' IS NOT A THREAD COUNT"},
      {"0", "", "OMP_NUM_THREADS='0' IS NOT A THREAD COUNT"},
      {"4,", "1", "OMP_NUM_THREADS='4,' IS NOT A THREAD COUNT"},
      {" 4,2 ", "yes", "VRT_HELPERS_ALWAYS='yes' IS NEITHER 0 NOR 1"},
      {"+4", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("OMP_NUM_THREADS='" + c.omp_num_threads + "', VRT_HELPERS_ALWAYS='" +
                 c.helpers_always + "'");
    vrt::test::TempDir dir;
    ProcessLimits limits;
    limits.environment = {"OMP_NUM_THREADS=" + c.omp_num_threads,
                          "VRT_HELPERS_ALWAYS=" + c.helpers_always};
    const ProcessResult r = vrt::test::run_simulator({}, dir.path(), limits);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("TOO FEW INPUTS"), std::string::npos) << r.out;
    if (c.warning.empty())
      EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find(" WARNING: " + c.warning), std::string::npos) << r.out;
  }
}
