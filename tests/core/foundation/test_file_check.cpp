// What stands at a path: nothing there is missing, anything else that keeps
// the path from use is named with the system's error text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <tuple>

#include "foundation/fatal.hpp"
#include "foundation/file_check.hpp"
#include "foundation/hdf5_read.hpp"
#include "foundation/text_table.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vrt::PathCheck;
using Result = PathCheck::Result;

TEST(FileCheck, MissingIsToldFromUnusable) {
  vrt::test::TempDir dir;
  const fs::path file = dir.write("table.txt", "1\n");
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
  fs::create_symlink(dir.path() / "loop_a", dir.path() / "loop_b");
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path long_name = dir.path() / std::string(300, 'n');

  struct Case {
    const char* label;
    fs::path path;
    Result as_file;
    std::string file_error;
    Result as_folder;
    std::string folder_error;
  };
  const std::string loop = "Too many levels of symbolic links";
  const Case cases[] = {
      {"a file", file, Result::usable, "", Result::unusable, "Not a directory"},
      {"a folder", folder, Result::unusable, "Is a directory", Result::usable, ""},
      {"nothing", dir.path() / "none", Result::missing, "", Result::missing, ""},
      {"a link to nothing", dir.path() / "dangling", Result::missing, "", Result::missing, ""},
      {"a path through a file", file / "x", Result::unusable, "Not a directory", Result::unusable,
       "Not a directory"},
      {"a loop of links", dir.path() / "loop_a", Result::unusable, loop, Result::unusable, loop},
      {"a pipe", fifo, Result::unusable, "a FIFO (named pipe), not a regular file",
       Result::unusable, "Not a directory"},
      {"a name too long", long_name, Result::unusable, "File name too long", Result::unusable,
       "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PathCheck f = vrt::check_regular_file(c.path);
    EXPECT_EQ(f.result, c.as_file);
    EXPECT_EQ(f.error, c.file_error);
    const PathCheck d = vrt::check_directory(c.path);
    EXPECT_EQ(d.result, c.as_folder);
    EXPECT_EQ(d.error, c.folder_error);
  }
}

TEST(FileCheck, AFolderWithoutSearchPermissionHidesItsFiles) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  vrt::test::TempDir dir;
  const fs::path file = dir.write("table.txt", "1\n");
  fs::permissions(dir.path(), fs::perms::owner_read);
  const PathCheck f = vrt::check_regular_file(file);
  const PathCheck d = vrt::check_directory(dir.path() / "sub");
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(f.result, Result::unusable);
  EXPECT_EQ(f.error, "Permission denied");
  EXPECT_EQ(d.result, Result::unusable);
  EXPECT_EQ(d.error, "Permission denied");
}

