// The exact phase matrix between two directions, the Stokes column
// interpolation, the azimuthal Fourier synthesis and the sign rule of the
// exact sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "test_support.hpp"
#include "vector_frames.hpp"

namespace pmt = phase_matrix_truncation;
using vrt::Array4;
using vrt::Matrix44;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double deg = pi / 180.0;

// The six distinct elements of a scattering-plane matrix at one cosine.
struct Elements {
  double p11, p22, p33, p44, p12, p34;
};
using ElementLaw = std::function<Elements(double)>;

// The scattering-plane matrix of a set of elements, laid out as the store
// holds it.
Matrix44 block_matrix(const Elements& e) {
  Matrix44 f;
  f(1, 1) = e.p11;
  f(1, 2) = f(2, 1) = e.p12;
  f(2, 2) = e.p22;
  f(3, 3) = e.p33;
  f(4, 4) = e.p44;
  f(3, 4) = e.p34;
  f(4, 3) = -e.p34;
  return f;
}

// Rayleigh scattering with depolarisation ratio rho.
ElementLaw rayleigh(double rho) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  return [d, dp](double c) {
    return Elements{0.75 * d * (1.0 + c * c) + 1.0 - d,
                    0.75 * d * (1.0 + c * c),
                    1.5 * d * c,
                    1.5 * d * dp * c,
                    -0.75 * d * (1.0 - c * c),
                    0.0};
  };
}

// A polarising matrix with circular-linear coupling whose elements are
// polynomials of degree at most 3 in the cosine (so the interpolation
// reproduces them), with P12 = P34 = 0 and P33 = +-P22 in the forward and
// backward directions, as for any physical matrix.
Elements cubic_law(double c) {
  return Elements{1.2 + 0.5 * c + 0.3 * c * c, 0.8 + 0.3 * c * c,    1.1 * c,
                  0.9 * c + 0.1 * c * c * c,   -0.4 * (1.0 - c * c), 0.25 * c * (1.0 - c * c)};
}

// A forward-peaked matrix: Henyey-Greenstein P11 (g = 0.7) with polarising
// elements shaped after it, P34 non-zero.
Elements peaked_law(double c) {
  const double g = 0.7;
  const double p11 = (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * c, 1.5);
  const double q = 1.0 + c * c;
  return Elements{p11,
                  p11,
                  p11 * 2.0 * c / q,
                  p11 * 2.0 * c / q,
                  -0.5 * p11 * (1.0 - c * c) / q,
                  0.1 * p11 * (1.0 - c * c) * c};
}

std::vector<double> uniform_angles(double from, double to, int n) {
  std::vector<double> a;
  for (int i = 0; i < n; ++i) a.push_back(from + (to - from) * i / (n - 1));
  return a;
}

// 0 to 5 degrees by 0.05, then to 180 by 0.5.
std::vector<double> peaked_grid() {
  std::vector<double> a;
  for (int i = 0; i < 100; ++i) a.push_back(0.05 * i);
  for (int i = 0; i <= 350; ++i) a.push_back(5.0 + 0.5 * i);
  return a;
}

struct Slot {
  std::vector<double> angles;  // degrees, ascending
  ElementLaw law;
};

// Builds the coefficient store for the slots (expansion orders 0..2) and
// loads their tables at the cosines of their angles.
void load_store(pmt::CoefficientStore& store, const std::vector<Slot>& slots) {
  const int nslot = static_cast<int>(slots.size());
  vrt::PhaseMatrixTable t(nslot);
  std::vector<int> counts;
  for (int s = 1; s <= nslot; ++s) {
    const Slot& slot = slots[s - 1];
    const int n = static_cast<int>(slot.angles.size());
    counts.push_back(n);
    t.nscatang(s) = n;
    for (int i = 1; i <= n; ++i) {
      const double a = slot.angles[i - 1];
      const Elements e = slot.law(std::cos(a * deg));
      const double row[7] = {a, e.p11, e.p22, e.p33, e.p44, e.p12, e.p34};
      for (int c = 1; c <= 7; ++c) t.phmx(s, i, c) = row[c - 1];
    }
  }
  store.phmx_coeff_allo(2, nslot, counts.data());
  store.phmx_assign(t);
}

// The matrix that uvip3p of order 2 over the slot's whole table gives at the
// cosine x, element by element for all sixteen.
Matrix44 whole_table_matrix(const pmt::CoefficientStore& store, int slot, double x) {
  const int n = store.nummieang(slot);
  std::vector<double> mu(n), y(n);
  for (int i = 1; i <= n; ++i) mu[i - 1] = store.mu_sng(slot, i);
  Matrix44 f;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      for (int i = 1; i <= n; ++i) y[i - 1] = store.pm_ao_sng(slot, i)(r, c);
      double v = -999.0;
      vrt::uvip3p(2, n, mu.data(), y.data(), 1, &x, &v);
      f(r, c) = v;
    }
  return f;
}

