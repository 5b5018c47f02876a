// Layer phase matrices and expansion coefficients: normalisation and the
// Mueller inequalities of every matrix, the closed forms of the Rayleigh
// matrix and its fixed coefficients, mixing linear in the scattering
// fractions, and the Fournier-Forand function of sea-water particles.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "scene/layer_phase_matrices.hpp"
#include "single_scattering/forward_cone.hpp"
#include "test_support.hpp"

namespace pmt = phase_matrix_truncation;

namespace {

constexpr double rad = std::numbers::pi / 180.0;

// A table of nslot rows on n Gauss-Legendre angles (cosines from -1 to 1,
// so angles descending; with their weights) or on n even angles 0..180.
struct Table {
  vrt::PhaseMatrixTable t;
  std::vector<double> w;  // quadrature weights in the cosine (Gauss)
  Table(int nslot, int n, bool gauss, double lo = -1.0, double hi = 1.0) : t(nslot) {
    std::vector<double> x(static_cast<std::size_t>(n));
    w.assign(static_cast<std::size_t>(n), 0.0);
    if (gauss) vrt::gauss_legendre(lo, hi, x.data(), w.data(), n);
    for (int s = 1; s <= nslot; ++s) {
      t.nscatang(s) = n;
      for (int k = 1; k <= n; ++k)
        t.phmx(s, k, 1) = gauss ? std::acos(x[static_cast<std::size_t>(k - 1)]) / rad : 180.0 * (k - 1) / (n - 1);
    }
  }
  // Half the integral of P11 over the cosine (Gauss tables).
  double norm(int s) const {
    double sum = 0.0;
    for (int k = 1; k <= t.nscatang(s); ++k) sum += w[static_cast<std::size_t>(k - 1)] * t.phmx(s, k, 2);
    return 0.5 * sum;
  }
  void expect_mueller(int s) const {
    for (int k = 1; k <= t.nscatang(s); ++k) {
      const double p11 = t.phmx(s, k, 2);
      EXPECT_GT(p11, 0.0) << s << " " << k;
      EXPECT_LE(t.phmx(s, k, 3), p11 * (1 + 1e-15)) << s << " " << k;
      EXPECT_LE(std::abs(t.phmx(s, k, 4)), p11 * (1 + 1e-15)) << s << " " << k;
      EXPECT_LE(std::abs(t.phmx(s, k, 5)), p11 * (1 + 1e-15)) << s << " " << k;
      EXPECT_LE(std::abs(t.phmx(s, k, 6)), p11 * (1 + 1e-15)) << s << " " << k;
      // The degree of polarisation cannot exceed 1.
      const double p12 = t.phmx(s, k, 6), p34 = t.phmx(s, k, 7), p33 = t.phmx(s, k, 4);
      EXPECT_LE(p12 * p12 + p33 * p33 + p34 * p34, p11 * p11 * (1 + 1e-14)) << s << " " << k;
    }
  }
};

// A normalised particle-like row: the Henyey-Greenstein function g = 0.7
// with a weak polarisation.
void particle_row(Table& tab, int s) {
  const double g = 0.7;
  for (int k = 1; k <= tab.t.nscatang(s); ++k) {
    const double mu = std::cos(rad * tab.t.phmx(s, k, 1));
    const double p = (1 - g * g) / std::pow(1 + g * g - 2 * g * mu, 1.5);
    const double values[6] = {p, 0.9 * p, 0.8 * p * mu, 0.7 * p * mu, -0.1 * p * (1 - mu * mu), 0.05 * p * (1 - mu * mu)};
    for (int c = 0; c < 6; ++c) tab.t.phmx(s, k, c + 2) = values[c];
  }
}

}  // namespace

