// The user-angle stage of the output mapping, on states built by the real
// scene set-up, grid set-up and order loops: along the solver's own streams
// the mapped field of orders two and higher approaches the solver's field as
// the sub-layers are thinned, and an isotropic field gives the closed-form
// radiance of a source constant in each layer, with the Lambertian ground
// term at the layer boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "solver/order_driver.hpp"
#include "single_scattering/radout_mapping.hpp"
#include "record_tables.hpp"
#include "state/gsf_tables.hpp"
#include "state/rtutility.hpp"
#include "solver/source_integration.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "solver/boundary_coupling.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "surface/rough_sea.hpp"
#include "rough_sea_facets.hpp"

namespace rt = rtutility;
using vrt::Array4;
using vrt::BoundaryFluxes;
using vrt::test::RecordTableBuilder;
using vrt::test::SolverCallFixture;

namespace {

RecordTableBuilder three_layers(double albedo) {
  return RecordTableBuilder()
      .detector()
      .layer(1, 0.1, 1.0, 0.55, 20, 0, 50)
      .layer(1, 0.3, 0.8, 0.55, 20, 0, 10)
      .layer(1, 0.2, 0.9, 0.55, 20, 0, 2)
      .detector()
      .lambertian(albedo);
}

// Scene and grid set-up of a call; the fixture must outlive the use of the
// state. Returns the direct-beam boundary fluxes.
BoundaryFluxes set_up(SolverCallFixture& fx, double deltataua, int ncol,
                      const std::vector<double>& mu_out) {
  fx.call.nquada = 8;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -0.6;
  fx.call.ncol = ncol;
  fx.call.deltataua = deltataua;
  fx.mu_out = mu_out;
  const vrt::SolverCall& call = fx.args();
  vrt::scene_setup(call);
  vrt::sourcefunc_integration_reset();
  const BoundaryFluxes f = vrt::grid_setup(call);
  // The components to the output cosines, as the mapping forms them.
  vrt::user_phase_components(fx.store, rt::nmuoutshfla, rt::nmuoutshflo);
  return f;
}

// The solver's streams of the grid above (both hemispheres, the vertical ones
// included).
std::vector<double> solver_streams() {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(three_layers(0.0), 1, 16);
  set_up(fx, 0.05, 3, fx.mu_out);
  std::vector<double> s;
  for (int j = 1; j <= rt::nquada; ++j) s.push_back(rt::xja(j));
  vrt::test::reset_solver_state();
  return s;
}

// Largest difference, relative to the largest intensity, between the mapped
// field at output cosines equal to the streams and the solver's field of
// orders two and higher, over all levels, Fourier orders and components.
double mapped_vs_solver(double deltataua, const std::vector<double>& streams) {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(three_layers(0.0), 1, 16);
  BoundaryFluxes f = set_up(fx, deltataua, 30, streams);
  // The first order keeps its direct part where the array exists; the
  // mapping path itself does not read it.
  const int la = rt::alyr(rt::nalyr).last_level;
  if (!rt::lspmna_sng.allocated())
    rt::lspmna_sng.allocate(vrt::Dim(rt::nquada), vrt::Dim(la), vrt::Dim(0, rt::maxmord));
  const BoundaryFluxes saved = vrt::order_driver(fx.store, fx.call.mu0, f);
  Array4 el, ed, eu;
  vrt::irrad_update(saved.fb, saved.fd, saved.fu, el, ed, eu);
  vrt::mapping_user_angle_fields(el, ed, eu, rt::nmuoutshfla, rt::muoutshfla.data(),
                                 rt::nmuoutshflo, rt::muoutshflo.data());
  double worst = 0.0, scale = 0.0;
  int matched = 0;
  for (int i = 1; i <= rt::nmuoutshfla; ++i) {
    int j = 0;
    for (int s = 1; s <= rt::nquada; ++s)
      if (std::fabs(rt::xja(s) - rt::muoutshfla(i)) < 1e-12) j = s;
    if (j == 0) continue;
    ++matched;
    for (int m = 0; m <= rt::maxmord; ++m)
      for (int l = 1; l <= la; ++l) {
        const Array4 solver = rt::lspa(j, l, m) - rt::lspmna_sng(j, l, m);
        scale = std::max(scale, std::fabs(solver.I()));
        for (int k = 0; k < 4; ++k)
          worst = std::max(worst, std::fabs(vrt::lspa_out(i, l, m).s[k] - solver.s[k]));
      }
  }
  EXPECT_EQ(matched, rt::nquada);
  EXPECT_GT(scale, 1e-4);
  vrt::release_mapping_work_fields();
  vrt::test::reset_solver_state();
  return worst / scale;
}

}  // namespace

TEST(RadoutMapping, AtTheStreamsApproachesTheSolverFieldAsSublayersThin) {
  const std::vector<double> streams = solver_streams();
  ASSERT_EQ(streams.size(), 10u);
  // Both integrations are of second order in the sub-layer thickness.
  const double e1 = mapped_vs_solver(0.05, streams);
  const double e2 = mapped_vs_solver(0.025, streams);
  const double e3 = mapped_vs_solver(0.0125, streams);
  EXPECT_LT(e2, 0.35 * e1) << e1 << " " << e2;
  EXPECT_LT(e3, 0.35 * e2) << e2 << " " << e3;
  EXPECT_LT(e3, 1e-4);
}

TEST(RadoutMapping, IsotropicFieldGivesConstantSourceClosedFormAndGroundTerm) {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(three_layers(0.2), 1, 16);
  set_up(fx, 0.05, 3, {-1.0, -0.7, -0.3, -0.05, 0.05, 0.3, 0.7, 1.0});
  ASSERT_NE(rt::rad_map, 0);
  ASSERT_NE(rt::deta, 0);
  ASSERT_NE(rt::lamb, 0);
  const double l0 = 0.37;
  for (int m = 0; m <= rt::maxmord; ++m)
    for (int l = 1; l <= rt::alyr(rt::nalyr).last_level; ++l)
      for (int j = 1; j <= rt::nquada; ++j)
        rt::lspa(j, l, m) = m == 0 ? Array4{{l0, 0.0, 0.0, 0.0}} : Array4{};
  const Array4 el{{0.3, 0.0, 0.0, 0.0}};
  vrt::mapping_user_angle_fields(el, Array4{}, Array4{}, rt::nmuoutshfla, rt::muoutshfla.data(),
                                 rt::nmuoutshflo, rt::muoutshflo.data());

  const int la = rt::alyr(rt::nalyr).last_level;
  std::vector<int> boundaries{rt::alyr(1).first_level};
  for (int n = 1; n < rt::nalyr; ++n) boundaries.push_back(rt::alyr(n).last_level + 1);
  boundaries.push_back(la);
  ASSERT_EQ(rt::nmuoutshfla, 8);
  for (int i = 1; i <= rt::nmuoutshfla; ++i) {
    const double mu = rt::muoutshfla(i), amu = std::fabs(mu);
    for (int l = 1; l <= la; ++l) {
      const double t = rt::tau(l);
      double expect = 0.0;
      for (int n = 1; n <= rt::nalyr; ++n) {
        const double top = rt::tau(rt::alyr(n).first_level);
        const double bot = rt::tau(n < rt::nalyr ? rt::alyr(n).last_level + 1 : la);
        const double j = rt::alyr(n).ssa * l0;
        if (mu < 0 && top < t)
          expect += j * (std::exp(-std::max(0.0, t - bot) / amu) - std::exp(-(t - top) / amu));
        if (mu > 0 && bot > t)
          expect += j * (std::exp(-std::max(0.0, top - t) / mu) - std::exp(-(bot - t) / mu));
      }
      const bool boundary = std::find(boundaries.begin(), boundaries.end(), l) != boundaries.end();
      if (mu > 0 && boundary) expect += el.I() * std::exp(-(rt::totaltau - t) / mu);
      const Array4& got = vrt::lspa_out(i, l, 0);
      EXPECT_NEAR(got.I(), expect, 1e-12) << "mu " << mu << " level " << l;
      EXPECT_NEAR(got.Q(), 0.0, 1e-13);
      EXPECT_NEAR(got.U(), 0.0, 1e-13);
      EXPECT_NEAR(got.V(), 0.0, 1e-13);
      for (int m = 1; m <= rt::maxmord; ++m) EXPECT_EQ(vrt::lspa_out(i, l, m).I(), 0.0);
    }
  }
  // A constant source is fitted with the rate 0 along every direction.
  for (int l = 1; l <= la; ++l) {
    EXPECT_NEAR(rt::coefaldw(l), 0.0, 1e-6);
    EXPECT_NEAR(rt::coefalup(l), 0.0, 1e-6);
  }
  EXPECT_FALSE(vrt::lspo_out.allocated());
  vrt::release_mapping_work_fields();
  vrt::test::reset_solver_state();
}