// ---------------------------------------------------------------------------
// Independent vector geometry of one scattering event.

using vrt::test::Vec3;
using vrt::test::Frame;
using vrt::test::meridian;
using vrt::test::dot;
using vrt::test::cross;
using vrt::test::unit;

// The frame of direction n with r along the given unit normal of the
// scattering plane and l = n x r in that plane (so that r = l x n).
Frame scattering(const Vec3& n, const Vec3& normal) {
  Frame f;
  f.n = n;
  f.r = normal;
  f.l = cross(n, normal);
  return f;
}

// Stokes matrix of the change of reference from frame a to frame b of one
// direction: the field components transform as E_b = J E_a with J the
// projections of the axes, and the Stokes vector with J's Mueller matrix.
Matrix44 frame_change(const Frame& a, const Frame& b) {
  const double c = dot(a.l, b.l);  // cos chi
  const double s = dot(a.r, b.l);  // sin chi
  const double c2 = c * c - s * s;
  const double s2 = 2.0 * s * c;
  Matrix44 m = Matrix44::identity();
  m(2, 2) = m(3, 3) = c2;
  m(2, 3) = s2;
  m(3, 2) = -s2;
  return m;
}

// The phase matrix between meridian frames built from the scattering-plane
// matrix law by explicit vectors. For parallel directions any plane through
// them serves: the plane normal is taken from `fallback`.
Matrix44 geometric_phase_matrix(const ElementLaw& law, double mu_in, double phi_in, double mu_out,
                                double phi_out, const Vec3& fallback = {0.3, -0.8, 0.52}) {
  const Frame m1 = meridian(mu_in, phi_in);
  const Frame m2 = meridian(mu_out, phi_out);
  Vec3 normal = cross(m1.n, m2.n);
  if (std::sqrt(dot(normal, normal)) < 1e-9) normal = cross(m1.n, fallback);
  normal = unit(normal);
  const Frame s1 = scattering(m1.n, normal);
  const Frame s2 = scattering(m2.n, normal);
  double c = dot(m1.n, m2.n);
  if (c > 1.0) c = 1.0;
  if (c < -1.0) c = -1.0;
  return (frame_change(s2, m2) * block_matrix(law(c))) * frame_change(m1, s1);
}

Matrix44 diag(double a, double b, double c, double d) {
  Matrix44 m;
  m(1, 1) = a;
  m(2, 2) = b;
  m(3, 3) = c;
  m(4, 4) = d;
  return m;
}

double max_abs_diff(const Matrix44& a, const Matrix44& b) {
  double d = 0.0;
  for (int k = 0; k < 16; ++k) d = std::max(d, std::fabs(a.a[k] - b.a[k]));
  return d;
}

double max_abs(const Matrix44& a) {
  double d = 0.0;
  for (double v : a.a) d = std::max(d, std::fabs(v));
  return d;
}

Matrix44 phase(const pmt::CoefficientStore& store, double mu_in, double phi_in, double mu_out,
               double phi_out, int slot) {
  Matrix44 p;
  vrt::phase_matrix_calc(mu_in, phi_in, mu_out, phi_out, slot, vrt::slot_table(store), p);
  return p;
}

class ExactPhaseMatrix : public ::testing::Test {
 protected:
  // The expansion coefficients of the test.
  pmt::CoefficientStore store;
};

}  // namespace

// ---------------------------------------------------------------------------
// Exact phase matrix.