TEST(RayleighMatrix, NormalisationPolarisationAndClosedForms) {
  const double rhos[] = {0.0, 0.0284, 0.029, 0.1, 0.5, 1.0 - 1e-12};
  Table tab(6, 64, true);
  for (int s = 1; s <= 6; ++s) {
    const double rho = rhos[s - 1];
    vrt::rayphmxassign(tab.t.phmx, tab.t.nscatang, s, rho);
    EXPECT_NEAR(tab.norm(s), 1.0, 1e-13) << rho;
    tab.expect_mueller(s);
    double p[6];
    vrt::rayleigh_matrix(rho, 0.0, p);
    EXPECT_NEAR(-p[4] / p[0], (1 - rho) / (1 + rho), 1e-14) << rho;
  }
  // rho = 0: 0.75 (1 + mu^2), 1.5 mu, -0.75 sin^2.
  for (int k = 1; k <= 64; ++k) {
    const double mu = std::cos(rad * tab.t.phmx(1, k, 1));
    EXPECT_NEAR(tab.t.phmx(1, k, 2), 0.75 * (1 + mu * mu), 1e-15);
    EXPECT_NEAR(tab.t.phmx(1, k, 5), 1.5 * mu, 1e-15);
    EXPECT_NEAR(tab.t.phmx(1, k, 6), -0.75 * (1 - mu * mu), 1e-15);
    EXPECT_EQ(tab.t.phmx(1, k, 7), 0.0);
  }
  // The angle column is read, never written.
  Table even(1, 181, false);
  vrt::rayphmxassign(even.t.phmx, even.t.nscatang, 1, 0.03);
  for (int k = 1; k <= 181; ++k) EXPECT_EQ(even.t.phmx(1, k, 1), k - 1.0);
}

TEST(RayleighMatrix, FixedCoefficientsBelongToRatio0029) {
  const double rho = 0.029;
  const double d = (1 - rho) / (1 + rho / 2);
  const double dp = (1 - 2 * rho) / (1 - rho);
  EXPECT_NEAR(d, 0.9571217, 1e-7);
  EXPECT_NEAR(pmt::betal_ray_depol0p029[2], d / 2, 3.4e-6);
  EXPECT_NEAR(pmt::alphal_ray_depol0p029[2], 3 * d, 3.4e-6);
  EXPECT_NEAR(pmt::gammal_ray_depol0p029[2], -std::sqrt(6.0) / 2 * d, 3.4e-6);
  EXPECT_NEAR(pmt::deltal_ray_depol0p029[1], 1.5 * d * dp, 3.4e-6);
  // A Rayleigh slot: the fixed series up to order 2, zeros above, no
  // truncation, the untruncated moments of order 0..2. Its expansion gives
  // back the tabulated P11 and P44 of the same ratio.
  const int nscat[3] = {10, 10, 10};
  pmt::CoefficientStore store;
  store.phmx_coeff_allo(6, 3, nscat);
  store.ftrunc(2) = 0.5;
  vrt::raycoeffassign(store, 2, 6);
  EXPECT_EQ(store.ftrunc(2), 0.0);

  for (auto* s :
       {&store.betal, &store.alphal, &store.zetal, &store.deltal, &store.gammal, &store.epsilonl})
    for (int l = 3; l <= 6; ++l) EXPECT_EQ((*s)(2, l), 0.0);
  for (int l = 0; l <= 2; ++l) {
    EXPECT_EQ(store.betal(2, l), pmt::betal_ray_depol0p029[l]);
    EXPECT_EQ(store.alphal(2, l), pmt::alphal_ray_depol0p029[l]);
    EXPECT_EQ(store.deltal(2, l), pmt::deltal_ray_depol0p029[l]);
    EXPECT_EQ(store.gammal(2, l), pmt::gammal_ray_depol0p029[l]);
    // The untruncated series as moments: each coefficient over 2 l + 1.
    EXPECT_EQ(store.fullbetal(2, l), pmt::betal_ray_depol0p029[l] / (2.0 * l + 1.0));
  }
  EXPECT_EQ(store.numordfullbetal(2), 2);
  for (double mu = -1.0; mu <= 1.0; mu += 0.125) {
    double p[6];
    vrt::rayleigh_matrix(rho, mu, p);
    EXPECT_NEAR(store.betal(2, 0) + store.betal(2, 2) * 0.5 * (3 * mu * mu - 1), p[0], 4e-6) << mu;
    EXPECT_NEAR(store.deltal(2, 1) * mu, p[3], 4e-6) << mu;
  }
  // maxlord 1 writes orders 0 and 1 only.
  vrt::raycoeffassign(store, 3, 1);
  EXPECT_EQ(store.betal(3, 0), 1.0);
  EXPECT_EQ(store.deltal(3, 1), pmt::deltal_ray_depol0p029[1]);
  EXPECT_EQ(store.betal(3, 2), 0.0);
  EXPECT_EQ(store.alphal(3, 2), 0.0);
}

