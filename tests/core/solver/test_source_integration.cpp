// Source functions, the exponential-linear integration through the layers and
// the hemispheric boundary fluxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "state/rtutility.hpp"
#include "solver/source_integration.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using namespace vrt;

namespace {

using ld = long double;

// ---------------------------------------------------------------------------
// Extended-precision reference integrals (16-point Gauss-Legendre on equal
// panels, in long double): independent of the closed forms of the kernels.

struct Gauss16 {
  std::array<ld, 16> x{}, w{};
  Gauss16() {
    const int n = 16;
    const ld pi = 3.141592653589793238462643383279502884L;
    for (int i = 1; i <= n; ++i) {
      ld z = std::cos(pi * (i - 0.25L) / (n + 0.5L));
      ld pp = 0.0L;
      for (int it = 0; it < 100; ++it) {
        ld p1 = 1.0L, p2 = 0.0L;
        for (int j = 1; j <= n; ++j) {
          const ld p3 = p2;
          p2 = p1;
          p1 = ((2.0L * j - 1.0L) * z * p2 - (j - 1.0L) * p3) / j;
        }
        pp = n * (z * p1 - p2) / (z * z - 1.0L);
        const ld dz = p1 / pp;
        z -= dz;
        if (std::fabs(dz) < 1e-19L) break;
      }
      x[i - 1] = z;
      w[i - 1] = 2.0L / ((1.0L - z * z) * pp * pp);
    }
  }
};

ld integral(const std::function<ld(ld)>& f, ld lo, ld hi, int panels = 64) {
  static const Gauss16 g;
  const ld h = (hi - lo) / panels;
  ld sum = 0.0L;
  for (int p = 0; p < panels; ++p) {
    const ld c = lo + (p + 0.5L) * h;
    for (int k = 0; k < 16; ++k) sum += g.w[k] * f(c + 0.5L * h * g.x[k]);
  }
  return sum * 0.5L * h;
}

double rel_err(double value, ld ref) {
  return static_cast<double>(std::fabs((static_cast<ld>(value) - ref) / ref));
}

Array4 a4(double i, double q, double u, double v) {
  Array4 r;
  r.s[0] = i;
  r.s[1] = q;
  r.s[2] = u;
  r.s[3] = v;
  return r;
}

// The exponential-linear model through the top value j0 and the bottom value
// j2 of a pair of thickness big_d with rate a, in long double.
struct Model {
  ld j0, b, a;
  Model(double top, double bottom, double rate, double big_d)
      : j0(top), b((bottom * std::exp(static_cast<ld>(rate) * big_d) - top) / big_d), a(rate) {}
  ld operator()(ld s) const { return (j0 + b * s) * std::exp(-a * s); }
};

// ---------------------------------------------------------------------------
// Column fixtures built directly in the solver state.

struct LayerDef {
  int nsub;
  double thickness;
  double ssa;
  int slot;
};

struct ColumnDef {
  std::vector<double> xja, wta;
  std::vector<LayerDef> air;
  std::vector<double> xjo, wto;  // empty: no water
  std::vector<LayerDef> sea;
  int maxmord = 1;
  int nslot = 2;
};

// Levels of one medium: layer k holds its top and one level per further
// sub-layer; the last layer also holds its bottom. Depths follow the level
// recurrence of the grid (the first level of a layer lies one sub-layer of
// the layer above below the previous level).
void number_layers(rtutility::FArray<Pixel, 1>& lyr, const std::vector<LayerDef>& defs, int first) {
  const int n = static_cast<int>(defs.size());
  lyr.allocate(Dim(n));
  int level = first;
  for (int k = 1; k <= n; ++k) {
    Pixel& p = lyr(k);
    p.ipt = defs[k - 1].slot;
    p.nsub = defs[k - 1].nsub;
    p.ssa = defs[k - 1].ssa;
    p.dtau = defs[k - 1].thickness / defs[k - 1].nsub;
    p.first_level = level;
    level += p.nsub;
    p.last_level = k < n ? level - 1 : level;
  }
}

void fill_depths(const rtutility::FArray<Pixel, 1>& lyr, int n, double start) {
  auto& tau = rtutility::tau;
  for (int k = 1; k <= n; ++k) {
    for (int l = lyr(k).first_level; l <= lyr(k).last_level; ++l) {
      if (l == lyr(1).first_level) {
        tau(l) = start;
      } else {
        tau(l) = tau(l - 1) + (l == lyr(k).first_level ? lyr(k - 1).dtau : lyr(k).dtau);
      }
    }
  }
}

void fill_tables(rtutility::FArray<double, 2>& dw, rtutility::FArray<double, 2>& up,
                 const rtutility::FArray<double, 1>& xj, int ns, int top, int bottom) {
  auto& tau = rtutility::tau;
  dw.allocate(Dim(top, bottom), Dim(ns));
  up.allocate(Dim(top, bottom), Dim(ns));
  for (int i = 1; i <= ns; ++i) {
    const double mu = std::fabs(xj(i));
    for (int k = top + 1; k <= bottom; ++k) dw(k, i) = std::exp(-(tau(k) - tau(k - 1)) / mu);
    for (int k = bottom - 1; k >= top; --k)
      up(k, i) = std::exp(-std::fabs(tau(k + 1) - tau(k)) / mu);
  }
}

void build_column(const ColumnDef& c) {
  using namespace rtutility;
  rtutility::reset();
  sourcefunc_integration_reset();
  nquada = static_cast<int>(c.xja.size());
  nqdad2 = nquada / 2;
  xja.allocate(Dim(nquada));
  wta.allocate(Dim(nquada));
  for (int i = 1; i <= nquada; ++i) {
    xja(i) = c.xja[i - 1];
    wta(i) = c.wta[i - 1];
  }
  maxmord = c.maxmord;
  nalyr = static_cast<int>(c.air.size());
  number_layers(alyr, c.air, 1);
  const int la = alyr(nalyr).last_level;
  const bool sea = !c.xjo.empty();
  int lo = la;
  if (sea) {
    ocean = 1;
    ocean_no_tran = 0;
    nquado = static_cast<int>(c.xjo.size());
    nqdod2 = nquado / 2;
    xjo.allocate(Dim(nquado));
    wto.allocate(Dim(nquado));
    for (int i = 1; i <= nquado; ++i) {
      xjo(i) = c.xjo[i - 1];
      wto(i) = c.wto[i - 1];
    }
    nolyr = static_cast<int>(c.sea.size());
    number_layers(olyr, c.sea, la + 1);
    lo = olyr(nolyr).last_level;
  }
  nttau = lo;
  tau.allocate(Dim(nttau));
  fill_depths(alyr, nalyr, 0.0);
  oitau = tau(la);
  if (sea) fill_depths(olyr, nolyr, oitau + 1e-12);
  totaltau = tau(nttau);

  fill_tables(exptauadw, exptauaup, xja, nquada, 1, la);
  coefaldw.allocate(Dim(nttau));
  coefalup.allocate(Dim(nttau));
  const int m_hi = c.maxmord;
  lspmna.allocate(Dim(nquada), Dim(la), Dim(0, m_hi));
  sourcefa.allocate(Dim(nquada), Dim(la), Dim(0, m_hi));
  srcfap.allocate(Dim(nquada), Dim(nalyr), Dim(0, m_hi));
  lspa.allocate(Dim(nquada), Dim(la), Dim(0, m_hi));
  pma.allocate(Dim(nquada), Dim(nquada), Dim(c.nslot), Dim(0, m_hi));
  if (sea) {
    const int fo = la + 1;
    fill_tables(exptauodw, exptauoup, xjo, nquado, fo, lo);
    lspmno.allocate(Dim(nquado), Dim(fo, lo), Dim(0, m_hi));
    sourcefo.allocate(Dim(nquado), Dim(fo, lo), Dim(0, m_hi));
    srcfop.allocate(Dim(nquado), Dim(nolyr), Dim(0, m_hi));
    lspo.allocate(Dim(nquado), Dim(fo, lo), Dim(0, m_hi));
    pmo.allocate(Dim(nquado), Dim(nquado), Dim(c.nslot), Dim(0, m_hi));
  }
}

int bottom_of(const rtutility::FArray<Pixel, 1>& lyr, int n, int k) {
  return k < n ? lyr(k).last_level + 1 : lyr(k).last_level;
}

// Streams: the 3-point Gauss rule on (0, 1) in each hemisphere and the two
// vertical streams; hemisphere weights sum to 1.
const double g3x[3] = {0.5 - 0.5 * std::sqrt(0.6), 0.5, 0.5 + 0.5 * std::sqrt(0.6)};
const double g3w[3] = {5.0 / 18.0, 8.0 / 18.0, 5.0 / 18.0};
std::vector<double> gauss_streams() {
  return {-1.0, -g3x[2], -g3x[1], -g3x[0], g3x[0], g3x[1], g3x[2], 1.0};
}
std::vector<double> gauss_weights() {
  return {0.0, g3w[2], g3w[1], g3w[0], g3w[0], g3w[1], g3w[2], 0.0};
}
// The 2-point rule for the water.
const double g2x[2] = {0.5 - 0.5 / std::sqrt(3.0), 0.5 + 0.5 / std::sqrt(3.0)};
std::vector<double> gauss2_streams() { return {-1.0, -g2x[1], -g2x[0], g2x[0], g2x[1], 1.0}; }
std::vector<double> gauss2_weights() { return {0.0, 0.5, 0.5, 0.5, 0.5, 0.0}; }

class SourceIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    rtutility::reset();
    sourcefunc_integration_reset();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The step kernels against the exact integral of the model

TEST(LinexpKernel, StepsAreExactForTheModelAtEveryRateIncludingRatesNearOneOverMu) {
  const double mus[] = {1.0, 0.6, 0.13, 0.02};
  const double ds[] = {1e-3, 0.05, 0.37, 2.0};
  const double deltas[] = {0.0, 1e-13, -1e-13, 1e-9, -1e-9, 1e-6, -1e-6, 1e-3, -1e-3, 0.05, -0.05};
  const double plain_rates[] = {0.0, 0.3, -0.45, 4.0};
  // Slope of each component over the pair, in units of j0/D.
  const double beta[4] = {0.8, -0.5, 1.7, -0.2};
  const Array4 j0 = a4(1.0, -0.35, 0.2, 0.04);
  const Array4 lin = a4(0.7, -0.1, 0.05, 0.01);
  double worst = 0.0;
  for (double amu : mus) {
    for (double d : ds) {
      const double big_d = 2.0 * d;
      for (int dir = 0; dir < 2; ++dir) {
        const double mu = dir == 0 ? -amu : amu;
        // q = mu a + 1 vanishes at a = -1/mu: 1/|mu| downward, -1/mu upward.
        std::vector<double> rates(std::begin(plain_rates), std::end(plain_rates));
        for (double delta : deltas) rates.push_back(-1.0 / mu * (1.0 + delta));
        for (double a : rates) {
          Array4 j2;
          for (int k = 0; k < 4; ++k)
            j2.s[k] = (j0.s[k] + beta[k] * j0.s[k]) * std::exp(-a * big_d);
          const double t = std::exp(-d / amu);
          Array4 l1, l2;
          if (dir == 0) {
            linexp_step_down(j0, j2, d, mu, a, t, t, lin, l1, l2);
          } else {
            linexp_step_up(j0, j2, d, mu, a, t, t, lin, l1, l2);
          }
          for (int k = 0; k < 4; ++k) {
            const Model jm(j0.s[k], j2.s[k], a, big_d);
            const ld m = amu;
            ld ref1, ref2;
            if (dir == 0) {
              // Down-going: from the top (s = 0) to s = d and s = D.
              ref1 = lin.s[k] * std::exp(-d / m) +
                     integral([&](ld s) { return jm(s) * std::exp(-(d - s) / m) / m; }, 0.0L, d);
              ref2 = lin.s[k] * std::exp(-big_d / m) +
                     integral([&](ld s) { return jm(s) * std::exp(-(big_d - s) / m) / m; }, 0.0L,
                              big_d);
            } else {
              // Up-going: from the bottom (s = D) to s = d and s = 0.
              ref1 = lin.s[k] * std::exp(-d / m) +
                     integral([&](ld s) { return jm(s) * std::exp(-(s - d) / m) / m; }, d, big_d);
              ref2 = lin.s[k] * std::exp(-big_d / m) +
                     integral([&](ld s) { return jm(s) * std::exp(-s / m) / m; }, 0.0L, big_d);
            }
            const double e1 = rel_err(l1.s[k], ref1);
            const double e2 = rel_err(l2.s[k], ref2);
            // Beyond a few roundings, the result inherits the rounding of the
            // exponents a D and D/|mu| (relative eps times the exponent).
            const double tol = 2e-15 + 2.2e-16 * (std::fabs(a) * big_d + big_d / amu) / 8.0;
            EXPECT_LT(e1, tol) << "dir " << dir << " mu " << mu << " d " << d << " a " << a
                               << " component " << k;
            EXPECT_LT(e2, tol) << "dir " << dir << " mu " << mu << " d " << d << " a " << a
                               << " component " << k;
            worst = std::max({worst, e1 / tol, e2 / tol});
          }
        }
      }
    }
  }
  RecordProperty("worst_error_over_tolerance", std::to_string(worst));
}

TEST(LinexpKernel, SeriesOfTheSlopeTermMatchesItsDefinition) {
  // s(y) = (1 - (1 + y) e^-y)/y^2, evaluated where the difference is still
  // well conditioned in long double, and r(y) = (1 - e^-y)/y.
  for (double y : {-0.49, -0.3, -0.1, -0.05, 0.05, 0.1, 0.3, 0.49}) {
    const ld yy = y;
    const ld s_ref = (1.0L - (1.0L + yy) * std::exp(-yy)) / (yy * yy);
    EXPECT_LT(rel_err(linexp_detail::series_s(y), s_ref), 4e-16) << y;
    const ld r_ref = (1.0L - std::exp(-yy)) / yy;
    EXPECT_LT(rel_err(linexp_detail::series_r(y), r_ref), 4e-16) << y;
  }
  EXPECT_EQ(linexp_detail::series_s(0.0), 0.5);
  EXPECT_EQ(linexp_detail::series_r(0.0), 1.0);
}

TEST(LinexpKernel, ConstantSourceAndPureAttenuation) {
  // With a = 0 and J0 = J2 the source is constant: each sub-layer adds
  // J (1 - t) to the attenuated radiance; with no source the radiance is
  // only attenuated.
  const double d = 0.05;
  for (double mu : {-0.8, -0.25, 0.25, 0.8}) {
    const double t = std::exp(-d / std::fabs(mu));
    const Array4 j = a4(0.6, 0.1, -0.05, 0.02);
    const Array4 lin = a4(1.5, -0.2, 0.3, 0.0);
    Array4 l1, l2;
    if (mu < 0)
      linexp_step_down(j, j, d, mu, 0.0, t, t, lin, l1, l2);
    else
      linexp_step_up(j, j, d, mu, 0.0, t, t, lin, l1, l2);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(l1.s[k], lin.s[k] * t + j.s[k] * (1.0 - t), 1e-15) << mu;
      EXPECT_NEAR(l2.s[k], l1.s[k] * t + j.s[k] * (1.0 - t), 1e-15) << mu;
    }
    Array4 none;
    if (mu < 0)
      linexp_step_down(none, none, d, mu, 0.0, t, t, lin, l1, l2);
    else
      linexp_step_up(none, none, d, mu, 0.0, t, t, lin, l1, l2);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(l1.s[k], lin.s[k] * t);
      EXPECT_EQ(l2.s[k], lin.s[k] * t * t);
    }
  }
}

