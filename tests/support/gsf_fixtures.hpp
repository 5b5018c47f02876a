// Independent reference computations and fixtures for the tests of the
// generalized spherical functions and the phase-matrix Fourier components:
// a Gauss-Legendre rule, Legendre polynomials and Wigner d-functions in long
// double, symmetric stream sets, and expansion-coefficient sets (Rayleigh in
// closed form, the L = 11 aerosol benchmark, a general six-series set).
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "state/gsf_tables.hpp"
#include "state/rtutility.hpp"
#include "foundation/text_table.hpp"

namespace gsf_test {

// n-point Gauss-Legendre rule on [-1, 1], nodes ascending (Newton on P_n in
// long double).
inline void gauss_rule(int n, std::vector<double>& x, std::vector<double>& w) {
  x.assign(n, 0.0);
  w.assign(n, 0.0);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 1; i <= n; ++i) {
    long double z = std::cos(pi * (i - 0.25L) / (n + 0.5L));
    long double dp = 0.0L;
    for (int it = 0; it < 100; ++it) {
      long double p1 = 1.0L, p2 = 0.0L;
      for (int j = 1; j <= n; ++j) {
        const long double p3 = p2;
        p2 = p1;
        p1 = ((2.0L * j - 1.0L) * z * p2 - (j - 1.0L) * p3) / j;
      }
      dp = n * (z * p1 - p2) / (z * z - 1.0L);
      const long double dz = p1 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-19L) break;
    }
    // Recompute the derivative at the converged node.
    long double p1 = 1.0L, p2 = 0.0L;
    for (int j = 1; j <= n; ++j) {
      const long double p3 = p2;
      p2 = p1;
      p1 = ((2.0L * j - 1.0L) * z * p2 - (j - 1.0L) * p3) / j;
    }
    dp = n * (z * p1 - p2) / (z * z - 1.0L);
    x[n - i] = static_cast<double>(z);
    w[n - i] = static_cast<double>(2.0L / ((1.0L - z * z) * dp * dp));
  }
}

inline long double legendre(int l, long double x) {
  long double p0 = 1.0L, p1 = x;
  if (l == 0) return p0;
  for (int k = 1; k < l; ++k) {
    const long double p2 = ((2.0L * k + 1.0L) * x * p1 - k * p0) / (k + 1.0L);
    p0 = p1;
    p1 = p2;
  }
  return p1;
}

inline long double factorial(int n) {
  long double f = 1.0L;
  for (int k = 2; k <= n; ++k) f *= k;
  return f;
}

// Wigner d^l_{m,n}(theta) at x = cos theta by its explicit finite sum; with
// it P^l_m,n(x) = d^l_{m,n}(theta) in the solver's sign convention.
inline long double wigner_d(int l, int m, int n, long double x) {
  if (l < std::abs(m) || l < std::abs(n)) return 0.0L;
  const long double c = std::sqrt((1.0L + x) / 2.0L);  // cos(theta/2)
  const long double s = std::sqrt((1.0L - x) / 2.0L);  // sin(theta/2)
  const long double norm =
      std::sqrt(factorial(l + m) * factorial(l - m) * factorial(l + n) * factorial(l - n));
  long double sum = 0.0L;
  for (int k = 0; k <= 2 * l; ++k) {
    const int a = l + n - k, b = m - n + k, d = l - m - k;
    if (a < 0 || b < 0 || d < 0) continue;
    const long double sign = ((m - n + k) % 2 == 0) ? 1.0L : -1.0L;
    const int pc = 2 * l + n - m - 2 * k;
    const int ps = m - n + 2 * k;
    sum += sign * norm / (factorial(a) * factorial(k) * factorial(b) * factorial(d)) *
           std::pow(c, pc) * std::pow(s, ps);
  }
  return sum;
}

