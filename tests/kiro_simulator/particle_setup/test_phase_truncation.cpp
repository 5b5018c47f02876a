// The particle-optics store and the truncated expansions of its matrices:
// the Rayleigh round trip against the pinned coefficients, the zero-element
// cases, the sign chain of a Mie matrix, the reconstruction of a peaked
// phase function, the two routes, the order limit, the band ranges and the
// stop for a P11 that is not positive; the forward-peak fallback where the
// fit's fraction falls below zero, sound fits kept bit for bit, and the
// aerosol warnings of a band whose series misses its backscattering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/bfit.hpp"
#include "foundation/gsf.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "particle_optics/mie.hpp"
#include "particle_setup/mie_optics.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/phase_truncation.hpp"
#include "test_support.hpp"

namespace pt = phase_matrix_truncation;
using vrt::particle_setup::arsl_coeff_kiro_trunc;
using vrt::particle_setup::miecoeff_trunc_mono;
using vrt::particle_setup::MieModeResult;
using vrt::particle_setup::phmx_expansion_singlelayer;
using vrt::particle_setup::spher_interface;

namespace {

// The 401 angles of the Mie tabulation.
std::vector<double> mie_angles() {
  MieModeResult m;
  std::vector<double> a1(2, 0.0);
  a1[0] = 1.0;
  std::vector<double> z(2, 0.0);
  int nang = 0;
  vrt::mie::matr(a1, z, z, z, z, z, 0, MieModeResult::nrows, nang, m.table);
  return {m.table.begin(), m.table.begin() + nang};
}

// Rayleigh scattering with depolarisation factor rho, columns angle, P11,
// P22, P33, P44, P12, P34.
std::vector<std::vector<double>> rayleigh(const std::vector<double>& ang, double rho) {
  const double d = (1.0 - rho) / (1.0 + rho / 2.0);
  const double dp = (1.0 - 2.0 * rho) / (1.0 - rho);
  std::vector<std::vector<double>> m(7, std::vector<double>(ang.size()));
  for (std::size_t i = 0; i < ang.size(); ++i) {
    const double u = std::cos(ang[i] * 0.017453292519943295);
    m[0][i] = ang[i];
    m[1][i] = 0.75 * d * (1.0 + u * u) + (1.0 - d);
    m[2][i] = 0.75 * d * (1.0 + u * u);
    m[3][i] = 1.5 * d * u;
    m[4][i] = 1.5 * d * dp * u;
    m[5][i] = -0.75 * d * (1.0 - u * u);
    m[6][i] = 0.0;
  }
  return m;
}

// Puts a matrix into band b of every component.
void put(vrt::ParticleStore& st, int b, const std::vector<std::vector<double>>& m) {
  const int n = static_cast<int>(m[0].size());
  for (int k = 1; k <= st.ncomp; ++k) {
    st.num_scat_ang(k) = n;
    for (int c = 0; c <= 6; ++c)
      for (int a = 1; a <= n; ++a) st.phmxmie_arsl(k, b, a, c) = m[static_cast<std::size_t>(c)][static_cast<std::size_t>(a - 1)];
  }
}

class Truncation : public ::testing::Test {
 protected:
  vrt::ParticleStore st;  // each test's own store
};

TEST_F(Truncation, StoreMessagesEntryZeroAndBandRanges) {
  EXPECT_FATAL(st.phmxmie_kiro_deallo(), "Attempt to DEALLOCATE unallocated 'num_scat_ang'");
  st.phmxmie_kiro_allo(2, 345, 401, 401, 24);
  EXPECT_FATAL(st.phmxmie_kiro_allo(2, 345),
               "Attempting to allocate already allocated variable 'num_scat_ang'");
  for (int b = 1; b <= 345; ++b) {
    EXPECT_EQ(st.cext_arsl_band(0, b), 0.0);
    EXPECT_EQ(st.cscat_arsl_band(0, b), 0.0);
  }
  EXPECT_EQ(st.phmxmie_arsl.extent(3), 401);
  EXPECT_EQ(st.betal_arsl.ubound(3), 24);
  EXPECT_EQ(st.coeffmie_arsl.ubound(3), 2000);
  struct Range {
    int flag, lo, hi;
  };
  for (const Range r : {Range{0, 1, 345}, Range{1, 1, 341}, Range{3, 1, 341}, Range{2, 283, 291},
                        Range{4, 342, 345}}) {
    EXPECT_EQ(mie_phmx_kiro::band_range(r.flag, 345), std::make_pair(r.lo, r.hi)) << r.flag;
  }
  EXPECT_FATAL(mie_phmx_kiro::band_range(5, 345), "CHECK WV_SEG_FLAG INPUT");
  st.phmxmie_kiro_deallo();
  EXPECT_FALSE(st.allocated());
}

// Rayleigh scattering has the closed-form expansion beta_2 = D/2,
// alpha_2 = 3D, gamma_2 = -(sqrt 6 / 2) D, delta_1 = 1.5 D D' and nothing
// else; the fit through the store must give the project's pinned
// coefficients (this catches the sum/difference split, the factors 1/2, the
// element codes and the sign of gamma and epsilon).
TEST_F(Truncation, RayleighRoundTripGivesThePinnedCoefficients) {
  const auto m = rayleigh(mie_angles(), 0.029);
  for (int L : {12, 40}) {
    SCOPED_TRACE(L);
    st = vrt::ParticleStore{};
    st.phmxmie_kiro_allo(2, 3, 401, 401, L);
    for (int b = 1; b <= 3; ++b) put(st, b, m);
    st.numbetal(1) = st.numbetal(2) = L + 1;
    arsl_coeff_kiro_trunc(st, 2, L, 2, 0);
    for (int k = 1; k <= 2; ++k)
      for (int b = 1; b <= 3; ++b) {
        EXPECT_LT(std::fabs(st.ftrunc_arsl(k, b)), 1e-6);
        EXPECT_NEAR(st.betal_arsl(k, b, 0), 1.0, 1e-12);
        EXPECT_NEAR(st.betal_arsl(k, b, 2), pt::betal_ray_depol0p029[2], 1e-5);
        EXPECT_NEAR(st.alphal_arsl(k, b, 2), pt::alphal_ray_depol0p029[2], 1e-5);
        EXPECT_NEAR(st.gammal_arsl(k, b, 2), pt::gammal_ray_depol0p029[2], 1e-5);
        EXPECT_NEAR(st.deltal_arsl(k, b, 1), pt::deltal_ray_depol0p029[1], 1e-5);
        EXPECT_NEAR(st.zetal_arsl(k, b, 2), 0.0, 1e-5);
        for (int l = 0; l <= L; ++l) EXPECT_EQ(st.epsilonl_arsl(k, b, l), 0.0) << l;
        for (int l = 3; l <= L; ++l) {
          EXPECT_LT(std::fabs(st.betal_arsl(k, b, l)), 1e-5) << l;
          EXPECT_LT(std::fabs(st.alphal_arsl(k, b, l)), 1e-5) << l;
          EXPECT_LT(std::fabs(st.gammal_arsl(k, b, l)), 1e-5) << l;
        }
      }
  }
}

// A Mie matrix of an absorbing narrow distribution: the truncated series at
// the full order match the Mie expansion with the stored conventions
// (gammal = -beta1, epsilonl = +beta2); with P12 = P34 = 0 gamma and epsilon
// vanish, and with P22 = P33 zeta equals alpha. The store route and the
// single-layer route give the same series bit for bit.
TEST_F(Truncation, MieSignChainZeroElementsAndRoutes) {
  MieModeResult r;
  // r_g 0.3 um, s^2 0.01 as effective parameters.
  const double veff = std::exp(0.01) - 1.0;
  const double reff = 0.3 * std::pow(1.0 + veff, 2.5);
  spher_interface(2, reff, veff, 0.55, 1.5, 0.02, 0.0, r);
  const int L = std::min(r.ncoef - 1, 40);
  ASSERT_GE(L, 8);
  const int n = r.nang;
  std::vector<std::vector<double>> m(7, std::vector<double>(static_cast<std::size_t>(n)));
  for (int c = 0; c < 7; ++c)
    for (int a = 0; a < n; ++a) m[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] = r.table[static_cast<std::size_t>(c) * MieModeResult::nrows + a];

  st.phmxmie_kiro_allo(2, 3, 401, 401, L);
  put(st, 1, m);
  auto zeroed = m;  // P12 = P34 = 0
  std::fill(zeroed[5].begin(), zeroed[5].end(), 0.0);
  std::fill(zeroed[6].begin(), zeroed[6].end(), 0.0);
  put(st, 2, zeroed);
  auto equal = m;  // P22 = P33
  equal[3] = equal[2];
  put(st, 3, equal);
  st.numbetal(1) = st.numbetal(2) = r.ncoef;
  arsl_coeff_kiro_trunc(st, 2, L, 2, 0);

  const int N = MieModeResult::ncoef_max;
  const double scale = std::fabs(r.coef[static_cast<std::size_t>(4 * N + 2)]);
  for (int l = 2; l <= std::min(L, 8); ++l) {
    SCOPED_TRACE(l);
    EXPECT_NEAR(st.gammal_arsl(1, 1, l), -r.coef[static_cast<std::size_t>(4 * N + l)], 1e-4 * scale);
    EXPECT_NEAR(st.epsilonl_arsl(1, 1, l), r.coef[static_cast<std::size_t>(5 * N + l)], 1e-4 * scale);
  }
  for (int l = 0; l <= L; ++l) {
    EXPECT_EQ(st.gammal_arsl(1, 2, l), 0.0);
    EXPECT_EQ(st.epsilonl_arsl(1, 2, l), 0.0);
    EXPECT_EQ(st.zetal_arsl(1, 3, l), st.alphal_arsl(1, 3, l));
  }

  // The single-layer route on the same matrix in slot 2 of a table.
  vrt::PhaseMatrixTable t(2);
  t.nscatang(1) = n;
  t.nscatang(2) = n;
  for (int a = 1; a <= n; ++a)
    for (int c = 1; c <= 7; ++c) t.phmx(2, a, c) = m[static_cast<std::size_t>(c - 1)][static_cast<std::size_t>(a - 1)];
  const int counts[2] = {n, n};
  pt::CoefficientStore store;
  store.phmx_coeff_allo(L, 2, counts);
  phmx_expansion_singlelayer(L, 2, 2, counts, t.phmx, 2, store);
  EXPECT_EQ(store.ftrunc(2), st.ftrunc_arsl(1, 1));
  for (int l = 0; l <= L; ++l) {
    EXPECT_EQ(store.betal(2, l), st.betal_arsl(1, 1, l));
    EXPECT_EQ(store.alphal(2, l), st.alphal_arsl(1, 1, l));
    EXPECT_EQ(store.zetal(2, l), st.zetal_arsl(1, 1, l));
    EXPECT_EQ(store.deltal(2, l), st.deltal_arsl(1, 1, l));
    EXPECT_EQ(store.gammal(2, l), st.gammal_arsl(1, 1, l));
    EXPECT_EQ(store.epsilonl(2, l), st.epsilonl_arsl(1, 1, l));
  }
  // The untruncated moments: numordfullbetal is the last order of the series.
  std::vector<double> mu(static_cast<std::size_t>(n)), chi(2001);
  for (int a = 0; a < n; ++a) mu[static_cast<std::size_t>(a)] = std::cos(m[0][static_cast<std::size_t>(a)] * 0.017453292519943295);
  int count = 0;
  pt::fullbetal_mono(n, mu.data(), m[1].data(), count, 2000, chi.data());
  EXPECT_EQ(store.numordfullbetal(2), count - 1);
  EXPECT_EQ(store.fullbetal(2, 1), chi[1]);
  EXPECT_EQ(store.fullbetal(2, count - 1), chi[static_cast<std::size_t>(count - 1)]);
}

// A forward-peaked aerosol matrix (reff 1.5 um, veff 1, m 1.45 - 0.01i at
// 865 nm) truncated at L = 32: the fraction lies in (0.01, 1), beta_0 = 1,
// and (1 - f) times the truncated P11 rebuilds the tabulated P11 outside the
// 5-degree cone to a few per cent (2.3 % root mean square over the angles;
// the largest deviation, 9 %, sits near 12 degrees where the order-32
// series cannot follow the diffraction lobe's tail).
TEST_F(Truncation, PeakedMatrixIsRebuiltOutsideTheCone) {
  MieModeResult r;
  spher_interface(2, 1.5, 1.0, 0.865, 1.45, 0.01, 0.0, r);
  const int n = r.nang, L = 32;
  std::vector<std::vector<double>> m(7, std::vector<double>(static_cast<std::size_t>(n)));
  for (int c = 0; c < 7; ++c)
    for (int a = 0; a < n; ++a) m[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] = r.table[static_cast<std::size_t>(c) * MieModeResult::nrows + a];
  std::vector<double> s(6 * (L + 1));
  double f = 0.0;
  auto p22 = m[2], p33 = m[3], p44 = m[4], p12 = m[5], p34 = m[6];
  miecoeff_trunc_mono(n, L, 2, m[0].data(), m[1].data(), p22.data(), p33.data(), p44.data(),
                      p12.data(), p34.data(), f, s.data(), s.data() + (L + 1),
                      s.data() + 2 * (L + 1), s.data() + 3 * (L + 1), s.data() + 4 * (L + 1),
                      s.data() + 5 * (L + 1));
  EXPECT_GT(f, 0.01);
  EXPECT_LT(f, 1.0);
  EXPECT_NEAR(s[0], 1.0, 1e-12);
  double worst = 0.0, worst_angle = 0.0, sum2 = 0.0;
  int count = 0;
  for (int a = 0; a < n; ++a) {
    if (m[0][static_cast<std::size_t>(a)] < 5.0) continue;
    const double u = std::cos(m[0][static_cast<std::size_t>(a)] * 0.017453292519943295);
    double p0 = 1.0, p1 = u, t = s[0] + s[1] * u;
    for (int l = 2; l <= L; ++l) {
      const double p2 = ((2.0 * l - 1.0) * u * p1 - (l - 1.0) * p0) / l;
      t += s[static_cast<std::size_t>(l)] * p2;
      p0 = p1;
      p1 = p2;
    }
    const double dev = std::fabs((1.0 - f) * t / m[1][static_cast<std::size_t>(a)] - 1.0);
    sum2 += dev * dev;
    ++count;
    if (dev > worst) worst_angle = m[0][static_cast<std::size_t>(a)];
    worst = std::max(worst, dev);
  }
  EXPECT_LT(std::sqrt(sum2 / count), 0.03);
  EXPECT_LT(worst, 0.10) << "at " << worst_angle << " degrees";
}

// The other elements follow the truncated P11: each is rescaled by the
// ratio of the truncated to the tabulated P11 before its fit, so that the
// truncated matrix keeps the tabulated ratios to P11 (polarisation,
// depolarisation) outside the forward cone. A Rayleigh matrix (with a P34
// of the shape of P12) under a narrow forward peak that keeps every ratio
// to P11, about a quarter of the light, which the truncation removes:
// outside the cone every ratio comes back, while elements fitted without
// the rescaling would keep only 1 - f of it.
TEST_F(Truncation, TruncatedElementsKeepTheirRatiosToP11) {
  auto m = rayleigh(mie_angles(), 0.029);
  const int n = static_cast<int>(m[0].size()), L = 16;
  for (int a = 0; a < n; ++a) {
    const std::size_t k = static_cast<std::size_t>(a);
    m[6][k] = 0.1 * m[5][k];
    const double theta = m[0][k];
    const double peak = 1.0 + 2.0e4 * std::exp(-(theta / 0.5) * (theta / 0.5)) / m[1][k];
    for (int c = 1; c <= 6; ++c) m[static_cast<std::size_t>(c)][k] *= peak;
  }
  // Normalised to 1/2 int P11 dmu = 1 (the trapezoid rule in the cosine).
  double norm = 0.0;
  for (int a = 1; a < n; ++a) {
    const double u0 = std::cos(m[0][static_cast<std::size_t>(a - 1)] * 0.017453292519943295);
    const double u1 = std::cos(m[0][static_cast<std::size_t>(a)] * 0.017453292519943295);
    norm += 0.25 * (u0 - u1) * (m[1][static_cast<std::size_t>(a - 1)] + m[1][static_cast<std::size_t>(a)]);
  }
  for (int c = 1; c <= 6; ++c)
    for (double& v : m[static_cast<std::size_t>(c)]) v /= norm;
  const std::size_t nl = L + 1;
  std::vector<double> s(6 * nl);
  double f = 0.0;
  auto p22 = m[2], p33 = m[3], p44 = m[4], p12 = m[5], p34 = m[6];
  miecoeff_trunc_mono(n, L, 2, m[0].data(), m[1].data(), p22.data(), p33.data(), p44.data(),
                      p12.data(), p34.data(), f, s.data(), s.data() + nl, s.data() + 2 * nl,
                      s.data() + 3 * nl, s.data() + 4 * nl, s.data() + 5 * nl);
  const double* beta = s.data();
  const double* alpha = beta + nl;
  const double* zeta = alpha + nl;
  const double* delta = zeta + nl;
  const double* gamma = delta + nl;
  const double* epsilon = gamma + nl;
  ASSERT_GT(f, 0.2);
  ASSERT_LT(f, 0.9);
  // The largest difference between the truncated and the tabulated ratio
  // outside 5 degrees, per element. The truncated matrix from the series:
  // P11 and P44 on P_l, P12 and P34 on P^l_2,0, P22 + P33 on P^l_2,+2 and
  // P22 - P33 on P^l_2,-2 with coefficients alpha +- zeta.
  std::vector<double> d00(nl), d20(nl), hs(nl), hd(nl);
  double worst[5] = {0, 0, 0, 0, 0};
  for (int a = 0; a < n; ++a) {
    const double theta = m[0][static_cast<std::size_t>(a)];
    if (theta < 5.0) continue;
    vrt::getdmllocal(std::cos(theta * 0.017453292519943295), L, d00.data(), d20.data(), hs.data(), hd.data());
    double t11 = 0, t22 = 0, t33 = 0, t44 = 0, t12 = 0, t34 = 0;
    for (std::size_t l = 0; l < nl; ++l) {
      t11 += beta[l] * d00[l];
      t22 += alpha[l] * hs[l] + zeta[l] * hd[l];
      t33 += alpha[l] * hd[l] + zeta[l] * hs[l];
      t44 += delta[l] * d00[l];
      t12 += gamma[l] * d20[l];
      t34 += epsilon[l] * d20[l];
    }
    const double p11 = m[1][static_cast<std::size_t>(a)];
    const double truncated[5] = {t22 / t11, t33 / t11, t44 / t11, t12 / t11, t34 / t11};
    for (int e = 0; e < 5; ++e)
      worst[e] = std::max(worst[e], std::fabs(truncated[e] - m[static_cast<std::size_t>(e) + 2][static_cast<std::size_t>(a)] / p11));
  }
  const char* names[5] = {"P22", "P33", "P44", "P12", "P34"};
  for (int e = 0; e < 5; ++e) EXPECT_LT(worst[e], 1e-5) << names[e];
}

TEST_F(Truncation, OrderLimitBandRangesAndNonPositiveP11) {
  const auto m = rayleigh(mie_angles(), 0.029);
  st.phmxmie_kiro_allo(2, 345, 401, 401, 8);
  for (int b = 1; b <= 345; ++b) put(st, b, m);
  st.numbetal(1) = 6;
  st.numbetal(2) = 9;
  // The message names the largest stream count the moments allow.
  EXPECT_FATAL(arsl_coeff_kiro_trunc(st, 2, 9, 2, 2),
               "MAXLORDINPUT>MAXVAL(NUMBETAL)-1\nTHE AEROSOL PHASE FUNCTIONS HAVE LEGENDRE MOMENTS UP "
               "TO THE ORDER 8: AT MOST 8 ATMOSPHERE STREAMS (NQUADA), NOT 9");
  st.numbetal(2) = 8;
  EXPECT_FATAL(arsl_coeff_kiro_trunc(st, 2, 9, 2, 2),
               "MAXLORDINPUT>MAXVAL(NUMBETAL)-1\nTHE AEROSOL PHASE FUNCTIONS HAVE LEGENDRE MOMENTS UP "
               "TO THE ORDER 7: AT MOST 6 ATMOSPHERE STREAMS (NQUADA), NOT 9");
  st.numbetal(2) = 9;
  EXPECT_EQ(st.betal_arsl(1, 283, 0), 0.0);  // nothing fitted before the stop
  arsl_coeff_kiro_trunc(st, 2, 8, 2, 2);
  for (int b = 1; b <= 345; ++b)
    EXPECT_EQ(st.betal_arsl(2, b, 0), (b >= 283 && b <= 291) ? 1.0 : 0.0) << b;
  arsl_coeff_kiro_trunc(st, 2, 8, 2, 4);
  EXPECT_EQ(st.betal_arsl(1, 342, 0), 1.0);
  EXPECT_EQ(st.betal_arsl(1, 341, 0), 0.0);

  st.phmxmie_arsl(2, 343, 17, 1) = 0.0;
  EXPECT_FATAL(arsl_coeff_kiro_trunc(st, 2, 8, 2, 4),
               "AEROSOL PHASE FUNCTION P11 = 0 IS NOT POSITIVE: COMPONENT 2, BAND 343, ANGLE "
               "0.4000000000000001 DEGREES");
}

}  // namespace

