// The water's truncated series against the streams of a run: the
// subsurface reflectance the check compares between stream sets, and the
// WARNING lines of a band, on small water columns built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "particle_setup/phase_truncation.hpp"
#include "scene/series_warnings.hpp"
#include "state/stream_layout.hpp"
#include "state/rtutility.hpp"
#include "surface/rough_sea.hpp"
#include "surface/rough_sea_matrices.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
using vrt::FArray;

double hg(double g, double mu) { return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5); }

// The ocean streams of a run of a atmosphere and o ocean streams as the
// input gives them (a/2 Gauss cosines per hemisphere and the vertical
// streams in the air, their refracted images and (o - a)/2 Gauss cosines
// per hemisphere beyond the cone in the water), under water of index 1.34.
void ocean_streams(int a, int o, FArray<double, 1>& x, FArray<double, 1>& w) {
  FArray<double, 1> xa("xa"), wa("wa");
  vrt::vertical_gauss_streams(a / 2, xa, wa);
  vrt::refracted_ocean_streams(xa, wa, a + 2, o + 2, 1.34, x, w);
}

// The error of the subsurface reflectances on a/o streams against the
// reference streams of the same atmosphere streams, as the check judges it:
// the largest over the two lights (the sun, an even sky) of the judged
// error of E_up/E_down and of every radiance that leaves the water.
double reflectance_error(const std::vector<double>& beta, int L, int a, int o, double albedo,
                         double mu_t) {
  FArray<double, 1> x("x"), w("w"), xr("x"), wr("w");
  ocean_streams(a, o, x, w);
  ocean_streams(a, a + vrt::reference_ocean_excess(L), xr, wr);
  const vrt::SubsurfaceReflectances r =
      vrt::subsurface_reflectances(beta.data(), L, x, w, albedo, mu_t, 1.34);
  const vrt::SubsurfaceReflectances q =
      vrt::subsurface_reflectances(beta.data(), L, xr, wr, albedo, mu_t, 1.34);
  double worst = 0.0;
  const auto take = [&worst](double v, double ref) {
    const double e = vrt::judged_reflectance_error(v, ref);
    if (std::fabs(e) > std::fabs(worst)) worst = e;
  };
  take(r.sun, q.sun);
  take(r.sky, q.sky);
  EXPECT_EQ(r.sun_cone.size(), q.sun_cone.size());
  for (std::size_t k = 0; k < r.sun_cone.size() && k < q.sun_cone.size(); ++k) {
    take(r.sun_cone[k], q.sun_cone[k]);
    take(r.sky_cone[k], q.sky_cone[k]);
  }
  return worst;
}

}  // namespace

// Chandrasekhar's H function of isotropic scattering at albedo a, from
// 1/H(mu) = sqrt(1 - a) + (a/2) int_0^1 mu' H(mu') / (mu + mu') dmu' on
// 200 Gauss cosines, by iteration (once per albedo; then at any cosine).
class ChandrasekharH {
 public:
  explicit ChandrasekharH(double a) : a_(a), x_(n), w_(n), h_(n, 1.0) {
    vrt::gauss_legendre(0.0, 1.0, x_.data(), w_.data(), n);
    for (int it = 0; it < 2000; ++it) {
      std::vector<double> next(n);
      for (int k = 0; k < n; ++k) next[k] = (*this)(x_[k]);
      h_ = next;
    }
  }
  double operator()(double u) const {
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += w_[k] * x_[k] * h_[k] / (u + x_[k]);
    return 1.0 / (std::sqrt(1.0 - a_) + 0.5 * a_ * s);
  }

 private:
  static constexpr int n = 200;
  double a_;
  std::vector<double> x_, w_, h_;
};

