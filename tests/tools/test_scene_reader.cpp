// The scene reader: a well-formed scene gives the column, coefficient sets
// and directions it describes (gamma and epsilon mapped onto the solver's
// store convention), and each malformed scene stops with a message naming
// the file, the line and the bad value.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/gsf.hpp"
#include "scene.hpp"

using namespace vrt::scene;

namespace {

// A scene file in the test's temporary folder.
std::filesystem::path write_scene(const std::string& name, const std::string& text) {
  // The folder name is fixed and shared by all tests here, so each scene needs its own name:
  // writing a second scene under the same name overwrites the first.
  const auto dir = std::filesystem::temp_directory_path() / "vrt_scene_reader_tests";
  std::filesystem::create_directories(dir);
  const auto path = dir / (name + ".scene");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller reads it through the returned path.
  std::ofstream(path) << text;
  return path;
}

const std::string kGood =
    "# two layers\n"
    "mu0 0.5\n"
    "streams 8   # Gauss count\n"
    "orders 12\n"
    "surface lambertian 0.3\n"
    "coefficients haze 2\n"
    "0 1 0 0 0.8 0 0\n"
    "convention -1\n"
    "1 1.5 0 0 1.2 0 0\n"
    "2 0.6 2.0 1.8 0.5 -0.4 0.1\n"
    "layer 0.2 1.0 rayleigh 0.03\n"
    "layer 0.6 0.9 haze\n"
    "levels 0.5 0.2\n"
    "view_mu -1 -0.5 0.5 1\n"
    "view_phi 0 90\n";

}  // namespace

TEST(SceneReader, ReadsTheColumnItDescribes) {
  const Scene s = read_scene(write_scene("good", kGood));
  EXPECT_EQ(s.mu0, 0.5);
  EXPECT_EQ(s.streams, 8);
  EXPECT_EQ(s.orders, 12);
  // The scene has no fourier line, and the field then holds -1 rather than an order.
  EXPECT_EQ(s.fourier, -1);
  EXPECT_EQ(s.albedo, 0.3);
  ASSERT_EQ(s.layers.size(), 2u);
  EXPECT_DOUBLE_EQ(s.total_tau(), 0.8);
  EXPECT_EQ(s.highest_order(), 2);
  // The Rayleigh layer gets its own set with depolarisation 0.03.
  const Series& r = s.sets[static_cast<std::size_t>(s.layers[0].set)].series;
  // The sets are reached through each layer's own index, so these checks do not depend on the
  // order in which the reader stores them.
  const Series expect = rayleigh_series(0.03);
  for (std::size_t l = 0; l < 3; ++l)
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(r[l][k], expect[l][k]);
  // The written set with convention -1: gamma flipped, and epsilon (the
  // expansion of +F34 as written) flipped and stored as minus F34.
  const Series& h = s.sets[static_cast<std::size_t>(s.layers[1].set)].series;
  // Orders 0 to 2 make three rows; the check stops the test here if h[2] would be out of range.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2][0], 0.6);
  EXPECT_EQ(h[2][1], 2.0);
  EXPECT_EQ(h[2][2], 1.8);
  EXPECT_EQ(h[2][3], 0.5);
  // The diagonal coefficients keep their written values under convention -1; only the last two
  // columns are subject to a sign change.
  EXPECT_EQ(h[2][4], 0.4);
  // Epsilon changes sign twice, once for the convention and once for the store, so the written 0.1
  // comes back as 0.1, while gamma changes once, from -0.4 to 0.4.
  EXPECT_EQ(h[2][5], 0.1);
  // The scene lists 0.5 before 0.2 and names neither boundary: the result is sorted and gains the
  // top at 0 and the bottom at 0.2 + 0.6 = 0.8.
  EXPECT_EQ(report_levels(s), (std::vector<double>{0.0, 0.2, 0.5, 0.8}));
}

TEST(SceneReader, RayleighSeriesIsThePhysicalMatrix) {
  // rho = 0: P11 = 3/4 (1 + cos^2), P12 = -3/4 sin^2 at right angles
  // (beta_2 P_2(0) = -1/4, gamma_2 d^2_20(90 deg) = -sqrt(6)/2 sqrt(6)/4).
  const Series s = rayleigh_series(0.0);
  EXPECT_EQ(s[0][0], 1.0);
  // At right angles P_2(0) = -1/2, so beta_2 = 0.5 gives 1 - 0.25 = 0.75; the order 1 term drops
  // out because P_1(0) = 0.
  EXPECT_DOUBLE_EQ(1.0 + s[2][0] * -0.5, 0.75);
  EXPECT_DOUBLE_EQ(s[2][4] * std::sqrt(6.0) / 4.0, -0.75);
  // Depolarisation lowers the anisotropic part by (1 - rho) / (1 + rho/2).
  const Series d = rayleigh_series(0.1);
  EXPECT_DOUBLE_EQ(d[2][0], 0.5 * 0.9 / 1.05);
  // The order 1 delta coefficient carries a further factor (1 - 2 rho) / (1 - rho), here 0.8 /
  // 0.9, which brings 1.5 down to about 1.143.
  EXPECT_DOUBLE_EQ(d[1][3], 1.5 * 0.9 / 1.05 * 0.8 / 0.9);
}

