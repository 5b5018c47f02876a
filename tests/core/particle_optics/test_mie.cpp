// Lorenz-Mie theory for polydisperse spheres: the Gauss rule, the generalized
// spherical functions, single-sphere series against published values, the
// size-distribution moments against their closed forms, the Rayleigh limit,
// the symmetries of a sphere's scattering matrix, the matrix rebuilt from the
// expansion against one summed directly from the amplitude functions, the
// equality of the fast and the straightforward loop orders, and the stops.
#include <gsl/gsl_sf_legendre.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "particle_optics/mie.hpp"
#include "foundation/numutil.hpp"
#include "test_support.hpp"

namespace mie = vrt::mie;
using cplx = std::complex<double>;

namespace {

constexpr double kPi = 3.141592653589793;

// Inputs of one spher call (the callers' usual quadrature by default).
struct MieInput {
  double dist_a = 0.1, dist_b = 0.5, dist_g = 0.0;
  double wavelen = 0.55, mr = 1.45, mi = 0.01;
  double rmin = 0.0, rmax = 2.0;
  int nsubint = 100, nsubint0 = 4, ndistr = 2, nk = 20;
  double dist_a1 = 0.0, dist_b1 = 0.0, dist_a2 = 0.0, dist_b2 = 0.0;
  double coef_tol = 1e-7;
  std::size_t capacity = 20000;  // values per coefficient array
};

struct MieOutput {
  double rmin = 0, rmax = 0;
  int lmax = 0;
  std::vector<double> al1, al2, al3, al4, bet1, bet2;
  double cext = 0, csca = 0, area = 0, volume = 0, rvw = 0, rmean = 0, reff = 0, veff = 0;
};

MieOutput run(const MieInput& in) {
  MieOutput o;
  o.rmin = in.rmin;
  o.rmax = in.rmax;
  for (auto* v : {&o.al1, &o.al2, &o.al3, &o.al4, &o.bet1, &o.bet2})
    v->assign(in.capacity, std::numeric_limits<double>::quiet_NaN());
  mie::spher(in.dist_a, in.dist_b, in.dist_g, in.wavelen, in.mr, in.mi, o.rmin, o.rmax, in.nsubint,
             in.nsubint0, in.ndistr, in.nk, o.lmax, o.al1, o.al2, o.al3, o.al4, o.bet1, o.bet2,
             o.cext, o.csca, o.area, o.volume, o.rvw, o.rmean, o.reff, o.veff, in.dist_a1,
             in.dist_b1, in.dist_a2, in.dist_b2, in.coef_tol);
  return o;
}

// nmie of the interface: the longest series, for the largest size parameter.
int nmie_for(double rmax, double wavelen) {
  const double xmax = 2.0 * kPi * rmax / wavelen;
  return static_cast<int>(xmax + 4.05 * std::pow(xmax, 0.33333) + 8.0);
}

// The 401-row phase-matrix table of a result.
struct Table {
  int rows = 0;
  std::vector<double> v;
  double operator()(int row, int col) const {
    return v[static_cast<std::size_t>(col - 1) * rows + static_cast<std::size_t>(row - 1)];
  }
};

Table matrix_of(const MieOutput& o, int rows = 401) {
  Table t;
  t.rows = rows;
  t.v.assign(7 * static_cast<std::size_t>(rows), std::numeric_limits<double>::quiet_NaN());
  int nang = 0;
  mie::matr(o.al1, o.al2, o.al3, o.al4, o.bet1, o.bet2, o.lmax - 1, rows, nang, t.v);
  EXPECT_EQ(nang, 401);
  return t;
}

// Integral of r^j exp(-(ln(r/a))^2/(2b))/r over [r1, r2]: with t = ln(r/a),
// a^j exp(j^2 b/2) sqrt(2 pi b) [Phi((t2 - j b)/sqrt b) - Phi((t1 - j b)/sqrt b)].
double lognormal_moment(double a, double b, double j, double r1, double r2) {
  const double sb = std::sqrt(b);
  auto phi = [](double s) { return 0.5 * std::erfc(-s / std::sqrt(2.0)); };
  const double t1 = r1 > 0 ? std::log(r1 / a) : -std::numeric_limits<double>::infinity();
  const double t2 = std::log(r2 / a);
  return std::pow(a, j) * std::exp(j * j * b / 2.0) * std::sqrt(2.0 * kPi * b) *
         (phi((t2 - j * b) / sb) - phi((t1 - j * b) / sb));
}

// The six moments from the raw moments M0..M4 of a size distribution.
struct Moments {
  double reff, veff, rmean, rvw, area, volume;
};
Moments moments_of(const double m[5]) {
  const double reff = m[3] / m[2];
  return {reff,
          (m[4] - 2.0 * reff * m[3] + reff * reff * m[2]) / (reff * reff * m[2]),
          m[1] / m[0],
          m[4] / m[3],
          kPi * m[2] / m[0],
          4.0 * kPi * m[3] / (3.0 * m[0])};
}

void expect_moments(const MieOutput& o, const Moments& want, double tol, const std::string& what) {
  EXPECT_NEAR(o.reff, want.reff, tol * want.reff) << what;
  EXPECT_NEAR(o.veff, want.veff, tol * want.veff) << what;
  EXPECT_NEAR(o.rmean, want.rmean, tol * want.rmean) << what;
  EXPECT_NEAR(o.rvw, want.rvw, tol * want.rvw) << what;
  EXPECT_NEAR(o.area, want.area, tol * want.area) << what;
  EXPECT_NEAR(o.volume, want.volume, tol * want.volume) << what;
}

double max_rel_diff(const std::vector<double>& a, const std::vector<double>& b, std::size_t n,
                    double scale) {
  double d = 0;
  for (std::size_t i = 0; i < n; ++i)
    d = std::max(d, std::fabs(a[i] - b[i]) / std::max(scale, std::fabs(b[i])));
  return d;
}

// Largest relative difference between every result of two calls; the
// coefficients are compared relative to their own size, down to the
// truncation tolerance.
double max_difference(const MieOutput& a, const MieOutput& b) {
  if (a.lmax != b.lmax) return std::numeric_limits<double>::infinity();
  const std::size_t n = static_cast<std::size_t>(a.lmax);
  double d = 0;
  for (auto pr : {std::pair{&a.al1, &b.al1}, std::pair{&a.al2, &b.al2}, std::pair{&a.al3, &b.al3},
                  std::pair{&a.al4, &b.al4}, std::pair{&a.bet1, &b.bet1},
                  std::pair{&a.bet2, &b.bet2}})
    d = std::max(d, max_rel_diff(*pr.first, *pr.second, n, 1e-7));
  for (auto pr : {std::pair{a.cext, b.cext}, std::pair{a.csca, b.csca}})
    d = std::max(d, std::fabs(pr.first - pr.second) / std::fabs(pr.second));
  return d;
}

// ------------------------------------------------------------------------
// An independent Mie evaluation in the m = mr + i mi convention, with the
// outgoing wave xi_n = psi_n - i chi_n: D_n downward from far above the
// series length, psi_n and chi_n upward, the angular functions from the
// derivatives of the Legendre polynomials. It yields the amplitude functions
// S1, S2 of that convention and the matrix elements
//   S11 = (|S1|^2 + |S2|^2)/2, S12 = (|S2|^2 - |S1|^2)/2,
//   S33 = Re(S1 S2*),          S34 = (i/2)(S1 S2* - S2 S1*).
struct Reference {
  int nmax;
  std::vector<cplx> a, b;
  double qsca_sum;
};

Reference reference_series(double x, double mr, double mi) {
  const cplx m(mr, mi);
  const cplx z = m * x;
  const int nmax = static_cast<int>(x + 4.05 * std::pow(x, 0.33333) + 8.0);
  const int nstart = static_cast<int>(std::max(static_cast<double>(nmax), std::abs(z))) + 30;
  std::vector<cplx> d(static_cast<std::size_t>(nstart) + 1, cplx(0.0, 0.0));
  for (int n = nstart; n >= 2; --n) {
    const cplx nz = static_cast<double>(n) / z;
    d[n - 1] = nz - 1.0 / (d[n] + nz);
  }
  // psi_n = x j_n(x) and chi_n = -x y_n(x) upward; the psi recurrence is
  // accurate enough here (x of at most 20, beyond which a_n, b_n are tiny).
  std::vector<double> psi(static_cast<std::size_t>(nmax) + 1), chi(psi.size());
  psi[0] = std::sin(x);
  psi[1] = std::sin(x) / x - std::cos(x);
  chi[0] = std::cos(x);
  chi[1] = std::cos(x) / x + std::sin(x);
  for (int n = 1; n < nmax; ++n) {
    psi[n + 1] = (2.0 * n + 1.0) / x * psi[n] - psi[n - 1];
    chi[n + 1] = (2.0 * n + 1.0) / x * chi[n] - chi[n - 1];
  }
  Reference r{nmax, std::vector<cplx>(psi.size()), std::vector<cplx>(psi.size()), 0.0};
  for (int n = 1; n <= nmax; ++n) {
    const cplx xi(psi[n], -chi[n]), xi1(psi[n - 1], -chi[n - 1]);
    const cplx ga = d[n] / m + static_cast<double>(n) / x;
    const cplx gb = m * d[n] + static_cast<double>(n) / x;
    r.a[n] = (ga * psi[n] - psi[n - 1]) / (ga * xi - xi1);
    r.b[n] = (gb * psi[n] - psi[n - 1]) / (gb * xi - xi1);
    r.qsca_sum += (2.0 * n + 1.0) * (std::norm(r.a[n]) + std::norm(r.b[n]));
  }
  return r;
}

// pi_n = P_n'(u) and tau_n = n u pi_n - (n+1) pi_(n-1), n = 1..nmax.
void angular_reference(int nmax, double u, std::vector<double>& pi, std::vector<double>& tau) {
  std::vector<double> pl(static_cast<std::size_t>(nmax) + 1), dpl(pl.size());
  gsl_sf_legendre_Pl_deriv_array(nmax, u, pl.data(), dpl.data());
  pi.assign(pl.size(), 0.0);
  tau.assign(pl.size(), 0.0);
  for (int n = 1; n <= nmax; ++n) {
    pi[n] = dpl[n];
    tau[n] = n * u * pi[n] - (n + 1.0) * pi[n - 1];
  }
}

// S11, S12, S33, S34 of one sphere at cosine u.
std::array<double, 4> reference_elements(const Reference& r, double u) {
  std::vector<double> pi, tau;
  angular_reference(r.nmax, u, pi, tau);
  cplx s1(0, 0), s2(0, 0);
  for (int n = 1; n <= r.nmax; ++n) {
    const double c = (2.0 * n + 1.0) / (n * (n + 1.0));
    s1 += c * (r.a[n] * pi[n] + r.b[n] * tau[n]);
    s2 += c * (r.a[n] * tau[n] + r.b[n] * pi[n]);
  }
  const cplx cross = s1 * std::conj(s2);
  return {(std::norm(s1) + std::norm(s2)) / 2.0, (std::norm(s2) - std::norm(s1)) / 2.0,
          cross.real(), (cplx(0, 0.5) * (cross - std::conj(cross))).real()};
}

}  // namespace

