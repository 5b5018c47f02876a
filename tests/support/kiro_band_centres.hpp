// Plausible centres (nm) of the 345 instrument bands for tests and
// benchmarks until the band-set reader lands: 291 ZUL bands (282 evenly from
// 340 to 890 nm and 9 in the near and shortwave infrared), 50 MELU bands
// from 380 to 870 nm and 4 TAVO2 bands.
#pragma once

#include <vector>

namespace vrt::test {

inline std::vector<double> kiro_band_centres() {
  std::vector<double> c;
  for (int i = 0; i < 282; ++i) c.push_back(340.0 + (890.0 - 340.0) * i / 281.0);
  for (double w : {940.0, 1038.0, 1240.0, 1375.0, 1550.0, 1640.0, 2105.0, 2130.0, 2260.0})
    c.push_back(w);
  for (int i = 0; i < 50; ++i) c.push_back(380.0 + 10.0 * i);
  for (double w : {765.0, 1020.0, 1610.0, 2300.0}) c.push_back(w);
  return c;
}

}  // namespace vrt::test
