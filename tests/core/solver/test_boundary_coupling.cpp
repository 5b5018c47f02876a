// Coupling of one order's field to the sea surface, the ocean floor, the
// whitecaps and the ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "solver/boundary_coupling.hpp"
#include "surface/bottom_brdf_matrices.hpp"
#include "foundation/numutil.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/records.hpp"
#include "record_tables.hpp"
#include "rough_sea_facets.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "state/rtutility.hpp"
#include "surface/snow_brdf.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "state/stream_layout.hpp"
#include "solver/vevoz.hpp"
#include "test_support.hpp"

using namespace vrt;
namespace rt = rtutility;

namespace {

constexpr double pi = 3.141592653589793;
constexpr int max_m = 2;

// ------------------------------------------------------------------ fixtures
//
// Streams, levels, Fresnel matrices and fields are written directly into the
// solver state, built the way the grid set-up builds them: double-Gauss
// atmosphere streams with the two vertical ones; in the water the refracted
// images of the down-going air streams followed by Gauss streams inside the
// cone of total internal reflection, mirrored for the up-going half.

void make_air_streams(int gauss) {
  rt::nquada = gauss + 2;
  rt::nqdad2 = rt::nquada / 2;
  vrt::vertical_gauss_streams(gauss / 2, rt::xja, rt::wta);
}

void make_water_streams(int extra, double nwre) {
  const int ha = rt::nqdad2;
  rt::nquaddif = extra;
  rt::nquado = rt::nquada + extra;
  rt::nqdod2 = rt::nquado / 2;
  const int no = rt::nquado;
  rt::xjo.allocate(no);
  rt::wto.allocate(no);
  rt::xjo(1) = -1.0;
  rt::xjo(no) = 1.0;
  for (int i = 1; i <= ha; ++i) {
    const double theta = pi - std::acos(rt::xja(i));
    const double mu_o = std::cos(std::asin(std::sin(theta) / nwre));
    rt::xjo(i) = -mu_o;
    rt::wto(i) = std::fabs(rt::xja(i) / mu_o) * rt::wta(i) / nwre / nwre;
  }
  const double mu_c = std::cos(std::asin(1.0 / nwre));
  std::vector<double> x(extra / 2), w(extra / 2);
  gauss_legendre(-mu_c, 0.0, x.data(), w.data(), extra / 2);
  for (int q = 1; q <= extra / 2; ++q) {
    rt::xjo(ha + q) = x[q - 1];
    rt::wto(ha + q) = w[q - 1];
  }
  for (int i = rt::nqdod2 + 1; i <= no - 1; ++i) {
    rt::xjo(i) = -rt::xjo(no + 1 - i);
    rt::wto(i) = rt::wto(no + 1 - i);
  }
}

void store(FArray<double, 3>& f, int s, const Matrix44& m) {
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) f(s, r, c) = m(r, c);
}

void make_fresnel() {
  const int ha = rt::nqdad2;
  const int ho = rt::nqdod2;
  const int no = rt::nquado;
  rt::frsnlar.allocate(Dim(ha), Dim(4), Dim(4));
  rt::frsnlat.allocate(Dim(ha), Dim(4), Dim(4));
  rt::frsnlwr.allocate(Dim(ho + 1, no), Dim(4), Dim(4));
  rt::frsnlwt.allocate(Dim(ho + 1, no), Dim(4), Dim(4));
  Matrix44 m;
  for (int i = 1; i <= ha; ++i) {
    const double theta = pi - std::acos(rt::xja(i));
    frsnl_r2(rt::nwre, rt::nwim, theta, m);
    store(rt::frsnlar, i, m);
    frsnl_t2(rt::nwre, rt::nwim, theta, m);
    store(rt::frsnlat, i, m);
  }
  for (int i = ho + 1; i <= no; ++i) {
    const double theta = std::acos(rt::xjo(i));
    frsnl_r2(rt::nrelre, rt::nrelim, theta, m);
    store(rt::frsnlwr, i, m);
    frsnl_t2(rt::nrelre, rt::nrelim, theta, m);
    store(rt::frsnlwt, i, m);
  }
}

// Layers given by their (first, last) levels.
void make_layers(FArray<Pixel, 1>& layers, int& count,
                 const std::vector<std::pair<int, int>>& ranges) {
  count = static_cast<int>(ranges.size());
  layers.allocate(count);
  for (int k = 1; k <= count; ++k) {
    layers(k).first_level = ranges[k - 1].first;
    layers(k).last_level = ranges[k - 1].second;
    layers(k).nsub = 2;
  }
}

void make_tau(const std::vector<double>& t) {
  rt::nttau = static_cast<int>(t.size());
  rt::tau.allocate(rt::nttau);
  for (int l = 1; l <= rt::nttau; ++l) rt::tau(l) = t[l - 1];
}

int la() { return rt::alyr(rt::nalyr).last_level; }
int fo() { return rt::olyr(1).first_level; }
int lo() { return rt::olyr(rt::nolyr).last_level; }

// Atmosphere of two layers (levels 1-2 and 3-5) above the bottom; depths
// are chosen so that the level-to-level differences are far from one another.
const std::vector<double> air_tau = {0.0, 0.1, 0.25, 0.35, 0.5};