// ------------------------------------------------------------------ gauss

TEST(MieGauss, LowOrdersMatchTheTabulatedRules) {
  struct Case {
    int n;
    std::vector<double> z, w;  // the non-negative nodes, ascending
  };
  const Case cases[] = {
      {2, {0.5773502691896257}, {1.0}},
      {3, {0.0, 0.7745966692414834}, {8.0 / 9.0, 5.0 / 9.0}},
      {4, {0.3399810435848563, 0.8611363115940526}, {0.6521451548625461, 0.3478548451374538}},
      {5,
       {0.0, 0.5384693101056831, 0.9061798459386640},
       {0.5688888888888889, 0.4786286704993665, 0.2369268850561891}},
  };
  for (const auto& c : cases) {
    std::vector<double> z(static_cast<std::size_t>(c.n)), w(z.size());
    mie::gauss(c.n, 0, 0, z.data(), w.data());
    const std::size_t half = static_cast<std::size_t>(c.n / 2);
    for (std::size_t i = 0; i < c.z.size(); ++i) {
      const std::size_t at = static_cast<std::size_t>(c.n) - c.z.size() + i;
      EXPECT_NEAR(z[at], c.z[i], 2e-16) << "n=" << c.n;
      EXPECT_NEAR(w[at], c.w[i], 4e-16) << "n=" << c.n;
    }
    for (std::size_t i = 0; i < half; ++i) {
      EXPECT_EQ(z[i], -z[static_cast<std::size_t>(c.n) - 1 - i]);
      EXPECT_EQ(w[i], w[static_cast<std::size_t>(c.n) - 1 - i]);
    }
    if (c.n % 2 == 1) {
      EXPECT_EQ(z[half], 0.0) << "middle node of n=" << c.n;
    }
  }
}

TEST(MieGauss, IntegratesPolynomialsExactlyAndAgreesWithTheOtherRule) {
  for (int n : {1, 7, 20}) {
    std::vector<double> z(static_cast<std::size_t>(n)), w(z.size());
    mie::gauss(n, 0, 0, z.data(), w.data());
    for (int j = 0; j <= 2 * n - 1; ++j) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += w[i] * std::pow(z[i], j);
      EXPECT_NEAR(s, j % 2 ? 0.0 : 2.0 / (j + 1), 2e-15) << "n=" << n << " x^" << j;
    }
  }
  // A large order: the nodes against the system's other Gauss-Legendre
  // routine, the weights against 2/((1 - z^2) P_n'(z)^2) in extended
  // precision at the same nodes (near the ends the other routine's weights
  // are less accurate, to about 1e-9).
  const int n = 913;
  std::vector<double> z(n), w(n), zr(n), wr(n);
  mie::gauss(n, 0, 0, z.data(), w.data());
  vrt::gauss_legendre(-1.0, 1.0, zr.data(), wr.data(), n);
  double wsum = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(z[i], zr[i], 1e-14) << i;
    const long double x = z[i];
    long double p0 = 1.0L, p1 = x;
    for (int j = 2; j <= n; ++j) {
      const long double p2 = ((2 * j - 1) * x * p1 - (j - 1) * p0) / j;
      p0 = p1;
      p1 = p2;
    }
    const long double dp = n * (p0 - x * p1) / (1.0L - x * x);
    const double exact = static_cast<double>(2.0L / ((1.0L - x * x) * dp * dp));
    EXPECT_NEAR(w[i], exact, 1e-10 * exact) << i;
    wsum += w[i];
  }
  EXPECT_NEAR(wsum, 2.0, 1e-13);
  EXPECT_EQ(z[n / 2], 0.0);
}

