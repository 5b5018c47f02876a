// The thread count of the item loops for one test (OpenMP's setting), the
// work each thread must bring and whether a loop keeps to the free cores;
// the previous settings come back at the end of the scope.
#pragma once

#include <omp.h>

#include "foundation/parallel_items.hpp"

namespace vrt::test {

class ThreadSetting {
 public:
  // By default the loops take the threads they ask for whatever else the
  // machine runs.
  explicit ThreadSetting(int threads, double work_per_thread = vrt::work_per_thread(),
                         bool free_cores_only = false)
      : threads_(omp_get_max_threads()), work_(vrt::work_per_thread()), free_(vrt::free_cores_only()) {
    omp_set_num_threads(threads);
    vrt::set_work_per_thread(work_per_thread);
    vrt::set_free_cores_only(free_cores_only);
  }
  ~ThreadSetting() {
    omp_set_num_threads(threads_);
    vrt::set_work_per_thread(work_);
    vrt::set_free_cores_only(free_);
  }
  ThreadSetting(const ThreadSetting&) = delete;
  ThreadSetting& operator=(const ThreadSetting&) = delete;

 private:
  int threads_;
  double work_;
  bool free_;
};

}  // namespace vrt::test