// A flat sea of index nwre under the atmosphere above: water levels 6-7 and
// 8-10. gap is the distance of the last air level and the first water level
// from the interface (1e-12 in every solver run; 0 places both levels on the
// surface itself, so that surface fluxes can be read there without
// attenuation).
void make_flat_sea(int gauss, int extra, double gap, double nwre = 1.34, double nwim = 0.0) {
  make_air_streams(gauss);
  rt::ocean = 1;
  rt::ocean_no_tran = 0;
  rt::flato = 1;
  rt::lamb = 1;
  rt::nwre = nwre;
  rt::nwim = nwim;
  rt::nsqw = nwre * nwre;
  rt::nsqa = 1.0 / rt::nsqw;
  rt::nrelre = nwre / (nwre * nwre + nwim * nwim);
  rt::nrelim = -nwim / (nwre * nwre + nwim * nwim);
  make_water_streams(extra, nwre);
  make_fresnel();

  make_layers(rt::alyr, rt::nalyr, {{1, 2}, {3, 5}});
  make_layers(rt::olyr, rt::nolyr, {{6, 7}, {8, 10}});
  std::vector<double> t = air_tau;
  rt::oitau = t.back() + gap;
  t.push_back(rt::oitau + gap);
  for (double v : {0.7, 0.95, 1.2, 1.6}) t.push_back(v);
  make_tau(t);
  rt::totaltau = t.back();

  rt::maxmord = max_m;
  rt::lspmna.allocate(Dim(rt::nquada), Dim(la()), Dim(0, max_m));
  rt::lspmno.allocate(Dim(rt::nquado), Dim(fo(), rt::nttau), Dim(0, max_m));
  rt::radatmp.allocate(Dim(rt::nqdad2), Dim(4));
  rt::radotmp.allocate(Dim(rt::nqdod2), Dim(4));
}

// A Lambertian ground under the same atmosphere.
void make_ground(int gauss) {
  make_air_streams(gauss);
  rt::lamb = 1;
  make_layers(rt::alyr, rt::nalyr, {{1, 2}, {3, 5}});
  make_tau(air_tau);
  rt::totaltau = air_tau.back();
  rt::maxmord = max_m;
  rt::lspmna.allocate(Dim(rt::nquada), Dim(la()), Dim(0, max_m));
  rt::radatmp.allocate(Dim(rt::nqdad2), Dim(4));
}

class Coupling : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() {
    rt::reset();
    snowbrdf::reset();
    rosslibrdf::reset();
  }
};

// -------------------------------------------------------------------- helpers

const Array4 none{};

Array4 stokes(double i, double q, double u, double v) {
  Array4 s;
  s(1) = i;
  s(2) = q;
  s(3) = u;
  s(4) = v;
  return s;
}

Array4 intensity(double i) { return stokes(i, 0.0, 0.0, 0.0); }

// An arbitrary polarised Stokes vector (I above the polarised length).
const Array4 polarised = stokes(1.0, 0.31, -0.22, 0.13);

// Hemispheric fluxes of the I field of Fourier order m at level l, over 2 pi:
// sum of weight x |cosine| x I over the streams of that hemisphere.
double air_flux(int l, int m, bool up) {
  double f = 0.0;
  const int lo_i = up ? rt::nqdad2 + 1 : 1;
  const int hi_i = up ? rt::nquada : rt::nqdad2;
  for (int i = lo_i; i <= hi_i; ++i) f += rt::wta(i) * std::fabs(rt::xja(i)) * rt::lspmna(i, l, m).I();
  return f;
}

double water_flux(int l, int m, bool up) {
  double f = 0.0;
  const int lo_i = up ? rt::nqdod2 + 1 : 1;
  const int hi_i = up ? rt::nquado : rt::nqdod2;
  for (int i = lo_i; i <= hi_i; ++i) f += rt::wto(i) * std::fabs(rt::xjo(i)) * rt::lspmno(i, l, m).I();
  return f;
}

double attenuation(int l, double mu, double tau_ref) {
  return std::exp(-std::fabs((rt::tau(l) - tau_ref) / mu));
}

void expect_stokes_near(const Array4& got, const Array4& want, double rel, const std::string& what) {
  double scale = 0.0;
  for (int e = 1; e <= 4; ++e) scale = std::max(scale, std::fabs(want(e)));
  for (int e = 1; e <= 4; ++e)
    EXPECT_NEAR(got(e), want(e), rel * scale) << what << ", Stokes element " << e;
}

void expect_zero(const Array4& got, const std::string& what) {
  for (int e = 1; e <= 4; ++e) EXPECT_EQ(got(e), 0.0) << what << ", Stokes element " << e;
}

// Fills every element of a field with distinct values.
void fill_field(FArray<Array4, 3>& f, double base) {
  double x = base;
  for (Array4& s : f) {
    for (int e = 1; e <= 4; ++e) s(e) = (x += 0.0137);
  }
}

std::vector<Array4> copy_of(const FArray<Array4, 3>& f) { return {f.begin(), f.end()}; }

// -------------------------------------------------- flat sea: energy balance
//
// A radiance field L on a down-going atmosphere stream j meets the surface
// with the flux w_j |mu_j| L_I (over 2 pi). The reflected light leaves along
// the mirror stream (same weight and cosine); the refracted light enters
// along the image stream with radiance n^2 T L and carries the flux
// wto_j |mu_o,j| n^2 (T L)_I = w_j |mu_j| (T L)_I, because the image weight is
// w_j |mu_j / mu_o,j| / n^2. With R11 + T11 = 1 and R12 + T12 = 0 (the
// Fresnel matrices conserve the energy of any polarisation) the reflected
// and transmitted fluxes add up to the incident one, stream by stream. The
// same holds for light from below below the critical angle; beyond it the
// reflection is total.

