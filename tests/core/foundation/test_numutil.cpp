// Interpolation, quadrature, search, sorting and root finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "foundation/numutil.hpp"
#include "test_support.hpp"

using namespace vrt;
using vrt::test::captured_stdout;

namespace {

// A cubic with all four coefficients non-zero, and its derivative.
double cubic(double x) { return 2.0 - 3.0 * x + 0.5 * x * x + 1.25 * x * x * x; }
double dcubic(double x) { return -3.0 + x + 3.75 * x * x; }

std::vector<double> tabulate(double (*f)(double), const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
  return y;
}

std::vector<double> interpolate(int np, const std::vector<double>& xd,
                                const std::vector<double>& yd, const std::vector<double>& xi) {
  std::vector<double> yi(xi.size(), -999.0);
  uvip3p(np, static_cast<int>(xd.size()), xd.data(), yd.data(), static_cast<int>(xi.size()),
         xi.data(), yi.data());
  return yi;
}

std::vector<double> reversed(std::vector<double> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Points spread over [a, b], hitting no table abscissa on purpose.
std::vector<double> sample(double a, double b, int n) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = a + (b - a) * (i + 0.37) / n;
  return x;
}

const std::string kUvipTail = " Error detected in the UVIP3P subroutine\n\n";

}  // namespace

// ---------------------------------------------------------------- uvip3p

TEST(Uvip3p, ReproducesACubicOnNonUniformAbscissae) {
  const std::vector<double> x4 = {-1.3, 0.2, 0.9, 2.7};
  const std::vector<double> x9 = {-2.0, -1.55, -0.7, -0.45, 0.1, 0.95, 1.2, 2.05, 3.0};
  struct Case {
    const std::vector<double>* xd;
    int np;
  };
  const Case cases[] = {{&x4, 3}, {&x9, 0}, {&x9, 1}, {&x9, 2}, {&x9, 3}};
  for (const auto& c : cases) {
    const auto& xd = *c.xd;
    const auto xi = sample(xd.front(), xd.back(), 101);
    const auto yd = tabulate(cubic, xd);
    const auto yi = interpolate(c.np, xd, yd, xi);
    // Rounding of the coefficient formulas, relative to the data's scale.
    double scale = 0;
    for (double v : yd) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < xi.size(); ++i)
      EXPECT_NEAR(yi[i], cubic(xi[i]), 1e-14 * scale)
          << "ND=" << xd.size() << " NP=" << c.np << " x=" << xi[i];
  }
}

