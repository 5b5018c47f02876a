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
#include <future>
#include <string>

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

}  // namespace
