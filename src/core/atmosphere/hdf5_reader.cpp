/*
 * Opens HDF5 files read-only and reads whole datasets, or strided blocks of them, into flat arrays
 * with the slowest dimension first. A File hands out Dataset objects, each of which opens its own
 * identifier and stores extent and element count at construction. The reads compare the caller's
 * expected size with those stored values before HDF5 writes to memory. Failures go through
 * Dataset::fail, or straight to fatal_stop while the file itself is being opened.
 */
#include "atmosphere/hdf5_reader.hpp"

#include "foundation/fatal.hpp"

namespace vrt::h5 {

// The initialiser of the function-local static runs once, so later calls leave the error handler
// as it is.
void quiet_errors() {
  static const bool done = [] {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

std::string dataset_message(const std::filesystem::path& file, const std::string& dataset,
                            const std::string& what) {
  return "ERROR READING " + file.string() + ", DATASET " + dataset + ": " + what;
}

File::File(const std::filesystem::path& path) : path_(path) {
  quiet_errors();
  // With an error code argument the check returns false on a file system error instead of
  // throwing, so that case gets the same stop message.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec))
    fatal_stop("CANNOT OPEN HDF5 FILE " + path_.string() + ": NO SUCH FILE");
  const hid_t id = H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (id < 0) fatal_stop("CANNOT OPEN HDF5 FILE " + path_.string() + ": NOT A READABLE HDF5 FILE");
  file_ = Handle(id, H5Fclose);
}

bool File::has_dataset(const std::string& name) const {
  // The name is one link in the root group ("/name").
  const htri_t e = H5Lexists(file_.get(), name.c_str(), H5P_DEFAULT);
  // Zero means no such link and a negative value a failed lookup; both count as absent.
  if (e <= 0) return false;
  H5O_info_t info;
  if (H5Oget_info_by_name(file_.get(), name.c_str(), &info, H5P_DEFAULT) < 0) return false;
  return info.type == H5O_TYPE_DATASET;
}

Dataset File::dataset(const std::string& name) const { return Dataset(*this, name); }

// path_ and name_ are set before the body runs because fail() puts them in its message.
Dataset::Dataset(const File& file, const std::string& name) : path_(file.path()), name_(name) {
  if (!file.has_dataset(name)) fail("DATASET MISSING");
  const hid_t id = H5Dopen2(file.id(), name.c_str(), H5P_DEFAULT);
  if (id < 0) fail("CANNOT OPEN DATASET");
  dset_ = Handle(id, H5Dclose);
  Handle space(H5Dget_space(id), H5Sclose);
  if (space.get() < 0) fail("CANNOT GET DATASPACE");
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) fail("CANNOT GET RANK");
  shape_.assign(static_cast<std::size_t>(rank), 0);
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), shape_.data(), nullptr) < 0)
    fail("CANNOT GET EXTENT");
  // The library's count also covers rank 0, where shape_ is empty: a scalar gives 1.
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0) fail("CANNOT GET EXTENT");
  count_ = static_cast<std::uint64_t>(n);
}

std::string Dataset::shape_text() const {
  if (shape_.empty()) return "scalar";
  std::string s;
  for (hsize_t d : shape_) s += "[" + std::to_string(d) + "]";
  return s;
}

std::vector<hsize_t> Dataset::chunk_shape() const {
  Handle plist(H5Dget_create_plist(dset_.get()), H5Pclose);
  if (plist.get() < 0) fail("CANNOT GET CREATION PROPERTIES");
  const H5D_layout_t layout = H5Pget_layout(plist.get());
  if (layout < 0) fail("CANNOT GET STORAGE LAYOUT");
  // H5Pget_chunk is valid only for the chunked layout, so other layouts return here.
  if (layout != H5D_CHUNKED) return {};
  std::vector<hsize_t> dims(shape_.size(), 0);
  if (H5Pget_chunk(plist.get(), static_cast<int>(dims.size()), dims.data()) !=
      static_cast<int>(dims.size()))
    fail("CANNOT GET CHUNK EXTENTS");
  return dims;
}

void Dataset::fail(const std::string& what) const {
  fatal_stop(dataset_message(path_, name_, what));
}

namespace {

// The size is checked before the buffer is allocated, and HDF5 converts the stored number type to
// memtype while reading.
template <class T>
std::vector<T> read_whole(const Dataset& d, std::uint64_t expected, hid_t memtype) {
  if (d.element_count() != expected)
    d.fail("HOLDS " + std::to_string(d.element_count()) + " VALUES (SHAPE " + d.shape_text() +
           "), EXPECTED " + std::to_string(expected));
  std::vector<T> v(static_cast<std::size_t>(expected), T{});
  if (expected == 0) return v;
  if (H5Dread(d.id(), memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) d.fail("READ FAILED");
  return v;
}

}  // namespace

std::vector<double> Dataset::read_doubles(std::uint64_t expected) const {
  return read_whole<double>(*this, expected, H5T_NATIVE_DOUBLE);
}

std::vector<float> Dataset::read_floats(std::uint64_t expected) const {
  return read_whole<float>(*this, expected, H5T_NATIVE_FLOAT);
}

void Dataset::read_float_hyperslab(const std::vector<hsize_t>& start,
                                   const std::vector<hsize_t>& stride,
                                   const std::vector<hsize_t>& count,
                                   const std::vector<hsize_t>& block, float* out,
                                   std::uint64_t out_count) const {
  const std::size_t rank = shape_.size();
  if (start.size() != rank || count.size() != rank || (!stride.empty() && stride.size() != rank) ||
      (!block.empty() && block.size() != rank))
    fail("HYPERSLAB OF WRONG RANK");
  std::uint64_t n = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    const hsize_t b = block.empty() ? 1 : block[d];
    const hsize_t s = stride.empty() ? 1 : stride[d];
    // Must precede the bounds test: count is unsigned, so count - 1 would wrap at zero.
    if (count[d] == 0 || b == 0) fail("EMPTY HYPERSLAB");
    // One past the last index touched: start 2, count 3, stride 4 and block 2 give 2 + 2 * 4 + 2 =
    // 12, which fits an extent of 12 but not 11.
    if (start[d] + (count[d] - 1) * s + b > shape_[d]) fail("HYPERSLAB BEYOND THE EXTENT");
    n *= count[d] * b;
  }
  if (n != out_count) fail("HYPERSLAB SIZE MISMATCH");
  Handle fspace(H5Dget_space(dset_.get()), H5Sclose);
  if (fspace.get() < 0) fail("CANNOT GET DATASPACE");
  if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start.data(),
                          stride.empty() ? nullptr : stride.data(), count.data(),
                          block.empty() ? nullptr : block.data()) < 0)
    fail("CANNOT SELECT HYPERSLAB");
  // The memory side is one-dimensional, so the selected values land in out without gaps, last
  // dimension varying fastest.
  const hsize_t mdim = static_cast<hsize_t>(n);
  Handle mspace(H5Screate_simple(1, &mdim, nullptr), H5Sclose);
  if (mspace.get() < 0) fail("CANNOT CREATE MEMORY DATASPACE");
  if (H5Dread(dset_.get(), H5T_NATIVE_FLOAT, mspace.get(), fspace.get(), H5P_DEFAULT, out) < 0)
    fail("READ FAILED");
}

}  // namespace vrt::h5