TEST(Uvip3p, SmallTablesGiveThePolynomialThroughAllPoints) {
  // Two points: the line, inside and outside.
  {
    const std::vector<double> xd = {0.5, 2.0}, yd = {1.0, 4.0};
    const auto yi = interpolate(3, xd, yd, {-1.0, 0.5, 1.25, 2.0, 5.0});
    const double expect[] = {-2.0, 1.0, 2.5, 4.0, 10.0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(yi[i], expect[i], 1e-15);
  }
  // Three points: the quadratic inside, its end tangents outside.
  {
    auto q = [](double x) { return 1.0 + 2.0 * x - 0.75 * x * x; };
    auto dq = [](double x) { return 2.0 - 1.5 * x; };
    const std::vector<double> xd = {-0.4, 0.3, 1.9};
    const std::vector<double> yd = {q(-0.4), q(0.3), q(1.9)};
    const auto xi = sample(-0.4, 1.9, 23);
    const auto yi = interpolate(3, xd, yd, xi);
    for (std::size_t i = 0; i < xi.size(); ++i) EXPECT_NEAR(yi[i], q(xi[i]), 1e-14);
    const auto out = interpolate(3, xd, yd, {-1.4, 3.1});
    EXPECT_NEAR(out[0], q(-0.4) - 1.0 * dq(-0.4), 1e-14);
    EXPECT_NEAR(out[1], q(1.9) + 1.2 * dq(1.9), 1e-14);
  }
}

TEST(Uvip3p, ExtrapolatesWithTheEndCubicSlope) {
  // For cubic data the end cubic is the data's cubic, so the straight
  // continuation has the cubic's slope at the end point.
  const std::vector<double> x4 = {-1.3, 0.2, 0.9, 2.7};
  const std::vector<double> x7 = {-1.3, -0.8, 0.2, 0.9, 1.6, 2.2, 2.7};
  for (const auto* xd : {&x4, &x7}) {
    const auto yd = tabulate(cubic, *xd);
    const double lo = xd->front(), hi = xd->back();
    const std::vector<double> xi = {lo - 2.5, lo - 0.1, hi + 0.1, hi + 3.0};
    for (int np : {3, 5}) {
      if (np == 5 && xd->size() < 5) continue;
      const auto yi = interpolate(np, *xd, yd, xi);
      EXPECT_NEAR(yi[0], cubic(lo) - 2.5 * dcubic(lo), 1e-12) << "ND=" << xd->size();
      EXPECT_NEAR(yi[1], cubic(lo) - 0.1 * dcubic(lo), 1e-13) << "ND=" << xd->size();
      EXPECT_NEAR(yi[2], cubic(hi) + 0.1 * dcubic(hi), 1e-13) << "ND=" << xd->size();
      EXPECT_NEAR(yi[3], cubic(hi) + 3.0 * dcubic(hi), 1e-12) << "ND=" << xd->size();
    }
  }
}

TEST(Uvip3p, ExactAtTheNodes) {
  const std::vector<double> xd = {0.0, 0.3, 0.35, 1.0, 1.7, 2.9, 3.0, 4.4};
  const auto yd = tabulate([](double x) { return std::exp(-x) * std::sin(3.0 * x) + 0.2; }, xd);
  for (int np : {3, 4, 7}) {
    const auto yi = interpolate(np, xd, yd, xd);
    for (std::size_t k = 0; k < xd.size(); ++k) EXPECT_EQ(yi[k], yd[k]) << "NP=" << np;
  }
}

TEST(Uvip3p, DescendingTableIsBitIdenticalToAscending) {
  auto f = [](double x) { return std::cos(2.0 * x) + 0.1 * x; };
  const std::vector<double> full = {-1.0, -0.6, -0.5, 0.2, 0.8, 1.1, 1.9, 2.3, 3.0};
  std::vector<std::size_t> sizes = {2, 3, 4, 5, 9};
  // A table longer than the small work buffer takes the other storage.
  std::vector<double> longx;
  for (int i = 0; i < 150; ++i) longx.push_back(0.1 * i + 0.003 * (i % 7));
  const auto xi = sample(-1.5, 3.5, 57);
  for (int np : {3, 6}) {
    for (std::size_t n : sizes) {
      const std::vector<double> xd(full.begin(), full.begin() + static_cast<long>(n));
      const auto yd = tabulate(f, xd);
      const auto up = interpolate(np, xd, yd, xi);
      const auto down = interpolate(np, reversed(xd), reversed(yd), xi);
      EXPECT_EQ(0, std::memcmp(up.data(), down.data(), up.size() * sizeof(double)))
          << "ND=" << n << " NP=" << np;
    }
    const auto yl = tabulate(f, longx);
    const auto xl = sample(-0.5, 15.5, 301);
    const auto up = interpolate(np, longx, yl, xl);
    const auto down = interpolate(np, reversed(longx), reversed(yl), xl);
    EXPECT_EQ(0, std::memcmp(up.data(), down.data(), up.size() * sizeof(double)));
  }
}

TEST(Uvip3p, HigherDegreeReproducesLinearDataExactly) {
  // Integer abscissae and ordinates and dyadic positions inside the
  // intervals: every operation of a sound implementation is exact.
  const std::vector<double> xd = {0, 2, 3, 7, 8, 12, 16};
  std::vector<double> yd;
  for (double x : xd) yd.push_back(3.0 * x - 2.0);
  std::vector<double> xi = {0.5, 1.0, 2.5, 3.25, 5.0, 7.5, 10.0, 11.0, 13.0, 15.5};
  for (int np : {4, 5, 8, 13}) {
    const auto yi = interpolate(np, xd, yd, xi);
    for (std::size_t i = 0; i < xi.size(); ++i) EXPECT_EQ(yi[i], 3.0 * xi[i] - 2.0) << np;
  }
}

TEST(Uvip3p, HigherDegreeKeepsTheNodeValuesAndSlopes) {
  // Every degree matches the same values and first derivatives at the ends
  // of each interval; only the shape in between changes.
  const std::vector<double> xd = {0.0, 0.4, 1.1, 1.5, 2.6, 3.0, 3.9};
  const auto yd = tabulate([](double x) { return std::sin(1.3 * x) + 0.3 * x * x; }, xd);
  const double h = 1e-7;
  for (std::size_t k = 1; k + 1 < xd.size(); ++k) {
    const std::vector<double> pts = {xd[k], xd[k] + h, xd[k] - h};
    const auto ref = interpolate(3, xd, yd, pts);
    const double right3 = (ref[1] - ref[0]) / h;
    const double left3 = (ref[0] - ref[2]) / h;
    for (int np : {4, 6, 11}) {
      const auto y = interpolate(np, xd, yd, pts);
      EXPECT_EQ(y[0], yd[k]);
      EXPECT_NEAR((y[1] - y[0]) / h, right3, 1e-4) << "k=" << k << " NP=" << np;
      EXPECT_NEAR((y[0] - y[2]) / h, left3, 1e-4) << "k=" << k << " NP=" << np;
    }
    // And the slopes are not trivially equal to the chord.
    EXPECT_GT(std::fabs(right3 - (yd[k + 1] - yd[k]) / (xd[k + 1] - xd[k])), 1e-3);
  }
}

namespace {
// Independent evaluation of the improved Akima interpolant from its
// definition: the end slope of each four-point cubic from the Lagrange
// basis, its volatility from a least-squares line fitted by the normal
// equations, the weights 1/(volatility * spread), and the cubic Hermite
// polynomial on the interval.
double reference_slope(const std::vector<double>& xd, const std::vector<double>& yd, int e) {
  const int nd = static_cast<int>(xd.size());
  const int tr[4][3] = {{e - 3, e - 2, e - 1}, {e + 1, e - 2, e - 1}, {e + 1, e + 2, e - 1},
                        {e + 1, e + 2, e + 3}};
  double sw = 0, swp = 0;
  for (const auto& t : tr) {
    if (*std::min_element(t, t + 3) < 1 || *std::max_element(t, t + 3) > nd) continue;
    double px[4] = {xd[e - 1], xd[t[0] - 1], xd[t[1] - 1], xd[t[2] - 1]};
    double py[4] = {yd[e - 1], yd[t[0] - 1], yd[t[1] - 1], yd[t[2] - 1]};
    // Derivative at px[0] of the Lagrange cubic.
    double slope = 0;
    for (int j = 0; j < 4; ++j) {
      double lj = 0;  // L_j'(px[0])
      if (j == 0) {
        for (int m = 1; m < 4; ++m) lj += 1.0 / (px[0] - px[m]);
      } else {
        lj = 1.0 / (px[j] - px[0]);
        for (int m = 1; m < 4; ++m)
          if (m != j) lj *= (px[0] - px[m]) / (px[j] - px[m]);
      }
      slope += py[j] * lj;
    }
    // Least-squares line through the four points (relative to the node).
    double mx = 0, my = 0;
    for (int j = 0; j < 4; ++j) {
      mx += (px[j] - px[0]) / 4;
      my += (py[j] - py[0]) / 4;
    }
    double sxx = 0, sxy = 0, spread = 0;
    for (int j = 0; j < 4; ++j) {
      sxx += (px[j] - px[0] - mx) * (px[j] - px[0] - mx);
      sxy += (px[j] - px[0] - mx) * (py[j] - py[0] - my);
      spread += (px[j] - px[0]) * (px[j] - px[0]);
    }
    const double b1 = sxy / sxx, b0 = my - b1 * mx;
    double ssr = 0;
    for (int j = 0; j < 4; ++j) {
      const double r = py[j] - py[0] - b0 - b1 * (px[j] - px[0]);
      ssr += r * r;
    }
    sw += 1.0 / (ssr * spread);
    swp += slope / (ssr * spread);
  }
  return swp / sw;
}
}  // namespace

TEST(Uvip3p, InteriorMatchesAnIndependentEvaluationOfTheMethod) {
  const std::vector<double> xd = {0.0, 0.5, 0.9, 1.8, 2.0, 2.9, 3.5, 4.6};
  const std::vector<double> yd = {1.0, 1.4, 0.7, 2.2, 2.1, 3.9, 3.0, 0.5};
  const int nd = static_cast<int>(xd.size());
  for (int k = 1; k < nd; ++k) {
    const double d0 = reference_slope(xd, yd, k), d1 = reference_slope(xd, yd, k + 1);
    const double dx = xd[k] - xd[k - 1];
    std::vector<double> xi;
    for (double s : {0.1, 0.45, 0.8}) xi.push_back(xd[k - 1] + s * dx);
    const auto yi = interpolate(3, xd, yd, xi);
    for (std::size_t i = 0; i < xi.size(); ++i) {
      const double u = (xi[i] - xd[k - 1]) / dx;
      const double h00 = 2 * u * u * u - 3 * u * u + 1, h10 = u * u * u - 2 * u * u + u;
      const double h01 = -2 * u * u * u + 3 * u * u, h11 = u * u * u - u * u;
      const double ref = h00 * yd[k - 1] + h10 * dx * d0 + h01 * yd[k] + h11 * dx * d1;
      EXPECT_NEAR(yi[i], ref, 1e-12) << "interval " << k << " u=" << u;
    }
  }
}

TEST(Uvip3p, FlatStretchesStayFlatAndTheMethodIsLocal) {
  // A step: an estimate from four collinear points has infinite weight, so
  // the flat parts are reproduced exactly and the rise is monotone.
  const std::vector<double> xd = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<double> yd = {0, 0, 0, 0, 0, 1, 1, 1, 1};
  const auto xi = sample(1.0, 9.0, 400);
  const auto yi = interpolate(3, xd, yd, xi);
  double prev = -1.0;
  for (std::size_t i = 0; i < xi.size(); ++i) {
    if (xi[i] <= 5.0) {
      EXPECT_EQ(yi[i], 0.0) << xi[i];
    }
    if (xi[i] >= 6.0) {
      EXPECT_EQ(yi[i], 1.0) << xi[i];
    }
    EXPECT_GE(yi[i], prev);
    prev = yi[i];
  }
  // The interval (k, k+1) depends on points k-3 .. k+4 only.
  const std::vector<double> xs = {0.0, 0.7, 1.1, 2.0, 2.4, 3.3, 4.0, 4.8, 5.5, 6.1, 7.0};
  const auto ys = tabulate([](double x) { return std::sin(x) * x; }, xs);
  const int k = 5;  // interval between points 5 and 6
  const auto pts = sample(xs[k - 1], xs[k], 9);
  const auto before = interpolate(3, xs, ys, pts);
  auto moved = [&](int point, double by) {  // 1-based point
    auto y = ys;
    y[static_cast<std::size_t>(point - 1)] += by;
    return interpolate(3, xs, y, pts);
  };
  for (int point : {1, 10, 11}) {
    const auto after = moved(point, 5.0);
    EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(double)))
        << "point " << point;
  }
  for (int point : {2, 9}) EXPECT_NE(before[4], moved(point, 1.0)[4]) << "point " << point;
}

