// A small checked writing layer over the HDF5 C library for the example data
// generator: every status is checked and a failure stops the run naming the
// file and the object. Objects are created without modification times, so
// that the same input writes the same bytes.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vrt::example_data {

// Storage of a dataset: contiguous, or chunked with deflate compression.
struct Storage {
  std::vector<hsize_t> chunk;  // empty: contiguous
  int deflate_level = 0;       // used only when chunked
};

// A group or the file's root group, with the file's name for messages.
class H5Location {
 public:
  H5Location(hid_t id, std::filesystem::path file, std::string name)
      : id_(id), file_(std::move(file)), name_(std::move(name)) {}
  hid_t id() const { return id_; }
  const std::filesystem::path& file() const { return file_; }
  // The path of a member of this location inside the file.
  std::string member(const std::string& name) const;

 protected:
  hid_t id_;
  std::filesystem::path file_;
  std::string name_;
};

// A new file (an existing one is replaced); closed on destruction.
class H5NewFile : public H5Location {
 public:
  explicit H5NewFile(const std::filesystem::path& path);
  ~H5NewFile();
  H5NewFile(const H5NewFile&) = delete;
  H5NewFile& operator=(const H5NewFile&) = delete;
};

// A new group below a location; closed on destruction.
class H5NewGroup : public H5Location {
 public:
  H5NewGroup(const H5Location& parent, const std::string& name);
  ~H5NewGroup();
  H5NewGroup(const H5NewGroup&) = delete;
  H5NewGroup& operator=(const H5NewGroup&) = delete;
};

// A dataset written whole, or in hyperslabs (write_block); closed on
// destruction.
class H5NewDataset {
 public:
  H5NewDataset(const H5Location& where, const std::string& name, hid_t file_type,
               const std::vector<hsize_t>& dims, const Storage& storage = {});
  ~H5NewDataset();
  H5NewDataset(const H5NewDataset&) = delete;
  H5NewDataset& operator=(const H5NewDataset&) = delete;

  // Writes the whole dataset from memory of the given native type.
  void write(hid_t mem_type, const void* data);
  // Writes the block at start with extents count (same rank as the dataset).
  void write_block(hid_t mem_type, const std::vector<hsize_t>& start,
                   const std::vector<hsize_t>& count, const void* data);
  // A text attribute on the dataset (fixed-length, null-terminated).
  void text_attribute(const std::string& name, const std::string& value);

 private:
  [[noreturn]] void fail(const std::string& what) const;

  hid_t id_ = -1;
  std::filesystem::path file_;
  std::string path_;
  std::vector<hsize_t> dims_;
};

// Whole-dataset writers: rank-1 or of the given extents (slowest first).
void write_doubles(const H5Location& where, const std::string& name, const std::vector<double>& v,
                   std::vector<hsize_t> dims = {}, const std::string& units = "");
void write_floats(const H5Location& where, const std::string& name, const std::vector<float>& v,
                  std::vector<hsize_t> dims = {}, const std::string& units = "",
                  const Storage& storage = {});
void write_int32(const H5Location& where, const std::string& name, const std::vector<std::int32_t>& v);

// A text attribute on a group or the root group.
void text_attribute(const H5Location& where, const std::string& name, const std::string& value);

}  // namespace vrt::example_data
