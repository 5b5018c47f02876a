// The forward-cone correction of the single scattering around the direct
// solar beam.
//
// The cone grid and frame are checked against vector geometry (the angle
// from the beam is the dot product of unit vectors, the cone azimuth the
// angle of the projection on the plane normal to the beam); the cone march
// against the closed-form first scattering of a homogeneous layer and
// against the exact single scattering at the user directions; the path
// kernel against Gauss quadrature of its integral.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "single_scattering/forward_cone.hpp"
#include "gsf_fixtures.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;

namespace {

constexpr double pi = 3.141592653589793;
constexpr double deg = pi / 180.0;

// ------------------------------------------------------------------ slots

// (P11, P22, P33, P44, P12, P34) at the cosine of the scattering angle.
using Elements = std::function<std::array<double, 6>(double)>;

Elements isotropic() {
  return [](double) { return std::array<double, 6>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0}; };
}
Elements rayleigh() {
  return [](double c) {
    const double p11 = 0.75 * (1.0 + c * c);
    return std::array<double, 6>{p11, p11, 1.5 * c, 1.5 * c, -0.75 * (1.0 - c * c), 0.0};
  };
}
// A forward-peaked matrix: Henyey-Greenstein P11 with a dipole-like
// polarisation.
Elements peaked(double g) {
  return [g](double c) {
    const double p11 = (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * c, 1.5);
    const double r = (1.0 - c * c) / (1.0 + c * c);
    return std::array<double, 6>{p11, p11, p11 * 2.0 * c / (1.0 + c * c),
                                 p11 * 2.0 * c / (1.0 + c * c), -0.5 * p11 * r,
                                 0.1 * p11 * (1.0 - c * c) * c};
  };
}

struct Slot {
  Elements elements;
  double ftrunc = 0.0;
  // Untruncated Legendre moments chi_l = g^l up to order lmax (g = 0: only
  // chi_0 = 1).
  double g = 0.0;
  int lmax = 2;
};

// Creates the store with the slots: a table every 0.05 degrees near the
// forward direction and every 0.5 degrees beyond 5 degrees.
void install(pmt::CoefficientStore& store, const std::vector<Slot>& slots, int maxlord) {
  const int np = static_cast<int>(slots.size());
  std::vector<double> angles;
  for (int k = 0; k <= 100; ++k) angles.push_back(0.05 * k);
  for (int k = 11; k <= 360; ++k) angles.push_back(0.5 * k);
  const int nang = static_cast<int>(angles.size());
  PhaseMatrixTable t(np);
  for (int s = 1; s <= np; ++s) {
    t.nscatang(s) = nang;
    for (int k = 1; k <= nang; ++k) {
      const auto e = slots[s - 1].elements(std::cos(angles[k - 1] * deg));
      t.phmx(s, k, 1) = angles[k - 1];
      for (int c = 0; c < 6; ++c) t.phmx(s, k, c + 2) = e[c];
    }
  }
  store.phmx_coeff_allo(maxlord, np, t.nscatang.data());
  for (int s = 1; s <= np; ++s) {
    const Slot& sl = slots[s - 1];
    store.ftrunc(s) = sl.ftrunc;
    store.numordfullbetal(s) = sl.lmax;
    double gl = 1.0;
    for (int l = 0; l <= sl.lmax; ++l) {
      store.fullbetal(s, l) = gl;
      gl *= sl.g;
    }
  }
  store.phmx_assign(t);
}

// ----------------------------------------------------------------- column

struct Layer {
  double dtau;  // untruncated optical thickness
  double omega;
  int slot;
  int nsub = 2;
};