// Tables whose elements are polynomials of degree <= 3 in the cosine are
// reproduced by the interpolation, so phase_matrix_calc must equal the
// closed-form scattering-plane matrix carried into the meridian frames by
// explicit vectors, whatever the geometry: oblique pairs, vertical incident
// or scattered directions, forward and backward scattering on and off the
// vertical, and incident azimuths other than 0.
TEST_F(ExactPhaseMatrix, AgreesWithTheScatteringPlaneMatrixRotatedByVectorGeometry) {
  const ElementLaw ray = rayleigh(0.029);
  load_store(store, {{uniform_angles(0.0, 180.0, 1801), ray}, {peaked_grid(), cubic_law}});
  // In the principal plane with opposite azimuths rmatrix finds the
  // rotation angle from sqrt(1 - cos^2) of a cosine rounded near 1, which
  // leaves a rotation of order sqrt of the rounding error.
  struct Pair {
    double mu_in, phi_in, mu_out, phi_out, tol = 1e-12;
  };
  const Pair pairs[] = {
      {-0.5, 0.0, 0.8, 0.0},       // principal plane, equal azimuths
      {-0.5, 0.0, 0.8, pi, 1e-7},  // principal plane, opposite azimuths
      {-0.5, 0.0, 0.8, 1.1},       // up-going, oblique
      {-0.5, 0.0, -0.3, 2.4},      // down-going
      {-0.7, 0.0, 0.6, 4.0},       // azimuth beyond pi
      {-0.7, 0.0, 0.6, -1.3},      // negative azimuth
      {0.6, 0.0, -0.2, 5.9},       // up-going incident (specular image)
      {-0.9, 0.4, 0.3, 2.0},       // incident azimuth other than 0
      {-1.0, 0.0, 0.6, 1.0},       // vertical incident direction
      {1.0, 0.0, -0.45, 2.2},      // vertical incident, going up
      {-0.6, 0.0, 1.0, 1.0},       // vertical scattered direction
      {-0.6, 0.0, -1.0, 2.0},      // vertical scattered, going down
      {-0.6, 0.0, -0.6, 0.0},      // forward scattering
      {-0.6, 0.0, 0.6, pi},        // backward scattering
      {-1.0, 0.0, -1.0, 0.7},      // forward along the vertical
      {-1.0, 0.0, 1.0, 0.7},       // backward along the vertical
      {-0.35, 0.0, 0.35, 3.0},     // near backward
  };
  for (int slot = 1; slot <= 2; ++slot) {
    const ElementLaw& law = slot == 1 ? ray : ElementLaw(cubic_law);
    for (const Pair& q : pairs) {
      SCOPED_TRACE("slot " + std::to_string(slot) + " mu_in " + std::to_string(q.mu_in) +
                   " phi_in " + std::to_string(q.phi_in) + " mu_out " + std::to_string(q.mu_out) +
                   " phi_out " + std::to_string(q.phi_out));
      const Matrix44 p = phase(store, q.mu_in, q.phi_in, q.mu_out, q.phi_out, slot);
      const Matrix44 g = geometric_phase_matrix(law, q.mu_in, q.phi_in, q.mu_out, q.phi_out);
      EXPECT_LT(max_abs_diff(p, g), q.tol);
    }
  }
  // The reference itself does not depend on the plane chosen for parallel
  // directions, and the rotation is not trivial off the principal plane.
  EXPECT_LT(max_abs_diff(geometric_phase_matrix(cubic_law, -1.0, 0.0, 1.0, 0.7),
                         geometric_phase_matrix(cubic_law, -1.0, 0.0, 1.0, 0.7, {1.0, 0.2, 0.0})),
            1e-14);
  const Matrix44 oblique = phase(store, -0.5, 0.0, 0.8, 1.1, 2);
  EXPECT_GT(std::fabs(oblique(3, 1)), 0.05);
  EXPECT_GT(std::fabs(oblique(1, 3)), 0.05);
  EXPECT_GT(std::fabs(oblique(4, 2)), 0.01);
}

// Unpolarised light scattered once by Rayleigh molecules without
// depolarisation is polarised normal to the scattering plane with degree
// (1 - c^2)/(1 + c^2), read from Q and U in the meridian frame (l, r).
TEST_F(ExactPhaseMatrix, RayleighPolarisationIsNormalToTheScatteringPlane) {
  load_store(store, {{uniform_angles(0.0, 180.0, 1801), rayleigh(0.0)}});
  const double pairs[][4] = {{-0.5, 0.0, 0.8, 1.1}, {-0.8, 0.0, -0.2, 2.6}, {-1.0, 0.0, 0.4, 0.9}};
  for (const auto& q : pairs) {
    const Matrix44 p = phase(store, q[0], q[1], q[2], q[3], 1);
    const Array4 s = p * Array4{{1.0, 0.0, 0.0, 0.0}};
    const Frame m2 = meridian(q[2], q[3]);
    const Vec3 normal = unit(cross(meridian(q[0], q[1]).n, m2.n));
    const double c = dot(meridian(q[0], q[1]).n, m2.n);
    // Direction of the electric vector from the Stokes angle.
    const double chi = 0.5 * std::atan2(s.U(), s.Q());
    const Vec3 e = {std::cos(chi) * m2.l[0] + std::sin(chi) * m2.r[0],
                    std::cos(chi) * m2.l[1] + std::sin(chi) * m2.r[1],
                    std::cos(chi) * m2.l[2] + std::sin(chi) * m2.r[2]};
    EXPECT_NEAR(std::fabs(dot(e, normal)), 1.0, 1e-12);
    EXPECT_NEAR(std::hypot(s.Q(), s.U()) / s.I(), (1.0 - c * c) / (1.0 + c * c), 1e-12);
    EXPECT_EQ(s.V(), 0.0);
  }
}

