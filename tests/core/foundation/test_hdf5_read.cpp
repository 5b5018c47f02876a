// The checked HDF5 reading layer on a small file: the faults the table
// readers' own tests do not reach (a group or a string where numbers are
// expected, a rank that differs with the same number of values, a path
// through a missing or non-group object, single values), a wording whose
// placeholders also appear in the file name, and the faults of reading told
// from absence: a file cut short, storage beyond the end of the file, a file
// that exists but cannot be opened.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

namespace {

namespace fs = std::filesystem;

// The offset of a dataset's contiguous raw data in its file.
haddr_t data_offset(hid_t file, const char* name) {
  const hid_t d = H5Dopen2(file, name, H5P_DEFAULT);
  const haddr_t at = H5Dget_offset(d);
  H5Dclose(d);
  return at;
}

// A file whose last bytes are gone. /small (three doubles), the groups /g
// and /late, the headers of /g/big, /g/tail and /g/chunked and the values
// of /g/big (written first) stand in the part kept; the values of /g/tail
// (500 doubles, too many for the block of small data that the library
// keeps near the start) begin 16 bytes before the cut, the chunks of
// /g/chunked (written next) and the records of the group /late/inner (made
// last) lie behind it. The superblock keeps the file's full length unless
// `claim_cut_length`, when it is set to the cut length, so that the library
// opens the file and meets the missing bytes only where it reads them -- as
// a read of those blocks that fails would.
struct CutFile {
  fs::path path;
  haddr_t big = 0, tail = 0;  // where the values of /g/big and /g/tail begin
  haddr_t cut = 0;            // the length kept
};

CutFile cut_file(const fs::path& path, bool claim_cut_length) {
  const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  auto make = [&](const char* name, hsize_t n, hid_t plist) {
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t d = H5Dcreate2(f, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, plist, H5P_DEFAULT);
    H5Sclose(space);
    return d;
  };
  auto write = [](hid_t d, const std::vector<double>& v) {
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Dclose(d);
  };
  H5Gclose(H5Gcreate2(f, "/g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Gclose(H5Gcreate2(f, "/late", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  write(make("/small", 3, H5P_DEFAULT), {1.0, 2.0, 3.0});
  const hid_t chunks = H5Pcreate(H5P_DATASET_CREATE);
  const hsize_t chunk = 100;
  H5Pset_chunk(chunks, 1, &chunk);
  const hid_t big = make("/g/big", 100000, H5P_DEFAULT);
  const hid_t tail = make("/g/tail", 500, H5P_DEFAULT);
  const hid_t chunked = make("/g/chunked", 1000, chunks);
  H5Pclose(chunks);
  write(big, std::vector<double>(100000, 0.5));
  write(tail, std::vector<double>(500, 2.0));
  write(chunked, std::vector<double>(1000, 0.75));
  H5Gclose(H5Gcreate2(f, "/late/inner", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  write(make("/late/inner/v", 10, H5P_DEFAULT), std::vector<double>(10, 0.25));
  CutFile c{path, data_offset(f, "/g/big"), data_offset(f, "/g/tail"), 0};
  c.cut = c.tail + 16;
  H5Fclose(f);
  EXPECT_GT(c.tail, c.big);
  fs::resize_file(path, c.cut);
  if (claim_cut_length) {
    // The end-of-file address of a version-0 superblock, 40 bytes in.
    std::FILE* out = std::fopen(path.c_str(), "r+b");
    unsigned char version = 0xff;
    std::fseek(out, 8, SEEK_SET);
    EXPECT_EQ(std::fread(&version, 1, 1, out), 1u);
    EXPECT_EQ(version, 0) << "the layout below is that of superblock version 0";
    const std::uint64_t eof = c.cut;  // little-endian, as the machine's
    std::fseek(out, 40, SEEK_SET);
    EXPECT_EQ(std::fwrite(&eof, 8, 1, out), 1u);
    std::fclose(out);
  }
  return c;
}

// What the file holds reads; what it does not hold is NOT FOUND; what it
// holds but cannot deliver -- a dataset's values, or the records of a group
// on the path -- is a read error. Contiguous values that run past the end
// are refused before the library reads them (it would hand a small dataset
// back unfilled); the other faults carry the library's own text.
TEST(Hdf5ReadFaults, StorageBeyondTheEndOfTheFileIsAReadError) {
  vrt::test::TempDir dir;
  const CutFile c = cut_file(dir.path() / "cut.h5", true);
  const h5::File f(c.path);
  EXPECT_EQ(f.read_doubles("/small", {3}), (std::vector<double>{1.0, 2.0, 3.0}));
  const std::string at = "HDF5 FILE " + c.path.string() + ", DATASET ";
  EXPECT_FATAL(f.read_doubles("/g/none", {1}), at + "/g/none: NOT FOUND");
  EXPECT_FATAL(f.read_doubles("/late/none", {1}), at + "/late/none: NOT FOUND");
  const auto beyond = [&](const char* name, haddr_t from, std::uint64_t bytes) {
    return at + name + ": READ ERROR: ITS VALUES (BYTES " + std::to_string(from) + " TO " +
           std::to_string(from + bytes) + ") LIE BEYOND THE END OF THE FILE (" +
           std::to_string(c.cut) + " BYTES)";
  };
  EXPECT_EQ(f.read_doubles("/g/big", {100000}), std::vector<double>(100000, 0.5));
  // Values that run past the end; the library alone would return the first
  // 16 bytes and leave the rest as it found it.
  EXPECT_FATAL(f.read_doubles("/g/tail", {500}), beyond("/g/tail", c.tail, 4000));
  std::vector<float> out(10);
  EXPECT_FATAL(f.dataset("/g/tail").read_float_hyperslab({0}, {}, {10}, {}, out.data(), out.size()),
               beyond("/g/tail", c.tail, 4000));

  struct Case {
    const char* what;
    std::function<void()> read;
    std::string start;  // the message up to the library's text
  };
  const Case cases[] = {
      {"chunks beyond the end", [&] { f.read_doubles("/g/chunked", {1000}); },
       at + "/g/chunked: READ ERROR: "},
      {"a group's records beyond the end", [&] { f.read_doubles("/late/inner/v", {10}); },
       at + "/late/inner/v: READ ERROR: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string m = vrt::test::fatal_message(k.read);
    EXPECT_EQ(m.substr(0, k.start.size()), k.start) << m;
    EXPECT_GT(m.size(), k.start.size()) << "no text of the library: " << m;
  }
}

// A missing file keeps "NO SUCH FILE" and a file without an HDF5 signature
// "NOT AN HDF5 FILE"; any other file that cannot be opened is named with the
// system's or the library's error text.
TEST(Hdf5ReadFaults, AFileThatCannotBeOpenedIsToldFromAMissingOne) {
  vrt::test::TempDir dir;
  const fs::path text = dir.write("plain.txt", "not an HDF5 file\n");
  const fs::path cut = cut_file(dir.path() / "cut.h5", false).path;
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
  fs::create_symlink(dir.path() / "loop_a", dir.path() / "loop_b");
  const auto open = [](const fs::path& p) { return "CANNOT OPEN HDF5 FILE " + p.string() + ": "; };
  struct Case {
    fs::path path;
    std::string message;  // exact, or the start when `start_only`
    bool start_only = false;
  };
  const Case cases[] = {
      {dir.path() / "none.h5", open(dir.path() / "none.h5") + "NO SUCH FILE"},
      {text, open(text) + "NOT AN HDF5 FILE"},
      {dir.path() / "folder", open(dir.path() / "folder") + "Is a directory"},
      {text / "x.h5", open(text / "x.h5") + "Not a directory"},
      {dir.path() / "loop_a", open(dir.path() / "loop_a") + "Too many levels of symbolic links"},
      // The library's own text: the file is shorter than its superblock says.
      {cut, open(cut) + "truncated file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string m = vrt::test::fatal_message([&] { h5::File f(c.path); });
    if (c.start_only) {
      EXPECT_EQ(m.substr(0, c.message.size()), c.message) << m;
    } else {
      EXPECT_EQ(m, c.message);
    }
  }
}

TEST(Hdf5ReadFaults, AFileWithoutReadPermissionNamesTheRefusal) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  vrt::test::TempDir dir;
  const fs::path p = cut_file(dir.path() / "cut.h5", true).path;
  fs::permissions(p, fs::perms::none);
  EXPECT_FATAL(h5::File{p}, "CANNOT OPEN HDF5 FILE " + p.string() + ": Permission denied");
  // A folder that may not be searched hides what it holds.
  fs::permissions(p, fs::perms::owner_all);
  fs::permissions(dir.path(), fs::perms::none);
  EXPECT_FATAL(h5::File{p}, "CANNOT OPEN HDF5 FILE " + p.string() + ": Permission denied");
  fs::permissions(dir.path(), fs::perms::owner_all);
}

}  // namespace
