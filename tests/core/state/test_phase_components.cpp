// Phase-matrix Fourier components and the function tables of a run: every
// array equals the plain summation of its definition bit for bit;
// reciprocity, mirror symmetry, the block form at m = 0, vanishing orders,
// the isotropic and Rayleigh slots, the normalisation over a Gauss stream
// set; which tables and arrays exist under which switches; entry checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "state/gsf_tables.hpp"
#include "gsf_fixtures.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using namespace vrt;
using namespace gsf_test;

namespace {

// Whether the water slot k carries the forward delta that makes it conserve
// the light it scatters on the ocean streams.
bool corrected(int k) {
  return rtutility::pmo_conserving.allocated() && k <= rtutility::pmo_conserving.extent(1) &&
         rtutility::pmo_conserving(k) != 0;
}

// One solver run's angular set-up.
struct AngularRun {
  std::vector<Series> slots;
  int l_max = 8;
  int m_max = 8;
  int n_gauss_a = 4;  // Na = 2 n + 2
  int n_gauss_o = 5;
  std::vector<double> out_a = {-0.9, -0.35, 0.2, 0.61, 0.97};
  std::vector<double> out_o = {-0.8, -0.1, 0.45};
  std::vector<double> sun_o = {-0.83, -0.77, -0.7};
  double mu0 = -0.55;
  bool water = true, mapping = true, flat = true;
  // The slots the layers of each medium point to; every slot when empty.
  std::vector<int> air_slots, water_slots;

  phase_matrix_truncation::CoefficientStore store;

  void execute() {
    install_store(store, slots, l_max);
    rtutility::maxlord = l_max;
    rtutility::maxmord = m_max;
    rtutility::maxsord = m_max;
    rtutility::rad_map = mapping ? 1 : 0;
    rtutility::ocean = water ? 1 : 0;
    rtutility::ocean_no_tran = 0;
    rtutility::flato = flat ? 1 : 0;
    std::vector<double> w;
    auto xa = stream_cosines(n_gauss_a, &w);
    set_streams(xa, w, false);
    if (water) {
      auto xo = stream_cosines(n_gauss_o, &w);
      set_streams(xo, w, true);
    }
    const int nxa = static_cast<int>(out_a.size()), nxo = static_cast<int>(out_o.size());
    getdml(nxa, out_a.data(), nxo, out_o.data());
    if (air_slots.empty())
      allocate_every_phase_component(store, nxa, nxo);
    else
      allocate_phase_components(store, nxa, nxo, air_slots, water_slots);
    getpm(store, nxa, out_a.data(), nxo, out_o.data());
    getsdml(mu0);
    if (water) {
      // What the in-water sun set-up provides.
      const int ns = static_cast<int>(sun_o.size());
      rtutility::nquadso = ns;
      rtutility::xjso.allocate(Dim(1, ns));
      for (int i = 1; i <= ns; ++i) rtutility::xjso(i) = sun_o[i - 1];
      const Dim all(1, static_cast<int>(slots.size()));
      if (air_slots.empty())
        rtutility::spmo.allocate(Dim(1, ns), Dim(1, rtutility::nquado), all, Dim(0, m_max));
      else
        rtutility::spmo.allocate_slots(water_slots, Dim(1, ns), Dim(1, rtutility::nquado), all,
                                       Dim(0, m_max));
      getsdmlo();
    }
    getspm(store);
  }
};

using Values = std::function<std::array<double, 3>(int l, int m)>;

Values from3(const FArray<double, 3>& d, const FArray<double, 3>& p, const FArray<double, 3>& n,
             int i) {
  return [&d, &p, &n, i](int l, int m) { return std::array<double, 3>{d(l, i, m), p(l, i, m), n(l, i, m)}; };
}
Values from2(const FArray<double, 2>& d, const FArray<double, 2>& p, const FArray<double, 2>& n) {
  return [&d, &p, &n](int l, int m) { return std::array<double, 3>{d(l, m), p(l, m), n(l, m)}; };
}

// The component as defined: every element its own sum over l = m..L in
// ascending order, starting from zero, each term's products left to right.
Matrix44 reference(const phase_matrix_truncation::CoefficientStore& cs, int k, int m, int l_max,
                   int m_max, const Values& out, const Values& in) {
  Matrix44 z;
  if (m > l_max || m > m_max) return z;
  for (int l = m; l <= l_max; ++l) {
    const auto [du, pu, nu] = out(l, m);
    const auto [dv, pv, nv] = in(l, m);
    const double beta = cs.betal(k, l), alpha = cs.alphal(k, l), zeta = cs.zetal(k, l),
                 delta = cs.deltal(k, l), gamma = cs.gammal(k, l), epsilon = cs.epsilonl(k, l);
    z(1, 1) += beta * du * dv;
    z(1, 2) += gamma * du * pv;
    z(1, 3) -= gamma * du * nv;
    z(2, 1) += gamma * pu * dv;
    z(2, 2) += alpha * pu * pv + zeta * nu * nv;
    z(2, 3) -= alpha * pu * nv + zeta * nu * pv;
    z(2, 4) += epsilon * nu * dv;
    z(3, 1) -= gamma * nu * dv;
    z(3, 2) -= alpha * nu * pv + zeta * pu * nv;
    z(3, 3) += alpha * nu * nv + zeta * pu * pv;
    z(3, 4) -= epsilon * pu * dv;
    z(4, 2) -= epsilon * du * nv;
    z(4, 3) += epsilon * du * pv;
    z(4, 4) += delta * du * dv;
  }
  return z;
}

// Bit-for-bit equality (signed zeros compare equal).
::testing::AssertionResult same(const Matrix44& a, const Matrix44& b) {
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c)
      if (!(a(r, c) == b(r, c)))
        return ::testing::AssertionFailure()
               << "element (" << r << ", " << c << "): " << a(r, c) << " vs " << b(r, c);
  return ::testing::AssertionSuccess();
}