// At a tabulated cosine (incident direction vertical, equal azimuths, so
// that the scattering cosine is the scattered cosine exactly and no rotation
// applies) the matrix is the tabulated one to the last bit; between nodes of
// a peaked table it follows the table closely.
TEST_F(ExactPhaseMatrix, ReturnsTheTabulatedMatrixAtTheNodes) {
  load_store(store, {{peaked_grid(), peaked_law}});
  const int n = store.nummieang(1);
  for (int k = 1; k <= n; ++k) {
    const Matrix44 p = phase(store, 1.0, 0.3, store.mu_sng(1, k), 0.3, 1);
    const Matrix44 t = store.pm_ao_sng(1, k).matrix();
    for (int e = 0; e < 16; ++e) ASSERT_EQ(p.a[e], t.a[e]) << "node " << k << " element " << e;
  }
  for (double a : {0.025, 2.525, 45.25, 179.75}) {
    const double c = std::cos(a * deg);
    const Matrix44 p = phase(store, 1.0, 0.0, c, 0.0, 1);
    const Matrix44 f = block_matrix(peaked_law(c));
    EXPECT_LT(max_abs_diff(p, f), 1e-6 * max_abs(f)) << a;
  }
}

// The windowed interpolation gives the same bits as uvip3p over the whole
// table for all sixteen elements: tables of 2 to 9 angles and a peaked one,
// cosines at and between nodes, at and beyond both ends of the table (the
// table spans 10 to 170 degrees, so that the whole cosine range reaches past
// it), and a table held with ascending cosines.
TEST_F(ExactPhaseMatrix, WindowedInterpolationMatchesTheWholeTableBitForBit) {
  std::vector<Slot> slots;
  for (int n : {2, 3, 4, 5, 6, 9}) slots.push_back({uniform_angles(10.0, 170.0, n), peaked_law});
  slots.push_back({peaked_grid(), peaked_law});
  load_store(store, slots);
  // The last slot again, with its rows reversed (ascending cosines).
  const int nslot = static_cast<int>(slots.size());
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  auto check_slot = [&](int slot) {
    const int n = store.nummieang(slot);
    std::vector<double> xs = {-1.0, 1.0};
    for (int i = 1; i <= n; ++i) {
      xs.push_back(store.mu_sng(slot, i));
      if (i < n) xs.push_back(0.5 * (store.mu_sng(slot, i) + store.mu_sng(slot, i + 1)));
    }
    for (int i = 0; i < 200; ++i) xs.push_back(unif(gen));
    // The slot prepared for many cosines gives the windowed values too.
    constexpr int elements[6][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 2}, {3, 4}};
    const vrt::PreparedSlot prepared(vrt::slot_table(store), slot, 6, elements);
    for (double x : xs) {
      // Vertical incident direction: the scattering cosine is x itself.
      const Matrix44 p = phase(store, 1.0, 0.0, x, 0.0, slot);
      const Matrix44 w = whole_table_matrix(store, slot, x);
      for (int e = 0; e < 16; ++e)
        ASSERT_EQ(p.a[e], w.a[e]) << "slot " << slot << " x " << x << " element " << e;
      double want[6], got[6];
      vrt::detail::interpolate_slot(vrt::slot_table(store), slot, x, 6, elements, want);
      prepared.values(x, got);
      for (int e = 0; e < 6; ++e)
        ASSERT_EQ(std::memcmp(&got[e], &want[e], sizeof got[e]), 0)
            << "prepared slot " << slot << " x " << x << " element " << e;
    }
  };
  for (int s = 1; s <= nslot; ++s) check_slot(s);
  const int n = store.nummieang(nslot);
  for (int i = 1; i <= n / 2; ++i) {
    std::swap(store.mu_sng(nslot, i), store.mu_sng(nslot, n + 1 - i));
    std::swap(store.pm_ao_sng(nslot, i), store.pm_ao_sng(nslot, n + 1 - i));
  }
  ASSERT_LT(store.mu_sng(nslot, 1), store.mu_sng(nslot, 2));
  check_slot(nslot);
}

// Symmetries of the exact matrix of an arbitrary (peaked, P34 non-zero)
// slot on random direction pairs with incident azimuths other than 0:
// reciprocity, P(-n2 -> -n1) = Delta3 P(n1 -> n2)^T Delta3 with
// Delta3 = diag(1, 1, -1, 1); mirror symmetry, P(-phi) = D P(phi) D with
// D = diag(1, 1, -1, -1); and invariance under a common azimuth shift.
TEST_F(ExactPhaseMatrix, ObeysReciprocityMirrorSymmetryAndAzimuthInvariance) {
  load_store(store, {{peaked_grid(), peaked_law}});
  const Matrix44 delta3 = diag(1.0, 1.0, -1.0, 1.0);
  const Matrix44 d = diag(1.0, 1.0, -1.0, -1.0);
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> umu(-0.98, 0.98);
  std::uniform_real_distribution<double> uphi(0.0, 2.0 * pi);
  for (int t = 0; t < 200; ++t) {
    const double mu1 = umu(gen), mu2 = umu(gen), phi1 = uphi(gen), phi2 = uphi(gen);
    const Matrix44 p = phase(store, mu1, phi1, mu2, phi2, 1);
    const double tol = 1e-10 * std::max(1.0, max_abs(p));
    const Matrix44 rev = phase(store, -mu2, phi2 + pi, -mu1, phi1 + pi, 1);
    EXPECT_LT(max_abs_diff(rev, (delta3 * vrt::transpose(p)) * delta3), tol) << t;
    const Matrix44 mir = phase(store, mu1, -phi1, mu2, -phi2, 1);
    EXPECT_LT(max_abs_diff(mir, (d * p) * d), tol) << t;
    const Matrix44 shifted = phase(store, mu1, phi1 + 0.77, mu2, phi2 + 0.77, 1);
    EXPECT_LT(max_abs_diff(shifted, p), tol) << t;
  }
}