namespace {

// A Henyey-Greenstein matrix of asymmetry g (columns angle, P11, P22, P33,
// P44, P12, P34; the polarising elements in fixed ratios to P11 of a
// Rayleigh-like shape), steps of 0.01 degree below 5 degrees, 0.1 above.
std::vector<std::vector<double>> hg_matrix(double g) {
  std::vector<double> ang;
  for (int i = 0; i < 500; ++i) ang.push_back(i / 100.0);
  for (int i = 50; i <= 1800; ++i) ang.push_back(i / 10.0);
  std::vector<std::vector<double>> m(7, std::vector<double>(ang.size()));
  for (std::size_t i = 0; i < ang.size(); ++i) {
    const double u = std::cos(ang[i] * 0.017453292519943295);
    const double p = (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * u, 1.5);
    m[0][i] = ang[i];
    m[1][i] = p;
    m[2][i] = p;
    m[3][i] = p * u;
    m[4][i] = 0.9 * p * u;
    m[5][i] = -0.4 * p * (1.0 - u * u) / (1.0 + u * u);
    m[6][i] = 0.05 * p * (1.0 - u * u);
  }
  return m;
}

double hg_backscatter(double g) {
  return (1.0 - g) / (2.0 * g) * ((1.0 + g) / std::sqrt(1.0 + g * g) - 1.0);
}

struct Truncation6 {
  double f = 0.0;
  std::vector<double> s;
  vrt::particle_setup::SeriesCheck check;
};
Truncation6 truncate6(const std::vector<std::vector<double>>& m, int L) {
  Truncation6 t;
  const std::size_t nl = static_cast<std::size_t>(L) + 1;
  t.s.assign(6 * nl, 0.0);
  auto p22 = m[2], p33 = m[3], p44 = m[4], p12 = m[5], p34 = m[6];
  miecoeff_trunc_mono(static_cast<int>(m[0].size()), L, 2, m[0].data(), m[1].data(), p22.data(),
                      p33.data(), p44.data(), p12.data(), p34.data(), t.f, t.s.data(),
                      t.s.data() + nl, t.s.data() + 2 * nl, t.s.data() + 3 * nl,
                      t.s.data() + 4 * nl, t.s.data() + 5 * nl, &t.check);
  return t;
}

}  // namespace

