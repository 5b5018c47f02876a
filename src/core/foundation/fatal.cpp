#include "foundation/fatal.hpp"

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
  }
}

}  // namespace vrt
