// The scene program end to end against the published benchmark tables:
// every tabulated entry of the Rayleigh reflection table (tau 0.5, mu0 0.2)
// and of the L = 11 aerosol internal-field table (tau 1, mu0 0.6, seven
// optical depths, I Q U V) agrees within 1e-3 relative in I (5e-3 where
// |mu| < 0.1) and 2e-4 absolute in Q, U and V.
//
// Sign conventions, one per whole component and table (the reasons are in
// tools/scene/benchmark_tables.cpp): the Rayleigh table refers Q to the
// plane perpendicular to the meridian plane (light leaving along the
// vertical, polarised perpendicular to the solar vertical plane, has Q > 0
// there and Q < 0 in the solver), so its Q is flipped; the aerosol table
// mirrors the azimuth and has the other sign convention of V (U flips, V
// flips twice), so its U is flipped. Nothing else is adjusted.
//
// The aerosol table's horizon rows (mu = -0.0 and 0.0) are the limit
// |mu| -> 0, which the solver cannot evaluate at mu = 0 (the transmission of
// a sub-layer along a horizontal ray is not defined); they are compared with
// the field at |mu| = 1e-5 on the same side, and a separate test shows that
// the field has converged there (1e-4 and 1e-5 agree far inside the
// tolerance).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "benchmark_tables.hpp"
#include "record_tables.hpp"
#include "scene.hpp"

using namespace vrt::scene;

namespace {

std::filesystem::path scene_dir() { return VRT_SCENE_DIR; }
std::filesystem::path table_dir() { return std::filesystem::path(VRT_SOURCE_DIR) / "data" / "benchmarks"; }

// One solver call on a scene file, with the solver state reset around it
// and its timing line kept off the test output.
Field run(const std::filesystem::path& scene_file) {
  vrt::test::reset_solver_state();
  const Scene s = read_scene(scene_file);
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  Field f;
  try {
    f = solve(s);
  } catch (...) {
    std::cout.rdbuf(out);
    vrt::test::reset_solver_state();
    throw;
  }
  std::cout.rdbuf(out);
  vrt::test::reset_solver_state();
  return f;
}

const Field& rayleigh_field() {
  static const Field f = run(scene_dir() / "rayleigh_tau0.5_mu0_0.2.scene");
  return f;
}
const Field& aerosol_field() {
  static const Field f = run(scene_dir() / "aerosol_L11_tau1_mu0_0.6.scene");
  return f;
}

void expect_every_entry(const BenchmarkTable& table, const Field& field,
                        const StokesConvention& convention) {
  ASSERT_FALSE(table.entries.empty());
  for (const auto& c : compare(table, field, convention)) {
    EXPECT_LE(c.difference, c.allowed)
        << table.file << " line " << c.entry.line << ": " << "IQUV"[c.entry.component] << " tau "
        << c.entry.tau << " mu " << c.entry.mu << " phi " << c.entry.phi << ": table "
        << c.entry.value << ", computed " << c.computed;
  }
}

std::size_t index_of(const std::vector<double>& axis, double x) {
  for (std::size_t i = 0; i < axis.size(); ++i)
    if (axis[i] == x) return i;
  ADD_FAILURE() << "no axis value " << x;
  return 0;
}

}  // namespace

TEST(SceneBenchmarks, RayleighReflectionEveryEntry) {
  expect_every_entry(read_reflection_table(table_dir() / "rayleigh_tau0.5_mu0_0.2_toa.txt"),
                     rayleigh_field(), rayleigh_table_convention());
}

TEST(SceneBenchmarks, AerosolInternalFieldEveryEntry) {
  const BenchmarkTable t = read_internal_field_table(table_dir() / "aerosol_L11_tau1_mu0_0.6.txt");
  // Seven optical depths, four components: the whole table is read.
  EXPECT_EQ(t.entries.size(), 8u * 22u * 7u);
  expect_every_entry(t, aerosol_field(), aerosol_table_convention());
}