TEST_F(Coupling, FlatSeaSplitsTheDownwardFluxOfEveryStreamIntoReflectedAndTransmitted) {
  make_flat_sea(8, 4, 0.0);
  const int ha = rt::nqdad2;
  for (int m : {0, 1}) {
    for (int j = 2; j <= ha; ++j) {  // stream 1 is vertical and has weight 0
      rt::lspmna.fill(Array4{});
      rt::lspmno.fill(Array4{});
      rt::lspmna(j, la(), m) = polarised;
      const double incident = rt::wta(j) * std::fabs(rt::xja(j)) * polarised.I();
      boundary_coupling(m, none, none, none);
      const double reflected = air_flux(la(), m, true);
      const double transmitted = water_flux(fo(), m, false);
      const std::string what = "m " + std::to_string(m) + ", stream " + std::to_string(j);
      EXPECT_GT(reflected, 0.0) << what;
      EXPECT_GT(transmitted, 0.0) << what;
      EXPECT_NEAR(reflected + transmitted, incident, 1e-14 * incident) << what;
      // Nothing goes back into the water's up-going streams.
      EXPECT_EQ(water_flux(fo(), m, true), 0.0) << what;
    }
  }
}

TEST_F(Coupling, FlatSeaConservesTheUpwardFluxBelowTheCriticalAngleAndReflectsAllBeyondIt) {
  make_flat_sea(8, 6, 0.0);
  const int ho = rt::nqdod2;
  const int no = rt::nquado;
  const int d = no - rt::nqdad2;  // streams ho+1..d lie beyond the critical angle
  const double mu_c = std::cos(std::asin(1.0 / rt::nwre));
  int beyond = 0;
  for (int m : {0, 2}) {
    for (int i = ho + 1; i <= no - 1; ++i) {  // stream No is vertical, weight 0
      rt::lspmna.fill(Array4{});
      rt::lspmno.fill(Array4{});
      rt::lspmno(i, fo(), m) = polarised;
      const double incident = rt::wto(i) * rt::xjo(i) * polarised.I();
      boundary_coupling(m, none, none, none);
      const double reflected = water_flux(fo(), m, false);
      const double transmitted = air_flux(la(), m, true);
      const std::string what = "m " + std::to_string(m) + ", stream " + std::to_string(i);
      if (rt::xjo(i) < mu_c) {
        ++beyond;
        EXPECT_LE(i, d) << what;
        EXPECT_NEAR(reflected, incident, 1e-14 * incident) << what;
        for (const Array4& s : rt::lspmna) expect_zero(s, what + ", air field");
      } else {
        EXPECT_GT(i, d) << what;
        EXPECT_GT(transmitted, 0.0) << what;
        EXPECT_NEAR(reflected + transmitted, incident, 1e-14 * incident) << what;
      }
    }
  }
  EXPECT_EQ(beyond, 2 * 3);  // three streams inside the cone, two Fourier orders
}

// A whole polarised field on both sides of the surface, every Fourier order:
// the outgoing fluxes equal the incident ones.
TEST_F(Coupling, FlatSeaConservesTheFluxOfAWholeFieldOnBothSides) {
  make_flat_sea(10, 4, 0.0);
  fill_field(rt::lspmna, 0.2);
  fill_field(rt::lspmno, 0.5);
  for (int m = 0; m <= max_m; ++m) {
    for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i) rt::lspmna(i, la(), m) = Array4{};
    for (int k = 1; k <= rt::nqdod2; ++k) rt::lspmno(k, fo(), m) = Array4{};
    const double in = air_flux(la(), m, false) + water_flux(fo(), m, true);
    boundary_coupling(m, none, none, none);
    const double out = air_flux(la(), m, true) + water_flux(fo(), m, false);
    EXPECT_NEAR(out, in, 1e-14 * in) << "m " << m;
  }
}

// ----------------------------------------------- flat sea: where light goes
//
// Each stream feeds exactly one stream on each side, with neither weight nor
// factor 2: the reflected Stokes vector is the Fresnel matrix of the stream's
// incidence angle applied to the incident one, the transmitted vector that
// times n^2 (into the water) or 1/n^2 (into the air).

struct Crossing {
  int from;           // incident stream
  bool from_air;      // down-going air stream, else up-going water stream
  int reflected_to;   // stream of the same medium, or 0
  int transmitted_to; // stream of the other medium, or 0
};

