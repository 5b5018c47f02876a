// The grid phase of a solver call: streams, Fresnel matrices at the streams,
// the level grid with delta-M scaling, the optical-depth tables, the detector
// depths, the work arrays, the angular and surface set-up, and the
// direct-beam values of the boundary fluxes and detector irradiances.
#include <gsl/gsl_sf_expint.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "solver/grid_setup.hpp"
#include "state/gsf_tables.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "state/slant_paths.hpp"
#include "surface/snow_brdf.hpp"
#include "snow_fixture.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "surface/surface_services.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"

using namespace vrt;
namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;

namespace {

constexpr double pi = std::numbers::pi;

// A column written as the rows of a record table; load() builds the table
// and runs the scene set-up on it, over a store of Rayleigh slots whose
// truncated fractions the column gives.
struct Column {
  struct Row {
    int code;  // -1000 detector, -100 sea surface, -200.. bottom, >= 1 layer slot
    double tau = 0.0;
    double ssa = 0.0;
  };
  std::vector<Row> rows;
  double wind = 0.0;
  double nwre = 1.34;
  double nwim = 0.0;
  double albedo = 0.0;
  int gauss_a = 4;
  int gauss_o = 4;
  int maxlord = 2;
  int maxmord = 2;
  std::vector<double> ftrunc = {0.0};  // per slot
  double deltataua = 0.05;
  double deltatauo = 0.1;

  Column& det() {
    rows.push_back({rowcode::detector});
    return *this;
  }
  Column& layer(double t, double w, int slot = 1) {
    rows.push_back({slot, t, w});
    return *this;
  }
  Column& surface() {
    rows.push_back({rowcode::air_sea_interface});
    return *this;
  }
  Column& bottom(int code = rowcode::lambertian_bottom) {
    rows.push_back({code});
    return *this;
  }
};

std::unique_ptr<test::SolverCallFixture> fixture;

void load(const Column& c, double mu0 = -0.6) {
  test::reset_solver_state();
  int nalyr = 0;
  for (const auto& r : c.rows) {
    if (r.code == rowcode::air_sea_interface) break;
    if (r.code >= 1) ++nalyr;
  }
  test::RecordTableBuilder b;
  int ja = 0;
  bool below = false;
  for (const auto& r : c.rows) {
    if (r.code == rowcode::detector) {
      b.detector();
    } else if (r.code >= 1) {
      // Layer tops 5 km apart down to the ground.
      const double top = below ? 0.0 : 5.0 * (nalyr - ja++);
      b.layer(r.code, r.tau, r.ssa, 0.55, 15.0, 0.0, top);
    } else if (r.code == rowcode::air_sea_interface) {
      b.interface(c.wind, c.nwre, c.nwim, 0.0);
      below = true;
    } else if (r.code == rowcode::lambertian_bottom) {
      b.lambertian(c.albedo);
    } else if (r.code == rowcode::pbrdf_bottom) {
      b.pbrdf(0.1, 0.5, 0.2, 0.3);
    } else if (r.code == rowcode::snow_bottom) {
      b.snow(c.albedo);
    } else {
      b.rossli(c.albedo, 0.0, 0.0, 0.0);
    }
  }
  const int nslot = static_cast<int>(c.ftrunc.size());
  fixture = std::make_unique<test::SolverCallFixture>(b, nslot, c.maxlord);
  for (int k = 1; k <= nslot; ++k)
    fixture->store.ftrunc(k) = c.ftrunc[static_cast<std::size_t>(k - 1)];
  SolverCall& call = fixture->call;
  call.ncol = 10;
  call.nquada = c.gauss_a;
  call.nquado = c.gauss_o;
  call.deltataua = c.deltataua;
  call.deltatauo = c.deltatauo;
  call.maxlord = c.maxlord;
  call.maxmord = c.maxmord;
  call.mu0 = mu0;
  scene_setup(fixture->args());
}

int la() { return rt::alyr(rt::nalyr).last_level; }
int fo() { return rt::olyr(1).first_level; }

// Streams of a column with a flat sea and a water body, without the rest of
// the scene.
void load_streams(int a, int o, double n) {
  Column c;
  c.gauss_a = a;
  c.gauss_o = o;
  c.nwre = n;
  c.layer(0.1, 1.0).surface().layer(0.2, 1.0).bottom();
  load(c);
}

class Grid : public ::testing::Test {
 protected:
  void TearDown() override {
    test::reset_solver_state();
    fixture.reset();
  }
};

// ---------------------------------------------------------------- streams

TEST_F(Grid, TwoGaussPointsGiveFourStreams) {
  load_streams(2, 2, 1.34);
  streams_setup();
  ASSERT_EQ(rt::xja.extent(1), 4);
  const double x[] = {-1.0, -0.5, 0.5, 1.0};
  const double w[] = {0.0, 1.0, 1.0, 0.0};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NEAR(rt::xja(i), x[i - 1], 1e-15) << i;
    EXPECT_NEAR(rt::wta(i), w[i - 1], 1e-15) << i;
  }
}

TEST_F(Grid, AtmosphereStreamsAreSymmetricAndNormalised) {
  for (int a : {2, 4, 6, 12, 24, 48}) {
    SCOPED_TRACE("a = " + std::to_string(a));
    load_streams(a, a, 1.34);
    streams_setup();
    const int na = rt::nquada, ha = rt::nqdad2;
    ASSERT_EQ(na, a + 2);
    EXPECT_EQ(rt::xja(1), -1.0);
    EXPECT_EQ(rt::xja(na), 1.0);
    EXPECT_EQ(rt::wta(1), 0.0);
    EXPECT_EQ(rt::wta(na), 0.0);
    double down = 0.0, up = 0.0, flux_up = 0.0, second_up = 0.0;
    for (int i = 1; i <= na; ++i) {
      EXPECT_EQ(rt::xja(i), -rt::xja(na + 1 - i)) << i;
      EXPECT_EQ(rt::wta(i), rt::wta(na + 1 - i)) << i;
      if (i > 1) {
        EXPECT_LT(rt::xja(i - 1), rt::xja(i)) << i;
      }
      if (i <= ha)
        down += rt::wta(i);
      else {
        up += rt::wta(i);
        flux_up += rt::wta(i) * rt::xja(i);
        second_up += rt::wta(i) * rt::xja(i) * rt::xja(i);
      }
    }
    EXPECT_LT(rt::xja(ha), 0.0);
    EXPECT_GT(rt::xja(ha + 1), 0.0);
    EXPECT_NEAR(down, 1.0, 5e-14);
    EXPECT_NEAR(up, 1.0, 5e-14);
    // A Gauss rule of n points integrates polynomials up to degree 2n - 1
    // exactly: the flux of an isotropic radiance, and its second moment from
    // two points on.
    EXPECT_NEAR(flux_up, 0.5, 5e-14);
    if (a >= 4) {
      EXPECT_NEAR(second_up, 1.0 / 3.0, 5e-14);
    }
  }
}

