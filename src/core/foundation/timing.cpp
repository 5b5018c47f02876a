#include "foundation/timing.hpp"

#include <iostream>

#include "foundation/fortran_format.hpp"

namespace vrt {

std::string StepTimer::line(const std::string& step) const {
  return step + " elapsed time =" + fmt_f(seconds(), 12, 4);
}

void StepTimer::print(const std::string& step) const { std::cout << line(step) << '\n' << std::flush; }

}  // namespace vrt
