// Independent items of work spread over the threads of the process.
//
// Each item writes only its own slots of the arrays it fills and reads
// nothing another item writes, so the results do not depend on the number
// of threads or on which thread runs which item. The number of threads is
// the one OMP_NUM_THREADS asks for when it is set (the first entry of its
// list), or the one set_max_threads gives, otherwise one per core the
// process may run on. A loop started inside another one runs on the thread
// that started it.
//
// A region takes more threads only where its work pays for them: every
// thread it runs on must bring at least work_per_thread() of work (in
// multiply-adds, the caller's estimate of the whole region), or its items
// run in order on the calling thread. A region whose caller gives no
// estimate is taken to pay for every thread it can use.
//
// Nor does a region wake a helper for which no core is free: where the
// system already runs as many threads as the process may use cores (other
// processes of a batch, a build), the region keeps to the cores left, down
// to its own thread alone. A helper that cannot run at once would hold up
// the item it took and the region with it.
//
// The threads are started here and nowhere else, once, and kept: between
// regions they sleep (they never spin, which would take a core from the
// other processes of a batch or from the busy threads of the process). The
// thread that starts a region wakes the helpers it needs and takes items
// itself at once; a helper takes items only while some are left, and the
// region ends when every item is done. So a helper that is woken late, as
// on a machine loaded with other processes, finds nothing left and costs
// the region nothing: no thread ever waits for another that has no item.
// (Tests and benchmarks can turn both rules off, helpers_always below: every
// helper woken then runs an item, and the region waits for all of them.)
//
// A fatal stop (or any other exception) inside an item is carried out of the
// parallel region: items after the first failing one (in index order) are
// skipped, every item before it runs, and its exception is raised
// afterwards, as a serial loop over the items would raise it, whatever the
// number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <vector>

namespace vrt {

// The simulator's default: one thread per process unless OMP_NUM_THREADS
// asks for more. It is a batch program, usually run as one process per core
// (a scene and band segment each), where threads of its own would only
// compete with the other processes; a single run takes its threads from
// OMP_NUM_THREADS. Call before the first parallel loop.
//
// OMP_NUM_THREADS is read once, as the OpenMP runtimes read it: a list of
// positive integers separated by commas, blanks allowed around each entry
// and a '+' before its digits ("4", " 4 ", "+4", "4,2"); the first entry is
// the count (there are no nested loops to take the others). A count above
// the range of int is taken as that range's top. Unset or empty, it asks
// for nothing. Any other text ("0", "abc", "4.5", "-3", "4,") asks for
// nothing either and prints a warning naming it on standard error. The
// switch VRT_HELPERS_ALWAYS (below) is read here too.
void use_one_thread_unless_asked();

// The threads a region may use at most: the count set_max_threads last set,
// otherwise the one OMP_NUM_THREADS asks for, otherwise one per core the
// process may run on.
int max_threads();
// Sets that count (a count below 1 is taken as 1).
void set_max_threads(int threads);

// The work of a region whose caller gives no estimate: it pays for every
// thread it can use.
inline constexpr double unknown_work = std::numeric_limits<double>::infinity();

// The work (multiply-adds) each thread of a region must bring for the thread
// to pay, and its setting (for benchmarks and tests; 0 lets every region take
// all the threads it can use).
double work_per_thread();
void set_work_per_thread(double work);

// The threads a region of n items and the given total work runs on: at most
// one per item and per work_per_thread() of work, at most max_threads(), at
// least one; one inside a region. (Fewer run where cores are busy.)
int region_threads(long n, double work);

// Whether a region keeps to the cores that other threads leave free (on by
// default; off for benchmarks and tests that need the threads they ask for).
bool free_cores_only();
void set_free_cores_only(bool on);

// For tests and benchmarks that must run on the threads they ask for,
// whatever else the machine runs: a region then wakes every helper its
// thread count gives, free core or not, and each of them runs one of the
// first items (helper k item k, the calling thread item 0) before the items
// are taken as they come; the region waits for every helper it woke. Off
// by default; the environment variable VRT_HELPERS_ALWAYS=1 turns it on
// for the whole process (read once, at the first region or before; "0" or
// empty keeps it off, any other value warns on standard error and keeps it
// off).
bool helpers_always();
void set_helpers_always(bool on);

// The items run so far by helper threads, off the thread that started
// their region, over the whole process: a test that claims an identity
// across thread counts shows with it that its items did run on other
// threads.
long items_run_by_helpers();

// Runs fn once on every thread of the process that has run items (the
// calling thread and every helper started so far), for releasing the
// per-thread storage of the items; returns when all have run it. Called
// between loops, never from inside an item (that stops the run).
void on_every_thread(void (*fn)());

namespace detail {
// The thread count a text of OMP_NUM_THREADS asks for (see
// use_one_thread_unless_asked): 0 when the text is absent or empty, -1 when
// it is no list of positive integers.
int thread_count_asked(const char* text);

// The helpers of the wanted count that find a core: one per core of the
// process's cores that the runnable threads of the system (the calling one
// among them; -1 when not known, then all) leave free.
int helpers_for(int wanted, int runnable, int cores);

// Runs call(context, i) for i = 0..n-1 on the calling thread and up to
// threads - 1 helpers, each item once, dynamically in increasing i; call
// must not throw, and returns whether it ran the item (false: skipped).
void run_items(long n, int threads, bool (*call)(void*, long), void* context);
}  // namespace detail

// Runs body(i) for i = 0..n-1, dynamically scheduled in increasing i (put the
// most expensive items first) on region_threads(n, work) threads. With
// concurrent false, or on one thread, the items run in order on the calling
// thread.
template <class Body>
void for_each_item(long n, bool concurrent, double work, Body&& body) {
  const int threads = concurrent ? region_threads(n, work) : 1;
  if (threads <= 1) {
    // A serial loop raises the first failing item's exception and runs none
    // after it.
    for (long i = 0; i < n; ++i) body(i);
    return;
  }
  struct Region {
    Body& body;
    std::vector<std::exception_ptr> failure;
    std::atomic<long> first_failure{std::numeric_limits<long>::max()};
  } region{body, std::vector<std::exception_ptr>(static_cast<std::size_t>(n))};
  auto call = [](void* context, long i) {
    Region& r = *static_cast<Region*>(context);
    if (i > r.first_failure.load(std::memory_order_relaxed)) return false;
    try {
      r.body(i);
    } catch (...) {
      r.failure[static_cast<std::size_t>(i)] = std::current_exception();
      long seen = r.first_failure.load();
      while (i < seen && !r.first_failure.compare_exchange_weak(seen, i)) {
      }
    }
    return true;
  };
  detail::run_items(n, threads, call, &region);
  const long f = region.first_failure.load();
  if (f != std::numeric_limits<long>::max())
    std::rethrow_exception(region.failure[static_cast<std::size_t>(f)]);
}

// The same for a region whose caller gives no estimate of its work.
template <class Body>
void for_each_item(long n, bool concurrent, Body&& body) {
  for_each_item(n, concurrent, unknown_work, body);
}

}  // namespace vrt
