// The exact single scattering at the user view directions.
//
// Expected values come from the radiative transfer equation along each view
// direction: the radiance at optical depth tau is the integral of the source
// attenuated by exp(-|tau - t|/|mu|) over the part of the column the
// direction has crossed, in closed form for sources C exp(-kappa t). The
// polarisation of Rayleigh scattering is derived from the dipole field,
// E_out ~ (1 - n n^T) E_in, projected on the meridian frame of the outgoing
// direction, independently of the solver's rotation matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "solver/first_order.hpp"
#include "state/gsf_tables.hpp"
#include "gsf_fixtures.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "state/slant_paths.hpp"
#include "surface/rough_sea.hpp"
#include "surface/snow_brdf.hpp"
#include "rough_sea_facets.hpp"
#include "rough_sea_scene.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;

namespace {

constexpr double pi = 3.141592653589793;

// --------------------------------------------------------------- closed forms

// expm1(r L) / r, the integral of exp(r t) over [0, L].
double phi_int(double r, double len) { return r == 0.0 ? len : std::expm1(r * len) / r; }

// Radiance at depth tau along mu (negative down) from a unit source
// exp(-kappa t) per unit optical path filling [a, b].
double slab(double mu, double tau, double a, double b, double kappa) {
  const double am = std::fabs(mu);
  if (mu < 0.0) {
    if (tau <= a) return 0.0;
    const double x2 = std::min(b, tau);
    return std::exp(-kappa * a - (tau - a) / am) * phi_int(1.0 / am - kappa, x2 - a) / am;
  }
  if (tau >= b) return 0.0;
  const double x1 = std::max(a, tau);
  return std::exp(-kappa * x1 - (x1 - tau) / am) * phi_int(-(kappa + 1.0 / am), b - x1) / am;
}

using Vec3 = std::array<double, 3>;
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 direction(double mu, double phi) {
  const double s = std::sqrt(1.0 - mu * mu);
  return {s * std::cos(phi), s * std::sin(phi), mu};
}
// The meridian frame of a direction: l in the meridian plane, r normal to it.
Vec3 frame_l(double mu, double phi) {
  return {mu * std::cos(phi), mu * std::sin(phi), -std::sqrt(1.0 - mu * mu)};
}
Vec3 frame_r(double phi) { return {std::sin(phi), -std::cos(phi), 0.0}; }

// Stokes vector scattered by a Rayleigh dipole (no depolarisation, P11 =
// 3/4 (1 + cos^2) for unpolarised light) from the beam (mu_in, 0) carrying
// (I, Q, 0, 0) in its meridian frame into (mu, phi); U and V referred to the
// frame (l, -r), right-handed about the direction of travel.
Array4 dipole(double mu_in, double i_in, double q_in, double mu, double phi) {
  const Vec3 n = direction(mu, phi);
  const Vec3 li = frame_l(mu_in, 0.0), ri = frame_r(0.0);
  // Coherency matrix of the incident beam, its projection (1 - n n^T) C (1 - n n^T).
  double c[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      c[a][b] = 0.5 * (i_in + q_in) * li[a] * li[b] + 0.5 * (i_in - q_in) * ri[a] * ri[b];
  double p[3][3];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) p[a][b] = (a == b ? 1.0 : 0.0) - n[a] * n[b];
  double pc[3][3] = {}, out[3][3] = {};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      for (int k = 0; k < 3; ++k) pc[a][b] += p[a][k] * c[k][b];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      for (int k = 0; k < 3; ++k) out[a][b] += pc[a][k] * p[k][b];
  const Vec3 l = frame_l(mu, phi);
  Vec3 r = frame_r(phi);
  for (double& x : r) x = -x;
  auto form = [&](const Vec3& x, const Vec3& y) {
    double s = 0.0;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) s += x[a] * out[a][b] * y[b];
    return s;
  };
  Array4 z;
  z.I() = 1.5 * (form(l, l) + form(r, r));
  z.Q() = 1.5 * (form(l, l) - form(r, r));
  z.U() = 1.5 * 2.0 * form(l, r);
  return z;
}

// Fresnel reflection (R11, R12) and energy transmission (T11, T12) of a
// plane interface into real index n, in the plane of incidence.
struct Fresnel {
  double r11, r12, t11, t12;
};
Fresnel fresnel(double n, double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  const double ct = std::sqrt(1.0 - s * s / (n * n));
  const double rs = (c - n * ct) / (c + n * ct);
  const double rp = (n * c - ct) / (n * c + ct);
  const double ts = 2.0 * c / (c + n * ct);
  const double tp = 2.0 * c / (n * c + ct);
  const double k = n * ct / c;
  return {(rp * rp + rs * rs) / 2.0, (rp * rp - rs * rs) / 2.0, k * (tp * tp + ts * ts) / 2.0,
          k * (tp * tp - ts * ts) / 2.0};
}

// ------------------------------------------------------------------ the store

// Elements (P11, P22, P33, P44, P12, P34) of a slot at cos Theta.
using Elements = std::function<std::array<double, 6>(double)>;

Elements rayleigh_elements(double rho) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  return [d, dp](double c) {
    const double p11 = 0.75 * d * (1.0 + c * c) + (1.0 - d);
    return std::array<double, 6>{p11, p11 - (1.0 - d), 1.5 * d * c, 1.5 * d * dp * c,
                                 -0.75 * d * (1.0 - c * c), 0.0};
  };
}
Elements isotropic_elements() {
  return [](double) { return std::array<double, 6>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0}; };
}

struct Slot {
  Elements elements;
  gsf_test::Series series;  // expansion in the store's convention
  double ftrunc = 0.0;
};
Slot rayleigh_slot(double rho) { return {rayleigh_elements(rho), gsf_test::rayleigh(rho), 0.0}; }
Slot isotropic_slot() {
  gsf_test::Series s(1, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  return {isotropic_elements(), s, 0.0};
}

// Creates the store for the slots with orders 0..maxlord and a table of 721
// angles (every quarter degree).
void install_slots(pmt::CoefficientStore& store, const std::vector<Slot>& slots, int maxlord) {
  const int np = static_cast<int>(slots.size());
  constexpr int nang = 721;
  PhaseMatrixTable t(np);
  for (int s = 1; s <= np; ++s) {
    t.nscatang(s) = nang;
    for (int k = 1; k <= nang; ++k) {
      const double theta = 0.25 * (k - 1);
      const auto e = slots[s - 1].elements(std::cos(theta * pi / 180.0));
      t.phmx(s, k, 1) = theta;
      for (int c = 0; c < 6; ++c) t.phmx(s, k, c + 2) = e[c];
    }
  }
  store.phmx_coeff_allo(maxlord, np, t.nscatang.data());
  for (int s = 1; s <= np; ++s) {
    store.ftrunc(s) = slots[s - 1].ftrunc;
    const auto& ser = slots[s - 1].series;
    for (int l = 0; l <= maxlord && l < static_cast<int>(ser.size()); ++l) {
      store.betal(s, l) = ser[l][gsf_test::kBeta];
      store.alphal(s, l) = ser[l][gsf_test::kAlpha];
      store.zetal(s, l) = ser[l][gsf_test::kZeta];
      store.deltal(s, l) = ser[l][gsf_test::kDelta];
      store.gammal(s, l) = ser[l][gsf_test::kGamma];
      store.epsilonl(s, l) = ser[l][gsf_test::kEpsilon];
    }
  }
  store.phmx_assign(t);
}

// ----------------------------------------------------------------- the column

struct Layer {
  double dtau;
  double omega;
  int slot;
  int nsub = 2;
  double planck = 0.0;
};

enum class Bottom { black, specular_ground, flat_sea, rough_sea, brdf };

struct Column {
  double mu0 = -0.6;
  std::vector<Layer> air{{0.3, 1.0, 1}};
  std::vector<double> heights;  // 0..A in km; 10 km per layer when empty
  Bottom bottom = Bottom::black;
  double flam = 1.0;
  double nre = 1.5;
  double surface_emissivity = 0.0, surface_rad = 0.0, cmb_rad = 0.0;
  std::vector<Layer> sea;  // water layers below a sea surface
  double nwre = 1.34;
  int gauss = 4;  // streams per hemisphere besides the vertical
  int maxm = 4;
};

void reset_all(pmt::CoefficientStore& store) {
  rt::reset();
  snowbrdf::reset();
  rosslibrdf::reset();
  store = pmt::CoefficientStore{};
  save_ocean_mod::reset();
}

// Computational level of atmosphere boundary b.
int level_of(int b) { return b == 0 ? 1 : (b < rt::nalyr ? rt::alyr(b + 1).first_level : rt::alyr(rt::nalyr).last_level); }

// Builds the solver state of the column (the store must exist).
void build(const Column& col) {
  const int na = static_cast<int>(col.air.size());
  rt::nalyr = na;
  int nt = 1;
  for (const Layer& l : col.air) nt += l.nsub;
  const int la = nt;
  rt::tau.allocate(Dim(la));
  rt::tau_prsv.allocate(Dim(la));
  rt::alyr.allocate(Dim(na));
  rt::lbdo_a_prsv.allocate(Dim(na));
  rt::bt_planck.allocate(Dim(na));
  rt::height_atmosphere.allocate(Dim(0, na));
  int level = 1;
  rt::tau(1) = 0.0;
  for (int k = 1; k <= na; ++k) {
    const Layer& l = col.air[k - 1];
    Pixel& p = rt::alyr(k);
    p.ipt = l.slot;
    p.nsub = l.nsub;
    p.first_level = level;
    p.dtau = l.dtau / l.nsub;
    p.ssa = l.omega;
    p.wavelength = 0.55;
    p.tau_top = rt::tau(level);
    for (int j = 1; j <= l.nsub; ++j) rt::tau(level + j) = rt::tau(level) + j * p.dtau;
    level += l.nsub;
    p.last_level = k == na ? level : level - 1;
    p.tau_bottom = p.tau_top + l.dtau;
    rt::tau(level) = p.tau_bottom;
    rt::lbdo_a_prsv(k) = l.omega;
    rt::bt_planck(k) = l.planck;
  }
  for (int j = 1; j <= la; ++j) rt::tau_prsv(j) = rt::tau(j);
  for (int b = 0; b <= na; ++b)
    rt::height_atmosphere(b) = col.heights.empty() ? 10.0 * (na - b) : col.heights[b];
  rt::nttau = la;
  rt::totaltau = rt::tau(la);
  rt::secant_thetal.allocate(Dim(la));
  rt::secant_thetal_prsv.allocate(Dim(0, na));
  for (int j = 1; j <= la; ++j) rt::secant_thetal(j) = 1.0 / std::fabs(col.mu0);
  for (int b = 0; b <= na; ++b) rt::secant_thetal_prsv(b) = 1.0 / std::fabs(col.mu0);
  rt::surface_emissivity = col.surface_emissivity;
  rt::surface_rad = col.surface_rad;
  rt::cmb_rad = col.cmb_rad;
  switch (col.bottom) {
    case Bottom::black:
      rt::lamb = 1;
      rt::flam = 1.0;
      break;
    case Bottom::specular_ground:
      rt::lamb = 1;
      rt::flam = col.flam;
      rt::nmbre = col.nre;
      break;
    case Bottom::brdf:
      rt::pbrdf = 1;
      break;
    case Bottom::flat_sea:
    case Bottom::rough_sea:
      rt::ocean = 1;
      rt::flato = col.bottom == Bottom::flat_sea ? 1 : 0;
      rt::nwre = col.nwre;
      rt::oitau = rt::totaltau + 1e-12;
      break;
  }
  // Water layers continue the optical depth below the interface.
  const int no = static_cast<int>(col.sea.size());
  if (no > 0) {
    rt::nolyr = no;
    rt::olyr.allocate(Dim(no));
    rt::lbdo_o_prsv.allocate(Dim(no));
    double t = rt::oitau + 1e-12;
    for (int k = 1; k <= no; ++k) {
      Pixel& p = rt::olyr(k);
      p.ipt = col.sea[k - 1].slot;
      p.tau_top = t;
      t += col.sea[k - 1].dtau;
      p.tau_bottom = t;
      p.ssa = col.sea[k - 1].omega;
      rt::lbdo_o_prsv(k) = col.sea[k - 1].omega;
    }
    rt::nquadso = 1;
    rt::xjso.allocate(Dim(1));
    rt::xjso(1) = -std::sqrt(1.0 - (1.0 - col.mu0 * col.mu0) / (col.nwre * col.nwre));
  }
  std::vector<double> w;
  const auto x = gsf_test::stream_cosines(col.gauss, &w);
  gsf_test::set_streams(x, w, false);
  rt::maxmord = col.maxm;
  rt::maxlord = std::max(col.maxm, 2);
}

std::vector<double> streams() {
  std::vector<double> x;
  for (int i = 1; i <= rt::nquada; ++i) x.push_back(rt::xja(i));
  return x;
}

// Runs the atmospheric correction at the view cosines and azimuths.
void run_atmos(const pmt::CoefficientStore& store, double mu0, const std::vector<double>& mu,
               const std::vector<double>& phi) {
  const int nmu = static_cast<int>(mu.size()), nphi = static_cast<int>(phi.size());
  rt::lrada_sng.allocate(Dim(nmu), Dim(0, rt::nalyr), Dim(nphi));
  if (rt::spherical_shell_singlescattering_correction != 0)
    rt::lrada_sng_spsh.allocate(Dim(nmu), Dim(0, rt::nalyr), Dim(nphi));
  sngl_scat_crrct_atmos(store, mu0, nmu, nphi, phi.data(), mu.data(), 3);
}

void run_ocean(const pmt::CoefficientStore& store, double mu0, const std::vector<double>& mu,
               const std::vector<double>& phi) {
  const int nmu = static_cast<int>(mu.size()), nphi = static_cast<int>(phi.size());
  rt::lrado_sng.allocate(Dim(nmu), Dim(0, rt::nolyr), Dim(nphi));
  sngl_scat_crrct_ocean(store, mu0, nmu, nphi, phi.data(), mu.data());
}

void expect_stokes(const Array4& got, const Array4& want, double tol, const std::string& what) {
  for (int c = 1; c <= 4; ++c)
    EXPECT_NEAR(got(c), want(c), tol) << what << " component " << c;
}

// The solver's own first order on the streams of the built column, orders
// 0..maxmord, into lspmna_sng and lspa_sng_ro: the tables of the low-order
// path (spherical functions, phase components, the streams' layer
// attenuations) and the first order of every Fourier order.
void solver_first_order(const pmt::CoefficientStore& store, double mu0) {
  const int na = rt::nquada, la = rt::nttau, mm = rt::maxmord;
  rt::rad_map = 0;
  getdml(0, nullptr, 0, nullptr);
  allocate_phase_components(store, 0, 0);
  getpm(store, 0, nullptr, 0, nullptr);
  getsdml(mu0);
  getspm(store);
  for (auto* a : {&rt::dtaumuadw, &rt::exptauadw, &rt::dtaumuaup, &rt::exptauaup})
    a->allocate(Dim(1, la), Dim(na));
  for (int i = 1; i <= na; ++i) {
    const double am = std::fabs(rt::xja(i));
    for (int k = 2; k <= la; ++k) {
      rt::dtaumuadw(k, i) = 0.5 * (rt::tau(k) - rt::tau(k - 1)) / am;
      rt::exptauadw(k, i) = std::exp(-(rt::tau(k) - rt::tau(k - 1)) / am);
    }
    for (int k = 1; k < la; ++k) {
      rt::dtaumuaup(k, i) = 0.5 * (rt::tau(k + 1) - rt::tau(k)) / am;
      rt::exptauaup(k, i) = std::exp(-(rt::tau(k + 1) - rt::tau(k)) / am);
    }
  }
  for (auto* a : {&rt::lspmna, &rt::lspmna_sng, &rt::lspa_sng_ro})
    a->allocate(Dim(na), Dim(la), Dim(0, mm));
  for (int m = 0; m <= mm; ++m) single_scattering(m, mu0);
}

class ExactSingleScattering : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(store); }
  void TearDown() override { reset_all(store); }
  // The expansion coefficients of the test.
  pmt::CoefficientStore store;
};

