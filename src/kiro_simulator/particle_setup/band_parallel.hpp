// Independent per-band work spread over the cores.
//
// Each item writes only its own slots of the store, so the results do not
// depend on the number of threads (OMP_NUM_THREADS, all cores by default).
// A fatal stop inside an item is carried out of the parallel region: items
// after the first failing one (in the given order) are skipped, every item
// before it runs, and its stop is raised afterwards, as a serial loop over
// the items in that order would raise it, whatever the number of threads.
#pragma once

#include <vector>

namespace vrt::particle_setup {

// Runs body(order[i]) for i = 0..order.size()-1, dynamically scheduled in the
// given order (put the most expensive items first).
template <class Body>
void for_each_band(const std::vector<int>& order, Body&& body);

}  // namespace vrt::particle_setup

#include <atomic>
#include <exception>
#include <limits>

#include "foundation/fatal.hpp"

namespace vrt::particle_setup {

template <class Body>
void for_each_band(const std::vector<int>& order, Body&& body) {
  const long n = static_cast<long>(order.size());
  std::atomic<long> first_failure{std::numeric_limits<long>::max()};
  std::vector<std::exception_ptr> failure(order.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (long i = 0; i < n; ++i) {
    if (i > first_failure.load(std::memory_order_relaxed)) continue;
    try {
      body(order[static_cast<std::size_t>(i)]);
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

}  // namespace vrt::particle_setup
