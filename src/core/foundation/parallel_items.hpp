// Independent items of work spread over the threads of the process.
//
// Each item writes only its own slots of the arrays it fills and reads
// nothing another item writes, so the results do not depend on the number
// of threads or on which thread runs which item. The number of threads is
// OpenMP's: OMP_NUM_THREADS when it is set, otherwise one per core the
// process may run on. A loop started inside another one runs on the thread
// that started it.
//
// A fatal stop (or any other exception) inside an item is carried out of the
// parallel region: items after the first failing one (in index order) are
// skipped, every item before it runs, and its exception is raised
// afterwards, as a serial loop over the items would raise it, whatever the
// number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <vector>

namespace vrt {

// The simulator's default: one thread per process unless OMP_NUM_THREADS
// asks for more. It is a batch program, usually run as one process per core
// (a scene and band segment each), where threads of its own would only
// compete with the other processes; a single run takes its threads from
// OMP_NUM_THREADS. Call before the first parallel loop.
void use_one_thread_unless_asked();

// Runs body(i) for i = 0..n-1, dynamically scheduled in increasing i (put the
// most expensive items first). With concurrent false the items run in order
// on the calling thread.
template <class Body>
void for_each_item(long n, bool concurrent, Body&& body) {
  std::atomic<long> first_failure{std::numeric_limits<long>::max()};
  std::vector<std::exception_ptr> failure(n > 0 ? static_cast<std::size_t>(n) : 0);
  // No more threads than items: a thread without an item would only wait.
  const int threads = static_cast<int>(std::min<long>(std::max(n, 1L), omp_get_max_threads()));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (concurrent && threads > 1)
  for (long i = 0; i < n; ++i) {
    if (i > first_failure.load(std::memory_order_relaxed)) continue;
    try {
      body(i);
    } catch (...) {
      failure[static_cast<std::size_t>(i)] = std::current_exception();
      long seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
    }
  }
  const long f = first_failure.load();
  if (f != std::numeric_limits<long>::max()) std::rethrow_exception(failure[static_cast<std::size_t>(f)]);
}

}  // namespace vrt