TEST(MieGauss, UnitIntervalAndHeadingLine) {
  std::vector<double> z(20), w(20), z1(20), w1(20);
  mie::gauss(20, 0, 0, z.data(), w.data());
  const std::string out = vrt::test::captured_stdout([&] { mie::gauss(20, 1, 1, z1.data(), w1.data()); });
  EXPECT_EQ(out, " ***  POINTS AND WEIGHTS OF GAUSSIAN QUADRATURE FORMULA OF   20-TH ORDER\n");
  double s = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_DOUBLE_EQ(z1[i], (z[i] + 1.0) / 2.0);
    EXPECT_DOUBLE_EQ(w1[i], w[i] / 2.0);
    s += w1[i];
  }
  EXPECT_NEAR(s, 1.0, 1e-15);
  EXPECT_EQ(vrt::test::captured_stdout([&] { mie::gauss(20, 0, 0, z.data(), w.data()); }), "");
}

// ------------------------------------------------------- gener and angl

TEST(MieGener, MatchesLegendreFunctionsAndIsOrthogonal) {
  const int nl = 41;  // orders 0..40
  const int ng = 64;
  std::vector<double> z(ng), w(ng);
  mie::gauss(ng, 0, 0, z.data(), w.data());
  // gram[c][l][l'] over the Gauss rule, and the closed forms at the nodes.
  std::vector<double> gram(4 * nl * nl, 0.0);
  for (int k = 0; k < ng; ++k) {
    const double u = z[k];
    mie::gener(u, nl);
    for (int l = 0; l < nl; ++l) {
      EXPECT_NEAR(mie::p(l + 1, 1), gsl_sf_legendre_Pl(l, u), 1e-13) << "P_" << l;
      if (l >= 2) {
        // P^l_0,2 = -sqrt((l-2)!/(l+2)!) P_l^2 (P_l^2 with the Condon-Shortley phase).
        const double norm = 1.0 / std::sqrt((l - 1.0) * l * (l + 1.0) * (l + 2.0));
        EXPECT_NEAR(mie::p(l + 1, 4), -norm * gsl_sf_legendre_Plm(l, 2, u), 1e-13) << "P02 " << l;
      } else {
        EXPECT_EQ(mie::p(l + 1, 2), 0.0);
        EXPECT_EQ(mie::p(l + 1, 3), 0.0);
        EXPECT_EQ(mie::p(l + 1, 4), 0.0);
      }
    }
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < nl; ++l)
        for (int l2 = 0; l2 < nl; ++l2)
          gram[(c * nl + l) * nl + l2] += w[k] * mie::p(l + 1, c + 1) * mie::p(l2 + 1, c + 1);
  }
  for (int c = 0; c < 4; ++c)
    for (int l = (c == 0 ? 0 : 2); l < nl; ++l)
      for (int l2 = (c == 0 ? 0 : 2); l2 < nl; ++l2)
        EXPECT_NEAR(gram[(c * nl + l) * nl + l2], l == l2 ? 2.0 / (2 * l + 1) : 0.0, 1e-14)
            << "column " << c + 1 << " orders " << l << ", " << l2;
}

TEST(MieGener, SpinTwoFunctionsMirrorAndStartAtTheForwardDirection) {
  const int nl = 60;
  std::vector<double> at_u(4 * nl), at_minus(4 * nl);
  for (double u : {0.83, -0.31, 0.05}) {
    mie::gener(u, nl);
    for (int l = 0; l < nl; ++l)
      for (int c = 0; c < 4; ++c) at_u[c * nl + l] = mie::p(l + 1, c + 1);
    mie::gener(-u, nl);
    for (int l = 0; l < nl; ++l)
      for (int c = 0; c < 4; ++c) at_minus[c * nl + l] = mie::p(l + 1, c + 1);
    for (int l = 2; l < nl; ++l) {
      const double sign = l % 2 ? -1.0 : 1.0;
      // P^l_2,-2(u) = (-1)^l P^l_2,2(-u); P^l_0,n(-u) = (-1)^(l+n) P^l_0,n(u).
      EXPECT_NEAR(at_u[2 * nl + l], sign * at_minus[1 * nl + l], 1e-13) << l;
      EXPECT_NEAR(at_u[3 * nl + l], sign * at_minus[3 * nl + l], 1e-13) << l;
    }
  }
  mie::gener(1.0, nl);
  for (int l = 2; l < nl; ++l) {
    EXPECT_NEAR(mie::p(l + 1, 2), 1.0, 1e-12) << l;
    EXPECT_NEAR(mie::p(l + 1, 3), 0.0, 1e-12) << l;
    EXPECT_NEAR(mie::p(l + 1, 4), 0.0, 1e-12) << l;
  }
}

TEST(MieAngl, AngularFunctionsAreLegendreDerivatives) {
  const int nmax = 80;
  std::vector<double> pi(nmax), tau(nmax), pr, tr;
  for (double u : {0.97, 0.4, -0.02, -0.75}) {
    mie::angl(nmax, u, pi.data(), tau.data());
    angular_reference(nmax, u, pr, tr);
    for (int n = 1; n <= nmax; ++n) {
      const double scale = n * (n + 1.0) / 2.0;  // |pi_n|, |tau_n| at most about this
      EXPECT_NEAR(pi[n - 1], pr[n], 1e-13 * scale) << "u=" << u << " n=" << n;
      EXPECT_NEAR(tau[n - 1], tr[n], 1e-13 * scale) << "u=" << u << " n=" << n;
    }
  }
}

// --------------------------------------------------------- single spheres