// The phase-matrix table of the exact single scattering, at every tenth of
// a degree: for a Rayleigh set without depolarisation the closed forms
// P11 = P22 = 3/4 (1 + cos^2), P33 = P44 = 3/2 cos, P12 = -3/4 sin^2,
// P34 = 0; for a haze set of higher order every element the same bits as
// its sum over l at that angle alone. Every angle of the table counts (the
// angles go through in blocks, the last one shorter), and the rows beyond
// the last angle stay zero.
TEST(SceneTable, EveryAngleHoldsItsScatteringMatrix) {
  // The haze block comes first in the text, yet the checks below expect Rayleigh in slot 1 and
  // haze in slot 2, as the layers run from the top. Without a convention line, the haze checks use
  // whatever signs the reader stored, since they sum the prepared coefficients and not the written
  // ones.
  const Scene s = read_scene(write_scene("table",
                                         "mu0 0.5\n"
                                         "streams 8\n"
                                         "surface lambertian 0\n"
                                         "coefficients haze 4\n"
                                         "0 1 0 0 0.8 0 0\n"
                                         "1 1.5 0 0 1.2 0 0\n"
                                         "2 0.6 2.0 1.8 0.5 -0.4 0.1\n"
                                         "3 0.3 0.9 0.7 0.2 -0.1 0.05\n"
                                         "4 0.1 0.3 0.2 0.05 -0.02 0.01\n"
                                         "layer 0.2 1.0 rayleigh 0\n"
                                         "layer 0.6 0.9 haze\n"
                                         "view_mu -1 1\n"
                                         "view_phi 0\n"));
  SolverInputs in;
  prepare(s, in);
  ASSERT_EQ(in.slots.size(), 2u);
  const int n = in.phase.nscatang(1);
  // Steps of 0.1 degree from 0 to 180 with both ends included give 1800 + 1 angles.
  ASSERT_EQ(n, 1801);
  ASSERT_EQ(in.phase.nscatang(2), n);
  const double pi = 3.14159265358979323846;
  const int lmax = in.lmax;
  // The haze expansion sets the common highest order, so the Rayleigh slot, whose series ends at
  // order 2, is summed in a table built for order 4.
  ASSERT_EQ(lmax, 4);
  std::vector<double> d00(lmax + 1), d20(lmax + 1), hs(lmax + 1), hd(lmax + 1);
  for (int k = 1; k <= n; ++k) {
    // The angle and its cosine must be formed with these same operations: the haze comparison is
    // exact, so another rounding, such as dividing by 10, could change the last bit and fail it.
    const double theta = (k - 1) * 0.1;
    const double x = std::cos(theta * pi / 180.0);
    const double sin2 = 1.0 - x * x;
    // Column 1 holds the angle in degrees and columns 2 to 7 hold P11, P22, P33, P44, P12 and P34.
    // For example k = 901 is 90 degrees, where the row is 90, 0.75, 0.75, 0, 0, -0.75, 0 up to
    // rounding.
    const double rayleigh[7] = {theta, 0.75 * (1 + x * x), 0.75 * (1 + x * x), 1.5 * x, 1.5 * x,
                                -0.75 * sin2, 0.0};
    // A tolerance is needed here because the closed form and the sum over l round differently.
    for (int e = 1; e <= 7; ++e)
      ASSERT_NEAR(in.phase.phmx(1, k, e), rayleigh[e - 1], 1e-13) << "angle " << theta << ", column " << e;
    // The haze slot as summed at this angle alone.
    vrt::getdmllocal(x, lmax, d00.data(), d20.data(), hs.data(), hd.data());
    // The vector of slots counts from 0 while the table counts from 1, so slots[1] belongs to
    // phmx(2, ...).
    const Series& c = in.slots[1];
    double p[6] = {0, 0, 0, 0, 0, 0};
    // The terms are added one at a time in rising l, because floating-point sums depend on their
    // order and the result is compared bit for bit.
    for (std::size_t l = 0; l < c.size(); ++l) {
      p[0] += c[l][0] * d00[l];
      // P22 and P33 both draw on alpha and zeta, with the roles of hs and hd exchanged between
      // them.
      p[1] += c[l][1] * hs[l] + c[l][2] * hd[l];
      p[2] += c[l][1] * hd[l] + c[l][2] * hs[l];
      p[3] += c[l][3] * d00[l];
      p[4] += c[l][4] * d20[l];
      // The store keeps epsilon as the expansion of minus F34, so subtracting the terms gives P34
      // with its proper sign; P12 just above needs no such change.
      p[5] -= c[l][5] * d20[l];
    }
    EXPECT_EQ(in.phase.phmx(2, k, 1), theta);
    for (int e = 2; e <= 7; ++e)
      ASSERT_EQ(in.phase.phmx(2, k, e), p[e - 2]) << "haze, angle " << theta << ", column " << e;
  }
  // Both slots are checked up to the table's capacity, so a block that writes past the last angle
  // shows up as a non-zero entry.
  for (int slot = 1; slot <= 2; ++slot)
    for (int k = n + 1; k <= vrt::PhaseMatrixTable::max_angles; ++k)
      for (int e = 1; e <= 7; ++e) ASSERT_EQ(in.phase.phmx(slot, k, e), 0.0);
}

