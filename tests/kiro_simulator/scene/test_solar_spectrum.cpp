// The solar spectrum: the two measured spectra of the example data set, the
// units of both files, the interpolant at and between its nodes and beyond
// its ends, the directory placeholder and the solver's solar service.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <memory>

#include "foundation/text_table.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "solver/vevoz.hpp"
#include "scene/solar_spectrum.hpp"
#include "solver/solar_service.hpp"
#include "test_support.hpp"

namespace {

const std::filesystem::path aux_dir = std::filesystem::path(VRT_SOURCE_DIR) / "data/example/aux";

class SolarSpectrum : public ::testing::Test {
 protected:
  // A solver service of its own for the next test.
  void TearDown() override { vrt::install_solar_service(); }
  // Reads the spectrum from dir, returning what was printed.
  std::string read(std::string dir) {
    return vrt::test::captured_stdout([&] { vrt::sunlreadin(dir, sun, work.path()); });
  }
  double at(double wavelength_um) const {
    double e = -1.0;
    vrt::fsuncal(sun, wavelength_um, e);
    return e;
  }
  vrt::test::TempDir work;
  // The spectrum of the test, fresh for each.
  std::shared_ptr<vrt::SunSpectrum> spectrum = std::make_shared<vrt::SunSpectrum>();
  vrt::SunSpectrum& sun = *spectrum;
};

// A folder holding only the fallback spectrum.
std::filesystem::path fallback_only(const vrt::test::TempDir& t) {
  const auto d = t.path() / "fallback";
  std::filesystem::create_directories(d);
  std::filesystem::copy_file(aux_dir / "f0.txt", d / "f0.txt");
  return d;
}

// Integral of the spectrum's interpolant (W m-2) over [lo, hi] um by
// Simpson's rule on every node interval (the interpolant is a cubic there)
// plus the linear extension below the first node.
double integral_of_interpolant(const vrt::SunSpectrum& sun, double lo, double hi) {
  const int n = sun.nsunl;
  double sum = 0.0;
  const double w1 = sun.wvsun(1);
  if (lo < w1) {
    double e0 = 0.0, e1 = 0.0;
    vrt::fsuncal(sun, lo, e0);
    vrt::fsuncal(sun, w1, e1);
    sum += 0.5 * (e0 + e1) * (w1 - lo);
  }
  for (int i = 1; i < n && sun.wvsun(i + 1) <= hi; ++i) {
    const double a = sun.wvsun(i), b = sun.wvsun(i + 1);
    double fm = 0.0;
    vrt::fsuncal(sun, 0.5 * (a + b), fm);
    sum += (b - a) / 6.0 * (sun.fsun(i) + 4.0 * fm + sun.fsun(i + 1));
  }
  return sum;
}

// Fraction of a blackbody's exitance between two wavelengths (um).
double blackbody_fraction(double lo_um, double hi_um, double t) {
  const double c2 = 14387.768775;  // um K
  const auto b = [&](double x) { return 1.0 / (std::pow(x, 5) * std::expm1(c2 / (x * t))); };
  const auto simpson = [&](double a, double z, int n) {
    const double h = (z - a) / n;
    double s = b(a) + b(z);
    for (int i = 1; i < n; ++i) s += b(a + i * h) * (i % 2 ? 4.0 : 2.0);
    return s * h / 3.0;
  };
  // The whole exitance in closed form: integral of x^-5/(e^(c2/xT) - 1) dx
  // = (T/c2)^4 pi^4/15.
  const double total = std::pow(t / c2, 4) * std::pow(M_PI, 4) / 15.0;
  return simpson(lo_um, hi_um, 200000) / total;
}

}  // namespace

