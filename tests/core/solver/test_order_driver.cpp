// The order-of-scattering loops, the sums over the orders, the boundary
// fluxes of each order and the geometric-series tail, run on a state built by
// hand with stand-in steps whose fields are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "solver/order_driver.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "solver/solar_service.hpp"
#include "solver_state.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"
#include "solver/source_integration.hpp"
#include "solver/vevoz.hpp"

namespace rt = rtutility;
using vrt::Array4;
using vrt::BoundaryFluxes;
using vrt::Dim;
using vrt::FArray;
using vrt::test::land_table;
using vrt::test::ocean_table;
using vrt::test::RecordTableBuilder;
using vrt::test::SolverCallFixture;

namespace {

constexpr double pi = std::numbers::pi;

// ---------------------------------------------------------------------------
// Stand-in steps. The first order writes a fixed field f1; the source step
// copies the field into the source; the integration maps the source of each
// level linearly onto the next order's field, either by a factor q (each
// order is q times the one before: a geometric series) or by a 2x2 mixing of
// stream pairs with two eigenvalues (a sum of two geometric series, like the
// orders of a real scattering operator).

struct Fake {
  std::vector<std::string> log;
  bool mixing = false;
  double q = 0.5;
  // Boundary fluxes the coupling saw at m = 0, one per order.
  std::vector<BoundaryFluxes> seen;
  // Whether the ocean slice was zero when the first order started.
  std::vector<bool> ocean_slice_zero;
  // Nothing recorded: the steps may run at the same time.
  bool quiet = false;
};
Fake fake;

void note(const std::string& step) {
  if (!fake.quiet) fake.log.push_back(step);
}

// First-order field: positive decreasing intensities, Q of either sign,
// U only at m > 0, no V (as for Rayleigh scattering).
Array4 f1(int i, int l, int m) {
  Array4 a;
  a.I() = (1.0 + 0.1 * i + 0.01 * l) / (1.0 + m);
  a.Q() = (i % 2 == 0 ? -0.2 : 0.15) * a.I();
  a.U() = m > 0 ? 0.05 * i / (1.0 + m) : 0.0;
  a.V() = 0.0;
  return a;
}

int la() { return rt::alyr(rt::nalyr).last_level; }
int fo() { return rt::olyr(1).first_level; }

void fake_first(int m, double) {
  note("first " + std::to_string(m));
  if (rt::has_water()) {
    bool zero = true;
    for (int i = 1; i <= rt::nquado; ++i)
      for (int l = fo(); l <= rt::nttau; ++l)
        for (int k = 1; k <= 4; ++k) zero = zero && rt::lspmno(i, l, m)(k) == 0.0;
    if (!fake.quiet) fake.ocean_slice_zero.push_back(zero);
  }
  for (int i = 1; i <= rt::nquada; ++i)
    for (int l = 1; l <= la(); ++l) rt::lspmna(i, l, m) = f1(i, l, m);
  if (rt::has_water())
    for (int i = 1; i <= rt::nquado; ++i)
      for (int l = fo(); l <= rt::nttau; ++l) rt::lspmno(i, l, m) = 0.5 * f1(i, l, m);
}

void fake_inelastic(int m, const phase_matrix_truncation::CoefficientStore&) {
  note("inelastic " + std::to_string(m));
  for (int i = 1; i <= rt::nquado; ++i)
    for (int l = fo(); l <= rt::nttau; ++l) rt::sourcefo(i, l, m) = Array4{{0.01 * i + l, 0, 0, 0}};
}

// Next order from the source: q J, or stream pairs (i, Na + 1 - i) mixed by
// [[0.6, 0.2], [0.2, 0.6]] (eigenvalues 0.8 and 0.4).
void map_source(FArray<Array4, 3>& field, const FArray<Array4, 3>& src, int n, int l0, int l1,
                int m) {
  for (int l = l0; l <= l1; ++l)
    for (int i = 1; i <= n; ++i) {
      if (!fake.mixing) {
        field(i, l, m) = fake.q * src(i, l, m);
      } else {
        const int j = n + 1 - i;
        field(i, l, m) = 0.6 * src(i, l, m) + 0.2 * src(j, l, m);
      }
    }
}

void fake_integrate_atmosphere(int m) {
  note("integrate atmosphere " + std::to_string(m));
  map_source(rt::lspmna, rt::sourcefa, rt::nquada, 1, la(), m);
}

void fake_integrate_ocean(int m) {
  note("integrate ocean " + std::to_string(m));
  map_source(rt::lspmno, rt::sourcefo, rt::nquado, fo(), rt::nttau, m);
}

void fake_coupling(int m, const BoundaryFluxes& f) {
  note("coupling " + std::to_string(m));
  if (m == 0 && !fake.quiet) fake.seen.push_back(f);
}

void fake_source_atmosphere(int m) {
  note("source atmosphere " + std::to_string(m));
  for (int i = 1; i <= rt::nquada; ++i)
    for (int l = 1; l <= la(); ++l) rt::sourcefa(i, l, m) = rt::lspmna(i, l, m);
}

void fake_source_ocean(int m) {
  note("source ocean " + std::to_string(m));
  for (int i = 1; i <= rt::nquado; ++i)
    for (int l = fo(); l <= rt::nttau; ++l) rt::sourcefo(i, l, m) = rt::lspmno(i, l, m);
}

const vrt::OrderSteps fake_steps{fake_first,         fake_inelastic,         fake_integrate_atmosphere,
                                 fake_integrate_ocean, fake_coupling,        fake_source_atmosphere,
                                 fake_source_ocean};

// Sum over orders 1..n of q^(order - 1).
double geometric_sum(double q, int n) {
  double s = 0.0, t = 1.0;
  for (int k = 1; k <= n; ++k, t *= q) s += t;
  return s;
}

// Downward flux over pi at the ground from the intensities of a field at
// Fourier order 0, the way the driver forms the Lambertian bottom radiance.
double down_flux_over_pi(const FArray<Array4, 3>& f, int level) {
  double s = 0.0;
  for (int i = 1; i <= rt::nqdad2; ++i) s += rt::wta(i) * std::fabs(rt::xja(i)) * f(i, level, 0).I();
  return 2.0 * s;
}

class OrderDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    vrt::test::reset_solver_state();
    fake = Fake{};
  }
  void TearDown() override { vrt::test::reset_solver_state(); }

  // Scene and grid state of a small column: 4 atmosphere streams (and 6 in
  // the water), Fourier orders 0..maxmord, ncol orders.
  void prepare(const RecordTableBuilder& table, int ncol, int maxmord) {
    fixture_ = std::make_unique<SolverCallFixture>(table, 8, 6);
    auto& c = fixture_->call;
    c.ncol = ncol;
    c.nquada = 2;
    c.nquado = 4;
    c.maxlord = 6;
    c.maxmord = maxmord;
    vrt::scene_setup(fixture_->args());
    vrt::test::prepare_grid_state(fixture_->store, c.mu0);
  }

  std::unique_ptr<SolverCallFixture> fixture_;
};