// ---------------------------------------------------------------------------
// The rate fits

TEST(LinexpRate, EveryBranchOfTheDownwardFit) {
  const double d = 0.05, big_d = 0.1;
  struct Case {
    const char* what;
    double j0, j1, j2;
    double expected;
    double tolerance;
  };
  // An exponential e^{-k s} gives a double root: its rate carries the
  // rounding of the vanishing discriminant, about sqrt(eps)/D.
  const double k = 3.0, loose = 1e-6;
  const Case cases[] = {
      {"linear, increasing: the root that gives 0", 1.0, 2.0, 3.0, 0.0, 0.0},
      {"linear, decreasing", 3.0, 2.0, 1.0, 0.0, 0.0},
      {"constant", 0.4, 0.4, 0.4, 0.0, 0.0},
      {"exponential (double root)", 1.0, std::exp(-k * d), std::exp(-k * big_d), k, loose},
      {"exponential, rising", 0.5, 0.5 * std::exp(k * d), 0.5 * std::exp(k * big_d), -k, loose},
      {"exponential-linear, falling", 1.0, (1.0 - 0.4 * d) * std::exp(-k * d),
       (1.0 - 0.4 * big_d) * std::exp(-k * big_d), k, 1e-11},
      {"bottom below 1e-12, middle below 1e-12", 4e-13, 2e-13, 1e-13, 0.0, 0.0},
      {"bottom below 1e-12: rate from top and middle", 1e-10, 1e-11, 5e-13,
       2.0 * std::log(10.0) / big_d, 1e-12},
      {"value below 1e-64", 1.0, 1e-65, 1.0, 0.0, 0.0},
      {"negative value", 1.0, 0.5, -0.2, 0.0, 0.0},
      {"zero bottom value", 1.0, 0.5, 0.0, 0.0, 0.0},
      {"curvature j1^2/(j2 j0) above 100", 1.0, 11.0, 1.0, 0.0, 0.0},
      {"curvature j2 j0/j1^2 above 100", 1.0, 0.09, 1.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const double a = linexp_rate_down(c.j0, c.j1, c.j2, d);
    EXPECT_NEAR(a, c.expected, c.tolerance) << c.what;
  }
  // The curvature ratios at exactly 100 are kept.
  EXPECT_NE(linexp_rate_down(1.0, 10.0, 1.0, d), 0.0);
  // A rate above 1e32 (a vanishingly thin pair) is dropped.
  EXPECT_EQ(linexp_rate_down(1.0, 0.5, 0.25, 5e-41), 0.0);
  EXPECT_NEAR(linexp_rate_down(1.0, 0.5, 0.25, 5e-31), std::log(2.0) / 5e-31, 1e18);
}

TEST(LinexpRate, EveryBranchOfTheUpwardFit) {
  const double d = 0.05, big_d = 0.1;
  struct Case {
    const char* what;
    double j0, j1, j2;
    double expected;
    double tolerance;
    bool negative_root;
  };
  const double k = 3.0, loose = 1e-6;
  const Case cases[] = {
      {"linear, decreasing: the other root, 2 ln(j0/j2)/D", 3.0, 2.0, 1.0,
       2.0 * std::log(3.0) / big_d, 1e-13, false},
      {"linear, increasing", 1.0, 2.0, 3.0, 2.0 * std::log(1.0 / 3.0) / big_d, 1e-13, false},
      {"constant", 0.4, 0.4, 0.4, 0.0, 0.0, false},
      {"exponential (double root)", 1.0, std::exp(-k * d), std::exp(-k * big_d), k, loose, false},
      {"exponential-linear, falling", 1.0, (1.0 + 0.4 * d) * std::exp(-k * d),
       (1.0 + 0.4 * big_d) * std::exp(-k * big_d), k, 1e-11, false},
      {"top below 1e-12, middle below 1e-12", 1e-13, 2e-13, 4e-13, 0.0, 0.0, false},
      {"top below 1e-12: rate from top and middle", 5e-13, 1e-12, 2e-12,
       2.0 * std::log(0.5) / big_d, 1e-12, false},
      {"value below 1e-64", 1e-65, 1e-65, 1e-65, 0.0, 0.0, false},
      {"zero bottom value (the divisor)", 1.0, 0.5, 0.0, 0.0, 0.0, false},
      {"zero middle and bottom", 1.0, 0.0, 0.0, 0.0, 0.0, false},
      {"curvature above 100", 1.0, 11.0, 1.0, 0.0, 0.0, false},
      {"negative middle value: negative root", 1.0, -0.5, 1.0, 0.0, 0.0, true},
      {"negative bottom value: negative root", 1.0, 0.5, -0.5, 0.0, 0.0, true},
      {"negative top value below the threshold: no root taken", -1.0, 0.5, 0.5, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    const LinexpUpRate r = linexp_rate_up(c.j0, c.j1, c.j2, d);
    EXPECT_NEAR(r.rate, c.expected, c.tolerance) << c.what;
    EXPECT_EQ(r.negative_root, c.negative_root) << c.what;
  }
  EXPECT_EQ(linexp_rate_up(1.0, 0.5, 0.25, 5e-41).rate, 0.0);
}

TEST(LinexpRate, GuardsActBeforeAnyDivisionOrLogarithm) {
  // Values for which the unguarded formulas divide by zero or take the
  // logarithm of zero or of a negative number.
  const double cases[][3] = {{1.0, 0.5, 0.0},  {1.0, 0.0, 0.0},      {1.0, -1.0, 0.0},
                             {0.0, 1.0, 1.0},  {0.0, 0.0, 0.0},      {-1.0, 0.5, 1.0},
                             {1.0, -0.5, 1.0}, {1e-300, 1.0, 1e-300}};
  for (const auto& c : cases) {
    volatile double j0 = c[0], j1 = c[1], j2 = c[2];
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double down = linexp_rate_down(j0, j1, j2, 0.05);
    volatile double up = linexp_rate_up(j0, j1, j2, 0.05).rate;
    const int raised = std::fetestexcept(FE_DIVBYZERO | FE_INVALID);
    EXPECT_EQ(raised, 0) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_EQ(down, 0.0);
    EXPECT_EQ(up, 0.0);
  }
}

// ---------------------------------------------------------------------------
// Source functions

TEST_F(SourceIntegration, IsotropicSlotGivesHalfAlbedoTimesTheWeightedSumInI) {
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.3, 0.9, 1}, {4, 0.4, 0.45, 2}};
  c.maxmord = 1;
  build_column(c);
  using namespace rtutility;
  const int na = nquada;
  const int la = alyr(nalyr).last_level;
  for (int p = 1; p <= 2; ++p)
    for (int i = 1; i <= na; ++i)
      for (int j = 1; j <= na; ++j) pma(i, j, p, 0)(1, 1) = 1.0;
  // A field that varies with stream and level, with polarisation.
  for (int j = 1; j <= na; ++j)
    for (int l = 1; l <= la; ++l)
      for (int m = 0; m <= 1; ++m)
        lspmna(j, l, m) = a4(1.0 + 0.1 * j + 0.03 * l, 0.2 * j, -0.1 * l, 0.05);
  // Stale values in the slices must be cleared.
  for (int i = 1; i <= na; ++i) {
    sourcefa(i, 2, 0) = a4(9.0, 9.0, 9.0, 9.0);
    srcfap(i, 1, 0) = a4(9.0, 9.0, 9.0, 9.0);
    sourcefa(i, 2, 1) = a4(7.0, 7.0, 7.0, 7.0);
  }
  sourcef_atmos(0);
  for (int k = 1; k <= nalyr; ++k) {
    const double w = alyr(k).ssa;
    auto expected = [&](int l) {
      double sum = 0.0;
      for (int j = 1; j <= na; ++j) sum += wta(j) * lspmna(j, l, 0).I();
      return w / 2.0 * sum;
    };
    for (int i = 1; i <= na; ++i) {
      for (int l = alyr(k).first_level; l <= alyr(k).last_level; ++l) {
        EXPECT_NEAR(sourcefa(i, l, 0).I(), expected(l), 4e-15);
        EXPECT_EQ(sourcefa(i, l, 0).Q(), 0.0);
        EXPECT_EQ(sourcefa(i, l, 0).U(), 0.0);
        EXPECT_EQ(sourcefa(i, l, 0).V(), 0.0);
      }
      // The bottom boundary with the layer's own albedo.
      EXPECT_NEAR(srcfap(i, k, 0).I(), expected(bottom_of(alyr, nalyr, k)), 4e-15);
      EXPECT_EQ(srcfap(i, k, 0).Q(), 0.0);
    }
  }
  // Layer 1 ends where layer 2 starts: the two optics give different values.
  EXPECT_GT(std::fabs(srcfap(1, 1, 0).I() - sourcefa(1, alyr(2).first_level, 0).I()), 0.1);
  // A uniform unpolarised field: J = w L (the weights sum to 1 per hemisphere).
  for (int j = 1; j <= na; ++j)
    for (int l = 1; l <= la; ++l) lspmna(j, l, 0) = a4(0.8, 0.0, 0.0, 0.0);
  sourcef_atmos(0);
  for (int i = 1; i <= na; ++i)
    for (int l = 1; l <= la; ++l) {
      const int k = l < alyr(2).first_level ? 1 : 2;
      EXPECT_NEAR(sourcefa(i, l, 0).I(), alyr(k).ssa * 0.8, 1e-15);
    }
  // The other Fourier order was left alone; at m = 1 an isotropic slot has
  // no component, so its source is zero.
  EXPECT_EQ(sourcefa(1, 2, 1).I(), 7.0);
  sourcef_atmos(1);
  for (int i = 1; i <= na; ++i)
    for (int l = 1; l <= la; ++l)
      for (int s = 1; s <= 4; ++s) EXPECT_EQ(sourcefa(i, l, 1)(s), 0.0);
}

