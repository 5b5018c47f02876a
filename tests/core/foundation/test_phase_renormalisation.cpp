// The forward delta that makes a discrete phase function conserve the light
// it scatters on a set of streams: where it goes (the stream itself, or the
// streams bracketing a direction that is not one), that every direction
// then scatters its series' own beta_0, that nothing but the forward
// scattering changes, and that streams which integrate the series are left
// alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "foundation/numutil.hpp"
#include "foundation/phase_renormalisation.hpp"

using namespace vrt;

namespace {

// A stream set from straight down to straight up: the vertical streams of
// weight 0 and g Gauss nodes of [0, 1] in each hemisphere, ascending.
struct Streams {
  std::vector<double> x, w;
  explicit Streams(int g) {
    std::vector<double> gx(static_cast<std::size_t>(g)), gw(static_cast<std::size_t>(g));
    gauss_legendre(0.0, 1.0, gx.data(), gw.data(), g);
    x.push_back(-1.0);
    w.push_back(0.0);
    for (int j = g - 1; j >= 0; --j) {
      x.push_back(-gx[static_cast<std::size_t>(j)]);
      w.push_back(gw[static_cast<std::size_t>(j)]);
    }
    for (int j = 0; j < g; ++j) {
      x.push_back(gx[static_cast<std::size_t>(j)]);
      w.push_back(gw[static_cast<std::size_t>(j)]);
    }
    x.push_back(1.0);
    w.push_back(0.0);
  }
  int n() const { return static_cast<int>(x.size()); }
};

std::vector<double> legendre(int L, double u) {
  std::vector<double> p(static_cast<std::size_t>(L) + 1);
  p[0] = 1.0;
  if (L >= 1) p[1] = u;
  for (int l = 2; l <= L; ++l)
    p[static_cast<std::size_t>(l)] =
        ((2 * l - 1) * u * p[static_cast<std::size_t>(l - 1)] - (l - 1) * p[static_cast<std::size_t>(l - 2)]) / l;
  return p;
}

// The azimuth-averaged phase function of the series beta between two cosines.
double phase(const std::vector<double>& beta, double u, double v) {
  const int L = static_cast<int>(beta.size()) - 1;
  const std::vector<double> pu = legendre(L, u), pv = legendre(L, v);
  double s = 0.0;
  for (int l = 0; l <= L; ++l)
    s += beta[static_cast<std::size_t>(l)] * pu[static_cast<std::size_t>(l)] * pv[static_cast<std::size_t>(l)];
  return s;
}

// The Henyey-Greenstein series (2l + 1) g^l up to order L, times beta0.
std::vector<double> hg_series(double g, int L, double beta0 = 1.0) {
  std::vector<double> b(static_cast<std::size_t>(L) + 1);
  for (int l = 0; l <= L; ++l) b[static_cast<std::size_t>(l)] = beta0 * (2 * l + 1) * std::pow(g, l);
  return b;
}

std::vector<double> matrix(const std::vector<double>& beta, const Streams& s) {
  const std::size_t n = s.x.size();
  std::vector<double> p(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) p[i * n + j] = phase(beta, s.x[i], s.x[j]);
  return p;
}

// (1/2) sum_i w_i p(i, j): the light of stream j scattered into the streams
// (a column), or with rows the light stream j receives.
double column_light(const std::vector<double>& p, const Streams& s, std::size_t j) {
  const std::size_t n = s.x.size();
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i) v += 0.5 * s.w[i] * p[i * n + j];
  return v;
}
double row_light(const std::vector<double>& p, const Streams& s, std::size_t j) {
  const std::size_t n = s.x.size();
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i) v += 0.5 * s.w[i] * p[j * n + i];
  return v;
}

}  // namespace

