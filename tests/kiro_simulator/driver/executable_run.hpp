// The simulator as a process, for the tests of how whole runs fail: the real
// executable started on a copy of the example data set that a test may
// damage, under optional resource limits, with its exit status, its signal
// and everything it printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vrt::test {

// Limits the child process starts under.
struct ProcessLimits {
  // RLIMIT_FSIZE in bytes (negative: none); SIGXFSZ is then ignored, so
  // that a write past the limit fails with EFBIG as on a full disk.
  long file_size_bytes = -1;
  // OMP_NUM_THREADS of the child (empty: the one it inherits, if any).
  std::string omp_num_threads;
  // Wall-clock seconds after which SIGALRM ends the child (0: no limit), so
  // that a run that waits for ever fails its test instead of hanging it.
  unsigned wall_seconds = 0;
  // Further variables of the child's environment ("NAME=value"), each in
  // place of the one of that name it would inherit.
  std::vector<std::string> environment;
  // When set, an empty folder that the child enters in place of cwd and
  // removes before the simulator starts: the simulator runs in a working
  // folder that no longer exists.
  std::filesystem::path removed_working_folder;
};

struct ProcessResult {
  bool exited = false;  // ended through exit (not by a signal)
  int status = -1;      // exit status when exited
  int signal = 0;       // the signal that ended it otherwise
  std::string out;      // standard output and standard error, interleaved
};

// True when the tests were built beside the simulator executable.
bool have_simulator();

// Runs the simulator with the arguments in the folder cwd (core dumps off).
ProcessResult run_simulator(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                            const ProcessLimits& limits = {});

// One example scene on a private copy of the example data set: the input's
// data-folder lines point into the copy and its result file lies alone in
// the folder result/, so that a test can remove or damage any table, edit
// any input line and then look at what the run left behind.
class ScenarioRun {
 public:
  explicit ScenarioRun(const std::string& example = "land_seg4.inp");

  const std::filesystem::path& root() const { return dir_.path(); }
  // The copied data folders.
  std::filesystem::path aux() const { return root() / "aux"; }
  std::filesystem::path gas() const { return root() / "gas"; }
  std::filesystem::path aerosol() const { return root() / "aerosol"; }
  std::filesystem::path land() const { return root() / "land"; }
  std::filesystem::path result_dir() const { return root() / "result"; }
  std::filesystem::path result_file() const { return result_dir() / "result.h5"; }

  // The input's lines (editable; written when the run starts). line(n) is
  // the n-th line, counted from 1.
  std::vector<std::string>& lines() { return lines_; }
  std::string& line(int n);
  // The number of the first line that starts with the text.
  int line_starting(const std::string& text) const;

  // Writes the input and runs the simulator in root().
  ProcessResult run(const ProcessLimits& limits = {});

  // Names of what the result folder holds.
  std::vector<std::string> result_dir_entries() const;

 private:
  TempDir dir_;
  std::vector<std::string> lines_;
};

}  // namespace vrt::test
