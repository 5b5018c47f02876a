// kiro_simulator INPUT: one scene and band segment per process. Exit status
// 0 with the result file written, 1 on any stop (no result file then).
#include "driver/band_loop.hpp"
#include "driver/program.hpp"
#include "foundation/fatal.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/process_memory.hpp"

int main(int argc, char** argv) {
  vrt::use_one_thread_unless_asked();
  vrt::keep_released_memory();
  return vrt::guarded_main([&] {
    vrt::driver::SceneSolverPort port;
    return vrt::driver::run_program(argc, argv, port);
  });
}
