/*
 * Creates HDF5 files, groups and datasets and fills them with arrays and text attributes. An
 * H5NewFile gives the root location, H5NewGroup and H5NewDataset are created under a location's
 * handle, and their destructors release the handles. Each object also carries its file name and
 * in-file path, which are used only for messages. The free writers at the end each build a
 * short-lived dataset, write it whole and let it close on return.
 */
#include "h5_write.hpp"

#include <numeric>

#include "foundation/fatal.hpp"

namespace vrt::example_data {

namespace {

// HDF5's own error stack printing is replaced by the messages below.
void quiet_library() {
  // The static initialiser runs once per process however many files are created; the setting
  // belongs to the library's default error stack, not to one file.
  static const bool done = [] {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// Relies on fatal_stop not returning, so callers carry on without a failure branch and leave open
// handles unreleased on that path. An empty object name drops the parenthesised part.
[[noreturn]] void h5_fail(const std::filesystem::path& file, const std::string& object,
                          const std::string& what) {
  fatal_stop("HDF5 ERROR WRITING " + file.string() + (object.empty() ? "" : " (" + object + ")") +
             ": " + what);
}

// An object-creation property list without modification times.
hid_t untimed_plist(hid_t cls, const std::filesystem::path& file, const std::string& object) {
  const hid_t plist = H5Pcreate(cls);
  if (plist < 0) h5_fail(file, object, "cannot create a property list");
  // Must be set before the object is created: a stored time would make two otherwise equal runs
  // differ in their bytes. The caller closes the returned list.
  if (H5Pset_obj_track_times(plist, false) < 0) h5_fail(file, object, "cannot switch off object times");
  return plist;
}

void attach_text(hid_t obj, const std::filesystem::path& file, const std::string& object,
                 const std::string& name, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  // The predefined type is one character long, so a copy is resized; the extra byte holds the
  // terminator, e.g. "nm" takes 3 bytes.
  if (type < 0 || H5Tset_size(type, value.size() + 1) < 0 || H5Tset_strpad(type, H5T_STR_NULLTERM) < 0)
    h5_fail(file, object, "cannot make the string type of attribute " + name);
  const hid_t space = H5Screate(H5S_SCALAR);
  if (space < 0) h5_fail(file, object, "cannot make the space of attribute " + name);
  const hid_t attr = H5Acreate2(obj, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
  if (attr < 0) h5_fail(file, object, "cannot create attribute " + name);
  if (H5Awrite(attr, type, value.c_str()) < 0) h5_fail(file, object, "cannot write attribute " + name);
  H5Aclose(attr);
  H5Sclose(space);
  H5Tclose(type);
}

}  // namespace

// The root case avoids a double slash: "RSR" under "/blue" gives "/blue/RSR", "blue" under "/"
// gives "/blue".
std::string H5Location::member(const std::string& name) const {
  return name_ == "/" ? "/" + name : name_ + "/" + name;
}

// The base starts with handle -1 because the file does not exist yet; id_ is filled in once
// creation has been tried.
H5NewFile::H5NewFile(const std::filesystem::path& path) : H5Location(-1, path, "/") {
  quiet_library();
  const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
  if (fcpl < 0) h5_fail(path, "", "cannot create a file property list");
  // The root group is created with the file, so its times can only be switched off through the
  // file's own creation list.
  if (H5Pset_obj_track_times(fcpl, false) < 0) h5_fail(path, "", "cannot switch off object times");
  id_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
  H5Pclose(fcpl);
  if (id_ < 0) h5_fail(path, "", "cannot create the file");
}

H5NewFile::~H5NewFile() {
  if (id_ >= 0) H5Fclose(id_);
}

// The library gets the name relative to the parent's handle, while name_ keeps the full path.
// Intermediate groups are not created, so the parent must already exist.
H5NewGroup::H5NewGroup(const H5Location& parent, const std::string& name)
    : H5Location(-1, parent.file(), parent.member(name)) {
  const hid_t gcpl = untimed_plist(H5P_GROUP_CREATE, file_, name_);
  id_ = H5Gcreate2(parent.id(), name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
  H5Pclose(gcpl);
  if (id_ < 0) h5_fail(file_, name_, "cannot create the group");
}

H5NewGroup::~H5NewGroup() {
  if (id_ >= 0) H5Gclose(id_);
}

H5NewDataset::H5NewDataset(const H5Location& where, const std::string& name, hid_t file_type,
                           const std::vector<hsize_t>& dims, const Storage& storage)
    : file_(where.file()), path_(where.member(name)), dims_(dims) {
  // The null maximum extents fix the size at dims; the dataset cannot grow later.
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  if (space < 0) fail("cannot create the data space");
  const hid_t dcpl = untimed_plist(H5P_DATASET_CREATE, file_, path_);
  // Deflate works only on chunked storage, so a level given without chunk extents is ignored. A
  // chunk of {1, 20926} makes each response row one chunk, compressed once when that row is
  // written.
  if (!storage.chunk.empty()) {
    if (storage.chunk.size() != dims.size()) fail("chunk rank differs from the dataset rank");
    if (H5Pset_chunk(dcpl, static_cast<int>(storage.chunk.size()), storage.chunk.data()) < 0)
      fail("cannot set the chunk extents");
    if (storage.deflate_level > 0 && H5Pset_deflate(dcpl, static_cast<unsigned>(storage.deflate_level)) < 0)
      fail("cannot set the compression");
  }
  id_ = H5Dcreate2(where.id(), name.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Pclose(dcpl);
  H5Sclose(space);
  if (id_ < 0) fail("cannot create the dataset");
}

H5NewDataset::~H5NewDataset() {
  if (id_ >= 0) H5Dclose(id_);
}

void H5NewDataset::fail(const std::string& what) const { h5_fail(file_, path_, what); }

// No length is passed, so data must hold the product of dims_ elements of mem_type.
void H5NewDataset::write(hid_t mem_type, const void* data) {
  if (H5Dwrite(id_, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) fail("cannot write the data");
}

void H5NewDataset::write_block(hid_t mem_type, const std::vector<hsize_t>& start,
                               const std::vector<hsize_t>& count, const void* data) {
  // The library reads one entry per dimension from the bare pointers, so a shorter vector would be
  // read past its end.
  if (start.size() != dims_.size() || count.size() != dims_.size()) fail("block rank differs from the dataset rank");
  // For extents {9, 3, 4000, 17}, start {8, 2, 0, 0} with count {1, 1, 4000, 17} just fits; start
  // 9 in the first dimension would stop the run.
  for (std::size_t d = 0; d < dims_.size(); ++d)
    if (start[d] + count[d] > dims_[d]) fail("block reaches beyond the dataset");
  const hid_t fspace = H5Dget_space(id_);
  if (fspace < 0) fail("cannot get the data space");
  if (H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0)
    fail("cannot select the block");
  // The memory space has the block's extents, not the dataset's, so data points at the block's own
  // first value, packed without gaps.
  const hid_t mspace = H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr);
  if (mspace < 0) fail("cannot create the memory space");
  // The status is kept so that both spaces are closed before a failure is reported.
  const herr_t status = H5Dwrite(id_, mem_type, mspace, fspace, H5P_DEFAULT, data);
  H5Sclose(mspace);
  H5Sclose(fspace);
  if (status < 0) fail("cannot write the block");
}

void H5NewDataset::text_attribute(const std::string& name, const std::string& value) {
  attach_text(id_, file_, path_, name, value);
}

namespace {

// Empty dims mean rank 1. Otherwise the product must equal the value count, as {50, 2001} does for
// 100050 values, or the write would run past the vector. The hsize_t start value keeps the product
// from being formed in int.
std::vector<hsize_t> extents_for(std::size_t n, std::vector<hsize_t> dims, const H5Location& where,
                                 const std::string& name) {
  if (dims.empty()) dims = {static_cast<hsize_t>(n)};
  const hsize_t total = std::accumulate(dims.begin(), dims.end(), hsize_t{1}, std::multiplies<>());
  if (total != n) h5_fail(where.file(), where.member(name), "value count differs from the extents");
  return dims;
}

}  // namespace

void write_doubles(const H5Location& where, const std::string& name, const std::vector<double>& v,
                   std::vector<hsize_t> dims, const std::string& units) {
  H5NewDataset ds(where, name, H5T_IEEE_F64LE, extents_for(v.size(), std::move(dims), where, name));
  ds.write(H5T_NATIVE_DOUBLE, v.data());
  if (!units.empty()) ds.text_attribute("units", units);
}

void write_floats(const H5Location& where, const std::string& name, const std::vector<float>& v,
                  std::vector<hsize_t> dims, const std::string& units, const Storage& storage) {
  H5NewDataset ds(where, name, H5T_IEEE_F32LE, extents_for(v.size(), std::move(dims), where, name), storage);
  ds.write(H5T_NATIVE_FLOAT, v.data());
  if (!units.empty()) ds.text_attribute("units", units);
}

void write_int32(const H5Location& where, const std::string& name, const std::vector<std::int32_t>& v) {
  H5NewDataset ds(where, name, H5T_STD_I32LE, extents_for(v.size(), {}, where, name));
  ds.write(H5T_NATIVE_INT32, v.data());
}

void text_attribute(const H5Location& where, const std::string& name, const std::string& value) {
  // The empty member name yields "/" for the root, and the group path with a trailing slash for a
  // group.
  attach_text(where.id(), where.file(), where.member(""), name, value);
}

}  // namespace vrt::example_data