// The doubling of the check against closed forms: a deep layer of
// isotropic scatterers under a surface that reflects nothing (the water's
// index 1) reflects the plane albedo 1 - H(mu0) sqrt(1 - a) of the beam
// (E_down is the beam alone) and, under an even sky, the spherical albedo
// 1 - 2 sqrt(1 - a) int_0^1 H(mu) mu dmu; the radiance it sends up the
// stream of cosine mu is (a/4) H(mu) H(mu0) / (mu + mu0) in units of
// E_down / pi. On 16 Gauss cosines per hemisphere, whether or not the
// scattering is made to conserve (a constant needs no correction).
// The water's expansion order: the atmosphere streams' below 16 of them
// (and in every run with inelastic light), at least 32 from 16 on, where
// the cone of the refracted sky holds 8 refracted streams per hemisphere.
TEST(WaterSeriesOrder, LongerThanTheAtmosphereStreamsWhereTheConeHoldsEightStreams) {
  struct Case {
    int nquada;
    bool inelastic;
    int order;
  };
  const Case cases[] = {{2, false, 2},   {12, false, 12}, {14, false, 14}, {16, false, 32},
                        {20, false, 32}, {30, false, 32}, {32, false, 32}, {48, false, 48},
                        {16, true, 16},  {24, true, 24}};
  for (const Case& c : cases)
    EXPECT_EQ(vrt::water_series_order(c.nquada, c.inelastic), c.order)
        << c.nquada << (c.inelastic ? " inelastic" : "");
}

TEST(SubsurfaceReflectance, IsotropicDeepLayerReflectsThePlaneAlbedo) {
  FArray<double, 1> x("x"), w("w");
  vrt::vertical_gauss_streams(16, x, w);
  const std::vector<double> iso{1.0};
  std::vector<double> gx(64), gw(64);
  vrt::gauss_legendre(0.0, 1.0, gx.data(), gw.data(), 64);
  for (double a : {0.3, 0.9, 0.99}) {
    const ChandrasekharH chandrasekhar_h(a);
    double h1 = 0.0;
    for (int k = 0; k < 64; ++k) h1 += gw[k] * gx[k] * chandrasekhar_h(gx[k]);
    const double spherical = 1.0 - 2.0 * std::sqrt(1.0 - a) * h1;
    for (double mu0 : {0.5, 0.9}) {
      SCOPED_TRACE("albedo " + std::to_string(a) + ", mu0 " + std::to_string(mu0));
      const double h0 = chandrasekhar_h(mu0);
      const double exact = 1.0 - h0 * std::sqrt(1.0 - a);
      for (bool conserving : {true, false}) {
        const vrt::SubsurfaceReflectances r =
            vrt::subsurface_reflectances(iso.data(), 0, x, w, a, -mu0, 1.0, conserving);
        EXPECT_NEAR(r.sun, exact, 2e-4 * exact);
        EXPECT_NEAR(r.sky, spherical, 2e-4 * spherical);
        // Every up-going stream leaves a water under an index of 1.
        ASSERT_EQ(r.sun_cone.size(), 16u);
        ASSERT_EQ(r.sky_cone.size(), 16u);
        for (int k = 0; k < 16; ++k) {
          const double mu = x(18 + k);
          const double radiance = 0.25 * a * chandrasekhar_h(mu) * h0 / (mu + mu0);
          EXPECT_NEAR(r.sun_cone[static_cast<std::size_t>(k)], radiance, 2e-4 * radiance) << "mu " << mu;
        }
      }
    }
  }
}

