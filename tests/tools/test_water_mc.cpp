// The water Monte Carlo against results it does not compute itself: the
// Fresnel matrices against the angle forms of the Fresnel amplitudes, the
// phase matrices against the pure Rayleigh matrix and another form of the
// depolarised one, the reflection of a semi-infinite isotropic scatterer
// against Chandrasekhar's H-function (bare, and under the interface through
// an integral equation over the internal reflection), the first order below
// the interface against the dipole fields of the refracted beam, and the
// energy budget of a conservative layer; then the polarised draw of one
// scattering, the symmetries and the reciprocity the transport must keep,
// and the independence of its results from the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "water_mc.hpp"

namespace wm = water_mc;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double deg = pi / 180.0;

// Gauss-Legendre nodes and weights on [a, b].
void gauss(int n, double a, double b, std::vector<double>& x, std::vector<double>& w) {
  x.assign(static_cast<std::size_t>(n), 0.0);
  w.assign(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    double z = std::cos(pi * (i + 0.75) / (n + 0.5)), dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = z;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (z * p1 - p0) / (z * z - 1.0);
      const double dz = p1 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-16) break;
    }
    const auto k = static_cast<std::size_t>(i);
    x[k] = 0.5 * (a + b) + 0.5 * (b - a) * z;
    w[k] = (b - a) / ((1.0 - z * z) * dp * dp);
  }
}

// Chandrasekhar's H-function of isotropic scattering with albedo omega, from
// 1/H(mu) = sqrt(1 - omega) + (omega/2) int_0^1 mu' H(mu') / (mu + mu') dmu'
// iterated on a Gauss rule of [0, 1]; evaluated anywhere by the same formula.
struct HFunction {
  double omega;
  std::vector<double> x, w, h;
  explicit HFunction(double om) : omega(om) {
    gauss(96, 0.0, 1.0, x, w);
    h.assign(x.size(), 1.0);
    for (int it = 0; it < 2000; ++it) {
      double change = 0.0;
      std::vector<double> next(h.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        next[i] = eval_with(x[i]);
        change = std::max(change, std::fabs(next[i] - h[i]));
      }
      h = next;
      if (change < 1e-15) break;
    }
  }
  double eval_with(double mu) const {
    double s = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) s += w[j] * x[j] * h[j] / (mu + x[j]);
    return 1.0 / (std::sqrt(1.0 - omega) + 0.5 * omega * s);
  }
  double operator()(double mu) const { return eval_with(mu); }
};

struct V3 {
  double x, y, z;
};
double dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 axpy(double a, const V3& x, const V3& y) {
  return {a * x.x + y.x, a * x.y + y.y, a * x.z + y.z};
}

// A direction of travel by its polar angle from +z and azimuth, with the
// meridian frame: e_t = d u / d theta_p, e_p horizontal.
struct Direction {
  V3 u, et, ep;
};
Direction direction(double theta_p, double phi) {
  return {
      {std::sin(theta_p) * std::cos(phi), std::sin(theta_p) * std::sin(phi), std::cos(theta_p)},
      {std::cos(theta_p) * std::cos(phi), std::cos(theta_p) * std::sin(phi), -std::sin(theta_p)},
      {-std::sin(phi), std::cos(phi), 0.0}};
}

// Power reflectances and transmittances of the p and s waves from the angle
// forms of the Fresnel amplitudes (0 < theta_i, below the critical angle).
struct Powers {
  double rp, rs, tp, ts;
  double rp_amp, rs_amp;  // r_p with the convention r_p = tan(i - t) / tan(i + t)
};
Powers powers(double n1, double n2, double theta_i) {
  const double ti = theta_i, tt = std::asin(n1 / n2 * std::sin(ti));
  const double rs = -std::sin(ti - tt) / std::sin(ti + tt);
  const double rp = std::tan(ti - tt) / std::tan(ti + tt);
  const double ts = 2.0 * std::sin(tt) * std::cos(ti) / std::sin(ti + tt);
  const double tp = ts / std::cos(ti - tt);
  const double f = n2 * std::cos(tt) / (n1 * std::cos(ti));
  return {rp * rp, rs * rs, f * tp * tp, f * ts * ts, rp, rs};
}

wm::Config base_config() {
  wm::Config c;
  c.views.clear();
  // Enough batches for the spread of their means to give a sound error.
  c.batches = 50;
  c.threads = 1;
  return c;
}

// |got - want| within k standard errors (and a rounding floor).
void expect_within(const wm::Estimate& got, double want, double k, const std::string& what) {
  EXPECT_NEAR(got.value, want, k * got.error + 1e-12)
      << what << ": " << got.value << " +- " << got.error << " against " << want;
}

}  // namespace

// ------------------------------------------------------------------ Fresnel