class PhaseComponents : public ::testing::Test {
 protected:
  void SetUp() override { rtutility::reset(); }
  void TearDown() override { rtutility::reset(); }
};

}  // namespace

TEST_F(PhaseComponents, EveryArrayEqualsItsDefinitionBitForBit) {
  // Stream counts below, at and above the kernel's blocks of 8 and 16
  // directions (Na = 8, 10, 14, 22; No = 6, 12, 14, 24), output and sun sets
  // of a few directions, all switches on, and Fourier orders above the
  // expansion order (cleared). The output cosines are either a set of
  // their own or a mirrored set as the solver forms them (-u(k)..-u(1),
  // u(1)..u(k)), whose up-going half is taken from the images of the
  // down-going one. The Fourier orders of a table are items of their own:
  // one thread, and four with every table spread over them.
  struct Case {
    int l_max, m_max, na_gauss, no_gauss;
    bool mirrored_out;
    int threads;
  };
  for (const Case cs : {Case{11, 11, 4, 5, false, 1}, Case{6, 9, 3, 6, false, 1},
                        Case{13, 4, 6, 2, false, 1}, Case{9, 9, 10, 11, false, 1},
                        Case{11, 11, 4, 5, true, 1}, Case{13, 4, 6, 2, true, 1},
                        Case{9, 9, 10, 11, true, 1}, Case{11, 11, 4, 5, false, 4},
                        Case{9, 9, 10, 11, true, 4}}) {
    SCOPED_TRACE("L = " + std::to_string(cs.l_max) + ", M = " + std::to_string(cs.m_max) +
                 (cs.mirrored_out ? ", mirrored output cosines" : "") + ", " +
                 std::to_string(cs.threads) + " thread(s)");
    const vrt::test::ThreadSetting threads(cs.threads, 0.0);
    AngularRun run;
    run.slots = {aerosol_l11(data_root()), general(cs.l_max), rayleigh(0.029)};
    run.l_max = cs.l_max;
    run.m_max = cs.m_max;
    run.n_gauss_a = cs.na_gauss;
    run.n_gauss_o = cs.no_gauss;
    if (cs.mirrored_out) {
      run.out_a = {-0.97, -0.61, -0.35, -0.2, 0.2, 0.35, 0.61, 0.97};
      run.out_o = {-0.8, -0.45, -0.1, 0.1, 0.45, 0.8};
    }
    run.execute();
    vrt::test::expect_helpers_ran(threads, cs.threads, "phase components");
    using namespace rtutility;
    const int np = 3, L = cs.l_max, M = cs.m_max;
    const int xa = static_cast<int>(run.out_a.size()), xo = static_cast<int>(run.out_o.size());
    for (int m = 0; m <= M; ++m)
      for (int k = 1; k <= np; ++k) {
        for (int i = 1; i <= nquada; ++i) {
          for (int j = 1; j <= nquada; ++j)
            ASSERT_TRUE(same(pma(i, j, k, m),
                             reference(run.store, k, m, L, M, from3(dml0a, dml2pa, dml2na, i),
                                       from3(dml0a, dml2pa, dml2na, j))))
                << "pma " << i << " " << j << " " << k << " " << m;
          ASSERT_TRUE(
              same(spma(i, k, m), reference(run.store, k, m, L, M, from3(dml0a, dml2pa, dml2na, i),
                                            from2(sdml0, sdml2p, sdml2n))))
              << "spma " << i << " " << k << " " << m;
          ASSERT_TRUE(
              same(srpma(i, k, m), reference(run.store, k, m, L, M, from3(dml0a, dml2pa, dml2na, i),
                                             from2(srdml0, srdml2p, srdml2n))))
              << "srpma " << i << " " << k << " " << m;
        }
        for (int i = 1; i <= xa; ++i)
          for (int j = 1; j <= nquada; ++j)
            ASSERT_TRUE(same(pmax(i, j, k, m),
                             reference(run.store, k, m, L, M, from3(dml0xa, dml2pxa, dml2nxa, i),
                                       from3(dml0a, dml2pa, dml2na, j))))
                << "pmax " << i << " " << j << " " << k << " " << m;
        // A water slot that the streams do not integrate carries the forward
        // delta that makes it conserve light (tests/kiro_simulator/scene/
        // test_water_streams.cpp checks it against the definition).
        if (corrected(k)) continue;
        for (int i = 1; i <= nquado; ++i)
          for (int j = 1; j <= nquado; ++j)
            ASSERT_TRUE(same(pmo(i, j, k, m),
                             reference(run.store, k, m, L, M, from3(dml0o, dml2po, dml2no, i),
                                       from3(dml0o, dml2po, dml2no, j))))
                << "pmo " << i << " " << j << " " << k << " " << m;
        for (int i = 1; i <= xo; ++i)
          for (int j = 1; j <= nquado; ++j)
            ASSERT_TRUE(same(pmox(i, j, k, m),
                             reference(run.store, k, m, L, M, from3(dml0xo, dml2pxo, dml2nxo, i),
                                       from3(dml0o, dml2po, dml2no, j))))
                << "pmox " << i << " " << j << " " << k << " " << m;
        for (int j = 1; j <= nquadso; ++j)
          for (int i = 1; i <= nquado; ++i)
            ASSERT_TRUE(same(spmo(j, i, k, m),
                             reference(run.store, k, m, L, M, from3(dml0o, dml2po, dml2no, i),
                                       from3(dml0so, dml2pso, dml2nso, j))))
                << "spmo " << j << " " << i << " " << k << " " << m;
      }
    rtutility::reset();
  }
}