TEST(Uvip3p, RepeatedWantedPointsInOneIntervalAgreeWithSingleCalls) {
  const std::vector<double> xd = {0.0, 0.5, 0.9, 1.8, 2.0, 2.9, 3.5, 4.6};
  const std::vector<double> yd = {1.0, 1.4, 0.7, 2.2, 2.1, 3.9, 3.0, 0.5};
  // Unsorted, with runs in one interval and jumps back and forth.
  const std::vector<double> xi = {2.95, 3.0, 3.2, 0.1, 4.9, -1.0, 3.1, 1.9, 1.95, 0.2};
  for (int np : {3, 5}) {
    const auto all = interpolate(np, xd, yd, xi);
    for (std::size_t i = 0; i < xi.size(); ++i)
      EXPECT_EQ(all[i], interpolate(np, xd, yd, {xi[i]})[0]) << xi[i];
  }
}

TEST(Uvip3p, MessageBlocks) {
  // Fewer than two points: message, then the run stops.
  for (int nd : {1, 0}) {
    double xd[1] = {1.0}, yd[1] = {2.0}, xi[1] = {1.0}, yi[1] = {-7.0};
    const std::string out = captured_stdout([&] {
      EXPECT_FATAL(uvip3p(3, nd, xd, yd, 1, xi, yi), "UVIP3P: INSUFFICIENT DATA POINTS");
    });
    EXPECT_EQ(out, " \n ***   Insufficient data points.       ND =  " + std::to_string(nd) + "\n" +
                       kUvipTail);
    EXPECT_EQ(yi[0], -7.0);
  }
  // No wanted points: message, return.
  {
    double xd[3] = {1.0, 2.0, 3.0}, yd[3] = {1.0, 4.0, 9.0}, xi[1] = {1.5}, yi[1] = {-7.0};
    const std::string out = captured_stdout([&] { uvip3p(3, 3, xd, yd, 0, xi, yi); });
    EXPECT_EQ(out, " \n ***   No desired points.       NI =  0\n" + kUvipTail);
    EXPECT_EQ(yi[0], -7.0);
    const std::string neg = captured_stdout([&] { uvip3p(3, 3, xd, yd, -12, xi, yi); });
    EXPECT_EQ(neg, " \n ***   No desired points.       NI =-12\n" + kUvipTail);
  }
  // Out of sequence: the first bad index, values from the work copies.
  struct Case {
    std::vector<double> xd;
    std::string line;
  };
  const Case cases[] = {
      {{1, 2, 2, 3, 4},
       "       ND,XD(1),XD(2),ID, XD(ID-1), XD(ID) =    5     1.000     2.000    3     2.000     "
       "2.000"},
      // Descending by its first two points, then reversed: 1, 2, 4.5, 4, 5.
      {{5, 4, 4.5, 2, 1},
       "       ND,XD(1),XD(2),ID, XD(ID-1), XD(ID) =    5     1.000     2.000    4     4.500     "
       "4.000"},
      {{0.25, 0.5, 0.5},
       "       ND,XD(1),XD(2),ID, XD(ID-1), XD(ID) =    3     0.250     0.500    3     0.500     "
       "0.500"},
      // A NaN abscissa is not in sequence either.
      {{1, NAN, 3, 4},
       "       ND,XD(1),XD(2),ID, XD(ID-1), XD(ID) =    4     1.000       nan    2     1.000      "
       " nan"},
      // Numbers wider than their fields are printed in full.
      {{-1234567.5, 3, 3, 4},
       "       ND,XD(1),XD(2),ID, XD(ID-1), XD(ID) =    4-1234567.500     3.000    3     3.000     "
       "3.000"},
  };
  for (const auto& c : cases) {
    std::vector<double> yd(c.xd.size(), 1.0);
    std::vector<double> xi = {2.5, 3.5}, yi = {-7.0, -8.0};
    const std::string out = captured_stdout([&] {
      uvip3p(3, static_cast<int>(c.xd.size()), c.xd.data(), yd.data(), 2, xi.data(), yi.data());
    });
    EXPECT_EQ(out, " \n ***   Two data points identical or out of sequence.\n" + c.line + "\n" +
                       kUvipTail);
    EXPECT_EQ(yi[0], -7.0);
    EXPECT_EQ(yi[1], -8.0);
  }
  // A large count overflows its 5 columns and is printed in full.
  std::vector<double> big(100000);
  for (int i = 0; i < 100000; ++i) big[static_cast<std::size_t>(i)] = i;
  big[99999] = 99998.0;
  double xi = 1.5, yi = -7.0;
  const std::string out =
      captured_stdout([&] { uvip3p(3, 100000, big.data(), big.data(), 1, &xi, &yi); });
  EXPECT_NE(out.find("=100000     0.000     1.000100000 99998.000 99998.000\n"), std::string::npos)
      << out;
  EXPECT_EQ(yi, -7.0);
}

// ---------------------------------------------------------------- func_uvip3p