// ---------------------------------------------------------------------------
// Whole solver calls through both output paths. At view cosines equal to the
// solver's own streams the low-order path (the summed field less its first
// order, synthesised in azimuth at the streams, plus the exact single
// scattering) interpolates nothing, so the two paths differ only in how the
// orders two and higher are integrated along the direction: by the solver
// per order on its streams, or by the mapping on the summed field, each with
// its own fitted source rates. The difference must shrink as the sub-layers
// are thinned; a fault in a surface term, a specular stage, a mirror index
// or a refraction factor leaves a difference that does not.

namespace {

RecordTableBuilder one_layer_over(const RecordTableBuilder& bottom) {
  RecordTableBuilder b;
  b.detector().layer(1, 0.2, 1.0, 0.55, 15.0, 0.0, 20.0).detector().layer(2, 0.3, 0.9, 0.55, 15.0, 0.0, 5.0).detector();
  for (const auto& r : bottom.rows) b.row(r);
  return b;
}

RecordTableBuilder flat_sea() {
  RecordTableBuilder b = vrt::test::ocean_table();
  b.set(b.find(-100.0), 2, 0.0);
  return b;
}

using PathRun = vrt::test::CallResults;

constexpr int path_streams = 8;

PathRun run_path(const RecordTableBuilder& table, bool mapped, double deltataua,
                 const std::vector<double>& mu_out, double mu0 = -0.6, bool spherical = false,
                 int streams = path_streams) {
  vrt::test::reset_solver_state();
  rt::spherical_shell_singlescattering_correction = spherical ? 1 : 0;
  SolverCallFixture fx(table, 8, 2);
  fx.call.ncol = 80;
  fx.call.nquada = streams;
  fx.call.nquado = streams;
  fx.call.deltataua = deltataua;
  fx.call.deltatauo = 4.0 * deltataua;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = mu0;
  fx.mu_out = mu_out;
  fx.phi_out = {0.0, 1.0, 2.5, 3.141592653589793};
  rt::rad_map = mapped ? 1 : 0;
  rt::geosr = 0;
  vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  PathRun r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
  vrt::test::reset_solver_state();
  return r;
}

// The solver's streams (both hemispheres, the vertical ones included) in the
// air (water = false) or in the water of the table.
std::vector<double> streams_of(const RecordTableBuilder& table, bool water) {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(table, 8, 2);
  fx.call.nquada = path_streams;
  fx.call.nquado = path_streams;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -0.6;
  fx.call.ncol = 3;
  const vrt::SolverCall& call = fx.args();
  vrt::scene_setup(call);
  vrt::sourcefunc_integration_reset();
  vrt::grid_setup(call);
  vrt::user_phase_components(fx.store, rt::nmuoutshfla, rt::nmuoutshflo);
  std::vector<double> s;
  if (water) {
    for (int j = 1; j <= rt::nquado; ++j) s.push_back(rt::xjo(j));
  } else {
    for (int j = 1; j <= rt::nquada; ++j) s.push_back(rt::xja(j));
  }
  vrt::test::release_scene_arrays();
  vrt::test::reset_solver_state();
  return s;
}

// Largest difference of the two paths over the detector rows first..last
// (the air rows at the air streams, the water rows at the water streams),
// relative to the largest intensity there.
double path_difference(const RecordTableBuilder& table, double deltataua, bool water, int first,
                       int last) {
  const std::vector<double> mu = streams_of(table, water);
  const PathRun a = run_path(table, true, deltataua, mu);
  const PathRun b = run_path(table, false, deltataua, mu);
  double worst = 0.0, scale = 0.0;
  for (int r = first; r <= last; ++r)
    for (int i = 1; i <= a.nmu; ++i)
      for (int k = 1; k <= a.nphi; ++k) {
        scale = std::max(scale, std::fabs(b.st(r, i, k, 1)));
        for (int s = 1; s <= 4; ++s)
          worst = std::max(worst, std::fabs(a.st(r, i, k, s) - b.st(r, i, k, s)));
      }
  EXPECT_GT(scale, 0.01);
  return worst / scale;
}

}  // namespace

// Both paths integrate with second-order accuracy in the sub-layer
// thickness, so halving it must cut their difference about fourfold.
TEST(MappedOutput, AtTheStreamsBothOutputPathsAgreeAsSublayersThin) {
  // Below a rough sea the solver transmits and reflects each order on its
  // own, interpolating it onto the refraction sub-grids, while the mapping
  // does so once for the sum of the orders; the interpolation is not linear
  // in the data, so the two differ there by a part that does not shrink
  // with the sub-layers (6.4e-6 of the largest intensity here). Above it,
  // the mapping carries into the air the upwelling light with the exact
  // single scattering of the refracted beam in place of the solver's first
  // order of truncated phase matrices (order 2 here), which the low-order
  // path keeps: a part of 2.3e-6 that does not shrink either. And the
  // mapping reflects and transmits the first order of the sky into the
  // views on its fine rules, where the solver weighs it on its streams
  // alone: 8 streams sample the reflection lobe of the 5 m/s sea coarsely,
  // a part of 2.5e-3 above the surface and 7.4e-5 below it.
  struct Case {
    const char* name;
    RecordTableBuilder table;
    bool water;
    int first, last;
    double floor;  // the part of the difference that does not shrink
  };
  const std::vector<Case> cases{
      {"black ground", one_layer_over(RecordTableBuilder().lambertian(0.0)), false, 1, 3, 0.0},
      {"Lambertian ground", one_layer_over(RecordTableBuilder().lambertian(0.3)), false, 1, 3, 0.0},
      {"Ross-Li ground", one_layer_over(RecordTableBuilder().rossli(0.2, 0.05, 0.02, 0.0)), false,
       1, 3, 0.0},
      {"land polarised BRDF", one_layer_over(RecordTableBuilder().pbrdf(0.1, 0.6, 0.2, 0.3)), false,
       1, 3, 0.0},
      {"flat sea, air rows", flat_sea(), false, 1, 3, 0.0},
      {"flat sea, water row", flat_sea(), true, 4, 4, 0.0},
      {"rough sea, air rows", vrt::test::ocean_table(), false, 1, 3, 3e-3},
      {"rough sea, water row", vrt::test::ocean_table(), true, 4, 4, 1e-4},
  };
  for (const Case& c : cases) {
    const double e1 = path_difference(c.table, 0.01, c.water, c.first, c.last);
    const double e2 = path_difference(c.table, 0.005, c.water, c.first, c.last);
    if (c.floor == 0.0) {
      EXPECT_LT(e2, 0.35 * e1) << c.name << ": " << e1 << " " << e2;
      EXPECT_LT(e2, 5e-6) << c.name;
    } else {
      EXPECT_LT(e1, c.floor) << c.name;
      EXPECT_LT(e2, c.floor) << c.name;
    }
  }
}

// A ground with a specular part: the solver couples only its Lambertian
// part on the streams, and the mapping adds the specular reflection of the
// sky light after synthesis, (1 - flam) R(theta) S into the mirror
// direction at the same azimuth, attenuated from the ground to each
// detector; S is the sky radiance on the ground, which the detector at the
// ground reports in the down-going directions. So the mapped radiances
// exceed those of the low-order path (which has no such term) by exactly
// that, and by nothing in the down-going directions.
TEST(MappedOutput, SpecularPartOfTheGroundReflectsTheSkyIntoTheMirrorDirection) {
  const double flam = 0.8, nground = 1.5;
  const RecordTableBuilder t = one_layer_over(RecordTableBuilder().lambertian(0.3, flam, nground));
  const std::vector<double> mu = streams_of(t, false);
  const PathRun a = run_path(t, true, 0.005, mu);
  const PathRun b = run_path(t, false, 0.005, mu);
  const int n = a.nmu;
  const double depth[3] = {0.0, 0.2, 0.5};  // the detectors; the ground lies at 0.5
  double largest = 0.0;
  for (int r = 1; r <= 3; ++r)
    for (int i = 1; i <= n; ++i)
      for (int k = 1; k <= a.nphi; ++k) {
        Array4 got, want;
        for (int s = 1; s <= 4; ++s) got(s) = a.st(r, i, k, s) - b.st(r, i, k, s);
        if (mu[i - 1] > 0.0) {
          Array4 sky;
          for (int s = 1; s <= 4; ++s) sky(s) = a.st(3, n + 1 - i, k, s);
          vrt::Matrix44 rf;
          vrt::frsnl_r2(nground, 0.0, std::acos(mu[i - 1]), rf);
          want = (rf * sky) * ((1.0 - flam) * std::exp(-(0.5 - depth[r - 1]) / mu[i - 1]));
          largest = std::max(largest, want.I());
        }
        for (int s = 1; s <= 4; ++s)
          EXPECT_NEAR(got(s), want(s), 5e-6) << "row " << r << " mu " << mu[i - 1] << " k " << k;
      }
  EXPECT_GT(largest, 0.01);
}