// ------------------------------------------------------- against the solver

// With the view cosines on the solver's streams, the exact single scattering
// and emission equal the azimuthal synthesis of the solver's own first
// order at every layer boundary: both are exact integrals of the same
// source when the expansion is exact (Rayleigh with and without
// depolarisation, isotropic) and nothing is truncated. This pins the sign
// rule of the exact sources to the convention of the solver's fields.
TEST_F(ExactSingleScattering, StreamsEqualSolverFirstOrderAtEveryBoundary) {
  // Azimuths off the backward half of the principal plane: at phi = pi the
  // rotation angle of the exact phase matrix comes from sqrt(1 - cos^2) of a
  // cosine next to 1, which leaves U at about 1e-9 instead of 0.
  const std::vector<double> phis{0.0, 0.7, 2.0, 2.9};
  // The second solar cosine lies on a stream: both use their limit forms.
  for (const double mu0_choice : {-0.6, 0.0}) {
    reset_all(store);
    install_slots(store, {rayleigh_slot(0.0), rayleigh_slot(0.029), isotropic_slot()}, 4);
    Column col;
    col.air = {{0.1, 1.0, 1, 2, 0.0}, {0.3, 0.9, 2, 4, 0.02}, {0.2, 0.5, 3, 2, 0.05}};
    col.surface_emissivity = 0.7;
    col.surface_rad = 0.04;
    col.cmb_rad = 0.01;
    build(col);
    const double mu0 = mu0_choice != 0.0 ? mu0_choice : rt::xja(3);
    for (int j = 1; j <= rt::nttau; ++j) rt::secant_thetal(j) = 1.0 / std::fabs(mu0);
    for (int b = 0; b <= rt::nalyr; ++b) rt::secant_thetal_prsv(b) = 1.0 / std::fabs(mu0);
    rt::esun[0] = pi;
    rt::esun[1] = rt::esun[2] = rt::esun[3] = 0.0;

    // The solver's first order on its streams.
    const auto x = streams();
    const int na = rt::nquada, mm = rt::maxmord;
    for (int i = 1; i <= na; ++i)
      EXPECT_EQ(rt::xja(i), x[i - 1]);
    solver_first_order(store, mu0);

    run_atmos(store, mu0, x, phis);
    double scale = 0.0;
    for (const Array4& a : rt::lrada_sng) scale = std::max(scale, std::fabs(a.I()));
    ASSERT_GT(scale, 1e-3);
    for (int j = 1; j <= static_cast<int>(phis.size()); ++j)
      for (int i = 1; i <= na; ++i)
        for (int b = 0; b <= rt::nalyr; ++b) {
          const int lev = level_of(b);
          Array4 want = rt::lspmna_sng(i, lev, 0);
          want.U() = want.V() = 0.0;
          for (int m = 1; m <= mm; ++m) {
            const Array4& c = rt::lspmna_sng(i, lev, m);
            want.I() += 2.0 * std::cos(m * phis[j - 1]) * c.I();
            want.Q() += 2.0 * std::cos(m * phis[j - 1]) * c.Q();
            want.U() += 2.0 * std::sin(m * phis[j - 1]) * c.U();
            want.V() += 2.0 * std::sin(m * phis[j - 1]) * c.V();
          }
          expect_stokes(rt::lrada_sng(i, b, j), want, 1e-12 * scale,
                        "stream " + std::to_string(i) + " boundary " + std::to_string(b) +
                            " azimuth " + std::to_string(j) + " mu0 " + std::to_string(mu0));
        }
  }
}

// ------------------------------------------------------------- closed forms

// A homogeneous Rayleigh or isotropic layer, split into two equal halves,
// under a black ground: the single scattering at the top, the middle and
// the bottom, off and in the principal plane, against the dipole field
// and the closed-form path integral. The split also checks that a layer
// boundary carries the field on without change.
TEST_F(ExactSingleScattering, HomogeneousLayerMatchesClosedForm) {
  struct Case {
    const char* name;
    bool rayleigh;
    double omega;
  };
  const Case cases[] = {{"rayleigh", true, 1.0}, {"isotropic", false, 0.6}};
  const std::vector<double> mus{-0.8, -0.3, 0.3, 0.8};
  const std::vector<double> phis{0.0, 1.0, 2.5};
  for (const Case& cs : cases) {
    reset_all(store);
    install_slots(store, {cs.rayleigh ? rayleigh_slot(0.0) : isotropic_slot()}, 2);
    Column col;
    col.mu0 = -0.5;
    col.air = {{0.05, cs.omega, 1}, {0.05, cs.omega, 1}};
    build(col);
    run_atmos(store, col.mu0, mus, phis);
    const double depth[] = {0.0, 0.05, 0.1};
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 4; ++k)
        for (int b = 0; b <= 2; ++b) {
          const double mu = mus[k - 1];
          Array4 z = cs.rayleigh ? dipole(col.mu0, 1.0, 0.0, mu, phis[j - 1]) : Array4{{1.0, 0, 0, 0}};
          // Source per unit optical path: omega / (4 pi) times the solar
          // irradiance pi times the phase matrix.
          const double w = cs.omega / 4.0 * slab(mu, depth[b], 0.0, 0.1, 2.0);
          expect_stokes(rt::lrada_sng(k, b, j), z * w, 1e-12,
                        std::string(cs.name) + " mu " + std::to_string(mu) + " boundary " +
                            std::to_string(b) + " azimuth " + std::to_string(j));
        }
    if (cs.rayleigh) {
      // The principal plane: the values of the reading notes' check.
      EXPECT_NEAR(rt::lrada_sng(4, 0, 1).I(), 0.0202963465, 1e-9);
      EXPECT_NEAR(rt::lrada_sng(4, 0, 1).Q(), -0.0197237467, 1e-9);
      EXPECT_NEAR(rt::lrada_sng(1, 2, 1).I(), 0.0367789639, 1e-9);
      EXPECT_NEAR(rt::lrada_sng(1, 2, 1).Q(), -0.0030748796, 1e-9);
      EXPECT_EQ(rt::lrada_sng(4, 0, 1).U(), 0.0);
    }
  }
}