// Both sides of a water surface at angles below the critical one: the
// Mueller elements against the angle forms, power kept for every state of
// polarisation (R + T = 1 for I, 0 for Q), no p reflection at Brewster's
// angle, ((n-1)/(n+1))^2 at normal incidence; beyond the critical angle all
// is reflected and the phase between p and s is the textbook retardance.
TEST(WaterMonteCarlo, FresnelMatricesKeepPowerAndMatchTheAmplitudes) {
  const double n = 1.34117;
  for (const auto& [n1, n2] : {std::pair{1.0, n}, std::pair{n, 1.0}}) {
    const double critical = n1 > n2 ? std::asin(n2 / n1) : pi / 2.0;
    for (double t = 1.0; t < critical / deg - 0.05; t += 3.7) {
      const wm::Interface in = wm::fresnel(n1, n2, std::cos(t * deg));
      const Powers p = powers(n1, n2, t * deg);
      const std::string at = "n1 " + std::to_string(n1) + " at " + std::to_string(t);
      EXPECT_FALSE(in.total) << at;
      EXPECT_NEAR(in.reflection.a, 0.5 * (p.rp + p.rs), 1e-13) << at;
      EXPECT_NEAR(in.reflection.b, 0.5 * (p.rp - p.rs), 1e-13) << at;
      EXPECT_NEAR(in.reflection.c, p.rp_amp * p.rs_amp, 1e-13) << at;
      EXPECT_NEAR(in.transmission.a, 0.5 * (p.tp + p.ts), 1e-13) << at;
      EXPECT_NEAR(in.transmission.b, 0.5 * (p.tp - p.ts), 1e-13) << at;
      EXPECT_NEAR(in.transmission.c, std::sqrt(p.tp * p.ts), 1e-13) << at;
      EXPECT_EQ(in.reflection.d, 0.0) << at;
      EXPECT_NEAR(in.reflection.a + in.transmission.a, 1.0, 1e-14) << at;
      EXPECT_NEAR(in.reflection.b + in.transmission.b, 0.0, 1e-14) << at;
      EXPECT_NEAR(in.mu2, std::sqrt(1.0 - std::pow(n1 / n2 * std::sin(t * deg), 2)), 1e-14);
    }
    const wm::Interface brewster = wm::fresnel(n1, n2, std::cos(std::atan(n2 / n1)));
    EXPECT_NEAR(brewster.reflection.a + brewster.reflection.b, 0.0, 1e-15);
    EXPECT_GT(brewster.reflection.a, 0.01);
    const wm::Interface normal = wm::fresnel(n1, n2, 1.0);
    EXPECT_NEAR(normal.reflection.a, std::pow((n - 1.0) / (n + 1.0), 2), 1e-15);
    // On a normal reflection e_t turns over with the direction: U and V
    // change sign, with the power reflectance as their factor.
    EXPECT_NEAR(normal.reflection.c, -normal.reflection.a, 1e-15);
    EXPECT_NEAR(normal.reflection.b, 0.0, 1e-15);
  }
  // From the water beyond the critical angle.
  const double nu = 1.0 / n;
  for (double t = std::asin(nu) / deg + 0.5; t < 90.0; t += 6.1) {
    const double th = t * deg;
    const wm::Interface in = wm::fresnel(n, 1.0, std::cos(th));
    EXPECT_TRUE(in.total) << t;
    EXPECT_NEAR(in.reflection.a, 1.0, 1e-14) << t;
    EXPECT_NEAR(in.reflection.b, 0.0, 1e-14) << t;
    EXPECT_EQ(in.transmission.a, 0.0) << t;
    const double retardance = std::atan2(in.reflection.d, in.reflection.c);
    const double textbook = std::cos(th) * std::sqrt(std::sin(th) * std::sin(th) - nu * nu) /
                            (std::sin(th) * std::sin(th));
    EXPECT_NEAR(retardance, -2.0 * std::atan(textbook), 1e-12) << t;
    EXPECT_NEAR(std::hypot(in.reflection.c, in.reflection.d), 1.0, 1e-14) << t;
  }
}

// ------------------------------------------------------------ phase matrices