// Two detectors at the ground level of a Ross-Li ground receive the sky
// light it reflects once each, as one detector there does.
TEST(MappedOutput, DetectorsSharingALevelReceiveTheGroundReflectionOnce) {
  const RecordTableBuilder bottom = RecordTableBuilder().rossli(0.2, 0.05, 0.02, 0.0);
  RecordTableBuilder two = one_layer_over(bottom);
  two.insert(two.find(-203.0), two.rows[two.find(-1000.0, 3)]);
  ASSERT_EQ(two.detector_count(), 4);
  const std::vector<double> mu{-0.8, -0.3, 0.3, 0.8};
  const PathRun one = run_path(one_layer_over(bottom), true, 0.01, mu);
  const PathRun both = run_path(two, true, 0.01, mu);
  for (int i = 1; i <= 4; ++i)
    for (int k = 1; k <= one.nphi; ++k)
      for (int s = 1; s <= 4; ++s) {
        EXPECT_EQ(both.st(1, i, k, s), one.st(1, i, k, s)) << i << " " << k << " " << s;
        EXPECT_EQ(both.st(3, i, k, s), one.st(3, i, k, s)) << i << " " << k << " " << s;
        EXPECT_EQ(both.st(4, i, k, s), one.st(3, i, k, s)) << i << " " << k << " " << s;
      }
}

// The spherical-shell option on a column of 50 thin layers: near the
// vertical the slant paths of a shell and of a plane layer differ by a part
// in 10^4 or less, and so do the radiances; towards the horizon the shell's
// shorter paths change them by per cents. Every value stays finite and
// non-negative.
TEST(MappedOutput, SphericalShellOptionActsOnlyAwayFromTheVertical) {
  RecordTableBuilder t;
  t.detector();
  for (int n = 0; n < 25; ++n) t.layer(1, 0.02, 1.0, 0.55, 15.0, 0.0, 26.0 - n);
  t.detector();
  for (int n = 0; n < 25; ++n) t.layer(2, 0.02, 0.9, 0.55, 15.0, 0.0, 1.0 - 0.04 * n);
  t.detector().lambertian(0.1);
  const std::vector<double> mu{-0.95, -0.05, 0.05, 0.95};
  {
    const PathRun pp = run_path(t, true, 0.01, mu, -0.95, false);
    const PathRun sp = run_path(t, true, 0.01, mu, -0.95, true);
    for (int r = 1; r <= 3; ++r)
      for (const int i : {1, 4})
        for (int k = 1; k <= pp.nphi; ++k) {
          if (pp.st(r, i, k, 1) == 0.0) continue;  // down-going at the top
          EXPECT_NEAR(sp.st(r, i, k, 1) / pp.st(r, i, k, 1), 1.0, 2e-4) << r << " " << i << " " << k;
        }
  }
  {
    const PathRun pp = run_path(t, true, 0.01, mu, -0.2, false);
    const PathRun sp = run_path(t, true, 0.01, mu, -0.2, true);
    EXPECT_LT(sp.st(1, 3, 1, 1), 0.9 * pp.st(1, 3, 1, 1));  // grazing view at the top
    EXPECT_GT(sp.st(2, 2, 1, 1), 1.1 * pp.st(2, 2, 1, 1));  // grazing view down at the sensor
    for (double v : sp.dstokes) EXPECT_TRUE(std::isfinite(v));
    for (int r = 1; r <= 3; ++r)
      for (int i = 1; i <= 4; ++i)
        for (int k = 1; k <= sp.nphi; ++k) EXPECT_GE(sp.st(r, i, k, 1), 0.0);
  }
}

// The merge of the mapped orders b with the single scattering s and, with
// the spherical-shell option, its spherical-shell intensity p.
TEST(MappedOutput, SingleScatteringMergeRule) {
  const Array4 b{{0.2, -0.02, 0.01, 0.001}};
  const Array4 s{{0.1, -0.03, 0.004, 0.0}};
  const Array4 sum = b + s;
  const double threshold = 9.999999974752427e-7;
  struct Case {
    const char* name;
    Array4 b, s;
    bool with_p;
    double p;
    bool rescaled;
  };
  const std::vector<Case> cases{
      {"option off", b, s, false, 0.0, false},
      {"p at the threshold", b, s, true, threshold, false},
      {"p above the threshold", b, s, true, 0.12, true},
      {"no plane-parallel single scattering", b, Array4{}, true, 0.12, false},
      {"plain sum zero", Array4{{0.1, 0, 0, 0}}, Array4{{-0.1, 0, 0, 0}}, true, 0.12, false},
  };
  for (const Case& c : cases) {
    Array4 got = c.b;
    Array4 p{{c.p, 5.0, 5.0, 5.0}};  // only the intensity of p may be used
    vrt::merge_single_scattering(got, c.s, c.with_p ? &p : nullptr);
    const Array4 plain = c.b + c.s;
    if (!c.rescaled) {
      for (int e = 1; e <= 4; ++e) EXPECT_EQ(got(e), plain(e)) << c.name << " " << e;
      continue;
    }
    const double f = c.p * (1.0 + c.b.I() / c.s.I());
    EXPECT_NEAR(got.I(), f, 1e-15) << c.name;
    // Degree and angle of polarisation of the plain sum.
    for (int e = 2; e <= 4; ++e) EXPECT_NEAR(got(e) / got.I(), sum(e) / sum.I(), 1e-15) << c.name;
  }
}

// Over a rough sea with whitecaps the foam reflects the fraction wclbdo of
// the irradiance falling on it and passes the rest on, on both sides: the
// up-going air directions receive fwc (wclbdo eD + (1 - wclbdo) eU), the
// down-going water directions fwc ((1 - wclbdo) eD + wclbdo eU), each
// attenuated from the surface to every layer boundary, at Fourier order 0
// and in I only; the two together carry fwc (eD + eU).
TEST(RadoutMapping, WhitecapTermsOnBothSidesOfTheSurface) {
  vrt::test::reset_solver_state();
  RecordTableBuilder table = vrt::test::ocean_table();
  table.set(table.find(-100.0), 2, 12.0);
  SolverCallFixture fx(table, 8, 16);
  set_up(fx, 0.05, 3, {-0.9, -0.4, 0.4, 0.9});
  ASSERT_EQ(rt::flato, 0);
  ASSERT_NE(rt::wcflg, 0);
  ASSERT_GT(rt::fwc, 0.01);
  ASSERT_GT(rt::wclbdo, 0.1);
  for (auto* f : {&rt::lspa, &rt::lspo}) f->fill(Array4{});
  const Array4 ed{{0.8, 0.1, 0.0, 0.0}}, eu{{0.05, 0.02, 0.0, 0.0}};
  vrt::mapping_user_angle_fields(Array4{}, ed, eu, rt::nmuoutshfla, rt::muoutshfla.data(),
                                 rt::nmuoutshflo, rt::muoutshflo.data());
  const double fwc = rt::fwc, w = rt::wclbdo;
  const double air = fwc * (w * ed.I() + (1 - w) * eu.I());
  const double water = fwc * ((1 - w) * ed.I() + w * eu.I());
  EXPECT_NEAR(air + water, fwc * (ed.I() + eu.I()), 1e-15);

  auto check = [](const vrt::FArray<Array4, 3>& out, int n, const vrt::FArray<double, 1>& mu,
                  const vrt::FArray<vrt::Pixel, 1>& lyr, int nlyr, bool up, double s) {
    std::vector<int> boundaries{lyr(1).first_level};
    for (int b = 1; b < nlyr; ++b) boundaries.push_back(lyr(b).last_level + 1);
    boundaries.push_back(lyr(nlyr).last_level);
    for (int i = 1; i <= n; ++i)
      for (int l = lyr(1).first_level; l <= lyr(nlyr).last_level; ++l) {
        const bool at_boundary = std::find(boundaries.begin(), boundaries.end(), l) != boundaries.end();
        const bool fed = at_boundary && (up ? mu(i) > 0 : mu(i) < 0);
        const double want = fed ? s * std::exp(-std::fabs(rt::tau(l) - rt::oitau) / std::fabs(mu(i))) : 0.0;
        EXPECT_NEAR(out(i, l, 0).I(), want, 1e-15) << "mu " << mu(i) << " level " << l;
        for (int e = 2; e <= 4; ++e) EXPECT_EQ(out(i, l, 0)(e), 0.0);
        for (int m = 1; m <= rt::maxmord; ++m) EXPECT_EQ(out(i, l, m).I(), 0.0);
      }
  };
  check(vrt::lspa_out, rt::nmuoutshfla, rt::muoutshfla, rt::alyr, rt::nalyr, true, air);
  ASSERT_TRUE(vrt::lspo_out.allocated());
  check(vrt::lspo_out, rt::nmuoutshflo, rt::muoutshflo, rt::olyr, rt::nolyr, false, water);
  vrt::release_mapping_work_fields();
  vrt::test::reset_solver_state();
}