// The albedo factor omega / (1 - f omega) on the scaled grid, with the
// emission weighted by the scaled albedo.
TEST_F(ExactSingleScattering, TruncatedLayerScalesTheExactSourceByTheAlbedoFactor) {
  Slot s = isotropic_slot();
  s.ftrunc = 0.3;
  install_slots(store, {s}, 2);
  Column col;
  col.air = {{0.2, 0.8, 1, 2, 0.1}};
  build(col);
  rt::alyr(1).ssa = 0.8 * 0.7 / (1.0 - 0.3 * 0.8);  // the scaled albedo
  const std::vector<double> mus{-0.7, 0.4};
  run_atmos(store, col.mu0, mus, {0.3});
  const double af = 0.8 / (1.0 - 0.3 * 0.8);
  const double ssa = rt::alyr(1).ssa;
  EXPECT_NEAR(rt::lrada_sng(1, 1, 1).I(),
              af / 4.0 * slab(-0.7, 0.2, 0.0, 0.2, 1.0 / 0.6) +
                  0.1 * (1.0 - ssa) * (1.0 - std::exp(-0.2 / 0.7)),
              1e-13);
  EXPECT_NEAR(rt::lrada_sng(2, 0, 1).I(),
              af / 4.0 * slab(0.4, 0.0, 0.0, 0.2, 1.0 / 0.6) +
                  0.1 * (1.0 - ssa) * (1.0 - std::exp(-0.2 / 0.4)),
              1e-13);
}

// With pseudo-spherical slant factors the beam reaches each boundary
// attenuated by exp(-tau sec(boundary)) and decays inside the layer at the
// plane-parallel rate: a down-going view refers the layer's beam to the
// factor at its bottom, an up-going one to the factor at its top, and the
// specular beam to the factor at the bottom of the atmosphere.
TEST_F(ExactSingleScattering, SlantFactorsAttenuateTheBeamToTheLayerBoundaries) {
  install_slots(store, {isotropic_slot()}, 2);
  Column col;
  col.mu0 = -0.5;
  col.air = {{0.2, 1.0, 1}, {0.3, 1.0, 1}};
  col.bottom = Bottom::specular_ground;
  col.flam = 0.0;
  col.nre = 1.5;
  build(col);
  const double sec[] = {2.0, 2.3, 2.9};
  for (int b = 0; b <= 2; ++b) rt::secant_thetal_prsv(b) = sec[b];
  const std::vector<double> mus{-0.7, 0.6};
  run_atmos(store, col.mu0, mus, {0.4});
  const double tb[] = {0.0, 0.2, 0.5};
  const double r11 = fresnel(1.5, std::acos(0.5)).r11;
  auto layer_down = [&](int i, double tau) {
    return std::exp(-tb[i] * sec[i] + tb[i] * 2.0) * slab(-0.7, tau, tb[i - 1], tb[i], 2.0);
  };
  auto layer_up = [&](int i, double tau) {
    return std::exp(-tb[i - 1] * sec[i - 1] + tb[i - 1] * 2.0) * slab(0.6, tau, tb[i - 1], tb[i], 2.0);
  };
  // Reflected beam: exp(-T sec(A)) exp(-(T - t)/|mu0|).
  auto reflected = [&](double mu, double tau) {
    return r11 * std::exp(-0.5 * sec[2] - 0.5 * 2.0) * slab(mu, tau, 0.0, 0.5, -2.0);
  };
  const double down = 0.25 * (layer_down(1, 0.5) + layer_down(2, 0.5) + reflected(-0.7, 0.5));
  const double up = 0.25 * (layer_up(1, 0.0) + layer_up(2, 0.0) + reflected(0.6, 0.0));
  EXPECT_NEAR(rt::lrada_sng(1, 2, 1).I(), down, 1e-14);
  EXPECT_NEAR(rt::lrada_sng(2, 0, 1).I(), up, 1e-14);
}

// Thermal emission alone (no scattering): an isothermal column in
// equilibrium with a black bottom and a sky at the same Planck radiance is
// uniform; with a cold sky the downward radiance at the bottom is
// B (1 - exp(-tau/|mu|)) and the upward one at the top B.
TEST_F(ExactSingleScattering, IsothermalAbsorberEmitsItsPlanckRadiance) {
  struct Case {
    double cmb;
    bool uniform;
  };
  for (const Case cs : {Case{0.3, true}, Case{0.0, false}}) {
    reset_all(store);
    install_slots(store, {isotropic_slot()}, 2);
    Column col;
    col.air = {{0.4, 0.0, 1, 2, 0.3}, {0.8, 0.0, 1, 2, 0.3}};
    col.surface_emissivity = 1.0;
    col.surface_rad = 0.3;
    col.cmb_rad = cs.cmb;
    build(col);
    rt::esun[0] = 0.0;
    const std::vector<double> mus{-1.0, -0.4, 0.25, 1.0};
    run_atmos(store, col.mu0, mus, {0.0, 2.0});
    for (int j = 1; j <= 2; ++j)
      for (int k = 1; k <= 4; ++k)
        for (int b = 0; b <= 2; ++b) {
          const double mu = mus[k - 1];
          const double tau = b == 0 ? 0.0 : (b == 1 ? 0.4 : 1.2);
          double want = 0.3;
          if (!cs.uniform && mu < 0.0) want = 0.3 * (1.0 - std::exp(-tau / std::fabs(mu)));
          EXPECT_NEAR(rt::lrada_sng(k, b, j).I(), want, 1e-14) << mu << " " << b;
          EXPECT_EQ(rt::lrada_sng(k, b, j).Q(), 0.0);
        }
  }
}

// The beam reflected specularly at a flat sea or at the specular part of a
// ground, scattered once by a Rayleigh layer: the reflected beam carries
// (R11, R12) I over 4 pi from the depth of the reflection up with cosine
// |mu0|; the view along the mirror direction of the sun uses the limit
// form, which must agree with the closed form there as well.
TEST_F(ExactSingleScattering, SpecularlyReflectedBeamScatteredOnceMatchesClosedForm) {
  struct Case {
    const char* name;
    Bottom bottom;
    double flam, n;
  };
  const Case cases[] = {{"flat sea", Bottom::flat_sea, 1.0, 1.34},
                        {"ground", Bottom::specular_ground, 0.4, 1.5}};
  for (const Case& cs : cases) {
    reset_all(store);
    install_slots(store, {rayleigh_slot(0.0)}, 2);
    Column col;
    col.mu0 = -0.45;
    col.air = {{0.15, 1.0, 1}, {0.1, 1.0, 1}};
    col.bottom = cs.bottom;
    col.flam = cs.flam;
    col.nre = cs.n;
    col.nwre = cs.n;
    if (cs.bottom == Bottom::flat_sea) col.sea = {{1.0, 0.5, 1}};
    build(col);
    rt::cmb_rad = 0.0;
    rt::surface_rad = 0.0;
    const double tr = cs.bottom == Bottom::flat_sea ? rt::oitau : rt::totaltau;
    const std::vector<double> mus{-0.7, -0.2, 0.3, 0.45, 0.45 + 1e-6, 0.9};
    const std::vector<double> phis{0.0, 1.2, 3.0};
    run_atmos(store, col.mu0, mus, phis);
    const Fresnel f = fresnel(cs.n, std::acos(0.45));
    const double spec = 1.0 - cs.flam * (cs.bottom == Bottom::flat_sea ? 0.0 : 1.0);
    const double a = 1.0 / 0.45;
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= static_cast<int>(mus.size()); ++k)
        for (int b = 0; b <= 2; ++b) {
          const double mu = mus[k - 1];
          const double tau = b == 0 ? 0.0 : (b == 1 ? 0.15 : 0.25);
          const Array4 zd = dipole(col.mu0, 1.0, 0.0, mu, phis[j - 1]);
          const Array4 zr =
              dipole(0.45, spec * f.r11, spec * f.r12, mu, phis[j - 1]);
          // Reflected beam at depth t: exp(-tr/|mu0|) exp(-(tr - t)/|mu0|).
          const double wr = std::exp(-2.0 * tr * a);
          const Array4 want = zd * (0.25 * slab(mu, tau, 0.0, 0.25, a)) +
                              zr * (0.25 * wr * slab(mu, tau, 0.0, 0.25, -a));
          expect_stokes(rt::lrada_sng(k, b, j), want, 1e-12,
                        std::string(cs.name) + " mu " + std::to_string(mu) + " boundary " +
                            std::to_string(b));
        }
  }
}

// ---------------------------------------------------------- spherical shell

// Optical path from the point x to the top of the shell column along the
// unit vector u (independent ray-sphere geometry): the length of the ray
// inside each shell times the shell's extinction per km; blocked by the
// Earth.
double ray_path(const Vec3& x, const Vec3& u) {
  const double p = dot(x, u), x2 = dot(x, x);
  // Part of s >= 0 with |x + s u| <= rho.
  auto inside = [&](double rho) {
    const double d = p * p - x2 + rho * rho;
    if (d <= 0.0) return 0.0;
    const double hi = -p + std::sqrt(d), lo = std::max(0.0, -p - std::sqrt(d));
    return std::max(0.0, hi - lo);
  };
  const double r_ground = earth_radius + rt::height_atmosphere(rt::nalyr);
  if (inside(r_ground) > 1e-9) return blocked_path;
  double path = 0.0;
  for (int i = 1; i <= rt::nalyr; ++i) {
    const double zt = rt::height_atmosphere(i - 1), zb = rt::height_atmosphere(i);
    const double len = inside(earth_radius + zt) - inside(earth_radius + zb);
    path += len * (rt::alyr(i).tau_bottom - rt::alyr(i).tau_top) / (zt - zb);
  }
  return path;
}

