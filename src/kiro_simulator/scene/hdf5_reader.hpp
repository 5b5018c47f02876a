// Reading whole datasets of an HDF5 file (the instrument response files are
// netCDF-4 files, which are HDF5 files).
//
// Every status of the library is checked, and every dataset's rank and
// extents are compared with what the caller expects before anything is read:
// a missing file or dataset, a wrong shape or a failed read stops the run
// with a message naming the file and the dataset. The library's own error
// printing is switched off; the library itself is never closed here.
#pragma once

#include <hdf5.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vrt {

class H5ReadFile {
 public:
  explicit H5ReadFile(const std::filesystem::path& path);
  ~H5ReadFile();
  H5ReadFile(const H5ReadFile&) = delete;
  H5ReadFile& operator=(const H5ReadFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Extents of a dataset in the file's row-major order.
  std::vector<hsize_t> extents(const std::string& dataset) const;

  // Reads the whole dataset, which must have exactly the given extents, in
  // the file's row-major order: as 32-bit floats widened to doubles, or as
  // doubles.
  std::vector<double> read_float(const std::string& dataset,
                                 const std::vector<hsize_t>& shape) const;
  std::vector<double> read_double(const std::string& dataset,
                                  const std::vector<hsize_t>& shape) const;

 private:
  hid_t open_dataset(const std::string& dataset) const;
  void check_shape(hid_t dset, const std::string& dataset,
                   const std::vector<hsize_t>& shape) const;
  [[noreturn]] void fail(const std::string& what, const std::string& dataset) const;

  std::filesystem::path path_;
  hid_t file_ = -1;
};

// Text of a shape, as "[119 x 20926]".
std::string shape_text(const std::vector<hsize_t>& shape);

}  // namespace vrt
