#include "foundation/hdf5_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/fatal.hpp"
#include "foundation/file_check.hpp"

namespace vrt::h5 {

namespace {

// Replaces the {key}s of a message text in one pass (a value that itself
// holds a brace is not read again).
std::string fill(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool done = false;
    if (text[i] == '{') {
      for (const auto& [key, value] : values) {
        if (text.compare(i + 1, key.size(), key) == 0 && i + 1 + key.size() < text.size() &&
            text[i + 1 + key.size()] == '}') {
          out += value;
          i += key.size() + 2;
          done = true;
          break;
        }
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

// Switches HDF5's own error printing off, once; the stops of this layer name
// file and dataset instead.
void start_library(const std::filesystem::path& file, const Wording& w) {
  static const bool started = H5open() >= 0 && H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
  if (!started) fatal_stop(fill(w.no_library, {{"file", file.string()}}));
}

// The innermost entry of HDF5's error stack (where the library met the
// fault), read right after the call that failed: the stack holds the
// failure of the last call, printing being off.
struct LibraryError {
  bool found = false;
  hid_t minor = -1;
  std::string text;
};

herr_t take_innermost(unsigned n, const H5E_error2_t* entry, void* data) {
  auto* error = static_cast<LibraryError*>(data);
  if (n == 0 && entry != nullptr) {
    error->found = true;
    error->minor = entry->min_num;
    error->text = entry->desc != nullptr ? entry->desc : "";
  }
  return 0;
}

LibraryError library_error() {
  LibraryError error;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, take_innermost, &error);
  // A failed system call of the file driver quotes the system's error text
  // among its process details (time, descriptor, buffer address): the text
  // alone is kept.
  const std::string quote = "error message = '";
  const auto at = error.text.find(quote);
  if (at != std::string::npos) {
    const auto begin = at + quote.size();
    const auto end = error.text.find('\'', begin);
    if (end != std::string::npos) error.text = error.text.substr(begin, end - begin);
  }
  return error;
}

// The fault of the call that just failed as a read error: the reader's text,
// then HDF5's own when the stack holds one.
std::string read_error(const Wording& w) {
  const LibraryError error = library_error();
  if (error.text.empty()) return w.read_failed;
  return w.read_failed + ": " + error.text;
}

// A value in a message: enough digits to tell it from its neighbours; nan
// and inf as C prints them.
std::string value_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The stored type in a message: "32-BIT INTEGERS", "64-BIT FLOATING-POINT
// VALUES".
std::string type_text(H5T_class_t cls, std::size_t bytes) {
  return std::to_string(8 * bytes) + "-BIT " +
         (cls == H5T_INTEGER ? "INTEGERS" : "FLOATING-POINT VALUES");
}

// The first value of out[0..n) that is not finite, or n.
template <class T>
std::uint64_t first_not_finite(const T* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    if (!std::isfinite(out[i])) return i;
  return n;
}

}  // namespace

std::string shape_text(const Shape& shape, const ShapeStyle& style) {
  if (shape.empty()) return style.scalar;
  std::string s = style.open;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += style.between;
    s += std::to_string(static_cast<unsigned long long>(shape[i]));
  }
  return s + style.close;
}

std::string Wording::dataset_message(const std::filesystem::path& file, const std::string& name,
                                     const std::string& what) const {
  return fill(dataset, {{"file", file.string()}, {"dataset", name}, {"what", what}});
}

const Wording& standard_wording() {
  static const Wording w;
  return w;
}

// ---------------------------------------------------------------------------

File::File(const std::filesystem::path& path, const Wording& wording)
    : path_(path), wording_(&wording) {
  start_library(path_, wording);
  // The file must be a regular one and open for reading (permission)
  // before the library is asked, so that a refusal is named by the system's
  // own text and a FIFO or a device is never waited on.
  const OpenedFile opened = open_regular_file(path_);
  if (opened.check.missing()) fatal_stop(fill(wording.no_file, {{"file", path_.string()}}));
  if (!opened.check.usable())
    fatal_stop(fill(wording.cannot_open, {{"file", path_.string()}, {"what", opened.check.error}}));
  open_in_library(opened.fd);
}

File::File(const std::filesystem::path& path, int fd, const Wording& wording)
    : path_(path), wording_(&wording) {
  start_library(path_, wording);
  open_in_library(fd);
}

void File::open_in_library(int fd) {
  const auto cannot_open = [&](const std::string& what) {
    fatal_stop(fill(wording_->cannot_open, {{"file", path_.string()}, {"what", what}}));
  };
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int e = errno;
    ::close(fd);
    cannot_open(system_error_text(e));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    cannot_open(not_regular_text(opened.st_mode));
  }
  // The library opens the descriptor's own entry, which leads to the file
  // opened (a regular file: the library's open never waits) whatever now
  // stands at the path; the path itself only where that entry does not
  // lead there (no /proc). A stat of the path, which never waits either,
  // tells a file given up meanwhile.
  const std::string own_entry = "/proc/self/fd/" + std::to_string(fd);
  struct stat at_entry {};
  const bool through_descriptor = ::stat(own_entry.c_str(), &at_entry) == 0 &&
                                  at_entry.st_dev == opened.st_dev &&
                                  at_entry.st_ino == opened.st_ino;
  const std::string name = through_descriptor ? own_entry : path_.string();
  // What became of the path of a file opened that no name leads to any
  // more.
  const auto given_up = [&] {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) cannot_open("the file was removed while it was opened");
    if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
      cannot_open("the file was replaced while it was opened");
  };
  // The library resolves the descriptor's entry to the file's own path,
  // which fails once the file opened has no name left (replaced by another,
  // or removed): that is named here, before the library's open fails on it.
  if (through_descriptor) {
    char* resolved = ::realpath(own_entry.c_str(), nullptr);
    if (resolved == nullptr) {
      const int e = errno;
      ::close(fd);
      given_up();
      cannot_open(system_error_text(e));
    }
    std::free(resolved);
  }
  const hid_t id = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ::close(fd);
  if (id < 0) {
    // No HDF5 signature found: not an HDF5 file. A file given up between
    // the check above and the library's open is named as above. Anything
    // else (a file cut short, a failed read, a lock held) is named by the
    // library's text.
    const LibraryError error = library_error();
    if (!error.found || error.minor == H5E_NOTHDF5)
      fatal_stop(fill(wording_->not_hdf5, {{"file", path_.string()}}));
    given_up();
    cannot_open(error.text);
  }
  file_ = Handle(id, H5Fclose);
  // The library holds the file that was opened, not another one put under
  // its name meanwhile.
  void* handle = nullptr;
  const Handle fapl(H5Fget_access_plist(id), H5Pclose);
  if (fapl.get() >= 0 && H5Pget_driver(fapl.get()) == H5FD_SEC2 &&
      H5Fget_vfd_handle(id, H5P_DEFAULT, &handle) >= 0 && handle != nullptr) {
    struct stat held {};
    if (::fstat(*static_cast<int*>(handle), &held) != 0 || held.st_dev != opened.st_dev ||
        held.st_ino != opened.st_ino)
      cannot_open("the file was replaced while it was opened");
  }
}

