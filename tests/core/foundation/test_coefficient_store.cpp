// The expansion-coefficient store and the untruncated phase-function moments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <numbers>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"
#include "foundation/fatal.hpp"

namespace pmt = phase_matrix_truncation;
using vrt::Dim;

namespace {

class CoefficientStore : public ::testing::Test {
 protected:
  // The store of the test.
  pmt::CoefficientStore store;
};

// A phase function tabulated at n cosines of equally spaced angles 0..180.
struct Tabulated {
  std::vector<double> mu, pf;
};

Tabulated henyey_greenstein(double g, int n) {
  Tabulated t;
  for (int i = 0; i < n; ++i) {
    const double th = std::numbers::pi * i / (n - 1);
    const double m = std::cos(th);
    t.mu.push_back(m);
    t.pf.push_back((1 - g * g) / std::pow(1 + g * g - 2 * g * m, 1.5));
  }
  return t;
}

}  // namespace

TEST_F(CoefficientStore, CreationSizesZeroesAndNamesTheFirstExistingArray) {
  const int counts[3] = {181, 4200, 37};
  store.phmx_coeff_allo(8, 3, counts);
  EXPECT_EQ(store.nummie, 3);
  EXPECT_EQ(store.theta_sng.extent(2), 4200);
  EXPECT_EQ(store.pm_ao_sng.extent(2), 4200);
  EXPECT_EQ(store.betal.lbound(2), 0);
  EXPECT_EQ(store.betal.ubound(2), 8);
  EXPECT_EQ(store.fullbetal.ubound(2), 2000);
  for (double v : store.epsilonl) EXPECT_EQ(v, 0.0);
  for (double v : store.fullbetal) EXPECT_EQ(v, 0.0);
  // A second scene build before the solver has released the store.
  EXPECT_FATAL(store.phmx_coeff_allo(8, 3, counts),
               "Attempting to allocate already allocated variable 'ftrunc'");
  store.phmx_coeff_deallo();
  EXPECT_FALSE(store.allocated());
  EXPECT_FATAL(store.phmx_coeff_deallo(), "Attempt to DEALLOCATE unallocated 'ftrunc'");

  store.phmx_coeff_allo(0, 1, counts);
  EXPECT_EQ(store.betal.extent(2), 1);
  EXPECT_EQ(store.betal(1, 0), 0.0);
}

TEST_F(CoefficientStore, CreationRejectsBadCounts) {
  const int too_many[2] = {10, 4201};
  EXPECT_FATAL(store.phmx_coeff_allo(4, 2, too_many),
               "NSCATANG OF SLOT 2 IS 4201, OUTSIDE 0..4200");
  const int fine[1] = {3};
  EXPECT_FATAL(store.phmx_coeff_allo(4, 0, fine), "NUMBER OF PHASE MATRIX SLOTS 0 IS BELOW 1");
}

TEST_F(CoefficientStore, AssignLoadsTheBlockMatrix) {
  vrt::PhaseMatrixTable t(2);
  t.nscatang(1) = 2;
  t.nscatang(2) = 1;
  const double row1[7] = {0.0, 2.0, 1.9, 1.8, 1.7, -0.1, 0.05};
  const double row2[7] = {30.0, 0.9, 0.9, 0.8, -0.2, 0.1, 0.1};
  for (int c = 1; c <= 7; ++c) {
    t.phmx(1, 1, c) = row1[c - 1];
    t.phmx(1, 2, c) = row2[c - 1];
    t.phmx(2, 1, c) = row2[c - 1];
  }
  const int counts[2] = {2, 1};
  store.phmx_coeff_allo(4, 2, counts);
  store.phmx_assign(t);
  EXPECT_EQ(store.nummieang(1), 2);
  EXPECT_EQ(store.nummieang(2), 1);
  EXPECT_EQ(store.theta_sng(2, 1), 30.0);
  EXPECT_DOUBLE_EQ(store.mu_sng(2, 1), std::cos(std::numbers::pi / 6));
  const vrt::ScatteringElements& m = store.pm_ao_sng(1, 2);
  EXPECT_EQ(m(1, 1), 0.9);
  EXPECT_EQ(m(1, 2), 0.1);
  EXPECT_EQ(m(2, 1), 0.1);
  EXPECT_EQ(m(2, 2), 0.9);
  EXPECT_EQ(m(3, 3), 0.8);
  EXPECT_EQ(m(4, 4), -0.2);
  EXPECT_EQ(m(3, 4), 0.1);
  EXPECT_EQ(m(4, 3), -0.1);
  EXPECT_EQ(m(1, 3), 0.0);
  EXPECT_EQ(m(2, 4), 0.0);
  // Entries beyond a slot's angle count stay at angle 0 (cosine 1).
  EXPECT_EQ(store.mu_sng(2, 2), 1.0);
}

