// The thread count of the item loops for one test, the work each thread
// must bring and whether every helper a region wakes runs items whatever
// else the machine runs; the previous settings come back at the end of the
// scope. A test that claims an identity across thread counts asserts with
// helper_items() that items ran off the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "foundation/parallel_items.hpp"

namespace vrt::test {

class ThreadSetting {
 public:
  // By default every helper a region wakes runs items, however loaded the
  // machine (under ctest -j or beside other processes the free-core rule
  // would otherwise leave a "four-thread" region on one thread).
  explicit ThreadSetting(int threads, double work_per_thread = vrt::work_per_thread(),
                         bool helpers_always = true)
      : threads_(vrt::max_threads()),
        work_(vrt::work_per_thread()),
        always_(vrt::helpers_always()),
        helper_items_(vrt::items_run_by_helpers()) {
    vrt::set_max_threads(threads);
    vrt::set_work_per_thread(work_per_thread);
    vrt::set_helpers_always(helpers_always);
  }
  ~ThreadSetting() {
    vrt::set_max_threads(threads_);
    vrt::set_work_per_thread(work_);
    vrt::set_helpers_always(always_);
  }
  ThreadSetting(const ThreadSetting&) = delete;
  ThreadSetting& operator=(const ThreadSetting&) = delete;

  // The items that helper threads ran since the setting was made.
  long helper_items() const { return vrt::items_run_by_helpers() - helper_items_; }

 private:
  int threads_;
  double work_;
  bool always_;
  long helper_items_;
};

// Asserts that the setting's items ran off the calling thread on more than
// one thread (and on none with one), and prints their count.
inline void expect_helpers_ran(const ThreadSetting& s, int threads, const std::string& what) {
  const long n = s.helper_items();
  std::cout << "[ helpers  ] " << what << ", " << threads << " thread(s): " << n
            << " items ran off the calling thread\n";
  if (threads > 1)
    EXPECT_GT(n, 0) << what << ": no item ran off the calling thread on " << threads << " threads";
  else
    EXPECT_EQ(n, 0) << what << ": items ran off the calling thread on one thread";
}

}  // namespace vrt::test