// Every phase function is normalised; Henyey-Greenstein has the mean cosine
// g; the molecular matrix at delta = 0 is the pure Rayleigh matrix, and at
// delta > 0 it agrees with the form P = Dl P_Rayleigh + (1 - Dl) diag(1, 0,
// 0, 0) (P44 with the factor Dl Dl'), Dl = 2(1 - delta)/(2 + delta),
// Dl' = (1 - 2 delta)/(1 - delta), and polarises light scattered at right
// angles to (1 - delta)/(1 + delta). The sampler draws cos Theta with the
// density P11 / 2 (its first two moments within 4 standard errors).
TEST(WaterMonteCarlo, PhaseMatricesAreNormalisedAndReduceToRayleigh) {
  std::vector<double> x, w;
  gauss(400, -1.0, 1.0, x, w);
  std::vector<wm::Phase> phases;
  for (double d : {0.0, 0.087, 0.3}) phases.push_back({wm::PhaseKind::molecular, d, 0.0});
  for (double g : {-0.3, 0.5, 0.8}) phases.push_back({wm::PhaseKind::henyey_greenstein, 0.0, g});
  phases.push_back({wm::PhaseKind::isotropic, 0.0, 0.0});
  std::mt19937_64 gen(7);
  for (const wm::Phase& ph : phases) {
    double norm = 0.0, m1 = 0.0, m2 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double p = 0.5 * w[i] * ph.at(x[i]).p11;
      norm += p;
      m1 += p * x[i];
      m2 += p * x[i] * x[i];
    }
    const std::string what = "kind " + std::to_string(static_cast<int>(ph.kind)) + " delta " +
                             std::to_string(ph.depolarisation) + " g " + std::to_string(ph.g);
    EXPECT_NEAR(norm, 1.0, 1e-9) << what;
    if (ph.kind == wm::PhaseKind::henyey_greenstein) {
      EXPECT_NEAR(m1, ph.g, 1e-9) << what;
    }
    const int draws = 200000;
    double s1 = 0.0, s2 = 0.0;
    for (int k = 0; k < draws; ++k) {
      const double c = ph.sample_cos([&gen] { return wm::unit_uniform(gen); });
      s1 += c;
      s2 += c * c;
    }
    s1 /= draws;
    s2 /= draws;
    EXPECT_NEAR(s1, m1, 4.0 * std::sqrt((m2 - m1 * m1) / draws)) << what;
    EXPECT_NEAR(s2, m2, 4.0 * std::sqrt(0.25 / draws)) << what;
  }
  for (double c : {-1.0, -0.6, 0.0, 0.3, 0.9}) {
    const wm::Phase rayleigh{wm::PhaseKind::molecular, 0.0, 0.0};
    const wm::PhaseMatrix r = rayleigh.at(c);
    EXPECT_NEAR(r.p11, 0.75 * (1.0 + c * c), 1e-15);
    EXPECT_NEAR(r.p12, -0.75 * (1.0 - c * c), 1e-15);
    EXPECT_NEAR(r.p22, r.p11, 1e-15);
    EXPECT_NEAR(r.p33, 1.5 * c, 1e-15);
    EXPECT_NEAR(r.p44, 1.5 * c, 1e-15);
    for (double d : {0.087, 0.3}) {
      const wm::Phase molecular{wm::PhaseKind::molecular, d, 0.0};
      const wm::PhaseMatrix p = molecular.at(c);
      const double dl = 2.0 * (1.0 - d) / (2.0 + d), dl2 = (1.0 - 2.0 * d) / (1.0 - d);
      EXPECT_NEAR(p.p11, dl * r.p11 + (1.0 - dl), 1e-14);
      EXPECT_NEAR(p.p12, dl * r.p12, 1e-14);
      EXPECT_NEAR(p.p22, dl * r.p22, 1e-14);
      EXPECT_NEAR(p.p33, dl * r.p33, 1e-14);
      EXPECT_NEAR(p.p44, dl * dl2 * r.p44, 1e-14);
      EXPECT_EQ(p.p34, 0.0);
      const wm::PhaseMatrix right = molecular.at(0.0);
      EXPECT_NEAR(-right.p12 / right.p11, (1.0 - d) / (1.0 + d), 1e-14);
      EXPECT_NEAR(molecular.max_polarising_ratio(), (1.0 - d) / (1.0 + d), 1e-14);
    }
  }
}

// ------------------------------------------------------ one scattering

