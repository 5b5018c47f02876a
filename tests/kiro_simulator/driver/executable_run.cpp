/*
 * Runs the simulator executable as a child process and prepares the private scene it works on. A
 * ScenarioRun copies the example's data folders, redirects the input lines to the copy and keeps
 * them editable in memory; running it writes them out and hands that input to the process
 * launcher. The launcher builds arguments and environment, forks, applies the limits in the child,
 * then drains the output pipe before it collects the exit status.
 */
#include "executable_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;

namespace vrt::test {

bool have_simulator() {
#ifdef VRT_SIMULATOR_EXE
  return fs::exists(VRT_SIMULATOR_EXE);
#else
  return false;
#endif
}

ProcessResult run_simulator(const std::vector<std::string>& args, const fs::path& cwd,
                            const ProcessLimits& limits) {
  // In a build without the simulator this default goes back unchanged: not exited, status -1,
  // signal 0.
  ProcessResult r;
#ifdef VRT_SIMULATOR_EXE
  std::vector<std::string> all = {VRT_SIMULATOR_EXE};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in all, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool remove_dir = !limits.removed_working_folder.empty();
  const std::string dir = remove_dir ? limits.removed_working_folder.string() : cwd.string();
  // The child's environment, made before the fork: the parent's, with the
  // thread count and the further variables replaced when they are given.
  std::vector<std::string> given = limits.environment;
  if (!limits.omp_num_threads.empty()) given.push_back("OMP_NUM_THREADS=" + limits.omp_num_threads);
  auto replaced = [&](const std::string& entry) {
    for (const std::string& g : given) {
      const std::size_t eq = g.find('=');
      // The comparison includes the equals sign, so a given A=1 replaces an inherited A=2 but
      // leaves AB=2 alone.
      if (eq != std::string::npos && entry.compare(0, eq + 1, g, 0, eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), given.begin(), given.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard output goes through a pipe: a file would itself fall under the
  // file-size limit.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    // The child must already be inside the folder, since it could not enter it once removed; rmdir
    // succeeds only on an empty one.
    if (remove_dir && rmdir(dir.c_str()) != 0) _exit(127);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (limits.file_size_bytes >= 0) {
      // An ignored signal stays ignored across the exec, so the setting reaches the simulator.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit fsize = {static_cast<rlim_t>(limits.file_size_bytes),
                             static_cast<rlim_t>(limits.file_size_bytes)};
      setrlimit(RLIMIT_FSIZE, &fsize);
    }
    // A pending alarm survives the exec.
    if (limits.wall_seconds > 0) alarm(limits.wall_seconds);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when the exec fails; a failed folder change above gives the same status 127.
    _exit(127);
  }
  // While the parent holds a write end open, read would never report end of file.
  close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after the draining, because a child blocked on a full pipe would never end.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exited = WIFEXITED(status);
  if (r.exited) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
#else
  (void)args;
  (void)cwd;
  (void)limits;
#endif
  return r;
}

ScenarioRun::ScenarioRun(const std::string& example) {
  const fs::path ex = example_dir();
  for (const char* sub : {"aux", "gas", "aerosol", "land"})
    fs::copy(ex / sub, root() / sub, fs::copy_options::recursive);
  fs::create_directory(result_dir());
  std::ifstream in(ex / "inputs" / example);
  if (!in) throw std::runtime_error("no example input " + example);
  const std::string from = ex.string();
  for (std::string l; std::getline(in, l);) {
    // Only a leading match is rewritten: with the example in /ex, /ex/gas/t becomes the copy's
    // root followed by /gas/t.
    if (l.rfind(from, 0) == 0) l = root().string() + l.substr(from.size());
    lines_.push_back(l);
  }
  // The result file is the input's last line.
  if (lines_.empty()) throw std::runtime_error("empty example input " + example);
  lines_.back() = result_file().string();
}

std::string& ScenarioRun::line(int n) {
  if (n < 1 || n > static_cast<int>(lines_.size())) throw std::out_of_range("input line");
  return lines_[static_cast<std::size_t>(n - 1)];
}

int ScenarioRun::line_starting(const std::string& text) const {
  // The result counts from 1, so it can go straight to line().
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].rfind(text, 0) == 0) return static_cast<int>(i + 1);
  throw std::out_of_range("no input line starts with " + text);
}

ProcessResult ScenarioRun::run(const ProcessLimits& limits) {
  std::string text;
  for (const auto& l : lines_) text += l + "\n";
  const fs::path input = dir_.write("run.inp", text);
  return run_simulator({input.string()}, root(), limits);
}

std::vector<std::string> ScenarioRun::result_dir_entries() const {
  std::vector<std::string> names;
  // With the error code, a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(result_dir(), ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vrt::test