// The source rates are fitted on the intensity at Fourier order 0 along
// each output direction; the arrays keep one value per level, so the higher
// orders of every direction of a hemisphere use the rates fitted for the
// last direction of that hemisphere in the list. Here direction i sees at
// order 0 the source ssa exp(-k_i tau) of its own stream, and at order 1 the
// source of the last direction of its hemisphere: the exponential-linear
// steps integrate a pure exponential exactly with its own rate, so both
// orders of every direction match the closed form, which they would not if
// order 1 kept each direction's own order-0 rate.
TEST(RadoutMapping, HigherOrdersUseTheRateOfTheLastDirectionOfEachHemisphere) {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(three_layers(0.0), 1, 16);
  set_up(fx, 0.05, 3, {-0.9, -0.3, 0.3, 0.9});
  ASSERT_EQ(rt::nmuoutshfla, 4);
  const int la = rt::alyr(rt::nalyr).last_level;
  const int stream_of[5] = {0, 2, 3, 4, 5};  // a weighted stream per direction
  const int last_of[5] = {0, 2, 2, 4, 4};    // last direction of each hemisphere
  auto rate = [](int j) { return 1.5 + 0.5 * j; };
  rt::pmax.fill(vrt::Matrix44{});
  for (int i = 1; i <= 4; ++i) {
    const int j0 = stream_of[i], j1 = stream_of[last_of[i]];
    rt::pmax(i, j0, 1, 0)(1, 1) = 2.0 / rt::wta(j0);
    rt::pmax(i, j1, 1, 1)(1, 1) = 2.0 / rt::wta(j1);
  }
  rt::lspa.fill(Array4{});
  for (int m = 0; m <= 1; ++m)
    for (int l = 1; l <= la; ++l)
      for (int j = 1; j <= rt::nquada; ++j)
        rt::lspa(j, l, m) = Array4{{std::exp(-rate(j) * rt::tau(l)), 0.0, 0.0, 0.0}};
  vrt::mapping_user_angle_fields(Array4{}, Array4{}, Array4{}, rt::nmuoutshfla,
                                 rt::muoutshfla.data(), rt::nmuoutshflo, rt::muoutshflo.data());

  // Radiance of the source ssa_n exp(-k t) in every layer, zero entering.
  auto closed = [&](double mu, double k, double t) {
    double sum = 0.0;
    for (int n = 1; n <= rt::nalyr; ++n) {
      const double c = rt::alyr(n).ssa;
      const double ta = rt::tau(rt::alyr(n).first_level);
      const double tb = rt::tau(n < rt::nalyr ? rt::alyr(n).last_level + 1 : la);
      if (mu < 0.0 && ta < t) {
        const double u = -mu, e = std::min(tb, t);
        sum += c / (1.0 - k * u) * std::exp(-t / u) *
               (std::exp(e * (1.0 / u - k)) - std::exp(ta * (1.0 / u - k)));
      }
      if (mu > 0.0 && tb > t) {
        const double b = std::max(ta, t);
        sum += c / (1.0 + k * mu) * std::exp(t / mu) *
               (std::exp(-b * (k + 1.0 / mu)) - std::exp(-tb * (k + 1.0 / mu)));
      }
    }
    return sum;
  };
  double largest = 0.0;
  for (int i = 1; i <= 4; ++i) {
    const double mu = rt::muoutshfla(i);
    for (int l = 1; l <= la; ++l)
      for (int m = 0; m <= 1; ++m) {
        const double k = rate(m == 0 ? stream_of[i] : stream_of[last_of[i]]);
        const double want = closed(mu, k, rt::tau(l));
        largest = std::max(largest, want);
        EXPECT_NEAR(vrt::lspa_out(i, l, m).I(), want, 1e-7 * want + 1e-15)
            << "mu " << mu << " level " << l << " m " << m;
      }
  }
  EXPECT_GT(largest, 0.1);
  vrt::release_mapping_work_fields();
  vrt::test::reset_solver_state();
}

// A Ross-Li bottom with its isotropic weight only and no polarised term is a
// Lambertian reflector of that albedo: a whole solver call over it (BRDF
// coupling on the streams, the ground's diffuse light mapped into the view
// directions, its direct-beam term) gives the radiances of the Lambertian
// ground. The views are the solver's streams. The once scattered light of
// the reflected beam is integrated along each view over both grounds, but
// on different rules of reflected directions: the Lambertian's on the
// streams' four up-going cosines, the BRDF's on its node rule of 24
// cosines; near the horizon the two differ by up to 1.4e-4 (4e-4 of I).
TEST(MappedOutput, IsotropicRossLiGroundGivesTheLambertianRadiances) {
  const RecordTableBuilder lambertian = one_layer_over(RecordTableBuilder().lambertian(0.3));
  const std::vector<double> mu = streams_of(lambertian, false);
  const PathRun lambert = run_path(lambertian, true, 0.01, mu);
  const PathRun rossli =
      run_path(one_layer_over(RecordTableBuilder().rossli(0.3, 0.0, 0.0, 0.0)), true, 0.01, mu);
  double largest = 0.0;
  for (int r = 1; r <= lambert.ndet; ++r)
    for (int i = 1; i <= lambert.nmu; ++i)
      for (int k = 1; k <= lambert.nphi; ++k)
        for (int s = 1; s <= 4; ++s) {
          largest = std::max(largest, std::fabs(lambert.st(r, i, k, s)));
          EXPECT_NEAR(rossli.st(r, i, k, s), lambert.st(r, i, k, s), 2e-4)
              << "row " << r << " mu " << mu[i - 1] << " k " << k << " s " << s;
        }
  EXPECT_GT(largest, 0.1);
}

// The terms that a rough sea sends into the water at the output cosines,
// evaluated at cosines equal to the water streams, are the coupling's own
// transmission of the sky light and reflection of the upwelling water light
// on the streams, stream by stream, order by order and component by
// component: the mapping forms its matrices at the output cosines with the
// code that forms the coupling's at the streams. (The mapping replaces the
// solver's first order in the upwelling light by the exact single
// scattering of the refracted beam, and in the sky light the streams'
// first order by the exact one; with the beam and both first orders
// cleared, both read the same field.)
TEST(MappedOutput, RoughSeaTermsInTheWaterAreTheCouplingsAtTheStreams) {
  const RecordTableBuilder table = vrt::test::ocean_table();
  const std::vector<double> water_streams = streams_of(table, true);
  for (const bool from_above : {true, false}) {
    SCOPED_TRACE(from_above ? "transmission of the sky light" : "reflection from below");
    vrt::test::reset_solver_state();
    SolverCallFixture fx(table, 8, 2);
    fx.call.ncol = 30;
    fx.call.nquada = path_streams;
    fx.call.nquado = path_streams;
    fx.call.maxlord = 2;
    fx.call.maxmord = 2;
    fx.call.mu0 = -0.6;
    fx.call.wcflg = 0;
    fx.mu_out = water_streams;
    const vrt::SolverCall& call = fx.args();
    vrt::scene_setup(call);
    vrt::sourcefunc_integration_reset();
    BoundaryFluxes f = vrt::grid_setup(call);
    vrt::user_phase_components(fx.store, rt::nmuoutshfla, rt::nmuoutshflo);
    vrt::order_driver(fx.store, call.mu0, f);
    ASSERT_EQ(rt::flato, 0);
    const int fo = rt::olyr(1).first_level, la = rt::alyr(rt::nalyr).last_level;
    // One field meets the surface: the summed sky light from above, or the
    // summed upwelling water light from below.
    rt::lspmna.fill(Array4{});
    rt::lspmno.fill(Array4{});
    for (int m = 0; m <= rt::maxmord; ++m) {
      if (from_above) {
        for (int j = 1; j <= rt::nqdad2; ++j) rt::lspmna(j, la, m) = rt::lspa(j, la, m);
      } else {
        for (int j = rt::nqdod2 + 1; j <= rt::nquado; ++j) rt::lspmno(j, fo, m) = rt::lspo(j, fo, m);
      }
    }
    rt::lspa_sng_bottom.fill(Array4{});
    if (from_above) {
      rt::lspo.fill(Array4{});
    } else {
      rt::lspa.fill(Array4{});
      for (int m = 0; m <= rt::maxmord; ++m)
        for (int l = fo; l <= rt::nttau; ++l)
          for (int j = 1; j <= rt::nqdod2; ++j) rt::lspo(j, l, m) = Array4{};
    }
    for (int m = 0; m <= rt::maxmord; ++m) vrt::boundary_coupling(m, Array4{}, Array4{}, Array4{});
    vrt::mapping_user_angle_fields(Array4{}, Array4{}, Array4{}, rt::nmuoutshfla,
                                   rt::muoutshfla.data(), rt::nmuoutshflo, rt::muoutshflo.data());
    vrt::lspo_out.fill(Array4{});
    rt::lspmno_sng.fill(Array4{});
    const double sun = rt::esun[0];
    rt::esun[0] = 0.0;
    vrt::mapping_surface_terms(fx.store, call.mu0, rt::nmuoutshfla, rt::muoutshfla.data(),
                               rt::nmuoutshflo, rt::muoutshflo.data(), 3);
    rt::esun[0] = sun;
    int compared = 0;
    double largest = 0.0;
    for (int i = 1; i <= rt::nmuoutshflo; ++i)
      for (int q = 1; q <= rt::nqdod2; ++q) {
        if (rt::xjo(q) != rt::muoutshflo(i)) continue;
        ++compared;
        for (int m = 0; m <= rt::maxmord; ++m)
          for (int e = 1; e <= 4; ++e) {
            const double want = rt::lspmno(q, fo, m)(e);
            largest = std::max(largest, std::fabs(want));
            EXPECT_NEAR(vrt::lspo_out(i, fo, m)(e), want, 1e-13) << "stream " << q << " m " << m;
          }
      }
    EXPECT_EQ(compared, rt::nqdod2);
    EXPECT_GT(largest, 1e-3);
    vrt::release_mapping_work_fields();
    vrt::test::reset_solver_state();
  }
}