// The solver state of a plane-parallel atmosphere: untruncated levels in
// tau_prsv, layer records on the delta-M scaled grid of the slots' ftrunc
// (store must exist), black ground, no emission, slant factors 1/|mu0|.
void build(const pmt::CoefficientStore& store, double mu0, const std::vector<Layer>& layers) {
  const int na = static_cast<int>(layers.size());
  rt::nalyr = na;
  int la = 1;
  for (const Layer& l : layers) la += l.nsub;
  rt::tau.allocate(Dim(la));
  rt::tau_prsv.allocate(Dim(la));
  rt::alyr.allocate(Dim(na));
  rt::lbdo_a_prsv.allocate(Dim(na));
  rt::bt_planck.allocate(Dim(na));
  rt::secant_thetal_prsv.allocate(Dim(0, na));
  rt::secant_thetal.allocate(Dim(la));
  int level = 1;
  double top = 0.0, top_prsv = 0.0;
  for (int k = 1; k <= na; ++k) {
    const Layer& l = layers[k - 1];
    const double f = store.ftrunc(l.slot);
    const double scaled = (1.0 - f * l.omega) * l.dtau;
    Pixel& p = rt::alyr(k);
    p.ipt = l.slot;
    p.nsub = l.nsub;
    p.first_level = level;
    p.tau_top = top;
    p.tau_bottom = top + scaled;
    p.dtau = scaled / l.nsub;
    p.ssa = (1.0 - f) * l.omega / (1.0 - f * l.omega);
    p.wavelength = 0.55;
    for (int j = 0; j <= l.nsub; ++j) {
      rt::tau(level + j) = top + j * scaled / l.nsub;
      rt::tau_prsv(level + j) = top_prsv + j * l.dtau / l.nsub;
    }
    level += l.nsub;
    p.last_level = k == na ? level : level - 1;
    top += scaled;
    top_prsv += l.dtau;
    rt::lbdo_a_prsv(k) = l.omega;
  }
  rt::nttau = la;
  rt::totaltau = top;
  rt::totaltau_prsv = top_prsv;
  rt::secant_thetal_prsv.fill(1.0 / std::fabs(mu0));
  rt::secant_thetal.fill(1.0 / std::fabs(mu0));
  rt::lamb = 1;
  rt::flam = 1.0;
}

// Detectors at the given boundaries (their levels follow the boundaries).
void detectors(const std::vector<int>& boundaries) {
  const int n = static_cast<int>(boundaries.size());
  rt::ndtaua = n;
  rt::deta = n > 0 ? 1 : 0;
  rt::indxdeta.allocate(Dim(n));
  rt::indxdeta_sngscat.allocate(Dim(n));
  for (int d = 1; d <= n; ++d) {
    const int b = boundaries[d - 1];
    rt::indxdeta_sngscat(d) = b;
    rt::indxdeta(d) = b == 0 ? 1 : (b < rt::nalyr ? rt::alyr(b + 1).first_level
                                                 : rt::alyr(rt::nalyr).last_level);
  }
}

using Vec3 = std::array<double, 3>;
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 direction(double mu, double phi) {
  const double s = std::sqrt(1.0 - mu * mu);
  return {s * std::cos(phi), s * std::sin(phi), mu};
}

// Cosine of the angle between the beam (mu0, 0) and (mu, phi).
double from_beam(double mu0, double mu, double phi) {
  return dot(direction(mu0, 0.0), direction(mu, phi));
}

// The direction of polar offset delta (radians) and cone azimuth alpha
// about the beam, built from the beam and two unit vectors normal to it:
// alpha = 0 towards (mu0, 0, -s0), alpha = pi/2 towards +y.
Vec3 cone_direction(double mu0, double delta, double alpha) {
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const Vec3 n0{s0, 0.0, mu0};
  const Vec3 e1{mu0, 0.0, -s0};
  const Vec3 e2{0.0, 1.0, 0.0};
  Vec3 v;
  for (int i = 0; i < 3; ++i)
    v[i] = std::cos(delta) * n0[i] + std::sin(delta) * (std::cos(alpha) * e1[i] + std::sin(alpha) * e2[i]);
  return v;
}

double azimuth_of(const Vec3& v) {
  double a = std::atan2(v[1], v[0]);
  if (a < 0.0) a += 2.0 * pi;
  return a;
}

// The integral over [0, tau] of f by a 48-point Gauss rule.
double gauss_integral(const std::function<double(double)>& f, double tau) {
  std::vector<double> x, w;
  gsf_test::gauss_rule(48, x, w);
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s += w[i] * f(0.5 * tau * (1.0 + x[i]));
  return 0.5 * tau * s;
}

class ForwardCone : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    rt::reset();
    store = pmt::CoefficientStore{};
    fwdcn_reset();
    rt::esun[0] = pi;
    rt::esun[1] = rt::esun[2] = rt::esun[3] = 0.0;
  }
  // The expansion coefficients of the test.
  pmt::CoefficientStore store;
};

}  // namespace

// --------------------------------------------------------------- the grid