// Azimuths equal within 1e-6 (after both are brought into [0, 2 pi)) leave
// the interpolated table matrix unrotated, to the last bit.
TEST_F(ExactPhaseMatrix, EqualAzimuthsGiveTheUnrotatedTableMatrix) {
  load_store(store, {{peaked_grid(), peaked_law}});
  const double cases[][4] = {
      {-0.6, 0.0, 0.3, 5e-7}, {-0.6, 0.0, -0.9, 2.0 * pi}, {0.2, 1.0, 0.7, 1.0 - 9e-7}};
  for (const auto& q : cases) {
    const double x =
        std::sqrt(1.0 - q[0] * q[0]) * std::sqrt(1.0 - q[2] * q[2]) * std::cos(q[3] - q[1]) +
        q[0] * q[2];
    const Matrix44 p = phase(store, q[0], q[1], q[2], q[3], 1);
    const Matrix44 f = whole_table_matrix(store, 1, x);
    for (int e = 0; e < 16; ++e) EXPECT_EQ(p.a[e], f.a[e]) << q[3] << " element " << e;
  }
  // Forward scattering of an oblique direction: the scattering cosine may
  // round past 1. It is extrapolated from the end of the table, not clamped.
  double mu = 0.0, x = 0.0;
  for (int i = 1; i < 1000 && !(x > 1.0); ++i) {
    mu = -0.999 + 0.001 * i;
    x = std::sqrt(1.0 - mu * mu) * std::sqrt(1.0 - mu * mu) * std::cos(0.0) + mu * mu;
  }
  ASSERT_GT(x, 1.0);
  const Matrix44 p = phase(store, mu, 0.0, mu, 0.0, 1);
  const Matrix44 f = whole_table_matrix(store, 1, x);
  for (int e = 0; e < 16; ++e) EXPECT_EQ(p.a[e], f.a[e]) << "element " << e;
  EXPECT_NE(p(1, 1), store.pm_ao_sng(1, 1)(1, 1));
}

// A slot with fewer than two angles cannot be interpolated: the run stops.
TEST_F(ExactPhaseMatrix, StopsOnASlotWithFewerThanTwoAngles) {
  load_store(store, {{{30.0}, peaked_law}, {{}, peaked_law}});
  Matrix44 p;
  std::string out = vrt::test::captured_stdout([&] {
    EXPECT_FATAL(vrt::phase_matrix_calc(-0.5, 0.0, 0.5, 1.0, 1, vrt::slot_table(store), p),
                 "UVIP3P: INSUFFICIENT DATA POINTS");
  });
  EXPECT_NE(out.find("Insufficient data points"), std::string::npos);
  vrt::test::captured_stdout([&] {
    EXPECT_FATAL(vrt::phase_matrix_calc(-0.5, 0.0, 0.5, 1.0, 2, vrt::slot_table(store), p),
                 "UVIP3P: INSUFFICIENT DATA POINTS");
  });
}

// Strictly ascending angles may still share a cosine in double precision
// (a fraction of a microdegree apart at 0 or 180 degrees); such a table is
// refused when it is loaded rather than failing at every interpolation.
TEST_F(ExactPhaseMatrix, LoadRefusesAnglesWithoutDistinctCosines) {
  EXPECT_FATAL(
      load_store(store, {{{0.0, 1e-7, 30.0, 90.0, 180.0}, peaked_law}}),
      "PHASE MATRIX TABLE OF SLOT 1: SCATTERING ANGLES AT ROWS 1 AND 2 HAVE THE SAME COSINE");
  store = pmt::CoefficientStore{};
  EXPECT_FATAL(
      load_store(store, {{{0.0, 90.0}, peaked_law}, {{0.0, 90.0, 179.9999999, 180.0}, peaked_law}}),
      "PHASE MATRIX TABLE OF SLOT 2: SCATTERING ANGLES AT ROWS 3 AND 4 HAVE THE SAME COSINE");
  store = pmt::CoefficientStore{};
  EXPECT_FATAL(load_store(store, {{{0.0, 90.0, 90.0}, peaked_law}}),
               "PHASE MATRIX TABLE OF SLOT 1: SCATTERING ANGLES NOT STRICTLY ASCENDING AT ROW 3");
  store = pmt::CoefficientStore{};
  EXPECT_FATAL(load_store(store, {{{0.0, 90.0, 180.5}, peaked_law}}),
               "PHASE MATRIX TABLE OF SLOT 1: SCATTERING ANGLE 180.500000 AT ROW 3 OUTSIDE 0..180");
  store = pmt::CoefficientStore{};
  load_store(store, {{{0.0, 1e-6, 179.999999, 180.0}, peaked_law}});  // close but distinct cosines
  EXPECT_EQ(store.nummieang(1), 4);
}

