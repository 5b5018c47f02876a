// The loop over independent items: every item runs once whatever the number
// of threads, a failure comes out as a serial loop would raise it, and a
// region takes more threads only where its work pays for them.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/parallel_items.hpp"
#include "thread_setting.hpp"

namespace {

using vrt::test::ThreadSetting;

class ParallelItems : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { setting_ = std::make_unique<ThreadSetting>(GetParam()); }
  void TearDown() override { setting_.reset(); }

  std::unique_ptr<ThreadSetting> setting_;
};

TEST_P(ParallelItems, EveryItemRunsOnce) {
  constexpr long n = 1000;
  std::vector<std::atomic<int>> runs(n);
  vrt::for_each_item(n, true, [&](long i) { runs[static_cast<std::size_t>(i)]++; });
  vrt::test::expect_helpers_ran(*setting_, GetParam(), "a loop of 1000 items");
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
  vrt::test::expect_helpers_ran(*setting_, GetParam(), "a loop with failing items");
  if (GetParam() == 1) {
    for (long i = 38; i < n; ++i) {
      EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 0) << "item " << i;
    }
  }
  // The loop works again after a failure.
  std::atomic<long> sum{0};
  vrt::for_each_item(n, true, [&](long i) { sum += i; });
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelItems, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// The items of one loop, in the order they ran, and the threads they ran on.
struct Trace {
  std::mutex lock;
  std::vector<long> order;
  std::set<std::thread::id> threads;
  void add(long i) {
    std::lock_guard<std::mutex> g(lock);
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  }
};

void expect_in_order_on_caller(const Trace& t, long n, const std::string& what) {
  ASSERT_EQ(t.order.size(), static_cast<std::size_t>(n)) << what;
  for (long i = 0; i < n; ++i) EXPECT_EQ(t.order[static_cast<std::size_t>(i)], i) << what;
  ASSERT_EQ(t.threads.size(), 1u) << what;
  EXPECT_EQ(*t.threads.begin(), std::this_thread::get_id()) << what;
}

// Not concurrent, or with too little work for a second thread: the items run
// in order on the calling thread, on four threads as on one.
TEST(ParallelItemsSerial, ItemsRunInIndexOrderOnTheCallingThread) {
  const ThreadSetting four(4, 1000.0);
  struct Case {
    const char* what;
    bool concurrent;
    double work;
  };
  const Case cases[] = {{"not concurrent", false, vrt::unknown_work},
                        {"work for one thread", true, 1999.0},
                        {"no work", true, 0.0},
                        {"negative work", true, -5.0}};
  for (const Case& c : cases) {
    Trace t;
    vrt::for_each_item(50, c.concurrent, c.work, [&](long i) { t.add(i); });
    expect_in_order_on_caller(t, 50, c.what);
  }
}

// The threads a region is given: one per work_per_thread() of work, at most
// one per item and at most the process's thread count, which a setting
// below 1 leaves at 1.
TEST(ParallelItemsSerial, ThreadsFollowTheWork) {
  const ThreadSetting four(4, 1000.0);
  EXPECT_EQ(vrt::region_threads(10, 999.0), 1);
  EXPECT_EQ(vrt::region_threads(10, 2000.0), 2);
  EXPECT_EQ(vrt::region_threads(10, 3999.0), 3);
  EXPECT_EQ(vrt::region_threads(10, 1e9), 4);
  EXPECT_EQ(vrt::region_threads(3, 1e9), 3);
  EXPECT_EQ(vrt::region_threads(1, 1e9), 1);
  EXPECT_EQ(vrt::region_threads(10, vrt::unknown_work), 4);
  vrt::set_work_per_thread(0.0);
  EXPECT_EQ(vrt::region_threads(10, 0.0), 4);
  vrt::set_max_threads(3);
  EXPECT_EQ(vrt::max_threads(), 3);
  EXPECT_EQ(vrt::region_threads(10, 0.0), 3);
  vrt::set_max_threads(0);
  EXPECT_EQ(vrt::max_threads(), 1);
  EXPECT_EQ(vrt::region_threads(10, 0.0), 1);
}