// A forward-peaked matrix (Henyey-Greenstein P11, g = 0.85) at order 12,
// where the fit's fraction falls below zero: the truncation removes the
// table's moment of order 13 (0.85^13) as the forward peak, and its series
// keeps the table's asymmetry and backscattering fraction (closed forms),
// which the check reports for the table and the series alike; the element
// series are fitted on the positive truncated P11 and come out finite.
TEST_F(Truncation, PeakedMatrixFallbackKeepsAsymmetryAndBackscattering) {
  const double g = 0.85, b = hg_backscatter(g);
  const int L = 12;
  const Truncation6 t = truncate6(hg_matrix(g), L);
  ASSERT_TRUE(t.check.fallback);
  EXPECT_NEAR(t.f, std::pow(g, L + 1), 1e-5);
  EXPECT_NEAR(t.check.g_table, g, 1e-6);
  EXPECT_NEAR(t.check.b_table, b, 1e-5 * b);
  EXPECT_NEAR(t.check.g_series, g, 1e-6);
  EXPECT_NEAR(t.check.b_series, b, 1e-5 * b);
  EXPECT_NEAR(vrt::series_asymmetry(t.s.data(), t.f), g, 1e-6);
  EXPECT_NEAR(vrt::series_backscatter_fraction(L, t.s.data(), t.f), b, 1e-5 * b);
  for (double v : t.s) EXPECT_TRUE(std::isfinite(v));
}