TEST_F(ForwardCone, GridNodesAndAzimuths) {
  rt::nalyr = 1;
  fwdcn_config(-0.6);
  EXPECT_EQ(rt::mufwdcn_lcl(1), 1.0);
  EXPECT_NEAR(rt::mufwdcn_lcl(38), 0.984807753012208, 2e-16);
  EXPECT_EQ(rt::minmufwdcn, rt::mufwdcn_lcl(38));
  for (int k = 2; k <= 38; ++k) EXPECT_LT(rt::mufwdcn_lcl(k), rt::mufwdcn_lcl(k - 1)) << k;
  // Offsets in degrees at the ends of the four runs of steps.
  const std::array<std::pair<int, double>, 5> ends{
      {{11, 0.1}, {26, 0.4}, {29, 1.0}, {30, 2.0}, {38, 10.0}}};
  for (const auto& [k, offset] : ends)
    EXPECT_NEAR(std::acos(rt::mufwdcn_lcl(k)) / deg, offset, 1e-7) << k;
  EXPECT_NEAR(rt::phifwdcn_lcl(2), 0.16981581911296179, 1e-16);
  EXPECT_NEAR(rt::phifwdcn_lcl(37), 6.113369488066624, 1e-15);
  EXPECT_EQ(rt::phifwdcn_lcl(1), 0.0);
  EXPECT_EQ(rt::lrada_fwdcn_sng.lbound(2), 0);
  EXPECT_EQ(rt::lrada_fwdcn_sng.ubound(2), 1);
}

// The cone directions, rebuilt by vector geometry from their polar offset
// and cone azimuth; the beam itself sits at node 1 of every azimuth.
TEST_F(ForwardCone, FrameRoundTripsThroughVectorGeometry) {
  rt::nalyr = 1;
  for (const double mu0 : {-0.999, -0.6, -0.17, -0.05}) {
    fwdcn_reset();
    fwdcn_config(mu0);
    for (int j = 1; j <= 37; ++j) {
      EXPECT_EQ(rt::mufwdcn(1, j), mu0);
      EXPECT_EQ(rt::phifwdcn(1, j), 0.0);
      for (int k = 2; k <= 38; ++k) {
        const double mu = rt::mufwdcn(k, j);
        const double phi = rt::phifwdcn(k, j);
        const Vec3 v = cone_direction(mu0, std::acos(rt::mufwdcn_lcl(k)), rt::phifwdcn_lcl(j));
        const std::string at = "mu0 " + std::to_string(mu0) + " k " + std::to_string(k) +
                               " j " + std::to_string(j);
        EXPECT_NEAR(mu, v[2], 1e-13) << at;
        EXPECT_NEAR(std::remainder(phi - azimuth_of(v), 2.0 * pi), 0.0, 1e-9) << at;
        EXPECT_GE(phi, 0.0) << at;
        EXPECT_LT(phi, 2.0 * pi) << at;
        EXPECT_NEAR(from_beam(mu0, mu, phi), rt::mufwdcn_lcl(k), 1e-13) << at;
      }
    }
  }
}

TEST_F(ForwardCone, AzimuthOfAPair) {
  struct Case {
    double x, y, want;
  };
  const Case cases[] = {
      {1.0, 0.0, 0.0},          {0.0, 1.0, pi / 2},      {-1.0, 0.0, pi},
      {0.0, -1.0, 1.5 * pi},    {1.0, 1.0, pi / 4},      {-1.0, -1.0, 1.25 * pi},
      {1.0, -1.0, 1.75 * pi},   {-1.0, 1.0, 0.75 * pi},  {1e-13, 1e-13, 0.0},
      {1e-13, 2.0, pi / 2},     {1.0, -1e-13, 0.0},  // within 1e-12 of 2 pi
  };
  for (const Case& c : cases) {
    const double v[2] = {c.x, c.y};
    EXPECT_NEAR(phi_updt(v), c.want, 1e-15) << c.x << ", " << c.y;
  }
}

// ------------------------------------------------------------- the look-up