// A direction's forward delta goes to the weighted streams of its own
// hemisphere on either side of its cosine, shared linearly; to the nearest
// alone beyond the outermost or the innermost stream or on a stream.
TEST(ForwardShare, BracketingStreamsOfTheHemisphere) {
  const Streams s(3);  // -1, -x3, -x2, -x1, x1, x2, x3, 1
  const double x1 = s.x[4], x2 = s.x[5], x3 = s.x[6];
  struct Case {
    double mu;
    int a, b;
    double ta;
  };
  const double mid = 0.25 * x1 + 0.75 * x2;
  const std::vector<Case> cases = {
      {mid, 5, 4, 0.75},          // three quarters of the way to x2 (index 5)
      {-mid, 2, 3, 0.75},         // the same going down
      {x2, 5, -1, 1.0},           // on a stream
      {1.0, 6, -1, 1.0},          // beyond the outermost: x3 alone
      {-1.0, 1, -1, 1.0},
      {0.5 * x1, 4, -1, 1.0},     // between the horizon and the innermost
      {-0.5 * x1, 3, -1, 1.0},
      {0.5 * (x2 + x3), -2, -2, 0.5},  // half way: either order, shares 1/2
  };
  for (const Case& c : cases) {
    const ForwardShare f = forward_share(s.n(), s.x.data(), s.w.data(), c.mu);
    SCOPED_TRACE("mu " + std::to_string(c.mu));
    if (c.a == -2) {
      ASSERT_GE(f.b, 0);
      EXPECT_EQ(std::min(f.a, f.b), 5);
      EXPECT_EQ(std::max(f.a, f.b), 6);
      EXPECT_NEAR(f.ta, 0.5, 1e-14);
      EXPECT_NEAR(f.tb, 0.5, 1e-14);
      continue;
    }
    EXPECT_EQ(f.a, c.a);
    EXPECT_EQ(f.b, c.b);
    EXPECT_NEAR(f.ta, c.ta, 1e-14);
    EXPECT_NEAR(f.ta + f.tb, 1.0, 1e-15);
    // The shares reproduce the cosine: the delta sits where the direction does.
    if (f.b >= 0) {
      EXPECT_NEAR(f.ta * s.x[static_cast<std::size_t>(f.a)] + f.tb * s.x[static_cast<std::size_t>(f.b)], c.mu, 1e-15);
    }
  }
  const std::vector<double> none{0.0, 1.0};
  const std::vector<double> x{-1.0, 0.5};
  EXPECT_EQ(forward_share(2, x.data(), none.data(), -0.3).a, -1);  // no weighted stream going down
}

// A Gauss rule of g nodes per hemisphere integrates the m = 0 phase
// function of an order-L series exactly for L <= 2g - 1: no correction.
TEST(StreamCorrection, NoneWhereTheStreamsIntegrateTheSeries) {
  const Streams s(4);
  const std::vector<double> beta = hg_series(0.7, 7);
  const std::vector<double> p = matrix(beta, s);
  const StreamCorrection c = stream_correction(s.n(), s.x.data(), s.w.data(), p.data(), 1.0);
  EXPECT_TRUE(c.empty());
  EXPECT_LT(c.largest_defect, 1e-13);
  std::vector<double> q = p;
  apply_stream_correction(c, s.n(), s.w.data(), q.data());
  EXPECT_EQ(q, p);
}

