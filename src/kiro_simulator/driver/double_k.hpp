// Double-k interpolation: the result of a band as a function of the total
// column gas optical depth alone.
//
// The solver runs at a few k points of a band (at most 7); their results
// ims(1..nk) at the optical depths dk(1..nk) are turned into a law of the
// result against gas optical depth and evaluated at every line-by-line point
// of the band window. The law is piecewise exponential between consecutive
// k points; where the first three k points allow it, the stretch up to the
// third k point is a shifted power law ims(1) gammafac / (tau +
// alphafac)^betafac through the first three points.
//
// The fit sorts the k points by optical depth (stably, NaN last) and works
// on that order; the evaluator reads dk and the current ims through the same
// permutation, so values loaded into ims after the fit (the Q, U and V
// components evaluated with the coefficients of the I fit) stay paired with
// their own k points. The caller's arrays keep the k-point order.
//
// A DoubleKFit holds one fit: the band loop owns one per band and loads
// dk and ims into it; each fit overwrites what it sets; alphafac, betafac
// and gammafac keep their last values while the power law is not in force.
#pragma once

#include <array>

namespace vrt::driver {

struct DoubleKFit {
  static constexpr int max_k_points = 7;

  // Element s-1 holds k point s (caller's order).
  std::array<double, max_k_points> ims{};  // results at the k points, signed
  std::array<double, max_k_points> dk{};   // total column gas optical depths
  // Written by the fit, in the fit's (ascending optical depth) order: the
  // magnitudes |ims| and the decay rate of the segment from sorted point s
  // to s+1 (finite, at least 0).
  std::array<double, max_k_points> gk{};
  std::array<double, max_k_points> expocoeff{};
  // order[s] is the caller's index of the s-th smallest optical depth.
  std::array<int, max_k_points> order{0, 1, 2, 3, 4, 5, 6};
  double expofac = 0.0;   // ln(g1/g2) / ln(g2/g3)
  double alphafac = 0.0;  // optical-depth offset of the power law
  double betafac = 0.0;   // its exponent
  double gammafac = 0.0;  // (dk1 + alphafac)^betafac
  bool zaveduv_flag = false;  // the power law is in force

  // Fits the law to ims(1..nk) at dk(1..nk) (1 <= nk <= 7). upper_bound is
  // the largest total gas optical depth of the band window; the power-law
  // offset is searched in [0, min(upper_bound, 1)] (a NaN bound gives 1).
  void zaveduvpara_evaluation(int nk, double upper_bound);

  // The fitted law at total gas optical depth tau, with the ims present now.
  double zaveduvfunc_evaluation(int nk, double tau) const;

  // The root function of the power-law offset: (a + dk2)^(e+1) - (a + dk1)
  // (a + dk3)^e with e = expofac, on the fit's order. At a root the power
  // law through k points 1 and 2 passes through k point 3 too.
  double funcalpha(double a) const;
  double sub_alpha(double a) const { return funcalpha(a); }

 private:
  // Optical depth and current result of the s-th k point in the fit's order.
  double sorted_dk(int s) const {
    return dk[static_cast<std::size_t>(order[static_cast<std::size_t>(s)])];
  }
  double sorted_ims(int s) const {
    return ims[static_cast<std::size_t>(order[static_cast<std::size_t>(s)])];
  }
};

}  // namespace vrt::driver
