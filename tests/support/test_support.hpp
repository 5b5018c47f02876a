// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/farray.hpp"
#include "foundation/fatal.hpp"
#include "foundation/timing.hpp"

namespace vrt::test {

// Runs fn and returns the message of the fatal stop it raises; fails the test
// when it returns normally.
std::string fatal_message(const std::function<void()>& fn);

// Runs fn with standard output captured and returns what it printed.
std::string captured_stdout(const std::function<void()>& fn);

// The repository's data folder (data/): the published benchmark tables in
// data/benchmarks, the real public tables in data/example.
std::filesystem::path data_dir();

// A fresh temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The poisoning of uncleared storage (vrt::poison_uncleared_storage) as
// asked for one scope; the setting before it comes back at its end.
class PoisonSetting {
 public:
  explicit PoisonSetting(bool on) : before_(vrt::poison_uncleared_storage()) {
    vrt::poison_uncleared_storage() = on;
  }
  ~PoisonSetting() { vrt::poison_uncleared_storage() = before_; }
  PoisonSetting(const PoisonSetting&) = delete;
  PoisonSetting& operator=(const PoisonSetting&) = delete;

 private:
  bool before_;
};

// The clock of the progress lines (vrt::set_progress_clock) as a test sets
// it for one scope; the clock before it comes back at its end.
class ProgressClockSetting {
 public:
  explicit ProgressClockSetting(vrt::ProgressClock clock)
      : before_(vrt::set_progress_clock(std::move(clock))) {}
  ~ProgressClockSetting() { vrt::set_progress_clock(before_); }
  ProgressClockSetting(const ProgressClockSetting&) = delete;
  ProgressClockSetting& operator=(const ProgressClockSetting&) = delete;

 private:
  vrt::ProgressClock before_;
};

}  // namespace vrt::test

// Asserts that the statement stops the run with exactly this message.
#define EXPECT_FATAL(statement, message) \
  EXPECT_EQ(::vrt::test::fatal_message([&] { statement; }), std::string(message))
