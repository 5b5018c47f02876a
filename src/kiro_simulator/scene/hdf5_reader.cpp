/*
 * Opens an HDF5 file read-only and hands back whole numeric datasets as flat vectors of doubles. A
 * read resolves the path to a dataset id, compares shape and type, sizes a buffer from the
 * expected shape and lets the library convert into it. The file id lives as long as the object,
 * while dataset and dataspace ids last for one call. Failures within a dataset go through fail,
 * which does not return, so the code after each check relies on a valid id.
 */
#include "scene/hdf5_reader.hpp"

#include "foundation/fatal.hpp"

namespace vrt {

namespace {

// The library prints its error stack by default; the messages of the run
// name file and dataset instead.
void silence_library() {
  // The initialiser of a function-local static runs once per process, however many files are
  // opened.
  static const bool done = [] {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// Closes the id on every return path. A copy would close the same id twice, so the handles stay
// local to one call.
struct DatasetHandle {
  hid_t id;
  ~DatasetHandle() {
    if (id >= 0) H5Dclose(id);
  }
};
struct SpaceHandle {
  hid_t id;
  ~SpaceHandle() {
    if (id >= 0) H5Sclose(id);
  }
};

}  // namespace

std::string shape_text(const std::vector<hsize_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += " x ";
    s += std::to_string(static_cast<unsigned long long>(shape[i]));
  }
  return s + "]";
}

// The error_code overload turns a failed file query into false instead of an exception, so it ends
// in the same message as a missing file.
H5ReadFile::H5ReadFile(const std::filesystem::path& path) : path_(path) {
  silence_library();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec))
    vrt::fatal_stop("CANNOT OPEN HDF5 FILE " + path_.string() + ": NO SUCH FILE");
  if (H5open() < 0) vrt::fatal_stop("CANNOT INITIALISE THE HDF5 LIBRARY FOR " + path_.string());
  file_ = H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file_ < 0) vrt::fatal_stop("CANNOT OPEN HDF5 FILE " + path_.string() + ": NOT AN HDF5 FILE");
}

H5ReadFile::~H5ReadFile() {
  if (file_ >= 0) H5Fclose(file_);
}

void H5ReadFile::fail(const std::string& what, const std::string& dataset) const {
  vrt::fatal_stop("HDF5 FILE " + path_.string() + ", DATASET " + dataset + ": " + what);
}

// The caller owns the returned id and must close it. H5Lexists fails if an intermediate group is
// missing, hence the walk: for "/a/b/c" the search starts behind the leading slash and tests "/a",
// then "/a/b", then the full path.
hid_t H5ReadFile::open_dataset(const std::string& dataset) const {
  // Every group on the path must exist before the dataset is opened.
  std::size_t pos = 1;
  while ((pos = dataset.find('/', pos)) != std::string::npos) {
    const std::string group = dataset.substr(0, pos);
    const htri_t there = H5Lexists(file_, group.c_str(), H5P_DEFAULT);
    if (there <= 0) fail("NOT FOUND", dataset);
    ++pos;
  }
  const htri_t there = H5Lexists(file_, dataset.c_str(), H5P_DEFAULT);
  if (there <= 0) fail("NOT FOUND", dataset);
  const hid_t d = H5Dopen2(file_, dataset.c_str(), H5P_DEFAULT);
  if (d < 0) fail("CANNOT BE OPENED AS A DATASET", dataset);
  return d;
}

// A scalar dataset has rank 0 and gives an empty vector.
std::vector<hsize_t> H5ReadFile::extents(const std::string& dataset) const {
  DatasetHandle d{open_dataset(dataset)};
  SpaceHandle s{H5Dget_space(d.id)};
  if (s.id < 0) fail("CANNOT READ ITS DATASPACE", dataset);
  const int rank = H5Sget_simple_extent_ndims(s.id);
  if (rank < 0) fail("CANNOT READ ITS RANK", dataset);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(s.id, dims.data(), nullptr) < 0)
    fail("CANNOT READ ITS EXTENTS", dataset);
  return dims;
}

void H5ReadFile::check_shape(hid_t dset, const std::string& dataset,
                             const std::vector<hsize_t>& shape) const {
  SpaceHandle s{H5Dget_space(dset)};
  if (s.id < 0) fail("CANNOT READ ITS DATASPACE", dataset);
  const int rank = H5Sget_simple_extent_ndims(s.id);
  if (rank < 0) fail("CANNOT READ ITS RANK", dataset);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(s.id, dims.data(), nullptr) < 0)
    fail("CANNOT READ ITS EXTENTS", dataset);
  // Rank and order both count: 3 x 2 does not match 2 x 3, although both hold 6 values.
  if (dims != shape)
    fail("SHAPE " + shape_text(dims) + ", EXPECTED " + shape_text(shape), dataset);
  // A numeric class is needed for the conversion to the memory type.
  const hid_t type = H5Dget_type(dset);
  if (type < 0) fail("CANNOT READ ITS TYPE", dataset);
  const H5T_class_t cls = H5Tget_class(type);
  H5Tclose(type);
  if (cls != H5T_FLOAT && cls != H5T_INTEGER) fail("IS NOT NUMERIC", dataset);
}

std::vector<double> H5ReadFile::read_float(const std::string& dataset,
                                           const std::vector<hsize_t>& shape) const {
  DatasetHandle d{open_dataset(dataset)};
  check_shape(d.id, dataset, shape);
  // An empty shape leaves n at 1, the single value of a scalar; a zero extent makes n 0, and the
  // read is skipped.
  std::size_t n = 1;
  for (hsize_t e : shape) n *= static_cast<std::size_t>(e);
  std::vector<float> buf(n, 0.0f);
  if (n > 0 && H5Dread(d.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) < 0)
    fail("READ FAILED", dataset);
  return std::vector<double>(buf.begin(), buf.end());
}

std::vector<double> H5ReadFile::read_double(const std::string& dataset,
                                            const std::vector<hsize_t>& shape) const {
  DatasetHandle d{open_dataset(dataset)};
  check_shape(d.id, dataset, shape);
  std::size_t n = 1;
  for (hsize_t e : shape) n *= static_cast<std::size_t>(e);
  std::vector<double> buf(n, 0.0);
  if (n > 0 && H5Dread(d.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) < 0)
    fail("READ FAILED", dataset);
  return buf;
}

}  // namespace vrt
