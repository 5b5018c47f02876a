// The shared array type, the fatal stop, the records and the formatting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/records.hpp"
#include "foundation/slot_array.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"
#include "foundation/text_table.hpp"
#include "foundation/timing.hpp"

using namespace vrt;

TEST(FArray, ColumnMajorWithLowerBounds) {
  FArray<double, 3> a("dml0a");
  a.allocate(Dim(0, 4), Dim(1, 3), Dim(0, 2));
  EXPECT_EQ(a.lbound(1), 0);
  EXPECT_EQ(a.ubound(1), 4);
  EXPECT_EQ(a.extent(2), 3);
  EXPECT_EQ(a.size(), 5u * 3u * 3u);
  // The first index runs fastest.
  EXPECT_EQ(a.linear_index(0, 1, 0), 0);
  EXPECT_EQ(a.linear_index(1, 1, 0), 1);
  EXPECT_EQ(a.linear_index(0, 2, 0), 5);
  EXPECT_EQ(a.linear_index(0, 1, 1), 15);
  EXPECT_EQ(a.linear_index(4, 3, 2), 44);
  a(3, 2, 1) = 7.5;
  EXPECT_EQ(a.data()[a.linear_index(3, 2, 1)], 7.5);
}

TEST(FArray, ValueInitialisedRecords) {
  FArray<Matrix44, 2> m("pma");
  m.allocate(Dim(2), Dim(0, 1));
  for (const auto& x : m)
    for (double v : x.a) EXPECT_EQ(v, 0.0);
  FArray<Array4, 1> s("lspa");
  s.allocate(Dim(3));
  for (const auto& x : s)
    for (double v : x.s) EXPECT_EQ(v, 0.0);
  FArray<Pixel, 1> p("alyr");
  p.allocate(Dim(2));
  EXPECT_EQ(p(1).nsub, 0);
  EXPECT_EQ(p(2).tau_bottom, 0.0);
}

TEST(FArray, EmptyRangeGivesZeroSize) {
  FArray<double, 2> a("empty");
  a.allocate(Dim(1, 0), Dim(5));
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.extent(1), 0);
}

TEST(FArray, AllocationMessagesNameTheArray) {
  FArray<double, 1> a("ftrunc");
  a.allocate(Dim(3));
  EXPECT_FATAL(a.allocate(Dim(3)), "Attempting to allocate already allocated variable 'ftrunc'");
  a.deallocate();
  EXPECT_FALSE(a.allocated());
  EXPECT_FATAL(a.deallocate(), "Attempt to DEALLOCATE unallocated 'ftrunc'");

  FArray<double, 4> huge("pmox");
  const long big = 1L << 20;
  EXPECT_FATAL(huge.allocate(Dim(big), Dim(big), Dim(big), Dim(big)),
               "Integer overflow when calculating the amount of memory to allocate ('pmox')");
  FArray<double, 1> extent_overflow("coef1");
  EXPECT_FATAL(extent_overflow.allocate(Dim(std::numeric_limits<long>::min(), 5)),
               "Integer overflow when calculating the amount of memory to allocate ('coef1')");
  FArray<double, 2> too_much("fullbetal");
  // 2^57 bytes: representable, but no machine has that much memory.
  EXPECT_FATAL(too_much.allocate(Dim(1L << 27), Dim(1L << 27)),
               "Allocation would exceed memory limit ('fullbetal')");
  EXPECT_FALSE(too_much.allocated());
}