TEST(MieSphereSeries, WiscombeTestCases) {
  // Wiscombe (1979, 1980), with m written as mr - i mi; g from the series.
  struct Case {
    double x, mr, mi, qext, qsca, g;
  };
  const Case cases[] = {
      {0.099, 0.75, 0.0, 7.417859e-06, 7.417859e-06, 0.001448},
      {0.101, 0.75, 0.0, 8.033538e-06, 8.033538e-06, 0.001507},
      {10.0, 0.75, 0.0, 2.232265, 2.232265, 0.896473},
      {1000.0, 0.75, 0.0, 1.997908, 1.997908, 0.844944},
      {100.0, 1.33, 1e-5, 2.101321, 2.096594, 0.868959},
      {10000.0, 1.33, 1e-5, 2.004089, 1.723857, 0.907840},
      {0.055, 1.5, 1.0, 0.1014910, 1.131687e-05, 0.000491},
      {0.056, 1.5, 1.0, 0.1033467, 1.216311e-05, 0.000509},
      {100.0, 1.5, 1.0, 2.097502, 1.283697, 0.850252},
      {10000.0, 1.5, 1.0, 2.004368, 1.236574, 0.846310},
      {1.0, 10.0, 10.0, 2.532993, 2.049405, -0.110664},
      {100.0, 10.0, 10.0, 2.071124, 1.836785, 0.556215},
      {10000.0, 10.0, 10.0, 2.005914, 1.795393, 0.548194},
  };
  for (const auto& c : cases) {
    mie::SphereSeries s;
    mie::sphere_series(c.x, c.mr, c.mi, s);
    const double k = 2.0 / (c.x * c.x);
    const double qext = k * s.qext_sum, qsca = k * s.qsca_sum;
    EXPECT_NEAR(qext, c.qext, 1e-6 * c.qext) << "x=" << c.x << " m=" << c.mr << "-" << c.mi << "i";
    EXPECT_NEAR(qsca, c.qsca, 1e-6 * c.qsca) << "x=" << c.x << " m=" << c.mr << "-" << c.mi << "i";
    if (c.mi == 0.0) {
      EXPECT_NEAR(qsca, qext, 1e-11 * qext) << "x=" << c.x;
    }
    double cross = 0;
    for (int n = 1; n <= s.nmax; ++n) {
      if (n < s.nmax)
        cross += n * (n + 2.0) / (n + 1.0) *
                 std::real(s.a[n] * std::conj(s.a[n + 1]) + s.b[n] * std::conj(s.b[n + 1]));
      cross += (2.0 * n + 1.0) / (n * (n + 1.0)) * std::real(s.a[n] * std::conj(s.b[n]));
    }
    EXPECT_NEAR(4.0 * cross / (c.x * c.x) / qsca, c.g, 1e-6) << "g at x=" << c.x;
  }
}

TEST(MieSphereSeries, BohrenHuffmanExample) {
  // Appendix A: r = 0.525, wavelength 0.6328, m = 1.55.
  const double x = 2.0 * kPi * 0.525 / 0.6328;
  mie::SphereSeries s;
  mie::sphere_series(x, 1.55, 0.0, s);
  cplx back(0, 0);
  for (int n = 1; n <= s.nmax; ++n) back += (2.0 * n + 1.0) * (n % 2 ? -1.0 : 1.0) * (s.a[n] - s.b[n]);
  EXPECT_NEAR(2.0 / (x * x) * s.qsca_sum, 3.10543, 5e-6);
  EXPECT_NEAR(2.0 / (x * x) * s.qext_sum, 3.10543, 5e-6);
  EXPECT_NEAR(std::norm(back) / (x * x), 2.92534, 5e-6);
}

TEST(MieSphereSeries, PerRadiusLimits) {
  mie::SphereSeries s;
  // |m x| beyond 150,000 moves the start of the D_n recurrence past the limit.
  EXPECT_FATAL(mie::sphere_series(126.0, 1500.0, 0.0, s), "M4.GT.NDRDI. EXECUTION TERMINATED");
  EXPECT_NO_THROW(mie::sphere_series(126.0, 1000.0, 0.0, s));
  EXPECT_FATAL(mie::sphere_series(0.0, 1.5, 0.0, s), "SPHERE_SERIES: SIZE PARAMETER 0 IS NOT POSITIVE");
}

// ---------------------------------------------------- size distributions

TEST(MieDistribution, MomentsMatchClosedForms) {
  // The moments do not depend on the wavelength; a long one keeps the Mie
  // part of each call small.
  struct Case {
    std::string what;
    MieInput in;
    Moments want;
    double tol;
  };
  std::vector<Case> cases;
  auto raw = [](auto moment) {
    double m[5];
    for (int k = 0; k < 5; ++k) m[k] = moment(k);
    return moments_of(m);
  };
  {  // truncated log-normal, fine and coarse aerosol modes on (0, 20)
    for (auto [a, s] : {std::pair{0.027, 0.8059048}, std::pair{0.43, 0.9210340}}) {
      MieInput in;
      in.ndistr = 2;
      in.dist_a = a;
      in.dist_b = s * s;
      in.rmin = 0.0;
      in.rmax = 20.0;
      in.wavelen = 50.0;
      // The fine mode peaks inside the first sub-interval, where 20 points
      // resolve its low moments to some 3e-5; ten times the sub-intervals
      // bring them to the closed forms.
      const bool fine = a < 0.1;
      cases.push_back({"log-normal a=" + std::to_string(a), in,
                       raw([&](int k) { return lognormal_moment(a, s * s, k, 0.0, 20.0); }),
                       fine ? 1e-4 : 1e-6});
      if (fine) {
        in.nsubint = 1000;
        cases.push_back({"log-normal a=" + std::to_string(a) + ", 1000 sub-intervals", in,
                         cases.back().want, 1e-8});
      }
    }
  }
  {  // bimodal volume log-normal on [0.01, 15]
    MieInput in;
    in.ndistr = 6;
    in.dist_a1 = 0.15, in.dist_b1 = 0.25, in.dist_a2 = 2.5, in.dist_b2 = 0.4, in.dist_g = 0.3;
    in.rmin = 0.01;
    in.rmax = 15.0;
    in.wavelen = 50.0;
    cases.push_back({"bimodal", in, raw([&](int k) {
                       return lognormal_moment(0.15, 0.25, k - 3, 0.01, 15.0) +
                              0.3 * lognormal_moment(2.5, 0.4, k - 3, 0.01, 15.0);
                     }),
                     1e-9});
  }
  {  // modified gamma r^a exp(-(a/g)(r/b)^g), and an unlisted law code
    for (int code : {1, 9}) {
      MieInput in;
      in.ndistr = code;
      in.dist_a = 6.0, in.dist_b = 1.0, in.dist_g = 2.0;
      in.rmin = 0.0;
      in.rmax = 20.0;
      in.wavelen = 50.0;
      const double c = 6.0 / 2.0;
      cases.push_back({"modified gamma, code " + std::to_string(code), in, raw([&](int k) {
                         const double s = (6.0 + k + 1.0) / 2.0;
                         return std::tgamma(s) / (2.0 * std::pow(c, s));
                       }),
                       1e-12});
    }
  }
  {  // gamma: effective radius a and variance b when the range holds it all
    MieInput in;
    in.ndistr = 4;
    in.dist_a = 1.5, in.dist_b = 0.1;
    in.rmin = 0.0;
    in.rmax = 20.0;
    in.wavelen = 50.0;
    const double alpha = (1.0 - 3.0 * 0.1) / 0.1, theta = 1.5 * 0.1;
    cases.push_back({"gamma", in, raw([&](int k) {
                       return std::tgamma(alpha + k + 1.0) * std::pow(theta, alpha + k + 1.0);
                     }),
                     1e-12});
    EXPECT_NEAR(cases.back().want.reff, 1.5, 1e-12);
    EXPECT_NEAR(cases.back().want.veff, 0.1, 1e-12);
  }
  {  // modified power law: flat on [0, rmin], (r/rmin)^b above
    MieInput in;
    in.ndistr = 5;
    in.dist_b = -3.5;
    in.rmin = 0.5;
    in.rmax = 5.0;
    in.wavelen = 50.0;
    cases.push_back({"modified power law", in, raw([&](int k) {
                       const double e = k + 1.0 - 3.5;
                       return std::pow(0.5, k + 1.0) / (k + 1.0) +
                              std::pow(0.5, 3.5) * (std::pow(5.0, e) - std::pow(0.5, e)) / e;
                     }),
                     1e-12});
  }
  {  // inverse power law r^-4 on [0.1, 50]
    MieInput in;
    in.ndistr = 7;
    in.dist_b = 4.0;
    in.rmin = 0.1;
    in.rmax = 50.0;
    in.wavelen = 200.0;
    cases.push_back({"inverse power law", in, raw([&](int k) {
                       return k == 3 ? std::log(500.0)
                                     : (std::pow(50.0, k - 3.0) - std::pow(0.1, k - 3.0)) / (k - 3.0);
                     }),
                     1e-10});
    EXPECT_NEAR(cases.back().want.reff, std::log(500.0) / (10.0 - 0.02), 1e-14);
  }
  for (const auto& c : cases) {
    const MieOutput o = run(c.in);
    expect_moments(o, c.want, c.tol, c.what);
  }
  // Law 5 counts its radii below rmin; a flat law there changes the moments.
  MieInput plain = cases[cases.size() - 2].in;
  ASSERT_EQ(plain.ndistr, 5);
  const double with_flat_part = run(plain).rmean;
  plain.ndistr = 7;
  plain.dist_b = 3.5;
  EXPECT_GT(std::fabs(run(plain).rmean - with_flat_part), 0.01);
}