// ---------------------------------------------------------------------------
// Sign rule of the exact sources.

// For beams with U = V = 0 the rule (rows 3 and 4 negated) equals D P D E
// and P at the mirrored azimuth applied to E, and the polarisation it gives
// is normal to the scattering plane in the frame (l, -r). A beam with U
// shows that the rule is not D P D in general.
TEST_F(ExactPhaseMatrix, ExactSourceNegatesTheLastTwoRows) {
  load_store(store,
             {{peaked_grid(), peaked_law}, {uniform_angles(0.0, 180.0, 1801), rayleigh(0.0)}});
  const Matrix44 d = diag(1.0, 1.0, -1.0, -1.0);
  const Array4 e{{0.4, 0.3, 0.0, 0.0}};
  for (double phi : {0.6, 2.3, 4.4}) {
    const Matrix44 p = phase(store, -0.6, 0.0, 0.45, phi, 1);
    const Array4 s = vrt::exact_source(p, e);
    const Array4 pe = p * e;
    EXPECT_EQ(s.I(), pe.I());
    EXPECT_EQ(s.Q(), pe.Q());
    EXPECT_EQ(s.U(), -pe.U());
    EXPECT_EQ(s.V(), -pe.V());
    const Array4 dpd = ((d * p) * d) * e;
    const Array4 mirrored = phase(store, -0.6, 0.0, 0.45, -phi, 1) * e;
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(s(k), dpd(k));
      EXPECT_NEAR(s(k), mirrored(k), 1e-12 * std::fabs(p(1, 1)));
    }
    EXPECT_GT(std::fabs(s.U()), 1e-3);
    EXPECT_GT(std::fabs(s.V()), 1e-6);
  }
  // Rayleigh, unpolarised sun: the electric vector read in (l, -r) is
  // normal to the scattering plane.
  const Array4 s =
      vrt::exact_source(phase(store, -0.5, 0.0, 0.8, 1.1, 2), Array4{{1.0, 0.0, 0.0, 0.0}});
  const Frame m2 = meridian(0.8, 1.1);
  const Vec3 normal = unit(cross(meridian(-0.5, 0.0).n, m2.n));
  const double chi = 0.5 * std::atan2(s.U(), s.Q());
  const Vec3 el = {std::cos(chi) * m2.l[0] - std::sin(chi) * m2.r[0],
                   std::cos(chi) * m2.l[1] - std::sin(chi) * m2.r[1],
                   std::cos(chi) * m2.l[2] - std::sin(chi) * m2.r[2]};
  EXPECT_NEAR(std::fabs(dot(el, normal)), 1.0, 1e-12);
  // With U in the beam the rule and D P D part ways.
  const Matrix44 p = phase(store, -0.6, 0.0, 0.45, 2.3, 1);
  const Array4 eu{{0.4, 0.1, 0.2, 0.0}};
  const Array4 a = vrt::exact_source(p, eu);
  const Array4 b = ((d * p) * d) * eu;
  EXPECT_GT(std::fabs(a.U() - b.U()) + std::fabs(a.V() - b.V()), 1e-3);
}

// ---------------------------------------------------------------------------
// Stokes column interpolation.

namespace {

// Column layout of radintpl2: component k of cosine i at (k - 1) n + i - 1.
std::vector<double> stokes_column(const std::vector<double>& x,
                                  const std::array<std::function<double(double)>, 4>& f) {
  const std::size_t n = x.size();
  std::vector<double> y(4 * n);
  for (int k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < n; ++i) y[k * n + i] = f[k](x[i]);
  return y;
}

}  // namespace