// A release that keeps the memory is a release like any other (the array
// no longer exists, a second release stops), and the next creation that
// fits reuses the memory cleared: every element reads zero again.
TEST(FArray, ReleaseKeepingStorageReusesItCleared) {
  FArray<double, 2> a("lspa");
  a.allocate(Dim(4), Dim(0, 5));
  a.fill(3.5);
  const double* first = a.data();
  a.deallocate_keep_storage();
  EXPECT_FALSE(a.allocated());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FATAL(a.deallocate_keep_storage(), "Attempt to DEALLOCATE unallocated 'lspa'");
  EXPECT_FATAL(a.deallocate(), "Attempt to DEALLOCATE unallocated 'lspa'");
  struct Case {
    long n1, n2;
    bool same_memory;
  };
  for (const Case c : {Case{4, 5, true}, Case{2, 3, true}, Case{9, 9, false}}) {
    a.allocate(Dim(c.n1), Dim(0, c.n2));
    EXPECT_EQ(a.size(), static_cast<std::size_t>(c.n1 * (c.n2 + 1)));
    // Kept storage that holds the elements is reused; a larger array takes
    // new storage, which the allocator may place where the old one was.
    if (c.same_memory) EXPECT_EQ(a.data(), first) << c.n1 << " x " << c.n2;
    for (double v : a) EXPECT_EQ(v, 0.0);
    a.fill(-1.0);
    a.deallocate_keep_storage();
  }
  // Elements whose value-initialised form is not all zero bits are
  // initialised again too.
  struct Marked {
    double v = -1.0;
  };
  FArray<Marked, 1> p("marked");
  p.allocate(Dim(3));
  EXPECT_EQ(p(3).v, -1.0);
  p(2).v = 7.0;
  p.deallocate_keep_storage();
  p.allocate(Dim(2));
  EXPECT_EQ(p(2).v, -1.0);
}

// An array created written whole is not cleared: on reused and on new
// memory it holds what the memory held, and under the test hook every one
// of its elements is a NaN (so an element its creator misses shows). A
// plain creation on the same memory afterwards reads zero everywhere. The
// hook is on from the start in the index-checked build, off otherwise.
TEST(FArray, WrittenWholeCreationIsUnclearedAndPoisonedUnderTheHook) {
#ifdef VRT_BOUNDS_CHECK
  EXPECT_TRUE(poison_uncleared_storage());
#else
  EXPECT_FALSE(poison_uncleared_storage());
#endif
  const vrt::test::PoisonSetting off(false);
  FArray<double, 2> a("pmax");
  a.allocate(Dim(4), Dim(0, 5));
  a.fill(3.5);
  const double* first = a.data();
  a.deallocate_keep_storage();
  a.allocate_written_whole(Dim(3), Dim(0, 5));
  ASSERT_EQ(a.data(), first);
  for (double v : a) EXPECT_EQ(v, 3.5);  // left as the memory held it
  a.deallocate_keep_storage();
  {
    const vrt::test::PoisonSetting on(true);
    struct Case {
      long n1, n2;
      bool same_memory;
    };
    for (const Case c : {Case{4, 5, true}, Case{2, 1, true}, Case{30, 40, false}}) {
      a.allocate_written_whole(Dim(c.n1), Dim(0, c.n2));
      // Storage that holds the elements is reused; a larger array takes
      // new storage, which the allocator may place where the old one was.
      if (c.same_memory) EXPECT_EQ(a.data(), first) << c.n1 << " x " << c.n2;
      EXPECT_EQ(a.size(), static_cast<std::size_t>(c.n1 * (c.n2 + 1)));
      for (double v : a) EXPECT_TRUE(std::isnan(v)) << c.n1 << " x " << c.n2;
      a.deallocate_keep_storage();
    }
    // Cleared creations are not touched by the hook.
    a.allocate(Dim(30), Dim(0, 40));
    for (double v : a) EXPECT_EQ(v, 0.0);
    a.deallocate();
    SlotArray<Matrix44, 3> z("spma");
    z.allocate_slots_written_whole({2, 5}, Dim(3), Dim(1, 6), Dim(0, 1));
    for (int i = 1; i <= 3; ++i)
      for (int k : {2, 5})
        for (int m = 0; m <= 1; ++m) EXPECT_TRUE(std::isnan(z(i, k, m)(4, 4)));
  }
  a.allocate_written_whole(Dim(2), Dim(0, 2));
  a.fill(1.0);
  a.deallocate_keep_storage();
  a.allocate(Dim(2), Dim(0, 2));
  for (double v : a) EXPECT_EQ(v, 0.0);
}