// A photon fully polarised along a unit vector e normal to its direction
// scatters molecularly with the intensity Dl (3/2)(1 - (e . u')^2) + 1 - Dl
// into u' (a dipole along e, plus its unpolarised share): the draws must
// follow it, so E[(e . u')^2] = Dl / 5 + (1 - Dl) / 3 (not the 3/10 of
// P11 alone at delta = 0), and each new Stokes vector must be the field
// e - (e . u') u' of the dipole seen in the meridian frame of u' (weighted
// Dl (3/2), with (1 - Dl) of unpolarised light), scaled to the weight the
// photon came with. Polarisation along e_t, along e_t - e_p and,
// for a vertical photon, along x; the scalar draw carries I alone.
TEST(WaterMonteCarlo, ScatteringDrawsThePolarisedIntensity) {
  struct Case {
    double theta_p, phi, angle;  // direction and the angle of e from e_t towards e_p
    double delta;
  };
  std::mt19937_64 gen(11);
  for (const Case& k : {Case{130.0, 20.0, 0.0, 0.0}, Case{130.0, 20.0, -45.0, 0.087},
                        Case{35.0, 250.0, 70.0, 0.0}, Case{180.0, 0.0, 0.0, 0.087}}) {
    const Direction d = direction(k.theta_p * deg, k.phi * deg);
    const double ca = std::cos(k.angle * deg), sa = std::sin(k.angle * deg);
    const V3 e = axpy(ca, d.et, V3{sa * d.ep.x, sa * d.ep.y, sa * d.ep.z});
    const double weight = 0.37;
    const wm::Photon in{
        {d.u.x, d.u.y, d.u.z},
        {weight, weight * std::cos(2 * k.angle * deg), weight * std::sin(2 * k.angle * deg), 0.0}};
    const wm::Phase phase{wm::PhaseKind::molecular, k.delta, 0.0};
    const double dl = 2.0 * (1.0 - k.delta) / (2.0 + k.delta);
    const int draws = 40000;
    double m2 = 0.0, worst = 0.0;
    for (int i = 0; i < draws; ++i) {
      const wm::Photon out = wm::scatter(phase, true, in, gen);
      const V3 u{out.u[0], out.u[1], out.u[2]};
      const double x = dot(e, u);
      m2 += x * x;
      const double th = std::acos(std::clamp(u.z, -1.0, 1.0)), ph = std::atan2(u.y, u.x);
      const Direction f = direction(th, ph);
      const V3 field = axpy(-x, u, e);
      const double a = dot(field, f.et), b = dot(field, f.ep);
      std::array<double, 4> want = {dl * 1.5 * (a * a + b * b) + 1.0 - dl,
                                    dl * 1.5 * (a * a - b * b), dl * 1.5 * 2.0 * a * b, 0.0};
      const double scale = weight / want[0];
      for (std::size_t j = 0; j < 4; ++j)
        worst = std::max(worst, std::fabs(out.s[j] - scale * want[j]));
    }
    m2 /= draws;
    const std::string what = "case " + std::to_string(k.theta_p) + " " + std::to_string(k.angle);
    EXPECT_LT(worst, 1e-12 * weight) << what;
    // (e . u')^2 lies in [0, 1]: its standard deviation is below 1/2.
    EXPECT_NEAR(m2, dl / 5.0 + (1.0 - dl) / 3.0, 4.0 * 0.5 / std::sqrt(draws)) << what;
  }
  const wm::Photon in{{0.0, 0.6, -0.8}, {1.0, 1.0, 0.0, 0.0}};
  const wm::Photon out = wm::scatter({wm::PhaseKind::molecular, 0.0, 0.0}, false, in, gen);
  EXPECT_EQ(out.s[0], 1.0);
  EXPECT_NEAR(std::hypot(out.u[0], out.u[1], out.u[2]), 1.0, 1e-15);
}

// ------------------------------------------------- semi-infinite, isotropic

// Without an interface (n = 1) a semi-infinite isotropic scatterer reflects
// the plane albedo A(mu0) = 1 - H(mu0) sqrt(1 - omega) and the radiance
// pi L / F0 = (omega / 4) mu0 H(mu) H(mu0) / (mu + mu0) (all orders). The
// H-function is checked first by its moment int_0^1 H dmu =
// (2 / omega)(1 - sqrt(1 - omega)).
TEST(WaterMonteCarlo, SemiInfiniteIsotropicScattererMatchesTheHFunction) {
  struct Case {
    double omega, theta0;
    std::uint64_t photons;
  };
  for (const Case& k : {Case{0.3, 60.0, 150000}, Case{0.7, 30.0, 60000}, Case{0.95, 0.0, 40000}}) {
    const HFunction h(k.omega);
    double moment = 0.0;
    for (std::size_t j = 0; j < h.x.size(); ++j) moment += h.w[j] * h.h[j];
    ASSERT_NEAR(moment, 2.0 / k.omega * (1.0 - std::sqrt(1.0 - k.omega)), 1e-10);

    wm::Config c = base_config();
    c.n = 1.0;
    c.tau = std::numeric_limits<double>::infinity();
    c.omega = k.omega;
    c.theta0_deg = k.theta0;
    c.phase = {wm::PhaseKind::isotropic, 0.0, 0.0};
    c.vector = false;
    c.photons = k.photons;
    c.views = {{0.0, 0.0}, {60.0, 90.0}, {75.0, 180.0}};
    const wm::Result r = wm::run(c);
    const double mu0 = std::cos(k.theta0 * deg);
    const std::string what = "omega " + std::to_string(k.omega);
    EXPECT_EQ(r.e_down.value, mu0) << what;  // no interface: the direct beam alone
    EXPECT_LT(r.ratio.error, 0.007 * r.ratio.value) << what;
    expect_within(r.ratio, 1.0 - h(mu0) * std::sqrt(1.0 - k.omega), 4.5, "albedo " + what);
    for (const wm::ViewResult& v : r.views) {
      const double mu = std::cos(v.view.theta_deg * deg);
      expect_within(v.all[0], 0.25 * k.omega * mu0 * h(mu) * h(mu0) / (mu + mu0), 4.5,
                    "radiance " + what + " at " + std::to_string(v.view.theta_deg));
      EXPECT_LT(v.all[0].error, 0.006 * v.all[0].value) << what;
    }
  }
}