// The spherical-shell march of one view direction for a single Rayleigh
// slot with no emission: the five-point trapezoid at quarter steps of
// altitude, each point on the straight line through the ground point of the
// view, lit along its own solar ray. `fine` replaces the trapezoid by a
// 2000-point rule in path length (the integral itself).
std::vector<Array4> shell_reference(double mu0, double mu, double phi, bool fine) {
  const int na = rt::nalyr;
  const Vec3 n = direction(mu, phi), sun_dir = direction(mu0, 0.0);
  const Vec3 to_sun{-sun_dir[0], -sun_dir[1], -sun_dir[2]};
  const double r0 = earth_radius;
  // Point at altitude z on the view line (upstream for a down-going view).
  auto point = [&](double z) {
    const double rz = r0 + z;
    const double t = std::sqrt(r0 * r0 * mu * mu + rz * rz - r0 * r0) - r0 * std::fabs(mu);
    const double sgn = mu < 0.0 ? -1.0 : 1.0;
    return Vec3{sgn * t * n[0], sgn * t * n[1], r0 + sgn * t * n[2]};
  };
  const Array4 j = dipole(mu0, 1.0, 0.0, mu, phi) * 0.25;
  std::vector<Array4> v(na + 1);
  const double b2 = r0 * r0 * (1.0 - mu * mu);
  auto s_of = [&](double z) { return std::sqrt((r0 + z) * (r0 + z) - b2); };
  auto layer = [&](int i, const Array4& old) {
    const double zt = rt::height_atmosphere(i - 1), zb = rt::height_atmosphere(i);
    const double rate = (rt::alyr(i).tau_bottom - rt::alyr(i).tau_top) / (zt - zb);
    const double tau_s = (s_of(zt) - s_of(zb)) * rate;
    double k = 0.0;
    if (!fine) {
      const double wt[5] = {0.5, 1, 1, 1, 0.5};
      for (int q = 0; q < 5; ++q) {
        const double z = mu < 0.0 ? zt - q * (zt - zb) / 4.0 : zb + q * (zt - zb) / 4.0;
        const double tn = mu < 0.0 ? tau_s - (s_of(zt) - s_of(z)) * rate
                                   : tau_s - (s_of(z) - s_of(zb)) * rate;
        k += wt[q] * std::exp(-ray_path(point(z), to_sun)) * std::exp(-tn);
      }
      k *= 0.25 * tau_s;
    } else {
      // Simpson's rule in optical path along the line.
      const int m = 2000;
      const double st = s_of(zt), sb = s_of(zb);
      for (int q = 0; q <= m; ++q) {
        const double s = mu < 0.0 ? st - q * (st - sb) / m : sb + q * (st - sb) / m;
        const double z = std::sqrt(s * s + b2) - r0;
        const double tn = tau_s * (1.0 - static_cast<double>(q) / m);
        const double w = (q == 0 || q == m) ? 1.0 : (q % 2 ? 4.0 : 2.0);
        k += w * std::exp(-ray_path(point(z), to_sun)) * std::exp(-tn);
      }
      k *= tau_s / m / 3.0;
    }
    return old * std::exp(-tau_s) + j * k;
  };
  if (mu < 0.0)
    for (int i = 1; i <= na; ++i) v[i] = layer(i, v[i - 1]);
  else
    for (int i = na; i >= 1; --i) v[i - 1] = layer(i, v[i]);
  return v;
}

Column shell_column(double mu0) {
  Column col;
  col.mu0 = mu0;
  col.air = {{0.02, 1.0, 1}, {0.05, 1.0, 1}, {0.08, 1.0, 1}, {0.1, 1.0, 1}};
  col.heights = {60.0, 20.0, 8.0, 3.0, 0.0};
  return col;
}

void install_shell(const Column& col) {
  build(col);
  rt::spherical_shell_singlescattering_correction = 1;
  slant_path_pss(col.mu0);
}

// Sun and view near the zenith: the spherical-shell field equals the
// plane-parallel one to the accuracy of the five-point trapezoid across a
// layer (a few 1e-4 here).
TEST_F(ExactSingleScattering, SphericalShellChangesNothingNearTheZenith) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  const Column col = shell_column(-0.98);
  install_shell(col);
  const std::vector<double> mus{-1.0, -0.97, 0.97, 1.0};
  const std::vector<double> phis{0.0, 2.0};
  run_atmos(store, col.mu0, mus, phis);
  for (int j = 1; j <= 2; ++j)
    for (int k = 1; k <= 4; ++k)
      for (int b = 0; b <= rt::nalyr; ++b) {
        const Array4& p = rt::lrada_sng(k, b, j);
        const Array4& s = rt::lrada_sng_spsh(k, b, j);
        const double scale = std::max(std::fabs(p.I()), 1e-6);
        for (int c = 1; c <= 4; ++c)
          EXPECT_NEAR(s(c), p(c), 1e-3 * scale) << "mu " << mus[k - 1] << " b " << b << " c " << c;
      }
}

// A low sun and grazing views: the spherical-shell field follows the
// spherical paths (checked against the same five-point rule on independent
// ray geometry, and within the rule's error against the path integral),
// and departs from the plane-parallel field.
TEST_F(ExactSingleScattering, SphericalShellFollowsSphericalPathsAtGrazingAngles) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  const Column col = shell_column(-0.06);
  install_shell(col);
  const std::vector<double> mus{-0.08, -0.3, 0.08, 0.3};
  // Off the backward principal plane, where U of the exact phase matrix
  // carries a rounding of about 1e-9.
  const std::vector<double> phis{0.0, 1.9, 3.0};
  run_atmos(store, col.mu0, mus, phis);
  double largest_departure = 0.0;
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 4; ++k) {
      const auto rule = shell_reference(col.mu0, mus[k - 1], phis[j - 1], false);
      const auto exact = shell_reference(col.mu0, mus[k - 1], phis[j - 1], true);
      for (int b = 0; b <= rt::nalyr; ++b) {
        const Array4& s = rt::lrada_sng_spsh(k, b, j);
        const double scale = std::max(std::fabs(rule[b].I()), 1e-8);
        const std::string what = "mu " + std::to_string(mus[k - 1]) + " phi " +
                                 std::to_string(phis[j - 1]) + " b " + std::to_string(b);
        expect_stokes(s, rule[b], 1e-9 * scale, what + " (rule)");
        // The rule places its points at equal steps of altitude but weights
        // them as equal steps of path; along the most grazing lines, where
        // path and altitude are least proportional, it departs from the
        // integral by several per cent.
        const double rule_error = std::fabs(mus[k - 1]) < 0.1 ? 0.1 : 0.03;
        EXPECT_NEAR(s.I(), exact[b].I(), rule_error * scale) << what << " (integral)";
        largest_departure = std::max(
            largest_departure, std::fabs(s.I() - rt::lrada_sng(k, b, j).I()) / scale);
      }
    }
  EXPECT_GT(largest_departure, 0.1);
}

// With the option off the spherical-shell field is neither zeroed nor
// written; with it on, the field starts from the plane-parallel boundary
// values and a view cosine of 0 gets nothing.
TEST_F(ExactSingleScattering, SphericalShellFieldIsOnlyTouchedWithTheOption) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  Column col = shell_column(-0.5);
  col.cmb_rad = 0.2;
  build(col);
  rt::lrada_sng_spsh.allocate(Dim(2), Dim(0, rt::nalyr), Dim(1));
  Array4 poison{{7.0, 7.0, 7.0, 7.0}};
  rt::lrada_sng_spsh.fill(poison);
  run_atmos(store, col.mu0, {-0.5, 0.5}, {0.0});
  for (const Array4& a : rt::lrada_sng_spsh)
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(a(c), 7.0);
  EXPECT_GT(rt::lrada_sng(1, rt::nalyr, 1).I(), 0.0);
}

// ------------------------------------------------------------- limb paths

// A line of sight whose zenith angle is taken at the top of the atmosphere:
// it ends at Q = (0, 0, R + z_top) with the up-going direction n, and runs
// back from there as P(t) = Q + t n, t <= 0. Independent ray geometry: the
// tangent point lies at t = -(Q . n), a shell of radius rho holds the part
// of the line within sqrt(rho^2 - b^2) of it.
struct TopLine {
  Vec3 q, n;
  double b2 = 0.0, t_tan = 0.0;
  TopLine(double mu, double phi) {
    q = {0.0, 0.0, earth_radius + rt::height_atmosphere(0)};
    n = direction(mu, phi);
    t_tan = -dot(q, n);
    b2 = dot(q, q) - t_tan * t_tan;
  }
  Vec3 at(double t) const { return {q[0] + t * n[0], q[1] + t * n[1], q[2] + t * n[2]}; }
  // Half-length of the chord of the sphere of radius rho (0 if missed).
  double half(double rho) const { return std::sqrt(std::max(0.0, rho * rho - b2)); }
  // Optical path along the line between t1 <= t2.
  double path(double t1, double t2) const {
    auto inside = [&](double rho) {
      const double w = half(rho);
      return std::max(0.0, std::min(t2, t_tan + w) - std::max(t1, t_tan - w));
    };
    double tau = 0.0;
    for (int i = 1; i <= rt::nalyr; ++i) {
      const double zt = rt::height_atmosphere(i - 1), zb = rt::height_atmosphere(i);
      tau += (inside(earth_radius + zt) - inside(earth_radius + zb)) *
             (rt::alyr(i).tau_bottom - rt::alyr(i).tau_top) / (zt - zb);
    }
    return tau;
  }
  double far_end() const { return 2.0 * t_tan; }
  // Where the line crosses altitude z before (far) or after (near) its
  // tangent point.
  double far_t(double z) const { return t_tan - half(earth_radius + z); }
  double near_t(double z) const { return t_tan + half(earth_radius + z); }
};

// Up-going limb views of the column: cosine at the top of the atmosphere
// for a tangent point at altitude zt_km.
double limb_cosine(double zt_km) {
  const double sv = (earth_radius + zt_km) / (earth_radius + rt::height_atmosphere(0));
  return std::sqrt(1.0 - sv * sv);
}

void install_limb(const Column& col) {
  install_shell(col);
  rt::ipss_viewangle_ground = 1;
  rt::esun[0] = pi;
}

// Along a limb path without scattering the field is the cosmic background
// transmitted along the whole chord plus the emission of an isothermal
// column, B + (cmb - B) exp(-tau): at the top (the viewer) the optical path
// of the whole chord, at the boundaries of the near leg the part of the
// chord behind their crossing. A thin homogeneous shell checks the chord
// formula 2 sqrt((R + z_top)^2 - b^2) k itself.
TEST_F(ExactSingleScattering, LimbPathTransmitsAlongTheWholeChord) {
  struct Case {
    std::vector<Layer> air;
    std::vector<double> heights;
    double tangent_altitude;
    double planck;
  };
  const std::vector<Case> cases{
      {{{0.01, 0.0, 1}, {0.01, 0.0, 1}}, {2.0, 1.0, 0.0}, 1.5, 0.0},  // homogeneous shell
      {{{0.01, 0.0, 1}, {0.01, 0.0, 1}}, {2.0, 1.0, 0.0}, 0.2, 0.0},  // tangent in layer 2
      {{{0.02, 0.0, 1}, {0.05, 0.0, 1}, {0.08, 0.0, 1}, {0.1, 0.0, 1}},
       {60.0, 20.0, 8.0, 3.0, 0.0}, 5.0, 0.0},
      {{{0.02, 0.0, 1}, {0.05, 0.0, 1}, {0.08, 0.0, 1}, {0.1, 0.0, 1}},
       {60.0, 20.0, 8.0, 3.0, 0.0}, 25.0, 0.7},
      {{{0.02, 0.0, 1}, {0.05, 0.0, 1}, {0.08, 0.0, 1}, {0.1, 0.0, 1}},
       {60.0, 20.0, 8.0, 3.0, 0.0}, 1.0, 0.7},
  };
  for (const Case& c : cases) {
    reset_all(store);
    install_slots(store, {rayleigh_slot(0.0)}, 2);
    Column col;
    col.mu0 = -0.5;
    col.air = c.air;
    for (Layer& l : col.air) l.planck = c.planck;
    col.heights = c.heights;
    col.cmb_rad = 1.0;
    install_limb(col);
    const double mu = limb_cosine(c.tangent_altitude);
    run_atmos(store, col.mu0, {mu}, {0.0, 2.0});
    const TopLine line(mu, 0.0);
    const double b = std::sqrt(line.b2);
    int a = rt::nalyr;
    for (int i = 1; i < rt::nalyr; ++i)
      if (b >= earth_radius + rt::height_atmosphere(i)) {
        a = i;
        break;
      }
    const std::string what = "tangent at " + std::to_string(c.tangent_altitude) + " km";
    if (c.heights.size() == 3 && c.tangent_altitude > 1.0) {
      const double rt_ = earth_radius + 2.0;
      const double chord = 2.0 * std::sqrt(rt_ * rt_ - line.b2) * 0.01;
      EXPECT_NEAR(rt::lrada_sng_spsh(1, 0, 1).I(), std::exp(-chord), 1e-12) << what;
    }
    for (int j = 1; j <= 2; ++j)
      for (int u = 0; u < a; ++u) {
        const double tau = line.path(line.far_end(), line.near_t(rt::height_atmosphere(u)));
        const double want = c.planck + (1.0 - c.planck) * std::exp(-tau);
        const Array4& got = rt::lrada_sng_spsh(1, u, j);
        EXPECT_NEAR(got.I(), want, 1e-10) << what << " boundary " << u;
        EXPECT_GT(tau, 0.0);
        for (int comp = 2; comp <= 4; ++comp) EXPECT_EQ(got(comp), 0.0) << what;
      }
  }
}