namespace {

// (1/pi) times the integral of element (1,1) of the kernel from every
// incident direction of one hemisphere (up: cosines in (0, 1), else (-1, 0))
// into the direction (mu_out, 0), by composite Gauss rules in the incident
// zenith angle (quarter-degree panels) and azimuth, on the incident angles
// where the kernel in the plane of incidence reaches 1e-13 of its largest
// value and, at each, on the azimuths up to the first half degree where it
// has fallen below 1e-13 of its value at azimuth 0 (the kernels are even in azimuth and fall off from it).
template <class Kernel>
double kernel_integral(const Kernel& kernel, double mu_out, bool up) {
  constexpr double pi = 3.141592653589793;
  std::vector<double> th, wth;
  vrt::test::composite_gauss(0.0, 0.5 * pi, 360, 4, th, wth);
  std::vector<double> in_plane(th.size());
  double top = 0.0;
  for (std::size_t i = 0; i < th.size(); ++i) {
    const double mu = up ? std::cos(th[i]) : -std::cos(th[i]);
    vrt::Matrix44 k;
    kernel(mu, mu_out, 0.0, k);
    in_plane[i] = k(1, 1);
    top = std::max(top, in_plane[i]);
  }
  double sum = 0.0;
  std::vector<double> ph, wph;
  for (std::size_t i = 0; i < th.size(); ++i) {
    if (!(in_plane[i] > 1e-13 * top)) continue;
    const double mu = up ? std::cos(th[i]) : -std::cos(th[i]);
    double edge = pi;
    for (int k = 1; k <= 360; ++k) {
      vrt::Matrix44 m;
      kernel(mu, mu_out, pi * k / 360.0, m);
      if (m(1, 1) < 1e-13 * in_plane[i]) {
        edge = pi * k / 360.0;
        break;
      }
    }
    vrt::test::composite_gauss(0.0, edge, 40, 4, ph, wph);
    double inner = 0.0;
    for (std::size_t j = 0; j < ph.size(); ++j) {
      vrt::Matrix44 m;
      kernel(mu, mu_out, ph[j], m);
      inner += wph[j] * m(1, 1);
    }
    sum += wth[i] * std::sin(th[i]) * 2.0 * inner;
  }
  return sum / pi;
}

}  // namespace

namespace {

// The mapping's surface terms alone over the sea of `table` at `streams`
// atmosphere and ocean streams (sun cosine -0.6, no whitecaps) for the view
// cosines `views`: an isotropic radiance `sky` in the down-going air streams
// just above the surface and `water` in the up-going water streams just
// below it, at Fourier order 0, everything else (the fields of the orders,
// the single scattering, the direct beam) zero. The terms are left in
// vrt::lspa_out and vrt::lspo_out for the caller, which releases them.
void surface_terms_of_isotropic_light(const RecordTableBuilder& table, int streams,
                                      const std::vector<double>& views, double sky,
                                      double water) {
  vrt::test::reset_solver_state();
  SolverCallFixture fx(table, 8, 2);
  fx.call.ncol = 3;
  fx.call.nquada = streams;
  fx.call.nquado = streams;
  fx.call.maxlord = 2;
  fx.call.maxmord = 2;
  fx.call.mu0 = -0.6;
  fx.call.wcflg = 0;
  fx.mu_out = views;
  const vrt::SolverCall& call = fx.args();
  vrt::scene_setup(call);
  vrt::sourcefunc_integration_reset();
  (void)vrt::grid_setup(call);
  vrt::user_phase_components(fx.store, rt::nmuoutshfla, rt::nmuoutshflo);
  ASSERT_EQ(rt::flato, 0);
  const int fo = rt::olyr(1).first_level, la = rt::alyr(rt::nalyr).last_level;
  vrt::mapping_user_angle_fields(Array4{}, Array4{}, Array4{}, rt::nmuoutshfla,
                                 rt::muoutshfla.data(), rt::nmuoutshflo, rt::muoutshflo.data());
  vrt::lspa_out.fill(Array4{});
  vrt::lspo_out.fill(Array4{});
  rt::lspa.fill(Array4{});
  rt::lspo.fill(Array4{});
  rt::lspmno_sng.fill(Array4{});
  rt::lspa_sng_bottom.fill(Array4{});
  for (int j = 1; j <= rt::nqdad2; ++j) rt::lspa(j, la, 0) = Array4{{sky, 0.0, 0.0, 0.0}};
  for (int j = rt::nqdod2 + 1; j <= rt::nquado; ++j) rt::lspo(j, fo, 0) = Array4{{water, 0.0, 0.0, 0.0}};
  const double sun = rt::esun[0];
  rt::esun[0] = 0.0;
  vrt::mapping_surface_terms(fx.store, call.mu0, rt::nmuoutshfla, rt::muoutshfla.data(),
                             rt::nmuoutshflo, rt::muoutshflo.data(), 3);
  rt::esun[0] = sun;
}

}  // namespace

// Under a calm rough sea (1 m/s: in the water the kernels are a few degrees
// wide) an isotropic sky of radiance 1 and an isotropic upwelling light of
// radiance 1 reach the view directions with the kernels' own integrals
// (kernel_integral, a fine quadrature of the facet kernels themselves): the
// transmitted sky and the reflected upwelling light in the down-going water
// directions just inside and just outside the cone of the refracted sky
// (48.3 degrees), where the transmission falls to nothing and the
// reflection from below rises to total within a degree or two, and the
// transmitted upwelling light in the up-going air directions. The views lie
// between the streams, which do not resolve the edge of the cone: values
// formed at the streams and carried to the views by a polynomial miss it
// by far.
TEST(MappedOutput, ViewsBetweenTheStreamsGetTheKernelsOwnIntegrals) {
  RecordTableBuilder table = vrt::test::ocean_table();
  table.set(table.find(-100.0), 2, 1.0);
  constexpr double deg = 3.141592653589793 / 180.0;
  const std::vector<double> views{-std::cos(46.0 * deg), -std::cos(47.6 * deg),
                                  -std::cos(49.0 * deg), -std::cos(51.0 * deg),
                                  std::cos(25.0 * deg), std::cos(62.0 * deg)};
  struct Light {
    double sky, water;
  };
  for (const Light light : {Light{1.0, 0.0}, Light{0.0, 1.0}}) {
    SCOPED_TRACE(light.sky > 0.0 ? "isotropic sky" : "isotropic upwelling light");
    surface_terms_of_isotropic_light(table, path_streams, views, light.sky, light.water);
    const int fo = rt::olyr(1).first_level, la = rt::alyr(rt::nalyr).last_level;
    const double n = rt::nwre, k = rt::nwim, nr = rt::nrelre, ni = rt::nrelim;
    int checked = 0;
    for (const double mu : views) {
      double want = 0.0, got = 0.0;
      if (mu < 0.0) {
        const int i = static_cast<int>(
            std::find(rt::muoutshflo.data(), rt::muoutshflo.data() + rt::nmuoutshflo, mu) -
            rt::muoutshflo.data()) + 1;
        ASSERT_LE(i, rt::nmuoutshflo);
        got = vrt::lspo_out(i, fo, 0).I();
        if (light.sky > 0.0)
          want = kernel_integral([&](double a, double b, double p, vrt::Matrix44& m) {
            vrt::btdm_at_ocean(a, 0.0, b, p, n, k, m);
          }, mu, false);
        else
          want = kernel_integral([&](double a, double b, double p, vrt::Matrix44& m) {
            vrt::brdm_ocean(a, 0.0, b, p, nr, ni, m);
          }, mu, true);
      } else {
        if (light.sky > 0.0) continue;  // the sky's reflection is a stream sum
        const int i = static_cast<int>(
            std::find(rt::muoutshfla.data(), rt::muoutshfla.data() + rt::nmuoutshfla, mu) -
            rt::muoutshfla.data()) + 1;
        ASSERT_LE(i, rt::nmuoutshfla);
        got = vrt::lspa_out(i, la, 0).I();
        want = kernel_integral([&](double a, double b, double p, vrt::Matrix44& m) {
          vrt::btdm_ot_ocean(a, 0.0, b, p, nr, ni, m);
        }, mu, true);
      }
      ++checked;
      EXPECT_NEAR(got, want, 2e-4 * want + 1e-7) << "view cosine " << mu;
    }
    EXPECT_EQ(checked, light.sky > 0.0 ? 4 : 6);
    vrt::release_mapping_work_fields();
    vrt::test::reset_solver_state();
  }
}