// The stream layout needs an even atmosphere count and an even ocean excess;
// counts that break it stop instead of leaving streams without a value.
TEST_F(Grid, StreamCountsThatBreakTheLayoutStop) {
  load_streams(4, 4, 1.34);
  rt::nquada = 7;
  rt::nqdad2 = 3;
  EXPECT_FATAL(streams_setup(), "ERROR: ATMOSPHERE QUADRATURE NUMBER MUST BE EVEN");
  load_streams(4, 8, 1.34);
  rt::nquaddif = 3;
  EXPECT_FATAL(streams_setup(), "ERROR: OCEAN STREAMS DO NOT MATCH THE ATMOSPHERE STREAMS");
}

// The ocean streams: the refracted images of the down-going air streams by
// Snell's law, the cone of total internal reflection filled with Gauss
// points, the up-going half mirrored. The image weights carry the Jacobian
// mu_a dmu_a = n^2 mu_o dmu_o of refraction, so that a radiance L in the air
// and the radiance n^2 L it becomes in the water carry the same flux.
TEST_F(Grid, OceanStreamsRefractTheAirStreams) {
  struct Case {
    int a, o;
    double n;
    double measure_tol;  // accuracy of the Gauss rule for the image measure
  };
  for (const Case& k : {Case{2, 2, 1.34, 0.05}, Case{4, 8, 1.34, 5e-3}, Case{12, 20, 1.5, 1e-8},
                        Case{24, 27, 1.34, 1e-13}, Case{24, 28, 1.33, 1e-13}}) {
    SCOPED_TRACE("a = " + std::to_string(k.a) + ", o = " + std::to_string(k.o));
    load_streams(k.a, k.o, k.n);
    streams_setup();
    const int na = rt::nquada, ha = rt::nqdad2, no = rt::nquado, ho = rt::nqdod2;
    ASSERT_EQ(no, na + rt::nquaddif);
    ASSERT_EQ(ho, ha + rt::nquaddif / 2);
    const double n = k.n;
    const double mu_c = std::sqrt(1.0 - 1.0 / (n * n));

    EXPECT_EQ(rt::xjo(1), -1.0);
    EXPECT_EQ(rt::xjo(no), 1.0);
    EXPECT_EQ(rt::wto(1), 0.0);
    EXPECT_EQ(rt::wto(no), 0.0);
    double images = 0.0, flux_images = 0.0, cone = 0.0, flux_down = 0.0;
    for (int i = 1; i <= no; ++i) {
      EXPECT_EQ(rt::xjo(i), -rt::xjo(no + 1 - i)) << i;
      EXPECT_EQ(rt::wto(i), rt::wto(no + 1 - i)) << i;
      if (i > 1) {
        EXPECT_LT(rt::xjo(i - 1), rt::xjo(i)) << i;
      }
    }
    for (int i = 1; i <= ha; ++i) {
      const double sin_air = std::sqrt(1.0 - rt::xja(i) * rt::xja(i));
      const double sin_water = std::sqrt(1.0 - rt::xjo(i) * rt::xjo(i));
      EXPECT_NEAR(sin_air, n * sin_water, 1e-14) << i;
      EXPECT_LT(rt::xjo(i), -mu_c) << i;
      // Equal flux of L in the air and n^2 L in the water, stream by stream.
      EXPECT_NEAR(rt::wto(i) * n * n * std::fabs(rt::xjo(i)), rt::wta(i) * std::fabs(rt::xja(i)),
                  1e-15)
          << i;
      images += rt::wto(i);
      flux_images += rt::wto(i) * std::fabs(rt::xjo(i));
    }
    for (int i = ha + 1; i <= ho; ++i) {
      EXPECT_GT(rt::xjo(i), -mu_c) << i;
      EXPECT_LT(rt::xjo(i), 0.0) << i;
      cone += rt::wto(i);
    }
    for (int i = 1; i <= ho; ++i) flux_down += rt::wto(i) * std::fabs(rt::xjo(i));
    // The images integrate over the refracted cosines [mu_c, 1]: exact for
    // the flux weight, to the accuracy of the Gauss rule for the measure.
    EXPECT_NEAR(flux_images, 0.5 / (n * n), 1e-14);
    EXPECT_NEAR(images, 1.0 - mu_c, k.measure_tol);
    EXPECT_NEAR(cone, rt::nquaddif > 0 ? mu_c : 0.0, 1e-14);
    // Images and cone together integrate the flux of the whole in-water
    // hemisphere exactly when the cone is filled.
    if (rt::nquaddif > 0) {
      EXPECT_NEAR(flux_down, 0.5, 1e-14);
    }
    EXPECT_TRUE(rt::xjad2.allocated());
    EXPECT_EQ(rt::xjad2.extent(1), ha);
    EXPECT_EQ(rt::xjod2.extent(1), ho);
  }
}

TEST_F(Grid, LandColumnHasNoOceanStreamsOrFresnelMatrices) {
  Column c;
  c.layer(0.3, 1.0).bottom();
  load(c);
  streams_setup();
  EXPECT_TRUE(rt::xja.allocated());
  for (const auto* a : {&rt::xjo, &rt::wto, &rt::xjad2, &rt::xjod2}) EXPECT_FALSE(a->allocated());
  for (const auto* a : {&rt::frsnlar, &rt::frsnlat, &rt::frsnlwr, &rt::frsnlwt})
    EXPECT_FALSE(a->allocated()) << a->name();
}

TEST_F(Grid, RoughSeaHasNoFresnelMatrices) {
  Column c;
  c.wind = 5.0;
  c.layer(0.3, 1.0).surface().layer(0.5, 1.0).bottom();
  load(c);
  streams_setup();
  EXPECT_TRUE(rt::xjo.allocated());
  for (const auto* a : {&rt::frsnlar, &rt::frsnlat, &rt::frsnlwr, &rt::frsnlwt})
    EXPECT_FALSE(a->allocated()) << a->name();
}

// --------------------------------------------------- Fresnel at the streams

TEST_F(Grid, FlatSeaFresnelMatricesConserveEnergyAndAreReciprocal) {
  load_streams(12, 16, 1.34);
  streams_setup();
  const int ha = rt::nqdad2, no = rt::nquado, ho = rt::nqdod2;
  ASSERT_TRUE(rt::frsnlar.allocated());
  EXPECT_EQ(rt::frsnlwr.lbound(1), ho + 1);
  EXPECT_EQ(rt::frsnlwr.ubound(1), no);
  // Normal incidence: ((n - 1)/(n + 1))^2 from either side.
  const double r_normal = std::pow(0.34 / 2.34, 2);
  EXPECT_NEAR(rt::frsnlar(1, 1, 1), r_normal, 1e-15);
  EXPECT_NEAR(rt::frsnlwr(no, 1, 1), r_normal, 1e-15);
  for (int i = 1; i <= ha; ++i) {
    // Energy at a non-absorbing surface.
    EXPECT_NEAR(rt::frsnlar(i, 1, 1) + rt::frsnlat(i, 1, 1), 1.0, 1e-14) << i;
    // The up-going water stream No+1-i leaves the water along the air
    // stream i: the same reflectance from either side.
    const int w = no + 1 - i;
    EXPECT_NEAR(rt::frsnlwr(w, 1, 1), rt::frsnlar(i, 1, 1), 1e-13) << i;
    EXPECT_NEAR(rt::frsnlwr(w, 1, 1) + rt::frsnlwt(w, 1, 1), 1.0, 1e-14) << i;
  }
  // Inside the cone the light is totally reflected back into the water.
  for (int i = ha + 1; i <= ho; ++i) {
    const int w = no + 1 - i;
    EXPECT_NEAR(rt::frsnlwr(w, 1, 1), 1.0, 1e-14) << i;
    for (int r = 1; r <= 4; ++r)
      for (int col = 1; col <= 4; ++col) EXPECT_EQ(rt::frsnlwt(w, r, col), 0.0);
  }
  // The matrices are stored whole under the stream index.
  Matrix44 m;
  frsnl_r2(rt::nwre, rt::nwim, pi - std::acos(rt::xja(3)), m);
  for (int r = 1; r <= 4; ++r)
    for (int col = 1; col <= 4; ++col) EXPECT_EQ(rt::frsnlar(3, r, col), m(r, col));
}

