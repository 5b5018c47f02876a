#include "foundation/fatal.hpp"

#include <exception>
#include <iostream>

namespace vrt {

void fatal_stop(const std::string& message) { throw FatalStop(message); }

void notice(const std::string& line) { std::cout << line << '\n' << std::flush; }

int guarded_main(const std::function<int()>& body) {
  try {
    return body();
  } catch (const FatalStop& stop) {
    std::cout << stop.what() << '\n' << std::flush;
    return 1;
  } catch (const std::exception& e) {
    // Memory exhausted or a library's own exception: the stack has unwound
    // (no temporary result file stays), and the run ends like any stop.
    std::cout << "STOPPED BY AN UNEXPECTED ERROR: " << e.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace vrt