TEST(SceneBenchmarks, TheConventionsAreNeeded) {
  // Without its flip each table disagrees in the flipped component: the
  // flips are settled by the tables, not harmless.
  struct Case {
    BenchmarkTable table;
    const Field* field;
    StokesConvention convention;
    int component;
  };
  const Case cases[] = {
      {read_reflection_table(table_dir() / "rayleigh_tau0.5_mu0_0.2_toa.txt"), &rayleigh_field(),
       rayleigh_table_convention(), 1},
      {read_internal_field_table(table_dir() / "aerosol_L11_tau1_mu0_0.6.txt"), &aerosol_field(),
       aerosol_table_convention(), 2}};
  for (const Case& c : cases) {
    StokesConvention plain = c.convention;
    plain.sign[static_cast<std::size_t>(c.component)] = 1.0;
    int outside = 0;
    for (const auto& e : compare(c.table, *c.field, plain))
      if (e.entry.component == c.component && !e.ok()) ++outside;
    EXPECT_GT(outside, 0) << c.table.file;
  }
}

TEST(SceneBenchmarks, HorizonRowsAreTheConvergedLimit) {
  // Near the horizon the field approaches its limit linearly in |mu|, so the
  // step from |mu| = 1e-5 to 0 is about a ninth of the step from 1e-4 to
  // 1e-5. At every level and azimuth, on each side of the horizon, that step
  // is below a fifth of the tolerance: the value at 1e-5 stands for the
  // limit |mu| -> 0 of the table to a few hundredths of the tolerance.
  const Field& f = aerosol_field();
  for (double side : {1.0, -1.0}) {
    const std::size_t a = index_of(f.mu, side * 1e-4), b = index_of(f.mu, side * horizon_mu);
    for (std::size_t d = 0; d < f.tau.size(); ++d)
      for (std::size_t k = 0; k < f.phi.size(); ++k) {
        const double i = f.at(d, b, k, 0);
        EXPECT_LE(std::fabs(f.at(d, a, k, 0) - i), 0.2 * 5e-3 * std::max(std::fabs(i), 1e-3))
            << "I at tau " << f.tau[d] << " side " << side << " phi " << f.phi[k];
        for (std::size_t s = 1; s < 4; ++s)
          EXPECT_LE(std::fabs(f.at(d, a, k, s) - f.at(d, b, k, s)), 0.2 * 2e-4)
              << "component " << s << " at tau " << f.tau[d] << " side " << side;
      }
  }
}

TEST(SceneBenchmarks, ZenithRadianceIsOneStateSeenFromRotatedFrames) {
  // Along the vertical the meridian plane is the plane of azimuth phi: I and
  // the degree of linear polarisation do not depend on phi, and the plane
  // of polarisation turns with the frame, Q + iU = P exp(-2i phi) up to a
  // fixed phase.
  const Field& f = rayleigh_field();
  const std::size_t z = index_of(f.mu, 1.0);
  const double i0 = f.at(0, z, 0, 0);
  const double p0 = std::hypot(f.at(0, z, 0, 1), f.at(0, z, 0, 2));
  ASSERT_GT(p0, 0.01);
  const double pi = 3.141592653589793;
  for (std::size_t k = 0; k < f.phi.size(); ++k) {
    const double phi = f.phi[k] * pi / 180.0;
    EXPECT_NEAR(f.at(0, z, k, 0), i0, 1e-10 * i0);
    const double q = f.at(0, z, k, 1), u = f.at(0, z, k, 2);
    // Rotated back to phi = 0.
    const double q0 = q * std::cos(2 * phi) - u * std::sin(2 * phi);
    const double u0 = q * std::sin(2 * phi) + u * std::cos(2 * phi);
    EXPECT_NEAR(q0, f.at(0, z, 0, 1), 1e-9) << "phi " << f.phi[k];
    EXPECT_NEAR(u0, f.at(0, z, 0, 2), 1e-9) << "phi " << f.phi[k];
  }
}

