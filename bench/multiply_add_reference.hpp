// The unit of the work estimates (foundation/work_estimates.hpp): one
// multiply-add of the reference kernel, the source function of one Fourier
// order on fields of its own (at every level each of 16 streams gathers the
// Stokes vectors of all 16 streams through 4 x 4 matrices, 4096
// multiply-adds a level). A benchmark that measures an estimate divides
// its time on one thread by the time of one such multiply-add.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vrt::bench {

inline constexpr int kStreams = 16;
inline constexpr double kLevelWork = 16.0 * kStreams * kStreams;  // multiply-adds of one level

struct Item {
  std::vector<std::array<double, 4>> in, out;  // (level, stream)
};

// The coupling matrices of every pair of streams, the same for all levels.
inline std::vector<std::array<double, 16>> coupling() {
  std::vector<std::array<double, 16>> p(kStreams * kStreams);
  for (std::size_t k = 0; k < p.size(); ++k)
    for (int e = 0; e < 16; ++e) p[k][static_cast<std::size_t>(e)] = 1e-3 * static_cast<double>((k + 3 * e) % 17);
  return p;
}

inline void source_levels(const std::vector<std::array<double, 16>>& p, Item& it, int levels) {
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

inline Item make_item(int levels) {
  Item it;
  it.in.assign(static_cast<std::size_t>(levels) * kStreams, {1.0, 0.5, 0.25, 0.125});
  it.out.assign(it.in.size(), {});
  return it;
}

// The time of one multiply-add of the kernel in nanoseconds, on the calling
// thread: the fastest of a few passes of 1e6 multiply-adds (244 levels).
inline double ns_per_multiply_add() {
  const auto p = coupling();
  const int levels = static_cast<int>(1e6 / kLevelWork);
  Item it = make_item(levels);
  double best = 1e300;
  for (int pass = 0; pass < 20; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    source_levels(p, it, levels);
    const auto t1 = std::chrono::steady_clock::now();
    const volatile double sink = it.out[static_cast<std::size_t>(pass)][0];
    (void)sink;
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    if (ns < best) best = ns;
  }
  return best / (levels * kLevelWork);
}

}  // namespace vrt::bench