TEST_F(PhaseComponents, StoredSlotsEqualTheirDefinitionAndNoOtherSlotIsRead) {
  // The layers of the atmosphere use slots 1 and 3, those of the water slot
  // 2: each array holds its medium's slots, bit for bit as defined, and an
  // index of another slot stops.
  AngularRun run;
  run.slots = {aerosol_l11(data_root()), general(9), rayleigh(0.029)};
  run.l_max = 9;
  run.m_max = 10;
  run.air_slots = {1, 3};
  run.water_slots = {2};
  run.execute();
  using namespace rtutility;
  const int L = 9, M = 10;
  const int xa = static_cast<int>(run.out_a.size()), xo = static_cast<int>(run.out_o.size());
  for (int m = 0; m <= M; ++m) {
    for (int k : run.air_slots)
      for (int i = 1; i <= nquada; ++i) {
        for (int j = 1; j <= nquada; ++j)
          ASSERT_TRUE(same(pma(i, j, k, m),
                           reference(run.store, k, m, L, M, from3(dml0a, dml2pa, dml2na, i),
                                     from3(dml0a, dml2pa, dml2na, j))))
              << "pma " << i << " " << j << " " << k << " " << m;
        ASSERT_TRUE(
            same(spma(i, k, m), reference(run.store, k, m, L, M, from3(dml0a, dml2pa, dml2na, i),
                                          from2(sdml0, sdml2p, sdml2n))));
        ASSERT_TRUE(
            same(srpma(i, k, m), reference(run.store, k, m, L, M, from3(dml0a, dml2pa, dml2na, i),
                                           from2(srdml0, srdml2p, srdml2n))));
        for (int u = 1; u <= xa; ++u)
          ASSERT_TRUE(same(pmax(u, i, k, m),
                           reference(run.store, k, m, L, M, from3(dml0xa, dml2pxa, dml2nxa, u),
                                     from3(dml0a, dml2pa, dml2na, i))));
      }
    for (int i = 1; i <= nquado; ++i) {
      for (int j = 1; j <= nquado; ++j)
        ASSERT_TRUE(
            same(pmo(i, j, 2, m), reference(run.store, 2, m, L, M, from3(dml0o, dml2po, dml2no, i),
                                            from3(dml0o, dml2po, dml2no, j))));
      for (int u = 1; u <= xo; ++u)
        ASSERT_TRUE(same(pmox(u, i, 2, m),
                         reference(run.store, 2, m, L, M, from3(dml0xo, dml2pxo, dml2nxo, u),
                                   from3(dml0o, dml2po, dml2no, i))));
      for (int j = 1; j <= nquadso; ++j)
        ASSERT_TRUE(
            same(spmo(j, i, 2, m), reference(run.store, 2, m, L, M, from3(dml0o, dml2po, dml2no, i),
                                             from3(dml0so, dml2pso, dml2nso, j))));
    }
  }
  const std::string not_computed = " is used but was not computed (no layer of its medium points to it)";
  EXPECT_FATAL(pma(1, 1, 2, 0), "Slot 2 of array 'pma'" + not_computed);
  EXPECT_FATAL(pmax(1, 1, 2, 0), "Slot 2 of array 'pmax'" + not_computed);
  EXPECT_FATAL(srpma(1, 2, 0), "Slot 2 of array 'srpma'" + not_computed);
  EXPECT_FATAL(pmo(1, 1, 3, 0), "Slot 3 of array 'pmo'" + not_computed);
  EXPECT_FATAL(pmox(1, 1, 1, 0), "Slot 1 of array 'pmox'" + not_computed);
  EXPECT_FATAL(spmo(1, 1, 1, 0), "Slot 1 of array 'spmo'" + not_computed);
  EXPECT_FATAL(pma(1, 1, 4, 0), "Index 4 of dimension 3 of array 'pma' outside of bounds 1:3");
}