// OMP_NUM_THREADS as the OpenMP runtimes read it: a list of positive
// integers separated by commas (blanks around each entry, a '+' before its
// digits), of which the first is the count, at most the top of int; unset
// or empty asks for nothing (0); anything else is no count (-1).
TEST(ParallelItemsSerial, ThreadCountOfTheEnvironment) {
  struct Case {
    const char* text;
    int count;
  };
  const Case cases[] = {
      {nullptr, 0},   {"", 0},         {"1", 1},          {"4", 4},
      {" 4", 4},      {"4 ", 4},       {"\t4\n", 4},      {"+4", 4},
      {"04", 4},      {"4,2", 4},      {"4, 2", 4},       {"4 ,2", 4},
      {"4,+2", 4},    {"1000000", 1000000}, {"2147483647", 2147483647},
      {"2147483648", 2147483647},      {"99999999999999999999999", 2147483647},
      {"0", -1},      {"00", -1},      {"+0", -1},        {"-3", -1},
      {"abc", -1},    {"4abc", -1},    {"4.5", -1},       {"0x4", -1},
      {"+ 4", -1},    {"4 2", -1},     {" ", -1},         {"4,", -1},
      {",4", -1},     {"4,,2", -1},    {"4,0", -1},       {"4,-1", -1},
      {"4,abc", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vrt::detail::thread_count_asked(c.text), c.count)
        << "'" << (c.text == nullptr ? "(unset)" : c.text) << "'";
}

// A region wakes a helper only for a core that the runnable threads of the
// system leave free, the calling thread's own among them.
TEST(ParallelItemsSerial, HelpersOnlyForFreeCores) {
  struct Case {
    int wanted, runnable, cores, helpers;
  };
  const Case cases[] = {{7, 1, 8, 7},  {7, 3, 8, 5},  {3, 3, 8, 3}, {7, 8, 8, 0},
                        {7, 9, 8, 0},  {7, 40, 8, 0}, {1, 0, 8, 1}, {3, -1, 8, 3},
                        {3, 2, 2, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(vrt::detail::helpers_for(c.wanted, c.runnable, c.cores), c.helpers)
        << c.wanted << " wanted, " << c.runnable << " runnable, " << c.cores << " cores";
}

// With the work for them, the items run on several threads at once: item 0
// waits (at most a minute) until item 1 has started on another thread.
TEST(ParallelItemsConcurrent, ItemsRunAtTheSameTime) {
  const ThreadSetting four(4, 1000.0);
  std::atomic<bool> second_started{false};
  Trace t;
  vrt::for_each_item(2, true, 2000.0, [&](long i) {
    t.add(i);
    if (i == 1) {
      second_started = true;
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!second_started && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  EXPECT_TRUE(second_started.load());
  EXPECT_EQ(t.threads.size(), 2u);
}

// With every helper made to run items, a region runs on as many threads as
// it is given, whatever the free-core rule says of the machine's load:
// helper k runs item k, the calling thread item 0, so that no helper woken
// late is left without an item; the count of items run off the calling
// thread is the count that ran there.
TEST(ParallelItemsConcurrent, EveryHelperRunsItemsWhenAskedToWhateverTheLoad) {
  const ThreadSetting four(4, 0.0);
  vrt::set_free_cores_only(true);
  for (const long n : {2L, 3L, 4L, 5L, 100L}) {
    SCOPED_TRACE(std::to_string(n) + " items");
    const long before = vrt::items_run_by_helpers();
    Trace t;
    std::vector<std::thread::id> by_item(static_cast<std::size_t>(n));
    vrt::for_each_item(n, true, [&](long i) {
      t.add(i);
      by_item[static_cast<std::size_t>(i)] = std::this_thread::get_id();
    });
    ASSERT_EQ(t.order.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(t.threads.size(), static_cast<std::size_t>(std::min(n, 4L)));
    EXPECT_EQ(by_item[0], std::this_thread::get_id());
    long off_caller = 0;
    for (const std::thread::id& id : by_item) off_caller += id != std::this_thread::get_id();
    for (long i = 1; i < std::min(n, 4L); ++i)
      EXPECT_NE(by_item[static_cast<std::size_t>(i)], std::this_thread::get_id()) << "item " << i;
    EXPECT_EQ(vrt::items_run_by_helpers() - before, off_caller);
  }
}

// A loop inside an item runs on the thread of that item, in order.
TEST(ParallelItemsConcurrent, InnerLoopRunsOnTheThreadOfItsItem) {
  const ThreadSetting four(4, 0.0);
  std::vector<int> inner_ok(8, 0);
  vrt::for_each_item(8, true, [&](long i) {
    Trace t;
    vrt::for_each_item(20, true, [&](long k) { t.add(k); });
    bool ok = t.order.size() == 20 && t.threads.size() == 1 &&
              *t.threads.begin() == std::this_thread::get_id();
    for (long k = 0; ok && k < 20; ++k) ok = t.order[static_cast<std::size_t>(k)] == k;
    inner_ok[static_cast<std::size_t>(i)] = ok ? 1 : 0;
  });
  for (int i = 0; i < 8; ++i) EXPECT_EQ(inner_ok[static_cast<std::size_t>(i)], 1) << "item " << i;
}

// on_every_thread reaches every thread that ran items: per-thread storage
// filled by the items of a region on four threads is all released.
thread_local int held = 0;
std::atomic<int> holding{0};
void release_held() {
  if (held != 0) holding--;
  held = 0;
}

TEST(ParallelItemsConcurrent, EveryThreadReleasesItsStorage) {
  const ThreadSetting four(4, 0.0);
  vrt::for_each_item(64, true, [&](long) {
    if (held == 0) holding++;
    held = 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  EXPECT_GE(holding.load(), 1);
  vrt::on_every_thread(release_held);
  EXPECT_EQ(holding.load(), 0);
}

}  // namespace
