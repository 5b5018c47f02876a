// The rounds of the per-band loops: every band runs once, in the given order
// on one thread, on several threads with helpers and with none (a loop
// inside another one); a stop in a band is the one raised, after every band
// before it in the order has run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "particle_setup/band_parallel.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using vrt::particle_setup::for_each_band;

namespace {

// Bands 1..n, in an order that is not increasing (as the loops give them,
// the most expensive first).
std::vector<int> band_order(int n) {
  std::vector<int> order;
  for (int b = n; b >= 1; b -= 2) order.push_back(b);
  for (int b = n - 1; b >= 1; b -= 2) order.push_back(b);
  return order;
}

// Runs for_each_band over `order`, counting the runs of each band and
// recording the order in which the calling thread alone ran them.
struct Runs {
  std::vector<std::atomic<int>> count;
  explicit Runs(int n) : count(static_cast<std::size_t>(n) + 1) {}
  void expect_each_once(const std::string& what) const {
    for (std::size_t b = 1; b < count.size(); ++b)
      EXPECT_EQ(count[b].load(), 1) << what << ", band " << b;
  }
};

TEST(BandParallel, EveryBandRunsOnceOnEveryThreadCount) {
  constexpr int n = 23;
  const std::vector<int> order = band_order(n);
  for (int threads : {1, 4, 8}) {
    Runs runs(n);
    std::vector<int> seen;
    const vrt::test::ThreadSetting setting(threads, 0.0);
    for_each_band(order, 1e9, [&](int b) {
      runs.count[static_cast<std::size_t>(b)]++;
      if (threads == 1) seen.push_back(b);
    });
    const std::string what = std::to_string(threads) + " thread(s)";
    runs.expect_each_once(what);
    if (threads == 1) {
      EXPECT_EQ(seen, order);
    }
    vrt::test::expect_helpers_ran(setting, threads, "band rounds");
  }
}

// Inside another loop's item no helper joins, so every round runs on the
// calling thread: the bands still run once each, in the given order.
TEST(BandParallel, RoundsWithoutHelpersRunEveryBandInOrder) {
  constexpr int n = 11;
  const std::vector<int> order = band_order(n);
  const vrt::test::ThreadSetting setting(2, 0.0);
  std::vector<int> seen[2];
  vrt::for_each_item(2, true, [&](long outer) {
    for_each_band(order, 1e9, [&](int b) { seen[outer].push_back(b); });
  });
  EXPECT_EQ(seen[0], order);
  EXPECT_EQ(seen[1], order);
  vrt::test::expect_helpers_ran(setting, 2, "outer loop");
}

// A stop in the band at position k of the order (in the first round, in a
// later one, the last band) is raised as a serial loop raises it: every
// band before it has run, once.
TEST(BandParallel, AStopIsTheFirstFailingBandsAfterEveryBandBeforeIt) {
  constexpr int n = 17;
  const std::vector<int> order = band_order(n);
  for (int threads : {1, 4}) {
    for (int k : {0, 1, 6, n - 1}) {
      Runs runs(n);
      const vrt::test::ThreadSetting setting(threads, 0.0);
      const std::string msg = vrt::test::fatal_message([&] {
        for_each_band(order, 1e9, [&](int b) {
          if (b == order[static_cast<std::size_t>(k)]) vrt::fatal_stop("BAND " + std::to_string(b));
          runs.count[static_cast<std::size_t>(b)]++;
        });
      });
      const std::string what = std::to_string(threads) + " thread(s), stop at " + std::to_string(k);
      EXPECT_EQ(msg, "BAND " + std::to_string(order[static_cast<std::size_t>(k)])) << what;
      for (int i = 0; i < k; ++i)
        EXPECT_EQ(runs.count[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])].load(), 1)
            << what << ", position " << i;
      for (int b = 1; b <= n; ++b) EXPECT_LE(runs.count[static_cast<std::size_t>(b)].load(), 1) << what;
    }
  }
}

}  // namespace