TEST_F(Coupling, FlatSeaSendsEachStreamToItsMirrorAndToItsRefractedImageOnly) {
  make_flat_sea(6, 4, 0.0);
  const int na = rt::nquada;
  const int no = rt::nquado;
  const int ha = rt::nqdad2;
  std::vector<Crossing> cases;
  for (int j = 1; j <= ha; ++j) cases.push_back({j, true, na + 1 - j, j});
  for (int i = rt::nqdod2 + 1; i <= no; ++i)
    cases.push_back({i, false, no + 1 - i, i > no - ha ? na - no + i : 0});
  // Both vertical streams are among them: 1 -> Na and 1 -> ocean 1; No -> 1 and No -> Na.
  ASSERT_EQ(cases.front().reflected_to, na);
  ASSERT_EQ(cases.back().transmitted_to, na);

  const int m = 1;
  for (const Crossing& c : cases) {
    rt::lspmna.fill(Array4{});
    rt::lspmno.fill(Array4{});
    const std::string what = std::string(c.from_air ? "air" : "water") + " stream " +
                             std::to_string(c.from);
    Matrix44 r, t;
    double factor = 0.0;
    if (c.from_air) {
      rt::lspmna(c.from, la(), m) = polarised;
      const double theta = pi - std::acos(rt::xja(c.from));
      frsnl_r2(rt::nwre, rt::nwim, theta, r);
      frsnl_t2(rt::nwre, rt::nwim, theta, t);
      factor = rt::nwre * rt::nwre;
    } else {
      rt::lspmno(c.from, fo(), m) = polarised;
      const double theta = std::acos(rt::xjo(c.from));
      frsnl_r2(rt::nrelre, rt::nrelim, theta, r);
      frsnl_t2(rt::nrelre, rt::nrelim, theta, t);
      factor = 1.0 / (rt::nwre * rt::nwre);
    }
    boundary_coupling(m, none, none, none);

    auto& same = c.from_air ? rt::lspmna : rt::lspmno;
    auto& other = c.from_air ? rt::lspmno : rt::lspmna;
    const int same_level = c.from_air ? la() : fo();
    const int other_level = c.from_air ? fo() : la();
    // Outgoing streams of each medium: up in the air, down in the water.
    const int same_lo = c.from_air ? ha + 1 : 1;
    const int same_hi = c.from_air ? na : rt::nqdod2;
    const int other_lo = c.from_air ? 1 : ha + 1;
    const int other_hi = c.from_air ? rt::nqdod2 : na;

    for (int s = same_lo; s <= same_hi; ++s) {
      if (s == c.reflected_to)
        expect_stokes_near(same(s, same_level, m), r * polarised, 1e-15, what + " reflected");
      else
        expect_zero(same(s, same_level, m), what + " reflected into stream " + std::to_string(s));
    }
    for (int s = other_lo; s <= other_hi; ++s) {
      if (s == c.transmitted_to)
        expect_stokes_near(other(s, other_level, m), (t * polarised) * factor, 1e-15,
                           what + " transmitted");
      else
        expect_zero(other(s, other_level, m),
                    what + " transmitted into stream " + std::to_string(s));
    }
  }
}

// The vertical stream meets the surface at normal incidence: the reflectance
// ((n - 1)/(n + 1))^2 and no polarisation.
TEST_F(Coupling, FlatSeaReflectsTheVerticalStreamIntoTheVerticalStreamAtNormalIncidence) {
  make_flat_sea(4, 2, 0.0);
  rt::lspmna(1, la(), 0) = intensity(1.0);
  boundary_coupling(0, none, none, none);
  const double n = rt::nwre;
  const double r0 = ((n - 1) / (n + 1)) * ((n - 1) / (n + 1));
  expect_stokes_near(rt::lspmna(rt::nquada, la(), 0), intensity(r0), 1e-14, "reflected");
  expect_stokes_near(rt::lspmno(1, fo(), 0), intensity(n * n * (1 - r0)), 1e-14, "transmitted");
}

// ---------------------------------------------------------------- attenuation
//
// Everything that leaves a boundary reaches level l attenuated by
// exp(-|(tau(l) - tau_ref) / mu|): from the sea surface (at oitau, 1e-12 below
// the last air level and above the first water level) or from the bottom of
// the column (totaltau).

TEST_F(Coupling, InterfaceLightIsAttenuatedFromTheSurfaceToEveryLevel) {
  make_flat_sea(6, 4, 1e-12);
  const int na = rt::nquada;
  const int no = rt::nquado;
  const int ha = rt::nqdad2;
  const int ho = rt::nqdod2;
  const int m = 2;
  for (int j = 1; j <= ha; ++j) rt::lspmna(j, la(), m) = polarised * (1.0 + j);
  for (int i = ho + 1; i <= no; ++i) rt::lspmno(i, fo(), m) = polarised * (0.5 + i);
  boundary_coupling(m, none, none, none);

  // Up-going air stream Na + 1 - j: reflection of air stream j plus the
  // transmission of its water image No + 1 - j.
  for (int j = 1; j <= ha; ++j) {
    const int up = na + 1 - j;
    Matrix44 r, t;
    frsnl_r2(rt::nwre, rt::nwim, pi - std::acos(rt::xja(j)), r);
    frsnl_t2(rt::nrelre, rt::nrelim, std::acos(rt::xjo(no + 1 - j)), t);
    const Array4 leaving = r * (polarised * (1.0 + j)) +
                           (t * (polarised * (0.5 + (no + 1 - j)))) * rt::nsqa;
    for (int l = 1; l <= la(); ++l)
      expect_stokes_near(rt::lspmna(up, l, m), leaving * attenuation(l, rt::xja(up), rt::oitau),
                         1e-14, "air stream " + std::to_string(up) + " level " + std::to_string(l));
  }
  // Down-going water stream k: the image of air stream k (k <= Ha) plus the
  // reflection of water stream No + 1 - k.
  for (int k = 1; k <= ho; ++k) {
    Array4 leaving;
    if (k <= ha) {
      Matrix44 t;
      frsnl_t2(rt::nwre, rt::nwim, pi - std::acos(rt::xja(k)), t);
      leaving = (t * (polarised * (1.0 + k))) * rt::nsqw;
    }
    Matrix44 r;
    frsnl_r2(rt::nrelre, rt::nrelim, std::acos(rt::xjo(no + 1 - k)), r);
    leaving += r * (polarised * (0.5 + (no + 1 - k)));
    for (int l = fo(); l <= lo(); ++l)
      expect_stokes_near(rt::lspmno(k, l, m), leaving * attenuation(l, rt::xjo(k), rt::oitau),
                         1e-14, "water stream " + std::to_string(k) + " level " + std::to_string(l));
  }
}

// ----------------------------------------------- Lambertian ground and floor

