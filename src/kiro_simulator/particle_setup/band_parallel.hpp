// Independent per-band work spread over the cores.
//
// Each item writes only its own slots of the store, so the results do not
// depend on the number of threads (OMP_NUM_THREADS, all cores by default).
// A fatal stop inside an item is carried out of the parallel region: items
// after the first failing one (in the given order) are skipped, every item
// before it runs, and its stop is raised afterwards, as a serial loop over
// the items in that order would raise it, whatever the number of threads.
//
// A band set's Mie integrals take minutes, and a parallel region takes its
// helpers once, when it starts, from the cores that the rest of the machine
// leaves free then (foundation/parallel_items.hpp). So that a busy moment at
// the start does not keep the whole band set on one thread, the bands run in
// rounds, each a region of its own over the next bands of the order: while
// no helper has run a band, a round holds one band per thread (a few seconds
// of work at most), and its end looks again for free cores; the first round
// in which a helper runs a band is followed by a single round over all the
// bands left, which keeps every thread busy up to the end of the set.
#pragma once

#include <algorithm>
#include <vector>

#include "foundation/parallel_items.hpp"

namespace vrt::particle_setup {

// Runs body(order[i]) for i = 0..order.size()-1, dynamically scheduled in the
// given order (put the most expensive items first); band_work is the work
// of one band (foundation/work_estimates.hpp).
template <class Body>
void for_each_band(const std::vector<int>& order, double band_work, Body&& body) {
  const long n = static_cast<long>(order.size());
  const long threads = std::max(1, max_threads());
  long begin = 0;
  bool helped = threads == 1;  // one thread: a single round
  while (begin < n) {
    const long count = helped ? n - begin : std::min(threads, n - begin);
    const long before = items_run_by_helpers();
    for_each_item(count, true, static_cast<double>(count) * band_work,
                  [&](long i) { body(order[static_cast<std::size_t>(begin + i)]); });
    helped = helped || items_run_by_helpers() != before;
    begin += count;
  }
}

}  // namespace vrt::particle_setup
