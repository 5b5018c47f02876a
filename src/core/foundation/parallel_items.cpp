#include "foundation/parallel_items.hpp"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/fatal.hpp"

namespace vrt {

namespace {

// Measured with bench/bench_parallel_items.cpp: below about half this much
// work per thread a region is faster on fewer threads (a region of 1e6
// multiply-adds takes as long on two threads as on one); the margin of two
// keeps a region whose estimate runs high from slowing a small call.
constexpr double default_work_per_thread = 1.0e6;

std::atomic<double> per_thread{default_work_per_thread};

std::atomic<bool> keep_to_free_cores{true};

// The count set_max_threads set (0: none set).
std::atomic<int> threads_set{0};

// Items run by helpers, over the process.
std::atomic<long> helper_items{0};

// A warning about the environment, on standard error (the message is
// written as it is, never used as a format).
void environment_warning(const std::string& text) {
  std::fflush(stdout);
  std::fputs((" WARNING: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The count OMP_NUM_THREADS asks for (0: none), read once.
int threads_asked_by_environment() {
  static const int asked = [] {
    const char* text = std::getenv("OMP_NUM_THREADS");
    const int n = detail::thread_count_asked(text);
    if (n >= 0) return n;
    environment_warning("OMP_NUM_THREADS='" + std::string(text) +
                        "' IS NOT A THREAD COUNT (A POSITIVE INTEGER, OR A LIST OF THEM SEPARATED "
                        "BY COMMAS); IT IS TAKEN AS UNSET");
    return 0;
  }();
  return asked;
}

// VRT_HELPERS_ALWAYS as read at the first region, and set_helpers_always's
// setting afterwards.
std::atomic<bool>& helpers_always_setting() {
  static std::atomic<bool> on = [] {
    const char* text = std::getenv("VRT_HELPERS_ALWAYS");
    if (text == nullptr || *text == '\0' || std::string(text) == "0") return false;
    if (std::string(text) == "1") return true;
    environment_warning("VRT_HELPERS_ALWAYS='" + std::string(text) +
                        "' IS NEITHER 0 NOR 1; THE HELPERS KEEP TO THE FREE CORES");
    return false;
  }();
  return on;
}

// Set while a thread runs the items of a region: a region started inside
// one runs on its thread alone.
thread_local bool inside_region = false;

// The cores the process may run on.
int usable_cores() {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return cores;
}

// The threads the system runs or has ready to run at this moment, the
// calling one among them (the fourth field of /proc/loadavg, "running/all");
// -1 when it cannot be read.
int runnable_threads() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  // Skip the three load averages.
  const char* p = buf;
  for (int field = 0; field < 3; ++field) {
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  if (*p < '0' || *p > '9') return -1;
  long running = 0;
  for (; *p >= '0' && *p <= '9'; ++p) running = running * 10 + (*p - '0');
  return *p == '/' ? static_cast<int>(std::min<long>(running, 1 << 20)) : -1;
}

// The runnable threads as read at most every few milliseconds: reading the
// file takes three system calls, and on a loaded machine every return from
// the kernel is a chance for another process to take the core, so a call
// of many small regions would pay a time slice for each. The coarse clock
// is read without entering the kernel.
int recent_runnable_threads() {
  constexpr long reuse_ns = 4'000'000;
  static std::atomic<long> read_at{std::numeric_limits<long>::min()};
  static std::atomic<int> value{-1};
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return runnable_threads();
  const long now = static_cast<long>(ts.tv_sec) * 1'000'000'000L + ts.tv_nsec;
  const long then = read_at.load(std::memory_order_relaxed);
  if (then != std::numeric_limits<long>::min() && now - then >= 0 && now - then < reuse_ns)
    return value.load(std::memory_order_relaxed);
  const int v = runnable_threads();
  value.store(v, std::memory_order_relaxed);
  read_at.store(now, std::memory_order_relaxed);
  return v;
}

// The helpers a region may wake, of the wanted count.
int helpers_with_a_core(int wanted) {
  if (wanted <= 0 || !keep_to_free_cores.load(std::memory_order_relaxed) || helpers_always())
    return wanted;
  return detail::helpers_for(wanted, recent_runnable_threads(), usable_cores());
}

// One region in progress: its items, the first ones kept for the thread of
// the same number (0 the calling thread, k the k-th helper to join) and the
// next one to take.
struct Items {
  long n = 0;
  bool (*call)(void*, long) = nullptr;
  void* context = nullptr;
  long kept = 0;
  std::atomic<long> next{0};
};

// The items a thread runs: its kept one, then the next ones left.
void take_items(Items& r, long thread) {
  inside_region = true;
  long ran = 0;
  if (thread < r.kept && r.call(r.context, thread)) ++ran;
  for (long i = r.next.fetch_add(1, std::memory_order_relaxed); i < r.n;
       i = r.next.fetch_add(1, std::memory_order_relaxed))
    if (r.call(r.context, i)) ++ran;
  inside_region = false;
  if (thread > 0) helper_items.fetch_add(ran, std::memory_order_relaxed);
}

// The helper threads of the process. A region is open from its start until
// its starter has found no item left (and, with helpers_always, every
// helper it woke has joined); a helper may join it only while it is open,
// and the starter waits only for the helpers that joined. Everything a helper
// wrote in its items is seen by the starter, which takes the pool's lock
// after the helper has given it back.
class Pool {
 public:
  // Started by the first region and never stopped: the helpers sleep until
  // the process ends (an exit from any thread, at any time, then finds no
  // thread to join).
  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void run(long n, int threads, bool (*call)(void*, long), void* context) {
    // One region at a time: a region started by another thread while one is
    // open runs on its own thread.
    std::unique_lock<std::mutex> region(region_lock_, std::try_to_lock);
    Items r;
    r.n = n;
    r.call = call;
    r.context = context;
    if (!region.owns_lock()) {
      take_items(r, 0);
      return;
    }
    const int helpers = helpers_with_a_core(threads - 1);
    if (helpers == 0) {
      take_items(r, 0);
      return;
    }
    // With helpers_always every helper runs one of the first items, so
    // that none is left out however late it wakes.
    const bool every_helper = helpers_always();
    if (every_helper) {
      r.kept = std::min<long>(n, static_cast<long>(helpers) + 1);
      r.next.store(r.kept, std::memory_order_relaxed);
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      grow(helpers);
      open_ = &r;
      wanted_ = helpers;
      joined_ = 0;
      ++generation_;
    }
    // A helper that joins, runs out of items and sleeps again before the
    // last notification may take that notification in place of one still
    // asleep; the region then runs on fewer threads. Where every helper
    // must join, all of them are woken.
    if (every_helper)
      wake_.notify_all();
    else
      for (int k = 0; k < helpers; ++k) wake_.notify_one();
    take_items(r, 0);
    std::unique_lock<std::mutex> lock(lock_);
    if (every_helper) done_.wait(lock, [&] { return wanted_ == 0; });
    open_ = nullptr;
    wanted_ = 0;
    done_.wait(lock, [&] { return inside_ == 0; });
  }

  void every_thread(void (*fn)()) {
    std::lock_guard<std::mutex> region(region_lock_);
    {
      std::lock_guard<std::mutex> lock(lock_);
      broadcast_ = fn;
      pending_ = helpers_;
      ++broadcast_generation_;
    }
    wake_.notify_all();
    fn();
    std::unique_lock<std::mutex> lock(lock_);
    done_.wait(lock, [&] { return pending_ == 0; });
    broadcast_ = nullptr;
  }

 private:
  Pool() = default;

  // At least count helpers (under lock_). A thread that cannot be started
  // stops the run.
  void grow(int count) {
    while (helpers_ < count) {
      try {
        std::thread([this, g = generation_, b = broadcast_generation_] { serve(g, b); }).detach();
        ++helpers_;
      } catch (const std::system_error& e) {
        fatal_stop(std::string("CANNOT START A THREAD: ") + e.what());
      }
    }
  }

  void serve(unsigned long seen, unsigned long seen_broadcast) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      wake_.wait(lock, [&] {
        return broadcast_generation_ != seen_broadcast ||
               (generation_ != seen && open_ != nullptr && wanted_ > 0);
      });
      if (broadcast_generation_ != seen_broadcast) {
        seen_broadcast = broadcast_generation_;
        void (*fn)() = broadcast_;
        lock.unlock();
        fn();
        lock.lock();
        if (--pending_ == 0) done_.notify_all();
        continue;
      }
      // Joins this region once.
      seen = generation_;
      if (--wanted_ == 0) done_.notify_all();
      ++inside_;
      const long thread = ++joined_;
      Items& r = *open_;
      lock.unlock();
      take_items(r, thread);
      lock.lock();
      if (--inside_ == 0) done_.notify_all();
    }
  }

  std::mutex region_lock_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  int helpers_ = 0;
  Items* open_ = nullptr;
  unsigned long generation_ = 0;
  int wanted_ = 0;
  int inside_ = 0;
  long joined_ = 0;
  void (*broadcast_)() = nullptr;
  unsigned long broadcast_generation_ = 0;
  int pending_ = 0;
};

}  // namespace

void use_one_thread_unless_asked() {
  if (threads_asked_by_environment() == 0) set_max_threads(1);
  // The pool's switch read now too, so that a warning about it comes first.
  (void)helpers_always();
}

int max_threads() {
  const int set = threads_set.load(std::memory_order_relaxed);
  if (set > 0) return set;
  const int asked = threads_asked_by_environment();
  return asked > 0 ? asked : usable_cores();
}

void set_max_threads(int threads) {
  threads_set.store(std::max(threads, 1), std::memory_order_relaxed);
}

double work_per_thread() { return per_thread.load(std::memory_order_relaxed); }

void set_work_per_thread(double work) {
  per_thread.store(work > 0.0 ? work : 0.0, std::memory_order_relaxed);
}

int region_threads(long n, double work) {
  if (n <= 1 || inside_region) return 1;
  long threads = std::min<long>(n, max_threads());
  const double w = work_per_thread();
  if (!(work >= 0.0)) work = 0.0;  // a NaN or negative estimate: no work
  if (w > 0.0 && std::isfinite(work)) {
    const double paid = std::floor(work / w);
    if (paid < static_cast<double>(threads)) threads = static_cast<long>(paid);
  }
  return static_cast<int>(std::max<long>(threads, 1));
}

bool free_cores_only() { return keep_to_free_cores.load(std::memory_order_relaxed); }

void set_free_cores_only(bool on) { keep_to_free_cores.store(on, std::memory_order_relaxed); }

bool helpers_always() { return helpers_always_setting().load(std::memory_order_relaxed); }

void set_helpers_always(bool on) { helpers_always_setting().store(on, std::memory_order_relaxed); }

long items_run_by_helpers() { return helper_items.load(std::memory_order_relaxed); }

void on_every_thread(void (*fn)()) {
  // Inside an item the helpers are busy with the loop that runs it.
  if (inside_region) fatal_stop("ON_EVERY_THREAD CALLED INSIDE AN ITEM OF A PARALLEL LOOP");
  Pool::get().every_thread(fn);
}

namespace detail {

int thread_count_asked(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = text;
  int first = -1;
  for (;;) {
    // One entry: blanks, an optional '+', digits, blanks.
    while (blank(*p)) ++p;
    if (*p == '+') ++p;
    if (!digit(*p)) return -1;
    long long value = 0;
    for (; digit(*p); ++p) value = std::min<long long>(value * 10 + (*p - '0'), INT_MAX);
    if (value < 1) return -1;
    while (blank(*p)) ++p;
    if (first < 0) first = static_cast<int>(value);
    if (*p == '\0') return first;
    if (*p != ',') return -1;
    ++p;
  }
}

int helpers_for(int wanted, int runnable, int cores) {
  if (runnable < 0) return wanted;
  const int free = cores - std::max(runnable, 1);
  return std::max(0, std::min(wanted, free));
}

void run_items(long n, int threads, bool (*call)(void*, long), void* context) {
  Pool::get().run(n, threads, call, context);
}

}  // namespace detail

}  // namespace vrt