namespace {

// A water column built by hand: one atmosphere slot, then the sea-surface
// row (the water's index in column 3), the detector row, nocean layers of
// unscaled albedo omega sharing slot 2, whose table is given; the slot is
// truncated at order L as the scene assembly truncates it and recorded.
struct Water {
  vrt::RecordTable sosi;
  vrt::PhaseMatrixTable phase{2};
  vrt::OceanSeriesRecord record;
  pmt::CoefficientStore store;
  int natm = 1, nocean = 3, L = 12;
};

Water water(const std::vector<double>& ang, const std::vector<double>& p11, int L, double omega) {
  Water c;
  c.L = L;
  c.sosi.resize(c.natm + c.nocean + 6);
  c.sosi(c.natm + 4, 1) = -100.0;
  c.sosi(c.natm + 4, 3) = 1.34;
  c.sosi(c.natm + 5, 1) = -1000.0;
  for (int i = 1; i <= c.nocean; ++i) {
    const int row = c.natm + 5 + i;
    c.sosi(row, 1) = 2;
    c.sosi(row, 2) = 10.0;
    c.sosi(row, 3) = omega;
  }
  const int n = static_cast<int>(ang.size());
  for (int s = 1; s <= 2; ++s) {
    c.phase.nscatang(s) = n;
    for (int a = 1; a <= n; ++a) {
      const double p = p11[static_cast<std::size_t>(a - 1)];
      const double u = std::cos(ang[static_cast<std::size_t>(a - 1)] * M_PI / 180.0);
      const double r[7] = {ang[static_cast<std::size_t>(a - 1)], p, p, p * u, p * u, -0.3 * p * (1 - u * u), 0.0};
      for (int col = 1; col <= 7; ++col) c.phase.phmx(s, a, col) = r[col - 1];
    }
  }
  const int counts[2] = {n, n};
  c.store.phmx_coeff_allo(L, 2, counts);
  vrt::OceanSeriesRecord& rec = c.record;
  rec.clear();
  rec.band = 1;
  vrt::particle_setup::SeriesCheck check;
  vrt::particle_setup::phmx_expansion_singlelayer(L, 2, 2, counts, c.phase.phmx, 2, c.store,
                                                  &check);
  rec.slot.push_back(2);
  rec.check.push_back(check);
  return c;
}

std::vector<double> table_angles() {
  std::vector<double> deg;
  for (int i = 0; i < 500; ++i) deg.push_back(i / 100.0);
  for (int i = 50; i <= 1800; ++i) deg.push_back(i / 10.0);
  return deg;
}

std::vector<double> hg_table(const std::vector<double>& ang, double g) {
  std::vector<double> p;
  for (double a : ang) p.push_back(hg(g, std::cos(a * M_PI / 180.0)));
  return p;
}

// Pure water's phase function (no forward peak).
std::vector<double> water_table(const std::vector<double>& ang) {
  std::vector<double> p;
  for (double a : ang) {
    const double u = std::cos(a * M_PI / 180.0);
    p.push_back(0.7812649736463824 * (1.0 + 0.8399264029438823 * u * u));
  }
  return p;
}

class SeriesWarnings : public ::testing::Test {
 protected:
  static std::vector<std::string> lines(const Water& c, int na, int no) {
    return choice(c, na, no, false).lines;
  }
  static vrt::OceanStreamsChoice choice(const Water& c, int na, int no, bool may_raise) {
    return choice_under(c, na, no, -0.866, may_raise);
  }
  static vrt::OceanStreamsChoice choice_under(const Water& c, int na, int no, double mu0,
                                              bool may_raise) {
    return vrt::ocean_streams_choice(c.sosi, c.phase.nscatang, c.phase.phmx, c.record, c.store,
                                     c.natm, c.nocean, na, no, c.L, mu0, "BAND 549.47 NM",
                                     may_raise);
  }
};

// The check's own measure for the water c: the largest relative error of
// the subsurface reflectance of its slot at the layers' scaled albedo on
// a/o streams (as the input gives them) against the reference streams,
// under the sun of the fixture (cosine 0.866, refracted into the water).
double slot_error(const Water& c, double omega, int a, int o) {
  std::vector<double> beta(static_cast<std::size_t>(c.L) + 1);
  for (int l = 0; l <= c.L; ++l) beta[static_cast<std::size_t>(l)] = c.store.betal(2, l);
  const double f = c.store.ftrunc(2), albedo = (1.0 - f) * omega / (1.0 - f * omega);
  const double s0 = std::sqrt(1.0 - 0.866 * 0.866) / 1.34;
  return reflectance_error(beta, c.L, a, o, albedo, -std::sqrt(1.0 - s0 * s0));
}

// The stream warning against its tolerance: a peaked water (Henyey-Greenstein
// g = 0.85 at order 12) warns where the error its streams leave lies between
// the tolerance and ten times it, and names the layer, the stream count, and
// the lowest count above it whose error the check puts within the
// tolerance; where the error lies below the tolerance it says nothing; nor
// does pure water.
TEST_F(SeriesWarnings, StreamWarningWhereTheStreamsMissTheTolerance) {
  const std::vector<double> ang = table_angles();
  const double tol = 0.01;  // the warning fires where a count misses 1 %
  struct Case {
    double omega;
    int a, o;
  };
  bool between = false, below = false;
  for (const Case k : {Case{0.95, 12, 16}, Case{0.95, 12, 20}, Case{0.9, 12, 16}, Case{0.9, 12, 18},
                       Case{0.9, 12, 24}, Case{0.6, 12, 20}, Case{0.99, 12, 16}}) {
    SCOPED_TRACE("albedo " + std::to_string(k.omega) + ", " + std::to_string(k.a) + "/" +
                 std::to_string(k.o) + " streams");
    const Water c = water(ang, hg_table(ang, 0.85), 12, k.omega);
    const double e = slot_error(c, k.omega, k.a, k.o);
    ASSERT_TRUE(std::isfinite(e));
    const std::vector<std::string> w = lines(c, k.a, k.o);
    if (std::fabs(e) <= tol) {
      below = true;
      EXPECT_TRUE(w.empty()) << e << ": " << (w.empty() ? "" : w[0]);
      continue;
    }
    between = between || std::fabs(e) < 10.0 * tol;
    int hold = 0;
    for (int o = k.o + 2; o <= 64 && hold == 0; o += 2)
      if (std::fabs(slot_error(c, k.omega, k.a, o)) <= tol) hold = o;
    ASSERT_GT(hold, 0);
    ASSERT_EQ(w.size(), 1u) << e;
    EXPECT_EQ(w[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2 (LAYER 1): ON " + std::to_string(k.o) +
                             " OCEAN STREAMS",
                         0),
              0u)
        << w[0];
    char figure[64];
    std::snprintf(figure, sizeof figure, " %.1f %% TOO %s", 100.0 * std::fabs(e), e > 0.0 ? "HIGH" : "LOW");
    EXPECT_NE(w[0].find(figure), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("; " + std::to_string(hold) + " OCEAN STREAMS HOLD IT WITHIN 1 %"),
              std::string::npos)
        << w[0];
  }
  // The cases cover both sides of the tolerance, one of them within ten
  // times it.
  EXPECT_TRUE(between);
  EXPECT_TRUE(below);

  Water pure = water(ang, water_table(ang), 12, 0.98);
  EXPECT_TRUE(lines(pure, 12, 16).empty());
}

// A sound fit that misses the backscattering fraction: Henyey-Greenstein
// g = 0.9 at order 12 keeps its fit (fraction 0.11), whose series scatters
// 1.4 % more light backward than the table; the line names the slot, both
// fractions and the atmosphere stream count that holds it. At order 24 the
// series is held and nothing is said (the streams, 24 and 48, hold it too).
TEST_F(SeriesWarnings, BackscatteringWarningNamesTheOrderThatHoldsIt) {
  const std::vector<double> ang = table_angles();
  Water c = water(ang, hg_table(ang, 0.9), 12, 0.5);
  const vrt::particle_setup::SeriesCheck& k = c.record.check[0];
  ASSERT_FALSE(k.fallback);
  EXPECT_GT(k.backscatter_miss(), 0.01);
  std::vector<std::string> w = lines(c, 12, 24);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2: ITS PHASE-FUNCTION SERIES OF ORDER 12 "
                       "GIVES THE BACKSCATTERING FRACTION ",
                       0),
            0u)
      << w[0];
  const int hold = vrt::particle_setup::order_holding_backscatter(
      static_cast<int>(ang.size()), ang.data(), hg_table(ang, 0.9).data(), 12, 2, 64);
  ASSERT_GT(hold, 12);
  EXPECT_NE(w[0].find("; " + std::to_string(hold) + " ATMOSPHERE STREAMS (THE EXPANSION ORDER) HOLD IT"),
            std::string::npos)
      << w[0];

  Water held = water(ang, hg_table(ang, 0.9), 24, 0.5);
  EXPECT_LE(std::fabs(held.record.check[0].backscatter_miss()), 0.01);
  EXPECT_TRUE(lines(held, 24, 48).empty());
}