// A table linear in the cone cosine and the cone azimuth is reproduced by
// the bilinear look-up inside a cell; on a node the node is returned, on the
// axis node 1; between the last azimuth and 2 pi the look-up joins node 37
// to node 1.
TEST_F(ForwardCone, LookUpOnNodesOnTheAxisAndAcrossTheLastAzimuth) {
  const double mu0 = -0.7;
  rt::nalyr = 2;
  fwdcn_config(mu0);
  auto value = [](int k, int j, int comp) {
    return comp + 10.0 * rt::mufwdcn_lcl(k) + 0.3 * rt::phifwdcn_lcl(j);
  };
  for (int j = 1; j <= 37; ++j)
    for (int k = 1; k <= 38; ++k)
      for (int c = 1; c <= 4; ++c) {
        rt::lrada_fwdcn_sng(k, 2, j)(c) = value(k, j, c);
        rt::lrada_fwdcn_sng(k, 1, j)(c) = -1e6;  // only the bottom is read
      }
  Array4 out;
  for (int j = 1; j <= 37; j += 4)
    for (int k = 2; k <= 38; k += 3) {
      rad_fwdcn_search(mu0, rt::mufwdcn(k, j), rt::phifwdcn(k, j), out);
      for (int c = 1; c <= 4; ++c) EXPECT_NEAR(out(c), value(k, j, c), 1e-9) << k << " " << j;
    }
  rad_fwdcn_search(mu0, mu0, 0.0, out);
  for (int c = 1; c <= 4; ++c) EXPECT_NEAR(out(c), value(1, 1, c), 1e-12);

  // Inside a cell: the middle of offsets 3 and 4 degrees, azimuths 5 and 6.
  const double delta = 3.5 * deg;
  const double alpha = 0.5 * (rt::phifwdcn_lcl(5) + rt::phifwdcn_lcl(6));
  Vec3 v = cone_direction(mu0, delta, alpha);
  rad_fwdcn_search(mu0, v[2], azimuth_of(v), out);
  const double c = std::cos(delta);
  const double wp = (c - rt::mufwdcn_lcl(32)) / (rt::mufwdcn_lcl(31) - rt::mufwdcn_lcl(32));
  for (int comp = 1; comp <= 4; ++comp)
    EXPECT_NEAR(out(comp), comp + 10.0 * (wp * rt::mufwdcn_lcl(31) + (1 - wp) * rt::mufwdcn_lcl(32)) + 0.3 * alpha,
                1e-9);

  // Across the last azimuth: halfway between alpha_37 and 2 pi on node 20.
  const double a_wrap = 0.5 * (rt::phifwdcn_lcl(37) + 2.0 * pi);
  v = cone_direction(mu0, std::acos(rt::mufwdcn_lcl(20)), a_wrap);
  rad_fwdcn_search(mu0, v[2], azimuth_of(v), out);
  for (int comp = 1; comp <= 4; ++comp)
    EXPECT_NEAR(out(comp), 0.5 * (value(20, 37, comp) + value(20, 1, comp)), 1e-8);
}

// --------------------------------------------------------- the path kernel

TEST_F(ForwardCone, PathKernelAgreesWithQuadrature) {
  struct Case {
    double tau, mu1, mu2;
  };
  const Case cases[] = {
      {0.5, -0.6, -0.3},   {2.0, -0.2, -0.9},     {0.05, -0.95, -0.15},
      {1.0, 0.8, -0.4},    {0.3, -0.5, -0.5004},  {3.0, -0.7, -0.7000101},
      {0.2, -0.6, -0.600003},  // close cosines: the series form
      {5.0, -1.0, -0.05},
  };
  for (const Case& c : cases) {
    const double a1 = std::fabs(c.mu1), a2 = std::fabs(c.mu2);
    const double want = gauss_integral(
        [&](double t) { return t * std::exp(-t / a2) * std::exp(-(c.tau - t) / a1); }, c.tau);
    EXPECT_NEAR(xifunc(c.tau, c.mu1, c.mu2) / want, 1.0, 1e-12)
        << c.tau << " " << c.mu1 << " " << c.mu2;
  }
  EXPECT_EQ(xifunc(0.0, -0.6, -0.3), 0.0);
  EXPECT_EQ(xifunc(0.0, -0.6, -0.6), 0.0);
}

// The limit branch joins the general one: across a difference of 1e-6 in
// the cosines the kernel moves by the order of that difference, not by
// round-off of a near-cancellation; opposite cosines (an up-going view)
// are the equal-magnitude limit, finite.
TEST_F(ForwardCone, PathKernelIsContinuousAtItsLimitAndFiniteForOppositeCosines) {
  for (const double tau : {0.01, 0.7, 4.0})
    for (const double mu : {-0.9, -0.3}) {
      const double below = xifunc(tau, mu, mu - 0.999e-6);
      const double above = xifunc(tau, mu, mu - 1.001e-6);
      const double rel = 1e-6 * tau / (mu * mu);  // first-order change of the kernel
      EXPECT_NEAR(below / above, 1.0, 2.0 * rel + 1e-12) << tau << " " << mu;
      const double limit = 0.5 * tau * tau * std::exp(-tau / std::fabs(mu));
      const double opposite = xifunc(tau, -mu, mu);
      EXPECT_TRUE(std::isfinite(opposite));
      EXPECT_DOUBLE_EQ(opposite, limit);
    }
}

// ------------------------------------------------- the second-order term