// A symmetric stream set from straight down to straight up: the two
// vertical streams (weight 0) and the nodes of an n-point Gauss rule on each
// hemisphere. Na = 2n + 2.
inline std::vector<double> stream_cosines(int n_gauss, std::vector<double>* weights = nullptr) {
  std::vector<double> g, gw;
  gauss_rule(n_gauss, g, gw);
  std::vector<double> x{-1.0}, w{0.0};
  // Gauss on [0, 1]: t = (1 + g)/2, weight gw/2; down-going half first,
  // most nearly vertical first.
  for (int i = n_gauss - 1; i >= 0; --i) {
    x.push_back(-(1.0 + g[i]) / 2.0);
    w.push_back(gw[i] / 2.0);
  }
  for (int i = 0; i < n_gauss; ++i) {
    x.push_back((1.0 + g[i]) / 2.0);
    w.push_back(gw[i] / 2.0);
  }
  x.push_back(1.0);
  w.push_back(0.0);
  if (weights) *weights = w;
  return x;
}

// Installs a stream set (it must be symmetric) as the atmosphere or ocean
// streams of rtutility.
inline void set_streams(const std::vector<double>& x, const std::vector<double>& w, bool ocean) {
  auto& xj = ocean ? rtutility::xjo : rtutility::xja;
  auto& wt = ocean ? rtutility::wto : rtutility::wta;
  const int n = static_cast<int>(x.size());
  xj.release_if_allocated();
  wt.release_if_allocated();
  xj.allocate(vrt::Dim(1, n));
  wt.allocate(vrt::Dim(1, n));
  for (int i = 1; i <= n; ++i) {
    xj(i) = x[i - 1];
    wt(i) = w.empty() ? 0.0 : w[i - 1];
  }
  if (ocean) {
    rtutility::nquado = n;
    rtutility::nqdod2 = n / 2;
  } else {
    rtutility::nquada = n;
    rtutility::nqdad2 = n / 2;
  }
}

// The repository's data folder, which holds the published benchmark tables
// in benchmarks/ (VRT_SOURCE_DIR is the repository root).
inline std::filesystem::path data_root() { return std::filesystem::path(VRT_SOURCE_DIR) / "data"; }

// Expansion series of one slot: per order l the values
// (beta, alpha, zeta, delta, gamma, epsilon) in the store's convention.
using Series = std::vector<std::array<double, 6>>;
enum { kBeta = 0, kAlpha, kZeta, kDelta, kGamma, kEpsilon };

// Rayleigh scattering with depolarisation ratio rho, in closed form:
// D = (1 - rho)/(1 + rho/2), D' = (1 - 2 rho)/(1 - rho).
inline Series rayleigh(double rho) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  Series s(3, {0, 0, 0, 0, 0, 0});
  s[0][kBeta] = 1.0;
  s[2][kBeta] = d / 2.0;
  s[2][kAlpha] = 3.0 * d;
  s[1][kDelta] = 1.5 * d * dp;
  s[2][kGamma] = -std::sqrt(6.0) / 2.0 * d;
  return s;
}

// The L = 11 aerosol of the published benchmarks. Its columns are
// l, beta, alpha, zeta, delta, gamma, epsilon with F34 = sum epsilon P^l_0,2;
// the store keeps minus the expansion of P34, so epsilon enters with the
// sign given by epsilon_sign (the absolute sign of gamma and epsilon is a
// convention settled by the radiance benchmark, not here).
inline Series aerosol_l11(const std::filesystem::path& data, double epsilon_sign = -1.0) {
  vrt::TextTable t(data / "benchmarks" / "aerosol_L11_coefficients.txt");
  Series s;
  std::string line;
  while (t.next_line(line)) {
    const auto tokens = vrt::split_free_format(line);
    if (tokens.empty() || tokens[0][0] == '#') continue;
    if (tokens.size() != 7) t.fail("expected 7 columns");
    std::array<double, 7> v{};
    for (int k = 0; k < 7; ++k)
      if (!vrt::parse_real(tokens[k], v[k])) t.fail("not a number");
    if (static_cast<int>(v[0]) != static_cast<int>(s.size())) t.fail("orders out of sequence");
    s.push_back({v[1], v[2], v[3], v[4], v[5], epsilon_sign * v[6]});
  }
  return s;
}