TEST_F(Coupling, LambertianGroundAddsItsRadianceToTheUpGoingIntensityAtOrderZeroOnly) {
  make_ground(6);
  fill_field(rt::lspmna, 0.1);
  const std::vector<Array4> before = copy_of(rt::lspmna);
  // Only I of the boundary flux is read.
  const Array4 fb = stokes(0.37, 5.0, -6.0, 7.0);
  for (int m = 1; m <= max_m; ++m) boundary_coupling(m, fb, fb, fb);
  for (std::size_t k = 0; k < before.size(); ++k)
    for (int e = 1; e <= 4; ++e) ASSERT_EQ(rt::lspmna.begin()[k](e), before[k](e)) << k;

  boundary_coupling(0, fb, fb, fb);
  for (int m = 0; m <= max_m; ++m)
    for (int l = 1; l <= la(); ++l)
      for (int i = 1; i <= rt::nquada; ++i) {
        const Array4 old = before[static_cast<std::size_t>(rt::lspmna.linear_index(i, l, m))];
        Array4 want = old;
        if (m == 0 && i > rt::nqdad2)
          want(1) = old(1) + attenuation(l, rt::xja(i), rt::totaltau) * fb.I();
        for (int e = 1; e <= 4; ++e)
          EXPECT_DOUBLE_EQ(rt::lspmna(i, l, m)(e), want(e))
              << "stream " << i << " level " << l << " m " << m << " element " << e;
      }
}

// The isotropic radiance glbdo F/pi, F the downward flux on the ground,
// carries the upward flux glbdo F.
TEST_F(Coupling, LambertianGroundReturnsItsAlbedoTimesTheDownwardFlux) {
  make_ground(8);
  const double glbdo = 0.3;
  for (int j = 1; j <= rt::nqdad2; ++j) rt::lspmna(j, la(), 0) = polarised * (0.7 + 0.1 * j);
  const double down = air_flux(la(), 0, false);
  boundary_coupling(0, intensity(glbdo * 2.0 * down), none, none);
  EXPECT_NEAR(air_flux(la(), 0, true), glbdo * down, 1e-14 * glbdo * down);
}

TEST_F(Coupling, OceanFloorRadianceRisesThroughTheWaterAndCrossesTheSurfaceInTheSameStep) {
  make_flat_sea(8, 4, 0.0);
  const double fb = 0.21;
  const Array4 floor = stokes(fb, 3.0, 3.0, 3.0);  // only I is read

  for (int m = 1; m <= max_m; ++m) boundary_coupling(m, floor, none, none);
  for (const Array4& s : rt::lspmno) expect_zero(s, "water at m > 0");
  for (const Array4& s : rt::lspmna) expect_zero(s, "air at m > 0");

  boundary_coupling(0, floor, none, none);
  // Up-going water streams: the floor radiance attenuated from totaltau.
  for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i)
    for (int l = fo(); l <= lo(); ++l)
      expect_stokes_near(rt::lspmno(i, l, 0), intensity(fb * attenuation(l, rt::xjo(i), rt::totaltau)),
                         1e-15, "stream " + std::to_string(i) + " level " + std::to_string(l));
  // The floor emits the upward flux pi fb (half of it over 2 pi in these sums).
  EXPECT_NEAR(water_flux(lo(), 0, true), 0.5 * fb, 1e-14 * fb);
  // What arrives under the surface is reflected down and transmitted up at
  // once; the two carry all of it.
  const double arriving = water_flux(fo(), 0, true);
  const double reflected = water_flux(fo(), 0, false);
  const double transmitted = air_flux(la(), 0, true);
  EXPECT_GT(reflected, 0.0);
  EXPECT_GT(transmitted, 0.0);
  EXPECT_NEAR(reflected + transmitted, arriving, 1e-14 * arriving);
  // Nothing is polarised by the floor itself; the surface polarises what it
  // reflects and transmits.
  EXPECT_NE(rt::lspmna(rt::nquada - 1, la(), 0).Q(), 0.0);
  for (int j = 1; j <= rt::nqdad2; ++j) expect_zero(rt::lspmna(j, la(), 0), "down-going air");
}

// ------------------------------------------------------------------ whitecaps
//
// Whitecaps are not switched on over a flat sea by the scene set-up; the
// coupling's whitecap terms do not depend on the surface model, and the flat
// surface lets them be checked against exact energy balances here.

void switch_whitecaps_on(double fwc, double albedo) {
  rt::wcflg = 1;
  rt::fwc = fwc;
  rt::wclbdo = albedo;
}

TEST_F(Coupling, WhitecapsReturnTheFluxLandingOnThemSplitByTheirAlbedo) {
  make_flat_sea(6, 4, 1e-12);
  const double fwc = 0.08, a = 0.4, fd = 0.9, fu = 0.15;
  switch_whitecaps_on(fwc, a);
  boundary_coupling(0, none, intensity(fd), intensity(fu));
  const double x = (1 - a) * fd + a * fu;  // into the water
  const double y = a * fd + (1 - a) * fu;  // into the air
  for (int k = 1; k <= rt::nqdod2; ++k)
    for (int l = fo(); l <= lo(); ++l)
      expect_stokes_near(rt::lspmno(k, l, 0), intensity(fwc * x * attenuation(l, rt::xjo(k), rt::oitau)),
                         1e-15, "water stream " + std::to_string(k) + " level " + std::to_string(l));
  for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i)
    for (int l = 1; l <= la(); ++l)
      expect_stokes_near(rt::lspmna(i, l, 0), intensity(fwc * y * attenuation(l, rt::xja(i), rt::oitau)),
                         1e-15, "air stream " + std::to_string(i) + " level " + std::to_string(l));
  for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i) expect_zero(rt::lspmno(i, fo(), 0), "up-going water");

  // At the surface the two fluxes add up to fwc (fd + fu) pi.
  rt::reset();
  make_flat_sea(6, 4, 0.0);
  switch_whitecaps_on(fwc, a);
  boundary_coupling(0, none, intensity(fd), intensity(fu));
  EXPECT_NEAR(2.0 * (air_flux(la(), 0, true) + water_flux(fo(), 0, false)), fwc * (fd + fu), 1e-15);
}

