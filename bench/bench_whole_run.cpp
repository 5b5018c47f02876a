// Wall time of the example runs with the real scene assembly and solver, and
// how it divides between the start-up steps (gas tables, particle optics,
// the rest), the excitation pre-pass, the band loop (and the solver calls
// inside it) and the averaging with the result file; with the peak resident
// memory and the minor page faults of each run.
//
//   bench_whole_run [EXAMPLE ...]   (default: land_seg4 ocean_seg4 ocean_swir ocean_raman)
//
// bench/whole_run.sh times the simulator executable itself, at a given
// thread count and against a second executable.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cstdlib>

#include "driver/band_loop.hpp"
#include "driver/excitation_prepass.hpp"
#include "driver/run_output.hpp"
#include "driver/startup.hpp"
#include "foundation/fatal.hpp"
#include "state/rtutility.hpp"

namespace fs = std::filesystem;
using namespace vrt::driver;

int main(int argc, char** argv) {
  const fs::path ex = fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs";
  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names = {"land_seg4", "ocean_seg4", "ocean_swir", "ocean_raman"};
  const fs::path tmp = fs::temp_directory_path() / ("bench_whole_run_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  for (const std::string& example : names) {
    const std::string file = example + ".inp";
    const char* name = file.c_str();
    std::ifstream in(ex / name);
    if (!in) {
      std::printf("%s: no such example in %s\n", example.c_str(), ex.c_str());
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string old_out = (fs::path(VRT_EXAMPLE_DATA_DIR) / "output").string();
    text.replace(text.find(old_out), old_out.size(), tmp.string());
    const fs::path input = tmp / name;
    std::ofstream(input) << text;
    // Each example in a process of its own, as the program runs: some of
    // the solver's switches (the bottom kind) stay set for a process.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
      std::printf("%s: cannot start a process for it\n", name);
      continue;
    }
    if (child > 0) {
      int status = 0;
      rusage usage{};
      ::wait4(child, &status, 0, &usage);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s: the run failed\n", name);
      else
        std::printf("%s: peak resident memory %.1f MB, %ld minor page faults\n", name,
                    static_cast<double>(usage.ru_maxrss) / 1024.0, usage.ru_minflt);
      std::fflush(stdout);
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    RunState st;
    BandLoopResults res;
    std::streambuf* old = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    double t_loop = 0, t_out = 0, t_pre = 0;
    int pre_runs = 0;
    try {
      const vrt::RunConfig cfg = vrt::read_run_config(input);
      vrt::install_run_config(cfg);
      st = run_startup(cfg);
      SceneSolverPort port;
      const auto p = std::chrono::steady_clock::now();
      pre_runs = run_excitation_prepass(st, port);
      const auto a = std::chrono::steady_clock::now();
      t_pre = std::chrono::duration<double>(a - p).count();
      run_band_loop(st, port, res);
      rtutility::release_kept_storage();
      const auto b = std::chrono::steady_clock::now();
      const auto bands = instrument_responses(st.bands);
      vrt::write_result_file(st.config.output_file_name, result_contents(st, average_bands(st, res, bands)));
      t_loop = std::chrono::duration<double>(b - a).count();
      t_out = std::chrono::duration<double>(std::chrono::steady_clock::now() - b).count();
      release_run(st);
    } catch (const vrt::FatalStop& e) {
      std::cout.rdbuf(old);
      std::printf("%s: stopped: %s\n", name, e.what());
      std::fflush(stdout);
      std::_Exit(1);
    }
    std::cout.rdbuf(old);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: total %.3f s; start-up %.3f s (gas tables %.3f s, particle optics %.3f s, "
                "other set-up %.3f s); excitation pre-pass %.3f s (%d solver calls); band loop "
                "%.3f s (%d solver calls, %.3f s inside them); averaging and result file %.3f s\n",
                name, total, st.seconds_setup, st.seconds_gas, st.seconds_particles,
                st.seconds_setup - st.seconds_gas - st.seconds_particles, t_pre, pre_runs, t_loop,
                res.solver_runs, res.solver_seconds, t_out);
    std::fflush(stdout);
    std::_Exit(0);
  }
  fs::remove_all(tmp);
  return 0;
}