// An isotropic sky of radiance 1 reaches the up-going views above a rough
// sea with the air-side reflection kernel's own integral (kernel_integral)
// within 1e-3: a view whose kernel the down-going streams integrate that
// well takes their sum, any other the kernel's fine rule. The cases are
// calm to moderate seas at 8 to 16 streams and views where the streams'
// sum misses the kernel's integral by between 1e-3 and 1e-2 (at 12 streams
// and 2 m/s by 0.8 % for the view 20 degrees off nadir) beside views where
// it holds.
TEST(MappedOutput, IsotropicSkyReflectedIntoTheViewsWithinTheKernelsOwnIntegral) {
  constexpr double deg = 3.141592653589793 / 180.0;
  struct Case {
    int streams;
    double wind;
    std::vector<double> zeniths;  // of the views, degrees
  };
  const Case cases[] = {{8, 6.0, {20.0, 80.0}},
                        {12, 1.0, {65.0, 80.0}},
                        {12, 2.0, {20.0, 50.0}},
                        {12, 3.0, {5.0, 35.0}},
                        {16, 1.0, {35.0, 50.0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.streams << " streams, " << c.wind << " m/s");
    RecordTableBuilder table = vrt::test::ocean_table();
    table.set(table.find(-100.0), 2, c.wind);
    std::vector<double> views;
    for (const double z : c.zeniths) views.push_back(std::cos(z * deg));
    surface_terms_of_isotropic_light(table, c.streams, views, 1.0, 0.0);
    const int la = rt::alyr(rt::nalyr).last_level;
    const double n = rt::nwre, k = rt::nwim;
    for (const double mu : views) {
      const int i = static_cast<int>(
          std::find(rt::muoutshfla.data(), rt::muoutshfla.data() + rt::nmuoutshfla, mu) -
          rt::muoutshfla.data()) + 1;
      ASSERT_LE(i, rt::nmuoutshfla);
      const double want = kernel_integral([&](double a, double b, double p, vrt::Matrix44& m) {
        vrt::brdm_ocean(a, 0.0, b, p, n, k, m);
      }, mu, false);
      ASSERT_GT(want, 0.01);
      EXPECT_NEAR(vrt::lspa_out(i, la, 0).I(), want, 1e-3 * want) << "view cosine " << mu;
    }
    vrt::release_mapping_work_fields();
    vrt::test::reset_solver_state();
  }
}

namespace {

// Slots lo..hi of the fixture's phase table as a depolarising
// Henyey-Greenstein phase function of asymmetry g on 1801 angles (0.1
// degree apart), their series truncated at `order` by delta-M as the band
// loop truncates it: (2l + 1) (g^l - f) / (1 - f), f = g^(order + 1), the
// peak left to the exact single scattering; the fixture's other slots keep
// their Rayleigh series. The coefficient store is made anew for the longer
// tables.
void install_truncated_hg(SolverCallFixture& fx, int lo, int hi, double g, int order) {
  constexpr double pi = 3.141592653589793;
  const double f = std::pow(g, order + 1);
  for (int s = lo; s <= hi; ++s) {
    fx.phase.nscatang(s) = 1801;
    for (int k = 1; k <= 1801; ++k) {
      const double theta = 0.1 * (k - 1);
      const double c = std::cos(theta * pi / 180.0);
      fx.phase.phmx(s, k, 1) = theta;
      fx.phase.phmx(s, k, 2) = (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * c, 1.5);
      for (int e = 3; e <= 7; ++e) fx.phase.phmx(s, k, e) = 0.0;
    }
  }
  fx.store.phmx_coeff_deallo();
  fx.store.phmx_coeff_allo(48, 8, fx.phase.nscatang.data());
  for (int s = 1; s <= 8; ++s) {
    const bool hg = s >= lo && s <= hi;
    fx.store.ftrunc(s) = hg ? f : 0.0;
    for (int l = 0; l <= 48; ++l) {
      fx.store.betal(s, l) =
          hg ? (l <= order ? (2 * l + 1) * (std::pow(g, l) - f) / (1.0 - f) : 0.0)
             : (l == 0 ? 1.0 : (l == 2 ? 0.5 : 0.0));
      fx.store.alphal(s, l) = !hg && l == 2 ? 3.0 : 0.0;
      fx.store.gammal(s, l) = !hg && l == 2 ? -std::sqrt(6.0) / 2.0 : 0.0;
      fx.store.deltal(s, l) = !hg && l == 1 ? 1.5 : 0.0;
      fx.store.zetal(s, l) = fx.store.epsilonl(s, l) = 0.0;
      // The untruncated moments chi_l (g^l for Henyey-Greenstein).
      fx.store.fullbetal(s, l) = hg ? std::pow(g, l) : fx.store.betal(s, l) / (2.0 * l + 1.0);
    }
    fx.store.numordfullbetal(s) = hg ? 48 : 2;
  }
  fx.store.phmx_assign(fx.phase);
}

// The up-going I at nadir just below a rough sea (5 m/s, the sun at 30
// degrees) of the ocean table whose water scatters with a forward-peaked
// Henyey-Greenstein phase function (g = 0.9, depolarising), on `streams`
// streams in the air and twice as many in the water (so that the cone of
// total reflection has streams of its own), the water's series truncated at
// the air's count by delta-M as the band loop truncates it: each layer's
// series (2l + 1) (g^l - f) / (1 - f), f = g^(L + 1), the peak left to the
// exact single scattering. The table keeps 1801 angles.
double nadir_below_rough_sea(int streams) {
  constexpr double pi = 3.141592653589793, g = 0.9;
  vrt::test::reset_solver_state();
  SolverCallFixture fx(vrt::test::ocean_table(), 8, 48);
  install_truncated_hg(fx, 6, 8, g, streams);
  fx.call.ncol = 40;
  fx.call.nquada = streams;
  fx.call.nquado = 2 * streams;
  fx.call.maxlord = streams;
  fx.call.maxmord = std::min(streams, 30);
  fx.call.mu0 = -std::cos(30.0 * pi / 180.0);
  fx.call.wcflg = 0;
  fx.mu_out = {-1.0, 1.0};
  fx.phi_out = {0.0};
  rt::rad_map = 1;
  vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  const PathRun r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
  vrt::test::reset_solver_state();
  return r.st(r.ndet, 2, 1, 1);  // the water's detector, straight up
}

// Expects the miss of value(n) against value(32) to fall with each count of
// 8, 12 and 16 streams, each count within `each` and 16 within `last`.
void expect_steady_convergence(double (*value)(int), double each, double last) {
  const double reference = value(32);
  ASSERT_GT(reference, 0.0);
  double previous = 1.0;
  for (const int streams : {8, 12, 16}) {
    const double e = std::fabs(value(streams) / reference - 1.0);
    EXPECT_LT(e, each) << streams << " streams";
    EXPECT_LT(e, previous) << streams << " streams";
    previous = e;
  }
  EXPECT_LT(previous, last);
}

}  // namespace

// The light leaving the water at nadir, just below a rough sea, converges
// steadily as the streams grow: each count of 8, 12 and 16 comes closer to
// the value at 32 streams than the one before (1.9, 0.46, 0.12 %), to
// within 0.5 % at 16. Its first scattering, the larger part of it, is the
// exact single scattering of the refracted beam at every count; the
// streams' own first order of a series truncated at their count, carried to
// the view, gains and loses several per cent from count to count.
TEST(MappedOutput, NadirJustBelowARoughSeaConvergesWithTheStreams) {
  expect_steady_convergence(nadir_below_rough_sea, 1.0, 0.005);
}

namespace {

constexpr double deg = 3.141592653589793 / 180.0;

// A solver call over the rough sea of the ocean table (5 m/s unless wind
// says otherwise, the sun at 30 degrees unless sun_deg) whose air scatters with a
// depolarising Henyey-Greenstein phase function of asymmetry 0.8, its
// series truncated at the stream count by delta-M, on `streams` streams in
// the air and twice as many in the water, with the views mu_out at the
// azimuths 0 (the sun's) and pi, or those of phi_out where given; the sun
// at sun_deg.
PathRun peaked_sky_over_rough_sea(int streams, const std::vector<double>& mu_out,
                                  double wind = 5.0, double water_albedo = 0.8,
                                  vrt::GlintReport* glint = nullptr, double sun_deg = 30.0,
                                  const std::vector<double>& phi_out = {}) {
  constexpr double pi = 3.141592653589793;
  vrt::test::reset_solver_state();
  vrt::test::RecordTableBuilder table = vrt::test::ocean_table();
  table.set(table.find(vrt::rowcode::air_sea_interface), 2, wind);
  for (const int slot : {6, 7, 8}) table.set(table.find(slot), 3, water_albedo);
  SolverCallFixture fx(table, 8, 48);
  install_truncated_hg(fx, 1, 5, 0.8, streams);
  fx.call.ncol = 30;
  fx.call.nquada = streams;
  fx.call.nquado = 2 * streams;
  fx.call.maxlord = streams;
  fx.call.maxmord = std::min(streams, 30);
  fx.call.mu0 = -std::cos(sun_deg * deg);
  fx.mu_out = mu_out;
  fx.phi_out = phi_out.empty() ? std::vector<double>{0.0, pi} : phi_out;
  fx.call.glint = glint;
  rt::rad_map = 1;
  vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  const PathRun r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
  vrt::test::reset_solver_state();
  return r;
}

// The down-going I just below the surface (the water's detector) of
// peaked_sky_over_rough_sea: straight down, and 40 degrees off nadir
// towards the sun's azimuth and away from it.
std::vector<double> down_below_rough_sea(int streams) {
  const PathRun r = peaked_sky_over_rough_sea(streams, {-1.0, -std::cos(40.0 * deg)});
  return {r.st(r.ndet, 1, 1, 1), r.st(r.ndet, 2, 1, 1), r.st(r.ndet, 2, 2, 1)};
}

// The sun's glint of peaked_sky_over_rough_sea, 30 degrees off nadir at the
// sun's azimuth at the top and the bottom of the atmosphere (detectors 1
// and 3), and the light in the water 20 degrees off nadir next to the
// refracted sun (21.9 degrees), just below the surface.
std::vector<double> sun_through_rough_sea(int streams) {
  const PathRun r = peaked_sky_over_rough_sea(streams, {std::cos(30.0 * deg), -std::cos(20.0 * deg)});
  return {r.st(1, 1, 1, 1), r.st(3, 1, 1, 1), r.st(r.ndet, 2, 1, 1)};
}

// The up-going I straight up at the bottom of the atmosphere (detector 3)
// of peaked_sky_over_rough_sea over a calm sea of 0.5 m/s, whose facets
// reflect into it the sky within about five degrees of the zenith, above a
// dark water (single-scattering albedo 0.02) that adds little light of its
// own.
double up_above_calm_sea(int streams) {
  const PathRun r = peaked_sky_over_rough_sea(streams, {1.0}, 0.5, 0.02);
  return r.st(3, 1, 1, 1);
}

}  // namespace

// The sky light a calm sea reflects into the views converges steadily with
// the streams: straight up at the bottom of the atmosphere the I of 8, 12
// and 16 streams comes closer to that of 32 with each count (0.6, 0.3,
// 0.1 %). The kernel of a 0.5 m/s sea is narrower than the spacing of the
// streams, so the whole sky is weighed on the kernel's fine rule, the
// streams' part interpolated onto it as the transmission's sub-grids take
// it; weighed at the down-going streams, the kernel's values missed it by
// 11, 8 and 3 %.
TEST(MappedOutput, UpGoingLightAboveACalmSeaConvergesWithTheStreams) {
  expect_steady_convergence(up_above_calm_sea, 0.01, 0.003);
}

// A calm sea (0.5 m/s, dark water) under a low sun (60 degrees) reflects
// the sun's aureole of the g = 0.8 sky into the up-going views near the
// glint, and the kernel is a few degrees wide in azimuth: the reflected
// exact first order of the sky has Fourier components far beyond the
// streams' order. At the bottom of the atmosphere, 60 degrees off the
// vertical, every 15 degrees of azimuth beside the glint, the I of 12
// streams (Fourier order 12) is within 6 % of that of 32 (order 30), of 16
// within 1 %, and the misses change sign at most twice over the twelve
// views. Cut at the run's order, the series rang in azimuth at its period:
// at 12 streams -49 to +39 %, the sign alternating from view to view.
TEST(MappedOutput, SkyReflectedByACalmSeaDoesNotRingInAzimuth) {
  std::vector<double> phi;
  for (int k = 1; k <= 12; ++k) phi.push_back(15.0 * k * deg);
  const std::vector<double> mu = {std::cos(60.0 * deg)};
  const PathRun reference = peaked_sky_over_rough_sea(32, mu, 0.5, 0.02, nullptr, 60.0, phi);
  for (const auto& [streams, bound] : {std::pair{12, 0.06}, std::pair{16, 0.01}}) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    const PathRun r = peaked_sky_over_rough_sea(streams, mu, 0.5, 0.02, nullptr, 60.0, phi);
    int sign_changes = 0;
    double last = 0.0;
    for (int k = 1; k <= static_cast<int>(phi.size()); ++k) {
      const double ref = reference.st(3, 1, k, 1);
      ASSERT_GT(ref, 0.0);
      const double miss = r.st(3, 1, k, 1) / ref - 1.0;
      EXPECT_LT(std::fabs(miss), bound) << "azimuth " << phi[static_cast<std::size_t>(k - 1)] / deg;
      if (k > 1 && miss * last < 0.0) ++sign_changes;
      last = miss;
    }
    EXPECT_LE(sign_changes, 2);
  }
}

