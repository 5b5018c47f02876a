// Stokes rotation matrices and the Fresnel reflection and transmission
// matrices of a plane interface.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/records.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"
#include "vector_frames.hpp"

using namespace vrt;

namespace {

constexpr double pi = 3.141592653589793;

using test::Vec3;
using test::Frame;
using test::meridian;
using test::dot;
using test::cross;
using test::unit;
using test::mueller_of_jones;

// Jones matrix that re-expresses a transverse field given in frame (l1, r1)
// in frame (l2, r2) (projection onto the second pair of axes).
Matrix44 frame_change(const Vec3& l1, const Vec3& r1, const Vec3& l2, const Vec3& r2) {
  return mueller_of_jones(dot(l2, l1), dot(l2, r1), dot(r2, l1), dot(r2, r1));
}

// Rayleigh phase matrix in the scattering plane, the dipole law
// diag(cos Theta, 1) on (E_parallel, E_perpendicular).
Matrix44 rayleigh(double cos_theta) { return mueller_of_jones(cos_theta, 0.0, 0.0, 1.0); }

void expect_matrix_near(const Matrix44& a, const Matrix44& b, double tol, const std::string& what) {
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c)
      EXPECT_NEAR(a(r, c), b(r, c), tol) << what << " element (" << r << "," << c << ")";
}

void expect_identity(const Matrix44& m, const std::string& what) {
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c)
      EXPECT_EQ(m(r, c), r == c ? 1.0 : 0.0) << what << " (" << r << "," << c << ")";
}

// The rotation L(sigma) through cos 2 sigma, sin 2 sigma and sign s.
Matrix44 rotation(double two_sigma, double s) {
  Matrix44 m = Matrix44::identity();
  m(2, 2) = m(3, 3) = std::cos(two_sigma);
  m(2, 3) = s * std::sin(two_sigma);
  m(3, 2) = -s * std::sin(two_sigma);
  return m;
}

struct Rotations {
  Matrix44 r1, r2;
  double phi1, phi2;
};
Rotations call_rmatrix(double mu1, double phi1, double mu2, double phi2) {
  const double s1 = std::sqrt(std::fabs(1.0 - mu1 * mu1));
  const double s2 = std::sqrt(std::fabs(1.0 - mu2 * mu2));
  Rotations out;
  out.phi1 = phi1;
  out.phi2 = phi2;
  rmatrix(s1 * std::cos(phi1), s1 * std::sin(phi1), mu1, out.phi1, s2 * std::cos(phi2),
          s2 * std::sin(phi2), mu2, out.phi2, out.r1, out.r2);
  return out;
}

struct DirectionPair {
  double mu1, phi1, mu2, phi2;
};

// Oblique, vertical and mixed pairs in all four quadrants of the azimuth
// difference, both hemispheres.
const std::vector<DirectionPair> direction_pairs = {
    {0.3, 0.2, -0.5, 1.4},  {-0.7, 0.1, 0.6, 2.9},  {0.5, 5.9, 0.8, 0.3},  {-0.2, 1.0, -0.9, 4.0},
    {0.9, 3.0, -0.4, 0.5},  {-0.6, 4.5, -0.6, 1.2}, {-1.0, 0.0, 0.5, 1.0}, {-1.0, 0.3, -0.6, 5.0},
    {1.0, 2.0, 0.2, 0.4},   {0.4, 1.0, 1.0, 2.5},   {0.4, 1.0, -1.0, 2.5}, {-1.0, 0.0, 1.0, 0.8},
    {-1.0, 0.5, -1.0, 2.0}, {1.0, 5.0, -1.0, 0.1}};

}  // namespace

// ---------------------------------------------------------------- rmatrix

TEST(Rmatrix, RayleighBetweenMeridianFramesIsTheDipoleProjection) {
  // The field scattered by a dipole is the incident field projected onto the
  // plane normal to the outgoing direction; expressed between the meridian
  // frames this is the Jones matrix of scalar products of their axes. Its
  // Mueller matrix must be R2 F R1 with F the Rayleigh matrix of the
  // scattering plane, whatever the geometry, vertical directions included.
  for (const auto& d : direction_pairs) {
    const Frame a = meridian(d.mu1, d.phi1);
    const Frame b = meridian(d.mu2, d.phi2);
    const Matrix44 expected = frame_change(a.l, a.r, b.l, b.r);
    const Matrix44 got =
        meridian_frame_matrix(rayleigh(dot(a.n, b.n)), d.mu1, d.phi1, d.mu2, d.phi2);
    expect_matrix_near(got, expected, 2e-15,
                       "mu1 " + std::to_string(d.mu1) + " phi1 " + std::to_string(d.phi1) +
                           " mu2 " + std::to_string(d.mu2) + " phi2 " + std::to_string(d.phi2));
  }
}