// ---------------------------------------------------------- level grid

Column layered_column(const std::vector<double>& ftrunc) {
  Column c;
  c.ftrunc = ftrunc;
  c.det().layer(0.3, 0.9, 1).layer(0.45, 0.8, 2).det().layer(0.25, 1.0, 1).surface().det();
  c.layer(0.6, 0.7, 3).det().layer(1.2, 0.95, 3).det().bottom();
  c.albedo = 0.2;
  return c;
}

void run_level_grid() {
  streams_setup();
  level_grid_setup(fixture->store);
}

TEST_F(Grid, UnscaledSlotsLeaveTheDepthsAsRead) {
  load(layered_column({0.0, 0.0, 0.0}));
  const double total = rt::totaltau, interface = rt::oitau;
  run_level_grid();
  for (int k = 1; k <= rt::nttau; ++k) EXPECT_EQ(rt::tau(k), rt::tau_prsv(k)) << k;
  EXPECT_EQ(rt::tau(1), 0.0);
  EXPECT_EQ(rt::totaltau, total);
  EXPECT_EQ(rt::totaltau_prsv, total);
  EXPECT_EQ(rt::oitau, interface);
  EXPECT_EQ(rt::oitau_prsv, interface);
  // The levels step by the sub-layers of their layers and reach the layer
  // boundaries.
  for (int i = 1; i <= rt::nalyr; ++i) {
    const Pixel& p = rt::alyr(i);
    EXPECT_NEAR(p.dtau * p.nsub, p.tau_bottom - p.tau_top, 1e-15);
    EXPECT_NEAR(rt::tau(p.first_level), p.tau_top, 1e-15) << i;
  }
  EXPECT_NEAR(rt::tau(la()), rt::alyr(rt::nalyr).tau_bottom, 1e-15);
  // The last atmosphere level lies 1e-12 above the interface, the first
  // ocean level 1e-12 below it.
  EXPECT_NEAR(rt::tau(la()), rt::oitau - 1e-12, 1e-15);
  EXPECT_EQ(rt::tau(fo()), rt::oitau + 1e-12);
  EXPECT_NEAR(rt::tau(rt::nttau), rt::totaltau, 1e-14);
  for (int i = 1; i <= rt::nalyr; ++i) EXPECT_EQ(rt::lbdo_a_prsv(i), rt::alyr(i).ssa);
  for (int i = 1; i <= rt::nolyr; ++i) EXPECT_EQ(rt::lbdo_o_prsv(i), rt::olyr(i).ssa);
}

TEST_F(Grid, DeltaMScalingShiftsEveryLevelBelowAScaledLayer) {
  const double f_atm = 0.3, f_ocn = 0.2;
  load(layered_column({0.0, f_atm, f_ocn}));
  const Pixel a2 = rt::alyr(2);
  const Pixel o1 = rt::olyr(1);
  const Pixel o2 = rt::olyr(2);
  const double total = rt::totaltau, interface = rt::oitau;
  run_level_grid();

  // The scaled layers by the delta-M rule.
  const double r_atm = f_atm * a2.ssa * (a2.tau_bottom - a2.tau_top);
  const double r_o1 = f_ocn * o1.ssa * (o1.tau_bottom - o1.tau_top);
  const double r_o2 = f_ocn * o2.ssa * (o2.tau_bottom - o2.tau_top);
  const Pixel& s2 = rt::alyr(2);
  EXPECT_NEAR(s2.tau_bottom - s2.tau_top, (1.0 - f_atm * a2.ssa) * (a2.tau_bottom - a2.tau_top),
              1e-15);
  EXPECT_NEAR(s2.ssa, (1.0 - f_atm) * a2.ssa / (1.0 - f_atm * a2.ssa), 1e-15);
  EXPECT_NEAR(rt::olyr(2).ssa, (1.0 - f_ocn) * o2.ssa / (1.0 - f_ocn * o2.ssa), 1e-15);
  EXPECT_EQ(rt::alyr(1).ssa, 0.9);  // slot with f = 0
  EXPECT_EQ(rt::lbdo_a_prsv(2), a2.ssa);
  EXPECT_EQ(rt::lbdo_o_prsv(2), o2.ssa);

  // Levels of the unscaled layer above are untouched; below, every level
  // moves up by the removed depth, in the air and through the interface in
  // the water.
  for (int k = 1; k <= rt::alyr(1).last_level + 1; ++k) EXPECT_EQ(rt::tau(k), rt::tau_prsv(k));
  for (int k = rt::alyr(3).first_level; k <= la(); ++k)
    EXPECT_NEAR(rt::tau_prsv(k) - rt::tau(k), r_atm, 1e-14) << k;
  EXPECT_NEAR(interface - rt::oitau, r_atm, 1e-15);
  EXPECT_EQ(rt::oitau_prsv, interface);
  EXPECT_NEAR(rt::olyr(1).tau_top, o1.tau_top - r_atm, 1e-15);
  EXPECT_NEAR(rt::olyr(2).tau_top, o2.tau_top - r_atm - r_o1, 1e-14);
  EXPECT_NEAR(total - rt::totaltau, r_atm + r_o1 + r_o2, 1e-14);
  EXPECT_EQ(rt::totaltau_prsv, total);

  // The first ocean level lies 1e-12 below the interface before and after
  // the scaling; the bottom level reaches the scaled bottom.
  EXPECT_EQ(rt::tau_prsv(fo()), interface + 1e-12);
  EXPECT_EQ(rt::tau(fo()), rt::oitau + 1e-12);
  EXPECT_NEAR(rt::tau(rt::nttau), rt::totaltau, 1e-14);
  EXPECT_NEAR(rt::tau(la()), rt::oitau - 1e-12, 1e-14);
  EXPECT_NEAR(rt::tau_prsv(rt::nttau), total, 1e-14);
}