// The same scatterer under the interface: isotropic scattering returns any
// incident light without regard to its azimuth, so the up-going radiance at
// 0- solves
//   L(mu) = (omega/4) T mu0 H(mu) H(mu_t) / (mu + mu_t)
//           + (omega/2) H(mu) int_0^1 mu' H(mu') rho(mu') L(mu') / (mu + mu') dmu'
// (pi L / F0; rho the internal reflectance of unpolarised light, 1 beyond the
// critical angle), solved here by iteration on a Gauss rule split at the
// critical cosine; E_up = 2 int L mu dmu, E_down = mu0 T + 2 int rho L mu dmu.
// The scalar run and the vector run (whose scattering depolarises, so that
// the interface meets unpolarised light from below and I must agree) against
// it.
TEST(WaterMonteCarlo, SemiInfiniteIsotropicScattererUnderTheInterface) {
  const double n = 1.34117, omega = 0.8, theta0 = 40.0;
  const HFunction h(omega);
  const double mu0 = std::cos(theta0 * deg);
  const Powers in = powers(1.0, n, theta0 * deg);
  const double t = 0.5 * (in.tp + in.ts);
  const double mut = std::sqrt(1.0 - std::pow(std::sin(theta0 * deg) / n, 2));
  const double muc = std::sqrt(1.0 - 1.0 / (n * n));
  std::vector<double> x, w, x2, w2;
  gauss(48, 0.0, muc, x, w);
  gauss(48, muc, 1.0, x2, w2);
  x.insert(x.end(), x2.begin(), x2.end());
  w.insert(w.end(), w2.begin(), w2.end());
  std::vector<double> rho(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (x[j] <= muc) {
      rho[j] = 1.0;
    } else {
      const Powers p = powers(n, 1.0, std::acos(x[j]));
      rho[j] = 0.5 * (p.rp + p.rs);
    }
  }
  std::vector<double> l(x.size(), 0.0);
  auto radiance = [&](double mu) {
    double s = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j)
      s += w[j] * x[j] * h(x[j]) * rho[j] * l[j] / (mu + x[j]);
    return 0.25 * omega * t * mu0 * h(mu) * h(mut) / (mu + mut) + 0.5 * omega * h(mu) * s;
  };
  for (int it = 0; it < 500; ++it) {
    std::vector<double> next(x.size());
    double change = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      next[j] = radiance(x[j]);
      change = std::max(change, std::fabs(next[j] - l[j]));
    }
    l = next;
    if (change < 1e-14) break;
  }
  double e_up = 0.0, e_down = mu0 * t;
  for (std::size_t j = 0; j < x.size(); ++j) {
    e_up += 2.0 * w[j] * x[j] * l[j];
    e_down += 2.0 * w[j] * x[j] * rho[j] * l[j];
  }

  for (const bool vector : {false, true}) {
    wm::Config c = base_config();
    c.n = n;
    c.tau = std::numeric_limits<double>::infinity();
    c.omega = omega;
    c.theta0_deg = theta0;
    c.phase = {wm::PhaseKind::isotropic, 0.0, 0.0};
    c.vector = vector;
    c.photons = 40000;
    c.views = {{0.0, 0.0}, {40.0, 180.0}, {70.0, 90.0}};
    const wm::Result r = wm::run(c);
    const std::string what = vector ? "vector" : "scalar";
    expect_within(r.e_up, e_up, 4.5, "E_up " + what);
    expect_within(r.e_down, e_down, 4.5, "E_down " + what);
    expect_within(r.ratio, e_up / e_down, 4.5, "E_up / E_down " + what);
    EXPECT_LT(r.ratio.error, 0.006 * r.ratio.value) << what;
    // The interface sends back a good part of the up-going light.
    EXPECT_GT(e_down - mu0 * t, 0.3 * e_up);
    for (const wm::ViewResult& v : r.views) {
      const double mu = std::cos(v.view.theta_deg * deg);
      expect_within(v.all[0], radiance(mu), 4.5,
                    "radiance " + what + " at " + std::to_string(v.view.theta_deg));
      EXPECT_LT(v.all[0].error, 0.006 * v.all[0].value) << what;
      EXPECT_EQ(v.all[1].value, 0.0) << what;
    }
  }
}

// ------------------------------------------------------------- first order