TEST(Rmatrix, GeneralMatrixRotatesThroughTheScatteringPlane) {
  // A scattering-plane matrix with every block filled (including the
  // circular-linear coupling P34) carried into the meridian frames by
  // frame changes built from vector algebra: the scattering-plane frame of
  // each direction has its perpendicular axis along n1 x n2.
  Matrix44 f;
  f(1, 1) = 1.0;
  f(2, 2) = 0.8;
  f(1, 2) = f(2, 1) = -0.3;
  f(3, 3) = 0.6;
  f(4, 4) = 0.5;
  f(3, 4) = 0.2;
  f(4, 3) = -0.2;
  for (const auto& d : direction_pairs) {
    const Frame a = meridian(d.mu1, d.phi1);
    const Frame b = meridian(d.mu2, d.phi2);
    const Vec3 nn = cross(a.n, b.n);
    if (dot(nn, nn) < 1e-20) continue;  // forward or backward: no scattering plane
    const Vec3 perp = unit(nn);
    const Vec3 par1 = cross(a.n, perp);
    const Vec3 par2 = cross(b.n, perp);
    const Matrix44 to_plane = frame_change(a.l, a.r, par1, perp);
    const Matrix44 from_plane = frame_change(par2, perp, b.l, b.r);
    const Matrix44 expected = (from_plane * f) * to_plane;
    expect_matrix_near(meridian_frame_matrix(f, d.mu1, d.phi1, d.mu2, d.phi2), expected, 3e-15,
                       "mu1 " + std::to_string(d.mu1) + " mu2 " + std::to_string(d.mu2));
  }
}

TEST(Rmatrix, RotationsAreOrthogonalWithUnitDeterminantBlock) {
  for (const auto& d : direction_pairs) {
    const Rotations r = call_rmatrix(d.mu1, d.phi1, d.mu2, d.phi2);
    for (const Matrix44* m : {&r.r1, &r.r2}) {
      const Matrix44 p = transpose(*m) * *m;
      expect_matrix_near(p, Matrix44::identity(), 1e-15, "L^T L");
      EXPECT_NEAR((*m)(2, 2) * (*m)(3, 3) - (*m)(2, 3) * (*m)(3, 2), 1.0, 1e-15);
      EXPECT_EQ((*m)(1, 1), 1.0);
      EXPECT_EQ((*m)(4, 4), 1.0);
      EXPECT_EQ((*m)(2, 2), (*m)(3, 3));
      EXPECT_EQ((*m)(2, 3), -(*m)(3, 2));
    }
  }
}

TEST(Rmatrix, EqualAzimuthsGiveIdentitiesWhateverTheDirections) {
  for (const auto& d : direction_pairs) {
    const Rotations r = call_rmatrix(d.mu1, d.phi1, d.mu2, d.phi1);
    expect_identity(r.r1, "R1");
    expect_identity(r.r2, "R2");
  }
  // Azimuths equal after normalisation (one of them a turn away).
  const Rotations r = call_rmatrix(0.3, -0.5, -0.4, 2 * pi - 0.5);
  expect_identity(r.r1, "R1 after shift");
  expect_identity(r.r2, "R2 after shift");
}

TEST(Rmatrix, AzimuthsAreNormalisedInPlace) {
  const Rotations a = call_rmatrix(0.3, -0.5, -0.4, 7.0);
  EXPECT_EQ(a.phi1, 2 * pi - 0.5);
  EXPECT_EQ(a.phi2, 7.0 - 2 * pi);
  const Rotations b = call_rmatrix(0.3, 1.0, -0.4, 2.0);
  EXPECT_EQ(b.phi1, 1.0);
  EXPECT_EQ(b.phi2, 2.0);
}