TEST(FuncUvip3p, EndsOfTheTable) {
  const std::vector<double> xa = {1.0, 2.0, 3.5, 4.0, 6.0};
  const std::vector<double> ya = {10.0, 12.0, 11.0, 15.0, 14.0};
  for (bool descending : {false, true}) {
    const auto xx = descending ? reversed(xa) : xa;
    const auto yy = descending ? reversed(ya) : ya;
    const int n = 5;
    auto f = [&](double x, int np) { return func_uvip3p(n, xx.data(), yy.data(), x, np); };
    for (int np : {1, 2, 3}) {
      std::string out = captured_stdout([&] {
        // At the end points: the end ordinates exactly.
        EXPECT_EQ(f(1.0, np), 10.0);
        EXPECT_EQ(f(6.0, np), 14.0);
        // Within one end step: the line through the two end points.
        EXPECT_NEAR(f(0.5, np), 9.0, 1e-15);
        EXPECT_NEAR(f(0.0, np), 8.0, 1e-15);  // exactly one step out
        EXPECT_NEAR(f(7.0, np), 13.5, 1e-15);
        EXPECT_NEAR(f(8.0, np), 13.0, 1e-15);
      });
      EXPECT_EQ(out, "");
      // Farther out: a warning and the end ordinate.
      out = captured_stdout([&] { EXPECT_EQ(f(-0.5, np), 10.0); });
      EXPECT_EQ(out, descending ? "Func_UVIP3P, X= -0.5 OUT OF XX RANGE,XX(NXX-1),XX(NXX)= 2 1\n"
                                  "Use nearest point approximation\n"
                                : "Warning: Func_UVIP3P, X= -0.5 OUT OF XX RANGE,XX(1),XX(2)= 1 2\n"
                                  "Use nearest point approximation\n");
      out = captured_stdout([&] { EXPECT_EQ(f(9.25, np), 14.0); });
      EXPECT_EQ(out, descending
                         ? "Warning: Func_UVIP3P, X= 9.25 OUT OF XX RANGE,XX(1),XX(2)= 6 4\n"
                           "Use nearest point approximation\n"
                         : "Func_UVIP3P, X= 9.25 OUT OF XX RANGE,XX(NXX-1),XX(NXX)= 4 6\n"
                           "Use nearest point approximation\n");
      out = captured_stdout([&] { EXPECT_EQ(f(INFINITY, np), 14.0); });
      EXPECT_NE(out.find("X= inf OUT OF XX RANGE"), std::string::npos);
    }
  }
}

namespace {
// The polynomial through the given points, by Lagrange's formula.
double lagrange(const std::vector<double>& x, const std::vector<double>& y, double t) {
  double s = 0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    double l = 1;
    for (std::size_t m = 0; m < x.size(); ++m)
      if (m != j) l *= (t - x[m]) / (x[j] - x[m]);
    s += y[j] * l;
  }
  return s;
}
std::vector<double> slice(const std::vector<double>& v, int first, int count) {  // 1-based
  return std::vector<double>(v.begin() + first - 1, v.begin() + first - 1 + count);
}
}  // namespace

TEST(FuncUvip3p, WindowFollowsThePointAndIsClampedAtBothEnds) {
  // Data far from any low-degree polynomial, so that every window gives a
  // different value. The window starts NP/2 points before the interval in
  // the order of the table as given, so a descending table has its own
  // windows.
  const std::vector<double> xa = {0.0, 1.0, 1.5, 2.5, 4.0, 4.5, 6.0, 7.0};
  const std::vector<double> ya = {0.0, 3.0, -1.0, 2.0, 5.0, -2.0, 1.0, 4.0};
  const int n = 8;
  struct Case {
    double x;
    int np;
    int first_up;    // first window point, ascending table
    int first_down;  // first window point, the same table descending
  };
  const Case cases[] = {
      {0.3, 1, 1, 7}, {5.0, 1, 6, 2},                                  // the interval itself
      {0.3, 2, 1, 6}, {1.2, 2, 1, 5}, {3.0, 2, 3, 3}, {6.5, 2, 6, 1},  // NP = 2, clamped
      {0.3, 3, 1, 5}, {1.7, 3, 2, 4}, {4.2, 3, 4, 2}, {6.5, 3, 5, 1},  // NP = 3, clamped
      {5.9, 3, 5, 1}, {1.0, 3, 1, 5}, {4.0, 2, 4, 2}, {6.0 - 1e-9, 2, 5, 1},  // at nodes
  };
  for (bool descending : {false, true}) {
    const auto xx = descending ? reversed(xa) : xa;
    const auto yy = descending ? reversed(ya) : ya;
    for (const auto& c : cases) {
      const int first = descending ? c.first_down : c.first_up;
      const double got = func_uvip3p(n, xx.data(), yy.data(), c.x, c.np);
      const double want = lagrange(slice(xx, first, c.np + 1), slice(yy, first, c.np + 1), c.x);
      EXPECT_NEAR(got, want, 1e-12) << "x=" << c.x << " NP=" << c.np << " desc=" << descending;
      // Away from the nodes, the neighbouring windows would give clearly
      // different values.
      double node_gap = 1e300;
      for (double v : xa) node_gap = std::min(node_gap, std::fabs(v - c.x));
      for (int other : {first - 1, first + 1}) {
        if (node_gap > 1e-3 && other >= 1 && other + c.np <= n) {
          EXPECT_GT(std::fabs(want - lagrange(slice(xx, other, c.np + 1),
                                              slice(yy, other, c.np + 1), c.x)),
                    1e-6)
              << "x=" << c.x << " NP=" << c.np << " desc=" << descending;
        }
      }
    }
  }
}

TEST(FuncUvip3p, SmallTablesAndBadArguments) {
  const double xx[4] = {1.0, 2.0, 4.0, 5.0};
  const double yy[4] = {3.0, 5.0, 4.0, 8.0};
  // One point: its ordinate everywhere, no message.
  std::string out = captured_stdout([&] {
    EXPECT_EQ(func_uvip3p(1, xx, yy, 1.0, 2), 3.0);
    EXPECT_EQ(func_uvip3p(1, xx, yy, -40.0, 2), 3.0);
  });
  EXPECT_EQ(out, "");
  // Fewer points than the window: the highest degree the table supports.
  EXPECT_NEAR(func_uvip3p(2, xx, yy, 1.5, 2), 4.0, 1e-15);
  EXPECT_NEAR(func_uvip3p(2, xx, yy, 1.25, 3), 3.5, 1e-15);
  EXPECT_NEAR(func_uvip3p(3, xx, yy, 3.0, 3),
              lagrange({1.0, 2.0, 4.0}, {3.0, 5.0, 4.0}, 3.0), 1e-14);
  EXPECT_NEAR(func_uvip3p(4, xx, yy, 3.0, 5), lagrange({1, 2, 4, 5}, {3, 5, 4, 8}, 3.0), 1e-14);
  EXPECT_FATAL(func_uvip3p(0, xx, yy, 1.0, 2), "FUNC_UVIP3P: NO DATA POINTS");
  // A window of one point (degree 0) is rejected by uvip3p, which stops.
  out = captured_stdout(
      [&] { EXPECT_FATAL(func_uvip3p(4, xx, yy, 3.0, 0), "UVIP3P: INSUFFICIENT DATA POINTS"); });
  EXPECT_EQ(out, " \n ***   Insufficient data points.       ND =  1\n" + kUvipTail);
}

TEST(FuncUvip3p, RepeatedFirstAbscissa) {
  // No end test is made; a window holding the repeated abscissa is reported
  // by uvip3p and the ordinate of the nearest window point is returned.
  const double xx[5] = {1.0, 1.0, 2.0, 3.0, 4.0};
  const double yy[5] = {5.0, 6.0, 7.0, 9.0, 8.0};
  double v = 0.0;
  std::string out = captured_stdout([&] { v = func_uvip3p(5, xx, yy, 1.2, 2); });
  EXPECT_EQ(v, 5.0);
  EXPECT_NE(out.find(" ***   Two data points identical or out of sequence.\n"), std::string::npos);
  out = captured_stdout([&] { v = func_uvip3p(5, xx, yy, 1.8, 2); });
  EXPECT_EQ(v, 7.0);
  // A window clear of the repetition interpolates as usual.
  out = captured_stdout([&] { v = func_uvip3p(5, xx, yy, 3.5, 2); });
  EXPECT_EQ(out, "");
  EXPECT_NEAR(v, lagrange({2, 3, 4}, {7, 9, 8}, 3.5), 1e-14);
}