TEST(SceneProgram, SplittingALayerAtALevelLeavesTheFieldUnchanged) {
  // One layer of 1.0 with a report level at 0.3, and the same column given
  // as two layers of 0.3 and 0.7 of the same set: the same record table
  // rows, the same field.
  const auto dir = std::filesystem::temp_directory_path() / "vrt_scene_program_tests";
  std::filesystem::create_directories(dir);
  const std::string head =
      "mu0 0.5\nstreams 8\nsublayer 0.05\norders 6\nsurface lambertian 0.2\n"
      "view_mu -0.9 -0.3 0.4 1\nview_phi 0 60 180\n";
  std::ofstream(dir / "one.scene") << head << "layer 1.0 0.95 rayleigh 0.03\nlevels 0.3\n";
  std::ofstream(dir / "two.scene") << head
                                   << "layer 0.3 0.95 rayleigh 0.03\nlayer 0.7 0.95 rayleigh 0.03\n"
                                      "levels 0.3\n";
  const Field a = run(dir / "one.scene"), b = run(dir / "two.scene");
  ASSERT_EQ(a.tau, (std::vector<double>{0.0, 0.3, 1.0}));
  ASSERT_EQ(a.values.size(), b.values.size());
  double largest = 0.0;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    EXPECT_EQ(a.values[i], b.values[i]) << "value " << i;
    largest = std::max(largest, std::fabs(a.values[i]));
  }
  EXPECT_GT(largest, 0.01);  // a field, not zeros

  // The printed field reads back to the printed digits.
  std::ostringstream text;
  print_field(text, a);
  std::ofstream(dir / "one.field") << text.str();
  const Field r = read_field(dir / "one.field");
  ASSERT_EQ(r.values.size(), a.values.size());
  EXPECT_EQ(r.tau, a.tau);
  EXPECT_EQ(r.mu, a.mu);
  EXPECT_EQ(r.phi, a.phi);
  for (std::size_t i = 0; i < a.values.size(); ++i)
    EXPECT_NEAR(r.values[i], a.values[i], 1e-12 * std::max(1.0, std::fabs(a.values[i])));
}

namespace {

// The printed field integrated over a hemisphere: the flux of the given
// direction of travel (up or down) in units of mu0 F0, from Gauss cosines
// and the trapezoid rule over the azimuths 0..180 (the field is symmetric
// about the solar plane, and exact for Fourier orders below the number of
// intervals).
double hemispheric_flux(const Field& f, std::size_t level, double side, const std::vector<double>& gx,
                        const std::vector<double>& gw, double mu0) {
  const double pi = 3.141592653589793;
  const std::size_t np = f.phi.size();
  const double h = pi / static_cast<double>(np - 1);
  double sum = 0.0;
  for (std::size_t g = 0; g < gx.size(); ++g) {
    const std::size_t i = index_of(f.mu, side * gx[g]);
    double around = 0.0;
    for (std::size_t k = 0; k < np; ++k)
      around += (k == 0 || k + 1 == np ? 0.5 : 1.0) * h * f.at(level, i, k, 0);
    sum += gw[g] * gx[g] * 2.0 * around;
  }
  // pi I / F0 integrated over mu dmu dphi is pi times the flux over F0.
  return sum / (pi * mu0);
}

}  // namespace