TEST_F(SolarSpectrum, MeasuredSpectraInBothUnitsAndTheirIntegrals) {
  // Total solar irradiance 1361 W m-2 (Kopp and Lean 2011) times the share
  // of a 5772 K blackbody between 200 and 2400 nm.
  const double expected = 1361.0 * blackbody_fraction(0.2, 2.4, 5772.0);
  struct Case {
    bool primary;
    int rows;
    double at_500nm;  // W m-2 um-1
  };
  for (const Case c : {Case{true, 25281, 1967.6}, Case{false, 2202, 1933.9}}) {
    SCOPED_TRACE(c.primary ? "primary" : "fallback");
    sun = vrt::SunSpectrum{};
    const std::string out = read(c.primary ? aux_dir.string() : fallback_only(work).string());
    ASSERT_EQ(sun.nsunl, c.rows);
    EXPECT_EQ(sun.sunread_status, 1);
    EXPECT_NEAR(at(0.5), c.at_500nm, 0.05);
    const double integral = integral_of_interpolant(sun, 0.2, 2.4);
    EXPECT_NEAR(integral / expected, 1.0, 0.01) << integral << " vs " << expected;
    if (!c.primary) {
      EXPECT_NE(out.find("CANNOT FOUND SOLAR IRRADIANCE FILE: "), std::string::npos);
    }
  }
}

TEST_F(SolarSpectrum, InterpolantAtNodesBetweenThemAndBeyondTheEnds) {
  // A small primary file: linear in wavelength, so the local cubics and the
  // straight extension below the first point reproduce it everywhere.
  const auto dir = work.path() / "aux";
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "tsis1_hsrs_binned_fs.csv");
    f << "wavelength (nm),irradiance (W m-2 nm-1),x\n";
    for (int i = 0; i < 12; ++i) f << 400.0 + 10.0 * i << "," << 1.0 + 0.002 * i * 10.0 << ",0\n";
  }
  read(dir.string());
  ASSERT_EQ(sun.nsunl, 12);
  const auto line = [](double um) { return 1000.0 * (1.0 + 2.0 * (um * 1000.0 - 400.0) / 1000.0); };
  for (int i = 1; i <= 12; ++i) EXPECT_NEAR(at(sun.wvsun(i)), sun.fsun(i), 1e-12 * sun.fsun(i));
  for (double um : {0.4051, 0.43, 0.5099}) EXPECT_NEAR(at(um), line(um), 1e-9) << um;
  // Below the first point: the straight extension, without a message.
  double below = 0.0;
  EXPECT_EQ(vrt::test::captured_stdout([&] { below = at(0.35); }), "");
  EXPECT_NEAR(below, line(0.35), 1e-9);
  // The last point is interpolated; anything beyond gives 0 and the message.
  EXPECT_NEAR(at(0.51), line(0.51), 1e-9);
  double beyond = -1.0;
  EXPECT_EQ(vrt::test::captured_stdout([&] { beyond = at(std::nextafter(0.51, 1.0)); }),
            "WAVELENGTH > MAX(WVSUN) IN FSUNCAL, SETTING ESUN TO BE ZERO\n");
  EXPECT_EQ(beyond, 0.0);
}

// Between its nodes the interpolant is a local cubic whose slopes come from
// cubics through neighbouring nodes: on a spectrum cubic in wavelength it
// is exact everywhere, the end intervals included, where a straight line
// between neighbours would miss by about h^2 f''/8 (half a per cent here)
// and a parabola through three of them by a tenth of that.
TEST_F(SolarSpectrum, InterpolantIsExactOnACurvedSpectrum) {
  const auto dir = work.path() / "aux";
  std::filesystem::create_directories(dir);
  const auto curve = [](double nm) {
    const double t = (nm - 450.0) / 50.0;
    return 1.0 + 0.5 * t * t + 0.3 * t * t * t;
  };
  {
    std::ofstream f(dir / "tsis1_hsrs_binned_fs.csv");
    f << std::setprecision(17) << "wavelength (nm),irradiance (W m-2 nm-1),x\n";
    for (int i = 0; i < 12; ++i) f << 400.0 + 10.0 * i << "," << curve(400.0 + 10.0 * i) << ",0\n";
  }
  read(dir.string());
  ASSERT_EQ(sun.nsunl, 12);
  for (double um : {0.4001, 0.405, 0.4155, 0.43, 0.4449, 0.4875, 0.505, 0.5099}) {
    const double expected = 1000.0 * curve(um * 1000.0);
    EXPECT_NEAR(at(um), expected, 1e-9 * expected) << um;
  }
}