// Layers that share a slot and an albedo go through the kernel together,
// several of them per pass; every level's source is still its own sum over
// the incident streams in increasing order, to the bit: against the plain
// sum at every level, for blocks that couple V with the other components
// (slot 1) and blocks that keep it apart (slot 2), the layers of each slot
// met in runs, apart and with albedos that differ, with an odd count of
// streams and a non-finite radiance in one layer.
TEST_F(SourceIntegration, LayersSharingSlotAndAlbedoKeepTheirOwnSumsToTheBit) {
  ColumnDef c;
  for (double x : {-1.0, -0.8, -0.55, -0.3, -0.1, 0.1, 0.3, 0.55, 0.8}) c.xja.push_back(x);
  for (int i = 0; i < 9; ++i) c.wta.push_back(0.05 + 0.02 * i);
  c.air = {{3, 0.1, 0.9, 1}, {2, 0.1, 0.9, 1}, {4, 0.2, 0.9, 2}, {2, 0.1, 0.9, 2},
           {5, 0.3, 0.9, 2}, {3, 0.1, 0.6, 2}, {2, 0.1, 0.9, 1}, {6, 0.4, 0.9, 1}};
  c.maxmord = 1;
  build_column(c);
  using namespace rtutility;
  const int na = nquada, la = alyr(nalyr).last_level;
  unsigned state = 12345u;
  auto next = [&]() {
    state = state * 1103515245u + 12345u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
  };
  for (int m = 0; m <= 1; ++m)
    for (int p = 1; p <= 2; ++p)
      for (int i = 1; i <= na; ++i)
        for (int j = 1; j <= na; ++j) {
          Matrix44& b = pma(i, j, p, m);
          for (double& v : b.a) v = next();
          if (p == 2)
            for (int e : {3, 7, 11, 12, 13, 14}) b.a[e] = 0.0;
        }
  for (int m = 0; m <= 1; ++m)
    for (int j = 1; j <= na; ++j)
      for (int l = 1; l <= la; ++l) lspmna(j, l, m) = a4(next(), next(), next(), next());
  lspmna(4, alyr(5).first_level + 1, 1).Q() = std::numeric_limits<double>::infinity();
  auto plain = [&](int k, int l, int m, int i) {
    const Pixel& y = alyr(k);
    Array4 sum;
    for (int j = 1; j <= na; ++j) {
      Matrix44 cp;
      const double f = 0.5 * y.ssa * wta(j);
      for (int e = 0; e < 16; ++e) cp.a[e] = f * pma(i, j, y.ipt, m).a[e];
      sum += cp * lspmna(j, l, m);
    }
    return sum;
  };
  auto same = [](const Array4& a, const Array4& b) {
    return std::memcmp(a.s, b.s, sizeof a.s) == 0;
  };
  for (int m = 0; m <= 1; ++m) {
    sourcef_atmos(m);
    for (int k = 1; k <= nalyr; ++k)
      for (int i = 1; i <= na; ++i) {
        for (int l = alyr(k).first_level; l <= alyr(k).last_level; ++l)
          EXPECT_TRUE(same(sourcefa(i, l, m), plain(k, l, m, i)))
              << "m " << m << " layer " << k << " level " << l << " stream " << i;
        EXPECT_TRUE(same(srcfap(i, k, m), plain(k, bottom_of(alyr, nalyr, k), m, i)))
            << "m " << m << " bottom of layer " << k << " stream " << i;
      }
  }
}