// Arrays created uncleared and cleared together: every element of each is
// zero afterwards, whatever the sizes against the pieces the clearing is cut
// into (one element, just under, at and just over a whole number of MB) and
// on one thread or several; an array left out keeps what it held.
TEST(FArray, ArraysClearedTogetherAreZeroEverywhereAndOthersUntouched) {
  const vrt::test::PoisonSetting on(true);
  constexpr long mb = 1L << 20;
  const long sizes[] = {1, mb / 32 - 1, mb / 32, mb / 32 + 1, 3 * mb / 32 + 5};  // of Array4
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    const vrt::test::ThreadSetting setting(threads, 0.0);
    std::vector<std::unique_ptr<FArray<Array4, 3>>> arrays;
    std::vector<FArray<Array4, 3>*> cleared;
    for (long n : sizes) {
      arrays.push_back(std::make_unique<FArray<Array4, 3>>("lspmna"));
      arrays.back()->allocate_written_whole(Dim(n), Dim(2, 2), Dim(0, 0));
      cleared.push_back(arrays.back().get());
    }
    FArray<Array4, 3> left_out("sourcefa");
    left_out.allocate_written_whole(Dim(mb / 32 + 3), Dim(1), Dim(0, 0));
    clear_together(cleared);
    vrt::test::expect_helpers_ran(setting, threads, "clearing together");
    for (std::size_t a = 0; a < arrays.size(); ++a) {
      const Array4* p = arrays[a]->data();
      std::size_t nonzero = 0;
      for (std::size_t e = 0; e < arrays[a]->size(); ++e)
        for (double v : p[e].s) nonzero += v != 0.0 || std::signbit(v);
      EXPECT_EQ(nonzero, 0u) << "array " << a << " of " << arrays[a]->size() << " elements";
    }
    std::size_t poisoned = 0;
    for (std::size_t e = 0; e < left_out.size(); ++e)
      for (double v : left_out.data()[e].s) poisoned += std::isnan(v);
    EXPECT_EQ(poisoned, 4 * left_out.size());
  }
}