namespace {

// The views of the glint check's scene: straight down, and 30 and 45
// degrees off nadir, at the sun's azimuth and away from it.
const std::vector<double> glint_views = {1.0, std::cos(30.0 * deg), std::cos(45.0 * deg)};

// The largest relative difference of I between two runs of the glint
// check's scene over the views the check judges: up-going, at the
// detectors above the surface (the top of the atmosphere and the one at 1
// km), where the reference's I exceeds 1 % of the largest at its level.
double glint_views_miss(const PathRun& r, const PathRun& ref) {
  double worst = 0.0;
  for (int d = 1; d <= 2; ++d) {
    double largest = 0.0;
    for (int i = 1; i <= ref.nmu; ++i)
      for (int k = 1; k <= ref.nphi; ++k) largest = std::max(largest, ref.st(d, i, k, 1));
    for (int i = 1; i <= ref.nmu; ++i)
      for (int k = 1; k <= ref.nphi; ++k) {
        const double v = ref.st(d, i, k, 1);
        if (v > vrt::glint_view_floor * largest)
          worst = std::max(worst, std::fabs(r.st(d, i, k, 1) / v - 1.0));
      }
  }
  return worst;
}

}  // namespace

// Over a calm sea (0.5 m/s, dark water, under the g = 0.8 sky of
// peaked_sky_over_rough_sea) the light the air scatters from the sun's
// glint misses at few streams, and the glint check bounds the miss: the
// glint's first order is exact along the views, and what the streams still
// miss of the glint's light (its higher orders, scattered on the streams'
// coarse glint with the truncated series) stays below the check's estimate
// of what their own first order of the glint would miss. At 8 streams the
// views above the surface miss by 5.7 % against 32 streams for an estimate
// of 19.5 %, at 12 by 1.9 % for 3.5 %; the stream count the check names
// holds the views within 2 %. A rough sea (5 m/s) at 12 streams is held,
// and warns of nothing; a flat sea is not judged.
TEST(GlintCheck, EstimatesTheMissOfTheGlintsLightAboveACalmSea) {
  const PathRun reference = peaked_sky_over_rough_sea(32, glint_views, 0.5, 0.02);
  for (const int streams : {8, 12}) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    vrt::GlintReport g;
    const PathRun r = peaked_sky_over_rough_sea(streams, glint_views, 0.5, 0.02, &g);
    ASSERT_TRUE(g.judged);
    const double miss = glint_views_miss(r, reference);
    if (streams == 8) {
      ASSERT_GT(miss, vrt::glint_share_limit);  // the scene shows the fault
    }
    EXPECT_GT(g.share, miss) << "actual miss " << miss;
    EXPECT_LT(g.share, 4.0 * miss) << "actual miss " << miss;
    if (g.share > vrt::glint_share_limit) {
      ASSERT_GT(g.holding_streams, streams);
      const PathRun held = peaked_sky_over_rough_sea(g.holding_streams, glint_views, 0.5, 0.02);
      EXPECT_LT(glint_views_miss(held, reference), vrt::glint_share_limit) << g.holding_streams;
    }
  }
  vrt::GlintReport rough;
  peaked_sky_over_rough_sea(12, glint_views, 5.0, 0.02, &rough);
  EXPECT_TRUE(rough.judged);
  EXPECT_LT(rough.share, vrt::glint_share_limit);
  vrt::GlintReport flat;
  flat.judged = true;
  peaked_sky_over_rough_sea(12, glint_views, 0.0, 0.02, &flat);
  EXPECT_FALSE(flat.judged);
}