// A listening Unix socket bound at a path, closed (and its name removed
// with the folder) at the end.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (fd_ < 0 || p.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// What a call did within a deadline. A call that waits on the FIFO instead
// (an open for reading that no writer answers) is released by a writer
// that comes and goes, so that the test fails instead of hanging.
template <class Call>
std::string within_deadline(const fs::path& fifo, Call call) {
  auto done = std::async(std::launch::async, [&] {
    try {
      return call();
    } catch (const vrt::FatalStop& s) {
      return std::string(s.what());
    }
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on the FIFO " << fifo;
    // The waiting open returns once a writer has come; the writer gone,
    // every read ends at once.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    done.wait();
  }
  return done.get();
}

// A FIFO without a writer, a socket and a character device where a table
// should be: the readers of text tables and of HDF5 files never open them
// in a way that waits, and stop naming the file and what stands there.
TEST(FileCheck, WhatIsNotARegularFileIsNamedAndNeverWaitedOn) {
  vrt::test::TempDir dir;
  const fs::path fifo = dir.path() / "table.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket = dir.path() / "s.dat";
  const BoundSocket bound(socket);
  const fs::path device = dir.path() / "null.dat";
  fs::create_symlink("/dev/null", device);
  struct Case {
    fs::path path;
    std::string what;
  };
  std::vector<Case> cases = {{fifo, "a FIFO (named pipe), not a regular file"},
                             {device, "a character device, not a regular file"}};
  // A socket's path must fit sockaddr_un; the folder's is short enough
  // wherever the tests run.
  ASSERT_TRUE(bound.bound() || socket.string().size() >= sizeof(sockaddr_un::sun_path)) << socket;
  if (bound.bound()) cases.push_back({socket, "a socket, not a regular file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const PathCheck check = vrt::check_regular_file(c.path);
    EXPECT_EQ(check.result, Result::unusable);
    EXPECT_EQ(check.error, c.what);
    const std::string opened = within_deadline(fifo, [&] {
      const vrt::OpenedFile f = vrt::open_regular_file(c.path);
      if (f.fd >= 0) ::close(f.fd);
      return f.fd >= 0 ? std::string("opened") : f.check.error;
    });
    EXPECT_EQ(opened, c.what);
    const std::string text = within_deadline(fifo, [&] {
      vrt::TextTable t(c.path);
      t.read_line();
      return std::string("read a line");
    });
    EXPECT_EQ(text, "CANNOT OPEN FILE " + c.path.string() + ": " + c.what);
    const std::string h5 = within_deadline(fifo, [&] {
      vrt::h5::File f(c.path);
      return std::string("opened as HDF5");
    });
    EXPECT_EQ(h5, "CANNOT OPEN HDF5 FILE " + c.path.string() + ": " + c.what);
  }
  // A regular file opens with blocking reads.
  const fs::path file = dir.write("plain.txt", "1 2\n");
  const vrt::OpenedFile f = vrt::open_regular_file(file);
  ASSERT_GE(f.fd, 0);
  EXPECT_EQ(::fcntl(f.fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(f.fd);
}

// Puts a FIFO without a writer at the path of a file.
void replace_by_fifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// The path of a regular file given to something else after its type was
// looked at and before it is opened, as another process may do: a FIFO
// without a writer, a link to a character device, a folder. What was
// opened is checked, so the open is refused naming what stands there now,
// at once, and no descriptor is handed on; another regular file put there
// is opened (the file read is the one checked on the descriptor).
TEST(FileCheck, WhatThePathHoldsWhenOpenedIsChecked) {
  vrt::test::TempDir dir;
  const fs::path path = dir.path() / "table.dat";
  struct Case {
    const char* label;
    std::function<void()> replace;
    std::string what;  // empty: a regular file, opened
  };
  const Case cases[] = {
      {"a FIFO", [&] { replace_by_fifo(path); }, "a FIFO (named pipe), not a regular file"},
      {"a link to a device",
       [&] {
         fs::remove(path);
         fs::create_symlink("/dev/null", path);
       },
       "a character device, not a regular file"},
      {"a folder",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       "Is a directory"},
      {"another regular file",
       [&] { fs::rename(dir.write("other.dat", "another\n"), path); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path);
    dir.write("table.dat", "1 2\n");
    bool replaced = false;
    const auto [fd, result, error] = [&] {
      const vrt::OpenedFile f = vrt::open_regular_file(path, [&] {
        c.replace();
        replaced = true;
      });
      return std::tuple{f.fd, f.check.result, f.check.error};
    }();
    EXPECT_TRUE(replaced);
    if (c.what.empty()) {
      ASSERT_GE(fd, 0);
      char text[16] = {};
      EXPECT_EQ(::read(fd, text, sizeof text - 1), 8);
      EXPECT_STREQ(text, "another\n");
      ::close(fd);
      continue;
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(result, Result::unusable);
    EXPECT_EQ(error, c.what);
  }
}

// An HDF5 file of one scalar integer dataset /value.
void write_value_file(const fs::path& path, int value) {
  const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0) << path;
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t d = H5Dcreate2(f, "value", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(d, 0);
  ASSERT_GE(H5Dwrite(d, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value), 0);
  H5Dclose(d);
  H5Sclose(space);
  H5Fclose(f);
}

// The HDF5 library reads the file that was opened and checked, whatever
// stands at its path by the time the library opens it: the file moved
// elsewhere and another HDF5 file put in its place, it is read under its
// new name; where no name leads to it any more (another HDF5 file moved
// over it, a FIFO without a writer in its place, or nothing there), the
// open stops naming that, at once. Never is another file read or a FIFO
// waited on.
TEST(FileCheck, TheHdf5LibraryReadsTheFileThatWasOpened) {
  vrt::test::TempDir dir;
  const fs::path path = dir.path() / "table.h5";
  const fs::path moved = dir.path() / "moved.h5";
  const std::string replaced = "CANNOT OPEN HDF5 FILE " + path.string() +
                               ": the file was replaced while it was opened";
  struct Case {
    const char* label;
    std::function<void()> replace;
    std::string read;
  };
  const auto other_file_at = [&](const fs::path& p) {
    write_value_file(dir.path() / "other.h5", 7);
    fs::rename(dir.path() / "other.h5", p);
  };
  const Case cases[] = {
      {"moved, another HDF5 file in its place",
       [&] {
         fs::rename(path, moved);
         other_file_at(path);
       },
       "42"},
      {"another HDF5 file moved over it", [&] { other_file_at(path); }, replaced},
      {"a FIFO in its place", [&] { replace_by_fifo(path); }, replaced},
      {"removed", [&] { fs::remove(path); },
       "CANNOT OPEN HDF5 FILE " + path.string() + ": the file was removed while it was opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path);
    fs::remove_all(moved);
    write_value_file(path, 42);
    const vrt::OpenedFile opened = vrt::open_regular_file(path);
    ASSERT_GE(opened.fd, 0) << opened.check.error;
    c.replace();
    const std::string read = within_deadline(path, [&] {
      const vrt::h5::File f(path, opened.fd);
      return std::to_string(f.dataset("value").read_int());
    });
    EXPECT_EQ(read, c.read);
  }
}

// A relative path where the working folder has been removed (the process
// stands in a folder that no name leads to any more): named for that, not
// taken for a missing file, by the checks and the open alike; an absolute
// path does not need the working folder, and the working folder of a run
// is then "." (whose files are refused the same way).
TEST(FileCheck, ARelativePathNeedsTheWorkingFolder) {
  vrt::test::TempDir dir;
  const fs::path file = dir.write("table.txt", "1\n");
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  const fs::path before = fs::current_path();
  fs::current_path(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  std::error_code ec;
  (void)fs::current_path(ec);
  const bool removed = ec == std::errc::no_such_file_or_directory;
  const PathCheck relative_file = vrt::check_regular_file("table.txt");
  const PathCheck relative_folder = vrt::check_directory("aux");
  const vrt::OpenedFile relative_open = vrt::open_regular_file("table.txt");
  const PathCheck absolute = vrt::check_regular_file(file);
  const fs::path working = vrt::working_folder();
  const PathCheck in_working = vrt::check_regular_file(working / "auxiliary_directory");
  fs::current_path(before);
  ASSERT_TRUE(removed) << ec.message();

  const std::string why = "a path relative to the working folder, which has been removed";
  EXPECT_EQ(relative_file.result, Result::unusable);
  EXPECT_EQ(relative_file.error, why);
  EXPECT_EQ(relative_folder.result, Result::unusable);
  EXPECT_EQ(relative_folder.error, why);
  EXPECT_EQ(relative_open.fd, -1);
  EXPECT_EQ(relative_open.check.error, why);
  EXPECT_TRUE(absolute.usable());
  EXPECT_EQ(working, fs::path("."));
  EXPECT_EQ(in_working.error, why);
  // Back in a folder that exists, a relative path with nothing behind it is
  // missing, and the working folder has its absolute name.
  EXPECT_TRUE(vrt::check_regular_file("no_such_table.txt").missing());
  EXPECT_EQ(vrt::working_folder(), before);
}

}  // namespace