// Four different polynomials of degree <= 3, one per component, on an
// irregular grid of 5 or more cosines (ascending or descending) are
// reproduced inside the grid and continued as straight lines with the end
// slope beyond it; 2, 3 and 4 cosines give the line, quadratic and cubic
// through them all.
TEST(Radintpl2, InterpolatesEachComponentAsItsPolynomial) {
  const std::array<std::function<double(double)>, 4> f = {
      [](double x) { return 0.3 - 0.7 * x + 0.2 * x * x + 0.9 * x * x * x; },
      [](double x) { return -0.1 + 0.4 * x * x; }, [](double x) { return 0.25 - 0.5 * x; },
      [](double) { return -0.05; }};
  const std::array<std::function<double(double)>, 4> df = {
      [](double x) { return -0.7 + 0.4 * x + 2.7 * x * x; }, [](double x) { return 0.8 * x; },
      [](double) { return -0.5; }, [](double) { return 0.0; }};
  const std::vector<double> grid = {-0.97, -0.81, -0.52, -0.1, 0.05, 0.33, 0.62, 0.88, 0.99};
  const std::vector<double> inside = {-0.9, -0.52, -0.3, 0.0, 0.4, 0.7, 0.95, 0.99};
  for (bool descending : {false, true}) {
    std::vector<double> xd = grid;
    if (descending) std::reverse(xd.begin(), xd.end());
    const std::vector<double> yd = stokes_column(xd, f);
    const int ni = static_cast<int>(inside.size());
    std::vector<double> yi(4 * ni, 99.0);
    vrt::radintpl2(2, static_cast<int>(xd.size()), xd.data(), yd.data(), ni, inside.data(),
                   yi.data());
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < ni; ++i)
        EXPECT_NEAR(yi[k * ni + i], f[k](inside[i]), 1e-13) << k << " " << i;
    // Beyond both ends: the line through the end point with the end slope.
    const std::vector<double> outside = {-1.0, -0.99, 1.0};
    std::vector<double> yo(12, 99.0);
    vrt::radintpl2(2, static_cast<int>(xd.size()), xd.data(), yd.data(), 3, outside.data(),
                   yo.data());
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 3; ++i) {
        const double xe = outside[i] < 0.0 ? grid.front() : grid.back();
        EXPECT_NEAR(yo[k * 3 + i], f[k](xe) + df[k](xe) * (outside[i] - xe), 1e-13)
            << k << " " << i;
      }
  }
  // Few nodes: the polynomial through all of them, for the highest-degree
  // component the grid supports.
  const std::vector<std::vector<double>> small = {
      {-0.4, 0.6}, {-0.8, 0.1, 0.7}, {-0.9, -0.2, 0.3, 0.8}};
  for (const auto& xd : small) {
    const int nd = static_cast<int>(xd.size());
    std::array<std::function<double(double)>, 4> g = f;
    g[0] = [nd](double x) {
      return nd == 2   ? 1.0 + 2.0 * x
             : nd == 3 ? 1.0 + 2.0 * x - 3.0 * x * x
                       : 1.0 + 2.0 * x - 3.0 * x * x + 0.5 * x * x * x;
    };
    g[1] = g[2] = g[3] = [](double x) { return 0.2 - 0.1 * x; };
    const std::vector<double> yd = stokes_column(xd, g);
    const std::vector<double> xi = {-0.35, 0.0, 0.25, 0.55};
    std::vector<double> yi(16, 99.0);
    vrt::radintpl2(2, nd, xd.data(), yd.data(), 4, xi.data(), yi.data());
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(yi[k * 4 + i], g[k](xi[i]), 1e-13) << nd << " " << k;
  }
}

// The order is handed on to uvip3p unchanged: a higher order gives uvip3p's
// values of that order, bit for bit, component by component.
TEST(Radintpl2, HandsTheOrderOnToUvip3p) {
  const std::vector<double> xd = {-0.95, -0.7, -0.4, -0.15, 0.1, 0.45, 0.8, 0.97};
  const std::array<std::function<double(double)>, 4> f = {
      [](double x) { return std::exp(2.0 * x); }, [](double x) { return std::sin(3.0 * x); },
      [](double x) { return 1.0 / (1.2 + x); }, [](double x) { return x * x * x * x; }};
  const std::vector<double> yd = stokes_column(xd, f);
  const std::vector<double> xi = {-0.8, -0.2, 0.3, 0.9};
  for (int np : {2, 3, 5}) {
    std::vector<double> yi(16, 0.0);
    vrt::radintpl2(np, 8, xd.data(), yd.data(), 4, xi.data(), yi.data());
    for (int k = 0; k < 4; ++k) {
      std::vector<double> ref(4, 0.0);
      vrt::uvip3p(np, 8, xd.data(), yd.data() + 8 * k, 4, xi.data(), ref.data());
      for (int i = 0; i < 4; ++i) EXPECT_EQ(yi[k * 4 + i], ref[i]) << np << " " << k << " " << i;
    }
  }
  std::vector<double> y3(16), y5(16);
  vrt::radintpl2(3, 8, xd.data(), yd.data(), 4, xi.data(), y3.data());
  vrt::radintpl2(5, 8, xd.data(), yd.data(), 4, xi.data(), y5.data());
  EXPECT_NE(y3, y5);
}

