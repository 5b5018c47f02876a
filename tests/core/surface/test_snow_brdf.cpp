// Snow BRDF tables, regression coefficients, anisotropy grid and law.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "surface/snow_brdf.hpp"
#include "snow_fixture.hpp"
#include "test_support.hpp"

using namespace vrt;
using vrt::test::SnowVariant;

namespace {

constexpr double pi = 3.14159265358979323846;

class SnowBrdf : public ::testing::Test {
 protected:
  void SetUp() override {
    rtutility::reset();
    snowbrdf::reset();
  }
  void TearDown() override {
    rtutility::reset();
    snowbrdf::reset();
  }
  // Writes a set and reads it into fresh tables, with a fresh grid.
  void read_set(SnowVariant v = SnowVariant::good) {
    vrt::test::write_snow_set(dir.path() / "snow", v);
    tables = std::make_unique<const snowbrdf::SnowTables>(dir.path() / "snow");
    grid = snowbrdf::SnowGrid{};
  }
  vrt::test::TempDir dir;
  std::unique_ptr<const snowbrdf::SnowTables> tables;
  snowbrdf::SnowGrid grid;
};

// The EOF of a group at A-D zenith row t (1..6), azimuth p of the fixture.
double fixture_eof(char g, int k, int t, int p) {
  return vrt::test::snow_fixture_eof(g, k, g == 'F' ? t - 3 : t, p);
}

double fixture_albedo_at(double lambda_nm) {
  std::vector<double> w(83), a(83);
  for (int k = 1; k <= 83; ++k) {
    w[k - 1] = vrt::test::snow_fixture_wavelength(k);
    a[k - 1] = vrt::test::snow_fixture_albedo(k);
  }
  double v = 0.0;
  vrt::test::captured_stdout([&] { v = func_uvip3p(83, w.data(), a.data(), lambda_nm, 2); });
  return v;
}

}  // namespace

TEST_F(SnowBrdf, ReaderTakesTheTablesAndBuildsTheGridAxes) {
  for (SnowVariant v : {SnowVariant::good, SnowVariant::free_format_variety}) {
    // A directory name without a trailing separator and with trailing
    // blanks still names the tables.
    vrt::test::write_snow_set(dir.path() / "set", v);
    const snowbrdf::SnowTables t((dir.path() / "set").string() + "   ");
    EXPECT_EQ(t.wave_snowbrdf_nm(83), 2400.0);
    EXPECT_EQ(t.snow_albedo(40), vrt::test::snow_fixture_albedo(40));
    for (int z = 1; z <= 6; ++z) EXPECT_EQ(t.thetav_abcd(z), 7.5 + 15.0 * (z - 1));
    EXPECT_EQ(t.thetav_e(4), 52.5);
    EXPECT_EQ(t.thetav_f(1), 52.5);
    EXPECT_EQ(t.phiv_snow(48), 352.5);
    EXPECT_EQ(t.eof3_d(5, 17), vrt::test::snow_fixture_eof('D', 3, 5, 17));
    EXPECT_EQ(t.eof2_f(3, 48), vrt::test::snow_fixture_eof('F', 2, 3, 48));
    EXPECT_EQ(t.eof1_e(4, 1), vrt::test::snow_fixture_eof('E', 1, 4, 1));
    EXPECT_EQ(t.thetav_grid(1), 0.0);
    EXPECT_DOUBLE_EQ(t.thetav_grid(8), pi / 2);
    EXPECT_DOUBLE_EQ(t.thetav_grid(2), 7.5 * pi / 180);
    EXPECT_DOUBLE_EQ(t.phiv_grid(1), 2 * pi);
    EXPECT_DOUBLE_EQ(t.phiv_grid(48), 7.5 * pi / 180);
    EXPECT_EQ(t.phiv_grid(49), 0.0);
  }
}

TEST_F(SnowBrdf, MalformedTablesStopNamingFileAndLine) {
  struct Case {
    SnowVariant variant;
    const char* file;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {SnowVariant::missing_file, "eof_F.txt", ""},
      {SnowVariant::short_file, "eof_B.txt", " AT LINE 288: unexpected end of file"},
      {SnowVariant::short_line, "eof_C.txt", " AT LINE 10: 1 of 4 values missing"},
      {SnowVariant::non_number, "eof_D.txt", " AT LINE 5: 'x1.5' is not a number"},
      {SnowVariant::not_finite, "albedo.txt", " AT LINE 4: 'nan' is not a finite number"},
      {SnowVariant::mismatched_e_zenith, "eof_E.txt",
       " AT LINE 146: view zenith 50 differs from view zenith 52.5 of the other tables"},
      {SnowVariant::azimuth_not_from_zero, "eof_A.txt", " AT LINE 2: first azimuth 3.75 is not 0"},
  };
  for (const Case& c : cases) {
    vrt::test::TempDir d;
    vrt::test::write_snow_set(d.path(), c.variant);
    const std::string file = (d.path() / c.file).string();
    const std::string expected =
        c.tail.empty() ? "CANNOT OPEN FILE " + file : "ERROR READING " + file + c.tail;
    EXPECT_FATAL((void)snowbrdf::SnowTables(d.path()), expected);
    // The store keeps nothing of a directory whose tables stop the read.
    snowbrdf::snow_brdf_path = d.path();
    EXPECT_FATAL((void)snowbrdf::snow_tables(), expected);
    EXPECT_FALSE(snowbrdf::snow_tables_read(d.path()));
  }
}