// ------------------------------------------------- PreparedInterpolation

TEST(PreparedInterpolation, BitIdenticalToFuncUvip3pWithTheSameMessages) {
  // Abscissa tables ascending and descending, non-uniform, short, and one
  // with a repeated abscissa; wanted points at and between the nodes, on
  // the ends, within one end step and farther out; degrees 1 to 3 (the
  // third evaluated directly). Every ordinate set must give func_uvip3p's
  // value bit for bit and print what func_uvip3p prints.
  const std::vector<double> nonuniform = {0.0, 0.7, 1.1, 2.6, 3.0, 4.9, 5.05, 8.0};
  const std::vector<std::vector<double>> tables = {
      nonuniform,
      reversed(nonuniform),
      {120.0, 100.0, 85.0, 70.0, 52.5, 40.0, 31.0, 20.0, 12.0, 5.0, 2.0, 0.0},  // altitudes
      {1.0, 2.5, 4.0},
      {3.0, 1.0},
      {2.0},
      {1.0, 1.0, 2.0, 3.0, 4.0},
  };
  std::mt19937 gen(30);
  std::uniform_real_distribution<double> u(-3.0, 7.0);
  for (const auto& xx : tables) {
    const int n = static_cast<int>(xx.size());
    const auto [lo, hi] = std::minmax_element(xx.begin(), xx.end());
    std::vector<double> wanted(xx);  // the nodes themselves
    for (double x : sample(*lo - 1.5 * (*hi - *lo), *hi + 1.5 * (*hi - *lo), 41))
      wanted.push_back(x);
    if (n > 1) {
      wanted.push_back(xx[0] + 0.5 * (xx[0] - xx[1]));          // half an end step out
      wanted.push_back(xx[0] + (xx[0] - xx[1]));                // exactly one end step out
      wanted.push_back(xx[n - 1] + (xx[n - 1] - xx[n - 2]));
      wanted.push_back(xx[n - 1] + 0.25 * (xx[n - 1] - xx[n - 2]));
    }
    std::vector<std::vector<double>> ordinates(3, std::vector<double>(xx.size()));
    for (auto& y : ordinates)
      for (double& v : y) v = u(gen);
    ordinates.push_back(std::vector<double>(xx.size(), 0.0));  // a column of zeros
    for (int np : {1, 2, 3}) {
      for (double x : wanted) {
        const PreparedInterpolation prepared(n, xx.data(), x, np);
        for (const auto& y : ordinates) {
          double want = 0.0, got = 0.0;
          const std::string want_out =
              captured_stdout([&] { want = func_uvip3p(n, xx.data(), y.data(), x, np); });
          const std::string got_out = captured_stdout([&] { got = prepared.value(y.data()); });
          EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
              << "n=" << n << " x=" << x << " np=" << np << ": " << got << " vs " << want;
          EXPECT_EQ(got_out, want_out) << "n=" << n << " x=" << x << " np=" << np;
        }
      }
    }
  }
}

// uvip3p prepared for one table: every abscissa (nodes, between them, at
// and beyond the ends) gives uvip3p's value bit for bit, for degrees 1 to
// 3 on tables of two to twelve points, ascending (prepared from five
// points) and descending (uvip3p itself).
TEST(PreparedTable, BitIdenticalToUvip3p) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-2.0, 3.0);
  int prepared_cases = 0;
  for (int n = 2; n <= 12; ++n)
    for (const bool descending : {false, true}) {
      std::vector<double> xx(static_cast<std::size_t>(n)), yy(xx.size());
      double x = 0.0;
      for (auto& v : xx) v = (x += 0.2 + std::fabs(u(gen)));
      for (auto& v : yy) v = u(gen);
      if (descending) {
        std::reverse(xx.begin(), xx.end());
        std::reverse(yy.begin(), yy.end());
      }
      const auto [lo, hi] = std::minmax_element(xx.begin(), xx.end());
      std::vector<double> wanted(xx);
      for (double w : sample(*lo - 0.5 * (*hi - *lo), *hi + 0.5 * (*hi - *lo), 97)) wanted.push_back(w);
      for (int np : {1, 2, 3}) {
        const PreparedTable t(np, n, xx.data(), yy.data());
        prepared_cases += n >= 5 && !descending ? 1 : 0;
        for (double w : wanted) {
          double want = 0.0;
          uvip3p(np, n, xx.data(), yy.data(), 1, &w, &want);
          const double got = t.value(w);
          EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
              << "n=" << n << " np=" << np << " x=" << w << ": " << got << " vs " << want;
        }
      }
    }
  EXPECT_EQ(prepared_cases, 24);
}

// ---------------------------------------------------------------- interpl2d

TEST(Interpl2d, ReproducesBiquadraticTablesColumnByColumn) {
  // Quadratic windows on both axes reproduce any polynomial of degree two in
  // each variable; a non-symmetric polynomial on a non-square table catches
  // a transposed layout.
  auto f = [](double a, double b) {
    return 1.0 + 2.0 * a - 0.5 * b + 0.75 * a * b - 1.5 * a * a + 0.25 * b * b + 0.3 * a * a * b -
           0.2 * a * b * b + 0.1 * a * a * b * b;
  };
  const std::vector<double> g1 = {0.0, 0.4, 1.0, 1.3, 2.2};
  const std::vector<double> g2 = {3.0, 2.5, 1.0, 0.2};  // descending axis
  std::vector<double> z(g1.size() * g2.size());
  for (std::size_t j = 0; j < g2.size(); ++j)
    for (std::size_t i = 0; i < g1.size(); ++i) z[i + j * g1.size()] = f(g1[i], g2[j]);
  for (double a : {0.0, 0.1, 0.7, 1.25, 2.2})
    for (double b : {3.0, 2.9, 1.7, 0.5, 0.2})
      EXPECT_NEAR(interpl2d(g1.data(), g2.data(), z.data(), 5, 4, a, b), f(a, b), 1e-13)
          << a << " " << b;
}

TEST(Interpl2d, WarnsOnEveryRowOutsideTheSecondAxis) {
  const double g1[3] = {0.0, 1.0, 2.0};
  const double g2[2] = {0.0, 1.0};
  const double z[6] = {1.0, 2.0, 3.0, 10.0, 20.0, 30.0};  // Z(i, 1) then Z(i, 2)
  double r = 0.0;
  const std::string out = captured_stdout([&] { r = interpl2d(g1, g2, z, 3, 2, 1.0, 5.0); });
  EXPECT_EQ(r, 20.0);
  const std::string line =
      "Func_UVIP3P, X= 5 OUT OF XX RANGE,XX(NXX-1),XX(NXX)= 0 1\nUse nearest point approximation\n";
  EXPECT_EQ(out, line + line + line);
  EXPECT_FATAL(interpl2d(g1, g2, z, 0, 2, 1.0, 0.5), "INTERPL2D: EMPTY TABLE");
}