TEST(MieDistribution, PowerLawLimitsReproduceTheEffectiveRadiusAndVariance) {
  MieInput in;
  in.ndistr = 3;
  in.dist_a = 1.0;  // effective radius
  in.dist_b = 0.2;  // effective variance
  in.rmin = -7.0;   // overwritten
  in.rmax = -7.0;
  in.wavelen = 50.0;
  const MieOutput o = run(in);
  EXPECT_GT(o.rmin, 0.0);
  EXPECT_LT(o.rmin, 1.0);
  EXPECT_NEAR(o.rmin + o.rmax, 2.0 * 1.0 * (1.0 + 0.2), 1e-14);
  EXPECT_NEAR((o.rmax - o.rmin) / std::log(o.rmax / o.rmin), 1.0, 1e-14);
  EXPECT_NEAR(o.reff, 1.0, 1e-12);
  EXPECT_NEAR(o.veff, 0.2, 1e-12);

  double r1 = 0, r2 = 0;
  mie::power(1.0, 0.2, r1, r2);
  EXPECT_EQ(r1, o.rmin);
  EXPECT_EQ(r2, o.rmax);
  EXPECT_NEAR(mie::f(r1, 1.0, 0.2), 0.0, 1e-14);

  // A second call from the replaced limits gives the same limits again.
  MieInput again = in;
  again.rmin = o.rmin;
  again.rmax = o.rmax;
  const MieOutput o2 = run(again);
  EXPECT_EQ(o2.rmin, o.rmin);
  EXPECT_EQ(o2.rmax, o.rmax);
}

TEST(MieZeroin, FindsRootsToTheRoundingLevel) {
  const double r = mie::zeroin(0.0, 1.0, [](double x) { return std::cos(x) - x; }, 0.0);
  EXPECT_NEAR(r, 0.7390851332151607, 3e-16);
  const double c = mie::zeroin(1.0, 2.0, [](double x) { return x * x * x - 2.0; }, 0.0);
  EXPECT_NEAR(c, std::cbrt(2.0), 5e-16);
  // With a tolerance the search may stop that far from the root.
  const double loose = mie::zeroin(0.0, 1.0, [](double x) { return std::cos(x) - x; }, 1e-3);
  EXPECT_NEAR(loose, 0.7390851332151607, 1e-3);
  EXPECT_EQ(mie::zeroin(-1.0, 3.0, [](double x) { return x; }, 0.0), 0.0);
  EXPECT_FATAL(mie::zeroin(1.0, 2.0, [](double x) { return x; }, 0.0),
               "ZEROIN: F(AX) AND F(BX) DO NOT HAVE DIFFERENT SIGNS");
}

// ------------------------------------------------------------- polydisperse

TEST(MieSpher, NarrowDistributionIsASingleSphere) {
  // Bohren and Huffman's sphere with radii within 1e-4 of 0.525.
  MieInput in;
  in.ndistr = 2;
  in.dist_a = 0.525;
  in.dist_b = 1e-8;
  in.rmin = 0.525 * 0.999;
  in.rmax = 0.525 * 1.001;
  in.nsubint = 10;
  in.wavelen = 0.6328;
  in.mr = 1.55;
  in.mi = 0.0;
  const MieOutput o = run(in);
  EXPECT_NEAR(o.reff, 0.525, 1e-6);
  EXPECT_NEAR(o.area, kPi * 0.525 * 0.525, 1e-5 * o.area);
  EXPECT_NEAR(o.csca / o.area, 3.10543, 1e-4);
  EXPECT_NEAR(o.cext / o.csca, 1.0, 1e-12);
  // F11 at 180 degrees, normalised to a mean of 1 over the sphere, is
  // Qback/Qsca.
  const Table t = matrix_of(o);
  EXPECT_NEAR(t(401, 2), 2.92534 / 3.10543, 1e-4);
  // The asymmetry parameter of the sphere.
  mie::SphereSeries s;
  const double x = 2.0 * kPi * 0.525 / 0.6328;
  mie::sphere_series(x, 1.55, 0.0, s);
  double cross = 0;
  for (int n = 1; n < s.nmax; ++n)
    cross += n * (n + 2.0) / (n + 1.0) *
                 std::real(s.a[n] * std::conj(s.a[n + 1]) + s.b[n] * std::conj(s.b[n + 1])) +
             (2.0 * n + 1.0) / (n * (n + 1.0)) * std::real(s.a[n] * std::conj(s.b[n]));
  EXPECT_NEAR(o.al1[1] / 3.0, 2.0 * cross / s.qsca_sum, 1e-4);
}

