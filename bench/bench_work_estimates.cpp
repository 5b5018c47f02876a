// The work estimates of foundation/work_estimates.hpp measured: each case
// runs one region on one thread and reports, per unit of its estimate, its
// time in multiply-adds of the reference kernel (multiply_add_reference.hpp;
// counter measured) beside the header's constant (counter estimate). A
// constant that lies above what is measured grants threads that do not
// pay; one far below keeps a region on fewer threads than it could use.
//
//   bench_work_estimates --benchmark_repetitions=3
//
// The other estimates are measured by the benchmarks the header names
// beside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "foundation/work_estimates.hpp"
#include "multiply_add_reference.hpp"

namespace {

namespace pmt = phase_matrix_truncation;

// The region on one thread for the benchmark's duration.
struct OneThread {
  int saved = vrt::max_threads();
  OneThread() { vrt::set_max_threads(1); }
  ~OneThread() { vrt::set_max_threads(saved); }
};

void report(benchmark::State& state, double seconds, double units, double estimate) {
  const double per_call = seconds / static_cast<double>(state.iterations());
  state.counters["measured"] = per_call * 1e9 / vrt::bench::ns_per_multiply_add() / units;
  state.counters["estimate"] = estimate;
}

// The clearing of new storage, per double (64 MB, beyond the caches, as the
// fields of a run are).
void BM_ClearBlocks(benchmark::State& state) {
  const OneThread one;
  const std::size_t bytes = std::size_t{64} << 20;
  std::vector<char> storage(bytes, 1);
  const std::vector<vrt::detail::ByteBlock> blocks{{storage.data(), bytes}};
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vrt::detail::clear_blocks(blocks);
    benchmark::DoNotOptimize(storage.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, seconds, static_cast<double>(bytes / sizeof(double)),
         vrt::work_estimate::clear_per_double);
}
BENCHMARK(BM_ClearBlocks)->Unit(benchmark::kMillisecond);

// The rows of the phase-matrix table of every slot, per element (angle and
// slot): 20 slots of 1801 angles.
void BM_PhaseMatrixRows(benchmark::State& state) {
  const OneThread one;
  constexpr int nslot = 20, nang = 1801;
  vrt::PhaseMatrixTable phase(nslot);
  for (int s = 1; s <= nslot; ++s) {
    phase.nscatang(s) = nang;
    for (int k = 1; k <= nang; ++k) {
      const double theta = 0.1 * (k - 1);
      const double c = std::cos(theta * 3.141592653589793 / 180.0);
      const double row[7] = {theta, 0.75 * (1.0 + c * c), 1.5 * c, 1.5 * c, 1.5 * c,
                             -0.75 * (1.0 - c * c), 0.0};
      for (int e = 1; e <= 7; ++e) phase.phmx(s, k, e) = row[e - 1];
    }
  }
  pmt::CoefficientStore store;
  store.phmx_coeff_allo(2, nslot, phase.nscatang.data());
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    store.phmx_assign(phase);
    benchmark::DoNotOptimize(store.theta_sng.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, seconds, static_cast<double>(store.theta_sng.extent(2)) * nslot,
         vrt::work_estimate::phase_matrix_row_element);
  store.phmx_coeff_deallo();
}
BENCHMARK(BM_PhaseMatrixRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