TEST_F(SolarSpectrum, FallbackUnitsAndTheDirectoryPlaceholder) {
  // f0.txt in mW cm-2 um-1: 200 at 500 nm is 2000 W m-2 um-1 at 0.5 um.
  const auto dir = work.path() / "real aux";
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "f0.txt");
    for (int i = 0; i < 13; ++i) f << "# header\n";
    f << "499.0 199.0\n500.0 200.0\n501.0 201.0\n";
  }
  work.write("auxiliary_directory", dir.string() + "   \nsecond line\n");
  std::string name = "00000   ";
  const std::string out = vrt::test::captured_stdout([&] { vrt::sunlreadin(name, sun, work.path()); });
  // The placeholder is replaced in the caller's variable.
  EXPECT_EQ(name, dir.string());
  EXPECT_EQ(out, "CANNOT FOUND SOLAR IRRADIANCE FILE: " + (dir / "tsis1_hsrs_binned_fs.csv").string() +
                     "\nTrying to find f0.txt instead ...\n");
  ASSERT_EQ(sun.nsunl, 3);
  EXPECT_EQ(sun.wvsun(2), 0.5);
  EXPECT_EQ(sun.fsun(2), 2000.0);
  EXPECT_EQ(at(0.5), 2000.0);
  // A second read without a release stops; the release keeps the status.
  EXPECT_FATAL(vrt::sunlreadin(name, sun, work.path()),
               "Attempting to allocate already allocated variable 'wvsun'");
  vrt::deall_sunl(sun);
  EXPECT_EQ(sun.sunread_status, 1);
  EXPECT_FATAL(vrt::deall_sunl(sun), "Attempt to DEALLOCATE unallocated 'wvsun'");
  EXPECT_FATAL(at(0.5), "SOLAR IRRADIANCE SPECTRUM RELEASED BEFORE ITS USE AT WAVELENGTH 0.5 UM");
}

TEST_F(SolarSpectrum, MissingFilesStop) {
  // Neither spectrum: the notices and the stop.
  std::string empty = (work.path() / "nothing").string();
  std::string out;
  const std::string msg = vrt::test::fatal_message([&] {
    out = vrt::test::captured_stdout([&] { vrt::sunlreadin(empty, sun, work.path()); });
  });
  EXPECT_EQ(msg, "CANNOT FOUND SOLAR IRRADIANCE THUILLIER SPECTRUM f0.txt");
  // Placeholder without its directory file.
  std::string placeholder = "00000";
  EXPECT_FATAL(vrt::sunlreadin(placeholder, sun, work.path()),
               "CANNOT OPEN FILE " + (work.path() / "auxiliary_directory").string());
  // Rows out of order and a single row are no spectrum.
  const auto dir = work.path() / "bad";
  std::filesystem::create_directories(dir);
  const auto csv = dir / "tsis1_hsrs_binned_fs.csv";
  std::ofstream(csv) << "h\n500.0,1.0,0\n500.0,1.1,0\n";
  std::string d = dir.string();
  EXPECT_FATAL(vrt::sunlreadin(d, sun, work.path()),
               "ERROR READING " + csv.string() + " AT LINE 3: wavelength 500 nm does not follow 500 nm in ascending order");
  std::ofstream(csv) << "h\n500.0,1.0,0\n";
  EXPECT_FATAL(vrt::sunlreadin(d, sun, work.path()),
               "ERROR READING " + csv.string() + " AT LINE 2: a solar spectrum needs at least two rows");
  std::ofstream(csv) << "h\n500.0,1.0,0\n501.0,1.0\n";
  EXPECT_FATAL(vrt::sunlreadin(d, sun, work.path()),
               "ERROR READING " + csv.string() + " AT LINE 3: unexpected end of file, 1 of 3 values missing");
}