TEST(MieSpher, RayleighLimit) {
  // x = 0.01 for every radius to within 1e-4.
  const double x = 0.01, wavelen = 0.5;
  const double r = x * wavelen / (2.0 * kPi);
  for (double mi : {0.0, 0.1}) {
    MieInput in;
    in.ndistr = 2;
    in.dist_a = r;
    in.dist_b = 1e-8;
    in.rmin = r * 0.999;
    in.rmax = r * 1.001;
    in.nsubint = 10;
    in.wavelen = wavelen;
    in.mr = 1.5;
    in.mi = mi;
    const MieOutput o = run(in);
    const std::string what = "mi=" + std::to_string(mi);
    // O(x^2) corrections.
    const double tol = 1e-3;
    EXPECT_NEAR(o.al1[0], 1.0, 1e-12) << what;
    EXPECT_NEAR(o.al1[1], 0.0, tol) << what;
    EXPECT_NEAR(o.al1[2], 0.5, tol) << what;
    EXPECT_NEAR(o.al2[2], 3.0, tol) << what;
    EXPECT_NEAR(o.al3[2], 0.0, tol) << what;
    EXPECT_NEAR(o.al4[1], 1.5, tol) << what;
    EXPECT_NEAR(o.bet1[2], std::sqrt(6.0) / 2.0, tol) << what;
    EXPECT_NEAR(o.bet2[2], 0.0, tol) << what;
    for (int l = 3; l < o.lmax; ++l) {
      EXPECT_NEAR(o.al1[l], 0.0, tol) << what << " l=" << l;
      EXPECT_NEAR(o.al2[l], 0.0, tol) << what << " l=" << l;
      EXPECT_NEAR(o.bet1[l], 0.0, tol) << what << " l=" << l;
    }
    const cplx m(1.5, -mi);
    const cplx kk = (m * m - 1.0) / (m * m + 2.0);
    EXPECT_NEAR(o.csca / o.area, 8.0 / 3.0 * std::pow(x, 4) * std::norm(kk),
                tol * o.csca / o.area)
        << what;
    if (mi > 0) {
      EXPECT_NEAR((o.cext - o.csca) / o.area, 4.0 * x * std::fabs(kk.imag()),
                  tol * (o.cext - o.csca) / o.area);
    }
  }
}

TEST(MieSpher, SphereSymmetriesNormalisationAndSeriesLength) {
  for (double mi : {0.0, 0.01}) {
    MieInput in;  // log-normal on (0, 2) at 0.55
    in.mi = mi;
    in.mr = mi > 0 ? 1.45 : 1.33;
    const MieOutput o = run(in);
    const std::string what = "mi=" + std::to_string(mi);
    EXPECT_NEAR(o.al1[0], 1.0, 1e-12) << what;
    if (mi > 0) {
      EXPECT_LT(o.csca, o.cext * 0.99) << what;
    } else {
      EXPECT_NEAR(o.csca, o.cext, 1e-12 * o.cext) << what;
    }
    for (int l = 0; l < 2; ++l) {
      EXPECT_EQ(o.al2[l], 0.0);
      EXPECT_EQ(o.al3[l], 0.0);
      EXPECT_EQ(o.bet1[l], 0.0);
      EXPECT_EQ(o.bet2[l], 0.0);
    }
    // The first order at or below the tolerance ends the series and counts.
    const int nl = 2 * nmie_for(in.rmax, in.wavelen);
    ASSERT_LT(o.lmax, nl) << what;
    EXPECT_LE(std::fabs(o.al1[o.lmax - 1]), in.coef_tol) << what;
    for (int l = 0; l < o.lmax - 1; ++l) EXPECT_GT(std::fabs(o.al1[l]), in.coef_tol) << l;
    EXPECT_GT(o.al1[1] / 3.0, 0.5) << "asymmetry " << what;
    EXPECT_LT(o.al1[1] / 3.0, 1.0) << "asymmetry " << what;

    const Table t = matrix_of(o);
    double fmax = 0;
    for (int row = 1; row <= 401; ++row) fmax = std::max(fmax, t(row, 2));
    for (int row = 1; row <= 401; ++row) {
      EXPECT_EQ(t(row, 3), t(row, 2));
      EXPECT_EQ(t(row, 5), t(row, 4));
      const double f11 = t(row, 2), f33 = t(row, 4), f12 = t(row, 6), f34 = t(row, 7);
      EXPECT_GT(f11, 0.0) << row;
      EXPECT_LE(f12 * f12 + f33 * f33 + f34 * f34, f11 * f11 * (1.0 + 1e-6) + 1e-12 * fmax * fmax)
          << what << " row " << row;
      // F22 from the pair (alpha_2, alpha_3): (s+ + s-)/2 equals F11.
      const double u = std::cos(t(row, 1) * kPi / 180.0);
      mie::gener(u, o.lmax);
      double sp = 0, sm = 0;
      for (int l = 2; l < o.lmax; ++l) {
        sp += (o.al2[l] + o.al3[l]) * mie::p(l + 1, 2);
        sm += (o.al2[l] - o.al3[l]) * mie::p(l + 1, 3);
      }
      EXPECT_NEAR((sp + sm) / 2.0, f11, 1e-6 * fmax) << what << " row " << row;
    }
    // Forward and backward: S1 = +-S2.
    EXPECT_NEAR(t(1, 4), t(1, 2), 1e-6 * t(1, 2)) << what;
    EXPECT_NEAR(t(401, 4), -t(401, 2), 1e-6 * fmax) << what;
    for (int row : {1, 401}) {
      EXPECT_NEAR(t(row, 6), 0.0, 1e-9 * fmax) << what;
      EXPECT_NEAR(t(row, 7), 0.0, 1e-9 * fmax) << what;
    }
  }
}

TEST(MieSpher, MatrixFromTheExpansionEqualsTheDirectSumOfAmplitudes) {
  // An absorbing log-normal population; the direct sums use their own
  // quadrature, Mie series and angular functions in the m = mr + i mi
  // convention, so column 7 is compared with S34 of that convention.
  MieInput in;
  in.dist_a = 0.2;
  in.dist_b = 0.3;
  in.rmax = 1.5;
  in.mr = 1.5;
  in.mi = 0.02;
  in.nsubint = 30;

  std::vector<double> gz(20), gw(20);
  vrt::gauss_legendre(-1.0, 1.0, gz.data(), gw.data(), 20);
  std::vector<Reference> spheres;
  std::vector<double> weight;
  double qsum = 0;
  const double h = in.rmax / in.nsubint;
  for (int j = 0; j < in.nsubint; ++j)
    for (int i = 0; i < 20; ++i) {
      const double r = j * h + (gz[i] + 1.0) * h / 2.0;
      const double lr = std::log(r / in.dist_a);
      const double wr = gw[i] * h / 2.0 * std::exp(-lr * lr / (2.0 * in.dist_b)) / r;
      spheres.push_back(reference_series(2.0 * kPi * r / in.wavelen, in.mr, in.mi));
      weight.push_back(wr);
      qsum += wr * spheres.back().qsca_sum;
    }

  // The series ends where |al1| falls to coef_tol; the rest of the series is
  // what the rebuilt matrix lacks. Relative to F11 at each angle:
  struct Case {
    double coef_tol, bound;
  };
  for (const Case c : {Case{1e-7, 5e-6}, Case{1e-12, 1e-9}}) {
    in.coef_tol = c.coef_tol;
    const MieOutput o = run(in);
    const Table t = matrix_of(o);
    double fmax = 0;
    double worst[4] = {0, 0, 0, 0};
    for (int row = 1; row <= 401; ++row) {
      const double u = std::cos(t(row, 1) * kPi / 180.0);
      std::array<double, 4> s{0, 0, 0, 0};
      for (std::size_t i = 0; i < spheres.size(); ++i) {
        const auto e = reference_elements(spheres[i], u);
        for (int k = 0; k < 4; ++k) s[k] += weight[i] * e[k];
      }
      for (double& v : s) v *= 2.0 / qsum;
      fmax = std::max(fmax, s[0]);
      const double got[4] = {t(row, 2), t(row, 6), t(row, 4), t(row, 7)};
      for (int k = 0; k < 4; ++k) worst[k] = std::max(worst[k], std::fabs(got[k] - s[k]) / s[0]);
    }
    const std::string what = "coef_tol " + std::to_string(c.coef_tol);
    EXPECT_LT(worst[0], c.bound) << "F11, " << what;
    EXPECT_LT(worst[1], c.bound) << "F12, " << what;
    EXPECT_LT(worst[2], c.bound) << "F33, " << what;
    EXPECT_LT(worst[3], c.bound) << "F34, " << what;
    EXPECT_GT(fmax, 10.0);  // a forward peak worth the test
  }
}