// A layer scaled by delta-M and the layer given directly with its scaled
// thickness and albedo (and the same number of sub-layers) build the same
// grid: the removed depth is taken out of every level below exactly once.
TEST_F(Grid, DeltaMScaledLayerEqualsItsPrescaledTwin) {
  const double f = 0.1, w = 0.5, t = 1.0;
  auto column = [](double t2, double w2, std::vector<double> ftrunc) {
    Column c;
    c.ftrunc = std::move(ftrunc);
    c.det().layer(0.2, 1.0, 1).layer(t2, w2, 2).det().layer(0.4, 1.0, 1).surface().det();
    c.layer(0.5, 0.9, 1).det().bottom();
    return c;
  };
  load(column(t * (1.0 - f * w), w * (1.0 - f) / (1.0 - f * w), {0.0, 0.0}));
  run_level_grid();
  std::vector<double> tau_twin;
  for (int k = 1; k <= rt::nttau; ++k) tau_twin.push_back(rt::tau(k));
  const double ssa_twin = rt::alyr(2).ssa, total_twin = rt::totaltau, oitau_twin = rt::oitau;
  const int nsub_twin = rt::alyr(2).nsub;

  load(column(t, w, {0.0, f}));
  ASSERT_EQ(rt::alyr(2).nsub, nsub_twin);
  run_level_grid();
  ASSERT_EQ(static_cast<std::size_t>(rt::nttau), tau_twin.size());
  for (int k = 1; k <= rt::nttau; ++k)
    EXPECT_NEAR(rt::tau(k), tau_twin[static_cast<std::size_t>(k - 1)], 1e-15) << k;
  EXPECT_NEAR(rt::alyr(2).ssa, ssa_twin, 1e-15);
  EXPECT_NEAR(rt::totaltau, total_twin, 1e-15);
  EXPECT_NEAR(rt::oitau, oitau_twin, 1e-15);
}

TEST_F(Grid, InterfaceMismatchStopsWithBothDepths) {
  load(layered_column({0.0, 0.0, 0.0}));
  rt::oitau += 1e-9;
  const double oitau = rt::oitau;
  std::string out;
  streams_setup();
  out = test::captured_stdout([] {
    EXPECT_FATAL(level_grid_setup(fixture->store), "ERROR: CHECK ATMOSPHERE CONFIGRATION");
  });
  EXPECT_EQ(out.rfind("OITAU, Atmospherie TAU=", 0), 0u) << out;
  const double t_la = rt::tau(la());
  // Both depths follow in free format.
  std::istringstream line(out.substr(std::string("OITAU, Atmospherie TAU=").size()));
  double a = 0.0, b = 0.0;
  line >> a >> b;
  EXPECT_EQ(a, oitau);
  EXPECT_EQ(b, t_la);
}

// The check of the scaled bottom of the atmosphere against the scaled
// interface: in small columns it keeps its fixed 4e-12; in deep columns the
// rounding of thousands of level additions exceeds that and is accepted.
TEST_F(Grid, InterfaceCheckToleranceScalesWithTheColumn) {
  struct Case {
    double shift;
    bool stops;
  };
  // Column of optical depth 1.5: the last level lies 1e-12 above the
  // interface, so moving the interface within [-5e-12, 3e-12] passes and
  // beyond it stops.
  for (const Case& k : {Case{2.5e-12, false}, Case{-4.5e-12, false}, Case{3.5e-12, true},
                        Case{-5.5e-12, true}, Case{1e-6, true}}) {
    SCOPED_TRACE("shift " + std::to_string(k.shift));
    Column c;
    c.layer(0.5, 1.0).layer(1.0, 1.0).surface().layer(0.5, 1.0).bottom();
    load(c);
    rt::oitau += k.shift;
    streams_setup();
    if (k.stops) {
      test::captured_stdout([] {
        EXPECT_FATAL(level_grid_setup(fixture->store), "ERROR: CHECK ATMOSPHERE CONFIGRATION");
      });
    } else {
      EXPECT_NO_THROW(level_grid_setup(fixture->store));
    }
  }
  // Thirty layers of 7.3 (2221 levels): the rounding of the level sums alone
  // puts the last level more than 4e-12 from the interface.
  {
    Column c;
    for (int i = 0; i < 30; ++i) c.layer(7.3, 1.0);
    c.surface().layer(1.0, 1.0).bottom();
    load(c);
    streams_setup();
    std::string out =
        test::captured_stdout([] { EXPECT_NO_THROW(level_grid_setup(fixture->store)); });
    EXPECT_EQ(out, "");
    EXPECT_GT(std::fabs(rt::tau(la()) - rt::oitau), 4e-12);
    EXPECT_LT(std::fabs(rt::tau(la()) - rt::oitau), 1e-10);
  }
}

// ---------------------------------------------------- optical-depth tables

TEST_F(Grid, StepTransmissionsComposeToTheColumnTransmission) {
  load(layered_column({0.0, 0.3, 0.2}));
  run_level_grid();
  optical_depth_tables();
  const int na = rt::nquada, no = rt::nquado;
  ASSERT_EQ(rt::exptauadw.ubound(1), la());
  ASSERT_EQ(rt::exptauodw.lbound(1), fo());
  ASSERT_EQ(rt::exptauodw.ubound(1), rt::nttau);
  for (int i = 1; i <= na; ++i) {
    const double mu = std::fabs(rt::xja(i));
    double down = 1.0, up = 1.0;
    for (int k = 2; k <= la(); ++k) {
      down *= rt::exptauadw(k, i);
      // The half thickness and the transmission of the same step agree.
      EXPECT_NEAR(rt::exptauadw(k, i), std::exp(-2.0 * rt::dtaumuadw(k, i)), 1e-15);
      // Both sweeps see the same step.
      EXPECT_EQ(rt::exptauaup(k - 1, i), rt::exptauadw(k, i));
      EXPECT_EQ(rt::dtaumuaup(k - 1, i), rt::dtaumuadw(k, i));
    }
    for (int k = la() - 1; k >= 1; --k) up *= rt::exptauaup(k, i);
    EXPECT_NEAR(down, std::exp(-rt::tau(la()) / mu), 1e-13) << i;
    EXPECT_NEAR(up, down, 1e-15 + 1e-13 * down) << i;
    // Mirror streams have the same tables.
    EXPECT_EQ(rt::exptauadw(la(), i), rt::exptauadw(la(), na + 1 - i));
    // The rows outside the sweeps stay clear.
    EXPECT_EQ(rt::exptauadw(1, i), 0.0);
    EXPECT_EQ(rt::exptauaup(la(), i), 0.0);
  }
  for (int i = 1; i <= no; ++i) {
    const double mu = std::fabs(rt::xjo(i));
    double down = 1.0;
    for (int k = fo() + 1; k <= rt::nttau; ++k) down *= rt::exptauodw(k, i);
    EXPECT_NEAR(down, std::exp(-(rt::tau(rt::nttau) - rt::tau(fo())) / mu), 1e-13) << i;
    EXPECT_EQ(rt::exptauodw(fo(), i), 0.0);
    EXPECT_EQ(rt::exptauoup(rt::nttau, i), 0.0);
  }
}

TEST_F(Grid, DetectorLevelsAndDepths) {
  load(layered_column({0.0, 0.3, 0.2}));
  run_level_grid();
  optical_depth_tables();
  ASSERT_EQ(rt::ndtaua, 2);
  ASSERT_EQ(rt::ndtauo, 3);
  EXPECT_EQ(rt::indxreva.extent(1), la());
  int marked = 0;
  for (int k = 1; k <= la(); ++k) {
    if (rt::indxreva(k) == -1) continue;
    ++marked;
    EXPECT_EQ(rt::indxdeta(rt::indxreva(k)), k);
  }
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(rt::indxreva(1), 1);
  EXPECT_EQ(rt::taudeta(1), 0.0);
  // The second detector sits at the top of the third layer, the ocean
  // detectors just below the surface, between the water layers and at the
  // floor, all at scaled depths.
  EXPECT_EQ(rt::taudeta(2), rt::tau(rt::alyr(3).first_level));
  EXPECT_NEAR(rt::taudeta(2), rt::alyr(3).tau_top, 1e-15);
  EXPECT_EQ(rt::taudeto(1), rt::oitau + 1e-12);
  EXPECT_NEAR(rt::taudeto(2), rt::olyr(2).tau_top, 1e-14);
  EXPECT_NEAR(rt::taudeto(3), rt::totaltau, 1e-14);
}

