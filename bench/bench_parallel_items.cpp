// Where a parallel region of independent items pays for its threads: one
// region of five items (the Fourier orders of an order of scattering of a
// small call) with a given total work in multiply-adds, on 1, 2, 4 and 8
// threads, every thread taken whatever the work (the work threshold of
// foundation/parallel_items.hpp off), with and without the region keeping
// to the cores other threads leave free. Each item does what the source
// function of one Fourier order does: at every level each of 16 streams
// gathers the Stokes vectors of all 16 streams through 4 x 4 matrices, 4096
// multiply-adds a level, on fields of its own.
//
// The threshold work_per_thread() is the work per thread above which the
// region on k threads is faster than on one, read off the table with a
// margin; run it on a quiet machine and under load (e.g. with 8 background
// `sh -c 'while :; do :; done'` processes).
//
//   bench_parallel_items --benchmark_filter='BM_Region/5/.*' --benchmark_repetitions=5
#include <benchmark/benchmark.h>


#include <array>
#include <cstddef>
#include <vector>

#include "foundation/parallel_items.hpp"

namespace {

constexpr int kStreams = 16;
constexpr double kLevelWork = 16.0 * kStreams * kStreams;  // multiply-adds of one level

struct Item {
  std::vector<std::array<double, 4>> in, out;  // (level, stream)
};

// The coupling matrices of every pair of streams, the same for all levels.
std::vector<std::array<double, 16>> coupling() {
  std::vector<std::array<double, 16>> p(kStreams * kStreams);
  for (std::size_t k = 0; k < p.size(); ++k)
    for (int e = 0; e < 16; ++e) p[k][static_cast<std::size_t>(e)] = 1e-3 * static_cast<double>((k + 3 * e) % 17);
  return p;
}

void source_levels(const std::vector<std::array<double, 16>>& p, Item& it, int levels) {
  for (int l = 0; l < levels; ++l) {
    const std::array<double, 4>* x = it.in.data() + static_cast<std::size_t>(l) * kStreams;
    std::array<double, 4>* y = it.out.data() + static_cast<std::size_t>(l) * kStreams;
    for (int u = 0; u < kStreams; ++u) {
      std::array<double, 4> acc{};
      for (int v = 0; v < kStreams; ++v) {
        const std::array<double, 16>& m = p[static_cast<std::size_t>(u * kStreams + v)];
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) acc[r] += m[static_cast<std::size_t>(4 * c + r)] * x[v][c];
      }
      y[u] = acc;
    }
  }
}

// Arguments: items of the region, total work of the region (multiply-adds),
// threads, and whether the region keeps to the free cores (1) or takes its
// threads whatever the machine runs (0).
void BM_Region(benchmark::State& state) {
  const long n = state.range(0);
  const double work = static_cast<double>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int levels = std::max(1, static_cast<int>(work / static_cast<double>(n) / kLevelWork));
  const auto p = coupling();
  std::vector<Item> items(static_cast<std::size_t>(n));
  for (Item& it : items) {
    it.in.assign(static_cast<std::size_t>(levels) * kStreams, {1.0, 0.5, 0.25, 0.125});
    it.out.assign(it.in.size(), {});
  }
  const int saved_threads = vrt::max_threads();
  const double saved_work = vrt::work_per_thread();
  const bool saved_free = vrt::free_cores_only();
  vrt::set_max_threads(threads);
  vrt::set_work_per_thread(0.0);
  vrt::set_free_cores_only(state.range(3) != 0);
  for (auto _ : state) {
    vrt::for_each_item(n, true, work, [&](long i) { source_levels(p, items[static_cast<std::size_t>(i)], levels); });
    benchmark::DoNotOptimize(items.front().out.data());
  }
  vrt::set_work_per_thread(saved_work);
  vrt::set_free_cores_only(saved_free);
  vrt::set_max_threads(saved_threads);
  state.counters["work_per_thread"] = work / threads;
  state.counters["threads"] = threads;
}

void RegionArgs(benchmark::internal::Benchmark* b) {
  for (long items : {5L, 12L})
    for (long work : {100000L, 300000L, 1000000L, 3000000L, 10000000L, 30000000L})
      for (long threads : {1L, 2L, 4L, 8L})
        for (long free : {0L, 1L}) b->Args({items, work, threads, free});
}

}  // namespace

BENCHMARK(BM_Region)->Apply(RegionArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