// The first collision's radiance just below the interface against the single
// scattering of the refracted beam: the beam brings the power mu0 F0 T per
// unit horizontal area (T the power transmittance of unpolarised light, its
// Stokes vector (Tp + Ts, Tp - Ts)/2 in its meridian frame), i.e. the
// irradiance mu0 F0 T / mu_t normal to itself, and a layer of thickness tau
// returns
//   pi L1 / F0 = (mu0 omega / 4) P S_T / (mu + mu_t) (1 - exp(-tau (1/mu + 1/mu_t))).
// P S_T is formed here from the dipole fields: the fields e_t and e_p of the
// refracted beam (powers Tp/2, Ts/2) projected normal to the view, 3/2 of
// their Stokes vectors in the view's meridian frame, weighted Dl, plus
// (1 - Dl) of unpolarised light. Views in the principal plane on both sides,
// where Q at right-angle scattering is large and negative, and in the
// perpendicular plane, where U is; the scalar run has P11 S_T alone and no
// polarisation.
TEST(WaterMonteCarlo, FirstOrderMatchesSingleScatteringOfTheRefractedBeam) {
  struct Case {
    double theta0, tau;
  };
  const double n = 1.34693, delta = 0.087, omega = 0.2;
  const double dl = 2.0 * (1.0 - delta) / (2.0 + delta);
  for (const Case& k : {Case{60.0, std::numeric_limits<double>::infinity()}, Case{30.0, 2.0},
                        Case{0.0, std::numeric_limits<double>::infinity()}}) {
    const double mu0 = std::cos(k.theta0 * deg);
    const double tt = std::asin(std::sin(k.theta0 * deg) / n), mut = std::cos(tt);
    Powers p{};
    if (k.theta0 > 0.0) {
      p = powers(1.0, n, k.theta0 * deg);
    } else {
      const double t = 1.0 - std::pow((n - 1.0) / (n + 1.0), 2);
      p.tp = p.ts = t;
    }
    const Direction beam = direction(pi - tt, 0.0);

    for (const bool vector : {true, false}) {
      wm::Config c = base_config();
      c.n = n;
      c.tau = k.tau;
      c.omega = omega;
      c.theta0_deg = k.theta0;
      c.phase = {wm::PhaseKind::molecular, delta, 0.0};
      c.vector = vector;
      c.photons = 40000;
      for (double phi : {0.0, 180.0, 90.0, 270.0})
        for (double t : {0.0, 50.0, 80.0}) c.views.push_back({t, phi});
      c.views.push_back({40.0, 180.0});  // the backscattering direction at 60 degrees
      const wm::Result r = wm::run(c);
      ASSERT_NEAR(r.mu_refracted, mut, 1e-14);
      bool strong_q = false, strong_u = false;
      for (const wm::ViewResult& v : r.views) {
        const Direction view = direction(v.view.theta_deg * deg, v.view.phi_deg * deg);
        const double mu = view.u.z;
        std::array<double, 4> s = {0.0, 0.0, 0.0, 0.0};
        for (const auto& [e, power] :
             {std::pair{beam.et, p.tp / 2.0}, std::pair{beam.ep, p.ts / 2.0}}) {
          const V3 f = axpy(-dot(e, view.u), view.u, e);
          const double a = dot(f, view.et), b = dot(f, view.ep);
          s[0] += 1.5 * power * (a * a + b * b);
          s[1] += 1.5 * power * (a * a - b * b);
          s[2] += 1.5 * power * 2.0 * a * b;
        }
        for (double& x : s) x *= dl;
        s[0] += (1.0 - dl) * 0.5 * (p.tp + p.ts);
        if (!vector) {
          // P11 acting on the unpolarised intensity alone.
          const double cs = dot(beam.u, view.u);
          s = {0.5 * (p.tp + p.ts) * (dl * 0.75 * (1.0 + cs * cs) + 1.0 - dl), 0.0, 0.0, 0.0};
        }
        const double layer =
            std::isinf(k.tau) ? 1.0 : 1.0 - std::exp(-k.tau * (1.0 / mu + 1.0 / mut));
        const double factor = 0.25 * mu0 * omega / (mu + mut) * layer;
        const std::string at =
            (vector ? "vector" : "scalar") + std::string(" theta0 ") + std::to_string(k.theta0) +
            " view " + std::to_string(v.view.theta_deg) + "/" + std::to_string(v.view.phi_deg);
        for (std::size_t i = 0; i < 4; ++i)
          expect_within(v.first[i], factor * s[i], 4.5, at + " component " + std::to_string(i));
        EXPECT_LT(v.first[0].error, 0.012 * v.first[0].value) << at;
        if (!vector) {
          EXPECT_EQ(v.all[1].value, 0.0) << at;
          EXPECT_EQ(v.all[2].value, 0.0) << at;
          EXPECT_EQ(v.all[3].value, 0.0) << at;
        }
        if (std::fabs(v.first[1].value) > 0.3 * v.first[0].value &&
            std::fabs(v.first[1].value) > 30.0 * v.first[1].error)
          strong_q = true;
        if (std::fabs(v.first[2].value) > 0.1 * v.first[0].value &&
            std::fabs(v.first[2].value) > 30.0 * v.first[2].error)
          strong_u = true;
      }
      if (vector) {
        EXPECT_TRUE(strong_q) << "theta0 " << k.theta0;
        if (k.theta0 > 0.0) {
          EXPECT_TRUE(strong_u) << "theta0 " << k.theta0;
        }
      }
    }
  }
}

// ------------------------------------------------------------ conservation