// With the boundary fluxes of the same field the whitecaps take the fraction
// fwc of the light and the open water the rest: together they conserve the
// flux at order 0.
TEST_F(Coupling, WhitecapsAndOpenWaterTogetherConserveTheFlux) {
  for (double fwc : {0.0, 0.05, 0.3}) {
    rt::reset();
    make_flat_sea(8, 4, 0.0);
    switch_whitecaps_on(fwc, 0.45);
    for (int j = 1; j <= rt::nqdad2; ++j) rt::lspmna(j, la(), 0) = polarised * (1.0 + 0.2 * j);
    for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i) rt::lspmno(i, fo(), 0) = polarised * (0.3 + 0.05 * i);
    const double down = air_flux(la(), 0, false);
    const double up = water_flux(fo(), 0, true);
    boundary_coupling(0, none, intensity(2.0 * down), intensity(2.0 * up));
    const double out = air_flux(la(), 0, true) + water_flux(fo(), 0, false);
    EXPECT_NEAR(out, down + up, 1e-14 * (down + up)) << "fwc " << fwc;
  }
}

// Every interface product meets open water only: with whitecaps it is
// (1 - fwc) times the product without them, at every Fourier order. At
// m > 0 nothing else is added.
TEST_F(Coupling, WhitecapsScaleEveryInterfaceProductByTheOpenWaterFraction) {
  const double fwc = 0.12;
  for (int m = 1; m <= max_m; ++m) {
    std::vector<Array4> added[2];
    for (int wc : {0, 1}) {
      rt::reset();
      make_flat_sea(6, 6, 1e-12);
      if (wc != 0) switch_whitecaps_on(fwc, 0.5);
      // Light arrives on every stream from both sides; the rest of the field
      // is empty, so what the coupling adds is read without cancellation.
      for (int j = 1; j <= rt::nqdad2; ++j) rt::lspmna(j, la(), m) = polarised * (0.4 + 0.1 * j);
      for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i)
        rt::lspmno(i, fo(), m) = polarised * (0.2 + 0.07 * i);
      std::vector<Array4> before = copy_of(rt::lspmna);
      const std::vector<Array4> before_o = copy_of(rt::lspmno);
      before.insert(before.end(), before_o.begin(), before_o.end());
      boundary_coupling(m, intensity(1.0), intensity(1.0), intensity(1.0));
      std::vector<Array4> after = copy_of(rt::lspmna);
      const std::vector<Array4> after_o = copy_of(rt::lspmno);
      after.insert(after.end(), after_o.begin(), after_o.end());
      for (std::size_t k = 0; k < after.size(); ++k) added[wc].push_back(after[k] - before[k]);
    }
    int changed = 0;
    for (std::size_t k = 0; k < added[0].size(); ++k)
      for (int e = 1; e <= 4; ++e) {
        const double plain = added[0][k](e);
        if (plain != 0.0) ++changed;
        EXPECT_NEAR(added[1][k](e), (1 - fwc) * plain, 1e-15 * std::fabs(plain))
            << "m " << m << " element " << k << " Stokes " << e;
      }
    EXPECT_GT(changed, 100) << "m " << m;
  }
}

// ------------------------------------------------------------ other bottoms

// -------------------------------------------------------------- rough sea
//
// The wind-roughened surface of the flat-sea fixture (same streams and
// levels, the surface levels on the interface), with its stream matrices
// built by the surface operators.
void make_rough_sea(int gauss, int extra, double wind) {
  make_flat_sea(gauss, extra, 0.0);
  rt::flato = 0;
  rt::wndspd = wind;
  rt::sigmasq = 0.003 + 0.00512 * wind;
  rt::shdwflg = 1;
  rt::scl = 0;
  rt::maxsord = max_m;
  xjatallo();
  xjotallo();
  calhkw();
}

using vrt::test::Budget;
using vrt::test::isotropic_budget;

