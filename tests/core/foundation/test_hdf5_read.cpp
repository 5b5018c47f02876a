// The checked HDF5 reading layer on a small file: the faults the table
// readers' own tests do not reach (a group or a string where numbers are
// expected, a rank that differs with the same number of values, a path
// through a missing or non-group object, single values) and a wording whose
// placeholders also appear in the file name.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/hdf5_read.hpp"
#include "test_support.hpp"

namespace {

namespace h5 = vrt::h5;

// /g/v doubles [2][3], /g/sub an empty group, /text a string, /one a scalar
// int, /two ints [2].
void write_fixture(const std::filesystem::path& path) {
  const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  auto put = [&](const char* name, hid_t type, const std::vector<hsize_t>& dims, const void* data) {
    const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                     : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t d = H5Dcreate2(f, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(d, 0) << name;
    ASSERT_GE(H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0) << name;
    H5Dclose(d);
    H5Sclose(space);
  };
  const hid_t g = H5Gcreate2(f, "/g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Gclose(H5Gcreate2(g, "sub", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Gclose(g);
  const double v[6] = {0.1, 0.2, 0.3, 1.0 / 3.0, 1e-300, -7.0};
  put("/g/v", H5T_NATIVE_DOUBLE, {2, 3}, v);
  const hid_t str = H5Tcopy(H5T_C_S1);
  H5Tset_size(str, 8);
  put("/text", str, {}, "abcdefg");
  H5Tclose(str);
  const int one = 42;
  put("/one", H5T_NATIVE_INT, {}, &one);
  const int two[2] = {1, 2};
  put("/two", H5T_NATIVE_INT, {2}, two);
  H5Fclose(f);
}

class Hdf5Read : public ::testing::Test {
 protected:
  void SetUp() override { write_fixture(path); }
  vrt::test::TempDir dir;
  std::filesystem::path path = dir.path() / "fixture.h5";
};

TEST_F(Hdf5Read, ReadsWhatTheShapesAllowAndStopsOtherwise) {
  const h5::File f(path);
  // The values come back bit for bit in row-major order.
  const std::vector<double> v = f.read_doubles("/g/v", {2, 3});
  const double want[6] = {0.1, 0.2, 0.3, 1.0 / 3.0, 1e-300, -7.0};
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(std::memcmp(v.data(), want, sizeof want), 0);
  // The same six values in another rank are a wrong shape for an exact read
  // but fine for a read that asks for their number only.
  EXPECT_EQ(f.dataset("/g/v").read_doubles_any_rank(6), v);
  // A single value is a scalar or a one-element dataset.
  EXPECT_EQ(f.dataset("/one").read_int(), 42);

  const std::string file = path.string();
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  };
  const Case cases[] = {
      {"same count, other rank", [&] { f.read_doubles("/g/v", {6}); },
       "HDF5 FILE " + file + ", DATASET /g/v: SHAPE [2 x 3], EXPECTED [6]"},
      {"too few values, any rank", [&] { f.dataset("/g/v").read_doubles_any_rank(7); },
       "HDF5 FILE " + file + ", DATASET /g/v: HOLDS 6 VALUES (SHAPE [2 x 3]), EXPECTED 7"},
      {"a group where a dataset is expected", [&] { f.read_doubles("/g/sub", {1}); },
       "HDF5 FILE " + file + ", DATASET /g/sub: CANNOT BE OPENED AS A DATASET"},
      {"missing group deeper on the path", [&] { f.read_doubles("/g/none/v", {1}); },
       "HDF5 FILE " + file + ", DATASET /g/none/v: NOT FOUND"},
      {"a dataset on the path", [&] { f.read_doubles("/g/v/x", {1}); },
       "HDF5 FILE " + file + ", DATASET /g/v/x: NOT FOUND"},
      {"a string", [&] { f.read_floats("/text", {}); },
       "HDF5 FILE " + file + ", DATASET /text: IS NOT NUMERIC"},
      {"a scalar where an array is expected", [&] { f.read_floats("/one", {1}); },
       "HDF5 FILE " + file + ", DATASET /one: SHAPE [], EXPECTED [1]"},
      {"two values where one is expected", [&] { f.dataset("/two").read_float(); },
       "HDF5 FILE " + file + ", DATASET /two: SHAPE [2], EXPECTED [1]"},
      {"hyperslab beyond the extent",
       [&] {
         float out[3] = {};
         f.dataset("/g/v").read_float_hyperslab({1, 1}, {}, {1, 3}, {}, out, 3);
       },
       "HDF5 FILE " + file + ", DATASET /g/v: HYPERSLAB BEYOND THE EXTENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(c.read(), c.message);
  }
}

TEST_F(Hdf5Read, WordingFillsItsPlaceholdersOnce) {
  // A file name holding a placeholder of the wording is written as it is.
  const std::filesystem::path odd = dir.path() / "{dataset}.h5";
  std::filesystem::rename(path, odd);
  static const h5::Wording w{.dataset = "DATASET {dataset} OF {file}: {what}",
                             .wrong_shape = "{found} NOT {expected}",
                             .shape = {.open = "(", .between = ",", .close = ")", .scalar = "()"}};
  const h5::File f(odd, w);
  EXPECT_FATAL(f.read_doubles("/g/v", {3, 2}),
               "DATASET /g/v OF " + odd.string() + ": (2,3) NOT (3,2)");
  EXPECT_FATAL(h5::File(dir.path() / "none.h5", w),
               "CANNOT OPEN HDF5 FILE " + (dir.path() / "none.h5").string() + ": NO SUCH FILE");
}

}  // namespace
