#include "foundation/timing.hpp"

#include <cmath>
#include <iostream>
#include <utility>

#include "foundation/fortran_format.hpp"

namespace vrt {

std::string StepTimer::line(const std::string& step) const {
  return step + " elapsed time =" + fmt_f(seconds(), 12, 4);
}

void StepTimer::print(const std::string& step) const { std::cout << line(step) << '\n' << std::flush; }

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex clock_mutex;
ProgressClock progress_clock;  // empty: the steady clock

}  // namespace

ProgressClock set_progress_clock(ProgressClock clock) {
  const std::lock_guard<std::mutex> lock(clock_mutex);
  std::swap(progress_clock, clock);
  return clock;
}

Progress::Progress(std::string what, long total, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), total_(total) {
  {
    const std::lock_guard<std::mutex> lock(clock_mutex);
    clock_ = progress_clock;
  }
  if (!clock_) clock_ = steady_seconds;
  start_ = last_ = clock_();
}

void Progress::item_done() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  const double now = clock_();
  if (!(now - last_ >= progress_interval)) return;
  last_ = now;
  ++lines_;
  std::cout << " PROGRESS: " << what_ << ": " << done_ << " OF " << total_ << ' ' << unit_
            << " DONE AFTER " << std::lround(now - start_) << " S\n"
            << std::flush;
}

int Progress::lines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace vrt
