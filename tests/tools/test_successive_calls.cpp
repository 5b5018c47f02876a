// Solver calls one after another in one process, and on several threads.
//
// The arrays of a call are sized to that call (streams, layers, levels,
// Fourier orders, phase-matrix slots) and keep their memory for the next
// call, which reuses what it can; every region of independent items writes
// only its own part of the results. So a call gives the same field to the
// last bit whatever came before it in the process and whatever the number
// of threads: an array sized or cleared for the wrong call, or an item that
// reads what another writes, shows as a difference here. "Alone" is the
// scene program run as a process of its own on one thread; the fields are
// compared as it prints them (13 significant digits).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/farray.hpp"
#include "record_tables.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"
#include "scene.hpp"

using namespace vrt::scene;

namespace {

namespace fs = std::filesystem;

// A Rayleigh layer over a black ground: 8 streams, Fourier orders 0..2.
constexpr const char* small_text = R"(mu0 0.7
streams 8
orders 12
sublayer 0.02
surface lambertian 0
layer 0.2 1.0 rayleigh 0.03
view_mu -0.8 0.5
view_phi 0 120
)";

// Larger in every count: 14 streams, four layers with two coefficient sets
// (Rayleigh and an aerosol of expansion order 6), Fourier orders 0..5, more
// sub-layers, a report level inside the column, a grey ground and more
// directions.
constexpr const char* larger_text = R"(mu0 0.45
streams 14
orders 20
fourier 5
sublayer 0.01
surface lambertian 0.2
coefficients aerosol 6
0 1.0      0.0      0.0      0.95     0.0       0.0
1 1.8      0.0      0.0      1.7      0.0       0.0
2 1.8      1.62     1.44     1.71    -0.18      0.09
3 1.512    1.3608   1.2096   1.4364  -0.1512    0.0756
4 1.1664   1.04976  0.93312  1.10808 -0.11664   0.05832
5 0.85536  0.769824 0.684288 0.812592 -0.085536 0.042768
6 0.606528 0.545875 0.485222 0.576202 -0.060653 0.030326
layer 0.05 1.0 rayleigh 0
layer 0.1 1.0 rayleigh 0
layer 0.15 0.97 aerosol
layer 0.2 0.95 aerosol
levels 0.12
view_mu -1.0 -0.7 -0.3 0.2 0.6 1.0
view_phi 0 45 90 180
)";

// A scene written to a file of the test's own folder.
fs::path scene_file(const char* name, const char* text) {
  const fs::path dir = fs::temp_directory_path() / ("successive_calls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / name;
  std::ofstream(file) << text;
  return file;
}

// The printed field without its comment lines.
std::string field_lines(const std::string& printed) {
  std::istringstream in(printed);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.empty() || line[0] != '#') out += line + '\n';
  return out;
}

// The field of the scene program run on the file as a process of its own, on
// one thread: a state as fresh as it can be.
std::string field_alone(const fs::path& scene) {
  const fs::path out = scene.string() + ".out";
  const pid_t pid = fork();
  if (pid == 0) {
    // The table on standard output; messages and timing lines elsewhere.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (fd < 0 || null < 0) _exit(126);
    dup2(fd, 1);
    dup2(null, 2);
    setenv("OMP_NUM_THREADS", "1", 1);
    execl(VRT_SCENE_EXE, VRT_SCENE_EXE, scene.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return field_lines(text.str());
}

// One call of the scene program's solver in this process (what it prints
// kept apart); the solver state is left as the call leaves it.
Field solved_here(const Scene& s) {
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  Field f;
  try {
    f = solve(s);
  } catch (...) {
    std::cout.rdbuf(out);
    throw;
  }
  std::cout.rdbuf(out);
  return f;
}

// The same call printed as the program prints it.
std::string field_here(const Scene& s) {
  const Field f = solved_here(s);
  std::ostringstream printed;
  print_field(printed, f);
  return field_lines(printed.str());
}

class SuccessiveCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    small_file_ = scene_file("small.scene", small_text);
    larger_file_ = scene_file("larger.scene", larger_text);
    small_ = read_scene(small_file_);
    larger_ = read_scene(larger_file_);
    small_alone_ = field_alone(small_file_);
    larger_alone_ = field_alone(larger_file_);
    ASSERT_GT(small_alone_.size(), 100u);
    ASSERT_GT(larger_alone_.size(), 1000u);
  }
  void TearDown() override {
    vrt::test::reset_solver_state();
    fs::remove_all(small_file_.parent_path());
  }

  // Small, larger, small, larger, larger, one after the other in this
  // process: each gives the field of the same call alone.
  void expect_every_call_as_alone(const std::string& what) {
    const bool small_first[] = {true, false, true, false, false};
    int k = 0;
    for (bool is_small : small_first) {
      ++k;
      EXPECT_EQ(field_here(is_small ? small_ : larger_), is_small ? small_alone_ : larger_alone_)
          << what << ", call " << k << " (" << (is_small ? "small" : "larger") << " scene)";
    }
  }

  fs::path small_file_, larger_file_;
  Scene small_, larger_;
  std::string small_alone_, larger_alone_;
};

}  // namespace

TEST_F(SuccessiveCalls, EachCallGivesItsFieldAlone) {
  vrt::test::reset_solver_state();
  expect_every_call_as_alone("the default threads");
}

// The same calls with every region spread over 2, 3 and 8 threads.
TEST_F(SuccessiveCalls, FieldsDoNotDependOnTheThreadCount) {
  for (int threads : {2, 3, 8}) {
    // Every region on all the threads, whatever its work.
    const vrt::test::ThreadSetting several(threads, 0.0);
    vrt::test::reset_solver_state();
    expect_every_call_as_alone(std::to_string(threads) + " threads");
    vrt::test::expect_helpers_ran(several, threads, "successive solver calls");
  }
}

// The arrays that a call writes whole before reading them are created
// uncleared (the phase-matrix components). With every such creation filled
// with NaNs first, each call, alone or after the other scene, gives the same
// bits as its call on cleared storage.
TEST_F(SuccessiveCalls, UnclearedStorageIsWrittenBeforeItIsRead) {
  auto values = [](const Scene& s) { return solved_here(s).values; };
  std::vector<double> small_fresh, larger_fresh;
  {
    const vrt::test::PoisonSetting off(false);
    vrt::test::reset_solver_state();
    small_fresh = values(small_);
    vrt::test::reset_solver_state();
    larger_fresh = values(larger_);
  }
  vrt::test::reset_solver_state();
  const vrt::test::PoisonSetting poisoned(true);
  const bool small_first[] = {true, false, true, false, false};
  int k = 0;
  for (bool is_small : small_first) {
    ++k;
    const std::vector<double> got = values(is_small ? small_ : larger_);
    const std::vector<double>& want = is_small ? small_fresh : larger_fresh;
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
        << "call " << k << " (" << (is_small ? "small" : "larger") << " scene)";
  }
}