// A conservative layer under the interface loses nothing: what the sun
// brings (mu0) is reflected at the surface, leaves the water or passes the
// black bottom, and the net irradiance E_down - E_up at 0- is what reaches
// the bottom (it is the same at every depth), so E_up / E_down -> 1 as the
// layer deepens. The budget holds for every photon up to the roulette;
// checked against the standard errors of the tallies, in the vector run of
// the molecular matrix (every reflection and transmission polarised) and in
// a scalar forward-scattering run.
TEST(WaterMonteCarlo, ConservativeLayerUnderTheInterfaceLosesNothing) {
  struct Case {
    wm::Phase phase;
    bool vector;
    double theta0, tau;
    std::uint64_t photons;
  };
  for (const Case& k :
       {Case{{wm::PhaseKind::molecular, 0.087, 0.0}, true, 60.0, 6.0, 20000},
        Case{{wm::PhaseKind::henyey_greenstein, 0.0, 0.8}, false, 30.0, 12.0, 30000}}) {
    wm::Config c = base_config();
    c.omega = 1.0;
    c.phase = k.phase;
    c.vector = k.vector;
    c.theta0_deg = k.theta0;
    c.tau = k.tau;
    c.photons = k.photons;
    const wm::Result r = wm::run(c);
    const std::string what = k.vector ? "vector molecular" : "scalar hg";
    const double out = r.specular + r.water_leaving.value + r.bottom_down.value;
    const double err = std::hypot(r.water_leaving.error, r.bottom_down.error);
    EXPECT_NEAR(out, r.mu0, 4.5 * err) << what;
    EXPECT_LT(err, 0.005 * r.mu0) << what;
    const double net = r.e_down.value - r.e_up.value;
    EXPECT_NEAR(net, r.bottom_down.value, 4.5 * std::hypot(r.e_down.error, r.e_up.error)) << what;
    EXPECT_NEAR(r.e_up.value - r.water_leaving.value, r.e_down_diffuse.value,
                4.5 * std::hypot(r.e_up.error, r.water_leaving.error))
        << what;
    EXPECT_GT(r.e_down_diffuse.value, 0.1 * r.e_down.value) << what;  // the interface reflected
    EXPECT_EQ(r.unfinished.value, 0.0) << what;
  }
}

// --------------------------------------------------------------- the bottom

// A Lambertian bottom under a purely absorbing layer (omega = 0, n = 1): the
// beam reaches it with mu0 exp(-tau/mu0), it returns albedo times that, of
// which 2 E3(tau) crosses the layer, and its radiance at 0- is
// pi L / F0 = albedo mu0 exp(-tau/mu0) exp(-tau/mu), unpolarised.
TEST(WaterMonteCarlo, LambertianBottomUnderAnAbsorbingLayer) {
  wm::Config c = base_config();
  c.n = 1.0;
  c.tau = 0.5;
  c.omega = 0.0;
  c.bottom_albedo = 0.6;
  c.theta0_deg = 40.0;
  c.photons = 100000;
  c.views = {{0.0, 0.0}, {45.0, 90.0}, {70.0, 180.0}};
  const wm::Result r = wm::run(c);
  const double mu0 = std::cos(40.0 * deg), reach = mu0 * std::exp(-c.tau / mu0);
  std::vector<double> x, w;
  gauss(64, 0.0, 1.0, x, w);
  double e3 = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) e3 += w[i] * x[i] * std::exp(-c.tau / x[i]);
  expect_within(r.bottom_down, reach, 4.5, "bottom down");
  expect_within(r.bottom_up, c.bottom_albedo * reach, 4.5, "bottom up");
  expect_within(r.e_up, c.bottom_albedo * reach * 2.0 * e3, 4.5, "E_up");
  EXPECT_LT(r.e_up.error, 0.01 * r.e_up.value);
  for (const wm::ViewResult& v : r.views) {
    const double mu = std::cos(v.view.theta_deg * deg);
    expect_within(v.all[0], c.bottom_albedo * reach * std::exp(-c.tau / mu), 4.5,
                  "radiance at " + std::to_string(v.view.theta_deg));
    EXPECT_EQ(v.all[1].value, 0.0);
    EXPECT_EQ(v.first[0].value, 0.0);
  }
}

// ---------------------------------------------------------------- symmetries

// Reciprocity of the diffuse reflection without an interface: the
// reflection function pi L / (mu0 F0) for the sun at theta0 and the view at
// theta equals that with the two exchanged (the azimuth phi becoming -phi,
// the same in a scalar run), all orders of a finite forward-scattering layer.
TEST(WaterMonteCarlo, DiffuseReflectionIsReciprocal) {
  const std::array<double, 2> angles = {20.0, 65.0};
  std::array<wm::Result, 2> r;
  for (std::size_t i = 0; i < 2; ++i) {
    wm::Config c = base_config();
    c.n = 1.0;
    c.tau = 1.0;
    c.omega = 0.9;
    c.phase = {wm::PhaseKind::henyey_greenstein, 0.0, 0.6};
    c.vector = false;
    c.theta0_deg = angles[i];
    c.photons = 60000;
    for (double phi : {0.0, 90.0, 180.0}) c.views.push_back({angles[1 - i], phi});
    r[i] = wm::run(c);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const wm::Estimate& a = r[0].views[k].all[0];
    const wm::Estimate& b = r[1].views[k].all[0];
    const double ra = a.value / r[0].mu0, rb = b.value / r[1].mu0;
    const double err = std::hypot(a.error / r[0].mu0, b.error / r[1].mu0);
    EXPECT_NEAR(ra, rb, 4.5 * err) << "phi " << r[0].views[k].view.phi_deg;
    EXPECT_LT(err, 0.015 * ra);
  }
  // Not a symmetric pair by construction: the azimuths differ by much more.
  EXPECT_GT(r[0].views[0].all[0].value / r[0].views[2].all[0].value, 1.5);
}