// ---------------------------------------------------------------- bisearch

TEST(Bisearch, BracketsOnAscendingAndDescendingTables) {
  const std::vector<double> up = {1.0, 2.0, 4.0, 7.0, 11.0};
  const auto down = reversed(up);
  struct Case {
    double x;
    int asc;   // expected on the ascending table
    int desc;  // expected on the descending table
  };
  const Case cases[] = {
      {0.5, 0, 5},  {1.0, 1, 4},  {1.5, 1, 4}, {2.0, 2, 3},  {3.0, 2, 3},
      {7.0, 4, 1},  {10.9, 4, 1}, {11.0, 4, 1}, {11.5, 5, 0}, {-1e300, 0, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bisearch(5, up.data(), c.x), c.asc) << c.x;
    EXPECT_EQ(bisearch(5, down.data(), c.x), c.desc) << c.x;
  }
  // The ends: X = XX(1) gives 1, X = XX(N) gives N - 1, both directions.
  EXPECT_EQ(bisearch(5, down.data(), 11.0), 1);
  EXPECT_EQ(bisearch(5, down.data(), 1.0), 4);
  // Every interior value against its definition on a long table.
  std::vector<double> t(200);
  for (int i = 0; i < 200; ++i) t[static_cast<std::size_t>(i)] = std::sqrt(i + 1.0);
  for (int i = 1; i < 199; ++i) {
    const double x = 0.5 * (t[static_cast<std::size_t>(i - 1)] + t[static_cast<std::size_t>(i)]);
    EXPECT_EQ(bisearch(200, t.data(), x), i);
  }
  EXPECT_FATAL(bisearch(0, up.data(), 1.0), "BISEARCH: EMPTY TABLE");
}

// ---------------------------------------------------------------- gauss_legendre

namespace {
struct Published {
  int n;
  std::vector<double> x;  // positive nodes on [-1, 1], increasing
  std::vector<double> w;
};
// Abramowitz and Stegun, Table 25.4.
const std::vector<Published>& published_rules() {
  static const std::vector<Published> rules = {
      {2, {0.577350269189626}, {1.000000000000000}},
      {3, {0.0, 0.774596669241483}, {0.888888888888889, 0.555555555555556}},
      {4, {0.339981043584856, 0.861136311594053}, {0.652145154862546, 0.347854845137454}},
      {5,
       {0.0, 0.538469310105683, 0.906179845938664},
       {0.568888888888889, 0.478628670499366, 0.236926885056189}},
      {8,
       {0.183434642495650, 0.525532409916329, 0.796666477413627, 0.960289856497536},
       {0.362683783378362, 0.313706645877887, 0.222381034453374, 0.101228536290376}},
      {16,
       {0.095012509837637440185, 0.281603550779258913230, 0.458016777657227386342,
        0.617876244402643748447, 0.755404408355003033895, 0.865631202387831743880,
        0.944575023073232576078, 0.989400934991649932596},
       {0.189450610455068496285, 0.182603415044923588867, 0.169156519395002538189,
        0.149595988816576732081, 0.124628971255533872052, 0.095158511682492784810,
        0.062253523938647892863, 0.027152459411754094852}},
  };
  return rules;
}
}  // namespace

TEST(GaussLegendre, MatchesPublishedNodesAndWeights) {
  for (const auto& r : published_rules()) {
    std::vector<double> x(static_cast<std::size_t>(r.n)), w(x.size());
    gauss_legendre(-1.0, 1.0, x.data(), w.data(), r.n);
    const int half = r.n / 2;
    for (std::size_t k = 0; k < r.x.size(); ++k) {
      // Published node k (counted from the centre) is node N/2 + k + 1
      // (0-based N/2 + k) and its mirror.
      const std::size_t up = static_cast<std::size_t>(half) + k;
      const std::size_t lo = static_cast<std::size_t>(r.n) - 1 - up;
      EXPECT_NEAR(x[up], r.x[k], 1e-15) << "N=" << r.n << " k=" << k;
      EXPECT_NEAR(x[lo], -r.x[k], 1e-15) << "N=" << r.n << " k=" << k;
      // The weights take P' from the last Newton step, before its
      // correction of at most 2e-14, which limits them to about 1e-14.
      EXPECT_NEAR(w[up], r.w[k], 2e-14) << "N=" << r.n << " k=" << k;
      EXPECT_EQ(w[lo], w[up]);
    }
  }
}

TEST(GaussLegendre, IntegratesPolynomialsOfDegree2NMinus1) {
  const double a = -0.3, b = 1.7;
  for (int n : {1, 2, 3, 4, 5, 7, 8, 12, 16, 24}) {
    std::vector<double> x(static_cast<std::size_t>(n)), w(x.size());
    gauss_legendre(a, b, x.data(), w.data(), n);
    for (int k = 0; k <= 2 * n; ++k) {
      double q = 0;
      for (int i = 0; i < n; ++i)
        q += w[static_cast<std::size_t>(i)] * std::pow(x[static_cast<std::size_t>(i)], k);
      const double exact = (std::pow(b, k + 1) - std::pow(a, k + 1)) / (k + 1);
      if (k <= 2 * n - 1) {  // (the weights carry about 1e-14)
        EXPECT_NEAR(q, exact, 5e-14 * std::max(1.0, std::fabs(exact))) << "N=" << n << " k=" << k;
      } else if (n <= 8) {  // one degree more is not integrated exactly
        EXPECT_GT(std::fabs(q - exact), 1e-12 * std::fabs(exact)) << "N=" << n;
      }
    }
  }
}

TEST(GaussLegendre, OrderSymmetryAndSmallestRule) {
  // Nodes run from the X1 end to the X2 end, also on a reversed interval,
  // mirror about the centre, and the weights sum to X2 - X1.
  for (auto [x1, x2] : {std::pair{0.0, 1.0}, std::pair{2.0, -1.0}, std::pair{-5.0, 3.0}}) {
    for (int n : {3, 6, 9}) {
      std::vector<double> x(static_cast<std::size_t>(n)), w(x.size());
      gauss_legendre(x1, x2, x.data(), w.data(), n);
      double sw = 0;
      for (int i = 0; i < n; ++i) {
        const auto iu = static_cast<std::size_t>(i);
        sw += w[iu];
        if (i > 0) {
          EXPECT_GT((x[iu] - x[iu - 1]) * (x2 - x1), 0.0);
        }
        EXPECT_NEAR(x[iu] + x[static_cast<std::size_t>(n - 1 - i)], x1 + x2, 1e-15 * 8);
        EXPECT_EQ(w[iu], w[static_cast<std::size_t>(n - 1 - i)]);
      }
      EXPECT_NEAR(sw, x2 - x1, 3e-14 * std::fabs(x2 - x1));
      EXPECT_GT((x.front() - x1) * (x2 - x1), 0.0);
    }
  }
  // One point: the midpoint with the whole interval as weight.
  double x = 0, w = 0;
  gauss_legendre(2.0, 5.0, &x, &w, 1);
  EXPECT_NEAR(x, 3.5, 1e-15);
  EXPECT_NEAR(w, 3.0, 1e-15);
}