TEST(Rmatrix, AzimuthStillOutsideAfterOneShiftIsReportedAndTheRoutineGoesOn) {
  struct Case {
    double phi1, phi2;
    std::string printed;
  };
  const std::vector<Case> cases = {{7 * pi, 1.0, "SPHI IS NOT IN 0-2PI\n"},
                                   {1.0, -7.0, "FPHI IS NOT IN 0-2PI\n"},
                                   {7 * pi, 20.0, "FPHI IS NOT IN 0-2PI\nSPHI IS NOT IN 0-2PI\n"},
                                   {2.0, 1.0, ""}};
  for (const auto& c : cases) {
    Rotations r;
    const std::string out =
        test::captured_stdout([&] { r = call_rmatrix(0.3, c.phi1, -0.6, c.phi2); });
    EXPECT_EQ(out, c.printed);
    // Matrices are still returned: proper rotations.
    for (const Matrix44* m : {&r.r1, &r.r2})
      expect_matrix_near(transpose(*m) * *m, Matrix44::identity(), 1e-15, "still a rotation");
  }
  Rotations r;
  test::captured_stdout([&] { r = call_rmatrix(0.3, 7 * pi, -0.6, 1.0); });
  EXPECT_DOUBLE_EQ(r.phi1, 5 * pi);
}

TEST(Rmatrix, SunAtZenithTurnsOnlyTheIncidentReference) {
  // mu1 = -1, x1 = y1 = 0: R1 is the rotation by twice the azimuth difference
  // with s = +1, R2 the identity.
  const double phi2 = 1.1;
  Matrix44 r1, r2;
  double p1 = 0.0, p2 = phi2;
  const double s2 = std::sqrt(1.0 - 0.36);
  rmatrix(0.0, 0.0, -1.0, p1, s2 * std::cos(phi2), s2 * std::sin(phi2), 0.6, p2, r1, r2);
  expect_identity(r2, "R2");
  expect_matrix_near(r1, rotation(2 * phi2, +1.0), 0.0, "R1");
  EXPECT_GT(r1(2, 3), 0.0);
}

TEST(Rmatrix, DegenerateBranches) {
  struct Case {
    std::string name;
    double mu1, phi1, mu2, phi2;
    bool r1_identity, r2_identity;
    double s;  // sign of the non-identity rotation
  };
  const double m = 0.6;
  const std::vector<Case> cases = {
      // Exact backscattering of an oblique direction.
      {"oblique backscatter", m, 0.4, -m, 0.4 + pi, true, true, 0.0},
      // Forward scattering along the vertical, different azimuths: R2 turns.
      {"vertical forward, down", -1.0, 0.3, -1.0, 1.7, true, false, +1.0},
      {"vertical forward, up", 1.0, 0.3, 1.0, 1.7, true, false, -1.0},
      // Backscattering along the vertical: R2 turns with the sign of mu2.
      {"vertical backscatter", -1.0, 0.3, 1.0, 2.2, true, false, -1.0},
      // Vertical incident direction, oblique outgoing.
      {"vertical incident, up", 1.0, 0.3, -0.4, 2.2, false, true, -1.0},
      {"vertical incident, down", -1.0, 0.3, 0.4, 2.2, false, true, +1.0},
      // Oblique incident, vertical outgoing.
      {"vertical outgoing, up", -0.4, 0.3, 1.0, 2.2, true, false, -1.0},
      {"vertical outgoing, down", 0.4, 0.3, -1.0, 2.2, true, false, +1.0}};
  for (const auto& c : cases) {
    const Rotations r = call_rmatrix(c.mu1, c.phi1, c.mu2, c.phi2);
    const Matrix44 turn = rotation(2 * (r.phi2 - r.phi1), c.s);
    if (c.r1_identity)
      expect_identity(r.r1, c.name + " R1");
    else
      expect_matrix_near(r.r1, turn, 0.0, c.name + " R1");
    if (c.r2_identity)
      expect_identity(r.r2, c.name + " R2");
    else
      expect_matrix_near(r.r2, turn, 0.0, c.name + " R2");
  }
}

