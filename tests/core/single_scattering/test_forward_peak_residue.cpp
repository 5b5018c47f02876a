// The phase function of the forward peak removed by the truncation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <numbers>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

namespace pmt = phase_matrix_truncation;

namespace {

class ForwardPeakResidue : public ::testing::Test {
 protected:
  void SetUp() override { rtutility::reset(); }
  void TearDown() override { rtutility::reset(); }
  // The expansion coefficients of the test.
  pmt::CoefficientStore store;
};

// Truncated expansion S = sum of beta_l P_l with the Legendre polynomials in
// closed form, and a removed peak R; both of degree 3, so that the table
// P11 = (1 - f) S + f R is reproduced by the interpolation.
constexpr double beta[4] = {1.0, 0.6, 0.3, 0.1};
double truncated(double c) {
  const double p2 = 0.5 * (3.0 * c * c - 1.0);
  const double p3 = 0.5 * (5.0 * c * c * c - 3.0 * c);
  return beta[0] + beta[1] * c + beta[2] * p2 + beta[3] * p3;
}
double peak(double c) { return 2.0 + 1.5 * c + 0.7 * c * c * c; }

// Two slots: slot 1 with the constructed table (f = 0.2) on an irregular
// grid, slot 2 with no tabulated angle and the given fraction.
void load(pmt::CoefficientStore& store, double f2) {
  const double f = 0.2;
  std::vector<double> angles;
  for (int i = 0; i < 40; ++i) angles.push_back(0.125 * i);
  for (int i = 0; i <= 175; ++i) angles.push_back(5.0 + i);
  vrt::PhaseMatrixTable t(2);
  const int n = static_cast<int>(angles.size());
  t.nscatang(1) = n;
  t.nscatang(2) = 0;
  for (int i = 1; i <= n; ++i) {
    const double c = std::cos(angles[i - 1] * std::numbers::pi / 180.0);
    t.phmx(1, i, 1) = angles[i - 1];
    t.phmx(1, i, 2) = (1.0 - f) * truncated(c) + f * peak(c);
  }
  const int counts[2] = {n, 0};
  store.phmx_coeff_allo(3, 2, counts);
  for (int l = 0; l <= 3; ++l) store.betal(1, l) = beta[l];
  store.ftrunc(1) = f;
  store.ftrunc(2) = f2;
  store.phmx_assign(t);
  rtutility::maxlord = 3;
}

}  // namespace

// The residue recovers the removed peak at the tabulated cosines, as the
// solver's start-up evaluates it, and between them.
TEST_F(ForwardPeakResidue, RecoversTheRemovedPeak) {
  load(store, 0.0);
  for (int k = 1; k <= store.nummieang(1); ++k) {
    const double c = store.mu_sng(1, k);
    EXPECT_NEAR(vrt::phase_function_residue(store, 1, c), peak(c), 1e-12) << k;
  }
  for (double c : {-0.93, -0.2, 0.31, 0.77, 0.9993}) {
    EXPECT_NEAR(vrt::phase_function_residue(store, 1, c), peak(c), 1e-12) << c;
  }
}

// A fraction below 1e-6 (a pure Rayleigh slot has 0) gives 0 without
// reading the table: slot 2 has none, and would stop the run otherwise.
TEST_F(ForwardPeakResidue, NoPeakGivesZeroWithoutTheTable) {
  for (double f : {0.0, 9.9e-7}) {
    store = pmt::CoefficientStore{};
    load(store, f);
    EXPECT_EQ(vrt::phase_function_residue(store, 2, 0.4), 0.0) << f;
  }
  store = pmt::CoefficientStore{};
  load(store, 1.5e-6);
  vrt::test::captured_stdout([&] {
    EXPECT_FATAL(vrt::phase_function_residue(store, 2, 0.4), "UVIP3P: INSUFFICIENT DATA POINTS");
  });
}

// The solver's start-up fills the residue table at every tabulated angle of
// every slot with at least one angle (slot 2 has none and is skipped, so its
// missing table stops nothing even with a peak fraction); the table is the
// store's, created and released with it.
TEST_F(ForwardPeakResidue, StartUpFillsTheTableAtTheTabulatedAngles) {
  load(store, 0.3);
  ASSERT_TRUE(store.phf_residue.allocated());
  EXPECT_EQ(store.phf_residue.extent(1), 2);
  EXPECT_EQ(store.phf_residue.extent(2), store.nummieang(1));
  vrt::dble_scat_init(store);
  for (int k = 1; k <= store.nummieang(1); ++k)
    EXPECT_NEAR(store.phf_residue(1, k), peak(store.mu_sng(1, k)), 1e-12) << k;
  store.phmx_coeff_deallo();
  EXPECT_FALSE(store.phf_residue.allocated());
}

