// A small checked reading layer over the HDF5 C library for the gas tables.
//
// Every library status is checked; a file that cannot be opened, a missing
// dataset, a wrong extent or a failed read stops the run with a message
// naming the file and the dataset. HDF5's own error printing is switched off
// the first time a file is opened, and the library is never closed here (it
// closes itself at exit).
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vrt::h5 {

// One open HDF5 identifier, closed with its own close function.
class Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  Handle() = default;
  Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : id_(o.id_), closer_(o.closer_) { o.id_ = -1; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      closer_ = o.closer_;
      o.id_ = -1;
    }
    return *this;
  }
  ~Handle() { reset(); }
  hid_t get() const { return id_; }
  void reset() {
    if (id_ >= 0 && closer_ != nullptr) closer_(id_);
    id_ = -1;
  }

 private:
  hid_t id_ = -1;
  Closer closer_ = nullptr;
};

// Switches HDF5's own error printing off (idempotent).
void quiet_errors();

class Dataset;

// A file opened read-only.
class File {
 public:
  explicit File(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }
  hid_t id() const { return file_.get(); }
  bool has_dataset(const std::string& name) const;
  Dataset dataset(const std::string& name) const;

 private:
  std::filesystem::path path_;
  Handle file_;
};

class Dataset {
 public:
  Dataset(const File& file, const std::string& name);
  const std::string& name() const { return name_; }
  const std::filesystem::path& file_path() const { return path_; }
  hid_t id() const { return dset_.get(); }

  // Extent of every dimension, slowest first, and their product.
  const std::vector<hsize_t>& shape() const { return shape_; }
  std::uint64_t element_count() const { return count_; }
  std::string shape_text() const;  // for example "[9][3][400000][17]"

  // Chunk extents (slowest first) of a chunked dataset; empty when the
  // dataset is stored contiguously or compactly.
  std::vector<hsize_t> chunk_shape() const;

  // Reads the whole dataset as doubles; it must hold exactly `expected`
  // values (any declared rank).
  std::vector<double> read_doubles(std::uint64_t expected) const;
  // Reads the whole dataset as 4-byte floats.
  std::vector<float> read_floats(std::uint64_t expected) const;

  // Reads a hyperslab of a dataset (rank = start.size()) as 4-byte floats
  // into out, which must hold the product of the block extents times the
  // counts. stride and block may be empty (all ones).
  void read_float_hyperslab(const std::vector<hsize_t>& start, const std::vector<hsize_t>& stride,
                            const std::vector<hsize_t>& count, const std::vector<hsize_t>& block,
                            float* out, std::uint64_t out_count) const;

  // Stops the run with "<what>" naming file and dataset.
  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::filesystem::path path_;
  std::string name_;
  Handle dset_;
  std::vector<hsize_t> shape_;
  std::uint64_t count_ = 0;
};

// The stop message of a failure in a dataset: the file, the dataset and what
// went wrong.
std::string dataset_message(const std::filesystem::path& file, const std::string& dataset,
                            const std::string& what);

}  // namespace vrt::h5