TEST(Rmatrix, BatchOfEventsEqualsEventByEventToTheLastBit) {
  // From every direction of the table into all of them at once, through
  // every branch of rmatrix (equal azimuths, forward and backward
  // scattering, vertical directions, azimuths a turn outside [0, 2 pi)), a
  // run of events into one cosine as an azimuth rule has, and more events
  // than one batch holds: each matrix is meridian_frame_matrix's own. The
  // matrices: dense; the block form of a Fresnel matrix with zeros of both
  // signs, as the rotations meet them; one with an infinite and one with a
  // NaN element.
  Matrix44 dense;
  for (int e = 0; e < 16; ++e) dense.a[e] = 0.1 * (e + 1) - 0.75;
  Matrix44 block;
  for (int e = 0; e < 16; ++e) block.a[e] = (e % 3 == 0) ? -0.0 : 0.0;
  block(1, 1) = block(2, 2) = 0.4;
  block(1, 2) = block(2, 1) = -0.0;
  block(3, 3) = block(4, 4) = -0.0;  // as at the Brewster angle
  block(3, 4) = 0.125;
  block(4, 3) = -0.125;
  Matrix44 infinite = block, nan = dense;
  infinite(2, 2) = std::numeric_limits<double>::infinity();
  nan(3, 1) = std::numeric_limits<double>::quiet_NaN();
  for (const Matrix44& f : {dense, block, infinite, nan}) {
    std::vector<DirectionPair> events = direction_pairs;
    events.push_back({0.3, 0.2, -0.3, 0.2 + pi});       // backward, oblique
    events.push_back({0.3, -0.5, -0.4, 2 * pi - 0.5});  // equal after one shift
    events.push_back({0.3, 7.0, -0.4, -1.0});           // both shifted once
    for (int q = 0; q < 70; ++q) events.push_back({-0.6, 0.0, 0.45, 0.045 * q});
    std::vector<FrameDirection> out;
    std::vector<Matrix44> fs;
    for (const auto& d : events) {
      out.push_back(frame_direction(d.mu2, d.phi2));
      fs.push_back(f);
      fs.back()(1, 1) = d.phi2;  // a matrix of its own per event
    }
    std::vector<Matrix44> got(events.size());
    for (const auto& from : events) {
      const FrameDirection in = frame_direction(from.mu1, from.phi1);
      meridian_frame_matrices(in, out.data(), fs.data(), static_cast<int>(out.size()), got.data());
      for (size_t q = 0; q < events.size(); ++q) {
        const Matrix44 want =
            meridian_frame_matrix(fs[q], from.mu1, from.phi1, events[q].mu2, events[q].phi2);
        EXPECT_EQ(std::memcmp(got[q].a, want.a, sizeof want.a), 0)
            << "from mu " << from.mu1 << " phi " << from.phi1 << " into mu " << events[q].mu2
            << " phi " << events[q].phi2 << " matrix (2,2) " << f(2, 2) << " (3,1) " << f(3, 1);
      }
    }
  }
}

// ---------------------------------------------------------------- Fresnel

namespace {

Matrix44 reflection(double nr, double ni, double theta) {
  Matrix44 r;
  frsnl_r2(nr, ni, theta, r);
  return r;
}
Matrix44 transmission(double nr, double ni, double theta) {
  Matrix44 t;
  frsnl_t2(nr, ni, theta, t);
  return t;
}

// A single pair of amplitude coefficients gives a non-depolarising matrix:
// M11^2 = M12^2 + M33^2 + M43^2; the structural zeros are exact.
void expect_pure_fresnel_form(const Matrix44& m, const std::string& what) {
  EXPECT_EQ(m(1, 1), m(2, 2)) << what;
  EXPECT_EQ(m(1, 2), m(2, 1)) << what;
  EXPECT_EQ(m(3, 3), m(4, 4)) << what;
  EXPECT_EQ(m(3, 4), -m(4, 3)) << what;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      const bool block1 = r <= 2 && c <= 2;
      const bool block2 = r >= 3 && c >= 3;
      if (!block1 && !block2) {
        EXPECT_EQ(m(r, c), 0.0) << what << " (" << r << "," << c << ")";
      }
    }
  const double lhs = m(1, 1) * m(1, 1);
  const double rhs = m(1, 2) * m(1, 2) + m(3, 3) * m(3, 3) + m(4, 3) * m(4, 3);
  EXPECT_NEAR(lhs, rhs, 1e-15 * std::max(1.0, lhs)) << what;
}

}  // namespace

