// The result file does not depend on the number of threads: the Fourier
// orders of an order of scattering, the columns of the rough-sea tables and
// the Mie bands each write only their own part of the results, whichever
// thread runs them and in whatever order they finish.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// The example's result file written with the given OMP_NUM_THREADS.
std::vector<char> result_with_threads(const std::string& example, const std::string& threads) {
  vrt::test::ScenarioRun run(example);
  ProcessLimits limits;
  limits.omp_num_threads = threads;
  const ProcessResult r = run.run(limits);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  return file_bytes(run.result_file());
}

}  // namespace

// The ocean example over a wind-roughened sea (rough-sea tables, aerosol
// Mie bands, every Fourier order of the mapped field) gives the same bytes
// on one thread and on four.
TEST(ThreadCount, OceanResultFileIsTheSameOnOneAndOnFourThreads) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs" / "ocean_seg4.inp"))
    GTEST_SKIP() << "no example data";
  const std::vector<char> one = result_with_threads("ocean_seg4.inp", "1");
  const std::vector<char> four = result_with_threads("ocean_seg4.inp", "4");
  ASSERT_GT(one.size(), 1000u);
  EXPECT_TRUE(one == four) << "the result files differ (" << one.size() << " and " << four.size()
                           << " bytes)";
}