// A unit isotropic field meeting a non-absorbing rough sea from above, and
// one meeting it from below, at order m = 0 (the order that carries the
// flux): the reflected and the transmitted flux on the streams are those of
// the surface built facet by facet (rough_sea_facets.hpp), each to about
// 1e-4 of the incident flux, for several winds and stream counts. From below
// the streams inside the cone of total internal reflection are included.
// What the kernels themselves do not return is the light that shadowing
// removes at grazing angles (a fraction of a per cent from above, one to two
// per cent from below), never a gain. The water streams outside the
// refraction cone must be numerous enough to integrate the tail of the
// transmitted radiance beyond the critical angle: 12 (6 per hemisphere) from
// 5 m/s, 24 at lower winds, where the tail is sharper (with 12 at 2 m/s the
// transmitted flux is off by 3e-4, with 6 at 5 m/s by 1e-3).
TEST_F(Coupling, RoughSeaCouplingCarriesTheFluxBudgetOfItsKernelsForAUnitField) {
  struct Case {
    double wind;
    int gauss, extra;
  };
  const Case cases[] = {{0.5, 24, 24}, {1.0, 24, 24}, {2.0, 24, 24}, {5.0, 12, 12}, {5.0, 24, 12},
                        {5.0, 40, 24}, {10.0, 24, 12}, {10.0, 40, 24}};
  double last_wind = -1.0;
  Budget above{}, below{};
  for (const Case& c : cases) {
    SCOPED_TRACE("wind " + std::to_string(c.wind) + " streams " + std::to_string(c.gauss) +
                 " + " + std::to_string(c.extra));
    reset_all();
    make_rough_sea(c.gauss, c.extra, c.wind);
    if (c.wind != last_wind) {
      above = isotropic_budget(false);
      below = isotropic_budget(true);
      last_wind = c.wind;
    }
    const int m = 0;
    EXPECT_LT(above.r + above.t, 1.0);
    EXPECT_GT(above.r + above.t, 0.99);
    EXPECT_LT(below.r + below.t, 1.0);
    EXPECT_GT(below.r + below.t, 0.96);
    {
      rt::lspmna.fill(Array4{});
      rt::lspmno.fill(Array4{});
      for (int j = 1; j <= rt::nqdad2; ++j) rt::lspmna(j, la(), m) = intensity(1.0);
      const double incident = air_flux(la(), m, false);
      boundary_coupling(m, none, none, none);
      const double reflected = air_flux(la(), m, true) / incident;
      const double transmitted = water_flux(fo(), m, false) / incident;
      EXPECT_NEAR(reflected, above.r, 1e-4) << "from above";
      EXPECT_NEAR(transmitted, above.t, 1e-4) << "from above";
    }
    {
      rt::lspmna.fill(Array4{});
      rt::lspmno.fill(Array4{});
      for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i) rt::lspmno(i, fo(), m) = intensity(1.0);
      const double incident = water_flux(fo(), m, true);
      boundary_coupling(m, none, none, none);
      const double reflected = water_flux(fo(), m, false) / incident;
      const double transmitted = air_flux(la(), m, true) / incident;
      EXPECT_NEAR(reflected, below.r, 1e-4) << "from below";
      EXPECT_NEAR(transmitted, below.t, 1e-4) << "from below";
    }
  }
}

// As the wind falls to the flat-sea threshold the rough surface tends to the
// flat one: for a smooth polarised field arriving from above and from below,
// at Fourier orders 0 to 2, the radiance that the rough coupling sends up
// into the air and down into the water approaches, stream by stream, what
// the flat coupling sends along the mirror and refracted images, the more
// closely the lower the wind: the largest difference, over the largest flat
// radiance, falls from 3-5 per cent at 4 m/s to below 1 per cent at 0.5 m/s,
// about as the slope variance. Streams within 17 degrees of the horizon are
// left out, where shadowing and the slopes keep acting at any wind, and the
// streams near the critical cone in the water, where the flat surface's step
// between partial and total reflection is smoothed by any roughness.
TEST_F(Coupling, RoughSeaTendsToTheFlatSeaAsTheWindFalls) {
  // Smooth fields that are regular at the vertical: a Fourier order m carries
  // the factor sin^m of the zenith angle, and U (a sine series) vanishes at
  // m = 0.
  int m = 0;
  auto regular = [&m](double mu, double i, double q, double u) {
    const double s = std::pow(1.0 - mu * mu, 0.5 * m);
    return stokes(s * i, s * q, m == 0 ? 0.0 : s * u, 0.0);
  };
  auto field_air = [&](double mu) { return regular(mu, 1.0 + 0.5 * mu * mu, 0.2 * (1.0 - mu * mu), 0.05 * mu); };
  auto field_water = [&](double mu) { return regular(mu, 0.6 + 0.3 * mu, -0.1 * (1.0 - mu * mu), 0.02); };
  const double mu_c = std::sqrt(1.0 - 1.0 / (1.34 * 1.34));
  for (m = 0; m <= max_m; ++m) {
    SCOPED_TRACE("m " + std::to_string(m));
    double last = 1e300;
    for (const double wind : {4.0, 2.0, 1.0, 0.5}) {
      reset_all();
      make_rough_sea(24, 24, wind);
      auto run = [&](int flat) {
        rt::flato = flat;
        rt::lspmna.fill(Array4{});
        rt::lspmno.fill(Array4{});
        for (int j = 1; j <= rt::nqdad2; ++j) rt::lspmna(j, la(), m) = field_air(rt::xja(j));
        for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i)
          rt::lspmno(i, fo(), m) = field_water(rt::xjo(i));
        boundary_coupling(m, none, none, none);
        std::vector<Array4> out;
        for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i) out.push_back(rt::lspmna(i, la(), m));
        for (int k = 1; k <= rt::nqdod2; ++k) out.push_back(rt::lspmno(k, fo(), m));
        return out;
      };
      const std::vector<Array4> rough = run(0);
      const std::vector<Array4> flat = run(1);
      double worst = 0.0;
      for (std::size_t s = 0; s < rough.size(); ++s) {
        const bool air = s < static_cast<std::size_t>(rt::nqdad2);
        const double mu = air ? rt::xja(rt::nqdad2 + 1 + static_cast<int>(s))
                              : rt::xjo(1 + static_cast<int>(s) - rt::nqdad2);
        if (std::fabs(mu) < 0.3) continue;
        if (!air && std::fabs(std::fabs(mu) - mu_c) < 0.1) continue;
        for (int e = 1; e <= 3; ++e) worst = std::max(worst, std::fabs(rough[s](e) - flat[s](e)));
      }
      double scale = 0.0;
      for (const Array4& f : flat) scale = std::max(scale, std::fabs(f.I()));
      worst /= scale;
      EXPECT_LT(worst, last) << "wind " << wind;
      last = worst;
    }
    EXPECT_LT(last, 0.01);
  }
}

