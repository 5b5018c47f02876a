// Fixed-width number formatting for the messages and progress lines.
//
// Fields follow the usual fixed-format conventions: integers right-justified
// in w columns (Iw), fixed-point with d decimals in w columns (Fw.d), and
// exponent form with a mantissa in [0.1, 1) and d digits in w columns
// (Ew.d, e.g. "  0.1001E+01"). A number wider than its field is printed in
// full rather than masked, so that no value in a message is lost.
#pragma once

#include <string>

namespace vrt {

std::string fmt_i(long value, int width);
std::string fmt_f(double value, int width, int decimals);
std::string fmt_e(double value, int width, int decimals);

// Free-format rendering of a real: the shortest text that reads back as the
// same double, preceded by one blank.
std::string free_format(double value);
std::string free_format(long value);

// The double value of a single-precision literal, for thresholds that are
// compared in double precision but were fixed as single-precision constants
// (single(1e-6f) is 9.999999974752427e-7).
constexpr double single(float value) { return static_cast<double>(value); }

}  // namespace vrt