// A general set with all six series non-zero up to order L (smooth,
// decaying, not a physical phase matrix, but any coefficients must obey the
// identities tested).
inline Series general(int l_max) {
  Series s(l_max + 1);
  for (int l = 0; l <= l_max; ++l) {
    const double f = std::pow(0.6, l);
    s[l] = {(2 * l + 1) * f, l >= 2 ? 1.7 * (2 * l + 1) * f * 0.9 : 0.0,
            l >= 2 ? 0.45 * (2 * l + 1) * f : 0.0, 0.8 * (2 * l + 1) * f * (l % 2 ? 1.1 : 0.9),
            l >= 2 ? -0.35 * (2 * l + 1) * f : 0.0, l >= 2 ? 0.21 * (2 * l + 1) * f * (l % 3 - 1.0) : 0.0};
  }
  s[0][kDelta] = 0.7;
  return s;
}

// Creates the coefficient store cs for the given slots with orders 0..l_max
// (missing orders zero).
inline void install_store(phase_matrix_truncation::CoefficientStore& cs,
                          const std::vector<Series>& slots, int l_max) {
  const int np = static_cast<int>(slots.size());
  std::vector<int> nang(np, 1);
  cs.phmx_coeff_allo(l_max, np, nang.data());
  for (int k = 1; k <= np; ++k)
    for (int l = 0; l <= l_max && l < static_cast<int>(slots[k - 1].size()); ++l) {
      const auto& c = slots[k - 1][l];
      cs.betal(k, l) = c[kBeta];
      cs.alphal(k, l) = c[kAlpha];
      cs.zetal(k, l) = c[kZeta];
      cs.deltal(k, l) = c[kDelta];
      cs.gammal(k, l) = c[kGamma];
      cs.epsilonl(k, l) = c[kEpsilon];
    }
}

// The phase-matrix component arrays of a run with every slot of the store
// stored in both media (the fixtures have no layer records to choose them).
inline void allocate_every_phase_component(const phase_matrix_truncation::CoefficientStore& cs,
                                           int xa, int xo) {
  std::vector<int> every;
  for (int k = 1; k <= cs.nummie; ++k) every.push_back(k);
  vrt::allocate_phase_components(cs, xa, xo, every, every);
}

// The scattering-plane matrix of one slot at cos Theta, summed from its
// series with the Wigner functions above.
inline vrt::Matrix44 scattering_matrix(const Series& s, double cos_theta) {
  long double p11 = 0, p44 = 0, p12 = 0, p34 = 0, sum = 0, dif = 0;
  for (int l = 0; l < static_cast<int>(s.size()); ++l) {
    const long double d00 = wigner_d(l, 0, 0, cos_theta);
    const long double d20 = wigner_d(l, 2, 0, cos_theta);
    p11 += s[l][kBeta] * d00;
    p44 += s[l][kDelta] * d00;
    p12 += s[l][kGamma] * d20;
    p34 -= s[l][kEpsilon] * d20;
    sum += (s[l][kAlpha] + s[l][kZeta]) * wigner_d(l, 2, 2, cos_theta);
    dif += (s[l][kAlpha] - s[l][kZeta]) * wigner_d(l, 2, -2, cos_theta);
  }
  vrt::Matrix44 f;
  f(1, 1) = static_cast<double>(p11);
  f(1, 2) = f(2, 1) = static_cast<double>(p12);
  f(2, 2) = static_cast<double>((sum + dif) / 2);
  f(3, 3) = static_cast<double>((sum - dif) / 2);
  f(3, 4) = static_cast<double>(p34);
  f(4, 3) = static_cast<double>(-p34);
  f(4, 4) = static_cast<double>(p44);
  return f;
}

}  // namespace gsf_test