TEST(LayerMixing, MatricesMixLinearlyAndStayNormalised) {
  Table tab(4, 96, true);
  for (int s = 1; s <= 4; ++s) particle_row(tab, s);
  const Table before = tab;
  const double rho = 0.0279;
  vrt::phmxmixing(tab.t.phmx, tab.t.nscatang, 1, 0.0, rho);
  vrt::phmxmixing(tab.t.phmx, tab.t.nscatang, 2, 1.0, rho);
  vrt::phmxmixing(tab.t.phmx, tab.t.nscatang, 3, 0.35, rho);
  Table ray(1, 96, true);
  vrt::rayphmxassign(ray.t.phmx, ray.t.nscatang, 1, rho);
  for (int k = 1; k <= 96; ++k)
    for (int c = 1; c <= 7; ++c) {
      EXPECT_EQ(tab.t.phmx(1, k, c), before.t.phmx(1, k, c));
      EXPECT_EQ(tab.t.phmx(2, k, c), ray.t.phmx(1, k, c));
      const double expect = c == 1 ? before.t.phmx(3, k, 1)
                                   : 0.65 * before.t.phmx(3, k, c) + 0.35 * ray.t.phmx(1, k, c);
      EXPECT_NEAR(tab.t.phmx(3, k, c), expect, 1e-14 * std::abs(expect) + 1e-300);
    }
  EXPECT_NEAR(before.norm(4), 1.0, 2e-4);  // the quadrature of the peaked row
  EXPECT_NEAR(tab.norm(3), 0.65 * before.norm(3) + 0.35, 1e-14);
  tab.expect_mueller(3);
}

