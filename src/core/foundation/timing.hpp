// Wall-clock timings of the long steps, printed as "<step> elapsed time =".
#pragma once

#include <chrono>
#include <string>

namespace vrt {

class StepTimer {
 public:
  StepTimer() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // "<step> elapsed time =" followed by the seconds since construction.
  std::string line(const std::string& step) const;
  void print(const std::string& step) const;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vrt