// The term is zero when no slot carries moments above the solver's highest
// order, when the layers above the boundary do not scatter, and for the
// top boundary; it depends on the azimuths only through their difference,
// and a layer split into two halves of the same optics gives the same term
// below it.
TEST_F(ForwardCone, SecondOrderTermLimitsAndInvariances) {
  const double mu0 = -0.6;
  install(store, {{peaked(0.8), 0.35, 0.8, 60}}, 8);
  rt::maxlord = 8;
  build(store, mu0, {{0.4, 0.9, 1}, {0.6, 0.9, 1}});
  double whole = 0.0;
  dble_scat_corr_fwdcn(store, 2, mu0, 0.0, -0.62, 0.05, whole);
  EXPECT_GT(std::fabs(whole), 0.0);

  double out = 1.0;
  dble_scat_corr_fwdcn(store, 0, mu0, 0.0, -0.62, 0.05, out);
  EXPECT_EQ(out, 0.0);

  double shifted = 0.0;
  dble_scat_corr_fwdcn(store, 2, mu0, 0.4, -0.62, 0.45, shifted);
  EXPECT_NEAR(shifted, whole, 1e-14 * std::fabs(whole));

  // The same column in three layers (the second split in halves).
  rt::reset();
  rt::maxlord = 8;
  build(store, mu0, {{0.4, 0.9, 1}, {0.3, 0.9, 1}, {0.3, 0.9, 1, 4}});
  double split = 0.0;
  dble_scat_corr_fwdcn(store, 3, mu0, 0.0, -0.62, 0.05, split);
  EXPECT_NEAR(split, whole, 1e-12 * std::fabs(whole));

  // No moment above the solver's order.
  store.numordfullbetal(1) = 8;
  out = 1.0;
  dble_scat_corr_fwdcn(store, 3, mu0, 0.0, -0.62, 0.05, out);
  EXPECT_EQ(out, 0.0);

  // Layers that do not scatter.
  store.numordfullbetal(1) = 60;
  rt::reset();
  rt::maxlord = 8;
  build(store, mu0, {{0.4, 0.0, 1}, {0.6, 0.9, 1}});
  out = 1.0;
  dble_scat_corr_fwdcn(store, 1, mu0, 0.0, -0.62, 0.05, out);
  EXPECT_EQ(out, 0.0);
}

// Below a scattering depth of 1e-4 only the orders the solver keeps enter:
// the moments above them can be anything; above it they count.
TEST_F(ForwardCone, SecondOrderTermUsesTheHighMomentsOnlyAboveItsThreshold) {
  const double mu0 = -0.5;
  install(store, {{peaked(0.8), 0.3, 0.8, 40}}, 6);
  for (const double thickness : {2e-4, 0.5}) {
    rt::reset();
    rt::maxlord = 6;
    build(store, mu0, {{thickness, 1.0, 1}});
    const bool low = thickness * 0.3 < 1e-4;
    double a = 0.0, b = 0.0;
    dble_scat_corr_fwdcn(store, 1, mu0, 0.0, -0.51, 0.02, a);
    for (int l = 7; l <= 40; ++l) store.fullbetal(1, l) *= 0.5;
    dble_scat_corr_fwdcn(store, 1, mu0, 0.0, -0.51, 0.02, b);
    for (int l = 7; l <= 40; ++l) store.fullbetal(1, l) *= 2.0;
    if (low)
      EXPECT_EQ(a, b) << thickness;
    else
      EXPECT_GT(std::fabs(a - b), 1e-6 * std::fabs(a)) << thickness;
  }
}

// --------------------------------------------------------- the cone march

// One homogeneous isotropic layer, f = 0: the first scattering of the beam
// along a down-going direction is E omega / |mu| times the integral of
// exp(-t / |mu0|) exp(-(tau - t) / |mu|); along the beam itself it is
// E omega tau / |mu0| exp(-tau / |mu0|). Up-going cone directions of a low
// sun keep zero, and a second call refills the table.
TEST_F(ForwardCone, ConeMarchMatchesTheClosedFormAndRefills) {
  const double mu0 = -0.08;
  const double tau = 0.3, omega = 0.9;
  install(store, {{isotropic()}}, 4);
  rt::maxlord = 4;
  build(store, mu0, {{0.1, omega, 1}, {0.2, omega, 1}});
  fwdcn_config(mu0);
  sngl_fwdcn_crrct_atmos(store, mu0);
  const double e = pi / (4.0 * pi);
  const double a0 = std::fabs(mu0);
  int up = 0;
  for (int j = 1; j <= 37; ++j)
    for (int k = 1; k <= 38; ++k) {
      const double mu = rt::mufwdcn(k, j);
      for (int b = 0; b <= 2; ++b) {
        const Array4& v = rt::lrada_fwdcn_sng(k, b, j);
        if (mu >= 0.0 || b == 0) {
          for (int c = 1; c <= 4; ++c) EXPECT_EQ(v(c), 0.0);
          continue;
        }
        const double t = b == 1 ? 0.1 : tau;
        const double am = std::fabs(mu);
        const double want =
            k == 1 ? e * omega * t / a0 * std::exp(-t / a0)
                   : e * omega / am * (std::exp(-t / a0) - std::exp(-t / am)) / (1.0 / am - 1.0 / a0);
        EXPECT_NEAR(v.I() / want, 1.0, 1e-10) << k << " " << j << " " << b;
        EXPECT_EQ(v.Q(), 0.0);
      }
      if (mu >= 0.0) ++up;
    }
  EXPECT_GT(up, 0);  // the cone of a sun 4.6 degrees high reaches up

  const auto first = rt::lrada_fwdcn_sng;
  rt::lrada_fwdcn_sng.fill(Array4{{7.0, 7.0, 7.0, 7.0}});
  sngl_fwdcn_crrct_atmos(store, mu0);
  for (std::size_t i = 0; i < first.size(); ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rt::lrada_fwdcn_sng.data()[i].s[c], first.data()[i].s[c]);
}