// The store reads the tables of a directory once: threads that ask at the
// same time, and every later ask, get the same tables, which stay when the
// files are gone; without a directory the ask stops.
TEST_F(SnowBrdf, StoreReadsADirectoryOnceAndKeepsItsTables) {
  const std::filesystem::path set = dir.path() / "kept";
  vrt::test::write_snow_set(set);
  EXPECT_FALSE(snowbrdf::snow_tables_read(set));
  snowbrdf::snow_brdf_path = set;
  std::vector<const snowbrdf::SnowTables*> seen(4, nullptr);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &snowbrdf::snow_tables(); });
    for (std::thread& t : threads) t.join();
  }
  EXPECT_TRUE(snowbrdf::snow_tables_read(set));
  std::filesystem::remove_all(set);
  const snowbrdf::SnowTables& again = snowbrdf::snow_tables();
  for (const snowbrdf::SnowTables* t : seen) EXPECT_EQ(t, &again);
  EXPECT_EQ(again.snow_albedo(40), vrt::test::snow_fixture_albedo(40));
  snowbrdf::snow_brdf_path.clear();
  EXPECT_FATAL((void)snowbrdf::snow_tables(),
               "ERROR: SNOW BRDF DATA DIRECTORY IS NOT SET (EXPECTED "
               "<AUX>/SnowBRDF_Data/brdfPaperMaterial)");
}

// Regression coefficients against values computed independently at 30
// digits from the published regressions (group B with its exponent
// 1.3200000524520874).
TEST_F(SnowBrdf, RegressionCoefficientsOfEveryGroup) {
  const double c80 = std::cos(80.0 * pi / 180.0), c75 = 0.25881904510252074;
  struct Case {
    char g;
    double x, lambda_nm, albedo, c1, c2, c3, s1, s2, s3;
  };
  const std::vector<Case> cases = {
      {'A', 0.5, 500, 0, 0.01305501889541783, 0.011501661300333794, 0, 75.6, 24.2, 0},
      {'B', c80, 800, 0, 0.038283166350737798, -0.038906109610392584, 0, 217, 17.9, 0},
      {'C', 0.5, 0, 0.6, 0.025649152555258221, 0.016929775483109905, 0, 121, 23.9, 0},
      {'D', c80, 0, 0.6, 0.037525465899910597, 0.041537471941963782, 0.00029253413481693052, 289,
       21.8, 16.8},
      {'E', c75, 0, 0.2, 0.035978929380594034, 0, 0, 129, 0, 0},
      {'F', c75, 0, 0.2, -0.044592568225744926, 0.06181120222069572, 0, 301, 36.8, 0},
      {'G', 0.5, 500, 0.5, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    std::array<double, 3> c{9, 9, 9}, s{9, 9, 9};
    snowbrdf::snow_brdf_v_cal(-k.x, k.lambda_nm, k.g, c, s, k.albedo);
    const double want[3] = {k.c1, k.c2, k.c3}, scale[3] = {k.s1, k.s2, k.s3};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(c[i], want[i], 1e-13 * std::fabs(want[i]) + 1e-15) << k.g << " c" << i + 1;
      EXPECT_EQ(s[i], scale[i]) << k.g << " s" << i + 1;
    }
  }
}