TEST(GaussLegendre, LargeRulesConverge) {
  // Reference: the same Newton iteration in extended precision, polished
  // from the computed node. The weights are limited by the derivative taken
  // before the last Newton correction, which grows with N.
  for (auto [n, wtol] : {std::pair{500, 1e-10}, std::pair{1000, 5e-9}}) {
    std::vector<double> x(static_cast<std::size_t>(n)), w(x.size());
    gauss_legendre(-1.0, 1.0, x.data(), w.data(), n);
    double sw = 0;
    for (int i = 0; i < n; ++i) {
      const auto iu = static_cast<std::size_t>(i);
      long double z = x[iu], dp = 0;
      for (int it = 0; it < 4; ++it) {
        long double p1 = 1, p2 = 0;
        for (int j = 1; j <= n; ++j) {
          const long double p3 = p2;
          p2 = p1;
          p1 = ((2.0L * j - 1) * z * p2 - (j - 1.0L) * p3) / j;
        }
        dp = n * (z * p1 - p2) / (z * z - 1);
        z -= p1 / dp;
      }
      const long double wref = 2.0L / ((1 - z * z) * dp * dp);
      EXPECT_NEAR(x[iu], static_cast<double>(z), 2e-16) << "N=" << n << " i=" << i;
      EXPECT_NEAR(w[iu], static_cast<double>(wref), wtol * static_cast<double>(wref))
          << "N=" << n << " i=" << i;
      if (i > 0) {
        EXPECT_GT(x[iu], x[iu - 1]);
      }
      sw += w[iu];
    }
    EXPECT_NEAR(sw, 2.0, 1e-13);
  }
}

TEST(GaussLegendre, NewtonIterationIsCapped) {
  double x[5], w[5];
  EXPECT_FATAL(detail::gauss_legendre_capped(-1.0, 1.0, x, w, 5, 1),
               "GAUSS_LEGENDRE: NEWTON ITERATION DID NOT CONVERGE");
}

// ---------------------------------------------------------------- trapzoid

TEST(Trapzoid, ClosedForms) {
  // Exact for straight lines on any grid, signed by the direction of X.
  const std::vector<double> x = {-1.0, -0.2, 0.5, 0.6, 2.0};
  std::vector<double> y;
  for (double v : x) y.push_back(4.0 - 1.5 * v);
  const double exact = 4.0 * 3.0 - 0.75 * (4.0 - 1.0);
  EXPECT_NEAR(trapzoid(5, x.data(), y.data()), exact, 1e-14);
  EXPECT_NEAR(trapzoid(5, reversed(x).data(), reversed(y).data()), -exact, 1e-14);
  // x^2 on a uniform grid: the error is (b - a) h^2 / 6.
  const int n = 41;
  std::vector<double> u(n), v(n);
  for (int i = 0; i < n; ++i) {
    u[static_cast<std::size_t>(i)] = 1.0 + 0.05 * i;
    v[static_cast<std::size_t>(i)] = u[static_cast<std::size_t>(i)] * u[static_cast<std::size_t>(i)];
  }
  EXPECT_NEAR(trapzoid(n, u.data(), v.data()), (27.0 - 1.0) / 3.0 + 2.0 * 0.05 * 0.05 / 6.0, 1e-13);
  // Fewer than two points: nothing to integrate.
  EXPECT_EQ(trapzoid(1, x.data(), y.data()), 0.0);
  EXPECT_EQ(trapzoid(0, x.data(), y.data()), 0.0);
}

// ---------------------------------------------------------------- bisection

TEST(Bisection, FindsTheCubeRootOfTwo) {
  double a = 0.0, b = 2.0, root = -1.0;
  bisection([](double x) { return x * x * x - 2.0; }, a, b, root, 1e-12);
  EXPECT_NEAR(root, std::cbrt(2.0), 1e-12);
  EXPECT_LT(std::fabs(root * root * root - 2.0), 1e-12);
  // The bracket handed back still holds the root.
  EXPECT_LE(a, std::cbrt(2.0));
  EXPECT_GE(b, std::cbrt(2.0));
  EXPECT_LT(b - a, 1e-11);
}

TEST(Bisection, NotBracketedStops) {
  auto f = [](double x) { return x * x * x - 2.0; };
  double a = 2.0, b = 3.0, root = 0.0;
  EXPECT_FATAL(bisection(f, a, b, root, 1e-10), "Root not bracketed");
  // A root at an end is not a bracket either.
  a = 1.0;
  b = 3.0;
  EXPECT_FATAL(bisection([](double x) { return x - 1.0; }, a, b, root, 1e-10),
               "Root not bracketed");
  // Nor is a function value without a sign.
  a = 0.0;
  b = 2.0;
  EXPECT_FATAL(bisection([](double x) { return x > 1.5 ? NAN : x - 1.0; }, a, b, root, 1e-10),
               "Root not bracketed");
}

TEST(Bisection, ExhaustionKeepsTheRootAndHandsBackTheBracket) {
  // x^2 - 2 has no exact zero among the doubles, so TOL = 0 is never met.
  int calls = 0;
  auto f = [&](double x) {
    ++calls;
    return x * x - 2.0;
  };
  double a = 0.0, b = 2.0, root = 42.0;
  const std::string out = captured_stdout([&] { bisection(f, a, b, root, 0.0); });
  EXPECT_EQ(out, "Max iterations reached\n");
  EXPECT_EQ(root, 42.0);
  EXPECT_EQ(calls, 102);  // both ends, then 100 halvings
  EXPECT_LT(a * a - 2.0, 0.0);
  EXPECT_GT(b * b - 2.0, 0.0);
  EXPECT_EQ(b, std::nextafter(a, 3.0));  // adjacent doubles around sqrt(2)
}

