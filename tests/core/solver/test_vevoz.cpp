// The end of a solver call: irradiances and radiances at the detectors on
// both output paths, the direct-beam terms of the sea surface, the saves of
// an excitation run and the release of every array of the call; and the
// solver entry itself.
//
// The output assembly runs here on a state built by hand (the scene set-up
// of a record table, the geometry of the grid set-up, fields with known
// angular shapes) with stand-ins for the exact single scattering and the
// output mapping whose values are known functions of the output cosine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "surface/direct_beam_terms.hpp"
#include "foundation/farray.hpp"
#include "foundation/numutil.hpp"
#include "solver/output_assembly.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "solver/solar_service.hpp"
#include "solver_state.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"
#include "foundation/text_table.hpp"
#include "solver/vevoz.hpp"

namespace rt = rtutility;
using vrt::Array4;
using vrt::BoundaryFluxes;
using vrt::Matrix44;
using vrt::test::land_table;
using vrt::test::ocean_table;
using vrt::test::RecordTableBuilder;
using vrt::test::SolverCallFixture;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double mu0 = -0.6;
const double nwater = 1.34;
// Cosine of the solar beam refracted into a flat sea.
const double mu_snell = -std::sqrt(1.0 - (1.0 - mu0 * mu0) / (nwater * nwater));

// ---------------------------------------------------------------------------
// Known angular shapes of the fields (polynomials in the cosine of the degree
// that the interpolation reproduces: cubic in the air, quadratic in water).

// Higher orders at atmosphere level l, Fourier order m.
Array4 air_higher(double mu, int l, int m) {
  const double c = (1.0 + 0.3 * mu - 0.2 * mu * mu + 0.1 * mu * mu * mu) * (1.0 + 0.01 * l) / (1.0 + m);
  return Array4{{c, -0.3 * c, m > 0 ? 0.2 * (1.0 - mu * mu) / (1.0 + m) : 0.0,
                 m > 0 ? 0.05 * mu : 0.0}};
}
// The solver's first order: direct beam scattered once, and the reflected beam.
Array4 air_first(double mu, int m) { return Array4{{(0.5 + 0.1 * mu) / (1.0 + m), 0.02 * mu, 0.01, 0.0}}; }
Array4 air_reflected(double mu, int) { return Array4{{0.05 * mu * mu, 0.0, 0.0, 0.001}}; }

Array4 water_higher(double mu, int l, int m) {
  const double c = (1.0 + 0.2 * mu - 0.1 * mu * mu) * (1.0 + 0.01 * l) / (1.0 + m);
  return Array4{{c, 0.1 * c, m > 0 ? 0.05 * (1.0 - mu * mu) : 0.0, 0.0}};
}
Array4 water_first(double mu, int m) { return Array4{{(0.3 + 0.05 * mu) / (1.0 + m), 0.0, 0.0, 0.0}}; }
Array4 water_inelastic(double, int) { return Array4{{0.02, 0.0, 0.0, 0.0}}; }

// Exact single scattering at an output cosine x, boundary b, azimuth k; the
// spherical-shell one selects the cases of the merge by azimuth: k = 1 a
// spherical-shell intensity of 1e-6 or less, k = 2 a vanishing plane-parallel
// single scattering, k = 3 the rescaled merge.
Array4 air_exact(double x, int b, int k) {
  if (k == 2) return Array4{};
  return Array4{{0.01 * (1.0 + x) + 0.001 * b + 0.0001 * k, 0.002 * x, 0.001 * k, 0.0}};
}
Array4 air_exact_spherical(double x, int b, int k) {
  if (k == 1) return Array4{{5e-7, 0.0, 0.0, 0.0}};
  return Array4{{0.5 + 0.1 * x + 0.01 * b, 0.0, 0.0, 0.0}};
}
Array4 water_exact(double x, int b, int k) { return Array4{{0.003 * (1.0 - x) + 0.0002 * b, 0.0, 0.0001 * k, 0.0}}; }
// Output mapping: the final radiance at an output cosine, detector, azimuth.
Array4 mapped_air(double x, int d, int k) { return Array4{{1.0 + x + 0.1 * d + 0.01 * k, 0.1 * x, 0.0, 0.0}}; }
Array4 mapped_water(double x, int d, int k) { return Array4{{2.0 + x + 0.1 * d + 0.01 * k, 0.0, 0.2, 0.0}}; }

// Stand-ins for the services of the exact single scattering and the mapping.
int raman_saves = 0;
void fake_sng_atmos(const phase_matrix_truncation::CoefficientStore&, double, int nx, int nphi,
                    const double*, const double* x, int np) {
  EXPECT_EQ(np, 3);
  for (int n = 1; n <= nx; ++n)
    for (int b = 0; b <= rt::nalyr; ++b)
      for (int k = 1; k <= nphi; ++k) {
        rt::lrada_sng(n, b, k) = air_exact(x[n - 1], b, k);
        if (rt::lrada_sng_spsh.allocated())
          rt::lrada_sng_spsh(n, b, k) = air_exact_spherical(x[n - 1], b, k);
      }
}
void fake_sng_ocean(const phase_matrix_truncation::CoefficientStore&, double, int nx, int nphi,
                    const double*, const double* x) {
  for (int n = 1; n <= nx; ++n)
    for (int b = 0; b <= rt::nolyr; ++b)
      for (int k = 1; k <= nphi; ++k) rt::lrado_sng(n, b, k) = water_exact(x[n - 1], b, k);
}
void fake_mapping(const phase_matrix_truncation::CoefficientStore&, double, const Array4&,
                  const Array4&, const Array4&, int nxa, const double* xa, int nxo,
                  const double* xo, int nphi, const double*, int) {
  if (rt::deta != 0) {
    rt::lrada.allocate(vrt::Dim(nxa), vrt::Dim(rt::ndtaua), vrt::Dim(nphi));
    for (int n = 1; n <= nxa; ++n)
      for (int d = 1; d <= rt::ndtaua; ++d)
        for (int k = 1; k <= nphi; ++k) rt::lrada(n, d, k) = mapped_air(xa[n - 1], d, k);
  }
  if (rt::deto != 0) {
    rt::lrado.allocate(vrt::Dim(nxo), vrt::Dim(rt::ndtauo), vrt::Dim(nphi));
    for (int n = 1; n <= nxo; ++n)
      for (int d = 1; d <= rt::ndtauo; ++d)
        for (int k = 1; k <= nphi; ++k) rt::lrado(n, d, k) = mapped_water(xo[n - 1], d, k);
  }
}
void fake_save_raman(double) { ++raman_saves; }
const vrt::OutputServices fake_services{fake_sng_atmos, fake_sng_ocean, fake_mapping,
                                        fake_save_raman};

Array4 synthesis(const std::vector<Array4>& c, double phi) {
  double si = 0, sq = 0, su = 0, sv = 0;
  for (std::size_t m = 1; m < c.size(); ++m) {
    si += c[m].I() * std::cos(m * phi);
    sq += c[m].Q() * std::cos(m * phi);
    su += c[m].U() * std::sin(m * phi);
    sv += c[m].V() * std::sin(m * phi);
  }
  return Array4{{c[0].I() + 2 * si, c[0].Q() + 2 * sq, 2 * su, 2 * sv}};
}

RecordTableBuilder flat_sea_table() {
  RecordTableBuilder b = ocean_table();
  b.set(b.find(-100.0), 2, 0.0);
  return b;
}

// An excitation run over a flat sea with the given inelastic mode.
RecordTableBuilder with_mode(RecordTableBuilder b, double mode) {
  b.set(b.find(6.0), 6, mode);
  return b;
}

// One prepared call: scene set-up of the table, hand-built grid state and
// fields, the result storage.
struct Prepared {
  std::unique_ptr<SolverCallFixture> fx;
  const vrt::SolverCall* call = nullptr;
  BoundaryFluxes saved{}, fluxes{};
};