// A value of either spectrum that is not finite, or a negative irradiance,
// stops at its line (and column).
TEST_F(SolarSpectrum, BadValuesStopNamingLineAndColumn) {
  const auto dir = work.path() / "bad";
  std::filesystem::create_directories(dir);
  const auto csv = dir / "tsis1_hsrs_binned_fs.csv";
  const auto f0 = dir / "f0.txt";
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string text;
    std::string message;  // after "ERROR READING <file> AT LINE "
  };
  std::string h13;
  for (int i = 0; i < 13; ++i) h13 += "# header\n";
  const Case cases[] = {
      {"negative irradiance", csv, "h\n500.0,1.0,0\n500.1,-1.5,0\n500.2,1.0,0\n",
       "3, COLUMN 2: irradiance -1.5 is negative"},
      {"NaN irradiance", csv, "h\n500.0,1.0,0\n500.1,nan,0\n", "3: 'nan' is not a finite number"},
      {"infinite wavelength", csv, "h\n500.0,1.0,0\ninf,1.0,0\n", "3: 'inf' is not a finite number"},
      {"negative irradiance of the fallback", f0, h13 + "500 200\n501 -2\n", "15, COLUMN 2: irradiance -2 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sun = vrt::SunSpectrum{};
    std::filesystem::remove(csv);
    std::ofstream(c.file) << c.text;
    std::string d = dir.string();
    const std::string msg = vrt::test::fatal_message([&] {
      vrt::test::captured_stdout([&] { vrt::sunlreadin(d, sun, work.path()); });
    });
    EXPECT_EQ(msg, "ERROR READING " + c.file.string() + " AT LINE " + c.message);
  }
}

TEST_F(SolarSpectrum, SolverServiceReadsThroughTheWorkingDirectoryOnFirstUse) {
  // The library installs the spectrum as the solver's solar service; with
  // nothing read yet, the first call reads it through the placeholder of the
  // working directory.
  ASSERT_TRUE(vrt::solar_irradiance_available());
  // A service with a spectrum of its own, not read yet.
  const std::shared_ptr<const vrt::SunSpectrum> own = vrt::install_solar_service();
  ASSERT_EQ(own->sunread_status, 0);
  work.write("auxiliary_directory", aux_dir.string() + "\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  double e = 0.0;
  vrt::test::captured_stdout([&] { e = vrt::fsuncal(0.5); });
  std::filesystem::current_path(cwd);
  EXPECT_EQ(own->sunread_status, 1);
  EXPECT_EQ(own->nsunl, 25281);
  EXPECT_NEAR(e, 1967.6, 0.05);
  double direct = 0.0;
  vrt::fsuncal(*own, 2.0, direct);
  EXPECT_EQ(vrt::fsuncal(2.0), direct);
  // Beyond the measured spectrum (2730 nm) the thermal range gets 0.
  vrt::test::captured_stdout([&] { EXPECT_EQ(vrt::fsuncal(3.5), 0.0); });
}

TEST_F(SolarSpectrum, SolverRunsTakeTheirIrradianceFromTheSpectrum) {
  namespace rt = rtutility;
  vrt::test::reset_solver_state();  // no provider left
  ASSERT_FALSE(vrt::solar_irradiance_available());
  std::string dir = aux_dir.string();
  read(dir);
  vrt::install_solar_service(spectrum);
  ASSERT_TRUE(vrt::solar_irradiance_available());
  // An inelastic source in the first water layer (mode 2) needs the real
  // irradiance at the scene wavelength (0.55 um).
  auto table = vrt::test::ocean_table();
  table.set(table.find(-100.0) + 2, 6, 2.0);
  vrt::test::SolverCallFixture f(table);
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::raman_source_flag, 1);
  EXPECT_EQ(rt::esun[0], at(0.55));
  EXPECT_NEAR(rt::esun[0], 1908.1016, 1e-9);  // the node at 550.0 nm
  vrt::test::reset_solver_state();
}