TEST_F(SourceIntegration, PhaseMatrixActsFromTheIncidentStreamOnTheIncidentStokesElement) {
  // One non-zero element, P(2, 3) of the component from stream j0 into
  // stream i0: only Q of stream i0 gets (w/2) w_j0 P(2, 3) U_j0.
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.3, 0.6, 2}, {2, 0.2, 0.9, 1}};
  c.maxmord = 2;
  build_column(c);
  using namespace rtutility;
  const int na = nquada, la = alyr(nalyr).last_level;
  const int i0 = 6, j0 = 3, m = 2;
  pma(i0, j0, 2, m)(2, 3) = 0.7;
  for (int j = 1; j <= na; ++j)
    for (int l = 1; l <= la; ++l) lspmna(j, l, m) = a4(1.0, 2.0, 3.0 + l, 4.0);
  sourcef_atmos(m);
  for (int i = 1; i <= na; ++i)
    for (int l = 1; l <= la; ++l)
      for (int s = 1; s <= 4; ++s) {
        const bool lit = i == i0 && s == 2 && l <= alyr(1).last_level;
        const double expected = lit ? 0.5 * 0.6 * wta(j0) * 0.7 * (3.0 + l) : 0.0;
        EXPECT_NEAR(sourcefa(i, l, m)(s), expected, 1e-15) << i << " " << l << " " << s;
      }
  EXPECT_NEAR(srcfap(i0, 1, m).Q(), 0.5 * 0.6 * wta(j0) * 0.7 * (3.0 + alyr(2).first_level), 1e-15);
  EXPECT_EQ(srcfap(i0, 2, m).Q(), 0.0);
}

TEST_F(SourceIntegration, WaterSourceOnTheOceanLevels) {
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.1, 1.0, 1}};
  c.xjo = gauss2_streams();
  c.wto = gauss2_weights();
  c.sea = {{2, 0.5, 0.3, 2}, {4, 2.0, 0.8, 1}};
  c.maxmord = 0;
  build_column(c);
  using namespace rtutility;
  const int no = nquado, fo = olyr(1).first_level, lo = nttau;
  ASSERT_EQ(fo, 4);
  ASSERT_EQ(lo, 10);
  for (int p = 1; p <= 2; ++p)
    for (int i = 1; i <= no; ++i)
      for (int j = 1; j <= no; ++j) pmo(i, j, p, 0)(1, 1) = 1.0;
  for (int j = 1; j <= no; ++j)
    for (int l = fo; l <= lo; ++l) lspmno(j, l, 0) = a4(0.5 + 0.2 * j + 0.1 * l, 0.3, 0.0, 0.0);
  sourcef_ocean(0);
  for (int k = 1; k <= nolyr; ++k) {
    auto expected = [&](int l) {
      double sum = 0.0;
      for (int j = 1; j <= no; ++j) sum += wto(j) * lspmno(j, l, 0).I();
      return olyr(k).ssa / 2.0 * sum;
    };
    for (int i = 1; i <= no; ++i) {
      for (int l = olyr(k).first_level; l <= olyr(k).last_level; ++l)
        EXPECT_NEAR(sourcefo(i, l, 0).I(), expected(l), 4e-15);
      EXPECT_NEAR(srcfop(i, k, 0).I(), expected(bottom_of(olyr, nolyr, k)), 4e-15);
    }
  }
  // The atmosphere's source is not touched by the water's.
  EXPECT_EQ(sourcefa(1, 1, 0).I(), 0.0);
}

// ---------------------------------------------------------------------------
// The sweeps through a column