// Isotropic intensity of the detector sums of detector d.
double air_isotropic(int d) { return 0.1 + 0.02 * d; }
double water_isotropic(int d) { return 0.03 + 0.01 * d; }

Prepared prepare(const RecordTableBuilder& table, int ncol, int maxmord = 3) {
  Prepared p;
  p.fx = std::make_unique<SolverCallFixture>(table, 8, 6);
  auto& c = p.fx->call;
  c.ncol = ncol;
  c.nquada = 6;
  c.nquado = 8;
  c.maxlord = 6;
  c.maxmord = maxmord;
  c.mu0 = mu0;
  p.fx->mu_out = {-1.0, -0.8, mu_snell, -0.3, 0.3, 0.6, 0.9, 1.0};
  p.fx->phi_out = {0.0, 0.7, 2.0};
  p.call = &p.fx->args();
  vrt::scene_setup(*p.call);
  vrt::test::prepare_grid_state(p.fx->store, mu0);

  const int la = rt::alyr(rt::nalyr).last_level;
  // The first order's parts exist where the output reads them.
  for (int m = 0; m <= rt::maxmord; ++m)
    for (int l = 1; l <= la; ++l)
      for (int s = 1; s <= rt::nquada; ++s) {
        const double mu = rt::xja(s);
        if (rt::lspmna_sng.allocated()) rt::lspmna_sng(s, l, m) = air_first(mu, m);
        if (rt::lspa_sng_ro.allocated()) rt::lspa_sng_ro(s, l, m) = air_reflected(mu, m);
        rt::lspa(s, l, m) = air_higher(mu, l, m) + air_first(mu, m) + air_reflected(mu, m);
      }
  for (int d = 1; d <= rt::ndtaua; ++d) {
    rt::engglarea(d) = 0.01 * d;
    for (int s = 1; s <= rt::nquada; ++s) rt::lspairad(s, d) = Array4{{air_isotropic(d), 0.3, 0, 0}};
  }
  if (rt::has_water()) {
    const bool inelastic = rt::lspmno_inelastic_sng.allocated();
    for (int m = 0; m <= rt::maxmord; ++m)
      for (int l = rt::olyr(1).first_level; l <= rt::nttau; ++l)
        for (int s = 1; s <= rt::nquado; ++s) {
          const double mu = rt::xjo(s);
          rt::lspmno_sng(s, l, m) = water_first(mu, m);
          Array4 total = water_higher(mu, l, m) + water_first(mu, m);
          if (inelastic && m <= 2) {
            rt::lspmno_inelastic_sng(s, l, m) = water_inelastic(mu, m);
            total += water_inelastic(mu, m);
          }
          rt::lspo(s, l, m) = total;
        }
    for (int d = 1; d <= rt::ndtauo; ++d) {
      rt::engglareo(d) = 0.02 * d;
      for (int s = 1; s <= rt::nquado; ++s) rt::lspoirad(s, d) = Array4{{water_isotropic(d), 0, 0, 0}};
    }
  }
  return p;
}

// Stokes vector of row r, user cosine i, azimuth k of the results.
Array4 stokes(const Prepared& p, int r, int i, int k) {
  const auto& c = *p.call;
  Array4 a;
  for (int s = 1; s <= 4; ++s)
    a(s) = c.dstokes[(r - 1) + c.ndet * ((i - 1) + c.n_mu_out * ((k - 1) + c.n_phi_out * (s - 1)))];
  return a;
}
double irradiance(const Prepared& p, int r, int col) {
  return p.call->dirad[(r - 1) + p.call->ndet * (col - 1)];
}

void expect_vec_near(const Array4& got, const Array4& want, double tol, const std::string& what) {
  for (int k = 1; k <= 4; ++k) EXPECT_NEAR(got(k), want(k), tol) << what << ", component " << k;
}

// The sun glint and the refracted direct beam of a flat sea at a detector at
// optical depth t, as the reflected or transmitted solar Stokes irradiance
// attenuated on the way down to the surface and on to the detector.
Array4 glint(double t, double mu) {
  Matrix44 r;
  vrt::frsnl_r2(nwater, 0.0, std::acos(-mu0), r);
  Array4 e{{rt::esun[0], rt::esun[1], rt::esun[2], rt::esun[3]}};
  return (r * e) * std::exp(-(std::fabs((rt::oitau - t) / mu) + rt::oitau / -mu0));
}
Array4 refracted(double t, double mu) {
  Matrix44 tr;
  vrt::frsnl_t2(nwater, 0.0, std::acos(-mu0), tr);
  Array4 e{{rt::esun[0], rt::esun[1], rt::esun[2], rt::esun[3]}};
  return (tr * e) * (nwater * nwater * std::exp(-(std::fabs((rt::oitau - t) / mu) + rt::oitau / -mu0)));
}

class OutputAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    vrt::test::reset_solver_state();
    raman_saves = 0;
  }
  void TearDown() override { vrt::test::reset_solver_state(); }
};

}  // namespace

// An isotropic field I at a detector carries the hemispheric flux pi I; the
// downward irradiance adds the direct beam attenuated to the detector, the
// upward one the part the bottom reflects of the direct beam.
TEST_F(OutputAssembly, IrradiancesOfAnIsotropicField) {
  for (const auto& table : {land_table(), flat_sea_table()}) {
    vrt::test::reset_solver_state();
    Prepared p = prepare(table, 2);
    vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
    for (int d = 1; d <= rt::ndtaua; ++d) {
      const double direct = pi * -mu0 * std::exp(-rt::taudeta(d) / -mu0);
      EXPECT_NEAR(irradiance(p, d, 1), direct + pi * air_isotropic(d), 1e-14) << d;
      EXPECT_NEAR(irradiance(p, d, 2), pi * air_isotropic(d) + 0.01 * d, 1e-14) << d;
    }
    // The water's weights, images of the air streams and streams inside the
    // cone of total reflection, integrate mu over each hemisphere to 1/2.
    for (int d = 1; d <= rt::ndtauo; ++d) {
      const int r = rt::ndtaua + d;
      EXPECT_NEAR(irradiance(p, r, 1), pi * water_isotropic(d) + 0.02 * d, 1e-14);
      EXPECT_NEAR(irradiance(p, r, 2), pi * water_isotropic(d), 1e-14);
    }
    // At the top of the atmosphere the direct part is the whole beam.
    EXPECT_EQ(rt::taudeta(1), 0.0);
  }
}

// The low-order path: the summed field less the solver's first order,
// synthesised in azimuth and interpolated to the user cosines, plus the exact
// single scattering of the detector's layer boundary, plus the direct-beam
// terms of the flat sea in the mirror and Snell directions of the sun.
TEST_F(OutputAssembly, LowOrderRadiancesReplaceTheFirstOrder) {
  vrt::set_solar_irradiance_provider([](double) { return 1800.0; });
  for (const bool inelastic : {false, true}) {
    SCOPED_TRACE(inelastic ? "with a fluorescence source" : "elastic");
    vrt::test::reset_solver_state();
    vrt::set_solar_irradiance_provider([](double) { return 1800.0; });
    Prepared p = prepare(inelastic ? with_mode(flat_sea_table(), 4.0) : flat_sea_table(), 2);
    ASSERT_EQ(rt::rad_map, 0);
    ASSERT_EQ(rt::direct_beam_switch, 1);
    vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
    const auto& c = *p.call;
    const int mm = rt::maxmord;
    for (int d = 1; d <= rt::ndtaua; ++d)
      for (int k = 1; k <= c.n_phi_out; ++k)
        for (int i = 1; i <= c.n_mu_out; ++i) {
          const double mu = c.mu_out[i - 1];
          const double phi = c.phi_out[k - 1];
          std::vector<Array4> coef;
          for (int m = 0; m <= mm; ++m) coef.push_back(air_higher(mu, rt::indxdeta(d), m));
          Array4 want = synthesis(coef, phi) + air_exact(mu, rt::indxdeta_sngscat(d), k);
          if (mu == 0.6 && phi == 0.0) want += glint(rt::tau(rt::indxdeta(d)), mu);
          expect_vec_near(stokes(p, d, i, k), want, 1e-12,
                          "air d " + std::to_string(d) + " i " + std::to_string(i));
        }
    for (int d = 1; d <= rt::ndtauo; ++d)
      for (int k = 1; k <= c.n_phi_out; ++k)
        for (int i = 1; i <= c.n_mu_out; ++i) {
          const double mu = c.mu_out[i - 1];
          const double phi = c.phi_out[k - 1];
          std::vector<Array4> coef;
          for (int m = 0; m <= mm; ++m) coef.push_back(water_higher(mu, rt::indxdeto(d), m));
          Array4 want = synthesis(coef, phi) + water_exact(mu, rt::indxdeto_sngscat(d), k);
          if (mu == mu_snell && phi == 0.0) want += refracted(rt::tau(rt::indxdeto(d)), mu);
          expect_vec_near(stokes(p, rt::ndtaua + d, i, k), want, 1e-12,
                          "water i " + std::to_string(i));
        }
    // The direct terms are really there (the glint dominates its direction).
    EXPECT_GT(glint(0.0, 0.6).I(), 0.01);
    EXPECT_GT(refracted(rt::tau(rt::indxdeto(1)), mu_snell).I(), 1.0);
  }
}

