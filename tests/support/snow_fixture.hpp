// A synthetic, format-exact set of the seven snow BRDF tables, with variants
// that each break one rule of the format or of the angle agreements.
//
// The good set: albedo at 350, 375, ..., 2400 nm, a smooth curve from about
// 0.98 in the visible to 0.70 at 1100 nm and a few per cent near 2000 nm;
// EOF view zeniths 7.5, 22.5, ..., 82.5 degrees (E the first four, F the
// last three), azimuths 0, 7.5, ..., 352.5 degrees; EOF1 = sin^2(theta)
// cos(phi), EOF2 = sin^2(theta) minus its mean, EOF3 = sin(theta) cos(2 phi),
// each at unit L2 norm over its table and multiplied by 1 + 0.1 g for the
// group g = 0 (A) to 5 (F), so that every group has tables of its own.
// Values are written with 17 significant digits and read back exactly.
#pragma once

#include <filesystem>

namespace vrt::test {

enum class SnowVariant {
  good,
  free_format_variety,    // commas, tabs, 'D' exponents and trailing text
  missing_file,           // eof_F.txt absent
  short_file,             // eof_B.txt has 287 records
  short_line,             // eof_C.txt line 10 lacks its last value
  non_number,             // eof_D.txt line 5 holds "x1.5"
  not_finite,             // albedo.txt line 4 holds "nan"
  mismatched_e_zenith,    // eof_E.txt fourth zenith 50 instead of 52.5
  azimuth_not_from_zero,  // eof_A.txt azimuths start at 3.75
  large_eof,              // eof_A.txt EOF1 times 1000
  zero_albedo,            // every snow albedo 0
  narrow_albedo,          // albedo over 400 to 2300 nm only
};

void write_snow_set(const std::filesystem::path& dir, SnowVariant variant = SnowVariant::good);

// The values of the good set. Wavelength index k = 1..83; A-D zenith index
// t = 1..6; azimuth index p = 1..48; group 'A'..'F', EOF k = 1..3 and t the
// row of the group's own table (1..6, 1..4 for E, 1..3 for F).
double snow_fixture_wavelength(int k);
double snow_fixture_albedo(int k);
double snow_fixture_zenith(int t);
double snow_fixture_azimuth(int p);
double snow_fixture_eof(char group, int k, int t, int p);

}  // namespace vrt::test
