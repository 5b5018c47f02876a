/*
 * Writes the snow tables from closed formulas, so that a test can compute the value it expects to
 * read back. Small helpers give angles, shapes and table sizes from a group letter and one-based
 * indices; the writer turns them into text row by row and applies a variant's change on the way.
 * The changes touch what is written, not the value functions, which keep describing the good set.
 */
#include "snow_fixture.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace vrt::test {

namespace {

constexpr double pi = 3.14159265358979323846;

// Both formats give 17 significant digits, enough for a double to survive the round trip; 350
// becomes 3.5000000000000000D+02 in the D form.
std::string num(double v, bool fortran_d) {
  char buf[40];
  if (fortran_d) {
    std::snprintf(buf, sizeof buf, "%.16E", v);
    for (char* c = buf; *c; ++c)
      if (*c == 'E') *c = 'D';
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

int group_index(char g) { return g - 'A'; }
int zenith_count(char g) { return g == 'E' ? 4 : (g == 'F' ? 3 : 6); }
int eof_count(char g) { return g == 'D' ? 3 : (g == 'E' ? 1 : 2); }
// A-D zenith index of row t of a group's table.
int abcd_row(char g, int t) { return g == 'F' ? t + 3 : t; }

double raw_shape(char g, int k, int t, int p) {
  const double th = snow_fixture_zenith(abcd_row(g, t)) * pi / 180.0;
  const double ph = snow_fixture_azimuth(p) * pi / 180.0;
  const double s = std::sin(th);
  if (k == 1) return s * s * std::cos(ph);
  if (k == 3) return s * std::cos(2.0 * ph);
  // The second shape does not depend on azimuth, so the mean over the group's own zeniths is also
  // the mean over its whole table.
  double mean = 0.0;
  for (int u = 1; u <= zenith_count(g); ++u) {
    const double su = std::sin(snow_fixture_zenith(abcd_row(g, u)) * pi / 180.0);
    mean += su * su;
  }
  mean /= zenith_count(g);
  return s * s - mean;
}

// Writes one table; the rows come from row(i) for i = 1..n.
template <class Row>
void write_file(const std::filesystem::path& path, const std::string& header, int n, Row row) {
  std::ofstream out(path);
  out << header << '\n';
  for (int i = 1; i <= n; ++i) out << row(i) << '\n';
}

std::string join(const std::string* v, int n, SnowVariant variant) {
  const bool variety = variant == SnowVariant::free_format_variety;
  std::string s;
  for (int i = 0; i < n; ++i) {
    // Separators alternate, so three values are parted by a comma first and a tab second.
    if (i > 0) s += variety ? (i % 2 == 1 ? ", " : "\t") : " ";
    s += v[i];
  }
  if (variety) s += "   ! trailing remark 1 2 3";
  return s;
}

}  // namespace

double snow_fixture_wavelength(int k) { return 350.0 + 25.0 * (k - 1); }
double snow_fixture_albedo(int k) {
  const double l = snow_fixture_wavelength(k);
  return 0.02 + 0.96 / (1.0 + std::exp((l - 1200.0) / 120.0));
}
double snow_fixture_zenith(int t) { return 7.5 + 15.0 * (t - 1); }
double snow_fixture_azimuth(int p) { return 7.5 * (p - 1); }

double snow_fixture_eof(char g, int k, int t, int p) {
  // The sum runs over the group's own table, giving unit L2 norm before the group factor, which is
  // 1.2 for C. It is recomputed on each call.
  double norm = 0.0;
  for (int u = 1; u <= zenith_count(g); ++u)
    for (int q = 1; q <= 48; ++q) norm += raw_shape(g, k, u, q) * raw_shape(g, k, u, q);
  return raw_shape(g, k, t, p) / std::sqrt(norm) * (1.0 + 0.1 * group_index(g));
}

void write_snow_set(const std::filesystem::path& dir, SnowVariant variant) {
  std::filesystem::create_directories(dir);
  const bool d_exp = variant == SnowVariant::free_format_variety;

  write_file(dir / "albedo.txt", "wavelength(nm) snow_albedo", 83, [&](int k) {
    double l = snow_fixture_wavelength(k);
    double a = snow_fixture_albedo(k);
    // The albedo was computed from the original wavelength, so this variant changes column 1 and
    // leaves column 2 as in the good set.
    if (variant == SnowVariant::narrow_albedo) l = 400.0 + (2300.0 - 400.0) * (k - 1) / 82.0;
    if (variant == SnowVariant::zero_albedo) a = 0.0;
    std::string v[2] = {num(l, d_exp), num(a, d_exp)};
    if (variant == SnowVariant::not_finite && k == 3) v[1] = "nan";
    return join(v, 2, variant);
  });

  for (char g : {'A', 'B', 'C', 'D', 'E', 'F'}) {
    // Skipping the write does not remove an eof_F.txt already in dir, so this variant needs a
    // directory without one.
    if (g == 'F' && variant == SnowVariant::missing_file) continue;
    const int nz = zenith_count(g), ne = eof_count(g);
    int nrec = nz * 48;
    if (g == 'B' && variant == SnowVariant::short_file) nrec -= 1;
    write_file(dir / (std::string("eof_") + g + ".txt"), "thetav phiv eofs", nrec, [&](int i) {
      // Azimuth varies fastest: record 49 is the second zenith at azimuth 0.
      const int t = (i - 1) / 48 + 1, p = (i - 1) % 48 + 1;
      double zen = snow_fixture_zenith(abcd_row(g, t));
      double az = snow_fixture_azimuth(p);
      // The EOF below is still computed from t, so just the printed angle disagrees.
      if (g == 'E' && t == 4 && variant == SnowVariant::mismatched_e_zenith) zen = 50.0;
      if (g == 'A' && variant == SnowVariant::azimuth_not_from_zero) az += 3.75;
      std::string v[5];
      v[0] = num(zen, d_exp);
      v[1] = num(az, d_exp);
      for (int k = 1; k <= ne; ++k) {
        double e = snow_fixture_eof(g, k, t, p);
        if (g == 'A' && k == 1 && variant == SnowVariant::large_eof) e *= 1000.0;
        v[1 + k] = num(e, d_exp);
      }
      int n = 2 + ne;
      // Line numbers count the header: record i is on line i + 1.
      if (g == 'C' && i + 1 == 10 && variant == SnowVariant::short_line) n -= 1;
      if (g == 'D' && i + 1 == 5 && variant == SnowVariant::non_number) v[3] = "x1.5";
      return join(v, n, variant);
    });
  }
}

}  // namespace vrt::test