namespace {

// A source profile of one layer and hemisphere: (A + B s) e^{-a s}, s the
// optical depth below the layer's top, the same for every Stokes element up
// to a fixed factor and for every stream up to a stream factor.
struct Profile {
  double A, B, a;
  ld operator()(ld s) const { return (A + B * s) * std::exp(-static_cast<ld>(a) * s); }
};
const double pol[4] = {1.0, 0.3, -0.1, 0.05};
double stream_factor(int i) { return 1.0 + 0.1 * i; }

// Writes the profiles of every layer into the source of order m of the
// atmosphere: down-going streams take down[k], up-going ones up[k].
void impose_atmosphere_source(int m, const std::vector<Profile>& down,
                              const std::vector<Profile>& up) {
  using namespace rtutility;
  for (int k = 1; k <= nalyr; ++k) {
    const double top = tau(alyr(k).first_level);
    const int lb = bottom_of(alyr, nalyr, k);
    for (int i = 1; i <= nquada; ++i) {
      const Profile& p = i <= nqdad2 ? down[k - 1] : up[k - 1];
      for (int l = alyr(k).first_level; l <= alyr(k).last_level; ++l)
        for (int s = 0; s < 4; ++s)
          sourcefa(i, l, m).s[s] = stream_factor(i) * pol[s] * static_cast<double>(p(tau(l) - top));
      for (int s = 0; s < 4; ++s)
        srcfap(i, k, m).s[s] = stream_factor(i) * pol[s] * static_cast<double>(p(tau(lb) - top));
    }
  }
}

// Exact radiance of the imposed source at level l along stream i, starting
// from zero at the top (down-going) or at the bottom (up-going), element 1.
ld exact_atmosphere(int i, int l, const std::vector<Profile>& down,
                    const std::vector<Profile>& up) {
  using namespace rtutility;
  const ld mu = std::fabs(xja(i));
  const ld tl = tau(l);
  ld sum = 0.0L;
  for (int k = 1; k <= nalyr; ++k) {
    const ld top = tau(alyr(k).first_level);
    const ld bot = tau(bottom_of(alyr, nalyr, k));
    const Profile& p = i <= nqdad2 ? down[k - 1] : up[k - 1];
    if (i <= nqdad2) {
      if (top >= tl) continue;
      const ld hi = std::min(bot, tl);
      sum += integral([&](ld t) { return p(t - top) * std::exp(-(tl - t) / mu) / mu; }, top, hi);
    } else {
      if (bot <= tl) continue;
      const ld lo = std::max(top, tl);
      sum += integral([&](ld t) { return p(t - top) * std::exp(-(t - tl) / mu) / mu; }, lo, bot);
    }
  }
  return sum * stream_factor(i);
}

ColumnDef sweep_column() {
  ColumnDef c;
  // Streams chosen so that the rates below meet q = mu a + 1 = 0 on some of
  // them (a = 2 at mu = -0.5, a = -2 at mu = 0.5, a = -5 at mu = 0.2).
  c.xja = {-1.0, -0.5, -0.2, -0.05, 0.05, 0.2, 0.5, 1.0};
  c.wta = {0.0, 0.3, 0.4, 0.3, 0.3, 0.4, 0.3, 0.0};
  c.air = {{4, 0.4, 1.0, 1}, {2, 0.3, 1.0, 1}, {6, 0.9, 1.0, 1}};
  c.maxmord = 2;
  return c;
}

// Profiles whose fitted rate is their own in each sweep: the downward rule
// takes the root of a rising source with positive slope or of a falling one
// with negative slope, the upward rule the opposite.
const std::vector<Profile> down_profiles = {{1.0, -0.3, 2.0}, {2.0, -0.5, 0.5}, {0.7, -0.2, 1.2}};
const std::vector<Profile> up_profiles = {{1.0, -0.3, -2.0}, {1.0, 0.4, 1.5}, {0.9, -0.2, -0.7}};

}  // namespace

TEST_F(SourceIntegration, SweepsAreExactForExponentialLinearSourcesAndStoreTheirRates) {
  build_column(sweep_column());
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  impose_atmosphere_source(0, down_profiles, up_profiles);
  sourcefunc_integration_atmos(0);
  for (int i = 1; i <= nquada; ++i)
    for (int l = 1; l <= la; ++l) {
      const ld ref = exact_atmosphere(i, l, down_profiles, up_profiles);
      if (ref == 0.0L) {
        EXPECT_EQ(lspmna(i, l, 0).I(), 0.0) << i << " " << l;
        continue;
      }
      for (int s = 0; s < 4; ++s)
        EXPECT_LT(rel_err(lspmna(i, l, 0).s[s], ref * pol[s]), 1e-14)
            << "stream " << i << " level " << l << " element " << s;
    }
  // Each pair stores the rate of its layer's profile.
  for (int k = 1; k <= nalyr; ++k) {
    const int lb = bottom_of(alyr, nalyr, k);
    for (int j = alyr(k).first_level + 2; j <= lb; j += 2)
      EXPECT_NEAR(coefaldw(j), down_profiles[k - 1].a, 1e-10) << j;
    for (int t = alyr(k).first_level; t <= lb - 2; t += 2)
      EXPECT_NEAR(coefalup(t), up_profiles[k - 1].a, 1e-10) << t;
  }

  // m > 0 reads the stored rates: a source with the same rates and other
  // slopes, whose intensity is negative (a fit would fall back to a straight
  // line), is integrated exactly.
  std::vector<Profile> down1 = {{-0.2, -1.5, 2.0}, {-1.0, 0.9, 0.5}, {-0.3, -0.4, 1.2}};
  std::vector<Profile> up1 = {{-0.6, -0.8, -2.0}, {-0.1, -0.7, 1.5}, {-0.5, 0.3, -0.7}};
  impose_atmosphere_source(1, down1, up1);
  sourcefunc_integration_atmos(1);
  for (int i = 1; i <= nquada; ++i)
    for (int l = 1; l <= la; ++l) {
      const ld ref = exact_atmosphere(i, l, down1, up1);
      if (ref == 0.0L) continue;
      EXPECT_LT(rel_err(lspmna(i, l, 1).I(), ref), 1e-13) << "stream " << i << " level " << l;
    }
  // The rates were not refitted.
  EXPECT_NEAR(coefaldw(alyr(1).first_level + 2), 2.0, 1e-10);
}

TEST_F(SourceIntegration, HigherFourierOrdersUseTheRateOfTheLastStream) {
  build_column(sweep_column());
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  const int last_down = nqdad2, last_up = nquada;
  // At m = 0 the last stream of each hemisphere sees a source with another
  // rate than the other streams.
  std::vector<Profile> down0 = down_profiles, up0 = up_profiles;
  impose_atmosphere_source(0, down0, up0);
  const std::vector<double> last_rate_down = {0.9, 1.1, 0.4}, last_rate_up = {-1.0, 2.5, -0.6};
  // Slopes that let each sweep's rule find the profile's own rate.
  const std::vector<double> last_slope_down = {-0.2, -0.2, -0.2}, last_slope_up = {-0.2, 0.2, -0.2};
  for (int k = 1; k <= nalyr; ++k) {
    const double top = tau(alyr(k).first_level);
    const int lb = bottom_of(alyr, nalyr, k);
    for (int i : {last_down, last_up}) {
      const Profile p = i == last_down ? Profile{0.8, last_slope_down[k - 1], last_rate_down[k - 1]}
                                       : Profile{0.8, last_slope_up[k - 1], last_rate_up[k - 1]};
      for (int l = alyr(k).first_level; l <= alyr(k).last_level; ++l)
        sourcefa(i, l, 0) = a4(static_cast<double>(p(tau(l) - top)), 0.0, 0.0, 0.0);
      srcfap(i, k, 0) = a4(static_cast<double>(p(tau(lb) - top)), 0.0, 0.0, 0.0);
    }
  }
  sourcefunc_integration_atmos(0);
  // At m = 1 every stream's source has the last streams' rates: exact for
  // the first streams too, whose own m = 0 rates were others.
  std::vector<Profile> down1, up1;
  for (int k = 0; k < 3; ++k) {
    down1.push_back({0.5, 0.2, last_rate_down[k]});
    up1.push_back({0.5, -0.1, last_rate_up[k]});
  }
  impose_atmosphere_source(1, down1, up1);
  sourcefunc_integration_atmos(1);
  for (int i = 1; i <= nquada; ++i)
    for (int l = 1; l <= la; ++l) {
      const ld ref = exact_atmosphere(i, l, down1, up1);
      if (ref == 0.0L) continue;
      EXPECT_LT(rel_err(lspmna(i, l, 1).I(), ref), 1e-13) << "stream " << i << " level " << l;
    }
}

