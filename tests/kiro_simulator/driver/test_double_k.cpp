// Double-k law: exact at the k points, exact on power-law and exponential
// data, the fall-backs to a step or exponential law, k points in any order,
// and finite values for any k-point set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "driver/double_k.hpp"
#include "test_support.hpp"

namespace {

class DoubleK : public ::testing::Test {
 protected:
  // A fresh fit for every test.
  vrt::driver::DoubleKFit zp;

  void load(const std::vector<double>& tau, const std::vector<double>& values) {
    for (std::size_t s = 0; s < tau.size(); ++s) {
      zp.dk[s] = tau[s];
      zp.ims[s] = values[s];
    }
  }
  void fit(const std::vector<double>& tau, const std::vector<double>& values, double upper) {
    load(tau, values);
    zp.zaveduvpara_evaluation(static_cast<int>(tau.size()), upper);
  }
  double eval(int nk, double tau) const { return zp.zaveduvfunc_evaluation(nk, tau); }
};

double power_law(double tau, double a0, double b0) { return 5.0 / std::pow(tau + a0, b0); }

// Power-law data at the band loop's target offsets: the fit recovers the
// offset and exponent, and the law reproduces the data between k points 1
// and 3 to the accuracy of the offset search, exactly at the k points, and
// above k point 3 follows the exponential segments through the data.
TEST_F(DoubleK, PowerLawDataReproduced) {
  const std::vector<double> dk = {0.02, 0.12, 0.52, 1.02, 3.02};
  struct Case {
    double a0, b0;
  };
  for (const Case c : {Case{0.3, 1.5}, Case{0.05, 1.5}, Case{0.8, 0.7}}) {
    SCOPED_TRACE(c.a0);
    std::vector<double> v;
    for (double t : dk) v.push_back(power_law(t, c.a0, c.b0));
    fit(dk, v, 3.5);
    ASSERT_TRUE(zp.zaveduv_flag);
    EXPECT_NEAR(zp.alphafac, c.a0, 2e-4 * (1.0 + c.a0));
    EXPECT_NEAR(zp.betafac, c.b0, 2e-4 * c.b0);
    for (int s = 0; s < 5; ++s) EXPECT_NEAR(eval(5, dk[s]), v[s], 1e-12 * v[s]) << "k point " << s;
    for (double t = dk[0]; t <= dk[2]; t += 0.01)
      EXPECT_NEAR(eval(5, t), power_law(t, c.a0, c.b0), 1e-4 * power_law(t, c.a0, c.b0)) << t;
    // Above k point 3: the exponential through the neighbouring data.
    const double t = 2.0;
    const double rate = std::log(v[3] / v[4]) / (dk[4] - dk[3]);
    EXPECT_NEAR(eval(5, t), v[3] * std::exp(-(t - dk[3]) * rate), 1e-13);
  }
  // The published case to six digits.
  std::vector<double> v;
  for (double t : dk) v.push_back(power_law(t, 0.3, 1.5));
  fit(dk, v, 3.02);
  EXPECT_NEAR(zp.alphafac, 0.299988, 1e-6);
  EXPECT_NEAR(zp.betafac, 1.49995, 1e-5);
}

// Exponential data with a different rate on every segment: the power law is
// refused, and every window point gets the exponential through its segment
// (above the last point, the extension of the last segment from k point
// nk-1; below the first, the first segment).
TEST_F(DoubleK, PiecewiseExponentialDataReproduced) {
  const double taumin = 0.03;
  const std::vector<double> off = {0, 0.1, 0.5, 1, 3, 5, 10};
  // Equal rates on the first two segments: an exponential is the power law
  // of infinite offset, so no offset in [0, 1] fits.
  const std::vector<double> rates = {1.4, 1.4, 0.9, 0.6, 0.3, 0.1};
  for (int nk : {3, 5, 7}) {
    SCOPED_TRACE(nk);
    std::vector<double> dk, v;
    double value = -2.5;  // a negative quantity keeps its sign
    for (int s = 0; s < nk; ++s) {
      dk.push_back(taumin + off[static_cast<std::size_t>(s)]);
      if (s > 0) value *= std::exp(-rates[static_cast<std::size_t>(s - 1)] * (dk[s] - dk[s - 1]));
      v.push_back(value);
    }
    fit(dk, v, dk.back() + 1.0);
    EXPECT_FALSE(zp.zaveduv_flag);
    auto law = [&](double t) {
      int seg = 0;
      while (seg + 1 < nk - 1 && t >= dk[static_cast<std::size_t>(seg + 1)]) ++seg;
      return v[static_cast<std::size_t>(seg)] *
             std::exp(-rates[static_cast<std::size_t>(seg)] * (t - dk[static_cast<std::size_t>(seg)]));
    };
    for (double t = 0.0; t <= dk.back() + 2.0; t += 0.013)
      EXPECT_NEAR(eval(nk, t), law(t), 1e-13 * std::fabs(law(t)) + 1e-300) << t;
    for (int s = 0; s < nk; ++s) EXPECT_EQ(eval(nk, dk[static_cast<std::size_t>(s)]), v[static_cast<std::size_t>(s)]);
  }
}

// Data that do not allow the power law or any decay: a growing segment
// keeps its lower value (rate 0), a vanishing result among the first three
// makes the whole law a step function, a too steep shape ratio and an
// offset without a sign change on [0, 1] leave the exponential segments.
TEST_F(DoubleK, FallBackLaws) {
  const std::vector<double> dk = {0.1, 0.2, 0.6, 1.1, 3.1};
  {
    // Segment 2 grows.
    const std::vector<double> v = {1.0, 0.5, 0.7, 0.3, 0.1};
    fit(dk, v, 3.1);
    EXPECT_FALSE(zp.zaveduv_flag);
    EXPECT_EQ(zp.expocoeff[1], 0.0);
    EXPECT_EQ(eval(5, 0.4), 0.5);
    EXPECT_NEAR(eval(5, 0.15), 1.0 * std::exp(-(0.05) * std::log(2.0) / 0.1), 1e-14);
  }
  {
    // |ims(1)| below 1e-10: the k point at or below tau, as a step; below
    // k point 1 the first value, above the last the last-but-one.
    const std::vector<double> v = {1e-11, 0.5, 0.2, 0.1, 0.05};
    fit(dk, v, 3.1);
    EXPECT_FALSE(zp.zaveduv_flag);
    for (double c : zp.expocoeff) EXPECT_EQ(c, 0.0);
    struct Probe {
      double tau, value;
    };
    for (const Probe p : {Probe{0.0, 1e-11}, Probe{0.15, 1e-11}, Probe{0.2, 0.5}, Probe{0.5, 0.5},
                          Probe{0.6, 0.2}, Probe{2.0, 0.1}, Probe{3.1, 0.1}, Probe{9.0, 0.1}})
      EXPECT_EQ(eval(5, p.tau), p.value) << p.tau;
  }
  {
    // Shape ratio above 12: a steep first segment, a flat second one.
    const std::vector<double> v = {1.0, 0.1, 0.099, 0.05, 0.01};
    fit(dk, v, 3.1);
    EXPECT_GT(zp.expofac, 12.0);
    EXPECT_FALSE(zp.zaveduv_flag);
  }
  {
    // A power law with an offset of 1.5 has no root of funcalpha in [0, 1]:
    // whatever the bound above 1 (or NaN), the search stays in [0, 1].
    std::vector<double> v;
    for (double t : dk) v.push_back(power_law(t, 1.5, 2.0));
    for (double upper : {1.0, 3.1, 100.0, std::numeric_limits<double>::quiet_NaN()}) {
      fit(dk, v, upper);
      EXPECT_FALSE(zp.zaveduv_flag) << upper;
    }
    // With an offset inside [0, 1] the bound decides: a bound below the
    // root misses it.
    v.clear();
    for (double t : dk) v.push_back(power_law(t, 0.6, 2.0));
    fit(dk, v, 0.5);
    EXPECT_FALSE(zp.zaveduv_flag);
    fit(dk, v, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(zp.zaveduv_flag);
    EXPECT_NEAR(zp.alphafac, 0.6, 1e-3);
  }
}

// Vanishing results further up and repeated optical depths give rate 0
// where the decay is undefined, never an infinite or NaN value.
TEST_F(DoubleK, VanishingAndRepeatedKPoints) {
  {
    const std::vector<double> dk = {0.05, 0.15, 0.55, 1.05, 3.05};
    const std::vector<double> v = {1.0, 0.5, 0.2, 0.0, 0.0};
    fit(dk, v, 3.05);
    EXPECT_NEAR(zp.expocoeff[0], std::log(2.0) / 0.1, 1e-12);
    EXPECT_NEAR(zp.expocoeff[1], std::log(2.5) / 0.4, 1e-12);
    EXPECT_EQ(zp.expocoeff[2], 0.0);
    EXPECT_EQ(zp.expocoeff[3], 0.0);
    EXPECT_EQ(eval(5, 0.55), 0.2);
    EXPECT_EQ(eval(5, 0.8), 0.2);
    for (double t : {1.05, 2.0, 3.05, 10.0}) EXPECT_EQ(eval(5, t), 0.0) << t;
  }
  {
    // k points 2 and 3 at the same optical depth with different values.
    const std::vector<double> dk = {0.05, 0.3, 0.3, 1.05, 3.05};
    const std::vector<double> v = {1.0, 0.5, 0.4, 0.2, 0.1};
    fit(dk, v, 3.05);
    EXPECT_FALSE(zp.zaveduv_flag);
    for (double c : zp.expocoeff) EXPECT_TRUE(std::isfinite(c));
    for (double t = 0.0; t < 4.0; t += 0.01) EXPECT_TRUE(std::isfinite(eval(5, t))) << t;
    EXPECT_EQ(eval(5, 0.05), 1.0);
    EXPECT_EQ(eval(5, 1.05), 0.2);
  }
}

// Two k points at one optical depth (the repeat rule can pick one grid
// point twice) with different results: near that depth both are equally
// near, and the law takes the lower k point and its segment, on either side
// of the depth and at it.
TEST_F(DoubleK, EqualDepthsTieToTheLowerKPoint) {
  const std::vector<double> dk = {0.05, 0.3, 0.3, 1.05, 3.05};
  const std::vector<double> v = {1.0, 0.5, 0.4, 0.2, 0.1};
  fit(dk, v, 3.05);
  ASSERT_FALSE(zp.zaveduv_flag);
  // Below: the first segment, from k point 1 towards k point 2.
  EXPECT_NEAR(eval(5, 0.29), std::exp(-0.24 * std::log(2.0) / 0.25), 1e-14);
  // At the depth and above it: k point 2's value, its segment of zero
  // length having no decay.
  EXPECT_EQ(eval(5, 0.3), 0.5);
  EXPECT_EQ(eval(5, 0.31), 0.5);
  // The same k points handed over in the other order tie the other way.
  fit({0.05, 0.3, 0.3, 1.05, 3.05}, {1.0, 0.4, 0.5, 0.2, 0.1}, 3.05);
  EXPECT_EQ(eval(5, 0.3), 0.4);
}

// k points in any order give the law of the same points sorted, and values
// loaded after the fit (Q, U, V on the fit of I) stay with their own k
// points.
TEST_F(DoubleK, UnorderedKPointsAreSortedInsideTheFit) {
  const std::vector<double> dk = {0.02, 0.12, 0.52, 1.02, 3.02};
  std::vector<double> v, q;
  for (double t : dk) v.push_back(power_law(t, 0.3, 1.5));
  for (double t : dk) q.push_back(-0.1 * std::exp(-0.7 * t) + 0.01 * t);
  std::vector<double> sorted_results, sorted_q;
  fit(dk, v, 3.02);
  for (double t = 0.0; t < 3.5; t += 0.05) sorted_results.push_back(eval(5, t));
  load(dk, q);
  for (double t = 0.0; t < 3.5; t += 0.05) sorted_q.push_back(eval(5, t));

  const std::vector<int> perm = {2, 0, 4, 1, 3};
  std::vector<double> pdk, pv, pq;
  for (int p : perm) {
    pdk.push_back(dk[static_cast<std::size_t>(p)]);
    pv.push_back(v[static_cast<std::size_t>(p)]);
    pq.push_back(q[static_cast<std::size_t>(p)]);
  }
  fit(pdk, pv, 3.02);
  EXPECT_TRUE(zp.zaveduv_flag);
  std::size_t i = 0;
  for (double t = 0.0; t < 3.5; t += 0.05, ++i) EXPECT_EQ(eval(5, t), sorted_results[i]) << t;
  load(pdk, pq);
  i = 0;
  for (double t = 0.0; t < 3.5; t += 0.05, ++i) EXPECT_EQ(eval(5, t), sorted_q[i]) << t;
  // The caller's arrays keep their order.
  EXPECT_EQ(zp.dk[0], 0.52);
}

// An offset search that cannot meet the tolerance (the root function is
// dominated by rounding at large optical depths) takes the midpoint of the
// last bracket, with the root finder's notice, and the law stays finite.
TEST_F(DoubleK, NonConvergedOffsetTakesTheLastMidpoint) {
  // A steep shape ratio (about 10) at optical depths 6 to 17: the terms of
  // the root function are near 1e13, its rounding noise far above 1e-6.
  const std::vector<double> dk = {6.0168278892045581, 15.833725172791292, 17.384227414850599};
  const double a0 = 0.32340158572476008, b0 = 4.3540370601586478;
  std::vector<double> v;
  for (double t : dk) v.push_back(std::pow((t + a0) / (dk[0] + a0), -b0));
  const std::string out = vrt::test::captured_stdout([&] { fit(dk, v, 1.0); });
  ASSERT_NE(out.find("Max iterations reached"), std::string::npos) << out;
  EXPECT_TRUE(zp.zaveduv_flag);
  EXPECT_NEAR(zp.alphafac, a0, 1e-6);
  EXPECT_NEAR(zp.betafac, b0, 1e-5);
  for (double t = 5.0; t < 20.0; t += 0.1) EXPECT_TRUE(std::isfinite(eval(3, t))) << t;
  // With three k points the power law covers k point 3 too: it passes
  // through it to the accuracy of the offset.
  EXPECT_NEAR(eval(3, dk[2]), v[2], 1e-6 * v[2]);
  EXPECT_NEAR(eval(3, dk[1]), v[1], 1e-12 * v[1]);
  EXPECT_NEAR(eval(3, 10.0), std::pow((10.0 + a0) / (dk[0] + a0), -b0), 1e-5);
}

// 100,000 random k-point sets, with zero, equal, tiny, negative and huge
// values and repeated optical depths, give finite values over the window.
TEST_F(DoubleK, RandomKPointSetsGiveFiniteValues) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::vector<double> off = {0, 0.1, 0.5, 1, 3, 5, 10};
  const int nks[3] = {3, 5, 7};
  long bad = 0;
  for (int trial = 0; trial < 100000; ++trial) {
    const int nk = nks[trial % 3];
    const double taumin = u(rng) < 0.2 ? 0.0 : 2.0 * u(rng);
    std::vector<double> dk(static_cast<std::size_t>(nk)), v(static_cast<std::size_t>(nk));
    for (int s = 0; s < nk; ++s) {
      const double r = u(rng);
      // Near the targets, sometimes repeated or out of order.
      double t = taumin + off[static_cast<std::size_t>(s)] * (0.5 + u(rng));
      if (s > 0 && r < 0.15) t = dk[static_cast<std::size_t>(s - 1)];
      if (s > 0 && r > 0.92) t = taumin + u(rng) * 0.3;
      dk[static_cast<std::size_t>(s)] = t;
      const double kind = u(rng);
      double val = std::exp(-3.0 * u(rng) * t) * (1.0 + u(rng));
      if (kind < 0.08) val = 0.0;
      else if (kind < 0.14) val = 1e-11;
      else if (kind < 0.22 && s > 0) val = v[static_cast<std::size_t>(s - 1)];
      else if (kind < 0.28) val = -val;
      else if (kind < 0.31) val *= 1e30;
      else if (kind < 0.34) val *= 1e-30;
      v[static_cast<std::size_t>(s)] = val;
    }
    double upper = taumin + 10.0 * u(rng);
    if (u(rng) < 0.05) upper = std::numeric_limits<double>::quiet_NaN();
    fit(dk, v, upper);
    const double hi = *std::max_element(dk.begin(), dk.end()) * 1.2 + 0.1;
    for (int k = 0; k <= 20; ++k) {
      const double t = hi * k / 20.0;
      if (!std::isfinite(eval(nk, t))) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(DoubleK, OneKPointIsConstantAndBadCountsStop) {
  fit({0.4}, {2.5}, 1.0);
  for (double t : {0.0, 0.4, 7.0}) EXPECT_EQ(eval(1, t), 2.5);
  EXPECT_FATAL(zp.zaveduvpara_evaluation(8, 1.0), "DOUBLE-K FIT: NUMBER OF K POINTS 8 IS NOT BETWEEN 1 AND 7");
  EXPECT_FATAL(zp.zaveduvfunc_evaluation(0, 1.0), "DOUBLE-K FIT: NUMBER OF K POINTS 0 IS NOT BETWEEN 1 AND 7");
}

}  // namespace
