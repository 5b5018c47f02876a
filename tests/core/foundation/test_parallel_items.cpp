// The loop over independent items: every item runs once whatever the number
// of threads, and a failure comes out as a serial loop would raise it.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/parallel_items.hpp"

namespace {

class ParallelItems : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved_ = omp_get_max_threads();
    omp_set_num_threads(GetParam());
  }
  void TearDown() override { omp_set_num_threads(saved_); }

 private:
  int saved_ = 1;
};

TEST_P(ParallelItems, EveryItemRunsOnce) {
  constexpr long n = 1000;
  std::vector<std::atomic<int>> runs(n);
  vrt::for_each_item(n, true, [&](long i) { runs[static_cast<std::size_t>(i)]++; });
  for (long i = 0; i < n; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
  // No items: nothing runs, nothing fails.
  vrt::for_each_item(0, true, [&](long) { FAIL() << "an item of an empty loop ran"; });
}

// Items 37 and 80 fail: the exception of 37 comes out and every item up to
// it has run once; on one thread no item after it runs (on several, items
// started before the failure was seen finish).
TEST_P(ParallelItems, FirstFailingItemInIndexOrderIsRaised) {
  constexpr long n = 200;
  std::vector<std::atomic<int>> runs(n);
  try {
    vrt::for_each_item(n, true, [&](long i) {
      runs[static_cast<std::size_t>(i)]++;
      if (i == 37 || i == 80) throw std::runtime_error("item " + std::to_string(i));
    });
    FAIL() << "no exception came out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 37");
  }
  for (long i = 0; i <= 37; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
  if (GetParam() == 1) {
    for (long i = 38; i < n; ++i) {
      EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 0) << "item " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelItems, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// Not concurrent: the items run in order on the calling thread.
TEST(ParallelItemsInOrder, ItemsRunInIndexOrderOnTheCallingThread) {
  const int caller = omp_get_thread_num();
  std::vector<long> order;
  vrt::for_each_item(50, false, [&](long i) {
    EXPECT_EQ(omp_get_thread_num(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 50u);
  for (long i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