// An array over slots stores the listed slots, is indexed by the slot of
// the whole range, and stops on a slot it does not store, in every build.
TEST(SlotArray, StoresTheListedSlotsAndStopsOnAnyOther) {
  SlotArray<double, 3> a("spma");
  a.allocate_slots({2, 5}, Dim(3), Dim(1, 6), Dim(0, 1));
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.slots(), (std::vector<int>{2, 5}));
  EXPECT_EQ(a.lbound(2), 1);
  EXPECT_EQ(a.ubound(2), 6);
  EXPECT_EQ(a.extent(2), 6);
  EXPECT_EQ(a.extent(1), 3);
  EXPECT_EQ(a.ubound(3), 1);
  EXPECT_TRUE(a.stored(5));
  EXPECT_FALSE(a.stored(3));
  for (int m = 0; m <= 1; ++m)
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(a(i, 2, m), 0.0);
      a(i, 2, m) = 10.0 * i + m;
      a(i, 5, m) = -(10.0 * i + m);
    }
  EXPECT_EQ(a(3, 2, 1), 31.0);
  EXPECT_EQ(a(3, 5, 1), -31.0);
  EXPECT_EQ(a(1, 5, 0), -10.0);
  const std::string not_computed = " is used but was not computed (no layer of its medium points to it)";
  EXPECT_FATAL(a(1, 3, 0), "Slot 3 of array 'spma'" + not_computed);
  EXPECT_FATAL(a(1, 1, 1), "Slot 1 of array 'spma'" + not_computed);
  EXPECT_FATAL(a(1, 7, 0), "Index 7 of dimension 2 of array 'spma' outside of bounds 1:6");
  EXPECT_FATAL(a.allocate_slots({1}, Dim(3), Dim(1, 6), Dim(0, 1)),
               "Attempting to allocate already allocated variable 'spma'");
  a.deallocate();
  EXPECT_FATAL(a(1, 2, 0), "Array 'spma' is used but not allocated");
  EXPECT_FATAL(a.deallocate(), "Attempt to DEALLOCATE unallocated 'spma'");
  // The slots must lie in the range, ascending.
  for (const std::vector<int>& bad : {std::vector<int>{3, 2}, {2, 2}, {0}, {7}})
    EXPECT_FATAL(a.allocate_slots(bad, Dim(3), Dim(1, 6), Dim(0, 1)),
                 "Slots of 'spma' are not ascending inside 1:6");
  // Without a list every slot is stored; none at all is a valid store.
  a.allocate(Dim(3), Dim(1, 6), Dim(0, 1));
  EXPECT_EQ(a.slots(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  a(2, 6, 1) = 1.0;
  a.deallocate_keep_storage();
  a.allocate_slots({}, Dim(3), Dim(1, 6), Dim(0, 1));
  EXPECT_FATAL(a(1, 1, 0), "Slot 1 of array 'spma'" + not_computed);
}

#ifdef VRT_BOUNDS_CHECK
TEST(FArray, IndexChecksStopTheRun) {
  FArray<double, 2> a("xja");
  a.allocate(Dim(0, 2), Dim(3));
  EXPECT_FATAL(a(3, 1) = 1.0, "Index 3 of dimension 1 of array 'xja' outside of bounds 0:2");
  EXPECT_FATAL(a(0, 0) = 1.0, "Index 0 of dimension 2 of array 'xja' outside of bounds 1:3");
  FArray<double, 1> b("wta");
  EXPECT_FATAL(b(1) = 1.0, "Array 'wta' is used but not allocated");
}
#endif

TEST(FatalStop, MessageOnStdoutAndExitStatusOne) {
  std::string out = test::captured_stdout([] {
    int status = guarded_main([]() -> int { fatal_stop("CHECK WV_SEG_FLAG INPUT"); });
    EXPECT_EQ(status, 1);
  });
  EXPECT_EQ(out, "CHECK WV_SEG_FLAG INPUT\n");
  // Any other exception, memory exhausted among them, ends the same way.
  out = test::captured_stdout([] {
    EXPECT_EQ(guarded_main([]() -> int { throw std::bad_alloc(); }), 1);
  });
  EXPECT_EQ(out, "STOPPED BY AN UNEXPECTED ERROR: std::bad_alloc\n");
  EXPECT_EQ(guarded_main([] { return 0; }), 0);
  EXPECT_EXIT(std::exit(guarded_main([]() -> int { fatal_stop("Root not bracketed"); })),
              ::testing::ExitedWithCode(1), "");
}

TEST(Records, Matrix44ColumnByColumn) {
  Matrix44 m;
  m(3, 1) = 31.0;
  m(1, 2) = 12.0;
  m(4, 4) = 44.0;
  EXPECT_EQ(m.a[2], 31.0);
  EXPECT_EQ(m.a[4], 12.0);
  EXPECT_EQ(m.a[15], 44.0);
  Array4 v;
  v(1) = 1.0;
  v(2) = 2.0;
  const Array4 r = m * v;
  EXPECT_EQ(r(1), 24.0);
  EXPECT_EQ(r(3), 31.0);
  const Matrix44 p = Matrix44::identity() * m;
  for (int k = 0; k < 16; ++k) EXPECT_EQ(p.a[k], m.a[k]);
  EXPECT_EQ(transpose(m)(2, 1), 12.0);
}

TEST(Records, RecordTableLayoutAndRowCodes) {
  RecordTable t(3, 1);
  t(1, 1) = -1000.0;
  t(2, 1) = 1.9;
  t(3, 1) = -99.5;
  t(2, 3) = 0.9;
  EXPECT_EQ(t.data()[2 * 3 + 1], 0.9);  // row 2, column 3 is value (3-1)*NREC + 2
  EXPECT_EQ(t.row_code(1), -1000);
  EXPECT_EQ(t.row_code(2), 1);
  EXPECT_EQ(t.row_code(3), -99);
  const struct {
    double value;
  } bad[] = {{std::nan("")}, {INFINITY}, {-INFINITY}, {3e9}, {-3e9}};
  for (const auto& b : bad) {
    t(1, 1) = b.value;
    EXPECT_EQ(test::fatal_message([&] { (void)t.row_code(1); }).rfind("INVALID INTEGER VALUE", 0),
              0u)
        << b.value;
  }
}

TEST(Format, FixedWidthFields) {
  EXPECT_EQ(fmt_i(1, 3), "  1");
  EXPECT_EQ(fmt_i(-42, 5), "  -42");
  EXPECT_EQ(fmt_i(199885, 3), "199885");  // never masked
  EXPECT_EQ(fmt_f(0.5, 10, 3), "     0.500");
  EXPECT_EQ(fmt_f(-12.34567, 10, 3), "   -12.346");
  EXPECT_EQ(fmt_e(1.0012, 12, 4), "  0.1001E+01");
  EXPECT_EQ(fmt_e(-0.00099996, 12, 4), " -0.1000E-02");
  EXPECT_EQ(fmt_e(0.0, 12, 4), "  0.0000E+00");
  EXPECT_EQ(fmt_e(12.6, 12, 4), "  0.1260E+02");
  EXPECT_EQ(free_format(0.25), " 0.25");
}

TEST(Format, SinglePrecisionThresholds) {
  EXPECT_EQ(single(1e-6f), 9.999999974752427e-7);
  EXPECT_EQ(single(0.001f), 0.0010000000474974513);
  EXPECT_EQ(single(1e32f), 1.0000000331813535e32);
}

TEST(Timing, StepLine) {
  StepTimer t;
  const std::string line = t.line("vevoz");
  EXPECT_EQ(line.rfind("vevoz elapsed time =", 0), 0u);
  double seconds = -1.0;
  EXPECT_TRUE(parse_real(line.substr(20), seconds) || std::sscanf(line.c_str() + 20, "%lf", &seconds) == 1);
  EXPECT_GE(seconds, 0.0);
}

// The progress of work in items on a clock the test moves: a line at the
// end of the first item after each progress_interval of work since the
// start or the last line, naming the work, the items done of all and the
// seconds so far; none within the interval; items done on several threads
// at once are all counted.
TEST(Timing, ProgressLinesAtMostEveryIntervalOfWork) {
  std::atomic<double> now{1000.0};
  const test::ProgressClockSetting clock([&] { return now.load(); });
  struct Step {
    double seconds;  // the clock's advance before the item is done
    bool line;       // a line follows it
  };
  const double t = progress_interval;
  const Step steps[] = {{0.4 * t, false}, {0.5 * t, false}, {0.2 * t, true},  // 1.1 t
                        {0.9 * t, false}, {0.1 * t, true},                    // exactly t later
                        {3.0 * t, true},  {0.0, false},     {0.5 * t, false}};
  Progress p("MIE INTEGRALS OF THE TEST PARTICLES", 8, "BANDS");
  int expected_lines = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    now.store(now.load() + steps[i].seconds);
    const std::string out = test::captured_stdout([&] { p.item_done(); });
    if (steps[i].line) {
      ++expected_lines;
      EXPECT_EQ(out, " PROGRESS: MIE INTEGRALS OF THE TEST PARTICLES: " + std::to_string(i + 1) +
                         " OF 8 BANDS DONE AFTER " + std::to_string(std::lround(now.load() - 1000.0)) +
                         " S\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_EQ(p.lines(), expected_lines);

  // Items done on four threads at once, each after a whole interval of
  // work: every one is counted (the line after a last item names them all).
  Progress many("WORK", 65, "ITEMS");
  const std::string out = test::captured_stdout([&] {
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&] {
        for (int i = 0; i < 16; ++i) {
          now.fetch_add(t);
          many.item_done();
        }
      });
    for (std::thread& th : threads) th.join();
    now.fetch_add(t);
    many.item_done();
  });
  EXPECT_GE(many.lines(), 2);
  EXPECT_NE(out.find(": 65 OF 65 ITEMS DONE AFTER "), std::string::npos) << out;
}

// Work in parts: a part that begins within the interval after a line of the
// part before it prints its first line an interval after that line, not an
// interval after its own start, so the lines keep their pace across the
// parts; a part that begins an interval or more after the last line counts
// from its own start (work of less than the interval prints nothing).
TEST(Timing, ProgressLinesKeepTheirPaceAcrossTheWorkThatFollows) {
  double now = 0.0;
  const test::ProgressClockSetting clock([&] { return now; });
  const double t = progress_interval;
  const auto done_after = [&](Progress& p, double seconds) {
    now += seconds;
    return test::captured_stdout([&] { p.item_done(); });
  };
  {
    Progress first("FIRST PARTICLES", 2, "BANDS");
    EXPECT_EQ(done_after(first, 1.0 * t), " PROGRESS: FIRST PARTICLES: 1 OF 2 BANDS DONE AFTER 20 S\n");
    EXPECT_EQ(done_after(first, 0.7 * t), "");
  }
  {
    // Begins 0.7 t after the last line: its first line 0.3 t later.
    Progress second("SECOND PARTICLES", 3, "BANDS");
    EXPECT_EQ(done_after(second, 0.2 * t), "");
    EXPECT_EQ(done_after(second, 0.2 * t), " PROGRESS: SECOND PARTICLES: 2 OF 3 BANDS DONE AFTER 8 S\n");
    EXPECT_EQ(done_after(second, 0.9 * t), "");
    EXPECT_EQ(second.lines(), 1);
  }
  now += 0.2 * t;  // an interval and more after the last line
  Progress third("THIRD PARTICLES", 2, "BANDS");
  EXPECT_EQ(done_after(third, 0.9 * t), "");
  EXPECT_EQ(done_after(third, 0.1 * t), " PROGRESS: THIRD PARTICLES: 2 OF 2 BANDS DONE AFTER 20 S\n");
}

TEST(TextTable, FreeFormatReadsAcrossLines) {
  test::TempDir dir;
  auto p = dir.write("table.txt", "header line\n1.5, 2d0 3\n4\n  \n7 8 9 ignored\n");
  TextTable t(p);
  t.skip_lines(1);
  auto v = t.read_reals(4);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 1.5);
  EXPECT_EQ(v[1], 2.0);
  EXPECT_EQ(v[3], 4.0);
  auto w = t.read_integers(3);  // the blank line is skipped, "ignored" is past the record
  EXPECT_EQ(w[2], 9);
  EXPECT_TRUE(t.at_end());
}

