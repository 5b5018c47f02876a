// vrt_scene SCENE: solves the scene and prints tau mu phi I Q U V (pi*X/F0)
// at every report level, view cosine and azimuth, then the run time; the
// solver call's timing line goes to standard error.
#include <iostream>
#include <sstream>
#include <string>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/process_memory.hpp"
#include "scene.hpp"

int main(int argc, char** argv) {
  vrt::keep_released_memory();
  return vrt::guarded_main([&]() {
    if (argc != 2) vrt::fatal_stop("USAGE: vrt_scene SCENE_FILE");
    const vrt::scene::Scene s = vrt::scene::read_scene(argv[1]);
    // The solver's own timing line is kept as a comment of the table; a
    // fatal stop inside the solver still prints its message.
    std::ostringstream solver_lines;
    std::streambuf* out = std::cout.rdbuf(solver_lines.rdbuf());
    vrt::scene::Field f;
    try {
      f = vrt::scene::solve(s);
    } catch (...) {
      std::cout.rdbuf(out);
      std::cout << solver_lines.str();
      throw;
    }
    std::cout.rdbuf(out);
    // The timing line of the solver call, as the simulator prints it for
    // each of its calls, kept apart from the table.
    std::cerr << "vevoz elapsed time =" << vrt::fmt_f(f.seconds, 12, 4) << std::endl;
    std::istringstream lines(solver_lines.str());
    for (std::string line; std::getline(lines, line);) std::cout << "# " << line << '\n';
    vrt::scene::print_field(std::cout, f);
    return 0;
  });
}
