#include "driver/program.hpp"

#include <iostream>

#include "driver/excitation_prepass.hpp"
#include "driver/run_config.hpp"
#include "driver/run_output.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/timing.hpp"
#include "state/rtutility.hpp"

namespace vrt::driver {

int run_program(int argc, const char* const* argv, SolverPort& port) {
  const StepTimer total;
  const RunConfig config = input_stage(argc, argv);
  RunState st = run_startup(config);
  const int excitation_runs = run_excitation_prepass(st, port);
  BandLoopResults res;
  run_band_loop(st, port, res);
  // No solver run follows: the memory its arrays kept goes back before the
  // averaging.
  rtutility::release_kept_storage();
  {
    const std::vector<BandResponse> bands = instrument_responses(st.bands);
    const BandAverages avg = average_bands(st, res, bands);
    check_reported_fields(st, avg);
    write_result_file(st.config.output_file_name, result_contents(st, avg));
  }
  std::cout << "RESULT FILE: " << st.config.output_file_name << '\n';
  // Every run of the solver, the excitation pre-pass's among them.
  std::cout << "SOLVER RUNS: " << excitation_runs + res.solver_runs << " (EXCITATION PRE-PASS "
            << excitation_runs << ", BANDS " << res.solver_runs << ")\n";
  // With every helper made to run items (VRT_HELPERS_ALWAYS=1, for tests
  // of the thread count), how many items ran off the main thread.
  if (helpers_always())
    std::cout << "ITEMS RUN BY HELPER THREADS: " << items_run_by_helpers() << " (THREADS "
              << max_threads() << ")\n";
  release_run(st);
  total.print("RUN");
  std::cout.flush();
  return 0;
}

}  // namespace vrt::driver