// ------------------------------------------------------------- BRDF ground
//
// A Ross-Li ground with only its isotropic kernel and no polarised part is a
// Lambertian reflector of albedo fiso: its reflection matrix at m = 0 is
// fiso |mu_j| in (1,1) and zero elsewhere, and zero at every m > 0. The BRDF
// coupling reflects the incident field of the same order, 2 sum_j wta_j
// fiso |mu_j| L_j; the Lambertian coupling reflects the bottom radiance Fb,
// the albedo times the downward flux over pi, which the driver forms from a
// field as fiso x 2 sum_j wta_j |mu_j| L_j. Given the same incident field
// both must therefore add the same radiance to every up-going stream and
// level, and nothing at m > 0.
TEST_F(Coupling, IsotropicRossLiGroundReflectsLikeTheLambertianGroundOfItsAlbedo) {
  const double albedo = 0.37;
  for (int m = 0; m <= max_m; ++m) {
    SCOPED_TRACE(m);
    reset_all();
    make_ground(10);
    rt::lamb = 0;
    rt::ocean_no_tran = 1;
    rosslibrdf::frosslibrdf = 1;
    rosslibrdf::fiso = albedo;
    rosslibrdf::fvol = 0.0;
    rosslibrdf::fgeo = 0.0;
    rosslibrdf::bpol = 0.0;
    rt::nmbre = 1.5;
    rt::nmbim = 0.0;
    rt::maxsord = max_m;
    calpbrdf(0.55);
    fill_field(rt::lspmna, 0.3);
    const std::vector<Array4> before = copy_of(rt::lspmna);
    boundary_coupling(m, none, none, none);
    const std::vector<Array4> brdf = copy_of(rt::lspmna);

    // The same field over a Lambertian ground of the same albedo, with the
    // bottom radiance of the incident field at m = 0.
    std::copy(before.begin(), before.end(), rt::lspmna.begin());
    double down = 0.0;
    for (int j = 1; j <= rt::nqdad2; ++j)
      down += rt::wta(j) * std::fabs(rt::xja(j)) * rt::lspmna(j, la(), m).I();
    rt::ocean_no_tran = 0;
    rosslibrdf::frosslibrdf = 0;
    rt::lamb = 1;
    boundary_coupling(m, intensity(albedo * 2.0 * down), none, none);
    const std::vector<Array4> lambertian = copy_of(rt::lspmna);

    int changed = 0;
    for (std::size_t k = 0; k < before.size(); ++k)
      for (int e = 1; e <= 4; ++e) {
        const double d_brdf = brdf[k](e) - before[k](e);
        const double d_lamb = lambertian[k](e) - before[k](e);
        EXPECT_NEAR(d_brdf, d_lamb, 1e-12 * std::max(1.0, std::fabs(d_lamb))) << k << " " << e;
        if (std::fabs(d_brdf) > 1e-12) ++changed;
      }
    // At m = 0 the I element of every up-going stream at every level.
    EXPECT_EQ(changed, m == 0 ? rt::nqdad2 * la() : 0);
  }
}

// ------------------------------------------------ tables kept between calls

// The attenuation from the sea surface to the levels is tabulated once per
// solver call (by each thread) and kept for the next one when nothing it
// depends on has changed. Two calls in one process over the same
// atmosphere, streams and level layout, whose water layers have other
// optical depths: the second gives, bit for bit, what the same scene gives
// after an unrelated one (an atmosphere of another depth, so a surface at
// another depth); a table kept from the first call would put the first
// call's water into it. One thread, so that each call's coupling runs on
// the thread whose tables the call before left.
TEST(CouplingTables, WaterOfOtherDepthsAfterASolverCallIsSolvedAsAlone) {
  using vrt::test::RecordTableBuilder;
  auto column = [](double air, double water_top, double water_bottom) {
    RecordTableBuilder t;
    t.detector()
        .layer(1, air, 1.0, 0.55, 15.0, 0.0, 10.0)
        .detector()
        .interface(0.0, 1.34, 0.0, 0.0)
        .detector()
        .layer(2, water_top, 0.9, 0.55, 15.0, 0.0, 0.0)
        .detector()
        .layer(2, water_bottom, 0.9, 0.55, 15.0, 0.0, 0.0)
        .detector()
        .lambertian(0.2, 1.0, 1.5, 0.0, 15.0);
    return t;
  };
  auto solve = [](const RecordTableBuilder& table) {
    vrt::test::reset_solver_state();
    vrt::test::SolverCallFixture fx(table, 2, 2);
    fx.call.ncol = 6;
    fx.call.nquada = 8;
    fx.call.nquado = 12;
    fx.call.deltataua = 0.05;
    fx.call.deltatauo = 0.5;  // one sub-layer per water layer in every scene
    fx.call.maxlord = 2;
    fx.call.maxmord = 2;
    fx.call.mu0 = -0.6;
    fx.mu_out = {-1.0, -0.3, 0.3, 1.0};
    fx.phi_out = {0.0, 2.0};
    vrt::test::captured_stdout([&] { vevoz(fx.args()); });
    vrt::test::reset_solver_state();
    return std::make_pair(fx.dirad, fx.dstokes);
  };
  const RecordTableBuilder first = column(0.3, 0.2, 0.35), second = column(0.3, 0.25, 0.45);
  const RecordTableBuilder unrelated = column(0.2, 0.25, 0.45);
  struct OneThread {
    int before = vrt::max_threads();
    OneThread() { vrt::set_max_threads(1); }
    ~OneThread() { vrt::set_max_threads(before); }
  } one_thread;
  solve(unrelated);
  const auto alone = solve(second);
  solve(unrelated);
  const auto shallower = solve(first);
  const auto after = solve(second);
  EXPECT_NE(shallower.first, alone.first);  // the water matters
  EXPECT_EQ(after.first, alone.first);
  EXPECT_EQ(after.second, alone.second);
}

}  // namespace
