// A filled result-file contents whose every value tells where it came from,
// and the helpers that read a written file back.
#pragma once

#include <hdf5.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/result_file.hpp"

namespace vrt::test {

// The scene switches that decide which datasets a file holds.
struct SceneCase {
  const char* label;
  int ocean_case_select;
  int iaerosol;
  int fchla;
  int fcdom;
  std::size_t expected_datasets;  // the count the file must hold
};

// Small counts: a 12-band set whose reported slice 4..8 leaves rows on both
// sides, 3 layers, 2 x 3 views, 4 excitation wavelengths.
inline constexpr int kBands = 12, kJ0 = 4, kNW = 5, kNatm = 3, kNMu = 2, kNPhi = 3, kNex = 4;

// Value codes, exact in single precision:
//   per-band member with tag T:           T * 1000 + j          (j the 1-based band)
//   per-layer member with tag T:          T * 10000 + l * 100 + j
//   per-component member with tag T:      T * 1000 + c * 100 + j
//   band_irradiance(d, j, dir):           d * 1000 + dir * 100 + j
//   band_stokes(d, j, m, p, s):           d * 1e6 + s * 1e5 + p * 1e4 + m * 1e3 + j
//   diirad_scalar_agd(e, k):              9e5 + k * 100 + e
ResultFileContents filled_contents(const SceneCase& scene);

// One dataset read back as doubles (floats and ints are exact in double).
struct ReadBack {
  H5T_class_t type_class = H5T_NO_CLASS;
  std::size_t type_size = 0;
  H5T_order_t order = H5T_ORDER_ERROR;
  H5T_sign_t sign = H5T_SGN_ERROR;
  bool scalar = false;
  std::vector<hsize_t> dims;
  std::vector<double> values;
};

ReadBack read_dataset(hid_t file, const std::string& name);

// The root group's links in creation order.
std::vector<std::string> names_in_creation_order(hid_t file);

// The attribute names of an object.
std::vector<std::string> attribute_names(hid_t object);

// Runs a program (found on PATH, never through a shell) and returns its exit
// status (-1 when it could not run) and everything it printed.
int run_program(const std::vector<std::string>& argv, std::string& output);

// Runs fn in a forked child with its standard output collected; returns the
// child's raw wait status.
int run_in_child(const std::function<int()>& fn, std::string& output);

}  // namespace vrt::test