// The grid rows of each group: the anisotropy at a file node is
// 1 + sum s_k c_k EOF_k of the group the wavelength and sun zenith select,
// with group F replacing E beyond the first F zenith; the closing rows and
// column repeat their neighbours.
TEST_F(SnowBrdf, GridFollowsTheSelectedGroup) {
  read_set();
  const double cap = std::cos(86.6 * pi / 180.0);
  struct Case {
    double theta_deg, lambda_nm;
    char g;
    double x, lambda_reg;
  };
  const std::vector<Case> cases = {
      {60, 600, 'A', std::cos(60 * pi / 180), 600},   {80, 800, 'B', std::cos(80 * pi / 180), 800},
      {89, 600, 'B', cap, 600},                       {60, 950, 'A', std::cos(60 * pi / 180), 950},
      {80, 950, 'B', std::cos(80 * pi / 180), 950},   {60, 1200, 'C', std::cos(60 * pi / 180), 1200},
      {80, 1200, 'D', std::cos(80 * pi / 180), 1200}, {80, 1400, 'D', std::cos(80 * pi / 180), 1400},
      {80, 1600, 'E', 0.25881904510252074, 1600},     {60, 2450, 'E', std::cos(60 * pi / 180), 2400},
      {70, 300, 'A', std::cos(70 * pi / 180), 350},
  };
  for (const Case& k : cases) {
    double albedo = 0.0;
    vrt::test::captured_stdout(
        [&] { snowbrdf::snow_brdf_grid_cal(*tables, grid, -std::cos(k.theta_deg * pi / 180), k.lambda_nm, albedo); });
    EXPECT_EQ(albedo, fixture_albedo_at(k.lambda_nm));  // at the unclamped wavelength
    std::array<double, 3> c{}, s{}, cf{}, sf{};
    snowbrdf::snow_brdf_v_cal(k.x, k.lambda_reg, k.g, c, s, albedo);
    snowbrdf::snow_brdf_v_cal(k.x, k.lambda_reg, 'F', cf, sf, albedo);
    for (int t = 1; t <= 6; ++t)
      for (int p = 1; p <= 48; p += 5) {
        double want = 1.0;
        if (k.g != 'E') {
          for (int e = 1; e <= 3; ++e)
            if (s[e - 1] != 0.0) want += s[e - 1] * c[e - 1] * fixture_eof(k.g, e, t, p);
        } else if (t <= 4) {
          want += s[0] * c[0] * fixture_eof('E', 1, t, p);
        } else {
          want += sf[0] * cf[0] * fixture_eof('F', 1, t, p) + sf[1] * cf[1] * fixture_eof('F', 2, t, p);
        }
        EXPECT_NEAR(grid(t + 1, p), want, 1e-11 * std::fabs(want))
            << k.theta_deg << " deg, " << k.lambda_nm << " nm, row " << t << ", azimuth " << p;
      }
    for (int t = 2; t <= 7; ++t) EXPECT_EQ(grid(t, 49), grid(t, 1));
    for (int p = 1; p <= 49; ++p) {
      EXPECT_EQ(grid(1, p), grid(2, p));
      EXPECT_EQ(grid(8, p), grid(7, p));
    }
  }
}

// A sun within 51.6 degrees of the zenith makes the snow a Lambertian
// reflector of the bottom albedo.
TEST_F(SnowBrdf, HighSunIsIsotropic) {
  read_set();
  for (double mu_i : {-1.0, -0.9, -0.63})
    for (double mu_r : {1.0, 0.7, 0.2, 0.01})
      for (double phi : {0.0, 1.0, 3.0, 6.0}) {
        Matrix44 m;
        snowbrdf::pbrdm_snow(*tables, grid, 0.865, mu_i, 0.0, mu_r, phi, m, 0.8);
        EXPECT_NEAR(m(1, 1), 0.8 * std::fabs(mu_i), 1e-15);
        for (int k = 1; k < 16; ++k) EXPECT_EQ(m.a[k], 0.0);
      }
}

// At the grid nodes the law returns the grid value; a negative relative
// azimuth is taken modulo 2 pi.
TEST_F(SnowBrdf, LawInterpolatesTheGridExactlyAtItsNodes) {
  read_set();
  const double mu_i = -std::cos(70.0 * pi / 180.0);
  double albedo = 0.0;
  snowbrdf::snow_brdf_grid_cal(*tables, grid, mu_i, 700.0, albedo);
  for (int t = 2; t <= 7; ++t)
    for (int p = 1; p <= 48; p += 7) {
      const double theta_v = tables->thetav_grid(t);
      const double phi = tables->phiv_grid(p);
      Matrix44 m;
      snowbrdf::pbrdm_snow(*tables, grid, 0.7, mu_i, 0.0, std::cos(theta_v), phi, m, 0.9);
      EXPECT_NEAR(m(1, 1), 0.9 * grid(t, p) * std::fabs(mu_i), 1e-12);
    }
  Matrix44 neg, pos;
  snowbrdf::pbrdm_snow(*tables, grid, 0.7, mu_i, 0.0, 0.4, -0.5, neg, 0.9);
  snowbrdf::pbrdm_snow(*tables, grid, 0.7, mu_i, 0.0, 0.4, 2 * pi - 0.5, pos, 0.9);
  EXPECT_EQ(neg(1, 1), pos(1, 1));
  EXPECT_NE(neg(1, 1), 0.9 * std::fabs(mu_i));  // anisotropic at this sun
}