// The cone table is the exact single scattering at the user directions
// evaluated in the cone directions, at every boundary; with both switches
// set, the second-order term comes off the intensity below the top.
TEST_F(ForwardCone, ConeMarchIsTheExactSingleScatteringOfTheConeDirections) {
  const double mu0 = -0.55;
  install(store, {{rayleigh()}, {peaked(0.75), 0.3, 0.75, 50}}, 8);
  rt::maxlord = 8;
  build(store, mu0, {{0.2, 1.0, 1}, {0.5, 0.95, 2}, {0.3, 0.9, 1}});
  fwdcn_config(mu0);
  sngl_fwdcn_crrct_atmos(store, mu0);
  const auto table = rt::lrada_fwdcn_sng;

  const std::array<std::pair<int, int>, 5> nodes{{{1, 1}, {5, 9}, {20, 17}, {33, 30}, {38, 37}}};
  for (const auto& [k, j] : nodes) {
    const double mu = rt::mufwdcn(k, j);
    const double phi = rt::phifwdcn(k, j);
    rt::lrada_sng.allocate(Dim(1), Dim(0, 3), Dim(1));
    sngl_scat_crrct_atmos(store, mu0, 1, 1, &phi, &mu, 3);
    for (int b = 0; b <= 3; ++b)
      for (int c = 1; c <= 4; ++c)
        EXPECT_NEAR(table(k, b, j)(c), rt::lrada_sng(1, b, 1)(c), 1e-15) << k << " " << j << " " << b;
    rt::lrada_sng.deallocate();
  }

  rt::fwdcn_corr_flag = 1;
  sngl_fwdcn_crrct_atmos(store, mu0);
  for (const auto& [k, j] : nodes)
    for (int b = 0; b <= 3; ++b) {
      double corr = 0.0;
      if (b > 0)
        dble_scat_corr_fwdcn(store, b, mu0, 0.0, rt::mufwdcn(k, j), rt::phifwdcn(k, j), corr);
      EXPECT_NEAR(rt::lrada_fwdcn_sng(k, b, j).I(), table(k, b, j).I() - corr, 1e-15);
      // Above the peaked layer only Rayleigh scatters, with nothing truncated.
      if (b == 1) {
        EXPECT_EQ(corr, 0.0);
      }
      if (b > 1) {
        EXPECT_NE(corr, 0.0);
      }
      for (int c = 2; c <= 4; ++c) EXPECT_EQ(rt::lrada_fwdcn_sng(k, b, j)(c), table(k, b, j)(c));
    }
}

// --------------------------------------------- the user-direction field