// The trapezoid rule of the limb path on independent ray geometry: the
// far-leg points on the far side of the tangent point, the near-leg points
// on the viewer's side, each lit along its own solar ray.
std::vector<Array4> limb_rule(double mu0, double mu, double phi) {
  const int na = rt::nalyr;
  const TopLine line(mu, phi);
  const Vec3 sun_dir = direction(mu0, 0.0);
  const Vec3 to_sun{-sun_dir[0], -sun_dir[1], -sun_dir[2]};
  const Array4 j = dipole(mu0, 1.0, 0.0, mu, phi) * 0.25;
  const double wt[5] = {0.5, 1, 1, 1, 0.5};
  auto sun = [&](double t) { return std::exp(-ray_path(line.at(t), to_sun)); };
  auto rate = [&](int i) {
    return (rt::alyr(i).tau_bottom - rt::alyr(i).tau_top) /
           (rt::height_atmosphere(i - 1) - rt::height_atmosphere(i));
  };
  auto hs = [&](double z) { return line.half(earth_radius + z); };
  const double b = std::sqrt(line.b2);
  int a = na;
  for (int i = 1; i < na; ++i)
    if (b >= earth_radius + rt::height_atmosphere(i)) {
      a = i;
      break;
    }
  std::vector<Array4> v(na + 1);
  Array4 w;
  for (int i = 1; i <= a; ++i) {
    const double zt = rt::height_atmosphere(i - 1), zb = rt::height_atmosphere(i);
    double tau_s, k = 0.0;
    if (i < a) {
      tau_s = (hs(zt) - hs(zb)) * rate(i);
      for (int q = 0; q < 5; ++q) {
        const double z = zt - q * (zt - zb) / 4.0;
        k += wt[q] * sun(line.far_t(z)) * std::exp(-(tau_s - (hs(zt) - hs(z)) * rate(i)));
      }
    } else {
      tau_s = 2.0 * hs(zt) * rate(i);
      const double t0 = line.far_t(zt), len = 2.0 * hs(zt);
      for (int q = 0; q < 5; ++q)
        k += wt[q] * sun(t0 + q * len / 4.0) * std::exp(-tau_s * (1.0 - q / 4.0));
    }
    w = w * std::exp(-tau_s) + j * (0.25 * tau_s * k);
  }
  v[a - 1] = w;
  for (int i = a - 1; i >= 1; --i) {
    const double zt = rt::height_atmosphere(i - 1), zb = rt::height_atmosphere(i);
    const double tau_s = (hs(zt) - hs(zb)) * rate(i);
    double k = 0.0;
    for (int q = 0; q < 5; ++q) {
      const double z = zb + q * (zt - zb) / 4.0;
      k += wt[q] * sun(line.near_t(z)) * std::exp(-(tau_s - (hs(z) - hs(zb)) * rate(i)));
    }
    v[i - 1] = v[i] * std::exp(-tau_s) + j * (0.25 * tau_s * k);
  }
  return v;
}

// The single-scattering integral along the whole chord, J k exp(-tau_sun)
// exp(-tau to the viewer), by Simpson's rule between the crossings of the
// layer boundaries.
Array4 limb_integral(double mu0, double mu, double phi, int m) {
  const TopLine line(mu, phi);
  const Vec3 sun_dir = direction(mu0, 0.0);
  const Vec3 to_sun{-sun_dir[0], -sun_dir[1], -sun_dir[2]};
  const Array4 j = dipole(mu0, 1.0, 0.0, mu, phi) * 0.25;
  std::vector<double> cuts{line.far_end(), 0.0};
  for (int i = 1; i <= rt::nalyr; ++i) {
    const double w = line.half(earth_radius + rt::height_atmosphere(i));
    if (w > 0.0) {
      cuts.push_back(line.t_tan - w);
      cuts.push_back(line.t_tan + w);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  double sum = 0.0;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const double t1 = cuts[c], t2 = cuts[c + 1];
    if (t2 - t1 < 1e-12) continue;
    const double tm = 0.5 * (t1 + t2);
    const Vec3 pm = line.at(tm);
    const double zm = std::sqrt(dot(pm, pm)) - earth_radius;
    int i = 1;
    while (i < rt::nalyr && zm < rt::height_atmosphere(i)) ++i;
    const double kext = (rt::alyr(i).tau_bottom - rt::alyr(i).tau_top) /
                        (rt::height_atmosphere(i - 1) - rt::height_atmosphere(i));
    for (int q = 0; q <= m; ++q) {
      const double t = t1 + q * (t2 - t1) / m;
      const double wq = (q == 0 || q == m) ? 1.0 : (q % 2 ? 4.0 : 2.0);
      sum += wq * (t2 - t1) / m / 3.0 * kext * std::exp(-ray_path(line.at(t), to_sun)) *
             std::exp(-line.path(t, 0.0));
    }
  }
  return j * sum;
}

// A low sun beside the limb: the field follows the trapezoid rule on
// independent geometry at every boundary the path reaches (the sun
// reaches the far and the near crossing of an altitude along different
// paths, so the two sides cannot be exchanged), and at the viewer it
// follows the integral along the chord within the rule's error.
TEST_F(ExactSingleScattering, LimbRadianceFollowsTheChordIntegral) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  Column col = shell_column(-0.15);
  install_limb(col);
  const std::vector<double> mus{limb_cosine(1.0), limb_cosine(12.0), limb_cosine(40.0)};
  const std::vector<double> phis{0.0, 1.2, 3.0};
  run_atmos(store, col.mu0, mus, phis);
  double side_contrast = 0.0;
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= 3; ++j) {
      const auto rule = limb_rule(col.mu0, mus[k - 1], phis[j - 1]);
      const std::string what = "mu " + std::to_string(mus[k - 1]) + " phi " +
                               std::to_string(phis[j - 1]);
      const TopLine line(mus[k - 1], phis[j - 1]);
      for (int b = 0; b <= rt::nalyr; ++b) {
        const bool reached = earth_radius + rt::height_atmosphere(b) > std::sqrt(line.b2) ||
                             b == 0;
        if (!reached) {
          // Below the tangent point the path reaches nothing.
          for (int c = 1; c <= 4; ++c) EXPECT_EQ(rt::lrada_sng_spsh(k, b, j)(c), 0.0);
          continue;
        }
        const double scale = std::max(std::fabs(rule[b].I()), 1e-10);
        expect_stokes(rt::lrada_sng_spsh(k, b, j), rule[b], 1e-9 * scale,
                      what + " b " + std::to_string(b));
      }
      const Array4 exact = limb_integral(col.mu0, mus[k - 1], phis[j - 1], 200);
      // The rule steps evenly in altitude but weights as even steps of path;
      // along the far and near legs next to a low tangent point, where path
      // and altitude are least proportional, it departs from the integral by
      // up to 8 per cent (tangent at 1 km).
      EXPECT_NEAR(rt::lrada_sng_spsh(k, 0, j).I(), exact.I(), 0.1 * exact.I()) << what;
      // The sun's path to the two crossings of 10 km altitude.
      const Vec3 sd = direction(col.mu0, 0.0);
      const Vec3 to_sun{-sd[0], -sd[1], -sd[2]};
      if (line.half(earth_radius + 10.0) > 0.0) {
        const double far = ray_path(line.at(line.far_t(10.0)), to_sun);
        const double near = ray_path(line.at(line.near_t(10.0)), to_sun);
        side_contrast = std::max(side_contrast, std::fabs(far - near));
      }
    }
  EXPECT_GT(side_contrast, 0.1);
}

// An optically thin shell seen along the limb: the radiance at the viewer is
// the single-scattering source times the optical path of the chord, J
// tau_chord, to first order in the optical depth: the limb brightening over
// the vertical path, with the polarisation of the dipole field.
TEST_F(ExactSingleScattering, ThinShellLimbRadianceIsTheSourceTimesTheChord) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  Column col;
  col.mu0 = -0.6;
  col.air = {{1e-7, 1.0, 1}, {2e-7, 1.0, 1}, {1e-7, 1.0, 1}};
  col.heights = {30.0, 15.0, 5.0, 0.0};
  install_limb(col);
  const std::vector<double> mus{limb_cosine(0.5), limb_cosine(8.0), limb_cosine(20.0)};
  const std::vector<double> phis{0.0, 1.0, 2.5};
  run_atmos(store, col.mu0, mus, phis);
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= 3; ++j) {
      const TopLine line(mus[k - 1], phis[j - 1]);
      const double tau_chord = line.path(line.far_end(), 0.0);
      const Array4 want = dipole(col.mu0, 1.0, 0.0, mus[k - 1], phis[j - 1]) * (0.25 * tau_chord);
      expect_stokes(rt::lrada_sng_spsh(k, 0, j), want, 1e-4 * want.I(),
                    "mu " + std::to_string(mus[k - 1]) + " phi " + std::to_string(phis[j - 1]));
      EXPECT_GT(tau_chord, 5.0 * 4e-7);  // far longer than the vertical path
    }
}