Dataset File::dataset(const std::string& name) const { return Dataset(*this, name); }

std::vector<double> File::read_doubles(const std::string& name, const Shape& shape) const {
  return dataset(name).read_doubles(shape);
}

std::vector<float> File::read_floats(const std::string& name, const Shape& shape) const {
  return dataset(name).read_floats(shape);
}

void File::fail(const std::string& dataset, const std::string& what) const {
  fatal_stop(wording_->dataset_message(path_, dataset, what));
}

// ---------------------------------------------------------------------------

Dataset::Dataset(const File& file, const std::string& name)
    : path_(file.path()), name_(name), wording_(&file.wording()) {
  // Every group on the path, then the dataset's own link, must exist and
  // lead to an object before the dataset is opened (a link below a missing
  // group is an error of the library, not an answer). A lookup that fails
  // -- the library could not read the groups' records from the file -- is a
  // read error, never a missing dataset.
  const hid_t fid = file.id();
  const auto require_object = [&](const std::string& link) {
    const htri_t has_link = H5Lexists(fid, link.c_str(), H5P_DEFAULT);
    if (has_link < 0) fail(read_error(*wording_));
    if (has_link == 0) fail(wording_->missing);
    const htri_t has_object = H5Oexists_by_name(fid, link.c_str(), H5P_DEFAULT);
    if (has_object < 0) fail(read_error(*wording_));
    if (has_object == 0) fail(wording_->missing);  // a link to nothing
  };
  for (std::size_t pos = 1; (pos = name.find('/', pos)) != std::string::npos; ++pos) {
    const std::string group = name.substr(0, pos);
    require_object(group);
    // A dataset on the path holds nothing below it.
    const Handle object(H5Oopen(fid, group.c_str(), H5P_DEFAULT), H5Oclose);
    if (object.get() < 0) fail(read_error(*wording_));
    if (H5Iget_type(object.get()) != H5I_GROUP) fail(wording_->missing);
  }
  require_object(name);
  Handle object(H5Oopen(fid, name.c_str(), H5P_DEFAULT), H5Oclose);
  if (object.get() < 0) fail(read_error(*wording_));
  if (H5Iget_type(object.get()) != H5I_DATASET) fail(wording_->not_a_dataset);
  const hid_t id = object.get();
  dset_ = std::move(object);
  Handle space(H5Dget_space(id), H5Sclose);
  if (space.get() < 0) fail("CANNOT READ ITS DATASPACE");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) fail("CANNOT READ ITS RANK");
  shape_.assign(static_cast<std::size_t>(rank), 0);
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), shape_.data(), nullptr) < 0)
    fail("CANNOT READ ITS EXTENTS");
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0) fail("CANNOT READ ITS EXTENTS");
  count_ = static_cast<std::uint64_t>(n);
}