TEST(LayerMixing, CoefficientsMixLinearlyInTheRayleighFraction) {
  using vrt::Dim;
  vrt::FArray<double, 2> ftrunc_arsl("ftrunc_arsl");
  vrt::FArray<double, 3> series[7];
  vrt::FArray<int, 1> numbetal("numbetal");
  ftrunc_arsl.allocate(2, 3);
  for (auto& s : series) s.allocate(Dim(2), Dim(3), Dim(0, 2000));
  numbetal.allocate(2);
  numbetal(1) = 41;
  numbetal(2) = 2001;
  ftrunc_arsl(1, 2) = 0.21;
  for (int l = 0; l <= 2000; ++l)
    for (int q = 0; q < 7; ++q) series[q](1, 2, l) = (q + 1) * std::pow(0.8, l) + 0.01 * q;
  const vrt::AerosolExpansions aer{ftrunc_arsl, series[0], series[1], series[2], series[3],
                                   series[4],   series[5], series[6], numbetal};
  pmt::CoefficientStore store;
  vrt::FArray<double, 2>* const mixed[6] = {&store.betal,  &store.alphal, &store.zetal,
                                            &store.deltal, &store.gammal, &store.epsilonl};
  const double* const ray[6] = {pmt::betal_ray_depol0p029, pmt::alphal_ray_depol0p029, pmt::zetal_ray_depol0p029,
                                pmt::deltal_ray_depol0p029, pmt::gammal_ray_depol0p029, pmt::epsilonl_ray_depol0p029};
  const int nscat[4] = {5, 5, 5, 5};
  store.phmx_coeff_allo(8, 4, nscat);
  const double fs[3] = {0.0, 1.0, 0.3};
  for (int s = 1; s <= 3; ++s) vrt::coeffmixing(store, s, 8, 2, 1, fs[s - 1], aer);
  for (int s = 1; s <= 3; ++s) {
    const double f = fs[s - 1];
    EXPECT_EQ(store.ftrunc(s), (1 - f) * 0.21);
    for (int q = 0; q < 6; ++q)
      for (int l = 0; l <= 8; ++l) {
        const double r = l <= 2 ? ray[q][l] : 0.0;
        const double expect = (1 - f) * series[q](1, 2, l) + f * r;
        EXPECT_NEAR((*mixed[q])(s, l), expect, 1e-15) << s << " " << q << " " << l;
        if (f == 0.0) {
          EXPECT_EQ((*mixed[q])(s, l), series[q](1, 2, l));
        }
        if (f == 1.0) {
          EXPECT_EQ((*mixed[q])(s, l), r);
        }
      }
    // The untruncated moments: orders 0..numbetal-1.
    EXPECT_EQ(store.numordfullbetal(s), 40);
    for (int l = 0; l <= 40; ++l)
      EXPECT_NEAR(store.fullbetal(s, l),
                  (1 - f) * series[6](1, 2, l) + f * (l <= 2 ? ray[0][l] / (2.0 * l + 1.0) : 0.0),
                  1e-15);
    EXPECT_EQ(store.fullbetal(s, 41), 0.0);
  }
  // maxlord 1 writes orders 0 and 1 only; all 2001 moments fit the store.
  vrt::coeffmixing(store, 4, 1, 2, 2, 0.5, aer);
  for (int q = 0; q < 6; ++q)
    for (int l = 2; l <= 8; ++l) EXPECT_EQ((*mixed[q])(4, l), 0.0);
  EXPECT_EQ(store.numordfullbetal(4), 2000);
  // Without the second-order corrections the moments are left alone.
  rtutility::sec_rad_corr = 0;
  store.fullbetal(1, 0) = -3.0;
  vrt::coeffmixing(store, 1, 8, 2, 1, 0.5, aer);
  EXPECT_EQ(store.fullbetal(1, 0), -3.0);
  rtutility::sec_rad_corr = 1;
  // More moments than the store holds stop.
  numbetal(2) = 2002;
  EXPECT_FATAL(
      vrt::coeffmixing(store, 4, 8, 2, 2, 0.5, aer),
      "AEROSOL COMPONENT 2 HAS 2002 LEGENDRE MOMENTS OF P11, THE STORE HOLDS ORDERS 0 TO 2000");
}