// The lowest ocean stream count above o (as the input gives them, in steps
// of two) whose judged error for the water c lies within bound, 0 when none
// up to `limit` does.
int lowest_holding(const Water& c, double omega, int a, int o, double bound, int limit) {
  for (int k = o + 2; k <= limit; k += 2)
    if (std::fabs(slot_error(c, omega, a, k)) <= bound) return k;
  return 0;
}

// Where the run's ocean streams leave the water's light further than the
// raise target from that of many streams, the run takes the lowest count
// that holds it, and the log's notice names both counts and both errors;
// the warning then has nothing to say. Without the raise (a run with
// inelastic light) the warning names that the run's count misses. A water
// whose streams hold the target (pure water) keeps its count, silently.
TEST_F(SeriesWarnings, OceanStreamsRaisedToTheCountThatHoldsTheWater) {
  const std::vector<double> ang = table_angles();
  const double omega = 0.9;
  const Water c = water(ang, hg_table(ang, 0.85), 12, omega);
  const double e = slot_error(c, omega, 12, 16);
  ASSERT_GT(std::fabs(e), vrt::stream_error_tolerance);
  const int raised = lowest_holding(c, omega, 12, 16, vrt::stream_raise_target, 64);
  ASSERT_GT(raised, 18);
  // The count just below the one taken misses the target, though it holds
  // the tolerance.
  const double below = std::fabs(slot_error(c, omega, 12, raised - 2));
  EXPECT_GT(below, vrt::stream_raise_target);
  EXPECT_LE(below, vrt::stream_error_tolerance);

  const vrt::OceanStreamsChoice r = choice(c, 12, 16, true);
  EXPECT_EQ(r.nquado, raised);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].rfind(" NOTICE: BAND 549.47 NM: OCEAN STREAMS RAISED FROM 16 TO " +
                                 std::to_string(raised) + " (" + std::to_string((raised - 12) / 2) +
                                 " PER HEMISPHERE BEYOND THE CONE",
                             0),
            0u)
      << r.lines[0];
  EXPECT_NE(r.lines[0].find("ON 16 THE E_UP/E_DOWN BELOW THE SURFACE OF A DEEP WATER OF "
                            "ITS SCATTERING UNDER "),
            std::string::npos)
      << r.lines[0];
  char figure[64];
  std::snprintf(figure, sizeof figure, "COMES OUT %.1f %% TOO %s, ON %d", 100.0 * std::fabs(e),
                e > 0.0 ? "HIGH" : "LOW", raised);
  EXPECT_NE(r.lines[0].find(figure), std::string::npos) << r.lines[0];

  const vrt::OceanStreamsChoice kept = choice(c, 12, 16, false);
  EXPECT_EQ(kept.nquado, 16);
  ASSERT_EQ(kept.lines.size(), 1u);
  EXPECT_EQ(kept.lines[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2 (LAYER 1): ON 16 OCEAN STREAMS", 0), 0u)
      << kept.lines[0];

  const Water pure = water(ang, water_table(ang), 12, 0.98);
  ASSERT_LE(std::fabs(slot_error(pure, 0.98, 12, 16)), vrt::stream_raise_target);
  const vrt::OceanStreamsChoice same = choice(pure, 12, 16, true);
  EXPECT_EQ(same.nquado, 16);
  EXPECT_TRUE(same.lines.empty());
}

// Where no count up to the limit holds the raise target but some hold the
// tolerance, the run takes the lowest that holds the tolerance. The water:
// nearly conservative (unscaled albedo 0.999995, Henyey-Greenstein
// g = 0.95), whose deep-layer light converges slowly with the streams, its
// series of order 60 on 6 atmosphere streams, so that the reference streams
// (6 + 124) lie far beyond the 64 the check tries: on 8 ocean streams it
// misses by more than the tolerance, every count up to 64 misses the
// target, and a count in between holds the tolerance. The notice names the
// raise; the count taken holds the tolerance, so no warning follows. A run
// that may not raise keeps 8 and its warning names that count.
TEST_F(SeriesWarnings, OceanStreamsRaisedToTheToleranceWhereNoCountHoldsTheTarget) {
  const std::vector<double> ang = table_angles();
  const double omega = 0.999995;
  const int a = 6, o = 8, L = 60;
  const Water c = water(ang, hg_table(ang, 0.95), L, omega);
  const int limit = vrt::ocean_stream_limit(o);
  ASSERT_EQ(limit, 64);
  ASSERT_GT(a + vrt::reference_ocean_excess(L), limit);
  const double e = slot_error(c, omega, a, o);
  ASSERT_GT(std::fabs(e), vrt::stream_error_tolerance);
  // The errors of the counts above o, once: none within the target, the
  // lowest within the tolerance not the first tried.
  int held = 0;
  for (int k = o + 2; k <= limit; k += 2) {
    const double ek = std::fabs(slot_error(c, omega, a, k));
    EXPECT_GT(ek, vrt::stream_raise_target) << k << " ocean streams";
    if (held == 0 && ek <= vrt::stream_error_tolerance) held = k;
  }
  ASSERT_GT(held, o + 2);

  const vrt::OceanStreamsChoice r = choice(c, a, o, true);
  EXPECT_EQ(r.nquado, held);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].rfind(" NOTICE: BAND 549.47 NM: OCEAN STREAMS RAISED FROM 8 TO " +
                                 std::to_string(held) + " (" + std::to_string((held - a) / 2) +
                                 " PER HEMISPHERE BEYOND THE CONE",
                             0),
            0u)
      << r.lines[0];
  char figure[64];
  std::snprintf(figure, sizeof figure, "COMES OUT %.1f %% TOO %s, ON %d", 100.0 * std::fabs(e),
                e > 0.0 ? "HIGH" : "LOW", held);
  EXPECT_NE(r.lines[0].find(figure), std::string::npos) << r.lines[0];

  const vrt::OceanStreamsChoice kept = choice(c, a, o, false);
  EXPECT_EQ(kept.nquado, o);
  ASSERT_EQ(kept.lines.size(), 1u);
  EXPECT_EQ(kept.lines[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2 (LAYER 1): ON 8 OCEAN STREAMS", 0), 0u)
      << kept.lines[0];
  EXPECT_NE(kept.lines[0].find("; " + std::to_string(held) + " OCEAN STREAMS HOLD IT WITHIN 1 %"),
            std::string::npos)
      << kept.lines[0];
}

// A nearly black water (unscaled albedo 0.001: it sends up some 1e-5 of
// the light that falls on it) whose few streams miss its own reflectance by
// more than the tolerance: judged against the floor, the error is no error
// of what a user reads, and the run neither warns nor raises its streams.
// The same streams under a water of the same scattering that sends up
// light above the floor do both.
TEST_F(SeriesWarnings, NearlyBlackWaterIsJudgedAgainstTheFloor) {
  const std::vector<double> ang = table_angles();
  const Water black = water(ang, hg_table(ang, 0.85), 12, 0.001);
  std::vector<double> beta(13);
  for (int l = 0; l <= 12; ++l) beta[static_cast<std::size_t>(l)] = black.store.betal(2, l);
  const double f = black.store.ftrunc(2), albedo = (1.0 - f) * 0.001 / (1.0 - f * 0.001);
  const double s0 = std::sqrt(1.0 - 0.866 * 0.866) / 1.34, mu_t = -std::sqrt(1.0 - s0 * s0);
  FArray<double, 1> x("x"), w("w"), xr("x"), wr("w");
  ocean_streams(12, 16, x, w);
  ocean_streams(12, 12 + vrt::reference_ocean_excess(12), xr, wr);
  const vrt::SubsurfaceReflectances r = vrt::subsurface_reflectances(beta.data(), 12, x, w, albedo, mu_t, 1.34);
  const vrt::SubsurfaceReflectances q = vrt::subsurface_reflectances(beta.data(), 12, xr, wr, albedo, mu_t, 1.34);
  // The trap: a relative error above the tolerance, of a reflectance
  // below the floor.
  ASSERT_LT(q.sun, vrt::subsurface_reflectance_floor);
  ASSERT_GT(std::fabs(r.sun / q.sun - 1.0), vrt::stream_error_tolerance);
  EXPECT_LE(std::fabs(slot_error(black, 0.001, 12, 16)), vrt::stream_raise_target);
  const vrt::OceanStreamsChoice quiet = choice(black, 12, 16, true);
  EXPECT_EQ(quiet.nquado, 16);
  EXPECT_TRUE(quiet.lines.empty()) << quiet.lines[0];

  const Water grey = water(ang, hg_table(ang, 0.85), 12, 0.5);
  ASSERT_GT(std::fabs(slot_error(grey, 0.5, 12, 16)), vrt::stream_error_tolerance);
  EXPECT_FALSE(lines(grey, 12, 16).empty());
  EXPECT_GT(choice(grey, 12, 16, true).nquado, 16);
}

// Where no count up to the limit holds the water: a deep water that gains
// light (a scaled albedo above 1, which no water has, but which a broken
// optics record could hand on) has no reflectance on any set of streams,
// the reference's included. The warning says that the error grows without
// bound and that no count up to the limit holds it; a run that may raise
// its streams keeps the input's count.
TEST_F(SeriesWarnings, NoOceanStreamCountHoldsAWaterThatGainsLight) {
  const std::vector<double> ang = table_angles();
  const double omega = 1.2;
  const Water c = water(ang, hg_table(ang, 0.85), 12, omega);
  const int limit = vrt::ocean_stream_limit(16);
  ASSERT_EQ(limit, 64);
  ASSERT_FALSE(std::isfinite(slot_error(c, omega, 12, 16)));
  ASSERT_EQ(lowest_holding(c, omega, 12, 16, vrt::stream_error_tolerance, limit), 0);
  const vrt::OceanStreamsChoice r = choice(c, 12, 16, true);
  EXPECT_EQ(r.nquado, 16);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].rfind(" WARNING: BAND 549.47 NM: OCEAN SLOT 2 (LAYER 1): ON 16 OCEAN STREAMS", 0), 0u)
      << r.lines[0];
  EXPECT_NE(r.lines[0].find(" GROWS WITHOUT BOUND; NO OCEAN STREAM COUNT UP TO 64 HOLDS IT WITHIN 1 %"),
            std::string::npos)
      << r.lines[0];
}