// A sound fit stays as the fit gives it, bit for bit: Rayleigh scattering
// (no forward peak, a fraction zero to rounding and slightly negative), the
// forward-peaked aerosol at order 32 and Henyey-Greenstein g = 0.9 at order
// 12 (both fractions positive): the series and the fraction are those of
// the P11 fit itself.
TEST_F(Truncation, SoundFitsAreKeptBitForBit) {
  MieModeResult r;
  spher_interface(2, 1.5, 1.0, 0.865, 1.45, 0.01, 0.0, r);
  std::vector<std::vector<double>> aerosol(7, std::vector<double>(static_cast<std::size_t>(r.nang)));
  for (int c = 0; c < 7; ++c)
    for (int a = 0; a < r.nang; ++a)
      aerosol[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] =
          r.table[static_cast<std::size_t>(c) * MieModeResult::nrows + a];
  struct Case {
    const char* name;
    std::vector<std::vector<double>> m;
    int L;
  };
  const Case cases[] = {{"Rayleigh", rayleigh(mie_angles(), 0.029), 12},
                        {"aerosol", aerosol, 32},
                        {"HG 0.9", hg_matrix(0.9), 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Truncation6 t = truncate6(c.m, c.L);
    EXPECT_FALSE(t.check.fallback);
    std::vector<double> ang = c.m[0], chi(static_cast<std::size_t>(c.L) + 1);
    double f = 0.0;
    vrt::BfitWorkspace ws;
    vrt::bfit(ws, c.L, static_cast<int>(ang.size()), ang.data(), c.m[1].data(), vrt::bfit_mucut_5deg,
              chi.data(), f, 2);
    EXPECT_EQ(std::memcmp(&t.f, &f, sizeof f), 0) << t.f << " " << f;
    EXPECT_EQ(std::memcmp(t.s.data(), chi.data(), sizeof(double) * chi.size()), 0);
  }
}

// The aerosol truncations of a run warn, one line per band, where a
// component's series misses its table's backscattering fraction by more
// than 1 %: Henyey-Greenstein g = 0.9 at order 12 (a sound fit 1.4 % high)
// in bands 2 and 3, naming the band's centre, the component and the
// stream count that holds it; Rayleigh scattering in band 1 says nothing.
// Components whose moments end at order 12 allow no more atmosphere
// streams, and the line says that none up to 12 holds it.
TEST_F(Truncation, AerosolSeriesWarnOncePerBandThatMisses) {
  const int L = 12;
  const auto hg9 = hg_matrix(0.9);
  const int hold = vrt::particle_setup::order_holding_backscatter(
      static_cast<int>(hg9[0].size()), hg9[0].data(), hg9[1].data(), L, 2, 64);
  ASSERT_GT(hold, L);
  for (const int moments : {65, L + 1}) {
    SCOPED_TRACE(moments);
    st = vrt::ParticleStore{};
    st.phmxmie_kiro_allo(2, 3, 2251, 2251, L);
    put(st, 1, rayleigh(hg9[0], 0.029));
    put(st, 2, hg9);
    put(st, 3, hg9);
    st.numbetal(1) = st.numbetal(2) = moments;
    const vrt::particle_setup::AerosolSeriesChecks checks = arsl_coeff_kiro_trunc(st, 2, L, 2, 0);
    const std::vector<double> centres{440.0, 549.5, 665.0};
    const std::string out = vrt::test::captured_stdout(
        [&] { vrt::particle_setup::warn_aerosol_series(checks, centres, L); });
    std::vector<std::string> lines;
    for (std::size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
      lines.push_back(out.substr(a, b - a));
    ASSERT_EQ(lines.size(), 2u) << out;
    const std::string tail = moments > L + 1
                                 ? "; " + std::to_string(hold) + " ATMOSPHERE STREAMS HOLD IT WITHIN 1 %"
                                 : "; NO STREAM COUNT UP TO 12 HOLDS IT WITHIN 1 %";
    for (int k = 0; k < 2; ++k) {
      const std::string& line = lines[static_cast<std::size_t>(k)];
      const std::string band = k == 0 ? "549.50" : "665.00";
      EXPECT_EQ(line.rfind(" WARNING: BAND " + band + " NM: AEROSOL COMPONENT 1: ITS PHASE-FUNCTION "
                           "SERIES OF ORDER 12 GIVES THE BACKSCATTERING FRACTION ",
                           0),
                0u)
          << line;
      EXPECT_NE(line.find(tail), std::string::npos) << line;
    }
  }
}