TEST_F(PhaseComponents, TablesEqualDirectEvaluation) {
  // The mirrored up-going halves equal a direct evaluation at the up-going
  // cosine; output and sun tables hold the functions at their cosines.
  AngularRun run;
  run.slots = {general(10)};
  run.l_max = 10;
  run.m_max = 10;
  run.execute();
  using namespace rtutility;
  const int L = 10, M = 10;
  const std::size_t n = static_cast<std::size_t>(L + 1) * (M + 1);
  std::vector<double> p0(n), pp2(n), pm2(n);
  auto check = [&](double x, auto d, auto p, auto q, const std::string& what) {
    dmlspec(x, L, M, p0.data(), pp2.data(), pm2.data());
    for (int m = 0; m <= M; ++m)
      for (int l = m; l <= L; ++l) {
        const std::size_t e = l + (L + 1) * m;
        ASSERT_EQ(d(l, m), p0[e]) << what << " l " << l << " m " << m;
        ASSERT_EQ(p(l, m), (pp2[e] + pm2[e]) / 2.0) << what << " l " << l << " m " << m;
        ASSERT_EQ(q(l, m), (pp2[e] - pm2[e]) / 2.0) << what << " l " << l << " m " << m;
      }
  };
  for (int i = 1; i <= nquada; ++i)
    check(xja(i), [&](int l, int m) { return dml0a(l, i, m); }, [&](int l, int m) { return dml2pa(l, i, m); },
          [&](int l, int m) { return dml2na(l, i, m); }, "dml0a stream " + std::to_string(i));
  for (int i = 1; i <= nquado; ++i)
    check(xjo(i), [&](int l, int m) { return dml0o(l, i, m); }, [&](int l, int m) { return dml2po(l, i, m); },
          [&](int l, int m) { return dml2no(l, i, m); }, "dml0o stream " + std::to_string(i));
  for (int i = 1; i <= 5; ++i)
    check(run.out_a[i - 1], [&](int l, int m) { return dml0xa(l, i, m); },
          [&](int l, int m) { return dml2pxa(l, i, m); }, [&](int l, int m) { return dml2nxa(l, i, m); },
          "dml0xa " + std::to_string(i));
  for (int i = 1; i <= 3; ++i) {
    check(run.out_o[i - 1], [&](int l, int m) { return dml0xo(l, i, m); },
          [&](int l, int m) { return dml2pxo(l, i, m); }, [&](int l, int m) { return dml2nxo(l, i, m); },
          "dml0xo " + std::to_string(i));
    check(run.sun_o[i - 1], [&](int l, int m) { return dml0so(l, i, m); },
          [&](int l, int m) { return dml2pso(l, i, m); }, [&](int l, int m) { return dml2nso(l, i, m); },
          "dml0so " + std::to_string(i));
  }
  check(run.mu0, [&](int l, int m) { return sdml0(l, m); }, [&](int l, int m) { return sdml2p(l, m); },
        [&](int l, int m) { return sdml2n(l, m); }, "sdml0");
  check(-run.mu0, [&](int l, int m) { return srdml0(l, m); }, [&](int l, int m) { return srdml2p(l, m); },
        [&](int l, int m) { return srdml2n(l, m); }, "srdml0");
  // Entries below the diagonal of the n = 0 tables are zero.
  EXPECT_EQ(dml0a(1, 2, 3), 0.0);
  EXPECT_EQ(dml0xo(0, 1, 1), 0.0);
  EXPECT_EQ(sdml0(2, 5), 0.0);
  // The half difference vanishes at m = 0.
  for (int l = 0; l <= L; ++l) EXPECT_EQ(dml2na(l, 3, 0), 0.0);
}

