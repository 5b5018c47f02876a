// What stands at a path: nothing there is missing, anything else that keeps
// the path from use is named with the system's error text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/file_check.hpp"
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
      {"a pipe", fifo, Result::unusable, "not a regular file", Result::unusable, "Not a directory"},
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

}  // namespace