TEST(SeaWaterMatrix, FournierForandSlopeAndBackscatterFraction) {
  // Petzold's average particle function, B = 0.0183 (Mobley, Sundman and
  // Boss 2002: n = 1.10, slope 3.5835).
  const double nu = vrt::fournier_forand_slope(0.0183);
  EXPECT_NEAR(nu, -0.2917086, 1e-7);
  EXPECT_NEAR(1.0 + 0.01 - 0.3084 * nu, 1.10, 1e-4);
  EXPECT_NEAR(3.0 - 2.0 * nu, 3.5835, 2e-4);
  EXPECT_NEAR(vrt::fnu(nu, 0.0183), 0.0, 1e-12);
  // The backward half of the function integrates to B; the whole, with the
  // values held below 1e-4 rad, to 0.99086 (the peak lost inside).
  const auto integral = [&](double lo, double hi, int n) {
    // Simpson in ln(theta).
    const double a = std::log(lo), b = std::log(hi), h = (b - a) / n;
    double s = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double th = std::exp(a + i * h);
      const double f = vrt::fournier_forand_phase(nu, th) * std::sin(th) * th;
      s += f * (i == 0 || i == n ? 1.0 : (i % 2 ? 4.0 : 2.0));
    }
    return 0.5 * s * h / 3.0;
  };
  EXPECT_NEAR(integral(std::numbers::pi / 2, std::numbers::pi, 2000), 0.0183, 1e-8);
  const double core = vrt::fournier_forand_phase(nu, 0.0) * 0.5 * (1.0 - std::cos(vrt::single(1e-4f)));
  EXPECT_NEAR(core + integral(vrt::single(1e-4f), std::numbers::pi, 40000), 0.99086, 1e-5);
  // The largest fraction the function holds, 0.5, is the end of the
  // bracket, the slope -1 (the Junge slope 5): its closed form, whose
  // backward half integrates to one half.
  EXPECT_EQ(vrt::fournier_forand_slope(0.5), -1.0);
  {
    const auto half = [&](double lo, double hi, int n) {
      const double a = std::log(lo), b = std::log(hi), h = (b - a) / n;
      double s = 0.0;
      for (int i = 0; i <= n; ++i) {
        const double th = std::exp(a + i * h);
        const double f = vrt::fournier_forand_phase(-1.0, th) * std::sin(th) * th;
        s += f * (i == 0 || i == n ? 1.0 : (i % 2 ? 4.0 : 2.0));
      }
      return 0.5 * s * h / 3.0;
    };
    EXPECT_NEAR(half(std::numbers::pi / 2, std::numbers::pi, 2000), 0.5, 1e-6);
  }
  // Targets outside it stop, the ratio printed first, naming the range.
  testing::internal::CaptureStdout();
  EXPECT_FATAL(vrt::fournier_forand_slope(0.6),
               "Root not bracketed\nTHE FOURNIER-FORAND PHASE FUNCTION OF THE WATER'S PARTICLES HOLDS "
               "BACKSCATTERING RATIOS FROM 0 TO 0.5, NOT 0.6 (THE CASE-3 BACKSCATTERING FRACTION AND ITS "
               "SLOPE S_Bp OF THE INPUT SET IT)");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "FOURNIER-FORAND PARTICLE BACKSCATTERING RATIO BP= 0.6\n");
}

TEST(SeaWaterMatrix, PureWaterAndParticleMixture) {
  // Pure water: normalised, and its polarisation ratios at 0 degrees.
  EXPECT_NEAR(0.7812649736463824 * (1 + 0.8399264029438823 / 3), 1.0, 2.3e-16);
  const int natm = 2;
  const double bps[] = {1e-4, std::nextafter(1e-4, 1.0), 0.005, 0.0183, 0.05};
  Table tab(natm + 5, 128, true);
  for (int i = 1; i <= 5; ++i) vrt::hydrsl_phmx_assign(0.3, bps[i - 1], 0.002, 0.3, natm, tab.t.phmx, tab.t.nscatang, i);
  Table even(natm + 5, 1801, false);
  for (int i = 1; i <= 5; ++i) vrt::hydrsl_phmx_assign(0.3, bps[i - 1], 0.002, 0.3, natm, even.t.phmx, even.t.nscatang, i);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(bps[i - 1]);
    const int s = natm + i;
    tab.expect_mueller(s);
    even.expect_mueller(s);
    // Theta = 0.
    EXPECT_NEAR(even.t.phmx(s, 1, 3) / even.t.phmx(s, 1, 2), 0.987881, 1e-6);
    EXPECT_NEAR(even.t.phmx(s, 1, 4) / even.t.phmx(s, 1, 2), 0.987899, 1e-6);
    EXPECT_EQ(even.t.phmx(s, 1, 6), 0.0);
    EXPECT_EQ(even.t.phmx(s, 1, 4), even.t.phmx(s, 1, 5));
    // P33 turns negative beyond about 90 degrees.
    EXPECT_LT(even.t.phmx(s, 1801, 4), 0.0);
  }
  // Bp = 1e-4 takes pure water, anything above it the particles too.
  for (int k = 1; k <= 128; ++k) {
    const double mu = std::cos(rad * tab.t.phmx(natm + 1, k, 1));
    EXPECT_EQ(tab.t.phmx(natm + 1, k, 2), 0.7812649736463824 * (1 + 0.8399264029438823 * mu * mu));
  }
  EXPECT_NEAR(tab.norm(natm + 1), 1.0, 1e-13);
  EXPECT_GT(std::abs(tab.t.phmx(natm + 2, 128, 2) / tab.t.phmx(natm + 1, 128, 2) - 1.0), 0.1);
  // The mixture's backward half: (bp B + bw / 2) / (bp + bw), with B the
  // particles' backscattering ratio.
  const double bw = 0.002, bp = 0.3;
  Table back_half(natm + 5, 96, true, -1.0, 0.0);
  for (int i = 3; i <= 5; ++i) {
    vrt::hydrsl_phmx_assign(0.3, bps[i - 1], bw, bp, natm, back_half.t.phmx, back_half.t.nscatang, i);
    const double back = back_half.norm(natm + i);
    EXPECT_NEAR(back, (bp * bps[i - 1] + bw * 0.5) / (bp + bw), 1e-9) << bps[i - 1];
  }
  // Rows of other slots are not touched.
  for (int k = 1; k <= 128; ++k) EXPECT_EQ(tab.t.phmx(1, k, 2), 0.0);
}