TEST(TextTable, FailuresNameFileAndLine) {
  test::TempDir dir;
  auto p = dir.write("bad.txt", "1 2\n3 x\n");
  {
    TextTable t(p);
    t.read_reals(2);
    EXPECT_FATAL(t.read_reals(2), "ERROR READING " + p.string() + " AT LINE 2: 'x' is not a number");
  }
  {
    TextTable t(p);
    EXPECT_FATAL(t.read_reals(5),
                 "ERROR READING " + p.string() + " AT LINE 2: 'x' is not a number");
  }
  {
    auto q = dir.write("short.txt", "1 2\n");
    TextTable t(q);
    EXPECT_FATAL(t.read_reals(3), "ERROR READING " + q.string() +
                                      " AT LINE 1: unexpected end of file, 1 of 3 values missing");
  }
  EXPECT_FATAL(TextTable(dir.path() / "missing.txt"),
               "CANNOT OPEN FILE " + (dir.path() / "missing.txt").string());
}

// The one-line layout of the data tables: a record stands on one line, so a
// short line stops instead of pulling its missing values from the next
// record (which would shift every later row); extra values are ignored.
// Non-finite tokens are refused in either layout.
TEST(TextTable, OneLineRecordsAndNonFiniteTokens) {
  test::TempDir dir;
  auto p = dir.write("rows.txt", "1 2 3 extra\n4 5\n6 7 8\n");
  {
    TextTable t(p, TextTable::Records::one_per_line);
    const auto v = t.read_reals(3);
    EXPECT_EQ(v[2], 3.0);
    EXPECT_FATAL(t.read_reals(3),
                 "ERROR READING " + p.string() + " AT LINE 2: short line, 2 of 3 values");
  }
  {
    // The default layout keeps records across lines, as before.
    TextTable t(p);
    t.read_reals(3);
    const auto v = t.read_reals(3);
    EXPECT_EQ(v[2], 6.0);
    EXPECT_EQ(t.line_number(), 3);
  }
  struct Case {
    const char* token;
    const char* kind;
  };
  const Case cases[] = {{"nan", "finite number"},      {"NaN", "finite number"},
                        {"inf", "finite number"},      {"-Infinity", "finite number"},
                        {"+nan(7)", "finite number"},  {"1e999", "finite number"},
                        {"-0.5D309", "finite number"}, {"1.0q", "number"},
                        {"0x1p3", "number"},           {"0X1P3", "number"},
                        {"1.5e", "number"},            {"1e+", "number"},
                        {".", "number"},               {"--1", "number"},
                        {"1.5+3", "number"},           {"1.5e3.", "number"}};
  for (const auto& c : cases) {
    auto q = dir.write("bad.txt", std::string("1 ") + c.token + "\n");
    for (auto layout : {TextTable::Records::across_lines, TextTable::Records::one_per_line}) {
      TextTable t(q, layout);
      EXPECT_FATAL(t.read_reals(2), "ERROR READING " + q.string() + " AT LINE 1: '" + c.token +
                                        "' is not a " + c.kind);
    }
    // A reader that splits its lines itself parses with the same check.
    TextTable t(q);
    const std::string line = t.read_line();
    const auto tokens = split_free_format(line);
    EXPECT_EQ(t.finite_real(tokens[0]), 1.0);
    EXPECT_FATAL(t.finite_real(tokens[1]), "ERROR READING " + q.string() + " AT LINE 1: '" +
                                               c.token + "' is not a " + c.kind);
  }
}