TEST_F(PhaseComponents, ReciprocityAndMirrorSymmetry) {
  // pm(j, i) = Delta pm(i, j)^T Delta with Delta = diag(1, 1, 1, -1) (to
  // rounding: the products are formed in another order), and
  // pm(-u, -v) = D pm(u, v) D with D = diag(1, 1, -1, -1).
  AngularRun run;
  run.slots = {aerosol_l11(data_root()), general(11)};
  run.l_max = 11;
  run.m_max = 11;
  run.execute();
  using namespace rtutility;
  const double delta[4] = {1, 1, 1, -1}, dd[4] = {1, 1, -1, -1};
  // The forward delta of a water slot the streams do not integrate sits on
  // the diagonal and, for the vertical streams of weight 0, in their rows:
  // not reciprocal for those (tests/kiro_simulator/scene/
  // test_water_streams.cpp checks the corrected slots).
  auto check = [&](const SlotArray<Matrix44, 4>& pm, int n, const char* what, bool water) {
    for (int m = 0; m <= 11; ++m)
      for (int k = 1; k <= 2; ++k)
        for (int i = 1; i <= n; ++i)
          if (!(water && corrected(k)))
          for (int j = 1; j <= n; ++j) {
            const Matrix44& a = pm(i, j, k, m);
            const Matrix44& b = pm(j, i, k, m);
            const Matrix44& c = pm(n + 1 - i, n + 1 - j, k, m);
            const double scale = std::max(1.0, std::fabs(a(1, 1)));
            for (int r = 1; r <= 4; ++r)
              for (int s = 1; s <= 4; ++s) {
                ASSERT_NEAR(b(r, s), delta[r - 1] * a(s, r) * delta[s - 1], 4e-15 * scale)
                    << what << " reciprocity " << i << " " << j << " " << k << " " << m << " (" << r << "," << s << ")";
                ASSERT_NEAR(c(r, s), dd[r - 1] * a(r, s) * dd[s - 1], 4e-15 * scale)
                    << what << " mirror " << i << " " << j << " " << k << " " << m << " (" << r << "," << s << ")";
              }
          }
  };
  check(pma, nquada, "pma", false);
  check(pmo, nquado, "pmo", true);
}