TEST_F(Grid, DetectorBeyondTheAtmosphereStops) {
  load(layered_column({0.0, 0.0, 0.0}));
  run_level_grid();
  rt::indxdeta(2) = la() + 1;
  EXPECT_FATAL(optical_depth_tables(), "ERROR: CHECK INDXDETA");
  // Detectors are taken in order: the first was entered before the stop.
  EXPECT_EQ(rt::indxreva(1), 1);
}

// -------------------------------------------------------- direct beam

// Scene state up to the direct-beam values, without the angular set-up.
void prepare_direct_beam(double mu0) {
  run_level_grid();
  optical_depth_tables();
  solar_slant_paths(mu0);
}

TEST_F(Grid, SlantPathsArePlaneParallelSecants) {
  load(layered_column({0.0, 0.0, 0.0}));
  prepare_direct_beam(-0.4);
  for (int k = 0; k <= rt::nalyr; ++k) EXPECT_EQ(rt::secant_thetal_prsv(k), 2.5);
  for (int k = 1; k <= la(); ++k) EXPECT_EQ(rt::secant_thetal(k), 2.5);
}

// In a spherical shell a low sun's slant path is shorter than the
// plane-parallel one, and the ground receives more of the direct beam.
TEST_F(Grid, PseudoSphericalSlantPathsLightTheGroundMore) {
  const double mu0 = -0.1;
  Column c;
  c.albedo = 0.5;
  c.layer(0.1, 1.0).layer(0.2, 1.0).layer(0.3, 1.0).bottom();
  load(c);
  prepare_direct_beam(mu0);
  const double flat = direct_beam_fluxes(mu0).fb(1);
  rt::pseudo_spherical_shell = 1;
  solar_slant_paths(mu0);
  EXPECT_EQ(rt::secant_thetal_prsv(0), 10.0);
  for (int k = 1; k <= rt::nalyr; ++k) EXPECT_LT(rt::secant_thetal_prsv(k), 10.0) << k;
  for (int k = 2; k <= la(); ++k) EXPECT_LT(rt::secant_thetal(k), 10.0) << k;
  const double shell = direct_beam_fluxes(mu0).fb(1);
  EXPECT_NEAR(shell, 0.5 * 0.1 * std::exp(-rt::secant_thetal_prsv(rt::nalyr) * rt::totaltau),
              1e-15);
  EXPECT_GT(shell, flat);
}

TEST_F(Grid, LambertianGroundIsLitByTheAttenuatedBeam) {
  for (double mu0 : {-1.0, -0.6, -0.15}) {
    SCOPED_TRACE("mu0 = " + std::to_string(mu0));
    Column c;
    c.ftrunc = {0.25};
    c.albedo = 0.3;
    c.det().layer(0.4, 0.9).layer(0.7, 1.0).det().bottom();
    load(c, mu0);
    prepare_direct_beam(mu0);
    const BoundaryFluxes f = direct_beam_fluxes(mu0);
    const double direct = pi * std::fabs(mu0) * std::exp(-rt::totaltau / std::fabs(mu0));
    EXPECT_NEAR(f.fb(1), 0.3 * direct / pi, 1e-15);
    EXPECT_LT(rt::totaltau, rt::totaltau_prsv);  // scaled depth
    for (int k = 2; k <= 4; ++k) EXPECT_EQ(f.fb(k), 0.0);
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(f.fd(k), 0.0);
      EXPECT_EQ(f.fu(k), 0.0);
    }
    for (int b = 1; b <= rt::ndtaua; ++b) EXPECT_EQ(rt::engglarea(b), 0.0);
  }
}

Column flat_sea(double albedo) {
  Column c;
  c.ftrunc = {0.2, 0.1};
  c.albedo = albedo;
  c.gauss_a = 8;
  c.gauss_o = 12;
  c.det()
      .layer(0.3, 0.95, 1)
      .det()
      .surface()
      .det()
      .layer(0.8, 0.9, 2)
      .det()
      .layer(1.5, 0.8, 2)
      .det()
      .bottom();
  return c;
}

TEST_F(Grid, FlatSeaReflectsAndTransmitsTheDirectBeam) {
  for (double mu0 : {-1.0, -0.8, -0.5, -0.2}) {
    SCOPED_TRACE("mu0 = " + std::to_string(mu0));
    load(flat_sea(0.25), mu0);
    prepare_direct_beam(mu0);
    xjsoallo(mu0, fixture->store.nummie);
    const BoundaryFluxes f = direct_beam_fluxes(mu0);
    const double amu0 = std::fabs(mu0);
    const double n = rt::nwre;
    const double e_surface = pi * std::exp(-rt::oitau / amu0);  // E(oitau)
    const double mu_w = std::sqrt(1.0 - (1.0 - mu0 * mu0) / (n * n));
    EXPECT_NEAR(rt::xjso(1), -mu_w, 1e-15);

    Matrix44 r0, t0;
    frsnl_r2(n, 0.0, std::acos(amu0), r0);
    frsnl_t2(n, 0.0, std::acos(amu0), t0);
    if (mu0 == -1.0) {
      EXPECT_NEAR(r0(1, 1), std::pow(0.34 / 2.34, 2), 1e-15);
    }

    // Reflected beam, attenuated on its way up to each air detector.
    for (int b = 1; b <= rt::ndtaua; ++b)
      EXPECT_NEAR(rt::engglarea(b),
                  r0(1, 1) * e_surface * amu0 * std::exp(-(rt::oitau - rt::taudeta(b)) / amu0),
                  1e-14)
          << b;
    // Transmitted beam along the Snell direction, attenuated on its way
    // down to each water detector.
    const double below = (1.0 - r0(1, 1)) * e_surface * amu0;
    for (int b = 1; b <= rt::ndtauo; ++b)
      EXPECT_NEAR(rt::engglareo(b), below * std::exp(-(rt::taudeto(b) - rt::oitau) / mu_w), 1e-14)
          << b;
    // Energy at the surface: reflected plus transmitted irradiance equals the
    // incident one (detectors 1e-12 above and below the surface).
    const int top_of_sea = 2;  // air detector at the bottom of the atmosphere
    EXPECT_NEAR(rt::engglarea(top_of_sea) + rt::engglareo(1), e_surface * amu0,
                1e-11 * e_surface * amu0);
    // The floor is lit by the transmitted beam and returns albedo/pi of it.
    EXPECT_NEAR(f.fb(1), 0.25 * rt::engglareo(3) / pi, 1e-15);
    EXPECT_NEAR(rt::taudeto(3), rt::totaltau, 1e-14);
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(f.fd(k), 0.0);
      EXPECT_EQ(f.fu(k), 0.0);
    }
  }
}