namespace {

// The flux that the down-going ocean streams of a/o streams carry of a
// radiance L(mu) given at their cosines, 2 pi sum w |mu| L (mu < 0).
double stream_flux(int a, int o, const std::function<double(double)>& radiance) {
  FArray<double, 1> x("x"), w("w");
  ocean_streams(a, o, x, w);
  double f = 0.0;
  for (long i = 1; i <= x.extent(1); ++i)
    if (x(i) < 0.0 && w(i) > 0.0) f += 2.0 * M_PI * w(i) * std::fabs(x(i)) * radiance(x(i));
  return f;
}

// The same flux on a fine rule: 2000 Gauss cosines on each of 45 panels of
// two degrees in the zenith angle.
double fine_flux(const std::function<double(double)>& radiance) {
  std::vector<double> t(40), v(40);
  double f = 0.0;
  for (int p = 0; p < 45; ++p) {
    vrt::gauss_legendre(p * M_PI / 90.0, (p + 1) * M_PI / 90.0, t.data(), v.data(), 40);
    for (int k = 0; k < 40; ++k) {
      const double mu = -std::cos(t[static_cast<std::size_t>(k)]);
      f += 2.0 * M_PI * v[static_cast<std::size_t>(k)] * std::sin(t[static_cast<std::size_t>(k)]) *
           std::fabs(mu) * radiance(mu);
    }
  }
  return f;
}

}  // namespace

