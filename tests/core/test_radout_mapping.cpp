// The user-angle stage of the output mapping, on states built by the real
// scene set-up, grid set-up and order loops: along the solver's own streams
// the mapped field of orders two and higher approaches the solver's field as
// the sub-layers are thinned, and an isotropic field gives the closed-form
// radiance of a source constant in each layer, with the Lambertian ground
// term at the layer boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "order_driver.hpp"
#include "radout_mapping.hpp"
#include "record_tables.hpp"
#include "rtutility.hpp"
#include "source_integration.hpp"
#include "vevoz.hpp"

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
  return vrt::grid_setup(call);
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
  const BoundaryFluxes saved = vrt::order_driver(fx.call.mu0, f);
  Array4 el, ed, eu;
  vrt::irrad_update(saved.fb, saved.fd, saved.fu, el, ed, eu);
  vrt::mapping_user_angle_fields(el, ed, eu, rt::nmuoutshfla, rt::muoutshfla.data(),
                                 rt::nmuoutshflo, rt::muoutshflo.data());
  const int la = rt::alyr(rt::nalyr).last_level;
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
