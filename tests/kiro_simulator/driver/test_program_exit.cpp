// The program as a process: exit status and result file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

#ifdef VRT_SIMULATOR_EXE
// Runs the program with the arguments in the folder cwd; returns the exit
// status and the standard output.
int run_simulator(const std::vector<std::string>& args, const fs::path& cwd, std::string& out) {
  const fs::path log = cwd / "stdout.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> all = {VRT_SIMULATOR_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path here = fs::current_path();
  fs::current_path(cwd);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  fs::current_path(here);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  fs::remove(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramExit, UsageAndStopsGiveStatusOneAndNoResultFile) {
  vrt::test::TempDir dir;
  std::string out;
  EXPECT_EQ(run_simulator({}, dir.path(), out), 1);
  EXPECT_NE(out.find("TOO FEW INPUTS"), std::string::npos) << out;
  EXPECT_EQ(run_simulator({(dir.path() / "missing.inp").string()}, dir.path(), out), 1);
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
  EXPECT_EQ(run_simulator({input.string()}, dir.path(), out), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "land_seg4.h5"));
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) { (void)e; ++n; }
  EXPECT_EQ(n, 1u);  // only the input file
}
#endif

}  // namespace