// Every table takes exactly the decimal forms of the input file, with the
// double nearest the decimal value: signs, a point with digits on either
// side or on one only, exponents with the letters e, E, d and D; a value
// below the double range reads as a zero of its sign, the smallest
// subnormal and the largest double as themselves. Integers take a sign.
TEST(TextTable, NumbersHaveTheDecimalFormsOfTheInputFile) {
  struct Case {
    const char* token;
    double value;
  };
  const Case cases[] = {{"1.5", 1.5},
                        {"1.5E3", 1500.0},
                        {"1.5e+3", 1500.0},
                        {"1.5D3", 1500.0},
                        {"15d-1", 1.5},
                        {"-.5", -0.5},
                        {"+.5", 0.5},
                        {"1.", 1.0},
                        {"+2", 2.0},
                        {"0.1", 0.1},
                        {"007", 7.0},
                        {"-2.5E-02", -0.025},
                        {"4.9406564584124654D-324", std::numeric_limits<double>::denorm_min()},
                        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
                        {"1e-400", 0.0},
                        {"-1e-400", -0.0}};
  test::TempDir dir;
  std::string text;
  for (const Case& c : cases) text += std::string(c.token) + "\n";
  const auto p = dir.write("forms.txt", text + "+5 -6 007\n");
  TextTable t(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const double v = t.read_real();
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(std::signbit(v), std::signbit(c.value));
    double parsed = 99.0;
    EXPECT_TRUE(parse_real(c.token, parsed));
    EXPECT_EQ(parsed, c.value);
  }
  EXPECT_EQ(t.read_integers(3), (std::vector<long>{5, -6, 7}));
  double untouched = 99.0;
  for (const char* bad : {"0x1p3", "nan", "inf", "1e999", "", "1.5e", " 1"}) {
    EXPECT_FALSE(parse_real(bad, untouched)) << bad;
    EXPECT_EQ(untouched, 99.0) << bad;
  }
  auto q = dir.write("hex_integer.txt", "0x10\n");
  TextTable h(q);
  EXPECT_FATAL(h.read_integer(), "ERROR READING " + q.string() + " AT LINE 1: '0x10' is not a number");
}

