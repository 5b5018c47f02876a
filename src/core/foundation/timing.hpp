// Wall-clock timings of the long steps, printed as "<step> elapsed time =",
// and the progress lines of work that goes on for minutes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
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

// The seconds between two progress lines of one piece of work: with items
// of a few seconds each (a band's Mie integrals take up to 3 s), a line
// comes at least every half minute.
inline constexpr double progress_interval = 20.0;

// The clock of the progress lines, in seconds from any fixed start: the
// steady clock, unless a test sets its own. set_progress_clock takes the
// clock of the lines of the work that starts from now on (empty: the steady
// clock) and returns the one it replaces.
using ProgressClock = std::function<double()>;
ProgressClock set_progress_clock(ProgressClock clock);

// The progress of a piece of work done in `total` items (bands, ...), on
// any threads: when an item is done and progress_interval seconds have
// passed since the work began or since its last line, a line on standard
// output names the work, how many items are done and the seconds so far
// (" PROGRESS: PARTICLE OPTICS, MIE INTEGRALS OF THE MINERAL PARTICLES: 120
// OF 249 BANDS DONE AFTER 212 S"). Work that begins within the interval
// after a line of the work before it counts the interval from that line, so
// that work in several parts (the band sets of several particles) keeps
// the pace of its lines. Work that ends within the interval prints nothing.
class Progress {
 public:
  // `what` names the work, `unit` its items in the plural ("BANDS").
  Progress(std::string what, long total, std::string unit);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void item_done();
  // The lines printed so far.
  int lines() const;

 private:
  mutable std::mutex mutex_;
  ProgressClock clock_;
  std::string what_, unit_;
  long total_ = 0, done_ = 0;
  double start_ = 0.0, last_ = 0.0;
  int lines_ = 0;
};

}  // namespace vrt