RecordTableBuilder flat_sea_table() {
  RecordTableBuilder b = ocean_table();
  b.set(b.find(-100.0), 2, 0.0);  // calm: a flat sea
  return b;
}

void expect_near_vec(const Array4& got, const Array4& want, double rel, const std::string& what) {
  for (int k = 1; k <= 4; ++k)
    EXPECT_NEAR(got(k), want(k), rel * (std::fabs(want(k)) + 1e-300)) << what << " component " << k;
}

}  // namespace

TEST_F(OrderDriver, CallSequenceOfOrdersAndFourierOrders) {
  // Three orders, two Fourier orders, no water.
  prepare(land_table(), 3, 1);
  BoundaryFluxes f{};
  vrt::order_driver(fixture_->store, -0.6, f, fake_steps);
  // The last order forms no source function: no order reads it.
  const std::vector<std::string> land = {
      "first 0", "coupling 0", "source atmosphere 0", "first 1", "coupling 1", "source atmosphere 1",
      "integrate atmosphere 0", "coupling 0", "source atmosphere 0",
      "integrate atmosphere 1", "coupling 1", "source atmosphere 1",
      "integrate atmosphere 0", "coupling 0",
      "integrate atmosphere 1", "coupling 1"};
  EXPECT_EQ(fake.log, land);

  // Water with a fluorescence source: its own first order for m <= 2 runs
  // before the elastic first order; the water is integrated and sourced in
  // every order.
  vrt::test::reset_solver_state();
  fake = Fake{};
  vrt::set_solar_irradiance_provider([](double) { return 1800.0; });
  RecordTableBuilder t = flat_sea_table();
  t.set(t.find(6.0), 6, 4.0);
  prepare(t, 2, 3);
  ASSERT_EQ(rt::fluorescence_source_flag, 1);
  vrt::order_driver(fixture_->store, -0.6, f, fake_steps);
  std::vector<std::string> water;
  for (int m = 0; m <= 3; ++m) {
    if (m <= 2) {
      water.push_back("inelastic " + std::to_string(m));
      water.push_back("integrate ocean " + std::to_string(m));
    }
    for (const char* s : {"first ", "coupling ", "source ocean ", "source atmosphere "})
      water.push_back(s + std::to_string(m));
  }
  for (int m = 0; m <= 3; ++m)
    for (const char* s : {"integrate atmosphere ", "integrate ocean ", "coupling "})
      water.push_back(s + std::to_string(m));
  EXPECT_EQ(fake.log, water);
}