std::string Dataset::shape_text() const { return h5::shape_text(shape_, wording_->shape); }

Shape Dataset::chunk_shape() const {
  Handle plist(H5Dget_create_plist(dset_.get()), H5Pclose);
  if (plist.get() < 0) fail("CANNOT READ ITS CREATION PROPERTIES");
  const H5D_layout_t layout = H5Pget_layout(plist.get());
  if (layout < 0) fail("CANNOT READ ITS STORAGE LAYOUT");
  if (layout != H5D_CHUNKED) return {};
  Shape dims(shape_.size(), 0);
  if (H5Pget_chunk(plist.get(), static_cast<int>(dims.size()), dims.data()) !=
      static_cast<int>(dims.size()))
    fail("CANNOT READ ITS CHUNK EXTENTS");
  return dims;
}

void Dataset::fail(const std::string& what) const {
  fatal_stop(wording_->dataset_message(path_, name_, what));
}

void Dataset::require_shape(const Shape& expected) const {
  if (shape_ != expected)
    fail(fill(wording_->wrong_shape, {{"found", shape_text()},
                                      {"expected", h5::shape_text(expected, wording_->shape)}}));
}

void Dataset::require_count(std::uint64_t expected) const {
  if (count_ != expected)
    fail(fill(wording_->wrong_count, {{"count", std::to_string(count_)},
                                      {"found", shape_text()},
                                      {"expected", std::to_string(expected)}}));
}