// With the view angle at the top, a line of sight that meets the ground is
// marched as before, on its own line: it follows the same rule on
// independent geometry; the top-referenced solar paths of either side
// follow the solar ray from the crossing they name.
TEST_F(ExactSingleScattering, TopReferencedViewsFollowTheirOwnLine) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  Column col = shell_column(-0.15);
  install_limb(col);
  const std::vector<double> mus{0.2, 0.4, 1.0};
  const std::vector<double> phis{0.0, 2.2};
  run_atmos(store, col.mu0, mus, phis);
  const Vec3 sd = direction(col.mu0, 0.0);
  const Vec3 to_sun{-sd[0], -sd[1], -sd[2]};
  const double wt[5] = {0.5, 1, 1, 1, 0.5};
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= 2; ++j) {
      const double mu = mus[k - 1], phi = phis[j - 1];
      const TopLine line(mu, phi);
      const Array4 jsrc = dipole(col.mu0, 1.0, 0.0, mu, phi) * 0.25;
      auto hs = [&](double z) { return line.half(earth_radius + z); };
      Array4 v;  // black ground
      for (int i = rt::nalyr; i >= 1; --i) {
        const double zt = rt::height_atmosphere(i - 1), zb = rt::height_atmosphere(i);
        const double rate = (rt::alyr(i).tau_bottom - rt::alyr(i).tau_top) / (zt - zb);
        const double tau_s = (hs(zt) - hs(zb)) * rate;
        double kk = 0.0;
        for (int q = 0; q < 5; ++q) {
          const double z = zb + q * (zt - zb) / 4.0;
          kk += wt[q] * std::exp(-ray_path(line.at(line.near_t(z)), to_sun)) *
                std::exp(-(tau_s - (hs(z) - hs(zb)) * rate));
        }
        v = v * std::exp(-tau_s) + jsrc * (0.25 * tau_s * kk);
        expect_stokes(rt::lrada_sng_spsh(k, i - 1, j), v, 1e-9 * std::max(v.I(), 1e-10),
                      "mu " + std::to_string(mu) + " boundary " + std::to_string(i - 1));
      }
    }
  // The solar path of the service itself on both sides of a limb line.
  const double mu = limb_cosine(4.0);
  for (const double phi : {0.0, 1.5, 3.0})
    for (const double z : {5.0, 12.0, 45.0})
      for (const int side : {0, 1}) {
        const TopLine line(mu, phi);
        const double t = side == 1 ? line.far_t(z) : line.near_t(z);
        int i = 1;
        while (i < rt::nalyr && z < rt::height_atmosphere(i)) ++i;
        double path = -1.0;
        slant_path_toa_fss(z, i, col.mu0, mu, phi, path, side);
        const double want = ray_path(line.at(t), to_sun);
        if (want == blocked_path) {
          EXPECT_EQ(path, blocked_path);
        } else {
          EXPECT_NEAR(path, want, 1e-9 * std::max(1.0, want))
              << "z " << z << " phi " << phi << " side " << side;
        }
      }
}

// The switch holds 0 or 1; any other value stops the spherical-shell single
// scattering and the solar path service, and is not looked at with the
// option off.
TEST_F(ExactSingleScattering, ViewAngleSwitchOutsideItsValuesStops) {
  install_slots(store, {rayleigh_slot(0.0)}, 2);
  const Column col = shell_column(-0.5);
  for (const int value : {2, -1}) {
    install_shell(col);
    rt::ipss_viewangle_ground = value;
    EXPECT_FATAL(run_atmos(store, col.mu0, {-0.5, 0.5}, {0.0}),
                 "IPSS_VIEWANGLE_GROUND NOT PROPERLY ASSIGNED");
    double path = 0.0;
    EXPECT_FATAL(slant_path_toa_fss(5.0, 3, -0.5, 0.5, 0.0, path, 0),
                 "IPSS_VIEWANGLE_GROUND NOT PROPERLY ASSIGNED");
    rt::spherical_shell_singlescattering_correction = 0;
    rt::lrada_sng.deallocate();
    rt::lrada_sng_spsh.deallocate();
    run_atmos(store, col.mu0, {-0.5, 0.5}, {0.0});
    EXPECT_GT(rt::lrada_sng(2, 0, 1).I(), 0.0);
    reset_all(store);
    install_slots(store, {rayleigh_slot(0.0)}, 2);
  }
  install_shell(col);
  rt::ipss_viewangle_ground = 1;
  double path = 0.0;
  EXPECT_FATAL(slant_path_toa_fss(5.0, 3, -0.5, 0.5, 0.0, path, 2),
               "SIDE 2 OF THE LINE OF SIGHT IS NOT 0 OR 1 IN SLANT_PATH_TOA_FSS");
}

// --------------------------------------------------------------- the water

void install_sea(const Column& col) {
  build(col);
  rt::esun[0] = pi;
}

// Under a flat sea the refracted beam (energy transmittance T11, T12 of
// the Fresnel law, Snell's cosine) is scattered once by Rayleigh water
// layers: the source per unit path is omega/(4 pi) times the beam's
// irradiance normal to itself, F |mu0| T / |mu_t| exp(-sec tau_s), with the
// polarisation of the dipole field.
TEST_F(ExactSingleScattering, FlatSeaWaterFieldMatchesClosedForm) {
  install_slots(store, {rayleigh_slot(0.0), isotropic_slot()}, 2);
  Column col;
  col.mu0 = -0.5;
  col.air = {{0.2, 1.0, 2}};
  col.bottom = Bottom::flat_sea;
  col.sea = {{0.4, 0.9, 1}, {0.7, 0.6, 1}};
  install_sea(col);
  const double n = 1.34;
  const double mu_t = -std::sqrt(1.0 - 0.75 / (n * n));
  EXPECT_NEAR(rt::xjso(1), mu_t, 1e-15);
  const std::vector<double> mus{-0.95, mu_t, -0.4, 0.4, 0.95};
  const std::vector<double> phis{0.0, 1.1, 2.9};
  run_ocean(store, col.mu0, mus, phis);
  const Fresnel f = fresnel(n, std::acos(0.5));
  const double t0 = rt::olyr(1).tau_top;
  const double beam = pi * 0.5 / std::fabs(mu_t) * std::exp(-rt::oitau / 0.5);
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 5; ++k)
      for (int b = 0; b <= 2; ++b) {
        const double mu = mus[k - 1];
        const double tau = b == 0 ? t0 : rt::olyr(b).tau_bottom;
        const Array4 z = dipole(mu_t, f.t11, f.t12, mu, phis[j - 1]);
        Array4 want;
        for (int i = 1; i <= 2; ++i) {
          const Pixel& l = rt::olyr(i);
          const double amp = rt::lbdo_o_prsv(i) / (4.0 * pi) * beam *
                             std::exp(rt::oitau / std::fabs(mu_t));
          // exp(-(t - t0)/|mu_t|) written as exp(t0/|mu_t|) exp(-t/|mu_t|).
          want += z * (amp * slab(mu, tau, l.tau_top, l.tau_bottom, 1.0 / std::fabs(mu_t)));
        }
        const double scale = 1e-12 * std::max(1.0, std::fabs(want.I()));
        expect_stokes(rt::lrado_sng(k, b, j), want, scale,
                      "mu " + std::to_string(mu) + " boundary " + std::to_string(b));
      }
}

// Views within rounding distance of the refracted sun in a very thin layer:
// the weight stays non-negative and continuous with the limit form used on
// the refracted direction itself, where the difference of two nearly equal
// exponentials would have rounded either way.
TEST_F(ExactSingleScattering, ViewsNextToTheRefractedSunRunAndJoinTheLimitForm) {
  install_slots(store, {isotropic_slot()}, 2);
  Column col;
  col.mu0 = -0.5;
  col.air = {{0.2, 1.0, 1}};
  col.bottom = Bottom::flat_sea;
  col.sea = {{3e-6, 1.0, 1}, {2e-6, 1.0, 1}};
  install_sea(col);
  const double mu_t = rt::xjso(1);
  std::vector<double> mus{mu_t};
  for (double d : {1e-11, -1e-11, 3e-11, -3e-11, 1e-10, -1e-10, 1e-9, -1e-9}) mus.push_back(mu_t + d);
  // The difference form of the weight on the same directions: at least one
  // of them rounds to a negative weight, so the fixture exercises the fault.
  bool difference_form_negative = false;
  for (double mu : mus) {
    if (std::fabs(mu - mu_t) < 1e-12) continue;
    for (int i = 1; i <= 2; ++i) {
      const Pixel& l = rt::olyr(i);
      const double f = std::exp(-std::fabs((l.tau_bottom - rt::oitau) / mu_t));
      const double h = f - std::exp(-(l.tau_bottom - l.tau_top) / std::fabs(mu)) *
                               std::exp((l.tau_top - rt::oitau) / mu_t);
      if (-(mu_t / (mu - mu_t)) * h < 0.0) difference_form_negative = true;
    }
  }
  EXPECT_TRUE(difference_form_negative);
  run_ocean(store, col.mu0, mus, {0.0});
  const Array4 limit = rt::lrado_sng(1, 2, 1);
  EXPECT_GT(limit.I(), 0.0);
  for (int k = 2; k <= static_cast<int>(mus.size()); ++k)
    EXPECT_NEAR(rt::lrado_sng(k, 2, 1).I(), limit.I(), 1e-8 * limit.I()) << mus[k - 1] - mu_t;
}

TEST_F(ExactSingleScattering, WaterStopsOnBrokenConfiguration) {
  install_slots(store, {isotropic_slot()}, 2);
  Column col;
  col.air = {{0.2, 1.0, 1}};
  col.bottom = Bottom::flat_sea;
  col.sea = {{0.5, 1.0, 1}};
  install_sea(col);
  rt::lrado_sng.allocate(Dim(1), Dim(0, 1), Dim(1));
  const double mu[] = {-0.5}, phi[] = {0.0};
  // A layer whose bottom lies above its top: a clearly negative weight.
  std::swap(rt::olyr(1).tau_top, rt::olyr(1).tau_bottom);
  EXPECT_FATAL(sngl_scat_crrct_ocean(store, -0.6, 1, 1, phi, mu), "CHK 6");
  std::swap(rt::olyr(1).tau_top, rt::olyr(1).tau_bottom);
  rt::nquadso = 2;
  EXPECT_FATAL(sngl_scat_crrct_ocean(store, -0.6, 1, 1, phi, mu),
               "SINGLE SCATTERING CHECK POINT 5");
  rt::nquadso = 1;
  rt::ocean_no_tran = 1;
  EXPECT_FATAL(sngl_scat_crrct_ocean(store, -0.6, 1, 1, phi, mu),
               "CALLING OCEAN CORRECTION WITHOUT OCEAN CONFIG");
  rt::ocean_no_tran = 0;
  rt::ocean = 0;
  EXPECT_FATAL(sngl_scat_crrct_ocean(store, -0.6, 1, 1, phi, mu),
               "CALLING OCEAN CORRECTION WITHOUT OCEAN CONFIG");
}

// ------------------------------------------------------- the stream terms

// A synthetic first-order field, quadratic in the stream cosine (so the
// interpolation reproduces it), different at every level and order.
Array4 synthetic(double x, int level, int m) {
  Array4 a;
  for (int c = 1; c <= 4; ++c)
    a(c) = 0.01 * c + 0.003 * level + 0.02 * m + (0.1 + 0.01 * c) * x + 0.05 * m * x * x;
  return a;
}