TEST(LayerMixing, SlotsAndOrdersOutsideTheStoresStop) {
  vrt::FArray<double, 2> ftrunc_arsl("ftrunc_arsl");
  vrt::FArray<double, 3> series[7];
  vrt::FArray<int, 1> numbetal("numbetal");
  ftrunc_arsl.allocate(2, 3);
  for (auto& s : series) s.allocate(vrt::Dim(2), vrt::Dim(3), vrt::Dim(0, 10));
  numbetal.allocate(2);
  numbetal(1) = 5;
  const vrt::AerosolExpansions aer{ftrunc_arsl, series[0], series[1], series[2], series[3],
                                   series[4],   series[5], series[6], numbetal};
  pmt::CoefficientStore store;
  EXPECT_FATAL(vrt::raycoeffassign(store, 1, 4),
               "RAYCOEFFASSIGN: SLOT 1 AND ORDER 4 ARE NOT IN THE EXPANSION-COEFFICIENT STORE");
  const int nscat[2] = {5, 5};
  store.phmx_coeff_allo(12, 2, nscat);
  EXPECT_FATAL(vrt::raycoeffassign(store, 3, 4),
               "RAYCOEFFASSIGN: SLOT 3 AND ORDER 4 ARE NOT IN THE EXPANSION-COEFFICIENT STORE");
  EXPECT_FATAL(vrt::coeffmixing(store, 1, 13, 1, 1, 0.5, aer),
               "COEFFMIXING: SLOT 1 AND ORDER 13 ARE NOT IN THE EXPANSION-COEFFICIENT STORE");
  EXPECT_FATAL(
      vrt::coeffmixing(store, 1, 12, 1, 1, 0.5, aer),
      "COEFFMIXING: AEROSOL COMPONENT 1, BAND 1 AND ORDER 12 ARE NOT IN THE PARTICLE-OPTICS STORE");
  EXPECT_FATAL(
      vrt::coeffmixing(store, 1, 8, 4, 1, 0.5, aer),
      "COEFFMIXING: AEROSOL COMPONENT 1, BAND 4 AND ORDER 8 ARE NOT IN THE PARTICLE-OPTICS STORE");
  vrt::coeffmixing(store, 1, 10, 3, 1, 0.5,
                   aer);  // the orders above the fit stay the store's zeros
  EXPECT_EQ(store.betal(1, 11), 0.0);
}
