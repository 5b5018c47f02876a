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

#include "foundation/parallel_items.hpp"

namespace vrt::particle_setup {

// Runs body(order[i]) for i = 0..order.size()-1, dynamically scheduled in the
// given order (put the most expensive items first); band_work is the work
// of one band (foundation/work_estimates.hpp).
template <class Body>
void for_each_band(const std::vector<int>& order, double band_work, Body&& body) {
  const long n = static_cast<long>(order.size());
  for_each_item(n, true, static_cast<double>(n) * band_work,
                [&](long i) { body(order[static_cast<std::size_t>(i)]); });
}

}  // namespace vrt::particle_setup