TEST(Fresnel, NormalIncidence) {
  struct Case {
    double nr, ni;
  };
  for (const Case c : {Case{1.34, 0.0}, Case{1.0 / 1.34, 0.0}, Case{1.34, 0.01}, Case{1.5, 0.0}}) {
    const Matrix44 r = reflection(c.nr, c.ni, 0.0);
    const std::complex<double> m(c.nr, c.ni);
    const double expected = std::norm((m - 1.0) / (m + 1.0));
    EXPECT_NEAR(r(1, 1), expected, 1e-16) << c.nr;
    EXPECT_NEAR(r(1, 2), 0.0, 1e-17) << c.nr;
    EXPECT_NEAR(r(3, 3), -r(1, 1), 1e-17) << c.nr;
    EXPECT_NEAR(r(4, 3), 0.0, 1e-17) << c.nr;
    expect_pure_fresnel_form(r, "normal incidence");
  }
  // Air to water: the tabulated value ((n - 1)/(n + 1))^2.
  EXPECT_NEAR(reflection(1.34, 0.0, 0.0)(1, 1), 0.0211118416, 1e-10);
}

TEST(Fresnel, ReflectionPlusTransmissionConservesEnergyBelowTheCriticalAngle) {
  // The refraction cosine cos(asin(s/n)) carries an absolute rounding error
  // of about 1e-16, so the closure holds to 1e-15 relative to that cosine:
  // 1e-15 wherever the refracted ray is well away from grazing, degrading
  // as 1/cos(theta_t) as the critical angle is approached from below.
  for (const double n : {1.34, 1.0 / 1.34, 1.5, 1.0 / 1.5}) {
    const double limit = n < 1.0 ? std::asin(n) : pi / 2;
    for (const double ni : {0.0, -0.0}) {
      for (int i = 0; i < 400; ++i) {
        const double theta = limit * i / 400.0;
        const double sin_t = std::sin(theta) / n;
        const double tol = 1e-15 / std::sqrt(1.0 - sin_t * sin_t);
        const Matrix44 r = reflection(n, ni, theta);
        const Matrix44 t = transmission(n, ni, theta);
        EXPECT_NEAR(r(1, 1) + t(1, 1), 1.0, tol) << "n " << n << " theta " << theta;
        EXPECT_NEAR(r(1, 2) + t(1, 2), 0.0, tol) << "n " << n << " theta " << theta;
        expect_pure_fresnel_form(r, "R");
        expect_pure_fresnel_form(t, "T");
      }
    }
  }
}

TEST(Fresnel, BrewsterAngleReflectsOnlyThePerpendicularComponent) {
  for (const double n : {1.34, 1.0 / 1.34}) {
    const double theta = std::atan(n);
    const Matrix44 r = reflection(n, 0.0, theta);
    EXPECT_GT(r(1, 1), 1e-3);
    EXPECT_NEAR(r(1, 2), -r(1, 1), 1e-15) << n;
    EXPECT_NEAR(r(3, 3), 0.0, 1e-15) << n;
    EXPECT_NEAR(r(4, 3), 0.0, 1e-15) << n;
    // The parallel component is reflected on both sides of the angle, with
    // opposite signs of R33.
    EXPECT_LT(reflection(n, 0.0, theta - 0.05)(3, 3) * reflection(n, 0.0, theta + 0.05)(3, 3), 0.0);
  }
}

TEST(Fresnel, TotalInternalReflection) {
  const double n = 1.0 / 1.34;
  const double critical = std::asin(n);
  for (const double theta : {critical + 1e-6, critical + 0.1, 1.2, 1.5, pi / 2}) {
    for (const double ni : {0.0, -0.0}) {
      const Matrix44 r = reflection(n, ni, theta);
      EXPECT_NEAR(r(1, 1), 1.0, 1e-15) << theta;
      EXPECT_NEAR(r(1, 2), 0.0, 1e-15) << theta;
      // A pure phase shift between the components.
      EXPECT_NEAR(r(3, 3) * r(3, 3) + r(4, 3) * r(4, 3), 1.0, 1e-15) << theta;
      expect_pure_fresnel_form(r, "TIR");
      const Matrix44 t = transmission(n, ni, theta);
      for (double v : t.a) EXPECT_EQ(v, 0.0) << theta;
    }
  }
  // Just below the critical angle some light still leaves the water.
  EXPECT_GT(transmission(n, 0.0, critical - 1e-6)(1, 1), 0.0);
}