// Keeping the grid of the last sun cosine and wavelength changes nothing:
// the same directions give bit-identical matrices whether every call
// rebuilds the grid or reuses it.
TEST_F(SnowBrdf, KeptGridGivesIdenticalResults) {
  read_set();
  const double mu1 = -0.2, mu2 = -0.35;
  std::vector<double> kept, rebuilt;
  for (double mu_r = 0.05; mu_r < 1.0; mu_r += 0.1)
    for (double phi = -3.0; phi < 3.2; phi += 0.7) {
      Matrix44 m;
      snowbrdf::pbrdm_snow(*tables, grid, 1.2, mu1, 0.0, mu_r, phi, m, 0.7);
      kept.push_back(m(1, 1));
    }
  for (double mu_r = 0.05; mu_r < 1.0; mu_r += 0.1)
    for (double phi = -3.0; phi < 3.2; phi += 0.7) {
      Matrix44 m, other;
      snowbrdf::pbrdm_snow(*tables, grid, 1.2, mu2, 0.0, mu_r, phi, other, 0.7);
      snowbrdf::pbrdm_snow(*tables, grid, 1.2, mu1, 0.0, mu_r, phi, m, 0.7);
      rebuilt.push_back(m(1, 1));
    }
  ASSERT_EQ(kept.size(), rebuilt.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], rebuilt[i]) << i;
}

TEST_F(SnowBrdf, WavelengthOutOfBoundStops) {
  read_set();
  Matrix44 m;
  std::string msg;
  const std::string out = vrt::test::captured_stdout(
      [&] { msg = vrt::test::fatal_message([&] { snowbrdf::pbrdm_snow(*tables, grid, 0.299, -0.5, 0, 0.5, 1, m, 0.8); }); });
  EXPECT_EQ(msg, "LAMBDA_NM VALUE OUT OF BOUND");
  EXPECT_EQ(out.rfind("LAMBDA_NM= 29", 0), 0u) << out;
  vrt::test::captured_stdout([&] {
    EXPECT_FATAL(snowbrdf::pbrdm_snow(*tables, grid, 2.501, -0.5, 0, 0.5, 1, m, 0.8), "LAMBDA_NM VALUE OUT OF BOUND");
  });
  EXPECT_NO_THROW(vrt::test::captured_stdout([&] { snowbrdf::pbrdm_snow(*tables, grid, 2.45, -0.2, 0, 0.5, 1, m, 0.8); }));
}

// An anisotropy beyond 40, and one that is not a number (a zero snow albedo
// makes group C infinite), print the diagnostics and stop.
TEST_F(SnowBrdf, ImplausibleAnisotropyStopsWithDiagnostics) {
  const std::string last = "MIN(SnowBRDF_GRID),MAX(SnowBRDF_GRID)=";
  struct Case {
    SnowVariant v;
    double lambda_um;
  };
  for (const Case& k : {Case{SnowVariant::large_eof, 0.6}, Case{SnowVariant::zero_albedo, 1.2}}) {
    vrt::test::TempDir d;
    vrt::test::write_snow_set(d.path(), k.v);
    const snowbrdf::SnowTables t(d.path());
    snowbrdf::SnowGrid g;
    Matrix44 m;
    std::string msg;
    const std::string out = vrt::test::captured_stdout([&] {
      msg = vrt::test::fatal_message(
          [&] { snowbrdf::pbrdm_snow(t, g, k.lambda_um, -std::cos(65 * pi / 180), 0, 0.6, 0.3, m, 0.8); });
    });
    EXPECT_EQ(msg.rfind(last, 0), 0u) << msg;
    EXPECT_EQ(out.rfind("MIN(PhiV_GRID),MAX(PhiV_GRID)= 0 6.28318530717958", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  }
}

// An albedo table that does not reach the wavelength warns once in a run,
// however often the law is evaluated, and takes the end value.
TEST_F(SnowBrdf, AlbedoRangeWarningIsPrintedOnce) {
  read_set(SnowVariant::narrow_albedo);
  double first = 0.0;
  const std::string out = vrt::test::captured_stdout([&] {
    for (double mu_i : {-0.3, -0.2, -0.1}) {
      double albedo = 0.0;
      snowbrdf::snow_brdf_grid_cal(*tables, grid, mu_i, 2450.0, albedo);
      if (first == 0.0) first = albedo;
      EXPECT_EQ(albedo, tables->snow_albedo(83));
      Matrix44 m;
      snowbrdf::pbrdm_snow(*tables, grid, 2.45, mu_i, 0.0, 0.5, 1.0, m, 0.8);
    }
  });
  std::size_t count = 0;
  for (std::size_t pos = out.find("Func_UVIP3P, X="); pos != std::string::npos;
       pos = out.find("Func_UVIP3P, X=", pos + 1))
    ++count;
  EXPECT_EQ(count, 1u) << out;
  EXPECT_NE(out.find("Use nearest point approximation"), std::string::npos);
}