// The values are converted to the memory type on reading. The library
// converts between the numeric classes too, so the stored class must be the
// memory type's: an integer dataset read as floating point (or the reverse)
// would be read as other numbers than the file means.
void Dataset::require_class(hid_t mem_type) const {
  Handle type(H5Dget_type(dset_.get()), H5Tclose);
  if (type.get() < 0) fail("CANNOT READ ITS TYPE");
  const H5T_class_t cls = H5Tget_class(type.get());
  if (cls == H5T_NO_CLASS) fail("CANNOT READ ITS TYPE");
  if (cls != H5T_FLOAT && cls != H5T_INTEGER) fail(wording_->not_numeric);
  const H5T_class_t want = H5Tget_class(mem_type);
  if (cls != want) {
    const std::size_t bytes = H5Tget_size(type.get());
    if (bytes == 0) fail("CANNOT READ ITS TYPE");
    fail(fill(wording_->wrong_class,
              {{"found", type_text(cls, bytes)},
               {"expected", want == H5T_INTEGER ? "INTEGERS" : "FLOATING-POINT VALUES"}}));
  }
}

// The library reads a small contiguous dataset through a buffer that it
// cuts at the end of the file: values stored beyond the end would come back
// as whatever the buffer held, without an error. So the stored values must
// lie inside the file before they are read. (Chunks are read whole, and a
// chunk beyond the end fails in the library.)
void Dataset::require_storage_in_file() const {
  if (storage_in_file_) return;  // the file does not change under a reader
  const Handle plist(H5Dget_create_plist(dset_.get()), H5Pclose);
  if (plist.get() < 0) fail(read_error(*wording_));
  const H5D_layout_t layout = H5Pget_layout(plist.get());
  if (layout < 0) fail(read_error(*wording_));
  const haddr_t at = layout == H5D_CONTIGUOUS ? H5Dget_offset(dset_.get()) : HADDR_UNDEF;
  // Chunked or compact, or never written (the fill value is read).
  if (at == HADDR_UNDEF) {
    storage_in_file_ = true;
    return;
  }
  const hsize_t bytes = H5Dget_storage_size(dset_.get());
  const Handle file(H5Iget_file_id(dset_.get()), H5Fclose);
  hsize_t file_bytes = 0;
  if (file.get() < 0 || H5Fget_filesize(file.get(), &file_bytes) < 0) fail(read_error(*wording_));
  if (at > file_bytes || bytes > file_bytes - at)
    fail(wording_->read_failed + ": ITS VALUES (BYTES " + std::to_string(at) + " TO " +
         std::to_string(at + bytes) + ") LIE BEYOND THE END OF THE FILE (" +
         std::to_string(file_bytes) + " BYTES)");
  storage_in_file_ = true;
}

void Dataset::read_whole(hid_t mem_type, void* out, std::uint64_t count) const {
  require_class(mem_type);
  if (count == 0) return;
  require_storage_in_file();
  if (H5Dread(dset_.get(), mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) < 0)
    fail(read_error(*wording_));
}

std::string Dataset::index_text(const Shape& index) const {
  std::string s = "(";
  for (std::size_t d = 0; d < index.size(); ++d) {
    if (d > 0) s += ',';
    s += std::to_string(static_cast<unsigned long long>(index[d]));
  }
  return s + ")";
}

std::string Dataset::index_text(std::uint64_t flat) const {
  Shape index(shape_.size(), 0);
  for (std::size_t d = shape_.size(); d-- > 0;) {
    const hsize_t extent = shape_[d] > 0 ? shape_[d] : 1;
    index[d] = flat % extent;
    flat /= extent;
  }
  return index_text(index);
}

void Dataset::fail_value(const std::string& index, double value, const std::string& rule) const {
  fail(fill(wording_->bad_value, {{"value", value_text(value)}, {"index", index}, {"rule", rule}}));
}

void Dataset::fail_value(std::uint64_t flat, double value, const std::string& rule) const {
  fail_value(index_text(flat), value, rule);
}

std::vector<double> Dataset::read_doubles(const Shape& shape) const {
  require_shape(shape);
  std::vector<double> v(static_cast<std::size_t>(count_), 0.0);
  read_whole(H5T_NATIVE_DOUBLE, v.data(), count_);
  require_each(v, [](double x) { return std::isfinite(x); }, wording_->not_finite);
  return v;
}