TEST(Bisection, AnExactZeroIsARootAtAnyTolerance) {
  // Some double m has m^3 - 2 == 0 exactly; with TOL = 0 it is still taken
  // as the root, and the bracket handed back still holds it.
  auto f = [](double x) { return x * x * x - 2.0; };
  double a = 0.0, b = 2.0, root = 42.0;
  const std::string out = captured_stdout([&] { bisection(f, a, b, root, 0.0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(f(root), 0.0);
  EXPECT_LE(a, root);
  EXPECT_GE(b, root);
  EXPECT_LT(f(a), 0.0);
  EXPECT_GT(f(b), 0.0);
}

TEST(Bisection, TinyFunctionValuesKeepTheirSigns) {
  // F(A) F(B) underflows to -0 here; the signs still bracket the root.
  double a = 0.0, b = 3.0, root = 0.0;
  bisection([](double x) { return 1e-200 * (x - 1.0); }, a, b, root, 1e-212);
  EXPECT_NEAR(root, 1.0, 1e-11);
}

// ---------------------------------------------------------------- qsort2a

namespace {
std::vector<double> make_keys(const std::string& kind, int n, std::mt19937_64& rng) {
  std::vector<double> k(static_cast<std::size_t>(n));
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  std::uniform_int_distribution<int> few(0, 4);
  for (int i = 0; i < n; ++i) {
    const auto iu = static_cast<std::size_t>(i);
    if (kind == "random") k[iu] = u(rng);
    if (kind == "sorted") k[iu] = 0.5 * i;
    if (kind == "reversed") k[iu] = -0.5 * i;
    if (kind == "equal") k[iu] = 3.25;
    if (kind == "few") k[iu] = few(rng);
    if (kind == "organ") k[iu] = std::min(i, n - i);
  }
  return k;
}
}  // namespace

TEST(Qsort2a, SortsLikeStdSortAndCarriesTheCompanion) {
  std::mt19937_64 rng(20240611);
  for (const std::string kind : {"random", "sorted", "reversed", "equal", "few", "organ"}) {
    // (The median-of-three partition is slow on long reversed runs, so the
    // longest tables are random.)
    std::vector<int> sizes = {0, 1, 2, 7, 8, 9, 30, 1000, 20000};
    if (kind == "random") sizes.push_back(1000000);
    for (int n : sizes) {
      const auto orig = make_keys(kind, n, rng);
      auto expect = orig;
      std::sort(expect.begin(), expect.end());
      // Integer companion: the original positions.
      auto key = orig;
      std::vector<int> pos(static_cast<std::size_t>(n));
      std::iota(pos.begin(), pos.end(), 0);
      qsort2a(n, key.data(), pos.data());
      ASSERT_EQ(key, expect) << kind << " " << n;
      std::vector<char> seen(static_cast<std::size_t>(n), 0);
      bool permutation = true, carried = true;
      for (int i = 0; i < n; ++i) {
        const int p = pos[static_cast<std::size_t>(i)];
        if (p < 0 || p >= n || seen[static_cast<std::size_t>(p)]) {
          permutation = false;
          break;
        }
        seen[static_cast<std::size_t>(p)] = 1;
        if (orig[static_cast<std::size_t>(p)] != key[static_cast<std::size_t>(i)]) carried = false;
      }
      EXPECT_TRUE(permutation) << kind << " " << n;
      EXPECT_TRUE(carried) << kind << " " << n;
      // Real companion holding a copy of the keys: both end sorted alike.
      auto key2 = orig, comp = orig;
      qsort2a(n, key2.data(), comp.data());
      EXPECT_EQ(key2, expect);
      EXPECT_EQ(comp, expect);
    }
  }
}

TEST(Qsort2a, StackOverflowStops) {
  std::vector<double> key(1000), comp(1000);
  for (int i = 0; i < 1000; ++i) key[static_cast<std::size_t>(i)] = (i * 7919) % 1000;
  EXPECT_FATAL(detail::qsort2a_stack(1000, key.data(), comp.data(), 2),
               "NSTACK is too small in qsort2a");
}

// ---------------------------------------------------------------- remove_dup

TEST(RemoveDup, KeepsFirstOccurrencesInOrder) {
  {
    double x[4] = {3.0, 3.0000005, 2.0, 3.0};
    double a[4] = {};
    int nout = -1;
    remove_dup(4, a, nout, x);
    EXPECT_EQ(nout, 2);
    EXPECT_EQ(x[0], 3.0);
    EXPECT_EQ(x[1], 2.0);
    EXPECT_EQ(x[2], 2.0);  // beyond NOUT: old contents
    EXPECT_EQ(x[3], 3.0);
    EXPECT_EQ(a[1], 3.0000005);
  }
  {
    // Compared with the kept values, not with the previous one; exactly
    // 1e-6 apart is not a duplicate.
    double x[5] = {0.0, 0.6e-6, 1.2e-6, 5.0, 5.0 + 1e-6};
    double a[5];
    int nout = 0;
    remove_dup(5, a, nout, x);
    ASSERT_EQ(nout, 4);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 1.2e-6);
    EXPECT_EQ(x[2], 5.0);
    EXPECT_EQ(x[3], 5.0 + 1e-6);
  }
  {
    double x[1] = {7.0}, a[1];
    int nout = 0;
    remove_dup(1, a, nout, x);
    EXPECT_EQ(nout, 1);
    EXPECT_EQ(x[0], 7.0);
    nout = 9;
    remove_dup(0, a, nout, x);
    EXPECT_EQ(nout, 0);
  }
}

// ---------------------------------------------------------------- poly_leg

TEST(PolyLeg, ClosedFormsEndValuesAndOrthogonality) {
  for (double x : {-1.0, -0.7, -0.1, 0.0, 0.35, 0.9, 1.0}) {
    double p[6];
    poly_leg(x, p, 6);
    const double x2 = x * x, x3 = x2 * x;
    EXPECT_EQ(p[0], 1.0);
    EXPECT_EQ(p[1], x);
    EXPECT_NEAR(p[2], (3 * x2 - 1) / 2, 1e-15);
    EXPECT_NEAR(p[3], (5 * x3 - 3 * x) / 2, 1e-15);
    EXPECT_NEAR(p[4], (35 * x2 * x2 - 30 * x2 + 3) / 8, 1e-15);
    EXPECT_NEAR(p[5], (63 * x3 * x2 - 70 * x3 + 15 * x) / 8, 1e-15);
  }
  std::vector<double> p(61);
  poly_leg(1.0, p.data(), 61);
  for (double v : p) EXPECT_EQ(v, 1.0);
  poly_leg(-1.0, p.data(), 61);
  for (int l = 0; l <= 60; ++l) EXPECT_EQ(p[static_cast<std::size_t>(l)], l % 2 ? -1.0 : 1.0);
  // Orthogonality: the integral of P_l P_k over [-1, 1] is 2/(2l+1) for
  // l = k and 0 otherwise.
  const int n = 64, L = 41;
  std::vector<double> xg(n), wg(n), tab(static_cast<std::size_t>(n * L));
  gauss_legendre(-1.0, 1.0, xg.data(), wg.data(), n);
  for (int i = 0; i < n; ++i) poly_leg(xg[static_cast<std::size_t>(i)], &tab[static_cast<std::size_t>(i * L)], L);
  for (int l = 0; l < L; ++l)
    for (int k = 0; k <= l; ++k) {
      double s = 0;
      for (int i = 0; i < n; ++i)
        s += wg[static_cast<std::size_t>(i)] * tab[static_cast<std::size_t>(i * L + l)] *
             tab[static_cast<std::size_t>(i * L + k)];
      // (the Gauss weights carry about 1e-14)
      EXPECT_NEAR(s, l == k ? 2.0 / (2 * l + 1) : 0.0, 1e-13) << l << " " << k;
    }
}

TEST(PolyLeg, WritesExactlyNValuesAndNeedsTwo) {
  double p[4] = {-9, -9, -9, -9};
  poly_leg(0.5, p, 2);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(p[1], 0.5);
  EXPECT_EQ(p[2], -9.0);
  EXPECT_FATAL(poly_leg(0.5, p, 1), "POLY_LEG: AT LEAST 2 ORDERS NEEDED");
  EXPECT_EQ(p[0], 1.0);
}
