// Format-exact response files of the three instruments, written by the tests
// into a temporary folder: the radiometer's grouped HDF5 file (32-bit floats),
// the polarimeter's HDF5 file (doubles) and the second polarimeter's text
// table. Every part can be altered before writing to make a malformed file.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vrt::test {

// One dataset to write: its path, its extents and its values (row-major).
struct H5Dataset {
  std::string name;
  std::vector<hsize_t> dims;
  std::vector<double> values;
  bool as_float = true;
};

// Writes the datasets (creating the groups on their paths) into a new file.
void write_h5(const std::filesystem::path& path, const std::vector<H5Dataset>& sets);

struct ResponseFiles {
  // Radiometer: centres and widths per group (119, 163, 9 bands), the shared
  // sample wavelengths and one response row per band.
  std::vector<double> centre[3];
  std::vector<double> fwhm[3];
  std::vector<double> samples;
  std::vector<std::vector<double>> rsr[3];
  // Polarimeter: 50 centres, 2001 offsets, 50 x 2001 responses.
  std::vector<double> melu_centre;
  std::vector<double> melu_offset;
  std::vector<std::vector<double>> melu_isrf;
  // Second polarimeter table: the text lines after the 18 header lines.
  std::vector<std::string> tavo2_rows;

  // The example layout: blue centres 340.0 .. 610 nm, red 600 .. 890.0 nm,
  // nine SWIR centres 940 .. 2260 nm, samples 300.0 + 0.1 j (nsamples of
  // them), Gaussian responses of the bands' widths; polarimeter centres
  // 410 + 10 m nm with offsets -10.00 .. 10.00 by 0.01 nm and FWHM 5;
  // second-polarimeter rows at 400 + 5 k nm.
  static ResponseFiles example(int nsamples = 20926, double step = 0.1);

  // Writes the three files; the names can be changed to leave one missing.
  void write(const std::filesystem::path& dir) const;
  std::vector<H5Dataset> radiometer_datasets() const;
  std::vector<H5Dataset> polarimeter_datasets() const;
  std::string tavo2_text() const;
};

double gaussian_response(double x, double centre, double fwhm);

}  // namespace vrt::test