namespace {

// The glint check's scene over a calm sea (0.5 m/s, dark water) seen from
// one view, straight down at the sun's azimuth, whose air scatters by
// Henyey-Greenstein g = 0.8 (its untruncated moments g^l) while the run's
// own series of every layer is zero (it scatters none of the glint at its
// streams) and its depths are scaled by the forward-peak fraction f, as the
// solver scales them: the check's report and the run's intensity at the
// view the report names.
struct GlintAlone {
  vrt::GlintReport report;
  double light = 0.0;
};
GlintAlone glint_with_zero_series(double f) {
  constexpr int streams = 12;
  namespace pmt = ::phase_matrix_truncation;
  vrt::test::reset_solver_state();
  vrt::test::RecordTableBuilder table = vrt::test::ocean_table();
  table.set(table.find(vrt::rowcode::air_sea_interface), 2, 0.5);
  for (const int slot : {6, 7, 8}) table.set(table.find(slot), 3, 0.02);
  SolverCallFixture fx(table, 8, 48);
  install_truncated_hg(fx, 1, 5, 0.8, streams);
  for (int s = 1; s <= 5; ++s) {
    fx.store.ftrunc(s) = f;
    for (int l = 0; l <= 48; ++l) fx.store.betal(s, l) = 0.0;
  }
  fx.call.ncol = 30;
  fx.call.nquada = streams;
  fx.call.nquado = 2 * streams;
  fx.call.maxlord = streams;
  fx.call.maxmord = streams;
  fx.call.mu0 = -std::cos(30.0 * deg);
  fx.mu_out = {1.0};
  fx.phi_out = {0.0};
  GlintAlone out;
  fx.call.glint = &out.report;
  rt::rad_map = 1;
  vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  const PathRun r{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
  if (out.report.detector > 0) out.light = r.st(out.report.detector, 1, 1, 1);
  vrt::test::reset_solver_state();
  return out;
}

}  // namespace

// The glint check's reference is the glint's first order in the air's own
// optics: the unscaled depths and albedos and the untruncated moments,
// whatever the run's truncation. A run whose series scatters none of the
// glint differs from it by the whole first order, so the share the check
// reports, times the run's intensity at the view it names, is that first
// order; it is the same for a run on the whole depths (forward-peak
// fraction 0) and for one whose depths are scaled by a fraction of 0.3,
// whose own light differs.
TEST(GlintCheck, ReferenceIsTheGlintsFirstOrderInTheUnscaledAir) {
  const GlintAlone whole = glint_with_zero_series(0.0);
  const GlintAlone scaled = glint_with_zero_series(0.3);
  for (const GlintAlone* g : {&whole, &scaled}) {
    ASSERT_TRUE(g->report.judged);
    ASSERT_GT(g->report.detector, 0);
    ASSERT_GT(g->light, 0.0);
    ASSERT_GT(g->report.share, 0.0);
  }
  ASSERT_EQ(whole.report.detector, scaled.report.detector);
  // The scaling changed the run.
  EXPECT_GT(std::fabs(scaled.light / whole.light - 1.0), 1e-3);
  const double first_order = whole.report.share * whole.light;
  EXPECT_NEAR(scaled.report.share * scaled.light / first_order, 1.0, 1e-9)
      << whole.report.share << " of " << whole.light << ", " << scaled.report.share << " of "
      << scaled.light;
}

// The sky light a rough sea passes into the water converges steadily with
// the streams under a sky whose forward lobe the streams truncate: the
// down-going I straight down just below the surface (whose sky lies a few
// degrees about the zenith, 30 degrees from the sun) comes closer to its
// value at 32 streams with each count of 8, 12 and 16 (1.1, 0.5, 0.2 %),
// and every view holds within 1.5 % from 8 streams on. The surface terms
// weigh the sky's exact first order, aureole and all, on a fine rule; with
// the streams' first order of a series truncated at their count they took
// 25 % too little light at 12 streams.
TEST(MappedOutput, DownGoingLightBelowARoughSeaConvergesWithTheStreams) {
  const std::vector<double> reference = down_below_rough_sea(32);
  for (const double v : reference) ASSERT_GT(v, 0.0);
  double previous = 1.0;
  for (const int streams : {8, 12, 16}) {
    const std::vector<double> v = down_below_rough_sea(streams);
    for (std::size_t q = 0; q < v.size(); ++q)
      EXPECT_LT(std::fabs(v[q] / reference[q] - 1.0), 0.015) << streams << " streams, view " << q;
    const double e = std::fabs(v[0] / reference[0] - 1.0);
    EXPECT_LT(e, previous) << streams << " streams";
    previous = e;
  }
  EXPECT_LT(previous, 0.003);
}

// The source along an output cosine, vector lanes per row: the plain scalar
// loop's bits for every level count of a pass, stream counts odd and even
// and a column distance larger than the stream count, on values over many
// binades with signed zeros and subnormals.
TEST(MappingSourceKernel, SameBitsAsThePlainLoop) {
  std::mt19937_64 rng(20261217);
  std::uniform_int_distribution<int> kind(0, 15);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> binade(-30, 30);
  auto awkward = [&]() {
    switch (kind(rng)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return unit(rng) * 1e-310;
      default: return std::ldexp(unit(rng), binade(rng));
    }
  };
  using vrt::Matrix44;
  namespace md = vrt::mapping_detail;
  for (int ns : {1, 2, 7, 16, 19})
    for (int nb = 1; nb <= md::user_source_levels; ++nb) {
      const int stride = ns + 2;
      std::vector<Matrix44> p(static_cast<std::size_t>(stride) * ns);
      for (Matrix44& m : p)
        for (double& v : m.a) v = awkward();
      std::vector<double> c(ns);
      for (double& x : c) x = awkward();
      std::vector<std::vector<Array4>> f(nb, std::vector<Array4>(ns));
      std::vector<Array4> out(nb, Array4{{7.0, 7.0, 7.0, 7.0}});
      const Array4* fp[md::user_source_levels];
      Array4* op[md::user_source_levels];
      for (int b = 0; b < nb; ++b) {
        for (Array4& a : f[b])
          for (double& v : a.s) v = awkward();
        fp[b] = f[b].data();
        op[b] = &out[b];
      }
      md::user_source(ns, p.data(), stride, c.data(), nb, fp, op);
      for (int b = 0; b < nb; ++b) {
        Array4 want;
        for (int j = 0; j < ns; ++j) want += p[static_cast<std::size_t>(stride) * j] * f[b][j] * c[j];
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(std::memcmp(&out[b].s[k], &want.s[k], sizeof(double)), 0)
              << "ns " << ns << " levels " << nb << " level " << b << " component " << k << ": "
              << out[b].s[k] << " vs " << want.s[k];
      }
    }
}

// The sun's glint above a rough sea and its beam refracted into the water
// take the direct beam attenuated by the whole depth beside the exact
// aureole of the sky, not the beam of the delta-M scaled depth, which lets
// through as direct the light of the forward peak that the aureole carries
// already: at 8, 12 and 16 streams the glint at the bottom of the
// atmosphere and the view next to the refracted sun hold within 0.3 % of 32
// streams, and the glint at the top within 1.5, 0.45 and 0.35 %, the
// streams' share of the glint's light scattered more than once (with the
// scaled beam at 8 streams: 3.4, 2.3 and 5.0 %).
TEST(MappedOutput, SunThroughARoughSeaIsNotCountedTwiceBesideTheAureole) {
  const std::vector<double> reference = sun_through_rough_sea(32);
  for (const double v : reference) ASSERT_GT(v, 0.0);
  struct Count {
    int streams;
    double top;
  };
  for (const Count c : {Count{8, 0.016}, Count{12, 0.005}, Count{16, 0.004}}) {
    const std::vector<double> v = sun_through_rough_sea(c.streams);
    for (std::size_t q = 0; q < v.size(); ++q)
      EXPECT_LT(std::fabs(v[q] / reference[q] - 1.0), q == 0 ? c.top : 0.003)
          << c.streams << " streams, view " << q;
  }
}