// The sun's beam refracted by a rough sea, integrated two ways from the
// facet kernel: the solver's core rule of in-water directions
// (refracted_beam_core_rule, under the same sea) and the azimuth-averaged
// radiance of the check on a fine rule of in-water cosines carry the same
// flux into the water; it never exceeds the sun's flux onto the surface,
// and under a nearly calm sea (1 m/s) and a high sun it is the Fresnel
// transmittance of a flat one.
TEST(RoughSeaBeam, CarriesTheFluxOfTheSolversRefractedBeam) {
  namespace rt = rtutility;
  const double kept[4] = {rt::sigmasq, rt::nwre, rt::nwim, rt::nsqw};
  for (const double wind : {1.0, 5.0, 8.0})
    for (const double sun : {30.0, 60.0, 75.0}) {
      SCOPED_TRACE("wind " + std::to_string(wind) + " m/s, sun " + std::to_string(sun) + " deg");
      const double mu0 = -std::cos(sun * M_PI / 180.0);
      const double fine =
          fine_flux([&](double mu) { return vrt::rough_sea_beam_radiance(mu, mu0, wind, 1.34, 0.0); });
      rt::sigmasq = 0.003 + 0.00512 * wind;
      rt::nwre = 1.34;
      rt::nwim = 0.0;
      rt::nsqw = 1.34 * 1.34;
      std::vector<vrt::RefractedBeamNode> nodes;
      vrt::refracted_beam_core_rule(mu0, nodes);
      ASSERT_GT(nodes.size(), 1u);
      double rule = 0.0;
      for (const vrt::RefractedBeamNode& q : nodes) rule += q.w * q.k(1, 1) * std::fabs(q.mu) / M_PI;
      EXPECT_NEAR(rule, fine, 2e-4 * fine);
      EXPECT_LT(fine, std::fabs(mu0));
      if (wind == 1.0 && sun == 30.0) {
        vrt::Matrix44 t;
        vrt::frsnl_t2(1.34, 0.0, sun * M_PI / 180.0, t);
        EXPECT_NEAR(fine, t(1, 1) * std::fabs(mu0), 1e-3 * fine);
      }
    }
  rt::sigmasq = kept[0];
  rt::nwre = kept[1];
  rt::nwim = kept[2];
  rt::nsqw = kept[3];
}