TEST_F(OutputAssembly, DirectBeamSwitchOffAndWhitecaps) {
  RecordTableBuilder t = flat_sea_table();
  t.set(t.find(-100.0), 5, 1.0);  // direct sea-surface terms off
  Prepared p = prepare(t, 2);
  ASSERT_EQ(rt::direct_beam_switch, 0);
  vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
  const int i_mirror = 6, i_snell = 3, k0 = 1;
  const Array4 off_air = stokes(p, 1, i_mirror, k0);
  const Array4 off_water = stokes(p, rt::ndtaua + 1, i_snell, k0);

  // Switch on, with whitecaps covering a fraction of the surface: both terms
  // scaled by the foam-free part.
  vrt::test::reset_solver_state();
  Prepared q = prepare(flat_sea_table(), 2);
  rt::wcflg = 1;
  rt::fwc = 0.25;
  vrt::output_assembly(*q.call, q.saved, q.fluxes, fake_services);
  expect_vec_near(stokes(q, 1, i_mirror, k0), off_air + 0.75 * glint(0.0, 0.6), 1e-12, "glint");
  expect_vec_near(stokes(q, rt::ndtaua + 1, i_snell, k0),
                  off_water + 0.75 * refracted(rt::tau(rt::indxdeto(1)), mu_snell), 1e-12,
                  "refracted");
}

// The spherical-shell merge: a spherical-shell intensity of 1e-6 or less
// keeps the plain sum, a vanishing plane-parallel single scattering keeps it
// too (there is no proportion to carry over), otherwise the intensity is
// (1 + B/S) P and the polarisation of the plain sum is kept.
TEST_F(OutputAssembly, SphericalShellMerge) {
  rt::spherical_shell_singlescattering_correction = 1;
  Prepared p = prepare(land_table(), 2);
  vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
  const auto& c = *p.call;
  for (int d = 1; d <= rt::ndtaua; ++d)
    for (int k = 1; k <= 3; ++k)
      for (int i = 1; i <= c.n_mu_out; ++i) {
        const double mu = c.mu_out[i - 1];
        std::vector<Array4> coef;
        for (int m = 0; m <= rt::maxmord; ++m) coef.push_back(air_higher(mu, rt::indxdeta(d), m));
        const Array4 b = synthesis(coef, c.phi_out[k - 1]);
        const int bd = rt::indxdeta_sngscat(d);
        const Array4 s = air_exact(mu, bd, k);
        Array4 want = b + s;
        if (k == 3) {
          const double f = (1.0 + b.I() / s.I()) * air_exact_spherical(mu, bd, k).I();
          want = Array4{{f, want.Q() / want.I() * f, want.U() / want.I() * f, want.V() / want.I() * f}};
        }
        const Array4 got = stokes(p, d, i, k);
        expect_vec_near(got, want, 1e-12, "k " + std::to_string(k));
        for (int e = 1; e <= 4; ++e) EXPECT_TRUE(std::isfinite(got(e)));
      }
}

// The mapped path takes the final radiances of the mapping at the output
// cosine of each user cosine, adding the direct-beam terms.
TEST_F(OutputAssembly, MappedRadiances) {
  Prepared p = prepare(flat_sea_table(), 20);
  ASSERT_EQ(rt::rad_map, 1);
  vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
  const auto& c = *p.call;
  for (int k = 1; k <= c.n_phi_out; ++k)
    for (int i = 1; i <= c.n_mu_out; ++i) {
      const double mu = c.mu_out[i - 1];
      const bool at_sun = c.phi_out[k - 1] == 0.0;
      for (int d = 1; d <= rt::ndtaua; ++d) {
        Array4 want = mapped_air(mu, d, k);
        if (at_sun && mu == 0.6) want += glint(rt::tau(rt::indxdeta(d)), mu);
        expect_vec_near(stokes(p, d, i, k), want, 1e-12, "air");
      }
      for (int d = 1; d <= rt::ndtauo; ++d) {
        Array4 want = mapped_water(mu, d, k);
        if (at_sun && mu == mu_snell) want += refracted(rt::tau(rt::indxdeto(d)), mu);
        expect_vec_near(stokes(p, rt::ndtaua + d, i, k), want, 1e-12, "water");
      }
    }
}

// A user cosine without an entry of its output cosine set within 1e-5 stops
// the run with the message of its look-up; the low-order atmosphere path
// takes the nearest entry without a message.
TEST_F(OutputAssembly, NearestCosineLookups) {
  const double t[] = {-1.0, -0.5, -0.5, 0.5, 1.0};
  EXPECT_EQ(vrt::nearest_cosine(-0.5, 5, t, "X"), 2);
  EXPECT_EQ(vrt::nearest_cosine(0.0, 5, t), 2);
  EXPECT_EQ(vrt::nearest_cosine(0.5 + 9e-6, 5, t, "X"), 4);
  EXPECT_FATAL(vrt::nearest_cosine(0.5 + 1.1e-5, 5, t, "X"), "X");

  struct Case {
    int ncol;
    bool water_set;
    const char* message;
  };
  for (const Case& c : {Case{20, false, "CHECK IMU SEARCH 1"}, Case{20, true, "CHECK IMU SEARCH 3"},
                        Case{2, true, "CHECK IMU SEARCH 4"}}) {
    SCOPED_TRACE(c.message);
    vrt::test::reset_solver_state();
    Prepared p = prepare(flat_sea_table(), c.ncol);
    auto& set = c.water_set ? rt::muoutshflo : rt::muoutshfla;
    set(1) = -0.99;  // the user cosine -1 has no entry any more
    EXPECT_FATAL(vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services), c.message);
  }
  // Low-order atmosphere rows: the nearest entry serves.
  vrt::test::reset_solver_state();
  Prepared p = prepare(land_table(), 2);
  rt::muoutshfla(1) = -0.99;
  vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
  std::vector<Array4> coef;
  for (int m = 0; m <= rt::maxmord; ++m) coef.push_back(air_higher(-1.0, 1, m));
  expect_vec_near(stokes(p, 1, 1, 1), synthesis(coef, 0.0) + air_exact(-0.99, 0, 1), 1e-12, "");
}

