/*
 * Turns numbers into text through snprintf, to_string or to_chars; the fixed-width forms then
 * share one padding step that adds blanks on the left and never cuts.
 */
#include "foundation/fortran_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vrt {

namespace {
std::string pad_left(const std::string& s, int width) {
  // Compared as int, so a zero or negative width returns the text unchanged instead of wrapping in
  // the size_t cast below.
  if (static_cast<int>(s.size()) >= width) return s;
  return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
}
}  // namespace

std::string fmt_i(long value, int width) { return pad_left(std::to_string(value), width); }

std::string fmt_f(double value, int width, int decimals) {
  // The largest double has 309 digits before the point, which leaves room for 200 decimals besides
  // sign, point and terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return pad_left(buf, width);
}

std::string fmt_e(double value, int width, int decimals) {
  if (!std::isfinite(value)) return pad_left(std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity"), width);
  std::string sign = std::signbit(value) ? "-" : "";
  double a = std::fabs(value);
  int exponent = 0;
  std::string digits;
  if (a != 0.0) {
    // Round to `decimals` significant digits first, then read off the
    // exponent, so that 0.99996 with 4 digits becomes 0.1000E+01.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", decimals - 1 < 0 ? 0 : decimals - 1, a);
    // buf: d.ddddde[+-]xx
    std::string s(buf);
    auto epos = s.find('e');
    // One more than printf's exponent, since the point moves left of the first digit: 0.05 with 4
    // digits prints as 5.000e-02 and becomes 0.5000E-01.
    exponent = std::atoi(s.c_str() + epos + 1) + 1;
    for (char ch : s.substr(0, epos))
      if (ch != '.') digits.push_back(ch);
  } else {
    // Zero skips the exponent shift, which would give E+01 instead of E+00.
    digits.assign(static_cast<std::size_t>(decimals), '0');
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return pad_left(sign + "0." + digits + ebuf, width);
}

std::string free_format(double value) {
  char buf[64];
  // to_chars writes no terminator, so the string ends at res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return " " + std::string(buf, res.ptr);
}

std::string free_format(long value) { return " " + std::to_string(value); }

}  // namespace vrt