TEST(SceneProgram, ConservativeColumnConservesTheSolarFlux) {
  // Non-absorbing Rayleigh layers: over a black ground the reflected flux,
  // the diffuse transmitted flux and the direct beam add up to the incident
  // flux mu0 F0; over a white ground everything comes back out at the top.
  // This checks the units of the printed field (pi X / F0) as well.
  struct Case {
    const char* name;
    double albedo;
    double tau;
  };
  const double mu0 = 0.6;
  // Gauss-Legendre cosines on (0, 1), 12 points.
  std::vector<double> gx, gw;
  {
    const int n = 12;
    const double pi = 3.141592653589793;
    for (int i = 1; i <= n; ++i) {
      double z = std::cos(pi * (i - 0.25) / (n + 0.5)), dp = 0.0;
      for (int it = 0; it < 100; ++it) {
        double p1 = 1.0, p2 = 0.0;
        for (int j = 1; j <= n; ++j) {
          const double p3 = p2;
          p2 = p1;
          p1 = ((2.0 * j - 1.0) * z * p2 - (j - 1.0) * p3) / j;
        }
        dp = n * (z * p1 - p2) / (z * z - 1.0);
        const double dz = p1 / dp;
        z -= dz;
        if (std::fabs(dz) < 1e-15) break;
      }
      gx.push_back((1.0 + z) / 2.0);
      gw.push_back(1.0 / ((1.0 - z * z) * dp * dp));
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / "vrt_scene_program_tests";
  std::filesystem::create_directories(dir);
  for (const Case c : {Case{"black ground", 0.0, 0.5}, Case{"white ground", 1.0, 0.3}}) {
    SCOPED_TRACE(c.name);
    std::ostringstream scene;
    scene.precision(17);
    scene << "mu0 " << mu0 << "\nstreams 16\nsublayer 0.01\norders 40\nsurface lambertian "
          << c.albedo << "\nlayer " << c.tau / 2 << " 1 rayleigh 0.03\nlayer " << c.tau / 2
          << " 1 rayleigh 0.0\nview_phi 0 30 60 90 120 150 180\nview_mu";
    for (double x : gx) scene << ' ' << x << ' ' << -x;
    scene << '\n';
    std::ofstream(dir / "flux.scene") << scene.str();
    const Field f = run(dir / "flux.scene");
    const double reflected = hemispheric_flux(f, 0, 1.0, gx, gw, mu0);
    const double transmitted = hemispheric_flux(f, f.tau.size() - 1, -1.0, gx, gw, mu0);
    const double direct = std::exp(-c.tau / mu0);
    EXPECT_GT(reflected, 0.05);
    if (c.albedo == 0.0) {
      EXPECT_NEAR(reflected + transmitted + direct, 1.0, 1e-4)
          << "R " << reflected << " T " << transmitted << " direct " << direct;
    } else {
      EXPECT_NEAR(reflected, 1.0, 2e-4) << "R " << reflected;
    }
  }
}

// The program's warning that the orders have not converged, on the two
// benchmark scenes at few streams: it appears where raising the orders to
// 150 changes the printed I by more than 1e-3 of it (anywhere above 1 % of
// the largest at its level) and not where it changes it by less. The
// aerosol scene at 10 orders (I moves by about 1e-4) and the Rayleigh scene
// at 6 (also about 1e-4) are such cheap settings that meet the published
// tables' tolerances; there the last order still adds 0.7 % and 1.1 % of an
// irradiance and the tail about 1 %, which the tail has right.
TEST(SceneProgram, OrdersWarningWhereRaisingThemChangesTheField) {
  struct Case {
    const char* scene;
    int orders;
    bool warns;
  };
  const Case cases[] = {
      {"aerosol_L11_tau1_mu0_0.6.scene", 6, true},
      {"aerosol_L11_tau1_mu0_0.6.scene", 10, false},
      {"rayleigh_tau0.5_mu0_0.2.scene", 3, true},
      {"rayleigh_tau0.5_mu0_0.2.scene", 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " at " + std::to_string(c.orders) + " orders");
    Scene s = read_scene(scene_dir() / c.scene);
    s.streams = 8;
    auto solved = [&s](int orders) {
      s.orders = orders;
      vrt::test::reset_solver_state();
      std::ostringstream sink;
      std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
      const Field f = solve(s);
      std::cout.rdbuf(out);
      vrt::test::reset_solver_state();
      return f;
    };
    const Field ref = solved(150);
    const Field f = solved(c.orders);
    EXPECT_TRUE(ref.convergence.empty()) << ref.convergence;
    ASSERT_EQ(f.values.size(), ref.values.size());
    double change = 0.0;
    for (std::size_t l = 0; l < f.tau.size(); ++l) {
      double largest = 0.0;
      for (std::size_t m = 0; m < f.mu.size(); ++m)
        for (std::size_t p = 0; p < f.phi.size(); ++p) largest = std::max(largest, ref.at(l, m, p, 0));
      for (std::size_t m = 0; m < f.mu.size(); ++m)
        for (std::size_t p = 0; p < f.phi.size(); ++p)
          if (ref.at(l, m, p, 0) > 0.01 * largest)
            change = std::max(change, std::fabs(f.at(l, m, p, 0) / ref.at(l, m, p, 0) - 1.0));
    }
    EXPECT_EQ(change > 1e-3, c.warns) << change;
    EXPECT_EQ(!f.convergence.empty(), c.warns) << f.convergence << " (I moves by " << change << ")";
  }
}