// The excitation run keeps the unscaled depths of its ocean levels below the
// surface and the scalar irradiance at them: an isotropic field L0 gives
// 4 pi L0 (as far as the water's streams integrate it), the refracted beam of
// a zenith sun its transmitted irradiance (1 - R) E attenuated to the level.
TEST_F(OutputAssembly, ExcitationRunSaves) {
  SolverCallFixture fx(with_mode(flat_sea_table(), 3.0), 8, 6);
  fx.call.ncol = 2;
  fx.call.nquada = 6;
  fx.call.nquado = 8;
  fx.call.maxlord = 6;
  fx.call.maxmord = 1;
  fx.call.mu0 = -1.0;
  vrt::scene_setup(fx.args());
  ASSERT_EQ(rt::save_fluorescence_flag, 1);
  vrt::test::prepare_grid_state(fx.store, -1.0);
  const double l0 = 0.7;
  for (auto& a : rt::lspo) a = Array4{{l0, 0.1, 0.2, 0.3}};
  BoundaryFluxes saved{}, fluxes{};
  vrt::output_assembly(fx.call, saved, fluxes, fake_services);
  EXPECT_EQ(raman_saves, 0);

  namespace so = save_ocean_mod;
  const int f = rt::olyr(1).first_level;
  ASSERT_EQ(so::numtotaltauex, rt::nttau - f + 1);
  EXPECT_EQ(so::oitau_ex, rt::oitau_prsv);
  EXPECT_EQ(so::irrad_sun_ex[0], rt::esun[0]);
  EXPECT_NEAR(so::tau_inelastic_ex(1), 1e-12, 1e-15);
  for (int k = 2; k <= so::numtotaltauex; ++k) EXPECT_GT(so::tau_inelastic_ex(k), so::tau_inelastic_ex(k - 1));
  EXPECT_NEAR(so::tau_inelastic_ex(so::numtotaltauex), rt::totaltau_prsv - rt::oitau_prsv, 1e-12);
  // The water's quadrature integrates an isotropic field over the sphere to
  // 4 pi up to the error of its refracted-image weights.
  double wsum = 0.0;
  for (int j = 1; j <= rt::nquado; ++j) wsum += rt::wto(j);
  EXPECT_NEAR(wsum, 2.0, 1e-4);
  const double diffuse = 2.0 * pi * wsum * l0;
  const double r = std::pow((nwater - 1.0) / (nwater + 1.0), 2);
  for (int k = 1; k <= so::numtotaltauex; ++k) {
    const double direct = (1.0 - r) * rt::esun[0] * std::exp(-rt::oitau) *
                          std::exp(-(rt::tau(f + k - 1) - rt::oitau));
    EXPECT_NEAR(so::diirad_scalar_tgd(k), diffuse + direct, 1e-13 * (diffuse + direct));
  }
  EXPECT_FALSE(so::xjsomain.allocated());

  // The depths are the run driver's to release: a second save without that
  // release stops.
  EXPECT_FATAL(so::tau_ex_allo(),
               "Attempting to allocate already allocated variable 'tau_inelastic_ex'");

  // The Raman source needs the Raman phase matrix of the excitation run; the
  // solver's own save stops without it.
  vrt::test::reset_solver_state();
  Prepared p = prepare(with_mode(flat_sea_table(), 1.0), 2);
  vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
  EXPECT_EQ(raman_saves, 1);
  EXPECT_FATAL(save_ocean_mod::save_ocean_rad(mu0),
               "RAMAN PHASE MATRIX OF THE EXCITATION WAVELENGTH IS NOT AVAILABLE");
}