TEST_F(SourceIntegration, ConstantSourceGivesTheClosedFormAndAbsorbingLayersTransmit) {
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.15, 0.0, 1}, {6, 0.6, 0.0, 1}, {4, 1.2, 0.0, 1}};
  c.maxmord = 1;
  build_column(c);
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  const double total = tau(la);
  // Purely absorbing layers (albedo 0): the source of any field is zero and
  // the boundary radiances are only attenuated.
  for (int j = 1; j <= nquada; ++j) {
    pma(j, j, 1, 0)(1, 1) = 1.0;
    for (int l = 1; l <= la; ++l) lspmna(j, l, 0) = a4(1.0, 0.5, 0.5, 0.5);
  }
  sourcef_atmos(0);
  for (int j = 1; j <= nquada; ++j)
    for (int l = 1; l <= la; ++l) lspmna(j, l, 0) = Array4{};
  const Array4 incident = a4(1.0, 0.4, -0.3, 0.1);
  for (int i = 1; i <= nqdad2; ++i) lspmna(i, 1, 0) = incident;
  for (int i = nqdad2 + 1; i <= nquada; ++i) lspmna(i, la, 0) = incident;
  sourcefunc_integration_atmos(0);
  for (int i = 1; i <= nquada; ++i) {
    const double mu = std::fabs(xja(i));
    for (int l = 1; l <= la; ++l) {
      const double path = i <= nqdad2 ? tau(l) : total - tau(l);
      for (int s = 1; s <= 4; ++s)
        EXPECT_NEAR(lspmna(i, l, 0)(s), incident(s) * std::exp(-path / mu),
                    2e-15 * std::fabs(incident(s)))
            << i << " " << l;
    }
  }
  // A constant source J from zero boundary values: J (1 - e^{-path/|mu|}).
  const Array4 j = a4(0.35, -0.07, 0.02, 0.01);
  for (int m = 0; m <= 1; ++m) {
    for (int i = 1; i <= nquada; ++i) {
      for (int l = 1; l <= la; ++l) {
        sourcefa(i, l, m) = j;
        lspmna(i, l, m) = Array4{};
      }
      for (int k = 1; k <= nalyr; ++k) srcfap(i, k, m) = j;
    }
    sourcefunc_integration_atmos(m);
    for (int i = 1; i <= nquada; ++i) {
      const double mu = std::fabs(xja(i));
      for (int l = 1; l <= la; ++l) {
        const double path = i <= nqdad2 ? tau(l) : total - tau(l);
        for (int s = 1; s <= 4; ++s)
          EXPECT_NEAR(lspmna(i, l, m)(s), j(s) * -std::expm1(-path / mu), 2e-15 * std::fabs(j(s)))
              << i << " " << l;
      }
    }
    for (int l = 1; l <= la; ++l) {
      EXPECT_EQ(coefaldw(l), 0.0);
      EXPECT_EQ(coefalup(l), 0.0);
    }
  }
}

TEST_F(SourceIntegration, SplittingALayerLeavesTheFieldUnchanged) {
  // One layer of 0.8 in 8 sub-layers, four layers of 0.2 in 2 each (the same
  // levels), and one layer of 0.8 in a single pair: one exponential-linear
  // source throughout.
  const Profile pd = {1.0, -0.3, 0.8}, pu = {1.0, 0.6, 1.9};
  auto run = [&](const std::vector<LayerDef>& layers) {
    ColumnDef c = sweep_column();
    c.air = layers;
    c.maxmord = 0;
    build_column(c);
    using namespace rtutility;
    for (int k = 1; k <= nalyr; ++k) {
      const int lb = bottom_of(alyr, nalyr, k);
      for (int i = 1; i <= nquada; ++i) {
        const Profile& p = i <= nqdad2 ? pd : pu;
        for (int l = alyr(k).first_level; l <= alyr(k).last_level; ++l)
          sourcefa(i, l, 0) = a4(static_cast<double>(p(tau(l))), 0.0, 0.0, 0.0);
        srcfap(i, k, 0) = a4(static_cast<double>(p(tau(lb))), 0.0, 0.0, 0.0);
      }
    }
    sourcefunc_integration_atmos(0);
    std::vector<std::vector<double>> field(nquada + 1);
    for (int i = 1; i <= nquada; ++i)
      for (int l = 1; l <= alyr(nalyr).last_level; ++l) field[i].push_back(lspmna(i, l, 0).I());
    return field;
  };
  const auto one = run({{8, 0.8, 1.0, 1}});
  const auto four = run({{2, 0.2, 1.0, 1}, {2, 0.2, 1.0, 1}, {2, 0.2, 1.0, 1}, {2, 0.2, 1.0, 1}});
  const auto pair = run({{2, 0.8, 1.0, 1}});
  for (int i = 1; i < static_cast<int>(one.size()); ++i) {
    ASSERT_EQ(one[i].size(), 9u);
    ASSERT_EQ(four[i].size(), 9u);
    for (int l = 0; l < 9; ++l) EXPECT_EQ(one[i][l], four[i][l]) << i << " " << l;
    // The single pair's levels are 0, 0.4 and 0.8.
    for (int l = 0; l < 3; ++l)
      EXPECT_NEAR(pair[i][l], one[i][4 * l], 2e-15 * std::fabs(one[i][4 * l])) << i << " " << l;
  }
}

TEST_F(SourceIntegration, WaterSweepsAnExponentialInelasticSourceThroughEveryOrder) {
  // An exponential emission S0 e^{-k tau} below the surface, as the
  // fluorescence source of the first order: exact at m = 0 and, with the
  // rate fitted at m = 0, at m = 1 and 2.
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.1, 1.0, 1}};
  c.xjo = {-1.0, -0.8, -0.45, -0.1, 0.1, 0.45, 0.8, 1.0};
  c.wto = {0.0, 0.3, 0.4, 0.3, 0.3, 0.4, 0.3, 0.0};
  c.sea = {{2, 0.5, 0.0, 1}, {4, 2.0, 0.0, 1}, {2, 1.0, 0.0, 1}};
  c.maxmord = 2;
  build_column(c);
  using namespace rtutility;
  const int fo = olyr(1).first_level, lo = nttau;
  const double s0 = 0.02, kk = 0.6;
  const double amp[3] = {1.0, 0.4, 0.1};
  auto source = [&](double t) { return s0 * std::exp(-kk * (t - oitau)); };
  for (int m = 0; m <= 2; ++m) {
    for (int i = 1; i <= nquado; ++i) {
      for (int k = 1; k <= nolyr; ++k) {
        for (int l = olyr(k).first_level; l <= olyr(k).last_level; ++l)
          sourcefo(i, l, m) = a4(amp[m] * source(tau(l)), 0.0, 0.0, 0.0);
        srcfop(i, k, m) = a4(amp[m] * source(tau(bottom_of(olyr, nolyr, k))), 0.0, 0.0, 0.0);
      }
    }
    sourcefunc_integration_ocean(m);
    for (int i = 1; i <= nquado; ++i) {
      const ld mu = std::fabs(xjo(i));
      for (int l = fo; l <= lo; ++l) {
        const ld tl = tau(l);
        auto f = [&](ld t) { return amp[m] * s0 * std::exp(-kk * (t - oitau)); };
        ld ref;
        if (i <= nqdod2)
          ref = integral([&](ld t) { return f(t) * std::exp(-(tl - t) / mu) / mu; }, tau(fo), tl);
        else
          ref = integral([&](ld t) { return f(t) * std::exp(-(t - tl) / mu) / mu; }, tl, tau(lo));
        if (ref == 0.0L) {
          EXPECT_EQ(lspmno(i, l, m).I(), 0.0);
          continue;
        }
        EXPECT_LT(rel_err(lspmno(i, l, m).I(), ref), 1e-13) << m << " " << i << " " << l;
      }
    }
  }
  // The atmosphere's field was not touched.
  EXPECT_EQ(lspmna(1, 2, 0).I(), 0.0);
}