Array4 synthesised(double x, int level, int maxm, double phi) {
  Array4 s = synthetic(x, level, 0);
  s.U() = s.V() = 0.0;
  for (int m = 1; m <= maxm; ++m) {
    const Array4 c = synthetic(x, level, m);
    s.I() += 2.0 * std::cos(m * phi) * c.I();
    s.Q() += 2.0 * std::cos(m * phi) * c.Q();
    s.U() += 2.0 * std::sin(m * phi) * c.U();
    s.V() += 2.0 * std::sin(m * phi) * c.V();
  }
  return s;
}

// Over a rough sea with the surface expansion the solver's first order of
// the reflected beam reaches the view directions at the detector boundaries
// only: read at the detector's computational level, added at its boundary,
// once even when two detectors share the boundary. Over a rough sea without
// the expansion and over a BRDF ground the exact first order along the
// views takes its place and the streams' does not reach the views at all
// (with no sun the exact one adds nothing).
TEST_F(ExactSingleScattering, ReflectedFirstOrderOfTheStreamsReachesTheDetectorBoundariesOnce) {
  struct Case {
    Bottom bottom;
    int osfrexp;
    bool streams;
  };
  for (const Case cs : {Case{Bottom::rough_sea, 1, true}, Case{Bottom::brdf, 0, false},
                        Case{Bottom::rough_sea, 0, false}}) {
    reset_all(store);
    install_slots(store, {isotropic_slot()}, 2);
    Column col;
    col.air = {{0.1, 0.0, 1}, {0.2, 0.0, 1}, {0.3, 0.0, 1}};
    col.bottom = cs.bottom;
    col.maxm = 3;
    build(col);
    rt::osfrexp = cs.osfrexp;
    rt::esun[0] = 0.0;
    const int na = rt::nquada, la = rt::nttau;
    rt::lspa_sng_ro.allocate(Dim(na), Dim(la), Dim(0, 3));
    for (int i = 1; i <= na; ++i)
      for (int j = 1; j <= la; ++j)
        for (int m = 0; m <= 3; ++m) rt::lspa_sng_ro(i, j, m) = synthetic(rt::xja(i), j, m);
    // Detectors at the top, twice at the bottom of layer 2, at the ground.
    rt::ndtaua = 4;
    rt::indxdeta.allocate(Dim(4));
    rt::indxdeta_sngscat.allocate(Dim(4));
    const int bnd[] = {0, 2, 2, 3};
    for (int d = 1; d <= 4; ++d) {
      rt::indxdeta_sngscat(d) = bnd[d - 1];
      rt::indxdeta(d) = level_of(bnd[d - 1]);
    }
    const std::vector<double> mus{-0.85, -0.35, 0.35, 0.85};
    const std::vector<double> phis{0.0, 1.3, 4.0};
    run_atmos(store, col.mu0, mus, phis);
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 4; ++k)
        for (int b = 0; b <= 3; ++b) {
          const bool detector = b != 1 && cs.streams;
          const Array4 want = detector ? synthesised(mus[k - 1], level_of(b), 3, phis[j - 1]) : Array4{};
          expect_stokes(rt::lrada_sng(k, b, j), want, 1e-13,
                        "osfrexp " + std::to_string(cs.osfrexp) + ", mu " +
                            std::to_string(mus[k - 1]) + " boundary " + std::to_string(b));
        }
  }
}

// In the water, under a rough sea as under a flat one: with an inelastic
// source its first order of orders 0..2 comes from the streams to the ocean
// detector boundaries, once per boundary; the solver's in-water first order
// of the refracted beam does not (without a sun, nothing else arrives).
TEST_F(ExactSingleScattering, WaterFirstOrderOfTheInelasticSourceReachesTheDetectorBoundariesOnce) {
  struct Case {
    Bottom bottom;
    bool inelastic;
  };
  for (const Case cs : {Case{Bottom::rough_sea, false}, Case{Bottom::rough_sea, true},
                        Case{Bottom::flat_sea, true}}) {
    reset_all(store);
    install_slots(store, {isotropic_slot()}, 2);
    Column col;
    col.air = {{0.1, 0.0, 1}};
    col.bottom = cs.bottom;
    col.sea = {{0.5, 0.0, 1}, {0.5, 0.0, 1}};
    col.maxm = 4;
    install_sea(col);
    rt::esun[0] = 0.0;
    std::vector<double> w;
    const auto xo = gsf_test::stream_cosines(3, &w);
    gsf_test::set_streams(xo, w, true);
    const int no = rt::nquado;
    const int fo = 10, nt = 20;
    rt::lspmno_sng.allocate(Dim(no), Dim(fo, nt), Dim(0, 4));
    rt::lspmno_inelastic_sng.allocate(Dim(no), Dim(fo, nt), Dim(0, 2));
    for (int i = 1; i <= no; ++i)
      for (int j = fo; j <= nt; ++j) {
        for (int m = 0; m <= 4; ++m) rt::lspmno_sng(i, j, m) = synthetic(rt::xjo(i), j, m);
        for (int m = 0; m <= 2; ++m)
          rt::lspmno_inelastic_sng(i, j, m) = synthetic(rt::xjo(i), j + 50, m);
      }
    rt::raman_source_flag = cs.inelastic ? 1 : 0;
    rt::ndtauo = 3;
    rt::indxdeto.allocate(Dim(3));
    rt::indxdeto_sngscat.allocate(Dim(3));
    const int bnd[] = {0, 2, 2}, lev[] = {fo, nt, nt};
    for (int d = 1; d <= 3; ++d) {
      rt::indxdeto_sngscat(d) = bnd[d - 1];
      rt::indxdeto(d) = lev[d - 1];
    }
    // Only the stream terms: no scattering in the water.
    const std::vector<double> mus{-0.8, -0.3, 0.3, 0.8};
    const std::vector<double> phis{0.0, 0.9, 2.2};
    run_ocean(store, col.mu0, mus, phis);
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 4; ++k)
        for (int b = 0; b <= 2; ++b) {
          Array4 want;
          if (b != 1) {
            const int l = b == 0 ? fo : nt;
            if (cs.inelastic) want += synthesised(mus[k - 1], l + 50, 2, phis[j - 1]);
          }
          expect_stokes(rt::lrado_sng(k, b, j), want, 1e-13,
                        "mu " + std::to_string(mus[k - 1]) + " boundary " + std::to_string(b));
        }
  }
}

// Under a rough sea the single scattering of the refracted beam going up
// just below the surface, in Fourier components at any cosine (the light
// the surface passes on), synthesises at every azimuth to the march along
// the view directions, all four components: the two forms scatter the same
// rays of the beam, one in the azimuth domain and one through the product
// of the Fourier series (a Rayleigh water, whose single scattering holds
// no order above 2, within the orders kept). And at the calmest rough sea
// (0.5 m/s) the field approaches the flat sea's single Snell beam, within
// 2e-3 (the facets' transmission and spread against the flat Fresnel
// transmission: -0.04 to +0.11 % here).
TEST_F(ExactSingleScattering, RoughSeaUpwellingInFourierComponentsIsTheMarch) {
  const std::vector<double> mus{0.15, 0.45, 0.8, 1.0};
  const std::vector<double> phis{0.0, 0.9, 2.2, pi};
  for (const double wind : {0.5, 6.0}) {
    SCOPED_TRACE(wind);
    reset_all(store);
    install_slots(store, {rayleigh_slot(0.0), rayleigh_slot(0.029)}, 2);
    Column col;
    col.mu0 = -0.7;
    col.air = {{0.2, 1.0, 1}};
    col.bottom = Bottom::rough_sea;
    col.sea = {{0.3, 0.9, 2}, {0.8, 0.7, 2}};
    col.maxm = 4;
    install_sea(col);
    vrt::test::set_rough_sea(wind, col.nwre);
    rt::wcflg = 0;
    run_ocean(store, col.mu0, mus, phis);
    std::vector<Array4> f;
    rough_sea_upwelling_single_scattering(store, col.mu0, static_cast<int>(mus.size()), mus.data(),
                                          f);
    double largest = 0.0;
    for (std::size_t k = 0; k < mus.size(); ++k)
      for (std::size_t j = 0; j < phis.size(); ++j) {
        Array4 v;
        for (int m = 0; m <= 4; ++m) {
          const Array4& c = f[k * 5 + static_cast<std::size_t>(m)];
          const double w = m == 0 ? 1.0 : 2.0;
          v(1) += w * c(1) * std::cos(m * phis[j]);
          v(2) += w * c(2) * std::cos(m * phis[j]);
          v(3) += w * c(3) * std::sin(m * phis[j]);
          v(4) += w * c(4) * std::sin(m * phis[j]);
        }
        const Array4& want = rt::lrado_sng(static_cast<int>(k) + 1, 0, static_cast<int>(j) + 1);
        largest = std::max(largest, want.I());
        expect_stokes(v, want, 1e-12 * want.I(),
                      "mu " + std::to_string(mus[k]) + " phi " + std::to_string(phis[j]));
      }
    EXPECT_GT(largest, 1e-3);
    if (wind > 1.0) continue;
    // The flat sea's field of the same column.
    const FArray<Array4, 3> rough = rt::lrado_sng;
    rt::lrado_sng.deallocate();
    rt::flato = 1;
    run_ocean(store, col.mu0, mus, phis);
    for (std::size_t k = 0; k < mus.size(); ++k)
      for (std::size_t j = 0; j < phis.size(); ++j) {
        const Array4& flat = rt::lrado_sng(static_cast<int>(k) + 1, 0, static_cast<int>(j) + 1);
        const Array4& r = rough(static_cast<int>(k) + 1, 0, static_cast<int>(j) + 1);
        EXPECT_NEAR(r.I(), flat.I(), 2e-3 * flat.I()) << "mu " << mus[k] << " phi " << phis[j];
      }
  }
}