// Mirror symmetry about the principal plane, all orders, with and without
// the interface: I and Q are the same at the azimuths 90 and 270 degrees, U
// and V change sign, while U there is far from zero; in the principal plane
// U vanishes. Without the interface the vector run's I differs from the
// scalar one's by far more than the errors (on either side of the principal
// plane, with opposite signs), as the polarisation of the first orders
// changes the scattering of the next.
TEST(WaterMonteCarlo, PolarisedFieldIsMirrorSymmetricAndDiffersFromScalar) {
  for (const double n : {1.34693, 1.0}) {
    wm::Config c = base_config();
    c.n = n;
    c.omega = 0.9;
    c.tau = n > 1.0 ? 3.0 : std::numeric_limits<double>::infinity();
    c.theta0_deg = 60.0;
    c.photons = 20000;
    c.views = {{20.0, 90.0},  {20.0, 270.0}, {60.0, 90.0},
               {60.0, 270.0}, {60.0, 180.0}, {30.0, 0.0}};
    const wm::Result v = wm::run(c);
    const std::string at = "n " + std::to_string(n);
    for (std::size_t k = 0; k < 4; k += 2) {
      const wm::ViewResult& a = v.views[k];
      const wm::ViewResult& b = v.views[k + 1];
      for (std::size_t i = 0; i < 4; ++i) {
        const double sign = i < 2 ? 1.0 : -1.0;
        EXPECT_NEAR(a.all[i].value, sign * b.all[i].value,
                    4.5 * std::hypot(a.all[i].error, b.all[i].error) + 1e-12)
            << at << " theta " << a.view.theta_deg << " component " << i;
      }
      EXPECT_GT(std::fabs(a.all[2].value), 20.0 * a.all[2].error) << at;
    }
    for (std::size_t k = 4; k < 6; ++k) {
      const wm::ViewResult& principal = v.views[k];
      EXPECT_NEAR(principal.all[2].value, 0.0, 4.5 * principal.all[2].error + 1e-12) << at;
      EXPECT_NEAR(principal.all[3].value, 0.0, 4.5 * principal.all[3].error + 1e-12) << at;
    }
    if (n > 1.0) continue;
    c.vector = false;
    const wm::Result s = wm::run(c);
    std::array<double, 2> diff{};
    for (std::size_t k = 4; k < 6; ++k) {
      diff[k - 4] = v.views[k].all[0].value - s.views[k].all[0].value;
      EXPECT_GT(std::fabs(diff[k - 4]),
                5.0 * std::hypot(v.views[k].all[0].error, s.views[k].all[0].error))
          << "theta " << v.views[k].view.theta_deg;
    }
    EXPECT_LT(diff[0] * diff[1], 0.0);
  }
}

// ---------------------------------------------------------- reproducibility

// The result depends on the seed and the counts, not on the threads: the
// same batches on 1 and on 3 threads give the same numbers bit for bit,
// another seed other numbers within the errors.
TEST(WaterMonteCarlo, ResultsFollowTheSeedAndNotTheThreads) {
  wm::Config c = base_config();
  c.photons = 6001;
  c.batches = 6;
  c.omega = 0.8;
  c.views = {{10.0, 0.0}, {40.0, 90.0}};
  const wm::Result one = wm::run(c);
  c.threads = 3;
  const wm::Result three = wm::run(c);
  c.seed = 2;
  const wm::Result other = wm::run(c);
  EXPECT_EQ(one.threads_used, 1);
  EXPECT_EQ(three.threads_used, 3);  // the batches really were shared
  EXPECT_EQ(one.e_up.value, three.e_up.value);
  EXPECT_EQ(one.e_up.error, three.e_up.error);
  EXPECT_EQ(one.e_down.value, three.e_down.value);
  EXPECT_EQ(one.collisions, three.collisions);
  for (std::size_t k = 0; k < one.views.size(); ++k)
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(one.views[k].all[i].value, three.views[k].all[i].value);
      EXPECT_EQ(one.views[k].first[i].error, three.views[k].first[i].error);
    }
  EXPECT_NE(one.e_up.value, other.e_up.value);
  EXPECT_NEAR(one.e_up.value, other.e_up.value, 5.0 * std::hypot(one.e_up.error, other.e_up.error));
}
