// The one checked reading layer over the HDF5 C library (gas absorption
// tables, instrument response files, aerosol optics files).
//
// Every library status is checked. A file that is missing or not an HDF5
// file, a missing group on a dataset's path, a missing dataset, a rank or an
// extent other than the caller expects, a dataset that is not numeric and a
// failed read each stop the run with a message naming the file and the
// dataset; the rank and extents are compared before anything is read. HDF5's
// own error printing is switched off the first time a file is opened, and the
// library is never closed here (it closes itself at exit).
//
// Faults of reading are told from absence. A file that exists but cannot be
// opened (no permission, a directory, a file cut short, a failed read) is
// named with the system's or the library's error text, apart from a missing
// file ("NO SUCH FILE") and from a file without an HDF5 signature ("NOT AN
// HDF5 FILE"). A dataset whose records or values cannot be read from the
// file (a read that fails, storage beyond the end of the file) is a read
// error carrying the library's text, never "NOT FOUND", which stays for a
// dataset or group that the file does not hold.
//
// Every read also checks what it reads. The class of the stored type must be
// the class of the type read into: floating-point values are read only from
// a floating-point dataset and integers only from an integer one (the
// library would otherwise convert silently, 1e-27 stored as an integer
// becoming 0), else the stop names the stored type. Every floating-point
// value read must be finite; a NaN or an infinity stops naming its index in
// the dataset, zero-based and slowest first, as h5dump prints it ("(2,140,7)").
// A reader that checks more (a sign, an order) names a bad value the same way
// with fail_value.
//
// The readers of the different tables word their stop messages in their own
// ways; a reader passes its wording (a Wording held for the whole run) when it
// opens a file.
//
// A file is opened once, by open_regular_file (file_check.hpp), and the
// library is handed that very file: it opens the descriptor's own entry
// /proc/self/fd/N, which leads to the file opened whatever stands at its
// path by then, and the file the library holds is checked to be the one
// opened (device and inode). So what was checked is what is read, and a
// FIFO put in the file's place is never waited on. The library also
// resolves the file's own name: a file opened that has been moved is read
// under its new name; one that no name leads to any more (replaced by
// another file or a FIFO, or removed, before the library opened it) stops
// the run ("the file was replaced while it was opened", "... removed ...").
// Only where /proc is not mounted does the library open the path itself; a
// file that is not the one opened then stops the run the same way.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vrt::h5 {

// Extents of a dataset, slowest first (the file's row-major order).
using Shape = std::vector<hsize_t>;

// How a shape is written in a message: "[9 x 300]", "[9][300]", "(9 x 300)".
struct ShapeStyle {
  std::string open = "[";
  std::string between = " x ";
  std::string close = "]";
  std::string scalar = "[]";  // a rank-0 (scalar) dataset
};

std::string shape_text(const Shape& shape, const ShapeStyle& style = {});

// The texts of the stop messages of one reader. In the texts, {file},
// {dataset}, {what}, {found}, {expected} and {count} stand for the file, the
// dataset, the text of the fault, the shape found, what was expected (a shape
// or a number of values) and the number of values found.
struct Wording {
  std::string no_library = "CANNOT INITIALISE THE HDF5 LIBRARY FOR {file}";
  std::string no_file = "CANNOT OPEN HDF5 FILE {file}: NO SUCH FILE";
  std::string not_hdf5 = "CANNOT OPEN HDF5 FILE {file}: NOT AN HDF5 FILE";
  // A file that exists but cannot be opened; {what} is the system's or the
  // library's error text ("Permission denied", "Is a directory").
  std::string cannot_open = "CANNOT OPEN HDF5 FILE {file}: {what}";
  // Every fault of a dataset; {what} is one of the texts below or the
  // caller's own text (Dataset::fail, File::fail).
  std::string dataset = "HDF5 FILE {file}, DATASET {dataset}: {what}";
  std::string missing = "NOT FOUND";  // the dataset or a group on its path
  std::string not_a_dataset = "CANNOT BE OPENED AS A DATASET";
  std::string wrong_shape = "SHAPE {found}, EXPECTED {expected}";
  std::string wrong_count = "HOLDS {count} VALUES (SHAPE {found}), EXPECTED {expected}";
  std::string not_numeric = "IS NOT NUMERIC";
  // A dataset that exists but cannot be read; the library's error text
  // follows after ": " when its error stack holds one.
  std::string read_failed = "READ ERROR";
  // A stored type of the other numeric class; {found} is the stored type
  // ("32-BIT INTEGERS"), {expected} "FLOATING-POINT VALUES" or "INTEGERS".
  std::string wrong_class = "IS STORED AS {found}, {expected} EXPECTED";
  // A value that breaks a rule: {value} the value, {index} its index,
  // {rule} the rule's text (not_finite, or the reader's own).
  std::string bad_value = "HOLDS {value} AT INDEX {index}, {rule}";
  std::string not_finite = "NOT A FINITE NUMBER";
  ShapeStyle shape;