// Elements of a depolarising Henyey-Greenstein phase function of
// asymmetry g (P11 alone), its series to order 2 in the store.
double henyey_greenstein(double g, double c) {
  return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * c, 1.5);
}
Slot henyey_greenstein_slot(double g) {
  Elements e = [g](double c) {
    return std::array<double, 6>{henyey_greenstein(g, c), 0.0, 0.0, 0.0, 0.0, 0.0};
  };
  gsf_test::Series s(3, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  for (int l = 0; l < 3; ++l) s[l][gsf_test::kBeta] = (2.0 * l + 1.0) * std::pow(g, l);
  return {e, s, 0.0};
}

// The direct beam refracted by the rough sea as the test's own quadrature
// over the in-water directions: composite Gauss rules of a quarter of a
// degree in the zenith angle and in the azimuth, where the kernel exceeds
// 1e-10 of its peak; each node a beam of radiance k11 E / pi below the
// surface (E the direct irradiance reaching it), weighed by d mu d phi.
struct BeamNode {
  Vec3 dir;
  double mu, light;
};
std::vector<BeamNode> refracted_beam_nodes(double mu0) {
  const double n = rt::nwre, e_below = rt::esun[0] * std::exp(-rt::oitau / std::fabs(mu0)) / pi;
  const double step = 0.25 * pi / 180.0;
  std::vector<double> th, wth, ph, wph;
  vrt::test::composite_gauss(0.0, std::asin(1.0 / n), static_cast<int>(std::asin(1.0 / n) / step), 4,
                             th, wth);
  const auto k11 = [&](double mt, double phi) {
    Matrix44 k;
    btdm_at_ocean(mu0, 0.0, mt, phi, n, rt::nwim, k);
    return k(1, 1);
  };
  double peak = 0.0;
  for (const double t : th) peak = std::max(peak, k11(-std::cos(t), 0.0));
  std::vector<BeamNode> nodes;
  for (std::size_t i = 0; i < th.size(); ++i) {
    const double mt = -std::cos(th[i]);
    if (!(k11(mt, 0.0) > 1e-10 * peak)) continue;
    double edge = pi;
    for (int q = 1; q <= 1800; ++q)
      if (!(k11(mt, pi * q / 1800.0) > 1e-10 * peak)) {
        edge = pi * q / 1800.0;
        break;
      }
    vrt::test::composite_gauss(-edge, edge, std::max(2, static_cast<int>(2.0 * edge / step)), 4, ph, wph);
    for (std::size_t j = 0; j < ph.size(); ++j)
      nodes.push_back({direction(mt, ph[j]), mt, wth[i] * std::sin(th[i]) * wph[j] * k11(mt, ph[j]) * e_below});
  }
  return nodes;
}

// The intensity that the beam of `nodes`, scattered once in the top water
// layer (optical depth d, albedo omega, P11 = p), sends down along (mu < 0,
// phi) to the layer's bottom: each node's light decays along its own
// cosine to the depth t, exp(-t / |mu_t|), and what it scatters there
// along the view to d, exp(-(d - t) / |mu|), over dt / |mu|.
double scattered_down(const std::vector<BeamNode>& nodes, double mu, double phi, double d,
                      double omega, const std::function<double(double)>& p) {
  const Vec3 view = direction(mu, phi);
  const double amu = std::fabs(mu);
  double sum = 0.0;
  for (const BeamNode& b : nodes) {
    const double path = std::exp(-d / amu) * phi_int(1.0 / amu - 1.0 / std::fabs(b.mu), d) / amu;
    sum += b.light * p(dot(b.dir, view)) * path;
  }
  return omega / (4.0 * pi) * sum;
}

// Under a rough sea (8 m/s) whose beam spreads over some ten degrees in the
// water, a water of strongly forward-peaked scattering (Henyey-Greenstein g
// = 0.95, whose phase function halves within 2 degrees) sends down, along
// views 3 to 10 degrees off the refracted sun, the light of the beam's
// fine rule: within 0.5 % of the test's own quadrature of the beam a
// quarter of a degree fine (0.13 % here; the core rule, whose nodes lie 3
// degrees apart, misses by up to 6 %), as the core rule holds a view 35
// degrees off, where the scattering is smooth on the beam's scale.
TEST_F(ExactSingleScattering, ViewsNearTheRefractedBeamSeeItThroughAForwardPeak) {
  const double g = 0.95;
  install_slots(store, {rayleigh_slot(0.0), henyey_greenstein_slot(g)}, 2);
  Column col;
  col.mu0 = -0.7;
  col.air = {{0.2, 1.0, 1}};
  col.bottom = Bottom::rough_sea;
  col.sea = {{0.3, 0.9, 2}};
  install_sea(col);
  vrt::test::set_rough_sea(8.0, col.nwre);
  rt::wcflg = 0;
  // The down-going views are marched to the detector's boundary, the
  // bottom of the layer.
  rt::ndtauo = 1;
  rt::indxdeto_sngscat.allocate(Dim(1));
  rt::indxdeto_sngscat(1) = 1;
  const double t_t = std::asin(std::sqrt(1.0 - col.mu0 * col.mu0) / col.nwre);
  const std::vector<double> off{-10.0, -5.0, 3.0, 7.0, 35.0};  // degrees from the refracted sun
  std::vector<double> mus;
  for (const double d : off) mus.push_back(-std::cos(t_t + d * pi / 180.0));
  run_ocean(store, col.mu0, mus, {0.0});
  const std::vector<BeamNode> beam = refracted_beam_nodes(col.mu0);
  for (std::size_t k = 0; k < mus.size(); ++k) {
    const double want = scattered_down(beam, mus[k], 0.0, 0.3, 0.9,
                                       [g](double c) { return henyey_greenstein(g, c); });
    ASSERT_GT(want, 0.0);
    EXPECT_NEAR(rt::lrado_sng(static_cast<int>(k) + 1, 1, 1).I(), want, 5e-3 * want)
        << off[k] << " degrees off the refracted sun";
  }
}

// A very thick layer under a grazing sun: the beam's attenuation to the
// layer bottom underflows while its growth across the layer overflows; the
// weight is still the finite value of the integral, dominated by the top
// of the layer.
TEST_F(ExactSingleScattering, ThickLayerUnderGrazingSunGivesAFiniteWeight) {
  install_slots(store, {isotropic_slot()}, 2);
  Column col;
  col.mu0 = -0.05;
  col.air = {{0.01, 0.0, 1}, {50.0, 1.0, 1}};
  build(col);
  const double mu = -0.9;
  run_atmos(store, col.mu0, {mu}, {0.0});
  const double got = rt::lrada_sng(1, 2, 1).I();
  ASSERT_TRUE(std::isfinite(got));
  // (1/|mu|) int_0^D exp(-(t0 + s)/|mu0|) exp(-(D - s)/|mu|) ds, from the top.
  const double a = 1.0 / 0.05, c = 1.0 / 0.9, d = 50.0;
  const double want =
      0.25 * std::exp(-0.01 * a - d * c) / 0.9 * (-std::expm1(-d * (a - c))) / (a - c);
  EXPECT_GT(want, 0.0);
  EXPECT_NEAR(got, want, 1e-12 * want);
}

}  // namespace

// ------------------------------------------------- the sky in components

// The sky's exact first order at the bottom, in Fourier components, stands
// in for the streams' own first order: where the expansion is exact
// (Rayleigh with and without depolarisation, isotropic) and nothing is
// truncated, the components at the down-going streams equal the solver's
// first order there in every order and Stokes component, the emission of
// the layers and the cosmic background included. This pins the components'
// normalisation and the sines of U and V to the solver's series.
TEST_F(ExactSingleScattering, SkyComponentsAtTheStreamsAreTheSolversFirstOrder) {
  install_slots(store, {rayleigh_slot(0.0), rayleigh_slot(0.029), isotropic_slot()}, 4);
  Column col;
  col.air = {{0.1, 1.0, 1, 2, 0.0}, {0.3, 0.9, 2, 4, 0.02}, {0.2, 0.5, 3, 2, 0.05}};
  col.cmb_rad = 0.01;
  build(col);
  const double mu0 = col.mu0;
  rt::esun[0] = pi;
  rt::esun[1] = rt::esun[2] = rt::esun[3] = 0.0;
  const int la = rt::nttau, mm = rt::maxmord;
  solver_first_order(store, mu0);

  const int down = rt::nqdad2;
  std::vector<double> x;
  for (int i = 1; i <= down; ++i) x.push_back(rt::xja(i));
  std::vector<Array4> c;
  sky_single_scattering_components(store, mu0, down, x.data(), c);
  ASSERT_EQ(c.size(), static_cast<std::size_t>(down * (mm + 1)));
  double scale = 0.0;
  for (int i = 1; i <= down; ++i) scale = std::max(scale, std::fabs(rt::lspmna_sng(i, la, 0).I()));
  ASSERT_GT(scale, 1e-3);
  int polarised = 0;
  for (int i = 1; i <= down; ++i)
    for (int m = 0; m <= mm; ++m) {
      const Array4& want = rt::lspmna_sng(i, la, m);
      polarised += std::fabs(want.U()) > 1e-4 * scale ? 1 : 0;
      expect_stokes(c[static_cast<std::size_t>((i - 1) * (mm + 1) + m)], want, 1e-10 * scale,
                    "stream " + std::to_string(i) + " order " + std::to_string(m));
    }
  EXPECT_GT(polarised, 2);  // the sines of U were compared where they matter
}

// Next to the sun the sky is the aureole of a forward-peaked phase function
// (Henyey-Greenstein, g = 0.95: a peak a few degrees wide): each component
// is the azimuth integral of the exact sky at the bottom
// (sky_single_scattering_at_bottom) against cos m phi (I, Q) or sin m phi
// (U, V), here by a fine composite Gauss rule, to 2e-6 of the intensity's
// order 0, also along the sun's own cosine, where the peak is sharpest,
// and beside a polarising Rayleigh layer.
TEST_F(ExactSingleScattering, SkyComponentsAreTheAzimuthIntegralsOfTheAureole) {
  const double g = 0.95;
  Elements hg = [g](double c) {
    const double p = (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * c, 1.5);
    return std::array<double, 6>{p, p, p, p, 0.0, 0.0};
  };
  install_slots(
      store, {rayleigh_slot(0.029), {hg, gsf_test::Series(1, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}), 0.3}},
      4);
  Column col;
  col.mu0 = -0.6;
  col.air = {{0.1, 1.0, 1, 2, 0.0}, {0.3, 0.9, 2, 4, 0.0}};
  col.maxm = 12;
  build(col);
  rt::esun[0] = pi;
  rt::esun[1] = rt::esun[2] = rt::esun[3] = 0.0;
  const std::vector<double> mus{-0.6, -0.62, -0.7, -0.98, -0.2};
  std::vector<Array4> c;
  sky_single_scattering_components(store, col.mu0, static_cast<int>(mus.size()), mus.data(), c);
  const int orders = rt::maxmord + 1;
  // 3000 panels of 4 Gauss nodes on [0, pi].
  constexpr int panels = 3000;
  double x4[4], w4[4];
  gauss_legendre(-1.0, 1.0, x4, w4, 4);
  for (std::size_t k = 0; k < mus.size(); ++k) {
    std::vector<Array4> want(static_cast<std::size_t>(orders));
    for (int p = 0; p < panels; ++p)
      for (int q = 0; q < 4; ++q) {
        const double h = pi / panels;
        const double phi = h * (p + 0.5 + 0.5 * x4[q]);
        const Array4 l = sky_single_scattering_at_bottom(store, col.mu0, mus[k], phi);
        for (int m = 0; m < orders; ++m) {
          const double cw = 0.5 * h * w4[q] / pi;
          want[m].I() += cw * std::cos(m * phi) * l.I();
          want[m].Q() += cw * std::cos(m * phi) * l.Q();
          want[m].U() += cw * std::sin(m * phi) * l.U();
          want[m].V() += cw * std::sin(m * phi) * l.V();
        }
      }
    ASSERT_GT(want[0].I(), 0.0);
    for (int m = 0; m < orders; ++m)
      expect_stokes(c[k * static_cast<std::size_t>(orders) + static_cast<std::size_t>(m)], want[m],
                    2e-6 * want[0].I(), "mu " + std::to_string(mus[k]) + " order " + std::to_string(m));
  }
}
