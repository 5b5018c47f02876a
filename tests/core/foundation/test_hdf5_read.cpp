// The checked HDF5 reading layer on a small file: the faults the table
// readers' own tests do not reach (a group or a string where numbers are
// expected, a rank that differs with the same number of values, a path
// through a missing or non-group object, single values) and a wording whose
// placeholders also appear in the file name.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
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

// Every read checks what it reads: the stored class against the class read
// into, and every floating-point value for finiteness, naming the value's
// index in the dataset (zero-based, slowest first). A bad value sits at a
// non-first index so that the index is seen to be the value's own; a
// hyperslab names the index in the dataset, not in the selection.
TEST_F(Hdf5Read, StoredClassAndEveryValueReadAreChecked) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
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
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float fnan[6] = {1, 2, 3, 4, 5, nan};  // (1,2) of [2][3]
  put("/fnan", H5T_NATIVE_FLOAT, {2, 3}, fnan);
  const double dinf[4] = {1, 2, -std::numeric_limits<double>::infinity(), 4};
  put("/dinf", H5T_NATIVE_DOUBLE, {4}, dinf);
  const float scalar_inf = inf;
  put("/sinf", H5T_NATIVE_FLOAT, {}, &scalar_inf);
  const std::int32_t xsec[4] = {0, 1, 2, 3};
  put("/int32", H5T_STD_I32LE, {4}, xsec);
  const double count = 401.0;
  put("/count", H5T_IEEE_F64LE, {1}, &count);
  // [3][4][5] with a NaN at (2,1,3), inside a strided, blocked selection.
  std::vector<float> cube(60, 0.5f);
  cube[(2 * 4 + 1) * 5 + 3] = nan;
  put("/cube", H5T_NATIVE_FLOAT, {3, 4, 5}, cube.data());
  H5Fclose(f);

  const h5::File file(path);
  const std::string p = "HDF5 FILE " + path.string() + ", DATASET ";
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  };
  const Case cases[] = {
      {"NaN in a float table", [&] { file.read_floats("/fnan", {2, 3}); },
       p + "/fnan: HOLDS nan AT INDEX (1,2), NOT A FINITE NUMBER"},
      {"NaN read as doubles", [&] { file.read_doubles("/fnan", {2, 3}); },
       p + "/fnan: HOLDS nan AT INDEX (1,2), NOT A FINITE NUMBER"},
      {"infinity in doubles of any rank", [&] { file.dataset("/dinf").read_doubles_any_rank(4); },
       p + "/dinf: HOLDS -inf AT INDEX (2), NOT A FINITE NUMBER"},
      {"infinite single value", [&] { file.dataset("/sinf").read_float(); },
       p + "/sinf: HOLDS inf AT INDEX (), NOT A FINITE NUMBER"},
      {"integers read as floating point", [&] { file.read_doubles("/int32", {4}); },
       p + "/int32: IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED"},
      {"integers read as 4-byte floats", [&] { file.read_floats("/int32", {4}); },
       p + "/int32: IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED"},
      {"floating point read as an integer", [&] { file.dataset("/count").read_int(); },
       p + "/count: IS STORED AS 64-BIT FLOATING-POINT VALUES, INTEGERS EXPECTED"},
      {"integers in a hyperslab",
       [&] {
         float out[2] = {};
         file.dataset("/int32").read_float_hyperslab({1}, {}, {2}, {}, out, 2);
       },
       p + "/int32: IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED"},
      {"NaN in a hyperslab",
       [&] {
         // Planes 0 and 2, rows 1..2, columns 2..4: the NaN is value
         // (1, 0, 1) of the selection.
         std::vector<float> out(2 * 2 * 3);
         file.dataset("/cube").read_float_hyperslab({0, 1, 2}, {2, 1, 1}, {2, 1, 1}, {1, 2, 3},
                                                    out.data(), out.size());
       },
       p + "/cube: HOLDS nan AT INDEX (2,1,3), NOT A FINITE NUMBER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(c.read(), c.message);
  }
  // A selection that leaves the NaN out reads.
  std::vector<float> out(3 * 4 * 2);
  file.dataset("/cube").read_float_hyperslab({0, 0, 0}, {}, {3, 4, 2}, {}, out.data(), out.size());
  for (float v : out) EXPECT_EQ(v, 0.5f);
  // A reader's own rule names the value and its index in the same way.
  const h5::Dataset d = file.dataset("/g/v");
  EXPECT_FATAL(d.require_each(d.read_doubles({2, 3}), [](double x) { return x >= 0.0; }, "A NEGATIVE VALUE"),
               p + "/g/v: HOLDS -7 AT INDEX (1,2), A NEGATIVE VALUE");
  EXPECT_EQ(d.index_text(4), "(1,1)");
}

}  // namespace