TEST_F(SourceIntegration, NegativeRootInTheWaterFallsBackToALinearSourceWithOneNotice) {
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.1, 1.0, 1}};
  c.xjo = gauss2_streams();
  c.wto = gauss2_weights();
  c.sea = {{2, 0.5, 0.5, 1}, {4, 2.0, 0.5, 1}};
  c.maxmord = 0;
  build_column(c);
  using namespace rtutility;
  const int no = nquado;
  // A positive source with a negative middle value in the last up-going
  // stream at the bottom pair of each water layer.
  for (int i = 1; i <= no; ++i) {
    for (int l = olyr(1).first_level; l <= nttau; ++l) sourcefo(i, l, 0) = a4(1.0, 0.0, 0.0, 0.0);
    for (int k = 1; k <= nolyr; ++k) srcfop(i, k, 0) = a4(1.0, 0.0, 0.0, 0.0);
  }
  sourcefo(no, 9, 0).I() = -0.5;   // pair 8..10 of the second layer
  sourcefo(no, 5, 0).I() = -0.25;  // pair 4..6 of the first layer
  const std::string expected = "TESTING SOURCEFUNC_INTEGRATION_OCEAN" + free_format(0L) +
                               free_format(8L) + free_format(static_cast<long>(no)) +
                               free_format(1.0) + free_format(-0.5) + free_format(1.0) + "\n";
  std::string out = test::captured_stdout([] { sourcefunc_integration_ocean(0); });
  EXPECT_EQ(out, expected);
  EXPECT_EQ(coefalup(8), 0.0);
  EXPECT_EQ(coefalup(4), 0.0);
  // Rate 0: the straight line between the top and bottom values, exactly
  // integrated from the bottom up.
  const double mu = xjo(no);
  const double d = tau(9) - tau(8);
  const double t = std::exp(-d / mu);
  const double l10 = lspmno(no, 10, 0).I();
  EXPECT_EQ(l10, 0.0);
  EXPECT_NEAR(lspmno(no, 9, 0).I(), 1.0 - t, 1e-15);
  for (int l = olyr(1).first_level; l <= nttau; ++l)
    for (int i = 1; i <= no; ++i) EXPECT_TRUE(std::isfinite(lspmno(i, l, 0).I()));

  // Once per run: the next call is silent until the run is reset.
  for (int i = 1; i <= no; ++i)
    for (int l = olyr(1).first_level; l <= nttau; ++l) lspmno(i, l, 0) = Array4{};
  EXPECT_EQ(test::captured_stdout([] { sourcefunc_integration_ocean(0); }), "");
  sourcefunc_integration_reset();
  EXPECT_EQ(test::captured_stdout([] { sourcefunc_integration_ocean(0); }), expected);

  // The atmosphere takes the same fallback without a report.
  for (int i = 1; i <= nquada; ++i) {
    for (int l = 1; l <= 3; ++l) sourcefa(i, l, 0) = a4(1.0, 0.0, 0.0, 0.0);
    srcfap(i, 1, 0) = a4(1.0, 0.0, 0.0, 0.0);
  }
  sourcefa(nquada, 2, 0).I() = -0.5;
  sourcefunc_integration_reset();
  EXPECT_EQ(test::captured_stdout([] { sourcefunc_integration_atmos(0); }), "");
  EXPECT_EQ(coefalup(1), 0.0);
}

// The streams of a sweep are items that may run on several threads: the
// report names the first negative root in the order of the sweep, pair by
// pair from the bottom and on one pair stream by stream, whichever stream
// meets its own first.
TEST_F(SourceIntegration, NegativeRootReportIsTheFirstInSweepOrderOnAnyThreadCount) {
  for (int threads : {1, 4}) {
    ColumnDef c;
    c.xja = gauss_streams();
    c.wta = gauss_weights();
    c.air = {{2, 0.1, 1.0, 1}};
    c.xjo = gauss2_streams();
    c.wto = gauss2_weights();
    c.sea = {{2, 0.5, 0.5, 1}, {4, 2.0, 0.5, 1}};
    c.maxmord = 1;
    build_column(c);
    using namespace rtutility;
    for (int i = 1; i <= nquado; ++i) {
      for (int l = olyr(1).first_level; l <= nttau; ++l) sourcefo(i, l, 0) = a4(1.0, 0.0, 0.0, 0.0);
      for (int k = 1; k <= nolyr; ++k) srcfop(i, k, 0) = a4(1.0, 0.0, 0.0, 0.0);
    }
    // The up-going streams are 4, 5 and 6; the pairs of the sweep start at
    // levels 8, 6 and 4 in that order. The first stream meets its root on
    // the last pair, the two others on the middle one.
    sourcefo(4, 5, 0).I() = -0.25;
    sourcefo(6, 7, 0).I() = -0.75;
    sourcefo(5, 7, 0).I() = -0.5;
    const std::string expected = "TESTING SOURCEFUNC_INTEGRATION_OCEAN" + free_format(0L) +
                                 free_format(6L) + free_format(5L) + free_format(1.0) +
                                 free_format(-0.5) + free_format(1.0) + "\n";
    const test::ThreadSetting setting(threads, 0.0);
    EXPECT_EQ(test::captured_stdout([] { sourcefunc_integration_ocean(0); }), expected)
        << threads << " threads";
    test::expect_helpers_ran(setting, threads, "ocean sweep's report");
  }
}

// The streams of a sweep as items on several threads give the bits of the
// sweeps on one thread: the radiances at m = 0 and at m > 0 (which step with
// the coefficients kept from the last stream's rates), the kept rates and
// the report, in both media.
TEST_F(SourceIntegration, StreamsOnSeveralThreadsGiveTheBitsOfOneThread) {
  struct Result {
    std::vector<double> field, rates;
    std::string report;
  };
  auto run = [](int threads) {
    ColumnDef c;
    // Unequal cosines, 6 down and 6 up in the air, 8 and 8 in the water.
    for (int i = 6; i >= 1; --i) c.xja.push_back(-(0.07 + 0.15 * i + 0.01 * i * i));
    for (int i = 1; i <= 6; ++i) c.xja.push_back(0.07 + 0.15 * i + 0.01 * i * i);
    c.wta.assign(12, 1.0 / 6.0);
    for (int i = 8; i >= 1; --i) c.xjo.push_back(-(0.05 + 0.11 * i));
    for (int i = 1; i <= 8; ++i) c.xjo.push_back(0.05 + 0.11 * i);
    c.wto.assign(16, 1.0 / 8.0);
    // Layers of many sub-layers, so that each stream's sweep is long
    // enough for the helpers to take some of the streams.
    c.air = {{400, 0.3, 0.9, 1}, {600, 0.5, 0.8, 1}, {2, 0.05, 1.0, 2}, {800, 1.1, 0.7, 1}};
    c.sea = {{400, 0.4, 0.9, 1}, {600, 1.5, 0.6, 1}, {2, 0.2, 0.8, 2}};
    c.maxmord = 2;
    build_column(c);
    using namespace rtutility;
    // Sources with other rates on every stream, level and element, some
    // with negative middle values in the water's up-going streams; a
    // radiance entering at each boundary.
    auto fill = [](FArray<Array4, 3>& src, FArray<Array4, 3>& srcb, FArray<Array4, 3>& field,
                   int ns, int lo, int hi, int nlyr, int m) {
      for (int i = 1; i <= ns; ++i) {
        for (int l = lo; l <= hi; ++l)
          for (int e = 0; e < 4; ++e)
            src(i, l, m).s[e] = (1.0 + 0.4 * std::sin(0.9 * l + 1.7 * i + e + m)) *
                                std::exp(-0.002 * l * (1 + (i % 3))) * (e == 0 ? 1.0 : 0.2);
        for (int k = 1; k <= nlyr; ++k)
          for (int e = 0; e < 4; ++e)
            srcb(i, k, m).s[e] = 0.8 + 0.3 * std::cos(1.1 * k + 0.6 * i + e);
        for (int l = lo; l <= hi; ++l) field(i, l, m) = Array4{};
        field(i, i <= ns / 2 ? lo : hi, m) = a4(0.3 + 0.01 * i, 0.02, -0.01, 0.005);
      }
    };
    const int la = alyr(nalyr).last_level, fo = olyr(1).first_level;
    for (int m = 0; m <= 2; ++m) {
      fill(sourcefa, srcfap, lspmna, nquada, 1, la, nalyr, m);
      fill(sourcefo, srcfop, lspmno, nquado, fo, nttau, nolyr, m);
    }
    for (int i : {10, 12, 14, 16}) sourcefo(i, fo + 1 + 2 * (i % 5) + 300 * (i % 3), 0).I() = -0.3;
    Result r;
    const test::ThreadSetting setting(threads, 0.0);
    r.report = test::captured_stdout([] {
      for (int m = 0; m <= 2; ++m) {
        sourcefunc_integration_atmos(m);
        sourcefunc_integration_ocean(m);
      }
    });
    test::expect_helpers_ran(setting, threads, "sweeps of the streams");
    for (int m = 0; m <= 2; ++m) {
      for (int i = 1; i <= nquada; ++i)
        for (int l = 1; l <= la; ++l)
          for (int e = 0; e < 4; ++e) r.field.push_back(lspmna(i, l, m).s[e]);
      for (int i = 1; i <= nquado; ++i)
        for (int l = fo; l <= nttau; ++l)
          for (int e = 0; e < 4; ++e) r.field.push_back(lspmno(i, l, m).s[e]);
    }
    for (int l = 1; l <= nttau; ++l) {
      r.rates.push_back(coefaldw(l));
      r.rates.push_back(coefalup(l));
    }
    return r;
  };
  const Result one = run(1);
  ASSERT_FALSE(one.report.empty());
  for (int threads : {2, 3, 4}) {
    const Result many = run(threads);
    EXPECT_EQ(many.report, one.report) << threads << " threads";
    ASSERT_EQ(many.field.size(), one.field.size());
    ASSERT_EQ(many.rates.size(), one.rates.size());
    EXPECT_EQ(std::memcmp(many.field.data(), one.field.data(), one.field.size() * sizeof(double)), 0)
        << threads << " threads";
    EXPECT_EQ(std::memcmp(many.rates.data(), one.rates.data(), one.rates.size() * sizeof(double)), 0)
        << threads << " threads";
  }
}