// Every array of the call is released, the coefficient store included, for
// each bottom, detector layout and output path; a second call of the same
// kind in the same process then succeeds and gives the same results.
TEST_F(OutputAssembly, ReleaseLeavesNothingAndASecondCallRepeatsTheFirst) {
  // The ocean layout without its atmosphere detectors.
  RecordTableBuilder water_detectors_only;
  {
    const RecordTableBuilder full = flat_sea_table();
    const std::size_t iface = full.find(-100.0);
    for (std::size_t r = 0; r < full.rows.size(); ++r)
      if (!(r < iface && full.rows[r][0] == -1000.0)) water_detectors_only.row(full.rows[r]);
  }
  struct Case {
    const char* what;
    RecordTableBuilder table;
    int ncol;
    bool spherical;
  };
  const Case cases[] = {
      {"land, low order", land_table(), 2, false},
      {"land, mapped", land_table(), 20, false},
      {"land, spherical shell", land_table(), 2, true},
      {"flat sea, low order", flat_sea_table(), 2, false},
      {"flat sea, mapped", flat_sea_table(), 20, false},
      {"flat sea, detectors in the water only", water_detectors_only, 2, false},
      {"flat sea, fluorescence source", with_mode(flat_sea_table(), 4.0), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::test::reset_solver_state();
    vrt::set_solar_irradiance_provider([](double) { return 1800.0; });
    rt::spherical_shell_singlescattering_correction = c.spherical ? 1 : 0;
    std::vector<double> dirad[2], dstokes[2];
    for (int run = 0; run < 2; ++run) {
      Prepared p = prepare(c.table, c.ncol);
      vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
      vrt::release_run_arrays(p.fx->store);
      EXPECT_EQ(vrt::test::allocated_solver_arrays(p.fx->store), std::vector<std::string>{});
      EXPECT_FALSE(p.fx->store.allocated());
      dirad[run] = p.fx->dirad;
      dstokes[run] = p.fx->dstokes;
    }
    EXPECT_EQ(dirad[0], dirad[1]);
    EXPECT_EQ(dstokes[0], dstokes[1]);
  }
  ASSERT_EQ(water_detectors_only.detector_count(), 1);
}

TEST_F(OutputAssembly, ReleaseOfAMissingArrayStops) {
  Prepared p = prepare(flat_sea_table(), 2);
  vrt::output_assembly(*p.call, p.saved, p.fluxes, fake_services);
  rt::srpma.deallocate();
  EXPECT_FATAL(vrt::release_run_arrays(p.fx->store), "Attempt to DEALLOCATE unallocated 'srpma'");
}

// The flat-sea terms are collimated beams: only the mirror (or Snell)
// direction of the sun at its azimuth receives them.
TEST_F(OutputAssembly, FlatSeaDirectBeamTerms) {
  Prepared p = prepare(flat_sea_table(), 2);
  Array4 term;
  vrt::radacmdrct(mu0, 0.0, 0.6, 0.0, term, 1);
  expect_vec_near(term, glint(0.0, 0.6), 1e-15, "mirror");
  vrt::radacmdrct(mu0, 0.0, 0.6, 0.5 * pi / 180.0, term, 1);
  expect_vec_near(term, Array4{}, 0.0, "half a degree off the mirror plane");
  vrt::radacmdrct(mu0, 0.0, 0.61, 0.0, term, 1);
  expect_vec_near(term, Array4{}, 0.0, "off the mirror cosine");
  const double t = rt::tau(rt::indxdeto(1));
  vrt::radocmdrct(mu0, t, mu_snell, 0.0, term, 1);
  expect_vec_near(term, refracted(t, mu_snell), 1e-13, "Snell");
  vrt::radocmdrct(mu0, t, mu_snell + 1e-5, 0.0, term, 1);
  expect_vec_near(term, Array4{}, 0.0, "off the Snell cosine");
}

// ---------------------------------------------------------------------------
// The solver entry

class Vevoz : public OutputAssembly {};

// ---------------------------------------------------------------------------
// Whole solver calls. The many-order runs take the low-order output path, as
// every call does after one with two orders or fewer (the mapping switch is
// cleared here as such a call would clear it); the tail is on only where a
// test asks for it.

namespace {

// A conservative Rayleigh layer of optical thickness tau between a detector
// at the top and one at the ground, over a Lambertian ground of albedo a.
RecordTableBuilder rayleigh_layer(double tau, double albedo, double ssa = 1.0) {
  RecordTableBuilder b;
  b.detector().layer(1, tau, ssa, 0.55, 15.0, 0.0, 10.0).detector().lambertian(albedo, 1.0, 1.5, 0.0, 15.0);
  return b;
}

using Solution = vrt::test::CallResults;

// Counts of one whole solver call.
struct Counts {
  int ncol = 150;
  bool tail = false;
  double mu0 = -0.6;
  int nquada = 24;
  int nquado = 24;
  double deltataua = 0.005;
  double deltatauo = 0.005;
  std::vector<double> mu_out{-1.0, 1.0};
  std::vector<double> phi_out{0.0};
  // The highest expansion order of the phase matrices and Fourier order.
  int maxlord = 2;
  int maxmord = 2;
  // Set the mapping switch off and the tail switch as asked before the call;
  // otherwise they stay as the earlier calls of the process left them.
  bool set_switches = true;
  // Receives how far the orders had converged, when given.
  vrt::ConvergenceReport* report = nullptr;
};

Solution solve(const RecordTableBuilder& table, const Counts& s) {
  SolverCallFixture fx(table, 2, 2);
  fx.call.ncol = s.ncol;
  fx.call.nquada = s.nquada;
  fx.call.nquado = s.nquado;
  fx.call.deltataua = s.deltataua;
  fx.call.deltatauo = s.deltatauo;
  fx.call.maxlord = s.maxlord;
  fx.call.maxmord = s.maxmord;
  fx.call.mu0 = s.mu0;
  fx.mu_out = s.mu_out;
  fx.phi_out = s.phi_out;
  fx.call.convergence = s.report;
  if (s.set_switches) {
    rt::rad_map = 0;
    rt::geosr = s.tail ? 1 : 0;
  }
  const std::string out =
      vrt::test::captured_stdout([&] { vrt::vevoz(fx.args()); });
  EXPECT_EQ(out, "");  // the solver prints nothing; the caller times it
  EXPECT_EQ(vrt::test::allocated_solver_arrays(fx.store), std::vector<std::string>{});
  return Solution{fx.dirad, fx.dstokes, fx.call.ndet, fx.call.n_mu_out, fx.call.n_phi_out};
}

class SolverRun : public OutputAssembly {
 protected:
  void SetUp() override {
    OutputAssembly::SetUp();
  }
};

}  // namespace

// A conservative layer reflects or transmits the whole incident flux
// pi |mu0|: over a black ground R + T = 1; over a Lambertian ground of albedo
// A the ground absorbs (1 - A) of what reaches it, F_up(top) + (1 - A)
// F_down(ground) = pi |mu0|.
TEST_F(SolverRun, ConservativeLayerConservesEnergy) {
  const double incident = pi * 0.6;
  for (const double tau : {0.25, 1.0})
    for (const double a : {0.0, 0.3}) {
      vrt::test::reset_solver_state();
      const Solution r = solve(rayleigh_layer(tau, a), Counts{});
      EXPECT_NEAR((r.dir(1, 2) + (1.0 - a) * r.dir(2, 1)) / incident, 1.0, 1e-6)
          << "tau " << tau << " albedo " << a;
      // The top receives the sun alone; a black ground sends nothing up.
      EXPECT_NEAR(r.dir(1, 1), incident, 1e-15);
      if (a == 0.0) {
        EXPECT_EQ(r.dir(2, 2), 0.0);
      } else {
        EXPECT_NEAR(r.dir(2, 2), a * r.dir(2, 1), 1e-12 * r.dir(2, 1));
      }
    }
}

// The albedo law of a Lambertian ground: the light the ground reflects meets
// the layer from below as isotropic unpolarised light, of which the layer
// returns the spherical albedo s; summed over the reflections,
//   F_down(ground; A) = F_down(ground; 0) / (1 - A s),
//   F_up(top; A) = F_up(top; 0) + A F_down(ground; 0) (1 - s) / (1 - A s)
// for a conservative layer (whose spherical transmission is 1 - s). s is
// taken from the same solver over a black ground: s = 2 int R(mu0) mu0 dmu0
// with R the plane albedo F_up(top)/(pi |mu0|), by Gauss quadrature in mu0
// at the cosines of the solver's own streams.
// The light the ground sends up is integrated through the layer with the
// source model of the sub-layers, the sun's with the exact first order, so
// the law holds to the discretisation of the sub-layers: about 1e-5 at 0.005
// for A = 0.8, falling with the square of the sub-layer thickness.
TEST_F(SolverRun, AlbedoLawOfALambertianGround) {
  const double tau = 1.0;
  Counts c;
  c.nquada = 16;
  constexpr int nmu0 = 8;
  double x[nmu0], w[nmu0];
  vrt::gauss_legendre(0.0, 1.0, x, w, nmu0);
  double s = 0.0;
  for (int j = 0; j < nmu0; ++j) {
    vrt::test::reset_solver_state();
    c.mu0 = -x[j];
    const Solution r = solve(rayleigh_layer(tau, 0.0), c);
    s += 2.0 * w[j] * x[j] * r.dir(1, 2) / (pi * x[j]);
  }
  ASSERT_GT(s, 0.3);
  ASSERT_LT(s, 0.6);

  c.mu0 = -0.6;
  vrt::test::reset_solver_state();
  const Solution black = solve(rayleigh_layer(tau, 0.0), c);
  for (const double a : {0.25, 0.5, 0.8}) {
    vrt::test::reset_solver_state();
    const Solution r = solve(rayleigh_layer(tau, a), c);
    EXPECT_NEAR(r.dir(2, 1) / (black.dir(2, 1) / (1.0 - a * s)), 1.0, 2e-5) << "albedo " << a;
    const double up = black.dir(1, 2) + a * black.dir(2, 1) * (1.0 - s) / (1.0 - a * s);
    EXPECT_NEAR(r.dir(1, 2) / up, 1.0, 2e-5) << "albedo " << a;
  }
}

// A conservative atmosphere over a calm sea with a conservative water body
// and a black floor: no level absorbs, so the net flux F_down - F_up is the
// same at every detector, in the air and in the water, and equals the flux
// the column keeps, pi |mu0| - F_up(top) (what the floor absorbs).
TEST_F(SolverRun, NetFluxIsConstantThroughAConservativeColumnOverAFlatSea) {
  RecordTableBuilder t;
  t.detector()
      .layer(1, 0.5, 1.0, 0.55, 15.0, 0.0, 10.0)
      .detector()
      .interface(0.0, 1.34, 0.0, 0.0)
      .detector()
      .layer(2, 0.3, 1.0, 0.55, 15.0, 0.0, 0.0)
      .detector()
      .layer(2, 0.7, 1.0, 0.55, 15.0, 0.0, 0.0)
      .detector()
      .lambertian(0.0, 1.0, 1.5, 0.0, 15.0);
  Counts c;
  c.nquado = 28;
  const Solution r = solve(t, c);
  ASSERT_EQ(r.ndet, 5);
  const double kept = pi * 0.6 - r.dir(1, 2);
  ASSERT_GT(kept, 0.5);
  for (int d = 1; d <= 5; ++d)
    EXPECT_NEAR((r.dir(d, 1) - r.dir(d, 2)) / kept, 1.0, 1e-6) << "detector " << d;
  // Across the sea surface the net flux passes unchanged: the specular
  // reflection and the refraction of the flat surface (with the n^2 law of
  // the radiance) lose nothing.
  EXPECT_NEAR(r.dir(2, 1) - r.dir(2, 2), r.dir(3, 1) - r.dir(3, 2), 1e-9 * kept);
}

// The polarised Rayleigh layer of the published tables (optical thickness
// 0.5, mu0 = 0.2, black ground): the field leaving the top along the
// vertical up-going stream matches the mu = 1 row at all seven azimuths. The
// table gives pi I/F0, F0 the incident flux normal to the beam, which for
// the solar input pi is the radiance itself. It refers Q to the plane
// normal to the meridian plane, this solver to the meridian plane: the light
// leaving along the vertical, polarised normal to the sun's vertical plane,
// has Q > 0 there and Q < 0 here, so Q changes sign as a whole. U keeps its
// sign, V is zero.
TEST_F(SolverRun, RayleighLayerMatchesThePublishedTableAlongTheVertical) {
  struct Entry {
    double phi_deg, i, q, u;
  };
  std::vector<Entry> table;
  {
    vrt::TextTable t(vrt::test::data_dir() / "benchmarks" / "rayleigh_tau0.5_mu0_0.2_toa.txt");
    std::string line;
    while (t.next_line(line)) {
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> tok = vrt::split_free_format(line);
      ASSERT_EQ(tok.size(), 5u) << line;
      double v[5];
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(vrt::parse_real(tok[k], v[k])) << line;
      if (v[0] == 1.0) table.push_back(Entry{v[1], v[2], v[3], v[4]});
    }
  }
  ASSERT_EQ(table.size(), 7u);

  Counts c;
  c.mu0 = -0.2;
  c.ncol = 100;
  c.deltataua = 0.0025;
  c.phi_out.clear();
  for (const Entry& e : table) c.phi_out.push_back(e.phi_deg * pi / 180.0);
  const Solution r = solve(rayleigh_layer(0.5, 0.0), c);
  const int up = 2;  // user cosine +1
  for (std::size_t k = 1; k <= table.size(); ++k) {
    const Entry& e = table[k - 1];
    const int kk = static_cast<int>(k);
    EXPECT_NEAR(r.st(1, up, kk, 1) / e.i, 1.0, 1e-5) << "phi " << e.phi_deg;
    EXPECT_NEAR(-r.st(1, up, kk, 2), e.q, 1e-5) << "phi " << e.phi_deg;
    EXPECT_NEAR(r.st(1, up, kk, 3), e.u, 1e-5) << "phi " << e.phi_deg;
    EXPECT_EQ(r.st(1, up, kk, 4), 0.0) << "phi " << e.phi_deg;
  }
}

// The geometric-series tail in a whole call (a conservative layer over a
// bright ground, where the orders fall off slowly): at ten orders the plain
// sums lack several per cent of the converged field, the tail brings the
// irradiances and the radiances to within a small part of that gap, and more
// orders bring it closer still. The irradiances come from the Fourier-order-0
// detector sums, whose U and V are zero, so they are extrapolated only
// because each Stokes component has its own gate.
TEST_F(SolverRun, TailApproachesTheManyOrderSum) {
  Counts c;
  c.deltataua = 0.01;
  c.ncol = 300;
  const Solution ref = solve(rayleigh_layer(1.0, 0.8), c);
  // Relative errors of the ground's downward and the top's upward
  // irradiance and of the radiance leaving the top along the vertical.
  auto errors = [&ref](const Solution& r) {
    return std::vector<double>{std::fabs(r.dir(2, 1) / ref.dir(2, 1) - 1.0),
                               std::fabs(r.dir(1, 2) / ref.dir(1, 2) - 1.0),
                               std::fabs(r.st(1, 2, 1, 1) / ref.st(1, 2, 1, 1) - 1.0)};
  };
  std::vector<double> tail_error[2];
  for (int run = 0; run < 2; ++run) {
    const int n = run == 0 ? 10 : 20;
    vrt::test::reset_solver_state();
    c.ncol = n;
    c.tail = false;
    const std::vector<double> plain = errors(solve(rayleigh_layer(1.0, 0.8), c));
    vrt::test::reset_solver_state();
    c.tail = true;
    tail_error[run] = errors(solve(rayleigh_layer(1.0, 0.8), c));
    for (std::size_t q = 0; q < plain.size(); ++q) {
      if (n == 10) {
        EXPECT_GT(plain[q], 0.05) << q;
      }
      EXPECT_LT(tail_error[run][q], 0.01 * plain[q]) << "quantity " << q << ", " << n << " orders";
    }
  }
  for (std::size_t q = 0; q < 3; ++q) EXPECT_LT(tail_error[1][q], tail_error[0][q]) << q;
}

// The tail never adds light that the orders do not support. In an optically
// thick slab the ratio of successive orders is still moving at a few orders
// (the light has not yet spread through the layer), and a geometric
// remainder drawn from the last two orders alone overshoots the converged
// field. With the ratio required to have settled within [0, the largest
// single-scattering albedo], the tail lies between the plain sum and the
// many-order answer (within 0.2 %, what a settled ratio leaves open), and
// where the light leaves the top it closes a good part of the gap, for
// conservative and absorbing slabs. The call reports what the last order and
// the tail still carry.
TEST_F(SolverRun, TailNeverOvershootsTheManyOrderSum) {
  struct Case {
    double tau, ssa, albedo;
    int ncol;
  };
  const Case cases[] = {
      {4.0, 1.0, 0.0, 5},   // conservative, thick: the ratio still climbs
      {4.0, 0.99, 0.0, 10},
      {8.0, 0.95, 0.3, 5},  // absorbing, thick, over a grey ground
      {1.0, 0.9, 0.8, 5},   // absorbing, thin, over a bright ground
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("tau " + std::to_string(k.tau) + " ssa " + std::to_string(k.ssa) + " albedo " +
                 std::to_string(k.albedo) + " orders " + std::to_string(k.ncol));
    Counts c;
    c.nquada = 8;
    c.deltataua = 0.05;
    c.ncol = 400;
    vrt::test::reset_solver_state();
    const Solution ref = solve(rayleigh_layer(k.tau, k.albedo, k.ssa), c);
    c.ncol = k.ncol;
    vrt::test::reset_solver_state();
    const Solution plain = solve(rayleigh_layer(k.tau, k.albedo, k.ssa), c);
    c.ncol = k.ncol - 1;
    vrt::test::reset_solver_state();
    const Solution before = solve(rayleigh_layer(k.tau, k.albedo, k.ssa), c);
    c.ncol = k.ncol;
    c.tail = true;
    vrt::ConvergenceReport report;
    c.report = &report;
    vrt::test::reset_solver_state();
    const Solution tail = solve(rayleigh_layer(k.tau, k.albedo, k.ssa), c);
    c.report = nullptr;
    // The call's report: the largest shares of the irradiances (top and
    // ground, down and up) that the last order and the tail carry, the last
    // order being the difference of the plain sums of ncol and ncol - 1
    // orders.
    EXPECT_TRUE(report.judged);
    EXPECT_EQ(report.orders, k.ncol);
    EXPECT_FALSE(report.emission);
    vrt::FluxShare last, added;
    for (int d = 1; d <= 2; ++d)
      for (int col = 1; col <= 2; ++col) {
        const double total = tail.dir(d, col);
        if (!(total > 0.0)) continue;
        const double l = (plain.dir(d, col) - before.dir(d, col)) / total;
        const double a = (total - plain.dir(d, col)) / total;
        if (l > last.share) last = vrt::FluxShare{l, d, col};
        if (a > added.share) added = vrt::FluxShare{a, d, col};
      }
    EXPECT_NEAR(report.last_order.share, last.share, 1e-9 * last.share);
    EXPECT_EQ(report.last_order.detector, last.detector);
    EXPECT_EQ(report.last_order.column, last.column);
    EXPECT_NEAR(report.tail.share, added.share, 1e-9 * added.share);
    EXPECT_EQ(report.tail.detector, added.detector);
    EXPECT_EQ(report.tail.column, added.column);
    // The upward irradiance at the top, the downward one at the ground and
    // the radiance leaving the top along the vertical.
    auto quantities = [](const Solution& r) {
      return std::vector<double>{r.dir(1, 2), r.dir(2, 1), r.st(1, 2, 1, 1)};
    };
    const std::vector<double> qr = quantities(ref), qp = quantities(plain), qt = quantities(tail);
    for (std::size_t q = 0; q < qr.size(); ++q) {
      SCOPED_TRACE("quantity " + std::to_string(q));
      ASSERT_LT(qp[q], qr[q]);  // the orders computed miss part of the light
      EXPECT_GE(qt[q], qp[q]);
      EXPECT_LE(qt[q], qr[q] * (1.0 + 2e-3));
    }
    // Where the light leaves the slab the orders have settled enough for a
    // tail, which brings the field closer to the converged one.
    EXPECT_LT(qr[0] - qt[0], 0.8 * (qr[0] - qp[0]));
    EXPECT_LT(qr[2] - qt[2], 0.8 * (qr[2] - qp[2]));
  }
}

// The bound on the ratio of successive orders is the largest albedo the
// light meets in the column, the ground's among them. Under a layer that
// scatters little (albedo 0.3) over a bright ground (0.95) the orders fall at
// the pace of the light's passages between the ground and the layer, a
// ratio above the layer's albedo: the tail must still extrapolate there.
// At eight orders the plain sums lack about 1e-4 of the converged
// irradiances and of the radiance leaving the top along the vertical; the
// tail closes nearly all of that gap.
TEST_F(SolverRun, TailExtrapolatesWhereABrightGroundBoundsTheRatio) {
  const RecordTableBuilder column = rayleigh_layer(1.0, 0.95, 0.3);
  Counts c;
  c.nquada = 8;
  c.deltataua = 0.05;
  c.mu0 = -0.5;
  c.ncol = 300;
  vrt::test::reset_solver_state();
  const Solution ref = solve(column, c);
  c.ncol = 8;
  vrt::test::reset_solver_state();
  const Solution plain = solve(column, c);
  c.tail = true;
  vrt::test::reset_solver_state();
  const Solution tail = solve(column, c);
  // The upward irradiance at the top, the downward one at the ground and the
  // radiance leaving the top along the vertical.
  auto quantities = [](const Solution& r) {
    return std::vector<double>{r.dir(1, 2), r.dir(2, 1), r.st(1, 2, 1, 1)};
  };
  const std::vector<double> qr = quantities(ref), qp = quantities(plain), qt = quantities(tail);
  for (std::size_t q = 0; q < qr.size(); ++q) {
    SCOPED_TRACE("quantity " + std::to_string(q));
    ASSERT_GT(qr[q] - qp[q], 1e-5 * qr[q]);
    EXPECT_LT(std::fabs(qr[q] - qt[q]), 0.05 * (qr[q] - qp[q]));
  }
}

// What the call reports that raising the orders may still change, against
// what raising them to 300 does change: the largest relative change of the
// four irradiances and of I at every view direction (above 1 % of the
// largest at its level). The report says the orders have not converged
// exactly where that change exceeds 1e-3, in slabs thin and thick, with and
// without absorption, over black, grey and bright grounds; in several of
// them the last order still adds more than 1e-3 of an irradiance, or the
// tail more than 1 %, where the result has long converged. Near convergence
// the estimate lies within a small factor of the change.
TEST_F(SolverRun, ReportedRemainingChangeFollowsRaisingTheOrders) {
  struct Case {
    double tau, ssa, albedo, mu0;
    int ncol;
    bool unconverged;
  };
  const Case cases[] = {
      {0.5, 1.0, 0.0, 0.2, 4, true},    // the published Rayleigh slab at four orders
      {0.5, 1.0, 0.0, 0.2, 8, false},   // ... at eight: the last order adds 0.26 %
      {1.0, 1.0, 0.8, 0.6, 10, false},  // the tail adds 9 % and has it right
      {1.0, 1.0, 0.8, 0.6, 20, false},
      {1.0, 0.9, 0.8, 0.6, 8, false},
      {1.0, 0.3, 0.95, 0.6, 8, false},  // a bright ground under a dark layer
      {2.0, 0.99, 0.5, 0.3, 12, true},
      {4.0, 1.0, 0.0, 0.6, 20, true},   // thick and conservative
      {8.0, 0.95, 0.3, 0.6, 20, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("tau " + std::to_string(k.tau) + " ssa " + std::to_string(k.ssa) + " albedo " +
                 std::to_string(k.albedo) + " mu0 " + std::to_string(k.mu0) + " orders " +
                 std::to_string(k.ncol));
    const RecordTableBuilder column = rayleigh_layer(k.tau, k.albedo, k.ssa);
    Counts c;
    c.nquada = 8;
    c.deltataua = 0.05;
    c.mu0 = -k.mu0;
    c.mu_out = {-1.0, -0.5, 0.5, 1.0};
    c.phi_out = {0.0, 1.5, 3.0};
    c.tail = true;
    c.ncol = 300;
    vrt::test::reset_solver_state();
    const Solution ref = solve(column, c);
    vrt::ConvergenceReport report;
    c.report = &report;
    c.ncol = k.ncol;
    vrt::test::reset_solver_state();
    const Solution r = solve(column, c);
    double flux = 0.0, radiance = 0.0;
    for (int d = 1; d <= 2; ++d) {
      for (int col = 1; col <= 2; ++col)
        if (ref.dir(d, col) > 0.0)
          flux = std::max(flux, std::fabs(r.dir(d, col) / ref.dir(d, col) - 1.0));
      double largest = 0.0;
      for (int i = 1; i <= 4; ++i)
        for (int p = 1; p <= 3; ++p) largest = std::max(largest, ref.st(d, i, p, 1));
      for (int i = 1; i <= 4; ++i)
        for (int p = 1; p <= 3; ++p)
          if (ref.st(d, i, p, 1) > 0.01 * largest)
            radiance = std::max(radiance, std::fabs(r.st(d, i, p, 1) / ref.st(d, i, p, 1) - 1.0));
    }
    ASSERT_TRUE(report.judged);
    EXPECT_EQ(vrt::orders_unconverged(report), k.unconverged)
        << "changes: irradiance " << flux << ", I " << radiance << "; reported "
        << report.remaining.share << ", " << report.remaining_radiance.share;
    EXPECT_EQ(std::max(flux, radiance) > vrt::remaining_share_limit, k.unconverged);
    EXPECT_GE(report.remaining.share, 0.5 * flux);
    EXPECT_GE(report.remaining_radiance.share, 0.5 * radiance);
    if (flux < 0.05) {
      EXPECT_LE(report.remaining.share, 3.0 * flux);
    }
    if (radiance < 0.05) {
      EXPECT_LE(report.remaining_radiance.share, 3.0 * radiance);
    }
  }
}

// Consecutive calls in one process: every call releases what it created, so
// the next one builds its state again, and the same call gives the same
// results. After a first call with two orders the process takes the
// low-order path, for every bottom and detector layout.
TEST_F(SolverRun, ConsecutiveCallsRepeatEachOther) {
  auto sea = [](bool air_detectors, bool water_detectors) {
    RecordTableBuilder t;
    if (air_detectors) t.detector();
    t.layer(1, 0.3, 0.95, 0.55, 15.0, 0.0, 10.0);
    if (air_detectors) t.detector();
    t.interface(0.0, 1.34, 0.0, 0.0);
    if (water_detectors) t.detector();
    t.layer(2, 0.5, 0.9, 0.55, 15.0, 0.0, 0.0);
    if (water_detectors) t.detector();
    t.lambertian(0.05, 1.0, 1.5, 0.0, 15.0);
    return t;
  };
  struct Case {
    const char* what;
    RecordTableBuilder table;
  };
  const Case cases[] = {
      {"Lambertian land", rayleigh_layer(0.3, 0.3, 0.95)},
      {"flat sea, detectors in air and water", sea(true, true)},
      {"flat sea, detectors in the water only", sea(false, true)},
      {"flat sea, detectors in the air only", sea(true, false)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vrt::test::reset_solver_state();
    Counts c;
    c.deltataua = 0.05;
    c.deltatauo = 0.1;
    c.nquado = 28;
    c.phi_out = {0.0, 1.0, 2.5};
    c.set_switches = false;
    c.ncol = 2;
    solve(k.table, c);
    ASSERT_EQ(rt::rad_map, 0);
    ASSERT_EQ(rt::geosr, 0);
    c.ncol = 8;
    const Solution first = solve(k.table, c);
    const Solution second = solve(k.table, c);
    EXPECT_EQ(first.dirad, second.dirad);
    EXPECT_EQ(first.dstokes, second.dstokes);
    for (double v : first.dstokes) EXPECT_TRUE(std::isfinite(v));
    // Every detector sees light coming down.
    for (int d = 1; d <= first.ndet; ++d) EXPECT_GT(first.dir(d, 1), 0.0);
  }
}

// The phase-matrix components of a call (between the streams, from the sun
// and its flat-sea image, and to the output cosines for the mapping, in air
// and in water) are created uncleared, their creator writing every element.
// With every uncleared creation filled with NaNs first, a call over a
// Lambertian ground and one over a flat sea with detectors in air and water
// give the same bits as on cleared storage: no element is read before it is
// written. So does a call of more Fourier orders (4) than expansion orders
// (2), whose components of the orders above the expansion are zero, set so
// by their creator: its field is the field of the call of two Fourier
// orders (to rounding: the mapping's sums run over more terms).
TEST_F(SolverRun, UnclearedComponentsAreWrittenBeforeTheyAreRead) {
  RecordTableBuilder sea;
  sea.detector().layer(1, 0.3, 0.95, 0.55, 15.0, 0.0, 10.0).detector().interface(0.0, 1.34, 0.0, 0.0);
  sea.detector().layer(2, 0.5, 0.9, 0.55, 15.0, 0.0, 0.0).detector().lambertian(0.05, 1.0, 1.5, 0.0, 15.0);
  struct Case {
    const char* what;
    RecordTableBuilder table;
    int maxmord;
  };
  const Case cases[] = {{"Lambertian land", rayleigh_layer(0.3, 0.3, 0.95), 2},
                        {"flat sea, detectors in air and water", sea, 2},
                        {"Lambertian land, Fourier orders above the expansion",
                         rayleigh_layer(0.3, 0.3, 0.95), 4},
                        {"flat sea, Fourier orders above the expansion", sea, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Counts c;
    c.deltataua = 0.05;
    c.deltatauo = 0.1;
    c.nquada = 12;
    c.nquado = 16;
    c.ncol = 8;
    c.mu_out = {-0.9, -0.4, 0.3, 0.8};
    c.phi_out = {0.0, 1.0, 2.5};
    c.set_switches = false;
    c.maxmord = k.maxmord;
    vrt::test::reset_solver_state();
    const Solution fresh = [&] {
      const vrt::test::PoisonSetting off(false);
      return solve(k.table, c);
    }();
    ASSERT_EQ(rt::rad_map, 1);
    vrt::test::reset_solver_state();
    const Solution poisoned = [&] {
      const vrt::test::PoisonSetting on(true);
      return solve(k.table, c);
    }();
    ASSERT_EQ(fresh.dstokes.size(), poisoned.dstokes.size());
    ASSERT_EQ(fresh.dirad.size(), poisoned.dirad.size());
    EXPECT_EQ(std::memcmp(fresh.dstokes.data(), poisoned.dstokes.data(),
                          fresh.dstokes.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(fresh.dirad.data(), poisoned.dirad.data(),
                          fresh.dirad.size() * sizeof(double)), 0);
    for (double v : fresh.dstokes) ASSERT_TRUE(std::isfinite(v));
    for (double v : poisoned.dstokes) ASSERT_TRUE(std::isfinite(v));
    if (k.maxmord > 2) {
      c.maxmord = 2;
      vrt::test::reset_solver_state();
      const Solution two = solve(k.table, c);
      ASSERT_EQ(two.dstokes.size(), poisoned.dstokes.size());
      for (std::size_t i = 0; i < two.dstokes.size(); ++i)
        EXPECT_NEAR(poisoned.dstokes[i], two.dstokes[i], 1e-14 * (1.0 + std::fabs(two.dstokes[i])))
            << "Stokes value " << i;
      EXPECT_EQ(poisoned.dirad, two.dirad);
    }
  }
}

// Over a rough sea the facets spread the glint and the refracted beam into
// radiances. Integrated over their hemispheres, the reflected and the
// transmitted flux of a beam at the surface share its flux pi |mu0|, the
// reflected part close to the Fresnel reflectance of the mean surface; in
// the wrong hemisphere the glint is zero.
TEST(DirectBeamTerms, RoughSeaTermsShareTheBeamAtTheSurface) {
  vrt::test::reset_solver_state();
  rt::flato = 0;
  rt::nwre = nwater;
  rt::nwim = 0.0;
  rt::nsqw = nwater * nwater;
  rt::wndspd = 2.0;
  rt::sigmasq = 0.003 + 0.00512 * rt::wndspd;
  rt::nalyr = 1;
  rt::secant_thetal_prsv.allocate(vrt::Dim(0, 1));
  rt::secant_thetal_prsv.fill(1.0 / -mu0);
  rt::oitau = 0.0;
  const int nmu = 800, nphi = 720;
  double up = 0.0, down = 0.0;
  Array4 term;
  for (int a = 0; a < nmu; ++a) {
    const double mu = (a + 0.5) / nmu;
    for (int b = 0; b < nphi; ++b) {
      const double phi = -pi + (b + 0.5) * 2.0 * pi / nphi;
      vrt::radacmdrct(mu0, 0.0, mu, phi, term, 1);
      up += term.I() * mu;
      vrt::radocmdrct(mu0, 0.0, -mu, phi, term, 1);
      down += term.I() * mu;
      vrt::radacmdrct(mu0, 0.0, -mu, phi, term, 1);
      EXPECT_EQ(term.I(), 0.0);
    }
  }
  const double cell = (1.0 / nmu) * (2.0 * pi / nphi);
  up *= cell;
  down *= cell;
  const double beam = pi * -mu0;
  Matrix44 r;
  vrt::frsnl_r2(nwater, 0.0, std::acos(-mu0), r);
  EXPECT_NEAR(up / (r(1, 1) * beam), 1.0, 0.06);
  EXPECT_NEAR((up + down) / beam, 1.0, 1e-3);
  vrt::test::reset_solver_state();
}

// A Ross-Li bottom with the isotropic kernel alone is a Lambertian reflector
// of albedo fiso: the beam of irradiance pi |mu0| that reaches it leaves the
// radiance fiso |mu0| in every up-going direction, attenuated to the
// detector along the view; down-going directions receive nothing.
TEST(DirectBeamTerms, IsotropicBottomTermIsLambertian) {
  vrt::test::reset_solver_state();
  rosslibrdf::frosslibrdf = 1;
  rosslibrdf::fiso = 0.3;
  rt::nmbre = 1.5;
  rt::nalyr = 1;
  rt::secant_thetal_prsv.allocate(vrt::Dim(0, 1));
  rt::secant_thetal_prsv.fill(1.0 / -mu0);
  rt::totaltau = 0.4;
  rt::totaltau_prsv = 0.5;
  Array4 term;
  for (const double mu : {0.2, 0.6, 1.0})
    for (const double phi : {0.0, 1.0, pi}) {
      vrt::radarosslidrct(mu0, 0.1, mu, phi, term, 1);
      const double t = std::exp(-((0.4 - 0.1) / mu + 0.4 / -mu0));
      expect_vec_near(term, Array4{{0.3 * -mu0 * t, 0, 0, 0}}, 1e-15, "scaled depths");
      vrt::radarosslidrct(mu0, 0.1, mu, phi, term, 0);
      const double tu = std::exp(-((0.5 - 0.1) / mu + 0.5 / -mu0));
      expect_vec_near(term, Array4{{0.3 * -mu0 * tu, 0, 0, 0}}, 1e-15, "unscaled depths");
      vrt::radarosslidrct(mu0, 0.1, -mu, phi, term, 1);
      expect_vec_near(term, Array4{}, 0.0, "down-going");
    }
  vrt::test::reset_solver_state();
}