namespace {

// A smooth positive source of Fourier order m at optical depth t along
// stream i, falling off at the given rate below an offset: sources of
// different rates give the fits different rates, and so different
// coefficients of the m > 0 steps.
Array4 smooth_source(int i, double t, int m, double rate, double offset) {
  const double s = (1.0 + 0.1 * i) * (offset + std::exp(-rate * t)) / (1.0 + m);
  return Array4{{s, -0.1 * s, m > 0 ? 0.05 * s : 0.0, 0.0}};
}

// The sources of both media at Fourier orders lo..hi, at every level and at
// each layer's bottom boundary, with the fields cleared there.
void fill_sources(int lo, int hi, double rate, double offset) {
  auto bottom = [](const FArray<vrt::Pixel, 1>& lyr, int n, int k) {
    return k < n ? lyr(k).last_level + 1 : lyr(k).last_level;
  };
  for (int m = lo; m <= hi; ++m) {
    for (int i = 1; i <= rt::nquada; ++i) {
      for (int l = 1; l <= la(); ++l) {
        rt::sourcefa(i, l, m) = smooth_source(i, rt::tau(l), m, rate, offset);
        rt::lspmna(i, l, m) = Array4{};
      }
      for (int k = 1; k <= rt::nalyr; ++k)
        rt::srcfap(i, k, m) = smooth_source(i, rt::tau(bottom(rt::alyr, rt::nalyr, k)), m, rate, offset);
    }
    for (int i = 1; i <= rt::nquado; ++i) {
      for (int l = fo(); l <= rt::nttau; ++l) {
        rt::sourcefo(i, l, m) = smooth_source(i, rt::tau(l), m, 0.5 * rate, offset);
        rt::lspmno(i, l, m) = Array4{};
      }
      for (int k = 1; k <= rt::nolyr; ++k)
        rt::srcfop(i, k, m) =
            smooth_source(i, rt::tau(bottom(rt::olyr, rt::nolyr, k)), m, 0.5 * rate, offset);
    }
  }
}

void integrate(int m) {
  vrt::sourcefunc_integration_atmos(m);
  vrt::sourcefunc_integration_ocean(m);
}

// The fields of both media at Fourier orders lo..hi and, with rates, the
// kept rates, as bits.
std::vector<double> integrated(int lo, int hi, bool rates) {
  std::vector<double> v;
  for (const auto* f : {&rt::lspmna, &rt::lspmno})
    for (int m = lo; m <= hi; ++m)
      for (int l = f->lbound(2); l <= f->ubound(2); ++l)
        for (int i = 1; i <= f->extent(1); ++i)
          for (int k = 0; k < 4; ++k) v.push_back((*f)(i, l, m).s[k]);
  if (rates)
    for (const auto* a : {&rt::coefaldw, &rt::coefalup})
      for (double x : *a) v.push_back(x);
  return v;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// The two coefficient sets of the m > 0 steps: an order that reads a set
// formed ahead of it (while the order before still read its own, or at the
// start of the order where nothing was formed ahead) integrates every
// Fourier order to the bits of the order that forms its set in place at
// m = 0, and the order before, whose m > 0 integrations run after the next
// order's set was formed, to the bits of its own in place. Two orders of
// different sources: a set read that is not the one of its order, or a
// forming into the set being read, changes the m > 0 fields.
TEST_F(OrderDriver, CoefficientSetsFormedAheadIntegrateAsFormedInPlace) {
  const int mmax = 3;
  prepare(flat_sea_table(), 2, mmax);
  ASSERT_TRUE(rt::has_water());
  struct Source {
    double rate, offset;
  };
  const Source first{0.8, 0.2}, second{3.0, 0.05};
  // Each order alone, its set formed in place.
  auto in_place = [&](const Source& s) {
    vrt::sourcefunc_integration_reset();
    fill_sources(0, mmax, s.rate, s.offset);
    for (int m = 0; m <= mmax; ++m) integrate(m);
    return integrated(0, mmax, true);
  };
  auto m_positive = [&] { return integrated(1, mmax, false); };
  in_place(first);
  const std::vector<double> first_m_positive = m_positive();
  const std::vector<double> second_all = in_place(second);
  ASSERT_FALSE(same_bits(first_m_positive, m_positive()));

  for (bool formed_ahead : {true, false}) {
    SCOPED_TRACE(formed_ahead ? "formed ahead of the order" : "formed at its start");
    vrt::sourcefunc_integration_reset();
    // The first order: its set formed in place at m = 0; then the second
    // order's m = 0 source replaces the first's, and its set is formed
    // ahead from it, before the first order's m > 0 integrations read theirs.
    fill_sources(0, mmax, first.rate, first.offset);
    integrate(0);
    fill_sources(0, 0, second.rate, second.offset);
    if (formed_ahead) vrt::sourcefunc_integration_form_next_order(true);
    for (int m = 1; m <= mmax; ++m) integrate(m);
    EXPECT_TRUE(same_bits(m_positive(), first_m_positive)) << "the first order";
    // The second order reads the set formed for it, its m = 0 last.
    vrt::sourcefunc_integration_start_next_order(true);
    fill_sources(1, mmax, second.rate, second.offset);
    fill_sources(0, 0, second.rate, second.offset);
    for (int m = mmax; m >= 0; --m) integrate(m);
    EXPECT_TRUE(same_bits(integrated(0, mmax, true), second_all)) << "the second order";
  }
}

// With the real integration: forming the kept rates ahead for the next
// order while the m > 0 integrations read the current order's, and
// integrating m = 0 at the same time as the other Fourier orders, on any
// number of threads, gives the bits of the integration at m = 0 before
// them on one thread, in every order's sums and in the kept rates.
TEST_F(OrderDriver, IntegrationAtOrderZeroWithTheOtherFourierOrdersGivesTheSameBits) {
  struct Result {
    std::vector<double> values;
  };
  auto run = [&](bool ahead, int threads) {
    vrt::test::reset_solver_state();
    fake = Fake{};
    fake.quiet = true;
    fixture_ = std::make_unique<SolverCallFixture>(flat_sea_table(), 8, 6);
    auto& c = fixture_->call;
    c.ncol = 6;
    c.nquada = 8;
    c.nquado = 10;
    c.deltataua = 0.001;
    c.deltatauo = 0.005;
    c.maxlord = 6;
    c.maxmord = 5;
    vrt::scene_setup(fixture_->args());
    vrt::test::prepare_grid_state(fixture_->store, c.mu0);
    rt::geosr = 0;
    vrt::sourcefunc_integration_reset();
    vrt::OrderSteps steps = fake_steps;
    steps.integrate_atmosphere = vrt::sourcefunc_integration_atmos;
    steps.integrate_ocean = vrt::sourcefunc_integration_ocean;
    steps.concurrent_fourier_orders = true;
    if (ahead) {
      steps.form_next_order = vrt::sourcefunc_integration_form_next_order;
      steps.start_next_order = vrt::sourcefunc_integration_start_next_order;
    }
    const vrt::test::ThreadSetting setting(threads, 0.0);
    BoundaryFluxes f{};
    vrt::order_driver(fixture_->store, -0.6, f, steps);
    vrt::test::expect_helpers_ran(setting, threads, ahead ? "order loop, rates formed ahead" : "order loop");
    Result r;
    for (const auto* a : {&rt::lspa, &rt::lspo, &rt::lspmna, &rt::lspmno})
      for (const Array4& v : *a)
        for (int k = 0; k < 4; ++k) r.values.push_back(v.s[k]);
    for (const auto* a : {&rt::coefaldw, &rt::coefalup})
      for (double v : *a) r.values.push_back(v);
    for (const Array4* v : {&f.fb, &f.fd, &f.fu})
      for (int k = 0; k < 4; ++k) r.values.push_back(v->s[k]);
    return r;
  };
  const Result before = run(false, 1);
  // Enough levels that the helpers take some of the Fourier orders.
  ASSERT_GT(la(), 300);
  for (int threads : {1, 4}) {
    const Result with = run(true, threads);
    ASSERT_EQ(with.values.size(), before.values.size());
    EXPECT_EQ(std::memcmp(with.values.data(), before.values.data(),
                          before.values.size() * sizeof(double)),
              0)
        << threads << " threads";
  }
}

TEST_F(OrderDriver, SumsKeptOrdersAndClearedFields) {
  fake.q = 0.5;
  const int ncol = 4;
  for (const bool tail : {false, true}) {
    SCOPED_TRACE(tail ? "tail on" : "tail off");
    vrt::test::reset_solver_state();
    fake.log.clear();
    prepare(flat_sea_table(), ncol, 2);
    ASSERT_EQ(rt::geosr, 1);
    if (!tail) rt::geosr = 0;
    BoundaryFluxes f{};
    vrt::order_driver(fixture_->store, -0.6, f, fake_steps);

    const double s = geometric_sum(fake.q, ncol);
    const double prev = std::pow(fake.q, ncol - 2), last = std::pow(fake.q, ncol - 1);
    for (int m = 0; m <= 2; ++m)
      for (int l = 1; l <= la(); ++l)
        for (int i = 1; i <= rt::nquada; ++i) {
          const Array4 a = f1(i, l, m);
          if (!tail) expect_near_vec(rt::lspa(i, l, m), s * a, 1e-14, "lspa");
          expect_near_vec(rt::lspanm2(i, l, m), tail ? (prev / fake.q) * a : Array4{}, 1e-14,
                          "lspanm2");
          expect_near_vec(rt::lspanm1(i, l, m), tail ? prev * a : Array4{}, 1e-14, "lspanm1");
          // Cleared after every order but the last, which stays in the field.
          expect_near_vec(rt::lspmna(i, l, m), last * a, 1e-14, "lspmna holds the last order");
        }
    for (int m = 0; m <= 2; ++m)
      for (int l = fo(); l <= rt::nttau; ++l)
        for (int i = 1; i <= rt::nquado; ++i) {
          const Array4 a = 0.5 * f1(i, l, m);
          if (!tail) expect_near_vec(rt::lspo(i, l, m), s * a, 1e-14, "lspo");
          expect_near_vec(rt::lsponm1(i, l, m), tail ? prev * a : Array4{}, 1e-14, "lsponm1");
          expect_near_vec(rt::lsponm2(i, l, m), tail ? (prev / fake.q) * a : Array4{}, 1e-14,
                          "lsponm2");
          expect_near_vec(rt::lspmno(i, l, m), last * a, 1e-14, "lspmno holds the last order");
        }
    // The detector sums take the Fourier-order-0 field at the detector levels.
    if (!tail) {
      for (int d = 1; d <= rt::ndtaua; ++d)
        for (int i = 1; i <= rt::nquada; ++i)
          expect_near_vec(rt::lspairad(i, d), s * f1(i, rt::indxdeta(d), 0), 1e-14, "lspairad");
      for (int d = 1; d <= rt::ndtauo; ++d)
        for (int i = 1; i <= rt::nquado; ++i)
          expect_near_vec(rt::lspoirad(i, d), s * (0.5 * f1(i, rt::indxdeto(d), 0)), 1e-14,
                          "lspoirad");
    }
  }
}

// A geometric series of orders: the tail restores the infinite sum exactly
// for every component whose differences pass their gate, also at Fourier
// order 0 where U and V vanish, and in the detector sums from which the
// irradiances are formed.
TEST_F(OrderDriver, TailRestoresAGeometricSeries) {
  fake.q = 0.6;
  const int ncol = 5;
  prepare(flat_sea_table(), ncol, 1);
  BoundaryFluxes f{};
  vrt::TailFluxes tf;
  vrt::order_driver(fixture_->store, -0.6, f, fake_steps, &tf);
  const double total = 1.0 / (1.0 - fake.q);
  // What the last order and the tail gave each detector's hemispheric sums:
  // q^(ncol - 1) and q^ncol / (1 - q) times the first order's.
  ASSERT_TRUE(tf.kept);
  ASSERT_EQ(tf.last_order.size(), static_cast<std::size_t>(rt::ndtaua + rt::ndtauo));
  ASSERT_EQ(tf.tail.size(), tf.last_order.size());
  for (int d = 1; d <= rt::ndtaua + rt::ndtauo; ++d) {
    const bool air = d <= rt::ndtaua;
    const int n = air ? rt::nquada : rt::nquado, half = n / 2;
    const int level = air ? rt::indxdeta(d) : rt::indxdeto(d - rt::ndtaua);
    double down = 0.0, up = 0.0;
    for (int i = 1; i <= n; ++i) {
      const double w = air ? rt::wta(i) * std::fabs(rt::xja(i)) : rt::wto(i) * std::fabs(rt::xjo(i));
      const double v = w * (air ? 1.0 : 0.5) * f1(i, level, 0).I();
      (i <= half ? down : up) += 2.0 * v;
    }
    const std::size_t k = static_cast<std::size_t>(d - 1);
    const double last = std::pow(fake.q, ncol - 1), rest = std::pow(fake.q, ncol) * total;
    EXPECT_NEAR(tf.last_order[k].down, last * down, 1e-14) << d;
    EXPECT_NEAR(tf.last_order[k].up, last * up, 1e-14) << d;
    EXPECT_NEAR(tf.tail[k].down, rest * down, 1e-13) << d;
    EXPECT_NEAR(tf.tail[k].up, rest * up, 1e-13) << d;
  }
  for (int m = 0; m <= 1; ++m)
    for (int l = 1; l <= la(); ++l)
      for (int i = 1; i <= rt::nquada; ++i) {
        const Array4 a = f1(i, l, m);
        expect_near_vec(rt::lspa(i, l, m), total * a, 1e-13, "lspa");
      }
  for (int d = 1; d <= rt::ndtaua; ++d)
    for (int i = 1; i <= rt::nquada; ++i)
      expect_near_vec(rt::lspairad(i, d), total * f1(i, rt::indxdeta(d), 0), 1e-13, "lspairad");
  for (int d = 1; d <= rt::ndtauo; ++d)
    for (int i = 1; i <= rt::nquado; ++i)
      expect_near_vec(rt::lspoirad(i, d), total * (0.5 * f1(i, rt::indxdeto(d), 0)), 1e-13,
                      "lspoirad");
  for (int m = 0; m <= 1; ++m)
    for (int l = fo(); l <= rt::nttau; ++l)
      for (int i = 1; i <= rt::nquado; ++i)
        expect_near_vec(rt::lspo(i, l, m), total * (0.5 * f1(i, l, m)), 1e-13, "lspo");
}

// Orders that are a sum of two geometric series (ratios 0.8 and 0.4): at ten
// orders the tail brings the irradiance formed from the detector sums to
// within a small part of the remaining gap to the sum of many orders.
TEST_F(OrderDriver, TailApproachesTheManyOrderSum) {
  fake.mixing = true;
  auto top_up_flux = [](int ncol, bool tail) {
    vrt::test::reset_solver_state();
    fake.log.clear();
    auto fx = std::make_unique<SolverCallFixture>(land_table(), 8, 6);
    fx->call.ncol = ncol;
    fx->call.nquada = 2;
    fx->call.nquado = 2;
    fx->call.maxlord = 6;
    fx->call.maxmord = 0;
    vrt::scene_setup(fx->args());
    vrt::test::prepare_grid_state(fx->store, fx->call.mu0);
    if (!tail) rt::geosr = 0;
    BoundaryFluxes f{};
    vrt::order_driver(fx->store, -0.6, f, fake_steps);
    double up = 0.0;
    for (int i = rt::nqdad2 + 1; i <= rt::nquada; ++i) up += rt::wta(i) * rt::xja(i) * rt::lspairad(i, 1).I();
    return 2.0 * pi * up;
  };
  const double reference = top_up_flux(300, false);
  const double plain = top_up_flux(10, false);
  const double tail = top_up_flux(10, true);
  ASSERT_GT(reference - plain, 1e-3 * reference);
  EXPECT_LT(std::fabs(tail - reference), 0.01 * (reference - plain));
}

TEST_F(OrderDriver, BoundaryFluxesOfEachOrder) {
  fake.q = 0.5;
  prepare(land_table(), 3, 1);
  BoundaryFluxes direct{};
  direct.fb.I() = 0.123;
  BoundaryFluxes f = direct;
  const BoundaryFluxes saved = vrt::order_driver(fixture_->store, -0.6, f, fake_steps);
  expect_near_vec(saved.fb, direct.fb, 0.0, "saved");
  ASSERT_EQ(fake.seen.size(), 3u);
  // Order 1 sees the direct-beam value; order n + 1 the flux of order n.
  EXPECT_EQ(fake.seen[0].fb.I(), 0.123);
  FArray<Array4, 3> first("first");
  first.allocate(Dim(rt::nquada), Dim(la()), Dim(0, 0));
  for (int i = 1; i <= rt::nquada; ++i)
    for (int l = 1; l <= la(); ++l) first(i, l, 0) = f1(i, l, 0);
  const double fb1 = rt::glbdo * down_flux_over_pi(first, la());
  EXPECT_NEAR(fake.seen[1].fb.I(), fb1, 1e-15);
  EXPECT_NEAR(fake.seen[2].fb.I(), fake.q * fb1, 1e-15);
  EXPECT_NEAR(f.fb.I(), fake.q * fake.q * fb1, 1e-15);
  for (const auto& s : fake.seen) {
    EXPECT_EQ(s.fd.I(), 0.0);
    EXPECT_EQ(s.fu.I(), 0.0);
  }

  // Water with whitecaps: the sea-floor radiance from the water's down
  // streams at the floor, the downward flux just above and the upward flux
  // just below the surface.
  vrt::test::reset_solver_state();
  fake = Fake{};
  fake.q = 0.5;
  prepare(flat_sea_table(), 2, 0);
  rt::wcflg = 1;
  BoundaryFluxes g{};
  vrt::order_driver(fixture_->store, -0.6, g, fake_steps);
  ASSERT_EQ(fake.seen.size(), 2u);
  double floor = 0.0, up = 0.0;
  for (int i = 1; i <= rt::nqdod2; ++i)
    floor += rt::wto(i) * std::fabs(rt::xjo(i)) * 0.5 * f1(i, rt::nttau, 0).I();
  for (int i = rt::nqdod2 + 1; i <= rt::nquado; ++i)
    up += rt::wto(i) * std::fabs(rt::xjo(i)) * 0.5 * f1(i, fo(), 0).I();
  double down = 0.0;
  for (int i = 1; i <= rt::nqdad2; ++i) down += rt::wta(i) * std::fabs(rt::xja(i)) * f1(i, la(), 0).I();
  EXPECT_NEAR(fake.seen[1].fb.I(), 2.0 * rt::glbdo * floor, 1e-15);
  EXPECT_NEAR(fake.seen[1].fd.I(), 2.0 * down, 1e-15);
  EXPECT_NEAR(fake.seen[1].fu.I(), 2.0 * up, 1e-15);
}

TEST_F(OrderDriver, NoOrdersOrNoFourierOrders) {
  prepare(land_table(), 0, 1);
  BoundaryFluxes direct{};
  direct.fb.I() = 0.5;
  BoundaryFluxes f = direct;
  const BoundaryFluxes saved = vrt::order_driver(fixture_->store, -0.6, f, fake_steps);
  EXPECT_TRUE(fake.log.empty());
  EXPECT_EQ(saved.fb.I(), 0.5);
  EXPECT_EQ(f.fb.I(), 0.5);
  for (const Array4& a : rt::lspa) EXPECT_EQ(a.I(), 0.0);

  // No Fourier order: nothing is walked in any order; the sums stay zero.
  vrt::test::reset_solver_state();
  fake = Fake{};
  prepare(land_table(), 4, 1);
  rt::maxmord = -1;
  vrt::order_driver(fixture_->store, -0.6, f, fake_steps);
  EXPECT_TRUE(fake.log.empty());
  for (const Array4& a : rt::lspairad) EXPECT_EQ(a.I(), 0.0);
}

TEST_F(OrderDriver, InelasticFirstOrderIsKeptApart) {
  vrt::set_solar_irradiance_provider([](double) { return 1800.0; });
  RecordTableBuilder t = flat_sea_table();
  t.set(t.find(6.0), 6, 5.0);  // Raman and fluorescence sources
  fake.q = 0.5;
  prepare(t, 1, 1);
  ASSERT_EQ(rt::raman_source_flag, 1);
  // Something left in the slot of order 2 must stay: maxmord 1 never reaches it.
  rt::lspmno_inelastic_sng(1, fo(), 2) = Array4{{7, 0, 0, 0}};
  BoundaryFluxes f{};
  vrt::order_driver(fixture_->store, -0.6, f, fake_steps);
  for (int m = 0; m <= 1; ++m)
    for (int l = fo(); l <= rt::nttau; ++l)
      for (int i = 1; i <= rt::nquado; ++i)
        EXPECT_DOUBLE_EQ(rt::lspmno_inelastic_sng(i, l, m).I(), fake.q * (0.01 * i + l));
  EXPECT_EQ(rt::lspmno_inelastic_sng(1, fo(), 2).I(), 7.0);
  // The elastic first order starts from a cleared water slice.
  ASSERT_EQ(fake.ocean_slice_zero.size(), 2u);
  EXPECT_TRUE(fake.ocean_slice_zero[0]);
  EXPECT_TRUE(fake.ocean_slice_zero[1]);
}

// One element of the tail: each component is judged on its own last three
// orders, extrapolated only where its ratio of successive orders has settled
// within [0, the medium's largest single-scattering albedo], and the
// extrapolated vector replaces the sum only when it stays physical.
TEST(GeometricTail, ComponentRulesAndAcceptance) {
  struct Case {
    const char* what;
    Array4 sum, before_prev, prev, last;
    double qmax;
    bool ext[4];    // components expected to be extrapolated
    bool accepted;  // extrapolated vector kept
  };
  const Case cases[] = {
      {"all four settled at 1/2", {{2.0, 0.5, 0.3, 0.1}}, {{1.0, 0.4, 0.2, 0.08}},
       {{0.5, 0.2, 0.1, 0.04}}, {{0.25, 0.1, 0.05, 0.02}}, 0.9, {true, true, true, true}, true},
      {"order 0: no U, no V", {{2.0, -0.5, 0, 0}}, {{1.0, -0.4, 0, 0}}, {{0.5, -0.2, 0, 0}},
       {{0.25, -0.1, 0, 0}}, 0.9, {true, true, false, false}, true},
      {"ratio at the largest albedo", {{2.0, 0.5, 0, 0}}, {{1.0, 0.5, 0, 0}},
       {{0.75, 0.375, 0, 0}}, {{0.5625, 0.28125, 0, 0}}, 0.75, {true, true, false, false}, true},
      {"ratio above the largest albedo", {{2.0, 0.1, 0, 0}}, {{1.0, 0.1, 0, 0}},
       {{0.9, 0.09, 0, 0}}, {{0.81, 0.081, 0, 0}}, 0.8, {false, false, false, false}, true},
      {"ratio 1 and above with a conservative medium", {{2.0, 0.5, 0, 0}}, {{0.5, 0.1, 0, 0}},
       {{0.5, 0.1, 0, 0}}, {{0.5, 0.15, 0, 0}}, 1.0, {false, false, false, false}, true},
      {"negative ratio: Q changes sign", {{2.0, 0.5, 0, 0}}, {{1.0, 0.08, 0, 0}},
       {{0.5, -0.04, 0, 0}}, {{0.25, 0.02, 0, 0}}, 0.9, {true, false, false, false}, true},
      {"ratio still climbing", {{2.0, 0.5, 0, 0}}, {{1.0, 0.4, 0, 0}}, {{0.5, 0.2, 0, 0}},
       {{0.4, 0.1, 0, 0}}, 0.9, {false, true, false, false}, true},
      {"ratio settled within a part of 1 - q", {{2.0, 0, 0, 0}}, {{1.0, 0, 0, 0}},
       {{0.795, 0, 0, 0}}, {{0.795 * 0.8, 0, 0, 0}}, 0.9, {true, false, false, false}, true},
      {"no order before: no ratio", {{2.0, 0.5, 0, 0}}, {{0.0, 0.4, 0, 0}}, {{0.5, 0.2, 0, 0}},
       {{0.25, 0.1, 0, 0}}, 0.9, {false, true, false, false}, true},
      {"I falls by exactly 1e-12: no gate", {{2.0, 0.1, 0, 0}}, {{2e-12, 0.1, 0, 0}},
       {{1e-12, 0.1, 0, 0}}, {{0.0, 0.1, 0, 0}}, 0.9, {false, false, false, false}, true},
      {"Q differs by 1e-12 or less", {{2.0, 0.5, 0, 0}}, {{1.0, 0.1, 0, 0}}, {{0.5, 0.1, 0, 0}},
       {{0.25, 0.1 - 5e-13, 0, 0}}, 0.9, {true, false, false, false}, true},
      {"extrapolated polarisation exceeds I", {{1.0, 0.9, 0, 0}}, {{0.2, 0.5, 0, 0}},
       {{0.1, 0.45, 0, 0}}, {{0.05, 0.405, 0, 0}}, 0.95, {true, true, false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vrt::KeptOrders k{c.before_prev, c.prev, c.last};
    const vrt::TailGates g = vrt::geometric_tail_gates(k, c.qmax);
    EXPECT_EQ(g.i, c.ext[0]);
    EXPECT_EQ(g.q, c.ext[1]);
    EXPECT_EQ(g.u, c.ext[2]);
    EXPECT_EQ(g.v, c.ext[3]);
    Array4 want = c.sum;
    if (c.accepted)
      for (int j = 1; j <= 4; ++j)
        if (c.ext[j - 1]) want(j) = c.sum(j) + c.last(j) * c.last(j) / (c.prev(j) - c.last(j));
    const Array4 got = vrt::geometric_tail(c.sum, k, c.qmax);
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(got(j), want(j)) << "component " << j;
  }
  // Where every component passes, the element is the geometric remainder in
  // all four: S + last q/(1 - q) with q = last/prev.
  const Array4 s{{2.0, 0.5, 0.3, 0.1}}, p{{0.5, 0.2, 0.1, 0.04}}, l{{0.25, 0.1, 0.05, 0.02}};
  const Array4 got = vrt::geometric_tail(s, vrt::KeptOrders{2.0 * p, p, l}, 0.9);
  for (int j = 1; j <= 4; ++j) {
    const double q = l(j) / p(j);
    EXPECT_NEAR(got(j), s(j) + l(j) * q / (1.0 - q), 1e-15);
  }
}

// What raising the orders may still change in one intensity, against series
// of orders whose infinite sums are known: one or two geometric series (the
// slower taking over, or the faster still strong, the ratio of successive
// orders settling from below or from above) and orders whose ratio swings
// between two values. Each element is summed to ncol orders and given its
// tail as the solver gives it; the estimate from its last four orders must
// lie within a small factor of the true distance between that and the
// infinite sum, whether the tail extrapolated or not.
TEST(RemainingOrders, FollowsTheTrueRemainderOfKnownSeries) {
  struct Series {
    double a, qa, b, qb;  // order n: a qa^n + b qb^n (qb may be negative)
    double sum() const { return a * qa / (1.0 - qa) + b * qb / (1.0 - qb); }
    double order(int n) const { return a * std::pow(qa, n) + b * std::pow(qb, n); }
  };
  struct Case {
    const char* what;
    Series s;
    int ncol;
    double qmax;
    bool tail_extrapolates;
    double low, high;  // bounds of estimate / true distance
  };
  const Case cases[] = {
      {"one geometric series: the tail sums it exactly", {1.0, 0.6, 0.0, 0.0}, 10, 0.9, true, 0.0,
       0.0},
      {"the slower of two series has taken over", {1.0, 0.8, 1.0, 0.4}, 12, 0.9, true, 0.8, 1.25},
      {"the slower of two series taking over", {1.0, 0.8, 1.0, 0.4}, 8, 0.9, true, 0.8, 1.25},
      {"ratio settling from above", {1.0, 0.9, -0.8, 0.6}, 10, 0.99, true, 0.8, 1.25},
      {"ratio still climbing: no tail", {1.0, 0.9, 5.0, 0.3}, 6, 0.99, false, 0.8, 1.25},
      {"the faster series still ten times stronger", {1.0, 0.95, 10.0, 0.475}, 6, 0.99, false,
       0.8, 3.0},
      {"ratio swinging between two values", {1.0, 0.7, 0.6, -0.7}, 8, 0.9, false, 0.8, 1.25},
      {"ratio swinging, the other parity", {1.0, 0.7, 0.6, -0.7}, 9, 0.9, false, 0.8, 1.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double plain = 0.0;
    for (int n = 1; n <= c.ncol; ++n) plain += c.s.order(n);
    auto intensity = [](double v) { return Array4{{v, 0.0, 0.0, 0.0}}; };
    const vrt::KeptOrders k{intensity(c.s.order(c.ncol - 2)), intensity(c.s.order(c.ncol - 1)),
                            intensity(c.s.order(c.ncol))};
    const double added = vrt::geometric_tail(intensity(plain), k, c.qmax).I() - plain;
    EXPECT_EQ(added > 0.0, c.tail_extrapolates) << added;
    const double distance = std::fabs(c.s.sum() - plain - added);
    const double estimate =
        vrt::remaining_orders(c.s.order(c.ncol - 3), c.s.order(c.ncol - 2),
                              c.s.order(c.ncol - 1), c.s.order(c.ncol), added, c.qmax);
    ASSERT_TRUE(std::isfinite(estimate));
    ASSERT_GE(estimate, 0.0);
    if (c.high == 0.0) {
      EXPECT_LT(estimate, 1e-14 * plain);
      EXPECT_LT(distance, 1e-14 * plain);
    } else {
      EXPECT_GT(distance, 1e-6 * plain);  // the case leaves something to estimate
      EXPECT_GE(estimate, c.low * distance);
      EXPECT_LE(estimate, c.high * distance);
    }
  }
}

// Orders that give no finite geometric remainder: orders that still grow in
// a column that scatters without loss give a large estimate (the ratio
// taken at remaining_ratio_cap), not an infinite one; orders of zero give
// nothing; a last order that is not positive, or orders before it that are
// not, give its size; with only three orders computed (ncol = 3, the fourth
// kept order 0) the estimate comes from the two ratios there are.
TEST(RemainingOrders, OrdersWithoutAFiniteGeometricRemainder) {
  const double growing = vrt::remaining_orders(1.0, 1.1, 1.2, 1.3, 0.0, 1.0);
  EXPECT_TRUE(std::isfinite(growing));
  EXPECT_GT(growing, 100.0 * 1.3);
  // Where the column's bound is below 1 the ratio falls toward it.
  EXPECT_LT(vrt::remaining_orders(1.0, 1.1, 1.2, 1.3, 0.0, 0.5), 0.1 * growing);
  EXPECT_EQ(vrt::remaining_orders(0.0, 0.0, 0.0, 0.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(vrt::remaining_orders(0.2, 0.1, 0.05, -1e-3, 0.0, 1.0), 1e-3);
  EXPECT_EQ(vrt::remaining_orders(0.2, -0.1, 0.05, 0.02, 0.0, 1.0), 0.02);
  // Three orders of a geometric series of ratio 1/2 and their tail.
  EXPECT_NEAR(vrt::remaining_orders(0.0, 1.0, 0.5, 0.25, 0.25, 0.9), 0.0, 1e-15);
  EXPECT_NEAR(vrt::remaining_orders(0.0, 1.0, 0.5, 0.25, 0.0, 0.9), 0.25, 1e-15);
}