TEST_F(CoefficientStore, AssignValidatesTheTable) {
  vrt::PhaseMatrixTable t(1);
  t.nscatang(1) = 3;
  t.phmx(1, 1, 1) = 0.0;
  t.phmx(1, 2, 1) = 10.0;
  t.phmx(1, 3, 1) = 10.0;
  const int counts[1] = {3};
  EXPECT_FATAL(store.phmx_assign(t), "PHMX_ASSIGN: THE EXPANSION-COEFFICIENT STORE DOES NOT EXIST");
  store.phmx_coeff_allo(2, 1, counts);
  EXPECT_FATAL(store.phmx_assign(t),
               "PHASE MATRIX TABLE OF SLOT 1: SCATTERING ANGLES NOT STRICTLY ASCENDING AT ROW 3");
  t.nscatang(1) = 4;  // more rows than the store was created for
  EXPECT_FATAL(store.phmx_assign(t), "PHMX_ASSIGN: NSCATANG OF SLOT 1 IS 4, OUTSIDE 0..3");
  vrt::PhaseMatrixTable two(2);
  EXPECT_FATAL(store.phmx_assign(two),
               "PHMX_ASSIGN: THE PHASE MATRIX TABLE HAS 2 SLOTS, THE STORE 1");
}

namespace {

// Four slots of 150 to 200 angles (several blocks of rows), the elements
// distinct per slot and row.
vrt::PhaseMatrixTable long_table() {
  vrt::PhaseMatrixTable t(4);
  for (int s = 1; s <= 4; ++s) {
    const int n = 150 + 17 * s;
    t.nscatang(s) = n;
    for (int i = 1; i <= n; ++i) {
      t.phmx(s, i, 1) = 180.0 * (i - 1) / (n - 1) * (1.0 - 1e-3 * s) + 1e-3 * s * 90.0 * (i > 1);
      for (int c = 2; c <= 7; ++c) t.phmx(s, i, c) = std::sin(0.37 * i + 1.3 * s + c);
    }
  }
  return t;
}

std::vector<double> store_values(const pmt::CoefficientStore& store) {
  std::vector<double> v;
  for (double x : store.theta_sng) v.push_back(x);
  for (double x : store.mu_sng) v.push_back(x);
  for (const vrt::ScatteringElements& e : store.pm_ao_sng)
    for (double x : {e.p11, e.p22, e.p33, e.p44, e.p12, e.p34}) v.push_back(x);
  return v;
}

// The store loaded slot by slot in increasing order, as the slot loader
// does it: the values, or the message of the first slot that stops.
std::string load_slot_by_slot(const vrt::PhaseMatrixTable& t, std::vector<double>& values) {
  const int counts[4] = {t.nscatang(1), t.nscatang(2), t.nscatang(3), t.nscatang(4)};
  pmt::CoefficientStore store;
  store.phmx_coeff_allo(4, 4, counts);
  for (int s = 1; s <= 4; ++s) store.nummieang(s) = t.nscatang(s);
  try {
    for (int s = 1; s <= 4; ++s)
      pmt::load_phase_matrix_slot(
          s, t.nscatang(s), [&](int i, int c) { return t.phmx(s, i, c); }, store.theta_sng,
          store.mu_sng, store.pm_ao_sng);
  } catch (const vrt::FatalStop& e) {
    return e.what();
  }
  values = store_values(store);
  return "";
}

}  // namespace