// A ground with a reflection matrix (here one that reflects like a white
// Lambertian surface of albedo A: the order-0 element A |mu0| for the direct
// beam) returns A times the incident irradiance at the ground, and less
// higher up.
TEST_F(Grid, ReflectingGroundReturnsTheIrradianceItReceives) {
  const double albedo = 0.4, mu0 = -0.7;
  Column c;
  c.gauss_a = 16;
  c.det().layer(0.5, 1.0).det().bottom(rowcode::pbrdf_bottom);
  load(c, mu0);
  prepare_direct_beam(mu0);
  rt::sfres_refla.allocate(Dim(rt::nqdad2 + 1, rt::nquada), Dim(0, rt::maxmord));
  for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i) rt::sfres_refla(i, 0)(1, 1) = albedo * 0.7;
  const BoundaryFluxes f = direct_beam_fluxes(mu0);
  const double incident = pi * 0.7 * std::exp(-rt::totaltau / 0.7);
  EXPECT_NEAR(rt::engglarea(2), albedo * incident, 1e-14);
  // At the top, the isotropic reflected radiance escapes with the
  // hemispherical transmission 2 E3(tau).
  const double escape = 2.0 * gsl_sf_expint_En(3, rt::totaltau);
  EXPECT_NEAR(rt::engglarea(1), albedo * incident * escape, 1e-5 * albedo * incident);
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(f.fb(k), 0.0);
    EXPECT_EQ(f.fd(k), 0.0);
    EXPECT_EQ(f.fu(k), 0.0);
  }
}

// A single in-water solar direction under a rough sea carries the Fresnel
// transmission in sfres_trana and gives the transmitted beam of the flat sea.
TEST_F(Grid, SingleInWaterDirectionUnderRoughSeaMatchesTheFlatSea) {
  const double mu0 = -0.6;
  load(flat_sea(0.3), mu0);
  prepare_direct_beam(mu0);
  xjsoallo(mu0, fixture->store.nummie);
  const BoundaryFluxes flat = direct_beam_fluxes(mu0);
  std::vector<double> below;
  for (int b = 1; b <= rt::ndtauo; ++b) below.push_back(rt::engglareo(b));

  rt::flato = 0;
  rt::sfres_refla.allocate(Dim(rt::nqdad2 + 1, rt::nquada), Dim(0, rt::maxmord));
  const BoundaryFluxes rough = direct_beam_fluxes(mu0);
  EXPECT_EQ(rough.fb(1), flat.fb(1));
  for (int b = 1; b <= rt::ndtauo; ++b) EXPECT_EQ(rt::engglareo(b), below[b - 1]) << b;

  // Whitecaps take their fraction off the transmitted beam and light the
  // sea surface from above.
  rt::wcflg = 1;
  rt::fwc = 0.1;
  const BoundaryFluxes white = direct_beam_fluxes(mu0);
  EXPECT_NEAR(white.fb(1), 0.9 * flat.fb(1), 1e-15);
  for (int b = 1; b <= rt::ndtauo; ++b) EXPECT_NEAR(rt::engglareo(b), 0.9 * below[b - 1], 1e-15);
  EXPECT_NEAR(white.fd(1), std::exp(-rt::oitau / 0.6) * 0.6, 1e-15);
}

// Several in-water directions with a kernel that is the same for all: the
// floor still returns albedo/pi of the irradiance that reaches it.
TEST_F(Grid, SpreadRefractedBeamLightsTheFloorConsistently) {
  const double mu0 = -0.6;
  load(flat_sea(0.3), mu0);
  prepare_direct_beam(mu0);
  rt::flato = 0;
  rt::nquadso = 3;
  rt::xjso.allocate(Dim(3));
  rt::wtso.allocate(Dim(3));
  rt::sfres_trana.allocate(Dim(3), Dim(0, rt::maxmord));
  rt::sfres_refla.allocate(Dim(rt::nqdad2 + 1, rt::nquada), Dim(0, rt::maxmord));
  const double x[] = {-0.95, -0.85, -0.75}, w[] = {0.05, 0.1, 0.05};
  for (int j = 1; j <= 3; ++j) {
    rt::xjso(j) = x[j - 1];
    rt::wtso(j) = w[j - 1];
    rt::sfres_trana(j, 0)(1, 1) = 0.5 + 0.1 * j;
  }
  const BoundaryFluxes f = direct_beam_fluxes(mu0);
  EXPECT_NEAR(f.fb(1), 0.3 * rt::engglareo(3) / pi, 1e-15);
  // At the surface: 2 sum_j w_j |mu_j| K_j times the beam's irradiance
  // normal to it.
  double sum = 0.0;
  for (int j = 1; j <= 3; ++j) sum += w[j - 1] * std::fabs(x[j - 1]) * (0.5 + 0.1 * j);
  EXPECT_NEAR(rt::engglareo(1), 2.0 * sum * pi * std::exp(-rt::oitau / 0.6), 1e-12);
}

// ------------------------------------------------------ the whole phase

// Order-0 (1,1) component of the Rayleigh slots of the store between two
// directions: 1 + P2(u) P2(v) / 2.
double rayleigh_m0(double u, double v) {
  const double p2u = 1.5 * u * u - 0.5, p2v = 1.5 * v * v - 0.5;
  return 1.0 + 0.5 * p2u * p2v;
}

TEST_F(Grid, WholePhaseOverALambertianGround) {
  const double mu0 = -0.6;
  Column c;
  c.ftrunc = {0.1};
  c.albedo = 0.3;
  c.det().layer(0.4, 0.9).layer(0.3, 1.0).det().bottom();
  load(c, mu0);
  const BoundaryFluxes f = grid_setup(fixture->call);
  EXPECT_NEAR(f.fb(1), 0.3 * 0.6 * std::exp(-rt::totaltau / 0.6), 1e-15);
  EXPECT_LT(rt::totaltau, rt::totaltau_prsv);
  // The fields the orders run on exist on the grid of the column.
  EXPECT_EQ(rt::lspmna.extent(1), rt::nquada);
  EXPECT_EQ(rt::lspmna.extent(2), la());
  EXPECT_EQ(rt::lspmna.ubound(3), rt::maxmord);
  EXPECT_EQ(rt::srcfap.extent(2), rt::nalyr);
  EXPECT_EQ(rt::lspairad.extent(2), rt::ndtaua);
  EXPECT_EQ(rt::radatmp.extent(1), rt::nqdad2);
  EXPECT_EQ(rt::bt_planck.extent(1), rt::nalyr);
  // The components to the output cosines come when the mapping asks for
  // them, after the orders.
  EXPECT_FALSE(rt::pmax.allocated());
  vrt::user_phase_components(fixture->store, rt::nmuoutshfla, rt::nmuoutshflo);
  EXPECT_EQ(rt::pmax.extent(1), rt::nmuoutshfla);
  // The phase-matrix components were formed on these streams and from the
  // sun.
  for (int i = 1; i <= rt::nquada; ++i)
    for (int j = 1; j <= rt::nquada; ++j)
      EXPECT_NEAR(rt::pma(i, j, 1, 0)(1, 1), rayleigh_m0(rt::xja(i), rt::xja(j)), 1e-14);
  for (int j = 1; j <= rt::nquada; ++j)
    EXPECT_NEAR(rt::spma(j, 1, 0)(1, 1), rayleigh_m0(rt::xja(j), mu0), 1e-14);
  // A land column builds nothing below the ground.
  for (const auto* a : {&rt::xjo, &rt::xjso, &rt::xjad2}) EXPECT_FALSE(a->allocated()) << a->name();
  for (const auto* a : {&rt::frsnlar, &rt::frsnlwr}) EXPECT_FALSE(a->allocated()) << a->name();
  for (const auto* a : {&rt::dtaumuodw, &rt::radotmp}) EXPECT_FALSE(a->allocated()) << a->name();
  EXPECT_FALSE(rt::lspmno.allocated());
  EXPECT_FALSE(rt::pmo.allocated());
  EXPECT_FALSE(rt::srpma.allocated());
  EXPECT_FALSE(rt::spmo.allocated());
}