// The end test reads ahead over blank lines: a record after them is read
// whole, at its own line number, however often the end is asked for; a
// reader's own vector takes the values of record after record; a token too
// long for the reader's stack buffer parses as a short one, with 'D' as its
// exponent letter.
TEST(TextTable, EndTestReadsAheadAndLongTokensParse) {
  test::TempDir dir;
  const std::string digits(70, '0');
  auto p = dir.write("ahead.txt", "1 2\n\n \t\n3,4\n0." + digits + "25D2 -7d-1\n\n");
  TextTable t(p);
  std::vector<double> v;
  t.read_reals(2, v);
  EXPECT_EQ(v, (std::vector<double>{1.0, 2.0}));
  EXPECT_FALSE(t.at_end());
  EXPECT_FALSE(t.at_end());
  EXPECT_EQ(t.line_number(), 3);
  t.read_reals(2, v);
  EXPECT_EQ(v, (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(t.line_number(), 4);
  EXPECT_FALSE(t.at_end());
  t.read_reals(2, v);
  EXPECT_EQ(v[0], std::strtod(("0." + digits + "25e2").c_str(), nullptr));
  EXPECT_DOUBLE_EQ(v[0], 2.5e-69);
  EXPECT_EQ(v[1], -0.7);
  EXPECT_EQ(t.value_column(1), 2);
  EXPECT_TRUE(t.at_end());
  EXPECT_FATAL(t.read_reals(1), "ERROR READING " + p.string() +
                                    " AT LINE 6: unexpected end of file, 1 of 1 values missing");
}

// A reader that checks what a value means names the line and the column of
// the value: its position on its own line, also in a record continued over
// lines.
TEST(TextTable, ValuesOfARecordKnowTheirLineAndColumn) {
  test::TempDir dir;
  auto p = dir.write("levels.txt", "head\n10 20\n30\n  40,  50 60\n");
  TextTable t(p);
  t.skip_lines(1);
  const auto v = t.read_reals(5);
  const long lines[5] = {2, 2, 3, 4, 4};
  const int columns[5] = {1, 2, 1, 1, 2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.value_line(i), lines[i]) << i;
    EXPECT_EQ(t.value_column(i), columns[i]) << i;
  }
  EXPECT_FATAL(t.fail_value(2, "value 30 is out of order"),
               "ERROR READING " + p.string() + " AT LINE 3, COLUMN 1: value 30 is out of order");
  EXPECT_FATAL(t.fail_value(4, "x"), "ERROR READING " + p.string() + " AT LINE 4, COLUMN 2: x");
  EXPECT_FATAL(t.fail_column(3, "y"), "ERROR READING " + p.string() + " AT LINE 4, COLUMN 3: y");
  EXPECT_FATAL(t.value_line(5), "TEXT TABLE " + p.string() + ": NO VALUE 6 IN THE RECORD LAST READ");
  EXPECT_EQ(v[4], 50.0);
}
