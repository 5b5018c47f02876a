// Reading the generated example data set in the tests, independently of the
// generator: a checked HDF5 dataset read (type class, element size, rank and
// extents compared before reading) and whole-line text reading.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/text_table.hpp"

namespace example_files {

inline std::filesystem::path data_dir() { return VRT_EXAMPLE_DATA_DIR; }
inline std::filesystem::path repo_data() { return std::filesystem::path(VRT_SOURCE_DIR) / "data"; }

// An HDF5 file opened read-only, closed on destruction.
class H5In {
 public:
  explicit H5In(const std::filesystem::path& p) : path_(p) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    id_ = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  }
  ~H5In() {
    if (id_ >= 0) H5Fclose(id_);
  }
  H5In(const H5In&) = delete;
  H5In& operator=(const H5In&) = delete;
  bool ok() const { return id_ >= 0; }
  hid_t id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }

  bool has(const std::string& name) const {
    return H5Lexists(id_, name.c_str(), H5P_DEFAULT) > 0 && H5Oexists_by_name(id_, name.c_str(), H5P_DEFAULT) > 0;
  }
  bool is_group(const std::string& name) const {
    H5O_info_t info;
    if (!has(name) || H5Oget_info_by_name(id_, name.c_str(), &info, H5P_DEFAULT) < 0) return false;
    return info.type == H5O_TYPE_GROUP;
  }
  // Names of the members of a group, in name order.
  std::vector<std::string> members(const std::string& group) const {
    std::vector<std::string> out;
    H5G_info_t info;
    if (H5Gget_info_by_name(id_, group.c_str(), &info, H5P_DEFAULT) < 0) return out;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
      char buf[256];
      if (H5Lget_name_by_idx(id_, group.c_str(), H5_INDEX_NAME, H5_ITER_INC, i, buf, sizeof buf, H5P_DEFAULT) > 0)
        out.push_back(buf);
    }
    return out;
  }

  // The extents of a dataset, after checking its type class and element size.
  std::vector<hsize_t> extents(const std::string& name, H5T_class_t cls, std::size_t size) const {
    std::vector<hsize_t> dims;
    const hid_t ds = H5Dopen2(id_, name.c_str(), H5P_DEFAULT);
    if (ds < 0) {
      ADD_FAILURE() << path_ << ": no dataset " << name;
      return dims;
    }
    const hid_t type = H5Dget_type(ds);
    EXPECT_EQ(H5Tget_class(type), cls) << path_ << " " << name;
    EXPECT_EQ(H5Tget_size(type), size) << path_ << " " << name;
    if (cls == H5T_FLOAT || cls == H5T_INTEGER) {
      EXPECT_EQ(H5Tget_order(type), H5T_ORDER_LE) << name;
    }
    H5Tclose(type);
    const hid_t space = H5Dget_space(ds);
    const int rank = H5Sget_simple_extent_ndims(space);
    dims.resize(rank > 0 ? rank : 0);
    if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    H5Sclose(space);
    H5Dclose(ds);
    return dims;
  }

  // Reads a dataset whole as doubles (floating type of the given size),
  // checking its extents first.
  std::vector<double> read(const std::string& name, std::size_t size, const std::vector<hsize_t>& want) const {
    const std::vector<hsize_t> dims = extents(name, H5T_FLOAT, size);
    EXPECT_EQ(dims, want) << path_ << " " << name;
    if (dims != want) return {};
    std::size_t n = 1;
    for (hsize_t d : dims) n *= d;
    std::vector<double> v(n);
    const hid_t ds = H5Dopen2(id_, name.c_str(), H5P_DEFAULT);
    EXPECT_GE(H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0) << name;
    H5Dclose(ds);
    return v;
  }
  std::vector<double> read_f64(const std::string& name, const std::vector<hsize_t>& want) const {
    return read(name, 8, want);
  }
  std::vector<double> read_f32(const std::string& name, const std::vector<hsize_t>& want) const {
    return read(name, 4, want);
  }

 private:
  std::filesystem::path path_;
  hid_t id_ = -1;
};

// All lines of a text file (without line ends).
inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
  vrt::TextTable t(p);
  std::vector<std::string> out;
  std::string line;
  while (t.next_line(line)) out.push_back(line);
  return out;
}

// The numbers of one line; empty when a token is not a number.
inline std::vector<double> numbers_of(const std::string& line) {
  std::vector<double> v;
  for (const auto& tok : vrt::split_free_format(line)) {
    double x = 0.0;
    if (!vrt::parse_real(tok, x)) return {};
    v.push_back(x);
  }
  return v;
}

}  // namespace example_files