// Whether two results are the same bits: series length, cross sections
// and every delivered coefficient.
bool same_bits(const MieOutput& a, const MieOutput& b) {
  if (a.lmax != b.lmax || a.lmax < 1) return false;
  const std::size_t n = static_cast<std::size_t>(a.lmax) * sizeof(double);
  for (auto pr : {std::pair{&a.al1, &b.al1}, std::pair{&a.al2, &b.al2}, std::pair{&a.al3, &b.al3},
                  std::pair{&a.al4, &b.al4}, std::pair{&a.bet1, &b.bet1},
                  std::pair{&a.bet2, &b.bet2}})
    if (std::memcmp(pr.first->data(), pr.second->data(), n) != 0) return false;
  return std::memcmp(&a.cext, &b.cext, sizeof a.cext) == 0 &&
         std::memcmp(&a.csca, &b.csca, sizeof a.csca) == 0;
}

// The blocked angle sums (radii in groups and blocks, cosines in vectors and
// tiles, orders in chunks) give the bits of the sums in the order of the
// formulas, one radius and one cosine at a time, with the angular functions
// tabulated once and with them evaluated per block of radii: on radius
// counts that leave a lone radius or a short group at the end of the last
// block, on cosine counts that leave a short vector and a short tile, and
// on series longer than one chunk of orders.
TEST(MieSpher, FastAndStraightforwardLoopOrdersGiveTheSameBits) {
  struct Case {
    std::string what;
    MieInput in;
  };
  std::vector<Case> cases;
  {
    MieInput in;  // nine radii (a lone last one) and two ranges of cosines
    in.rmax = 4.0;
    in.nk = 3;
    in.nsubint = 3;
    cases.push_back({"nine radii", in});
  }
  {
    MieInput in;  // 100 radii: two whole blocks, then a group and a lone radius
    in.ndistr = 7;
    in.dist_b = 3.5;
    in.rmin = 0.1;
    in.rmax = 6.0;
    in.nsubint = 10;
    in.mr = 1.17;
    in.mi = 0.0;
    in.wavelen = 0.44;
    cases.push_back({"inverse power law", in});
  }
  {
    MieInput in;  // 200 radii of series up to 240 orders, 479 cosines
    in.ndistr = 7;
    in.dist_b = 4.0;
    in.rmin = 0.1;
    in.rmax = 15.0;
    in.nsubint = 20;
    in.nk = 10;
    in.mr = 1.05;
    in.mi = 0.0;
    in.wavelen = 0.44;
    cases.push_back({"long series", in});
  }
  {
    MieInput in;
    in.ndistr = 5;
    in.dist_b = -3.0;
    in.rmin = 0.3;
    in.rmax = 3.0;
    in.nsubint = 7;
    in.nk = 9;
    in.mr = 1.53;
    in.mi = 0.3;
    cases.push_back({"modified power law", in});
  }
  const std::size_t budget = mie::detail::angle_table_budget_bytes;
  for (const auto& c : cases) {
    mie::detail::straightforward_angle_sums = true;
    const MieOutput ref = run(c.in);
    mie::detail::straightforward_angle_sums = false;
    const MieOutput fast = run(c.in);
    mie::detail::angle_table_budget_bytes = 0;  // evaluated per block of radii
    const MieOutput bounded = run(c.in);
    mie::detail::angle_table_budget_bytes = budget;
    EXPECT_TRUE(same_bits(fast, ref)) << c.what << ": " << max_difference(fast, ref);
    EXPECT_TRUE(same_bits(bounded, ref)) << c.what << ": " << max_difference(bounded, ref);
    EXPECT_GT(ref.lmax, 40) << c.what;
  }
  mie::detail::straightforward_angle_sums = false;
}

TEST(MieSpher, ResultsDoNotDependOnEarlierCalls) {
  MieInput large;
  large.rmax = 3.0;
  MieInput small = large;
  small.wavelen = 5.0;
  const MieOutput first = run(large);
  run(small);
  const MieOutput again = run(large);
  EXPECT_EQ(first.lmax, again.lmax);
  EXPECT_EQ(first.cext, again.cext);
  for (int l = 0; l < first.lmax; ++l) {
    EXPECT_EQ(first.al1[l], again.al1[l]);
    EXPECT_EQ(first.bet2[l], again.bet2[l]);
  }
  // Every order is delivered when the tolerance is never reached, and
  // nothing beyond 2 nmie is written.
  MieInput all = small;
  all.coef_tol = -1.0;
  const MieOutput o = run(all);
  const int nl = 2 * nmie_for(all.rmax, all.wavelen);
  EXPECT_EQ(o.lmax, nl);
  EXPECT_TRUE(std::isnan(o.al1[nl]));
  EXPECT_FALSE(std::isnan(o.al1[nl - 1]));
}

// ------------------------------------------------------------------- matr