TEST_F(PhaseComponents, BlockFormAndVanishingOrders) {
  // At m = 0 each component has the block form of a phase matrix; (1,4) and
  // (4,1) are always zero; orders above the expansion order are zero; a
  // Rayleigh slot has nothing from m = 3 on; the isotropic slot is (1,1) = 1
  // at m = 0 and zero elsewhere.
  Series iso(1, {0, 0, 0, 0, 0, 0});
  iso[0][kBeta] = 1.0;
  AngularRun run;
  run.slots = {rayleigh(0.0), rayleigh(0.029), iso, aerosol_l11(data_root())};
  run.l_max = 11;
  run.m_max = 14;
  run.execute();
  using namespace rtutility;
  auto check_all = [&](auto get, int n1, int n2, const char* what) {
    for (int m = 0; m <= 14; ++m)
      for (int k = 1; k <= 4; ++k)
        for (int i = 1; i <= n1; ++i)
          for (int j = 1; j <= n2; ++j) {
            const Matrix44& z = get(i, j, k, m);
            SCOPED_TRACE(std::string(what) + " " + std::to_string(i) + " " + std::to_string(j) + " slot " +
                         std::to_string(k) + " m " + std::to_string(m));
            ASSERT_EQ(z(1, 4), 0.0);
            ASSERT_EQ(z(4, 1), 0.0);
            if (m == 0) {
              for (auto [r, c] : {std::pair{1, 3}, {2, 3}, {2, 4}, {3, 1}, {3, 2}, {4, 2}, {1, 4}, {4, 1}}) {
                ASSERT_EQ(z(r, c), 0.0) << "(" << r << ", " << c << ")";
              }
            }
            const bool zero = m > 11 || (k <= 2 && m >= 3) || (k == 3 && m >= 1);
            if (zero) {
              for (double v : z.a) ASSERT_EQ(v, 0.0);
            }
            if (k == 3 && m == 0) {
              for (int r = 1; r <= 4; ++r)
                for (int c = 1; c <= 4; ++c) ASSERT_EQ(z(r, c), (r == 1 && c == 1) ? 1.0 : 0.0);
            }
          }
  };
  check_all([&](int i, int j, int k, int m) -> const Matrix44& { return pma(i, j, k, m); }, nquada, nquada, "pma");
  check_all([&](int i, int j, int k, int m) -> const Matrix44& { return pmax(i, j, k, m); }, 5, nquada, "pmax");
  check_all([&](int i, int j, int k, int m) -> const Matrix44& { return pmo(i, j, k, m); }, nquado, nquado, "pmo");
  check_all([&](int i, int j, int k, int m) -> const Matrix44& { return pmox(i, j, k, m); }, 3, nquado, "pmox");
  check_all([&](int i, int, int k, int m) -> const Matrix44& { return spma(i, k, m); }, nquada, 1, "spma");
  check_all([&](int i, int, int k, int m) -> const Matrix44& { return srpma(i, k, m); }, nquada, 1, "srpma");
  check_all([&](int i, int j, int k, int m) -> const Matrix44& { return spmo(j, i, k, m); }, nquado, 3, "spmo");
}

TEST_F(PhaseComponents, PhaseFunctionIntegratesToTwiceBetaZero) {
  // sum_j wta(j) pma(i, j, k, 0)(1, 1) = 2 beta_0: with a Gauss rule of a
  // points per hemisphere the m = 0 element, a polynomial of degree L in the
  // incident cosine, is integrated exactly when L <= 2a - 1.
  Series scaled = general(8);
  for (auto& c : scaled) c[kBeta] *= 0.8;  // beta_0 = 0.8
  AngularRun run;
  run.slots = {general(8), scaled, rayleigh(0.029)};
  run.l_max = 8;
  run.m_max = 2;
  run.n_gauss_a = 10;
  run.water = false;
  run.execute();
  using namespace rtutility;
  const double beta0[] = {1.0, 0.8, 1.0};
  for (int k = 1; k <= 3; ++k)
    for (int i = 1; i <= nquada; ++i) {
      double s = 0.0;
      for (int j = 1; j <= nquada; ++j) s += wta(j) * pma(i, j, k, 0)(1, 1);
      EXPECT_NEAR(s, 2.0 * beta0[k - 1], 5e-14) << "slot " << k << " stream " << i;
      double so = 0.0;
      for (int j = 1; j <= nquada; ++j) so += wta(j) * spma(j, k, 0)(1, 1);
      EXPECT_NEAR(so, 2.0 * beta0[k - 1], 5e-14) << "slot " << k << " sun";
    }
}