namespace {

// Six slots of the constructed kind with their own fractions and grids;
// slot one_angle, if any, holds a single angle with a peak fraction.
void load_slots(pmt::CoefficientStore& store, int one_angle) {
  constexpr int nslot = 6;
  vrt::PhaseMatrixTable t(nslot);
  std::vector<int> counts(nslot);
  for (int s = 1; s <= nslot; ++s) {
    const double f = 0.05 * s;
    std::vector<double> angles;
    if (s == one_angle) {
      angles.push_back(0.0);
    } else {
      for (int i = 0; i < 10 * s; ++i) angles.push_back(0.5 * i / s);
      for (int i = 0; i <= 170; ++i) angles.push_back(5.0 + i + 0.01 * s);
    }
    const int n = static_cast<int>(angles.size());
    t.nscatang(s) = n;
    counts[s - 1] = n;
    for (int i = 1; i <= n; ++i) {
      const double c = std::cos(angles[i - 1] * std::numbers::pi / 180.0);
      t.phmx(s, i, 1) = angles[i - 1];
      t.phmx(s, i, 2) = (1.0 - f) * truncated(c) + f * peak(c) * (1.0 + 0.1 * s * c);
    }
  }
  store.phmx_coeff_allo(3, nslot, counts.data());
  for (int s = 1; s <= nslot; ++s) {
    for (int l = 0; l <= 3; ++l) store.betal(s, l) = beta[l];
    store.ftrunc(s) = 0.05 * s;
  }
  store.phmx_assign(t);
  rtutility::maxlord = 3;
}

std::vector<double> residue_table(const pmt::CoefficientStore& store) {
  std::vector<double> v;
  for (double x : store.phf_residue) v.push_back(x);
  return v;
}

}  // namespace

// The slots of the start-up's residue table as items on several threads
// give the bits of one thread; a slot of one angle that needs the table
// stops the run with the interpolation's report once, after the slots
// before it.
TEST_F(ForwardPeakResidue, SlotsOnSeveralThreadsGiveTheBitsOfOneThread) {
  for (int one_angle : {0, 4}) {
    SCOPED_TRACE(one_angle);
    std::vector<double> one;
    std::string report_one;
    for (int threads : {1, 2, 4}) {
      store = pmt::CoefficientStore{};
      load_slots(store, one_angle);
      // Cleared, so that what the slots before a stop fill is seen.
      for (double& x : store.phf_residue) x = -1.0;
      const vrt::test::ThreadSetting setting(threads, 0.0);
      std::string report;
      if (one_angle == 0) {
        vrt::dble_scat_init(store);
      } else {
        report = vrt::test::captured_stdout(
            [&] { EXPECT_FATAL(vrt::dble_scat_init(store), "UVIP3P: INSUFFICIENT DATA POINTS"); });
        EXPECT_FALSE(report.empty());
      }
      vrt::test::expect_helpers_ran(setting, threads, "residue table's slots");
      const std::vector<double> got = residue_table(store);
      if (threads == 1) {
        one = got;
        report_one = report;
        continue;
      }
      EXPECT_EQ(report, report_one) << threads << " threads";
      // Every slot before the stop (or every slot) as on one thread.
      const int filled = one_angle == 0 ? 6 : one_angle - 1;
      for (int s = 1; s <= filled; ++s)
        for (int k = 1; k <= store.nummieang(s); ++k) {
          const std::size_t at = static_cast<std::size_t>((k - 1) * 6 + (s - 1));
          EXPECT_EQ(std::memcmp(&got[at], &one[at], sizeof(double)), 0)
              << threads << " threads, slot " << s << " angle " << k;
        }
    }
    if (one_angle == 0) {
      // The residue of the constructed tables: their peak, within rounding.
      for (int s = 1; s <= 6; ++s)
        EXPECT_NEAR(store.phf_residue(s, 3),
                    peak(store.mu_sng(s, 3)) * (1.0 + 0.1 * s * store.mu_sng(s, 3)), 1e-9)
            << s;
    }
  }
}
