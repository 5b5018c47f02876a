#include "foundation/timing.hpp"

#include <cmath>
#include <iostream>
#include <limits>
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
// The time of the last progress line of any work on the current clock (NaN:
// none yet).
double last_line_at = std::numeric_limits<double>::quiet_NaN();

}  // namespace

ProgressClock set_progress_clock(ProgressClock clock) {
  const std::lock_guard<std::mutex> lock(clock_mutex);
  std::swap(progress_clock, clock);
  last_line_at = std::numeric_limits<double>::quiet_NaN();
  return clock;
}

Progress::Progress(std::string what, long total, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), total_(total) {
  const std::lock_guard<std::mutex> lock(clock_mutex);
  clock_ = progress_clock;
  if (!clock_) clock_ = steady_seconds;
  start_ = last_ = clock_();
  // Work that follows a line of the work before it within the interval
  // keeps the pace of the lines: its first line comes an interval after
  // that one.
  if (last_line_at <= start_ && start_ - last_line_at < progress_interval) last_ = last_line_at;
}

void Progress::item_done() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  const double now = clock_();
  if (!(now - last_ >= progress_interval)) return;
  last_ = now;
  {
    const std::lock_guard<std::mutex> shared(clock_mutex);
    last_line_at = now;
  }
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