TEST_F(PhaseComponents, TablesAndArraysExistOnlyUnderTheirConditions) {
  struct Case {
    bool water, mapping, flat;
    int nsun;
  };
  for (const Case cs : {Case{false, false, false, 0}, Case{true, true, true, 3}, Case{true, false, false, 1},
                        Case{false, true, true, 0}, Case{true, true, false, 0}}) {
    SCOPED_TRACE(std::string("water ") + (cs.water ? "1" : "0") + " mapping " + (cs.mapping ? "1" : "0") +
                 " flat " + (cs.flat ? "1" : "0") + " nsun " + std::to_string(cs.nsun));
    AngularRun run;
    run.slots = {rayleigh(0.0)};
    run.l_max = 4;
    run.m_max = 4;
    run.water = cs.water;
    run.mapping = cs.mapping;
    run.flat = cs.flat;
    run.sun_o.resize(cs.nsun);
    if (cs.water && cs.nsun == 0) {
      // The column has water but no refracted sun direction: spmo has no
      // direction to be filled for.
      install_store(run.store, run.slots, 4);
      rtutility::maxlord = rtutility::maxmord = rtutility::maxsord = 4;
      rtutility::rad_map = 1;
      rtutility::ocean = 1;
      std::vector<double> w;
      set_streams(stream_cosines(3, &w), w, false);
      set_streams(stream_cosines(3, &w), w, true);
      getdml(5, run.out_a.data(), 3, run.out_o.data());
      allocate_every_phase_component(run.store, 5, 3);
      getpm(run.store, 5, run.out_a.data(), 3, run.out_o.data());
      getsdml(run.mu0);
      rtutility::nquadso = 0;
      getspm(run.store);
      EXPECT_FALSE(rtutility::spmo.allocated());
      EXPECT_TRUE(rtutility::pmo.allocated());
    } else {
      run.execute();
    }
    using namespace rtutility;
    EXPECT_TRUE(dml0a.allocated() && dml2pa.allocated() && dml2na.allocated());
    EXPECT_TRUE(pma.allocated() && spma.allocated());
    EXPECT_TRUE(sdml0.allocated() && sdml2p.allocated() && sdml2n.allocated());
    EXPECT_TRUE(coef1.allocated() && dmm0fctr.allocated());
    EXPECT_EQ(dml0o.allocated(), cs.water);
    EXPECT_EQ(dml2no.allocated(), cs.water);
    EXPECT_EQ(pmo.allocated(), cs.water);
    EXPECT_EQ(dml0xa.allocated(), cs.mapping);
    EXPECT_EQ(dml2nxa.allocated(), cs.mapping);
    EXPECT_EQ(pmax.allocated(), cs.mapping);
    EXPECT_EQ(dml0xo.allocated(), cs.mapping && cs.water);
    EXPECT_EQ(pmox.allocated(), cs.mapping && cs.water);
    EXPECT_EQ(srdml0.allocated(), cs.flat);
    EXPECT_EQ(srdml2n.allocated(), cs.flat);
    EXPECT_EQ(srpma.allocated(), cs.flat);
    EXPECT_EQ(dml0so.allocated(), cs.water && cs.nsun > 0);
    EXPECT_EQ(pma.extent(1), nquada);
    EXPECT_EQ(pma.lbound(4), 0);
    EXPECT_EQ(pma.ubound(4), 4);
    EXPECT_EQ(dml0a.lbound(1), 0);
    EXPECT_EQ(dml0a.ubound(1), 4);
    rtutility::reset();
  }
}