  // The stop message of a fault `what` of a dataset.
  std::string dataset_message(const std::filesystem::path& file, const std::string& dataset,
                              const std::string& what) const;
};

// The wording of a reader that passes none.
const Wording& standard_wording();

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

class Dataset;

// A file opened read-only. The wording must outlive the file and its
// datasets (readers keep theirs as constants).
class File {
 public:
  explicit File(const std::filesystem::path& path, const Wording& wording = standard_wording());
  File(const std::filesystem::path& path, const Wording&& wording) = delete;
  // The file already open for reading at the descriptor fd (as
  // open_regular_file opens it), named path in the messages; the descriptor
  // is the file's and is closed here.
  File(const std::filesystem::path& path, int fd, const Wording& wording = standard_wording());
  File(const std::filesystem::path& path, int fd, const Wording&& wording) = delete;

  const std::filesystem::path& path() const { return path_; }
  const Wording& wording() const { return *wording_; }
  hid_t id() const { return file_.get(); }

  // Opens a dataset by its path ("/group/name" or "name"); every group on
  // the path and the dataset itself must exist.
  Dataset dataset(const std::string& name) const;

  // Open and read a whole dataset of exactly the given shape.
  std::vector<double> read_doubles(const std::string& name, const Shape& shape) const;
  std::vector<float> read_floats(const std::string& name, const Shape& shape) const;

  // Stops the run with the caller's fault `what` of a dataset of this file.
  [[noreturn]] void fail(const std::string& dataset, const std::string& what) const;

 private:
  void open_in_library(int fd);

  std::filesystem::path path_;
  const Wording* wording_;
  Handle file_;
};

class Dataset {
 public:
  Dataset(const File& file, const std::string& name);

  const std::string& name() const { return name_; }
  const std::filesystem::path& file_path() const { return path_; }
  hid_t id() const { return dset_.get(); }

  // Extent of every dimension, slowest first, and their product.
  const Shape& shape() const { return shape_; }
  std::uint64_t element_count() const { return count_; }
  // The shape in the reader's wording.
  std::string shape_text() const;

  // Chunk extents (slowest first) of a chunked dataset; empty when the
  // dataset is stored contiguously or compactly.
  Shape chunk_shape() const;

  // Stops unless the dataset has exactly this rank and these extents.
  void require_shape(const Shape& expected) const;

  // Reads the whole dataset, which must have exactly the given shape.
  std::vector<double> read_doubles(const Shape& shape) const;
  std::vector<float> read_floats(const Shape& shape) const;

  // Reads the whole dataset as doubles whatever its rank; it must hold
  // exactly `expected` values.
  std::vector<double> read_doubles_any_rank(std::uint64_t expected) const;

  // Reads a single value: a scalar dataset or one of shape [1].
  int read_int() const;
  float read_float() const;

  // Reads a hyperslab of the dataset (rank = start.size()) as 4-byte floats
  // into out, which must hold the product of the block extents times the
  // counts. stride and block may be empty (all ones).
  void read_float_hyperslab(const Shape& start, const Shape& stride, const Shape& count,
                            const Shape& block, float* out, std::uint64_t out_count) const;

  // Stops the run with the caller's fault `what` of this dataset.
  [[noreturn]] void fail(const std::string& what) const;

  // The index of the value at row-major position `flat` of the whole
  // dataset: "(i,j,k)", zero-based, slowest first.
  std::string index_text(std::uint64_t flat) const;
  // Stops the run: the value at row-major position `flat` breaks `rule`.
  [[noreturn]] void fail_value(std::uint64_t flat, double value, const std::string& rule) const;
  // Stops at the first value of a whole-dataset read (row-major) for which
  // ok(value) is false.
  template <class T, class Ok>
  void require_each(const std::vector<T>& values, Ok ok, const std::string& rule) const {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!ok(values[i])) fail_value(i, static_cast<double>(values[i]), rule);
  }

 private:
  void require_count(std::uint64_t expected) const;
  void require_class(hid_t mem_type) const;
  void require_storage_in_file() const;
  void read_whole(hid_t mem_type, void* out, std::uint64_t count) const;
  void read_single(hid_t mem_type, void* out) const;
  std::string index_text(const Shape& index) const;
  [[noreturn]] void fail_value(const std::string& index, double value, const std::string& rule) const;

  std::filesystem::path path_;
  std::string name_;
  const Wording* wording_;
  Handle dset_;
  Shape shape_;
  std::uint64_t count_ = 0;
  // Set once the stored values are known to lie inside the file.
  mutable bool storage_in_file_ = false;
};

}  // namespace vrt::h5