struct Malformed {
  // This is both the scene's file name and the suffix of the test name, so it must be unique among
  // the cases and hold only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string text;
  long line;            // line the message names
  const char* message;  // part of the message after the line
};

class SceneReaderStops : public ::testing::TestWithParam<Malformed> {};

// Each case must end in a FatalStop; a normal return reaches FAIL, and an exception of another
// type escapes the handler and fails the test as well.
TEST_P(SceneReaderStops, NamingFileLineAndValue) {
  const Malformed& m = GetParam();
  const auto path = write_scene(m.name, m.text);
  try {
    read_scene(path);
    FAIL() << "no stop for " << m.name;
  } catch (const vrt::FatalStop& e) {
    const std::string msg = e.what();
    const std::string where = "ERROR READING " + path.string() + " AT LINE " + std::to_string(m.line) + ": ";
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // message begins with the file and line.
    EXPECT_EQ(msg.rfind(where, 0), 0u) << msg;
    EXPECT_NE(msg.find(m.message), std::string::npos) << msg;
  }
}

namespace {

// kGood with line n (from 1) replaced.
std::string replace_line(int n, const std::string& by) {
  std::string out;
  int k = 0;
  std::size_t start = 0;
  while (start < kGood.size()) {
    // Each line of kGood ends in a newline, so the search succeeds; without the last one, end
    // would be npos, start would wrap round to 0 and the loop would not finish.
    const std::size_t end = kGood.find('\n', start);
    ++k;
    // One line stands in for another, so the lines after it keep their numbers and a case can
    // expect its error at line n itself.
    out += (k == n ? by : kGood.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// kGood without line n.
std::string drop_line(int n) {
  std::string out;
  int k = 0;
  std::size_t start = 0;
  while (start < kGood.size()) {
    const std::size_t end = kGood.find('\n', start);
    // Lines after the dropped one move up by one, which leaves 14 lines in all.
    if (++k != n) out += kGood.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

// Most cases change a single line and expect that line's number. Something missing from the whole
// scene is reported at the last line instead: 14 after one line is dropped, and 13 for no_layer,
// which keeps the first ten lines and adds three. In short_block the layer line stands where the
// row for order 2 is due, so it is counted as a coefficient row with 5 values instead of 7. In
// block_at_end, order 2 calls for three rows and the text stops after one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneReaderStops,
    ::testing::Values(
        Malformed{"unknown_keyword", replace_line(4, "order 12"), 4, "unknown keyword 'order'"},
        Malformed{"missing_value", replace_line(2, "mu0"), 2, "missing value: mu0"},
        Malformed{"not_a_number", replace_line(2, "mu0 half"), 2, "'half' is not a number"},
        Malformed{"nan_value", replace_line(2, "mu0 nan"), 2, "'nan' is not a number"},
        Malformed{"trailing_value", replace_line(2, "mu0 0.5 0.7"), 2, "unexpected value '0.7'"},
        Malformed{"mu0_zero", replace_line(2, "mu0 0"), 2, "mu0 = 0 is outside (0, 1]"},
        Malformed{"mu0_above_one", replace_line(2, "mu0 1.01"), 2, "outside (0, 1]"},
        Malformed{"mu0_negative", replace_line(2, "mu0 -0.5"), 2, "outside (0, 1]"},
        Malformed{"mu0_twice", kGood + "mu0 0.4\n", 16, "mu0 is given twice (first at line 2)"},
        Malformed{"odd_streams", replace_line(3, "streams 7"), 3, "not an even count"},
        Malformed{"fractional_streams", replace_line(3, "streams 8.5"), 3, "is not an integer"},
        Malformed{"zero_orders", replace_line(4, "orders 0"), 4, "orders = 0"},
        Malformed{"unknown_surface", replace_line(5, "surface specular 0.3"), 5, "surface 'specular' is unknown"},
        Malformed{"albedo_above_one", replace_line(5, "surface lambertian 1.2"), 5, "albedo = 1.2 is outside [0, 1]"},
        Malformed{"albedo_negative", replace_line(5, "surface lambertian -0.1"), 5, "outside [0, 1]"},
        Malformed{"short_block", replace_line(10, "layer 0.2 1.0 rayleigh 0.03"), 10,
                  "coefficient line 2 of set 'haze' needs l beta alpha zeta delta gamma epsilon, found 5"},
        Malformed{"block_at_end", "mu0 0.5\ncoefficients haze 2\n0 1 0 0 0.8 0 0\n", 3,
                  "coefficient set 'haze' ends after 1 of its 3 coefficient lines"},
        Malformed{"order_out_of_sequence", replace_line(9, "2 1.5 0 0 1.2 0 0"), 9, "order l = 2 where 1 is expected"},
        Malformed{"unnormalised", replace_line(7, "0 1.2 0 0 0.8 0 0"), 7, "normalised to beta_0 = 1"},
        Malformed{"bad_convention", replace_line(8, "convention 0"), 8, "convention 0 is not +1 or -1"},
        Malformed{"stray_convention", kGood + "convention 1\n", 16, "convention outside a coefficients block"},
        Malformed{"set_named_rayleigh", replace_line(6, "coefficients rayleigh 2"), 6, "'rayleigh' is reserved"},
        Malformed{"undefined_set", replace_line(12, "layer 0.6 0.9 smoke"), 12, "undefined coefficient set 'smoke'"},
        Malformed{"zero_thickness", replace_line(12, "layer 0 0.9 haze"), 12, "optical thickness 0 is not positive"},
        Malformed{"negative_thickness", replace_line(12, "layer -0.6 0.9 haze"), 12, "is not positive"},
        Malformed{"ssa_above_one", replace_line(12, "layer 0.6 1.1 haze"), 12, "single-scattering albedo 1.1 is outside [0, 1]"},
        Malformed{"depolarisation", replace_line(11, "layer 0.2 1.0 rayleigh 0.7"), 11, "depolarisation ratio 0.7"},
        Malformed{"rayleigh_without_ratio", replace_line(11, "layer 0.2 1.0 rayleigh"), 11, "needs a depolarisation ratio"},
        Malformed{"level_below_top", replace_line(13, "levels -0.1"), 13, "level -0.100000 is outside [0, 0.800000]"},
        Malformed{"level_below_bottom", replace_line(13, "levels 0.5 0.81"), 13, "is outside [0, 0.800000]"},
        Malformed{"levels_empty", replace_line(13, "levels"), 13, "levels needs optical depths"},
        Malformed{"zero_view_cosine", replace_line(14, "view_mu -1 0 1"), 14, "view cosine 0 is not a non-zero cosine"},
        Malformed{"view_cosine_above_one", replace_line(14, "view_mu -1 1.5"), 14, "view cosine 1.5 is not a non-zero cosine"},
        Malformed{"repeated_view_cosine", replace_line(14, "view_mu -1 0.5 -0.5 0.5"), 14, "view cosine 0.5 is given twice"},
        Malformed{"repeated_azimuth", replace_line(15, "view_phi 0 90 0"), 15, "azimuth 0 is given twice"},
        Malformed{"view_phi_word", replace_line(15, "view_phi 0 east"), 15, "'east' is not a number"},
        Malformed{"fourier_beyond_expansion", kGood + "fourier 3\n", 16, "fourier = 3 exceeds the highest expansion order 2"},
        Malformed{"no_layer", drop_line(12).substr(0, drop_line(12).find("layer 0.2")) + "levels 0.1\nview_mu 1\nview_phi 0\n", 13,
                  "the scene has no layer"},
        Malformed{"no_mu0", drop_line(2), 14, "the scene has no mu0 line"},
        Malformed{"no_view_phi", drop_line(15), 14, "the scene has no view_phi line"}),
    [](const ::testing::TestParamInfo<Malformed>& i) { return std::string(i.param.name); });

TEST(SceneReader, MissingFileStopsNamingIt) {
  // No case is named absent, so nothing here writes this file, and the test holds whether or not
  // the folder exists yet.
  const auto path = std::filesystem::temp_directory_path() / "vrt_scene_reader_tests" / "absent.scene";
  try {
    read_scene(path);
    FAIL() << "no stop";
  } catch (const vrt::FatalStop& e) {
    // There is no line to report for a file that cannot be read, so only the path is looked for in
    // the message.
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}