TEST_F(Grid, WholePhaseOverAFlatSea) {
  const double mu0 = -0.5;
  Column c = flat_sea(0.2);
  load(c, mu0);
  rt::fluorescence_source_flag = 1;
  const BoundaryFluxes f = grid_setup(fixture->call);
  EXPECT_NEAR(f.fb(1), 0.2 * rt::engglareo(3) / pi, 1e-15);
  EXPECT_GT(f.fb(1), 0.0);
  // One in-water solar direction, and the phase-matrix components from it
  // into every ocean stream.
  EXPECT_EQ(rt::nquadso, 1);
  EXPECT_EQ(rt::dml0so.extent(2), 1);
  // Where the ocean streams do not integrate the water's series, the sun's
  // light scattered into them carries a forward delta at the (at most two)
  // streams bracketing the refracted sun, so that it sums to the series'
  // own light, 1.
  int differ = 0;
  double light = 0.0;
  for (int i = 1; i <= rt::nquado; ++i) {
    light += 0.5 * rt::wto(i) * rt::spmo(1, i, 2, 0)(1, 1);
    if (std::fabs(rt::spmo(1, i, 2, 0)(1, 1) - rayleigh_m0(rt::xjo(i), rt::xjso(1))) > 1e-14) ++differ;
  }
  ASSERT_TRUE(rt::pmo_conserving.allocated());
  if (rt::pmo_conserving(2) != 0) {
    EXPECT_LE(differ, 2);
    EXPECT_NEAR(light, 1.0, 1e-12);
  } else {
    EXPECT_EQ(differ, 0);
  }
  for (int i = 1; i <= rt::nquado; ++i)
    EXPECT_NEAR(rt::pmo(i, 1, 2, 0)(1, 1), rayleigh_m0(rt::xjo(i), -1.0), 1e-14) << i;
  // The specularly reflected sun enters the atmosphere streams.
  for (int j = 1; j <= rt::nquada; ++j)
    EXPECT_NEAR(rt::srpma(j, 1, 0)(1, 1), rayleigh_m0(rt::xja(j), -mu0), 1e-14);
  EXPECT_FALSE(rt::pmox.allocated());
  vrt::user_phase_components(fixture->store, rt::nmuoutshfla, rt::nmuoutshflo);
  EXPECT_EQ(rt::pmox.extent(1), rt::nmuoutshflo);
  EXPECT_EQ(rt::lspmno.lbound(2), fo());
  EXPECT_EQ(rt::lspmno.ubound(2), rt::nttau);
  EXPECT_EQ(rt::srcfop.extent(2), rt::nolyr);
  EXPECT_EQ(rt::lspoirad.extent(2), rt::ndtauo);
  EXPECT_EQ(rt::radotmp.extent(1), rt::nqdod2);
  EXPECT_EQ(rt::lspmno_inelastic_sng.ubound(3), 2);
  EXPECT_EQ(rt::dtaumuodw.lbound(1), fo());
  EXPECT_TRUE(rt::frsnlar.allocated());
}

// The components exist for the slots the layers of each medium point to and
// for no other: the atmosphere's arrays hold its slots, the water's arrays
// the water's; a read of any other slot stops the run instead of giving a
// zero that was never computed.
TEST_F(Grid, ComponentsOnlyForTheSlotsOfEachMedium) {
  const double mu0 = -0.5;
  Column c;
  c.ftrunc = {0.0, 0.0, 0.0, 0.0};
  c.albedo = 0.1;
  c.det().layer(0.1, 1.0, 3).layer(0.2, 0.9, 1).layer(0.1, 1.0, 3).det().surface();
  c.det().layer(0.5, 0.9, 2).layer(0.3, 0.9, 2).det().bottom();
  load(c, mu0);
  grid_setup(fixture->call);
  vrt::user_phase_components(fixture->store, rt::nmuoutshfla, rt::nmuoutshflo);
  ASSERT_EQ(rt::flato, 1);
  const std::vector<int> air{1, 3}, water{2};
  for (const auto* a : {&rt::pma, &rt::pmax}) EXPECT_EQ(a->slots(), air) << a->name();
  for (const auto* a : {&rt::spma, &rt::srpma}) EXPECT_EQ(a->slots(), air) << a->name();
  for (const auto* a : {&rt::pmo, &rt::pmox, &rt::spmo}) EXPECT_EQ(a->slots(), water) << a->name();
  // The index ranges are those of the whole store.
  EXPECT_EQ(rt::pma.lbound(3), 1);
  EXPECT_EQ(rt::pma.ubound(3), 4);
  EXPECT_EQ(rt::spmo.extent(3), 4);
  // The stored slots hold their components: the Rayleigh m = 0 element.
  for (int k : air)
    for (int j = 1; j <= rt::nquada; ++j)
      EXPECT_NEAR(rt::spma(j, k, 0)(1, 1), rayleigh_m0(rt::xja(j), mu0), 1e-14) << k << " " << j;
  for (int i = 1; i <= rt::nquado; ++i)
    EXPECT_NEAR(rt::spmo(1, i, 2, 0)(1, 1), rayleigh_m0(rt::xjo(i), rt::xjso(1)), 1e-14) << i;
  EXPECT_FATAL(rt::pma(1, 1, 2, 0),
               "Slot 2 of array 'pma' is used but was not computed (no layer of its medium points to it)");
  EXPECT_FATAL(rt::spma(1, 4, 0),
               "Slot 4 of array 'spma' is used but was not computed (no layer of its medium points to it)");
  EXPECT_FATAL(rt::pmo(1, 1, 1, 0),
               "Slot 1 of array 'pmo' is used but was not computed (no layer of its medium points to it)");
  EXPECT_FATAL(rt::spmo(1, 1, 3, 0),
               "Slot 3 of array 'spmo' is used but was not computed (no layer of its medium points to it)");
}