TEST(Fresnel, TotalInternalReflectionBranchIsContinuousWithWeakAbsorption) {
  // Water to air: the solver passes the relative index 1/(n + ik), whose
  // imaginary part is -k/(n^2 + k^2), -0.0 for clear water. The phase of the
  // totally reflected wave must be the limit of a weakly absorbing water.
  const double n = 1.0 / 1.34;
  const double theta = std::asin(n) + 0.2;
  const Matrix44 clear = reflection(n, -0.0, theta);
  for (const double ni : {-1e-9, -1e-12}) {
    const Matrix44 absorbing = reflection(n, ni, theta);
    expect_matrix_near(clear, absorbing, 1e-8, "NI " + std::to_string(ni));
  }
  EXPECT_NEAR(clear(4, 3), -0.5409, 1e-4);
  // The other signed zero is the limit of a gaining medium: the phase flips.
  EXPECT_NEAR(reflection(n, 0.0, theta)(4, 3), reflection(n, 1e-9, theta)(4, 3), 1e-8);
  EXPECT_NEAR(reflection(n, 0.0, theta)(4, 3), 0.5409, 1e-4);

  // Reference values at 60 degrees from the water side.
  const Matrix44 r60 = reflection(n, -0.0, pi / 3);
  EXPECT_NEAR(r60(1, 1), 1.0, 1e-15);
  EXPECT_NEAR(r60(3, 3), 0.8419349, 1e-7);
  EXPECT_NEAR(r60(4, 3), -0.5395791, 1e-7);
  // The water index derived from a slightly absorbing water agrees.
  const std::complex<double> rel = 1.0 / std::complex<double>(1.34, 1e-9);
  expect_matrix_near(reflection(rel.real(), rel.imag(), pi / 3), r60, 1e-8, "from 1/(n + ik)");
}

TEST(Fresnel, GrazingIncidenceStaysFinite) {
  for (const double n : {1.34, 1.0 / 1.34}) {
    const Matrix44 r = reflection(n, 0.0, pi / 2);
    const Matrix44 t = transmission(n, 0.0, pi / 2);
    for (int k = 0; k < 16; ++k) {
      EXPECT_TRUE(std::isfinite(r.a[k]));
      EXPECT_TRUE(std::isfinite(t.a[k]));
    }
    EXPECT_NEAR(r(1, 1), 1.0, 1e-12);
  }
}

TEST(Fresnel, AbsorbingInterfaceKeepsTheMatrixForm) {
  for (const double theta : {0.0, 0.4, 1.0, 1.4}) {
    const Matrix44 r = reflection(1.34, 0.05, theta);
    expect_pure_fresnel_form(r, "absorbing R");
    EXPECT_LT(r(1, 1), 1.0);
    expect_pure_fresnel_form(transmission(1.34, 0.05, theta), "absorbing T");
  }
}

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Parts of complex operands for the division: zeros of both signs,
// subnormals, the smallest normal, values about the scaling thresholds of
// the division (DBL_EPSILON, DBL_MAX / 2) and beyond, infinities and a NaN,
// and ordinary values of both signs.
std::vector<double> awkward_parts() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v{0.0,     -0.0,    4.9e-324, -3e-310, 2.2250738585072014e-308,
                        1e-300,  2.2e-16, -2.3e-16, 1e-10,   0.3,
                        -0.7,    1.0,     1.34,     -2.5,    1e10,
                        1e300,   8.9e307, -9e307,   1.7e308, inf,
                        -inf,    std::numeric_limits<double>::quiet_NaN()};
  return v;
}

// The Fresnel matrices as formed with the library's complex square root,
// modulus and division throughout: the reference the matrices must match to
// the last bit.
void library_amplitude_matrix(std::complex<double> ap, std::complex<double> as, double k,
                              Matrix44& m) {
  m.set_zero();
  const double pp = std::abs(ap) * std::abs(ap);
  const double ss = std::abs(as) * std::abs(as);
  const std::complex<double> cross = as * std::conj(ap);
  const double sum = k * (pp + ss) / 2.0;
  const double diff = k * (pp - ss) / 2.0;
  m(1, 1) = sum;
  m(2, 2) = sum;
  m(1, 2) = diff;
  m(2, 1) = diff;
  m(3, 3) = k * cross.real();
  m(4, 4) = k * cross.real();
  m(4, 3) = k * cross.imag();
  m(3, 4) = -(k * cross.imag());
}