// Under a low sun the facets of a rough sea refract the light of the sky
// round the sun beyond the cone of the refracted sky, where the ocean
// streams are few: at 16/20 streams, wind 8 m/s and the sun at 75 (60)
// degrees, the count that the flat sea's judgment takes (24) carries the
// flux of that light 8 % (2 %) off its value on the reference streams. The
// check takes a count that carries it within 1 %, above the flat sea's.
// Where the refracted light stays inside the cone (the sun at 30 degrees)
// the count is the flat sea's; where the sea is flat (0.3 m/s) the lines
// are too.
TEST_F(SeriesWarnings, RoughSeaUnderALowSunTakesStreamsThatCarryItsSkyBeyondTheCone) {
  const std::vector<double> ang = table_angles();
  Water c = water(ang, hg_table(ang, 0.85), 16, 0.9);
  const int a = 16, o = 20, reference = a + vrt::reference_ocean_excess(16);
  struct Case {
    double wind, sun;
    bool beyond;  // the refracted light reaches beyond the cone
  };
  for (const Case k : {Case{8.0, 75.0, true}, Case{8.0, 60.0, true}, Case{8.0, 30.0, false},
                       Case{0.3, 75.0, false}}) {
    SCOPED_TRACE("wind " + std::to_string(k.wind) + " m/s, sun " + std::to_string(k.sun) + " deg");
    const double mu0 = -std::cos(k.sun * M_PI / 180.0);
    c.sosi(c.natm + 4, 2) = 0.0;
    const vrt::OceanStreamsChoice flat = choice_under(c, a, o, mu0, true);
    c.sosi(c.natm + 4, 2) = k.wind;
    const vrt::OceanStreamsChoice rough = choice_under(c, a, o, mu0, true);
    if (!k.beyond) {
      EXPECT_EQ(rough.nquado, flat.nquado);
      if (k.wind < vrt::flat_sea_wind) {
        EXPECT_EQ(rough.lines, flat.lines);
      }
      continue;
    }
    const auto sky = [&](double mu) { return vrt::rough_sea_beam_radiance(mu, mu0, k.wind, 1.34, 0.0); };
    const double f_ref = stream_flux(a, reference, sky);
    ASSERT_GT(std::fabs(stream_flux(a, flat.nquado, sky) / f_ref - 1.0), 0.015) << flat.nquado;
    EXPECT_GT(rough.nquado, flat.nquado);
    EXPECT_LE(std::fabs(stream_flux(a, rough.nquado, sky) / f_ref - 1.0), 0.01) << rough.nquado;
  }
}

}  // namespace