// A peaked series of order 16 on three Gauss nodes per hemisphere (exact to
// degree 5) gains or loses light at every stream. After the correction
// every weighted stream scatters beta_0 (0.8 here) into the streams and
// receives it, every vertical stream receives it, only the diagonal of the
// weighted streams and the rows of the vertical streams change, the light
// scattered into the other hemisphere stays the series' own, and the
// correction is the same for a stream and its mirror image.
TEST(StreamCorrection, EveryStreamThenConservesTheLightItScatters) {
  const Streams s(3);
  const double beta0 = 0.8;
  const std::vector<double> beta = hg_series(0.85, 16, beta0);
  const std::vector<double> p = matrix(beta, s);
  const std::size_t n = s.x.size();
  double before = 0.0;
  for (std::size_t j = 0; j < n; ++j) before = std::fmax(before, std::fabs(column_light(p, s, j) / beta0 - 1.0));
  ASSERT_GT(before, 0.05);

  const StreamCorrection c = stream_correction(s.n(), s.x.data(), s.w.data(), p.data(), beta0);
  ASSERT_FALSE(c.empty());
  EXPECT_NEAR(c.largest_defect, before, 1e-14);
  std::vector<double> q = p;
  apply_stream_correction(c, s.n(), s.w.data(), q.data());
  for (std::size_t j = 0; j < n; ++j) {
    SCOPED_TRACE("stream " + std::to_string(j));
    if (s.w[j] > 0.0) {
      EXPECT_NEAR(column_light(q, s, j), beta0, 1e-13);
      EXPECT_NEAR(row_light(q, s, j), beta0, 1e-13);
    } else {
      EXPECT_NEAR(row_light(q, s, j), beta0, 1e-13);
    }
    double back = 0.0, back_before = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (s.x[i] * s.x[j] < 0.0) {
        back += 0.5 * s.w[i] * q[i * n + j];
        back_before += 0.5 * s.w[i] * p[i * n + j];
      }
    EXPECT_EQ(back, back_before);
    for (std::size_t i = 0; i < n; ++i) {
      const bool changed = (s.w[j] > 0.0) ? i == j : false;
      const bool vertical_row = !(s.w[i] > 0.0);
      if (!changed && !vertical_row) {
        EXPECT_EQ(q[i * n + j], p[i * n + j]) << "element " << i << " " << j;
      }
    }
    const double mirror = q[(n - 1 - j) * n + (n - 1 - j)] - p[(n - 1 - j) * n + (n - 1 - j)];
    EXPECT_NEAR(q[j * n + j] - p[j * n + j], mirror, 1e-12 * std::fabs(mirror) + 1e-15);
  }
}

// The refracted sun, a cosine between two streams: its forward delta at the
// two streams, shared by their distance from it, makes the light it
// scatters into the streams its series' own; on a stream set that
// integrates the series there is nothing to correct.
TEST(DirectionCorrection, TheLightOfADirectionIsConserved) {
  const Streams s(3);
  const std::vector<double> beta = hg_series(0.85, 16);
  const double mu = -0.9278;
  std::vector<double> pv(s.x.size());
  for (std::size_t i = 0; i < s.x.size(); ++i) pv[i] = phase(beta, s.x[i], mu);
  const double before = scattering_defect(s.n(), s.w.data(), pv.data(), 1.0);
  ASSERT_GT(std::fabs(before), 0.01);
  const DirectionCorrection dc = direction_correction(s.n(), s.x.data(), s.w.data(), pv.data(), mu, 1.0);
  ASSERT_TRUE(dc.lowered.empty());
  const std::vector<ForwardTerm>& t = dc.terms;
  const ForwardShare f = forward_share(s.n(), s.x.data(), s.w.data(), mu);
  ASSERT_EQ(t.size(), f.b >= 0 ? 2u : 1u);
  EXPECT_EQ(t[0].stream, f.a);
  EXPECT_NEAR(0.5 * s.w[static_cast<std::size_t>(f.a)] * t[0].value, before * f.ta, 1e-15);
  for (const ForwardTerm& k : t) pv[static_cast<std::size_t>(k.stream)] += k.value;
  EXPECT_NEAR(scattering_defect(s.n(), s.w.data(), pv.data(), 1.0), 0.0, 1e-14);

  const Streams fine(12);
  std::vector<double> pf(fine.x.size());
  for (std::size_t i = 0; i < fine.x.size(); ++i) pf[i] = phase(beta, fine.x[i], mu);
  EXPECT_NEAR(scattering_defect(fine.n(), fine.w.data(), pf.data(), 1.0), 0.0, 1e-13);
}