Matrix44 library_reflection(double nr, double ni, double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  const std::complex<double> m2(nr * nr - ni * ni, 2.0 * nr * ni);
  const std::complex<double> w = std::sqrt(std::complex<double>(m2.real() - s * s, m2.imag()));
  Matrix44 r;
  library_amplitude_matrix((m2 * c - w) / (m2 * c + w), (c - w) / (c + w), 1.0, r);
  return r;
}

Matrix44 library_transmission(double nr, double ni, double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  Matrix44 t;
  if (s / nr > 1.0) return t;
  const double ct = std::cos(std::asin(s / nr));
  const std::complex<double> m2(nr * nr - ni * ni, 2.0 * nr * ni);
  const std::complex<double> w = std::sqrt(std::complex<double>(m2.real() - s * s, m2.imag()));
  const std::complex<double> m(nr, ni);
  library_amplitude_matrix(2.0 * m * c / (m2 * c + w), 2.0 * c / (c + w), nr * ct / c, t);
  return t;
}

}  // namespace

// The division written out for the Fresnel coefficients gives the library's
// complex quotient to the last bit, on every branch of it: each part of
// numerator and denominator from the awkward values, all combinations.
TEST(ComplexQuotient, SameBitsAsTheLibraryDivision) {
  const std::vector<double> v = awkward_parts();
  for (double a : v)
    for (double b : v)
      for (double c : v)
        for (double d : v) {
          const std::complex<double> n(a, b), q(c, d);
          const std::complex<double> got = complex_quotient(n, q), want = n / q;
          const bool real_same = same_bits(got.real(), want.real()) ||
                                 (std::isnan(got.real()) && std::isnan(want.real()));
          const bool imag_same = same_bits(got.imag(), want.imag()) ||
                                 (std::isnan(got.imag()) && std::isnan(want.imag()));
          EXPECT_TRUE(real_same && imag_same)
              << "(" << a << ", " << b << ") / (" << c << ", " << d << "): (" << got.real()
              << ", " << got.imag() << ") vs (" << want.real() << ", " << want.imag() << ")";
        }
}

// The Fresnel matrices with the root, moduli and quotients of real and
// imaginary operands formed directly are those of the library's complex
// functions to the last bit: clear and absorbing water from both sides,
// signed zero absorption, below, at and beyond the critical angle and at
// grazing incidence.
TEST(Fresnel, SameBitsAsTheLibraryComplexFunctions) {
  struct Index {
    double nr, ni;
  };
  const double n = 1.34;
  const Index indices[] = {{n, 0.0},          {n, -0.0},           {1.0 / n, -0.0},
                           {1.0 / n, 0.0},    {n, 0.01},           {1.0 / n, -1e-9},
                           {1.5, 0.0},        {1.0 / 1.5, -0.0},   {1.0, 0.0}};
  for (const Index& ix : indices) {
    std::vector<double> angles;
    for (int i = 0; i <= 360; ++i) angles.push_back(pi / 2 * i / 360.0);
    if (ix.nr < 1.0) {
      const double critical = std::asin(ix.nr);
      for (double d : {-1e-12, 0.0, 1e-12}) angles.push_back(critical + d);
    }
    for (double theta : angles) {
      Matrix44 r, t;
      frsnl_r2(ix.nr, ix.ni, theta, r);
      frsnl_t2(ix.nr, ix.ni, theta, t);
      const Matrix44 rw = library_reflection(ix.nr, ix.ni, theta);
      const Matrix44 tw = library_transmission(ix.nr, ix.ni, theta);
      for (int e = 0; e < 16; ++e) {
        EXPECT_TRUE(same_bits(r.a[e], rw.a[e]))
            << "R n " << ix.nr << " + " << ix.ni << "i theta " << theta << " element " << e << ": "
            << r.a[e] << " vs " << rw.a[e];
        EXPECT_TRUE(same_bits(t.a[e], tw.a[e]))
            << "T n " << ix.nr << " + " << ix.ni << "i theta " << theta << " element " << e << ": "
            << t.a[e] << " vs " << tw.a[e];
      }
    }
  }
}
