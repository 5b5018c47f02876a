#include "driver/double_k.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"

namespace vrt::driver {

namespace {

// Magnitudes below this carry no usable decay information.
constexpr double tiny_result = 1e-10;
// Above this shape ratio the power law through three points is too steep.
constexpr double max_shape_ratio = 12.0;
// Tolerance of the offset search on |funcalpha|.
constexpr double offset_tolerance = 1e-6;

void check_count(int nk) {
  if (nk < 1 || nk > DoubleKFit::max_k_points)
    fatal_stop("DOUBLE-K FIT: NUMBER OF K POINTS " + std::to_string(nk) +
                    " IS NOT BETWEEN 1 AND 7");
}

}  // namespace

double DoubleKFit::funcalpha(double a) const {
  const double e = expofac;
  return std::pow(a + sorted_dk(1), e + 1.0) - (a + sorted_dk(0)) * std::pow(a + sorted_dk(2), e);
}

void DoubleKFit::zaveduvpara_evaluation(int nk, double upper_bound) {
  check_count(nk);
  const auto n = static_cast<std::size_t>(nk);

  // Ascending optical depth, ties kept in k-point order, NaN last.
  for (std::size_t s = 0; s < order.size(); ++s) order[s] = static_cast<int>(s);
  std::stable_sort(order.begin(), order.begin() + static_cast<long>(n), [this](int i, int j) {
    const double a = dk[static_cast<std::size_t>(i)], b = dk[static_cast<std::size_t>(j)];
    return !std::isnan(a) && (std::isnan(b) || a < b);
  });

  zaveduv_flag = false;
  expocoeff.fill(0.0);

  // A vanishing result among the first three: a step function (every rate 0).
  for (int s = 0; s < std::min(nk, 3); ++s)
    if (std::fabs(sorted_ims(s)) < tiny_result) return;

  gk.fill(0.0);
  for (int s = 0; s < nk; ++s) gk[static_cast<std::size_t>(s)] = std::fabs(sorted_ims(s));

  // Segment decay rates. A result that grows with optical depth gets rate 0
  // and rules out the power law; a segment with a vanishing end value or a
  // non-finite rate (equal or undefined optical depths) gets rate 0 too, and
  // rules out the power law when it lies below the third k point.
  bool power_law_possible = nk >= 3;
  for (int s = 0; s + 1 < nk; ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (gk[i] < tiny_result || gk[i + 1] < tiny_result) {
      if (s <= 1) power_law_possible = false;
      continue;
    }
    const double c = std::log(gk[i] / gk[i + 1]) / (sorted_dk(s) - sorted_dk(s + 1));
    if (c > 0.0) {
      power_law_possible = false;
    } else if (!std::isfinite(c)) {
      if (s <= 1) power_law_possible = false;
    } else {
      expocoeff[i] = c < 0.0 ? -c : 0.0;
    }
  }
  if (!power_law_possible) return;

  expofac = std::log(gk[0] / gk[1]) / std::log(gk[1] / gk[2]);
  if (!std::isfinite(expofac) || expofac > max_shape_ratio) return;

  double a = 0.0;
  double b = (upper_bound > 1.0 || std::isnan(upper_bound)) ? 1.0 : upper_bound;
  const double fa = sub_alpha(a), fb = sub_alpha(b);
  if (!(fa * fb < 0.0)) return;

  // The offset: bisection to |funcalpha| < 1e-6; without convergence in 100
  // halvings (the finder prints its notice) the midpoint of the last bracket.
  double root = std::numeric_limits<double>::quiet_NaN();
  bisection([this](double x) { return funcalpha(x); }, a, b, root, offset_tolerance);
  if (std::isnan(root)) root = 0.5 * (a + b);

  const double beta = -std::log(gk[0] / gk[1]) / std::log((sorted_dk(0) + root) / (sorted_dk(1) + root));
  const double gamma = std::pow(sorted_dk(0) + root, beta);
  if (!std::isfinite(beta) || !std::isfinite(gamma) || gamma == 0.0) return;
  alphafac = root;
  betafac = beta;
  gammafac = gamma;
  zaveduv_flag = true;
}

double DoubleKFit::zaveduvfunc_evaluation(int nk, double tau) const {
  check_count(nk);
  // Nearest k point: the first of equally near ones, NaN distances skipped.
  int c = 0;
  double best = 0.0;
  bool found = false;
  for (int s = 0; s < nk; ++s) {
    const double d = std::fabs(tau - sorted_dk(s));
    if (std::isnan(d)) continue;
    if (!found || d < best) {
      best = d;
      c = s;
      found = true;
    }
  }
  // The segment whose lower k point lies at or below tau (-1 below the first
  // point); beyond the last point the last segment is extended.
  int f = sorted_dk(c) > tau ? c - 1 : c;
  if (f >= nk - 1) f = nk - 2;
  const int j = std::max(f, 0);
  const double ij = sorted_ims(j);

  if (zaveduv_flag && f <= 1) {
    const double v = sorted_ims(0) * gammafac / std::pow(tau + alphafac, betafac);
    if (std::isfinite(v)) return v;
  }
  const double v = ij * std::exp(-(tau - sorted_dk(j)) * expocoeff[static_cast<std::size_t>(j)]);
  // Far below the lowest k point a steep segment can overflow: the value of
  // its k point is the bounded choice.
  if (!std::isfinite(v) && std::isfinite(ij) && std::isfinite(tau)) return ij;
  return v;
}

}  // namespace vrt::driver