// The rows of the table in blocks as items on any number of threads load
// the values of the slot-by-slot load, and stop with its first message:
// slot by slot, within a slot the angles before the cosines, the first row
// first, a range before an order at the same row, across the blocks.
TEST_F(CoefficientStore, AssignInBlocksOfRowsGivesTheSlotBySlotLoad) {
  struct Case {
    const char* what;
    std::function<void(vrt::PhaseMatrixTable&)> edit;
  };
  const Case cases[] = {
      {"a sound table", [](vrt::PhaseMatrixTable&) {}},
      {"slot 3 repeats an angle early, slot 2 late",
       [](vrt::PhaseMatrixTable& t) {
         t.phmx(3, 11, 1) = t.phmx(3, 10, 1);
         t.phmx(2, 160, 1) = t.phmx(2, 159, 1);
       }},
      {"within a slot the late angle before the early cosine",
       [](vrt::PhaseMatrixTable& t) {
         t.phmx(2, 1, 1) = 0.0;
         t.phmx(2, 2, 1) = 1e-8;
         t.phmx(2, 180, 1) = 200.0;
       }},
      {"two failing angles: the first row; a range before an order",
       [](vrt::PhaseMatrixTable& t) {
         t.phmx(1, 130, 1) = t.phmx(1, 120, 1);
         t.phmx(1, 70, 1) = std::numeric_limits<double>::quiet_NaN();
       }},
      {"a shared cosine across two blocks of rows",
       [](vrt::PhaseMatrixTable& t) {
         t.phmx(4, 64, 1) = 180.0 - 1e-7;
         t.phmx(4, 65, 1) = 180.0 - 0.5e-7;
         for (int i = 66; i <= t.nscatang(4); ++i) t.phmx(4, i, 1) = 180.0 - 0.4e-7 + 1e-10 * i;
         t.nscatang(4) = 66;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::PhaseMatrixTable t = long_table();
    c.edit(t);
    std::vector<double> want;
    const std::string stop = load_slot_by_slot(t, want);
    if (std::string(c.what) == "a sound table") {
      ASSERT_EQ(stop, "");
    } else {
      ASSERT_NE(stop, "");
    }
    for (int threads : {1, 4}) {
      const vrt::test::ThreadSetting setting(threads, 0.0);
      const int counts[4] = {t.nscatang(1), t.nscatang(2), t.nscatang(3), t.nscatang(4)};
      store = pmt::CoefficientStore{};
      store.phmx_coeff_allo(4, 4, counts);
      if (stop.empty()) {
        store.phmx_assign(t);
        const std::vector<double> got = store_values(store);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
            << threads << " threads";
      } else {
        EXPECT_FATAL(store.phmx_assign(t), stop) << threads << " threads";
      }
      vrt::test::expect_helpers_ran(setting, threads, std::string("row-block load, ") + c.what);
    }
  }
}

TEST(FullbetalMono, HenyeyGreensteinMomentsAreGToTheL) {
  // chi_l = g^l for the Henyey-Greenstein function; the trapezoid rule in mu on
  // 20001 angles limits the agreement, most at the low orders of a peaked function.
  const double g = 0.7;
  Tabulated t = henyey_greenstein(g, 20001);
  std::vector<double> chi(41);
  int numord = 0;
  pmt::fullbetal_mono(static_cast<int>(t.mu.size()), t.mu.data(), t.pf.data(), numord, 40, chi.data());
  EXPECT_EQ(numord, 40);
  EXPECT_EQ(chi[0], 1.0);
  for (int l = 1; l < 40; ++l) EXPECT_NEAR(chi[l], std::pow(g, l), 2e-5) << l;
  EXPECT_EQ(chi[40], 0.0);

  // Reversed order of the points gives the same moments.
  std::vector<double> rmu(t.mu.rbegin(), t.mu.rend()), rpf(t.pf.rbegin(), t.pf.rend());
  std::vector<double> rchi(41);
  int rnumord = 0;
  pmt::fullbetal_mono(static_cast<int>(rmu.size()), rmu.data(), rpf.data(), rnumord, 40, rchi.data());
  EXPECT_EQ(rnumord, numord);
  for (int l = 0; l <= 40; ++l) EXPECT_NEAR(rchi[l], chi[l], 1e-13) << l;
}

TEST(FullbetalMono, RayleighSecondMomentAndTermination) {
  // Rayleigh with depolarisation rho: P11 = 0.75 D (1 + mu^2) + 1 - D, whose
  // Legendre moments are chi_0 = 1, chi_2 = D/10 and zero beyond.
  const double rho = 0.029;
  const double d = (1 - rho) / (1 + rho / 2);
  std::vector<double> mu, pf;
  for (int i = 0; i <= 1800; ++i) {
    const double m = std::cos(std::numbers::pi * i / 1800);
    mu.push_back(m);
    pf.push_back(0.75 * d * (1 + m * m) + 1 - d);
  }
  std::vector<double> chi(11, -1.0);
  int numord = 0;
  pmt::fullbetal_mono(1801, mu.data(), pf.data(), numord, 10, chi.data());
  EXPECT_NEAR(chi[1], 0.0, 1e-12);
  EXPECT_NEAR(chi[2], d / 10, 1e-6);
  // The order-3 moment is zero, so the loop ends there: NUMORD = 4, chi(4) = 0.
  EXPECT_EQ(numord, 4);
  EXPECT_EQ(chi[4], 0.0);
  EXPECT_EQ(chi[5], 0.0);

  // LMAX = 2: orders 0 and 1 only.
  std::vector<double> c2(3, -1.0);
  pmt::fullbetal_mono(1801, mu.data(), pf.data(), numord, 2, c2.data());
  EXPECT_EQ(numord, 2);
  EXPECT_EQ(c2[2], 0.0);
  EXPECT_EQ(c2[0], 1.0);
}

TEST(FullbetalMono, NeverFallingMomentsStopAtLmaxMinusOne) {
  Tabulated t = henyey_greenstein(0.9, 2001);
  std::vector<double> chi(6, -1.0);
  int numord = 0;
  pmt::fullbetal_mono(2001, t.mu.data(), t.pf.data(), numord, 5, chi.data());
  EXPECT_EQ(numord, 5);
  EXPECT_GT(chi[4], 0.5);
  EXPECT_EQ(chi[5], 0.0);
}

TEST(FullbetalMono, RejectsArgumentsOutsideItsArrays) {
  const double mu[2] = {1.0, -1.0}, pf[2] = {1.0, 1.0};
  double chi[3];
  int numord = 0;
  EXPECT_FATAL(pmt::fullbetal_mono(1, mu, pf, numord, 2, chi),
               "FULLBETAL_MONO: 1 POINTS, AT LEAST 2 NEEDED");
  EXPECT_FATAL(pmt::fullbetal_mono(2, mu, pf, numord, 1, chi), "FULLBETAL_MONO: LMAX 1 IS BELOW 2");
  const double zero[2] = {0.0, 0.0};
  EXPECT_FATAL(pmt::fullbetal_mono(2, mu, zero, numord, 2, chi),
               "FULLBETAL_MONO: THE PHASE FUNCTION INTEGRATES TO 0.000000");
}