// ---------------------------------------------------------------------------
// Boundary fluxes

TEST_F(SourceIntegration, IrradUpdateSumsTheDownwardAndUpwardHemispheres) {
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.1, 1.0, 1}, {2, 0.2, 1.0, 1}};
  c.xjo = gauss2_streams();
  c.wto = gauss2_weights();
  c.sea = {{2, 0.5, 0.5, 1}, {2, 1.0, 0.5, 1}};
  c.maxmord = 1;
  build_column(c);
  using namespace rtutility;
  const int la = alyr(nalyr).last_level, fo = olyr(1).first_level, lo = nttau;
  // Known fields: L = 1 + |mu| in I at the levels that count, for which the
  // hemispheric flux over pi is 2 int_0^1 (1 + mu) mu dmu = 5/3 (exact for
  // both Gauss rules); everything else (the other hemisphere, other levels,
  // Q, U, V, m = 1, the vertical streams) carries values that must not count.
  auto fill = [](FArray<Array4, 3>& f, int ns, int l0, int l1) {
    for (int m = 0; m <= 1; ++m)
      for (int l = l0; l <= l1; ++l)
        for (int i = 1; i <= ns; ++i) f(i, l, m) = a4(100.0 + i + l, 50.0, 50.0, 50.0);
  };
  fill(lspa, nquada, 1, la);
  fill(lspo, nquado, fo, lo);
  for (int i = 2; i < nqdad2 + 1; ++i) lspa(i, la, 0).I() = 1.0 + std::fabs(xja(i));
  for (int i = 2; i < nqdod2 + 1; ++i) lspo(i, lo, 0).I() = 2.0 * (1.0 + std::fabs(xjo(i)));
  for (int i = nqdod2 + 1; i < nquado; ++i) lspo(i, fo, 0).I() = 3.0 * (1.0 + std::fabs(xjo(i)));
  lspa(1, la, 0).I() = 1e6;  // vertical streams carry weight 0
  lspo(1, lo, 0).I() = 1e6;
  lspo(nquado, fo, 0).I() = 1e6;

  const Array4 sl = a4(0.01, 0.002, 0.003, 0.004), sd = a4(0.02, 0.0, 0.5, 0.0),
               su = a4(0.03, 0.1, 0.0, 0.2);
  struct Case {
    const char* what;
    int ocean, lamb, wcflg;
    double el, ed, eu;  // expected I before the saved values are added
  };
  const double glb = 0.3;
  const double five_thirds = 5.0 / 3.0;
  const Case cases[] = {
      {"sea, Lambertian floor, whitecaps", 1, 1, 1, glb * 2.0 * five_thirds, five_thirds,
       3.0 * five_thirds},
      {"sea, Lambertian floor", 1, 1, 0, glb * 2.0 * five_thirds, 0.0, 0.0},
      {"sea, whitecaps", 1, 0, 1, 0.0, five_thirds, 3.0 * five_thirds},
      {"sea, neither", 1, 0, 0, 0.0, 0.0, 0.0},
  };
  glbdo = glb;
  for (const Case& k : cases) {
    ocean = k.ocean;
    lamb = k.lamb;
    wcflg = k.wcflg;
    Array4 el, ed, eu;
    el = a4(9.0, 9.0, 9.0, 9.0);  // outputs start from zero
    irrad_update(sl, sd, su, el, ed, eu);
    EXPECT_NEAR(el.I(), k.el + sl.I(), 1e-14) << k.what;
    EXPECT_NEAR(ed.I(), k.ed + sd.I(), 1e-14) << k.what;
    EXPECT_NEAR(eu.I(), k.eu + su.I(), 1e-14) << k.what;
    for (int s = 2; s <= 4; ++s) {
      EXPECT_EQ(el(s), sl(s)) << k.what;
      EXPECT_EQ(ed(s), sd(s)) << k.what;
      EXPECT_EQ(eu(s), su(s)) << k.what;
    }
  }
  // The saved values may be passed as the outputs themselves.
  ocean = 1;
  lamb = 1;
  wcflg = 1;
  Array4 el = sl, ed = sd, eu = su;
  irrad_update(el, ed, eu, el, ed, eu);
  EXPECT_NEAR(el.I(), glb * 2.0 * five_thirds + sl.I(), 1e-14);
  EXPECT_NEAR(eu.I(), 3.0 * five_thirds + su.I(), 1e-14);
}

TEST_F(SourceIntegration, IrradUpdateOverLand) {
  ColumnDef c;
  c.xja = gauss_streams();
  c.wta = gauss_weights();
  c.air = {{2, 0.1, 1.0, 1}, {4, 0.3, 1.0, 1}};
  build_column(c);
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  for (int l = 1; l <= la; ++l)
    for (int i = 1; i <= nquada; ++i) lspa(i, l, 0) = a4(40.0, 1.0, 1.0, 1.0);
  for (int i = 2; i <= nqdad2; ++i) lspa(i, la, 0).I() = 0.5 * (1.0 + std::fabs(xja(i)));
  const Array4 sl = a4(0.1, 0.2, 0.3, 0.4), sd = a4(0.5, 0.6, 0.7, 0.8),
               su = a4(0.9, 1.0, 1.1, 1.2);
  glbdo = 0.6;
  wcflg = 1;  // whitecaps have no meaning without a sea surface
  lamb = 1;
  Array4 el, ed, eu;
  irrad_update(sl, sd, su, el, ed, eu);
  // 2 glbdo sum w |mu| (1 + |mu|)/2 = glbdo (1/2 + 1/3).
  EXPECT_NEAR(el.I(), 0.6 * (0.5 + 1.0 / 3.0) + 0.1, 1e-14);
  for (int s = 1; s <= 4; ++s) {
    EXPECT_EQ(ed(s), sd(s));
    EXPECT_EQ(eu(s), su(s));
  }
  // Without a Lambertian bottom the saved direct-beam fluxes come back unchanged.
  lamb = 0;
  irrad_update(sl, sd, su, el, ed, eu);
  for (int s = 1; s <= 4; ++s) {
    EXPECT_EQ(el(s), sl(s));
    EXPECT_EQ(ed(s), sd(s));
    EXPECT_EQ(eu(s), su(s));
  }
}