std::vector<float> Dataset::read_floats(const Shape& shape) const {
  require_shape(shape);
  std::vector<float> v(static_cast<std::size_t>(count_), 0.0f);
  read_whole(H5T_NATIVE_FLOAT, v.data(), count_);
  require_each(v, [](float x) { return std::isfinite(x); }, wording_->not_finite);
  return v;
}

std::vector<double> Dataset::read_doubles_any_rank(std::uint64_t expected) const {
  require_count(expected);
  std::vector<double> v(static_cast<std::size_t>(expected), 0.0);
  read_whole(H5T_NATIVE_DOUBLE, v.data(), expected);
  require_each(v, [](double x) { return std::isfinite(x); }, wording_->not_finite);
  return v;
}

void Dataset::read_single(hid_t mem_type, void* out) const {
  if (!shape_.empty()) require_shape({1});
  read_whole(mem_type, out, 1);
}

int Dataset::read_int() const {
  int v = 0;
  read_single(H5T_NATIVE_INT, &v);
  return v;
}

float Dataset::read_float() const {
  float v = 0.0f;
  read_single(H5T_NATIVE_FLOAT, &v);
  if (!std::isfinite(v)) fail_value(0, v, wording_->not_finite);
  return v;
}

void Dataset::read_float_hyperslab(const Shape& start, const Shape& stride, const Shape& count,
                                   const Shape& block, float* out, std::uint64_t out_count) const {
  const std::size_t rank = shape_.size();
  if (start.size() != rank || count.size() != rank || (!stride.empty() && stride.size() != rank) ||
      (!block.empty() && block.size() != rank))
    fail("HYPERSLAB OF WRONG RANK");
  std::uint64_t n = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    const hsize_t b = block.empty() ? 1 : block[d];
    const hsize_t s = stride.empty() ? 1 : stride[d];
    if (count[d] == 0 || b == 0) fail("EMPTY HYPERSLAB");
    if (start[d] + (count[d] - 1) * s + b > shape_[d]) fail("HYPERSLAB BEYOND THE EXTENT");
    n *= count[d] * b;
  }
  if (n != out_count) fail("HYPERSLAB SIZE MISMATCH");
  require_class(H5T_NATIVE_FLOAT);
  require_storage_in_file();
  Handle fspace(H5Dget_space(dset_.get()), H5Sclose);
  if (fspace.get() < 0) fail("CANNOT READ ITS DATASPACE");
  if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(),
                          stride.empty() ? nullptr : stride.data(), count.data(),
                          block.empty() ? nullptr : block.data()) < 0)
    fail("CANNOT SELECT HYPERSLAB");
  const hsize_t mdim = static_cast<hsize_t>(n);
  Handle mspace(H5Screate_simple(1, &mdim, nullptr), H5Sclose);
  if (mspace.get() < 0) fail("CANNOT CREATE MEMORY DATASPACE");
  if (H5Dread(dset_.get(), H5T_NATIVE_FLOAT, mspace.get(), fspace.get(), H5P_DEFAULT, out) < 0)
    fail(read_error(*wording_));
  // The selection is read in row-major order over its count x block
  // extents; a value's place in the dataset follows from its place there.
  const std::uint64_t bad = first_not_finite(out, n);
  if (bad == n) return;
  Shape index(rank, 0);
  std::uint64_t rest = bad;
  for (std::size_t d = rank; d-- > 0;) {
    const hsize_t b = block.empty() ? 1 : block[d];
    const hsize_t s = stride.empty() ? 1 : stride[d];
    const hsize_t extent = count[d] * b;
    const hsize_t at = rest % extent;
    rest /= extent;
    index[d] = start[d] + (at / b) * s + at % b;
  }
  fail_value(index_text(index), out[bad], wording_->not_finite);
}

}  // namespace vrt::h5