// A rough sea over water builds the paired cosines, the four interface
// families, the direct-beam matrices and the spread in-water sun, and no
// flat-sea Fresnel arrays. The direct beam reflected at the surface reaches
// the detector at the bottom of the atmosphere.
TEST_F(Grid, RoughSeaBuildsItsInterfaceMatrices) {
  Column c;
  c.det().layer(0.1, 1.0).det().surface().layer(0.2, 1.0).det().bottom();
  c.wind = 5.0;
  load(c);
  const BoundaryFluxes f = grid_setup(fixture->call);
  EXPECT_EQ(rt::xjat.extent(1), rt::nqdad2);
  EXPECT_EQ(rt::xjat.extent(2), rt::nqdod2);
  EXPECT_EQ(rt::xjot.lbound(1), rt::nqdod2 + 1);
  EXPECT_EQ(rt::xjot.lbound(2), rt::nqdad2 + 1);
  for (auto* a : {&rt::fres_refla, &rt::fres_trana, &rt::fres_reflo, &rt::fres_trano})
    EXPECT_TRUE(a->allocated());
  EXPECT_EQ(rt::fres_refla.lbound(2), rt::nqdad2 + 1);
  EXPECT_GE(rt::fres_refla.ubound(3), rt::maxmord);
  EXPECT_TRUE(rt::sfres_refla.allocated());
  ASSERT_GT(rt::nquadso, 1);
  EXPECT_TRUE(rt::sfres_trana.allocated());
  EXPECT_TRUE(rt::spmo.allocated());
  EXPECT_TRUE(rt::sdml0.allocated());
  for (auto* a : {&rt::frsnlar, &rt::frsnlat, &rt::frsnlwr, &rt::frsnlwt})
    EXPECT_FALSE(a->allocated());
  // The reflected direct beam: positive, and below the Fresnel reflectance
  // of a flat sea at normal incidence plus a generous margin for the glint
  // at this sun (a few per cent of the incident flux at most).
  ASSERT_EQ(rt::ndtaua, 2);
  const double incident = rt::esun[0] * std::exp(-rt::secant_thetal_prsv(rt::nalyr) * rt::oitau) * 0.6;
  EXPECT_GT(rt::engglarea(2), 0.0);
  EXPECT_LT(rt::engglarea(2), 0.1 * incident);
  EXPECT_GT(f.fb(1), -1e-300);
}

// Every BRDF ground builds its stream and solar reflection matrices, and no
// Fresnel arrays. At the ground the reflected direct beam of an isotropic
// Ross-Li ground is its albedo times the incident flux (the half-range
// Gauss sum of mu times the weight is 1/2 exactly); the other laws reflect a
// positive part of it.
TEST_F(Grid, BrdfGroundsBuildTheirReflectionMatrices) {
  test::TempDir dir;
  test::write_snow_set(dir.path());
  for (const int code : {rowcode::pbrdf_bottom, rowcode::snow_bottom, rowcode::rossli_bottom}) {
    SCOPED_TRACE(code);
    Column c;
    c.albedo = 0.3;
    c.det().layer(0.4, 0.9).det().bottom(code);
    load(c);
    snowbrdf::snow_brdf_path = dir.path();
    grid_setup(fixture->call);
    ASSERT_TRUE(rt::fres_refla.allocated());
    EXPECT_EQ(rt::fres_refla.extent(1), rt::nqdad2);
    EXPECT_EQ(rt::fres_refla.lbound(2), rt::nqdad2 + 1);
    EXPECT_EQ(rt::fres_refla.ubound(2), rt::nquada);
    EXPECT_TRUE(rt::sfres_refla.allocated());
    EXPECT_TRUE(rt::sdml0.allocated());
    EXPECT_FALSE(rt::frsnlar.allocated());
    EXPECT_FALSE(rt::fres_trana.allocated());
    ASSERT_EQ(rt::ndtaua, 2);
    EXPECT_NEAR(rt::taudeta(2), rt::totaltau, 1e-15);
    const double incident =
        rt::esun[0] * std::exp(-rt::secant_thetal_prsv(rt::nalyr) * rt::totaltau) * 0.6;
    if (code == rowcode::rossli_bottom) {
      EXPECT_NEAR(rt::engglarea(2), 0.3 * incident, 1e-13 * incident);
    }
    EXPECT_GT(rt::engglarea(2), 0.0);
    EXPECT_LT(rt::engglarea(2), incident);
    if (code == rowcode::snow_bottom) {
      EXPECT_TRUE(snowbrdf::snow_tables_read(dir.path()));
    }
  }
}

TEST_F(Grid, SnowGroundWithoutDataDirectoryStops) {
  Column c;
  c.albedo = 0.8;
  c.det().layer(0.4, 0.9).det().bottom(rowcode::snow_bottom);
  load(c);
  snowbrdf::snow_brdf_path.clear();
  EXPECT_FATAL(grid_setup(fixture->call),
               "ERROR: SNOW BRDF DATA DIRECTORY IS NOT SET (EXPECTED "
               "<AUX>/SnowBRDF_Data/brdfPaperMaterial)");
  EXPECT_FALSE(rt::fres_refla.allocated());
}

// -------------------------------------------------- surface services

TEST_F(Grid, FlatSeaHasOneInWaterSolarDirection) {
  const double mu0 = -std::cos(pi / 6.0);
  load(flat_sea(0.1));
  streams_setup();
  xjsoallo(mu0, fixture->store.nummie);
  EXPECT_EQ(rt::nquadso, 1);
  EXPECT_NEAR(rt::xjso(1), -std::sqrt(1.0 - std::pow(0.5 / 1.34, 2)), 1e-15);
  EXPECT_EQ(rt::wtso(1), 1.0);
  EXPECT_EQ(rt::spmo.extent(1), 1);
  EXPECT_EQ(rt::spmo.extent(2), rt::nquado);
  EXPECT_EQ(rt::spmo.extent(3), fixture->store.nummie);
  EXPECT_EQ(rt::spmo.lbound(4), 0);
  EXPECT_EQ(rt::spmo.ubound(4), rt::maxmord);
  // The direct beam's Fresnel transmission in every Fourier order.
  Matrix44 t0;
  frsnl_t2(1.34, 0.0, pi / 6.0, t0);
  ASSERT_EQ(rt::sfres_trana.ubound(2), rt::maxmord);
  for (int m = 0; m <= rt::maxmord; ++m)
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c) EXPECT_NEAR(rt::sfres_trana(1, m)(r, c), t0(r, c), 1e-15);
  EXPECT_FATAL(xjsoallo(mu0, fixture->store.nummie),
               "Attempting to allocate already allocated variable 'xjso'");
}

// On a rough sea the refracted beam spreads over the solver's count of
// in-water directions, between the most downward one that a facet reaches
// and the horizon.
TEST_F(Grid, RoughSeaInWaterDirectionsSpreadTheBeam) {
  Column c = flat_sea(0.1);
  c.wind = 5.0;
  load(c);
  streams_setup();
  const int n = rt::nquadso;
  ASSERT_GT(n, 1);
  xjsoallo(-0.5, fixture->store.nummie);
  EXPECT_EQ(rt::nquadso, n);
  double width = 0.0;
  for (int k = 1; k <= n; ++k) width += rt::wtso(k);
  EXPECT_GT(width, std::sqrt(1.0 - std::pow(std::sin(std::acos(0.5)) / rt::nwre, 2)));
  EXPECT_LE(width, 1.0 + 1e-14);
  EXPECT_EQ(rt::spmo.extent(1), n);
  EXPECT_FALSE(rt::sfres_trana.allocated());
}

}  // namespace