// With the switch set the single scattering at the user directions changes
// only within 10 degrees of the beam, only in its intensity and only at the
// detector boundaries below the top, once even where two detectors share a
// boundary.
TEST_F(ForwardCone, CorrectionChangesOnlyDirectionsWithinTheCone) {
  const double mu0 = -0.6;
  install(store, {{rayleigh()}, {peaked(0.8), 0.35, 0.8, 60}}, 8);
  rt::maxlord = 8;
  build(store, mu0, {{0.2, 1.0, 1}, {0.4, 0.9, 2}, {0.3, 0.9, 2}});
  detectors({0, 2, 3, 3});
  fwdcn_config(mu0);
  const std::vector<double> mu{-0.6, -0.62, -0.55, -0.7, -0.9, -0.3, 0.6, 0.9};
  const std::vector<double> phi{0.0, 0.06, 0.3, pi};
  auto run = [&] {
    rt::lrada_sng.release_if_allocated();
    rt::lrada_sng.allocate(Dim(mu.size()), Dim(0, 3), Dim(phi.size()));
    sngl_scat_crrct_atmos(store, mu0, static_cast<int>(mu.size()), static_cast<int>(phi.size()),
                          phi.data(), mu.data(), 3);
    return rt::lrada_sng;
  };
  const auto off = run();
  rt::fwdcn_corr_flag = 1;
  const auto on = run();
  int inside = 0;
  for (std::size_t j = 1; j <= phi.size(); ++j)
    for (std::size_t k = 1; k <= mu.size(); ++k) {
      const double c = from_beam(mu0, mu[k - 1], phi[j - 1]);
      const bool in_cone = c > std::cos(10.0 * deg);
      if (in_cone) ++inside;
      for (int b = 0; b <= 3; ++b) {
        const int kk = static_cast<int>(k), jj = static_cast<int>(j);
        for (int comp = 2; comp <= 4; ++comp) EXPECT_EQ(on(kk, b, jj)(comp), off(kk, b, jj)(comp));
        double corr = 0.0;
        if (in_cone && (b == 2 || b == 3))
          dble_scat_corr_fwdcn(store, b, mu0, 0.0, mu[k - 1], phi[j - 1], corr);
        EXPECT_NEAR(on(kk, b, jj).I(), off(kk, b, jj).I() - corr, 1e-16)
            << "mu " << mu[k - 1] << " phi " << phi[j - 1] << " boundary " << b;
        if (in_cone && (b == 2 || b == 3)) {
          EXPECT_NE(corr, 0.0);
        }
      }
    }
  EXPECT_GE(inside, 4);
}

// ------------------------------------------------- the sky look-up terms