TEST(MieMatr, RayleighCoefficientsGiveTheRayleighMatrixOnTheAngleGrid) {
  const std::vector<double> al1 = {1.0, 0.0, 0.5}, al2 = {0.0, 0.0, 3.0}, al3 = {0.0, 0.0, 0.0},
                            al4 = {0.0, 1.5, 0.0}, bet1 = {0.0, 0.0, std::sqrt(6.0) / 2.0},
                            bet2 = {0.0, 0.0, 0.4};
  for (int rows : {401, 4200}) {
    std::vector<double> table(7 * static_cast<std::size_t>(rows), -5.0);
    int nang = 0;
    mie::matr(al1, al2, al3, al4, bet1, bet2, 2, rows, nang, table);
    EXPECT_EQ(nang, 401);
    auto cell = [&](int row, int col) { return table[(col - 1) * static_cast<std::size_t>(rows) + row - 1]; };
    EXPECT_EQ(cell(1, 1), 0.0);
    EXPECT_NEAR(cell(2, 1), 0.025, 1e-16);
    EXPECT_NEAR(cell(201, 1), 5.0, 4e-15);
    EXPECT_NEAR(cell(202, 1), 5.875, 1e-14);
    EXPECT_NEAR(cell(401, 1), 180.0, 1e-12);
    for (int row = 1; row <= 401; ++row) {
      if (row > 1) {
        const double step = row <= 201 ? 0.025 : 0.875;
        EXPECT_NEAR(cell(row, 1) - cell(row - 1, 1), step, 1e-12) << row;
      }
      const double u = std::cos(cell(row, 1) * kPi / 180.0);
      EXPECT_NEAR(cell(row, 2), 0.75 * (1.0 + u * u), 1e-13) << row;
      EXPECT_EQ(cell(row, 3), cell(row, 2));
      EXPECT_NEAR(cell(row, 4), 1.5 * u, 1e-13) << row;
      EXPECT_EQ(cell(row, 5), cell(row, 4));
      EXPECT_NEAR(cell(row, 6), 0.75 * (u * u - 1.0), 1e-13) << row;
      EXPECT_NEAR(cell(row, 7), 0.4 * std::sqrt(6.0) / 4.0 * (u * u - 1.0), 1e-13) << row;
    }
    for (int row = 402; row <= rows; ++row)
      for (int col = 1; col <= 7; ++col) ASSERT_EQ(cell(row, col), 0.0) << row << "," << col;
  }
}

TEST(MieMatr, NegativeHighestOrderGivesZeroMatricesAndLimitsStop) {
  const std::vector<double> c = {1.0, 2.0, 3.0};
  std::vector<double> table(7 * 401, 9.0);
  int nang = 0;
  mie::matr(c, c, c, c, c, c, -1, 401, nang, table);
  EXPECT_NEAR(table[400], 180.0, 1e-12);
  for (std::size_t i = 401; i < table.size(); ++i) ASSERT_EQ(table[i], 0.0) << i;

  std::vector<double> small(7 * 400);
  EXPECT_FATAL(mie::matr(c, c, c, c, c, c, 2, 400, nang, small), "NANGMIE_LOCAL>NUMMIEANGMAX, STOP");
  EXPECT_FATAL(mie::matr(c, c, c, c, c, c, 3, 401, nang, table),
               "MATR: THE COEFFICIENT ARRAYS HOLD 3 VALUES, LMAX_ORDER + 1 = 4 ARE NEEDED");
  EXPECT_FATAL(mie::matr(c, c, c, c, c, c, 2, 402, nang, table),
               "MATR: THE OUTPUT TABLE HOLDS 2807 VALUES, 7*NUMMIEANGMAX = 2814 ARE NEEDED");
}

// ------------------------------------------------------------------ stops

TEST(MieSpher, LimitsStopWithTheirMessages) {
  {
    MieInput in;
    in.nk = 100001;
    EXPECT_FATAL(run(in), "NK IS GREATER THAN NPL. EXECUTION TERMINATED");
  }
  {
    MieInput in;
    in.nsubint = 5001;
    EXPECT_FATAL(run(in), "NNK IS GREATER THAN NGRAD, EXECUTION TERMINATED");
  }
  {  // 99,980 radii above rmin, and 40 below it for law 5 only
    MieInput in;
    in.ndistr = 5;
    in.rmin = 0.5;
    in.nsubint = 4999;
    in.nsubint0 = 2;
    EXPECT_FATAL(run(in), "NNK IS GREATER THAN NGRAD, EXECUTION TERMINATED");
  }
  {
    MieInput in;
    in.rmax = 10000.0;
    in.wavelen = 1.0;
    EXPECT_FATAL(run(in), "TOO MANY MIE COEFFICIENTS. INCREASE NMIE.");
  }
  {  // |m x| above 150,000 at the first radius
    MieInput in;
    in.ndistr = 7;
    in.dist_b = 0.0;
    in.rmin = 10.0;
    in.rmax = 11.0;
    in.wavelen = 0.5;
    in.mr = 1500.0;
    in.mi = 0.0;
    in.nk = 2;
    in.nsubint = 1;
    EXPECT_FATAL(run(in), "M4.GT.NDRDI. EXECUTION TERMINATED");
    in.mr = 1000.0;
    EXPECT_NO_THROW(run(in));
  }
  {  // the coefficient arrays must hold 2 nmie orders
    MieInput in;
    const int nl = 2 * nmie_for(in.rmax, in.wavelen);
    in.capacity = static_cast<std::size_t>(nl) - 1;
    EXPECT_FATAL(run(in), "SPHER: THE COEFFICIENT ARRAYS HOLD " + std::to_string(nl - 1) +
                              " VALUES, 2*NMIE = " + std::to_string(nl) + " ARE NEEDED");
    in.capacity = static_cast<std::size_t>(nl);
    in.nsubint = 2;
    EXPECT_NO_THROW(run(in));
  }
}

TEST(MieSpher, InputWithoutAMeaningfulResultStops) {
  {  // a narrow log-normal far above the radius range: every weight is 0
    MieInput in;
    in.dist_a = 100.0;
    in.dist_b = 1e-4;
    in.rmax = 20.0;
    in.wavelen = 50.0;
    EXPECT_FATAL(run(in), "DISTRB: THE SIZE-DISTRIBUTION WEIGHTS SUM TO 0, NOT A POSITIVE NUMBER");
  }
  {  // radii of 1e-100: the scattering efficiencies underflow
    MieInput in;
    in.dist_a = 1e-100;
    in.dist_b = 0.01;
    in.rmin = 0.5e-100;
    in.rmax = 2e-100;
    in.nsubint = 2;
    EXPECT_FATAL(run(in), "SPHER: THE MEAN SCATTERING CROSS SECTION IS NOT POSITIVE AND FINITE");
  }
  {
    MieInput in;
    in.wavelen = 0.0;
    EXPECT_FATAL(run(in), "SPHER: WAVELENGTH 0 IS NOT POSITIVE");
  }
  {
    MieInput in;
    in.rmin = 2.0;
    in.rmax = 1.0;
    EXPECT_FATAL(run(in), "SPHER: RADIUS LIMITS RMIN = 2, RMAX = 1 DO NOT SATISFY 0 <= RMIN < RMAX");
  }
  {
    MieInput in;
    in.nk = 0;
    EXPECT_FATAL(run(in), "SPHER: NK, NSUBINT AND (LAW 5) NSUBINT0 MUST BE AT LEAST 1");
    in.nk = 20;
    in.ndistr = 5;
    in.rmin = 0.5;
    in.nsubint0 = 0;
    EXPECT_FATAL(run(in), "SPHER: NK, NSUBINT AND (LAW 5) NSUBINT0 MUST BE AT LEAST 1");
  }
  {  // a power law whose effective variance no limits in (1e-12, r_e) reach
    MieInput in;
    in.ndistr = 3;
    in.dist_a = 1.0;
    in.dist_b = 20.0;
    EXPECT_FATAL(run(in), "ZEROIN: F(AX) AND F(BX) DO NOT HAVE DIFFERENT SIGNS");
  }
}