TEST_F(PhaseComponents, SecondTableCreationStops) {
  AngularRun run;
  run.slots = {rayleigh(0.0)};
  run.l_max = 3;
  run.m_max = 3;
  run.execute();
  EXPECT_FATAL(getdml(5, run.out_a.data(), 3, run.out_o.data()),
               "Attempting to allocate already allocated variable 'dml0a'");
  EXPECT_FATAL(getsdml(-0.5), "Attempting to allocate already allocated variable 'sdml0'");
  EXPECT_FATAL(getsdmlo(), "Attempting to allocate already allocated variable 'dml0so'");
  EXPECT_FATAL(allocate_phase_components(run.store, 5, 3),
               "Attempting to allocate already allocated variable 'pma'");
  rtutility::dml0a.deallocate();
  rtutility::dml2pa.deallocate();
  rtutility::dml2na.deallocate();
  rtutility::dml0o.deallocate();
  rtutility::dml2po.deallocate();
  rtutility::dml2no.deallocate();
  rtutility::dml0xa.deallocate();
  rtutility::dml2pxa.deallocate();
  rtutility::dml2nxa.deallocate();
  rtutility::dml0xo.deallocate();
  rtutility::dml2pxo.deallocate();
  rtutility::dml2nxo.deallocate();
  EXPECT_FATAL(getdml(5, run.out_a.data(), 3, run.out_o.data()),
               "Attempting to allocate already allocated variable 'dmm0fctr'");
}

TEST_F(PhaseComponents, EntryChecks) {
  using namespace rtutility;
  phase_matrix_truncation::CoefficientStore store;
  std::vector<double> w;
  set_streams(stream_cosines(3, &w), w, false);
  maxlord = maxmord = maxsord = 4;
  rad_map = 1;
  ocean = 0;
  flato = 0;
  // An output cosine outside [-1, 1] stops before a table is filled with NaN.
  const std::vector<double> bad = {0.3, -1.25};
  EXPECT_FATAL(getdml(2, bad.data(), 0, nullptr), "COSINE OUTSIDE [-1, 1] IN DMLSPEC: -1.25");
  rtutility::reset();
  set_streams(stream_cosines(3, &w), w, false);
  maxlord = maxmord = maxsord = 4;
  rad_map = 0;
  // Expansion order below 2.
  maxlord = maxmord = maxsord = 1;
  EXPECT_FATAL(getdml(0, nullptr, 0, nullptr),
               "DMLSPEC NEEDS EXPANSION ORDER L >= 2 AND FOURIER ORDER M >= 0 (L = 1, M = 1)");
  rtutility::reset();
  set_streams(stream_cosines(3, &w), w, false);
  maxlord = maxmord = maxsord = 4;
  rad_map = 0;
  getdml(0, nullptr, 0, nullptr);
  // No store.
  store.nummie = 2;
  allocate_every_phase_component(store, 0, 0);
  EXPECT_FATAL(getpm(store, 0, nullptr, 0, nullptr),
               "GETPM: EXPANSION COEFFICIENTS MISSING FOR SLOTS 1..2 OR ORDERS 0..4");
  // A store with too few orders.
  install_store(store, {rayleigh(0.0), rayleigh(0.0)}, 3);
  EXPECT_FATAL(getpm(store, 0, nullptr, 0, nullptr),
               "GETPM: EXPANSION COEFFICIENTS MISSING FOR SLOTS 1..2 OR ORDERS 0..4");
  store = phase_matrix_truncation::CoefficientStore{};
  install_store(store, {rayleigh(0.0), rayleigh(0.0)}, 4);
  getpm(store, 0, nullptr, 0, nullptr);
  // Component arrays of the wrong shape.
  pma.deallocate();
  pma.allocate(Dim(1, nquada), Dim(1, nquada), Dim(1, 2), Dim(0, 3));
  EXPECT_FATAL(getpm(store, 0, nullptr, 0, nullptr),
               "GETPM: ARRAY 'pma' IS NOT ALLOCATED AS (1:8, 1:8, 1:2, 0:4)");
  // The sun's tables are needed before its components.
  EXPECT_FATAL(getspm(store), "GETSPM: FUNCTION TABLE 'sdml0' IS MISSING OR TOO SMALL");
  getsdml(-0.4);
  getspm(store);
  // With water and in-water sun directions spmo must exist.
  ocean = 1;
  set_streams(stream_cosines(2, &w), w, true);
  nquadso = 1;
  EXPECT_FATAL(getspm(store), "GETSPM: FUNCTION TABLE 'dml0o' IS MISSING OR TOO SMALL");
  EXPECT_FATAL(getsdml(1.5), "Attempting to allocate already allocated variable 'sdml0'");
  sdml0.deallocate();
  sdml2p.deallocate();
  sdml2n.deallocate();
  EXPECT_FATAL(getsdml(1.5), "COSINE OUTSIDE [-1, 1] IN DMLSPEC: 1.5");
}