// A cone table of constant intensity K over a stream first order of
// constant intensity S: a specular bottom sends the excess K - S on into
// the user directions whose incident sky direction lies in the cone,
// reflected by its Fresnel matrix (or transmitted into the water with
// n^2 T), attenuated to each detector, once per boundary; other directions
// are untouched.
TEST_F(ForwardCone, SkyLookUpAddsTheExcessOfTheConeThroughTheSurface) {
  const double mu0 = -0.8;
  const double big_k = 0.05, small_s = 0.02;
  const double n_sea = 1.34;
  const double mu_w = -std::cos(std::asin(0.6 / n_sea));  // refracted beam cosine
  struct Case {
    const char* name;
    bool sea;
    double flam;
  };
  for (const Case& cs : {Case{"flat sea", true, 1.0}, Case{"specular ground", false, 0.4}}) {
    SCOPED_TRACE(cs.name);
    rt::reset();
    store = pmt::CoefficientStore{};
    fwdcn_reset();
    install(store, {{isotropic()}}, 4);
    build(store, mu0, {{0.2, 1.0, 1}, {0.3, 1.0, 1}});
    rt::maxlord = rt::maxmord = 4;
    std::vector<double> w;
    const auto x = gsf_test::stream_cosines(4, &w);
    gsf_test::set_streams(x, w, false);
    if (cs.sea) {
      rt::lamb = 0;
      rt::ocean = 1;
      rt::flato = 1;
      rt::nwre = n_sea;
      rt::nwim = 0.0;
      rt::nsqw = n_sea * n_sea;
      rt::oitau = rt::totaltau + 1e-12;
    } else {
      rt::flam = cs.flam;
      rt::nmbre = 1.5;
      rt::nmbim = 0.0;
    }
    detectors({0, 1, 2, 2});
    const std::vector<double> mua{-0.9, -0.8, 0.76, 0.8, 0.95};
    rt::nmuoutshfla = static_cast<int>(mua.size());
    rt::muoutshfla.allocate(Dim(rt::nmuoutshfla));
    for (int k = 1; k <= rt::nmuoutshfla; ++k) rt::muoutshfla(k) = mua[k - 1];
    const std::vector<double> muo{mu_w, -0.5, 0.5};
    if (cs.sea) {
      rt::deto = 1;
      rt::ndtauo = 2;
      rt::indxdeto.allocate(Dim(2));
      rt::indxdeto_sngscat.allocate(Dim(2));
      rt::nolyr = 1;
      rt::nttau = rt::nttau + 3;
      FArray<double, 1> t("tau_keep");
      t.allocate(Dim(rt::tau.extent(1)));
      for (int l = 1; l <= rt::tau.extent(1); ++l) t(l) = rt::tau(l);
      const int la = static_cast<int>(rt::tau.extent(1));
      rt::tau.deallocate();
      rt::tau.allocate(Dim(la + 3));
      for (int l = 1; l <= la; ++l) rt::tau(l) = t(l);
      rt::tau(la + 1) = rt::oitau + 1e-12;
      rt::tau(la + 2) = rt::oitau + 0.3;
      rt::tau(la + 3) = rt::oitau + 0.6;
      rt::indxdeto(1) = la + 1;
      rt::indxdeto_sngscat(1) = 0;
      rt::indxdeto(2) = la + 3;
      rt::indxdeto_sngscat(2) = 1;
      rt::nmuoutshflo = static_cast<int>(muo.size());
      rt::muoutshflo.allocate(Dim(rt::nmuoutshflo));
      for (int k = 1; k <= rt::nmuoutshflo; ++k) rt::muoutshflo(k) = muo[k - 1];
      rt::lrado_sng.allocate(Dim(rt::nmuoutshflo), Dim(0, 1), Dim(2));
    }
    const std::vector<double> phi{0.0, pi};
    rt::lrada_sng.allocate(Dim(rt::nmuoutshfla), Dim(0, 2), Dim(2));
    const int la = rt::alyr(2).last_level;
    rt::lspmna_sng.allocate(Dim(rt::nquada), Dim(la), Dim(0, rt::maxmord));
    for (int s = 1; s <= rt::nquada; ++s) rt::lspmna_sng(s, la, 0) = Array4{{small_s, 0, 0, 0}};
    fwdcn_config(mu0);
    for (int j = 1; j <= 37; ++j)
      for (int k = 1; k <= 38; ++k) rt::lrada_fwdcn_sng(k, 2, j) = Array4{{big_k, 0, 0, 0}};

    fwdcn_sky_lookup_terms(mu0, 2, phi.data());

    const double t0 = cs.sea ? rt::oitau : rt::totaltau;
    for (int j = 1; j <= 2; ++j)
      for (int k = 1; k <= rt::nmuoutshfla; ++k) {
        const double u = mua[k - 1];
        const bool lit = u > 0.0 && from_beam(mu0, -u, phi[j - 1]) > std::cos(10.0 * deg);
        Matrix44 r;
        if (cs.sea) {
          frsnl_r2(n_sea, 0.0, std::acos(u), r);
        } else {
          frsnl_r2(1.5, 0.0, std::acos(u), r);
          for (double& e : r.a) e *= 1.0 - cs.flam;
        }
        for (int b = 0; b <= 2; ++b) {
          const double tb = b == 0 ? 0.0 : (b == 1 ? rt::tau(rt::alyr(2).first_level) : rt::tau(la));
          const double att = std::exp(-std::fabs((tb - t0) / u));
          const Array4 want = lit ? (r * Array4{{big_k - small_s, 0, 0, 0}}) * att : Array4{};
          for (int c = 1; c <= 4; ++c)
            EXPECT_NEAR(rt::lrada_sng(k, b, j)(c), want(c), 1e-14)
                << "mu " << u << " phi " << phi[j - 1] << " boundary " << b << " comp " << c;
        }
        if (lit && j == 1) {
          EXPECT_GT(rt::lrada_sng(k, 2, j).I(), 0.0);
        }
      }
    if (cs.sea) {
      for (int j = 1; j <= 2; ++j)
        for (int k = 1; k <= rt::nmuoutshflo; ++k) {
          const double u = muo[k - 1];
          Array4 want0, want1;
          if (u < 0.0) {
            const double theta_a = std::asin(std::sqrt(1.0 - u * u) * n_sea);
            if (from_beam(mu0, -std::cos(theta_a), phi[j - 1]) > std::cos(10.0 * deg)) {
              Matrix44 tr;
              frsnl_t2(n_sea, 0.0, theta_a, tr);
              const Array4 td = (tr * Array4{{big_k - small_s, 0, 0, 0}}) * (n_sea * n_sea);
              want0 = td * std::exp(-std::fabs(1e-12 / u));
              want1 = td * std::exp(-std::fabs(0.6 / u));
            }
          }
          for (int c = 1; c <= 4; ++c) {
            EXPECT_NEAR(rt::lrado_sng(k, 0, j)(c), want0(c), 1e-14) << "water mu " << u;
            EXPECT_NEAR(rt::lrado_sng(k, 1, j)(c), want1(c), 1e-14) << "water mu " << u;
          }
        }
      EXPECT_GT(rt::lrado_sng(1, 1, 1).I(), 0.0);  // the refracted beam lies in the cone
    }
  }
}

TEST_F(ForwardCone, TableCreationAndReleaseMessages) {
  rt::nalyr = 1;
  fwdcn_config(-0.5);
  EXPECT_FATAL(fwdcn_config(-0.5), "Attempting to allocate already allocated variable 'lrada_fwdcn_sng'");
  fwdcn_deallo();
  EXPECT_FATAL(fwdcn_deallo(), "Attempt to DEALLOCATE unallocated 'lrada_fwdcn_sng'");
}