// Repeated source cosines: uvip3p reports them and writes nothing, so every
// component of the result is zero whatever the output held before. Fewer
// than two source cosines stop the run.
TEST(Radintpl2, RejectedColumnsStayZeroAndTooFewNodesStop) {
  const std::vector<double> xd = {-0.5, 0.0, 0.0, 0.5, 0.9};
  const std::vector<double> yd(20, 1.0);
  const std::vector<double> xi = {-0.2, 0.3};
  std::vector<double> yi(8, 99.0);
  const std::string out = vrt::test::captured_stdout(
      [&] { vrt::radintpl2(2, 5, xd.data(), yd.data(), 2, xi.data(), yi.data()); });
  for (double v : yi) EXPECT_EQ(v, 0.0);
  EXPECT_NE(out.find("Two data points identical or out of sequence"), std::string::npos);
  EXPECT_NE(out.find("Error detected in the UVIP3P subroutine"), std::string::npos);

  const double one = 0.3;
  const double y1[4] = {1.0, 2.0, 3.0, 4.0};
  vrt::test::captured_stdout([&] {
    EXPECT_FATAL(vrt::radintpl2(2, 1, &one, y1, 2, xi.data(), yi.data()),
                 "UVIP3P: INSUFFICIENT DATA POINTS");
  });
}

// ---------------------------------------------------------------------------
// Azimuthal Fourier synthesis.

// Coefficients c_m = a r^m per direction give the finite geometric series
// sum_m z^m = z (1 - z^M) / (1 - z), z = r e^(i phi): I and Q from its real
// part (plus order 0), U and V from its imaginary part; order-0 U and V are
// ignored and the output is overwritten.
TEST(RadFourierInverse, SynthesisesKnownCosineAndSineSeries) {
  const int n = 3, maxm = 12, nphi = 5;
  const double r[n] = {0.5, -0.3, 0.8};
  const double amp[4] = {1.0, -0.4, 0.3, 0.05};
  std::vector<Array4> c(n * (maxm + 1));
  for (int m = 0; m <= maxm; ++m)
    for (int i = 0; i < n; ++i)
      for (int k = 1; k <= 4; ++k)
        c[m * n + i](k) = amp[k - 1] * std::pow(r[i], m) + (m == 0 ? 0.1 * i : 0.0);
  for (int i = 0; i < n; ++i) c[i](3) = c[i](4) = 7.0;  // order 0, unused
  const double phi[nphi] = {0.0, 0.4, pi / 2, 2.9, 5.5};
  std::vector<Array4> out(n * nphi, Array4{{5.0, 5.0, 5.0, 5.0}});
  vrt::rad_fourier_inverse(n, maxm, nphi, phi, c.data(), out.data());
  for (int k = 0; k < nphi; ++k)
    for (int i = 0; i < n; ++i) {
      const std::complex<double> z = std::polar(r[i], phi[k]);
      const std::complex<double> sum = z * (1.0 - std::pow(z, maxm)) / (1.0 - z);
      const Array4& o = out[k * n + i];
      EXPECT_NEAR(o.I(), c[i].I() + 2.0 * amp[0] * sum.real(), 1e-13);
      EXPECT_NEAR(o.Q(), c[i].Q() + 2.0 * amp[1] * sum.real(), 1e-13);
      EXPECT_NEAR(o.U(), 2.0 * amp[2] * sum.imag(), 1e-13);
      EXPECT_NEAR(o.V(), 2.0 * amp[3] * sum.imag(), 1e-13);
    }
}

// Order 0 only: I and Q are the order-0 coefficients, U and V zero; no
// directions or no azimuths write nothing.
TEST(RadFourierInverse, OrderZeroAndEmptyCalls) {
  std::vector<Array4> c = {Array4{{1.5, -0.2, 0.7, 0.3}}, Array4{{0.9, 0.1, -0.4, 0.2}}};
  const double phi[2] = {0.3, 2.0};
  std::vector<Array4> out(4, Array4{{5.0, 5.0, 5.0, 5.0}});
  vrt::rad_fourier_inverse(2, 0, 2, phi, c.data(), out.data());
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[k * 2 + i].I(), c[i].I());
      EXPECT_EQ(out[k * 2 + i].Q(), c[i].Q());
      EXPECT_EQ(out[k * 2 + i].U(), 0.0);
      EXPECT_EQ(out[k * 2 + i].V(), 0.0);
    }
  std::vector<Array4> untouched(4, Array4{{5.0, 5.0, 5.0, 5.0}});
  vrt::rad_fourier_inverse(0, 3, 2, phi, c.data(), untouched.data());
  vrt::rad_fourier_inverse(2, 0, 0, phi, c.data(), untouched.data());
  for (const Array4& o : untouched)
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(o(k), 5.0);
}
