// The text-table reader tells a read that fails from the end of the file,
// and a file that cannot be opened from one that does not exist. The reads
// are fed by a source that delivers its bytes in small pieces and then
// either ends or fails, as a disk does that returns EIO part-way through a
// table; no privilege or tracer is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/text_table.hpp"
#include "test_support.hpp"

namespace {

using vrt::TextTable;

// Delivers `text` a few bytes per read; after the last byte the next read
// either ends (fail_errno 0) or fails with that errno.
class ScriptedSource : public std::streambuf {
 public:
  ScriptedSource(std::string text, int fail_errno) : text_(std::move(text)), errno_(fail_errno) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pos_ == text_.size()) {
      if (errno_ != 0) throw std::system_error(errno_, std::generic_category());
      return traits_type::eof();
    }
    const std::size_t n = std::min<std::size_t>(3, text_.size() - pos_);
    char* begin = text_.data() + pos_;
    setg(begin, begin, begin + n);
    pos_ += n;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string text_;
  int errno_;
  std::size_t pos_ = 0;
};

std::unique_ptr<std::streambuf> source(const std::string& text, int fail_errno) {
  return std::make_unique<ScriptedSource>(text, fail_errno);
}

struct Case {
  const char* label;
  std::string text;  // what the source delivers before it ends or fails
  int fail_errno;    // 0: a clean end
  std::vector<std::string> lines;  // the whole lines read before the end or the stop
  std::string stop;                // the stop after them (empty: none)
};

const std::string kName = "/data/o3_table.dat";
std::string read_stop(int line, const std::string& error) {
  return "ERROR READING " + kName + " AT LINE " + std::to_string(line) + ": read failed: " + error;
}

const Case kCases[] = {
    {"clean end", "1 2\n3 4\n", 0, {"1 2", "3 4"}, ""},
    {"end in the middle of a line", "1 2\n3 4", 0, {"1 2", "3 4"}, ""},
    {"failure after two lines", "1 2\n3 4\n", EIO, {"1 2", "3 4"},
     read_stop(3, "Input/output error")},
    {"failure in the middle of a line", "1 2\n3 4\n5 ", EIO, {"1 2", "3 4"},
     read_stop(3, "Input/output error")},
    {"failure after blank lines", "1 2\n\n  \n", EIO, {"1 2", "", "  "},
     read_stop(4, "Input/output error")},
    {"failure on the first read", "", EIO, {}, read_stop(1, "Input/output error")},
    {"failure of another kind", "1 2\n", ESTALE, {"1 2"}, read_stop(2, "Stale file handle")},
};

// Each case read line by line and record by record: both see the same
// lines, and a failure stops both, at the line being read, with the
// source's own error text; it is never the end of the table.
TEST(TextTableReads, AFailedReadIsNotTheEndOfTheTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    {
      TextTable t(kName, source(c.text, c.fail_errno));
      std::vector<std::string> lines;
      std::string stop;
      try {
        for (std::string l; t.next_line(l);) lines.push_back(l);
      } catch (const vrt::FatalStop& s) {
        stop = s.what();
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(stop, c.stop);
    }
    {
      // Records of two values each, the end asked for before each; blank
      // lines are skipped.
      TextTable t(kName, source(c.text, c.fail_errno));
      std::vector<double> values;
      std::string stop;
      try {
        while (!t.at_end())
          for (double v : t.read_reals(2)) values.push_back(v);
      } catch (const vrt::FatalStop& s) {
        stop = s.what();
      }
      std::vector<double> want;
      for (const std::string& l : c.lines)
        for (const std::string& token : vrt::split_free_format(l)) want.push_back(std::stod(token));
      EXPECT_EQ(values, want);
      EXPECT_EQ(stop, c.stop);
    }
    if (!c.stop.empty()) {
      // The reads that ask for more than the table holds stop the same way.
      TextTable t(kName, source(c.text, c.fail_errno));
      const int n = static_cast<int>(c.lines.size());
      EXPECT_FATAL(t.skip_lines(n + 1), c.stop);
      TextTable u(kName, source(c.text, c.fail_errno));
      EXPECT_FATAL(u.read_reals(2 * n + 1), c.stop);
    }
  }
}

// A real file whose read(2) fails: the memory of this process read from
// address 0, which is never mapped, fails with EIO.
TEST(TextTableReads, AFailedSystemReadNamesItsError) {
  const std::filesystem::path mem = "/proc/self/mem";
  if (::access(mem.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << mem;
  TextTable t(mem);
  EXPECT_FATAL(t.read_line(), "ERROR READING " + mem.string() +
                                  " AT LINE 1: read failed: Input/output error");
}

// A file that does not exist keeps its plain message; one that exists but
// cannot be opened names the system's error text.
TEST(TextTableReads, AFileThatCannotBeOpenedIsToldFromAMissingOne) {
  vrt::test::TempDir dir;
  const auto file = dir.write("table.txt", "1 2\n");
  std::filesystem::create_directory(dir.path() / "folder");
  struct OpenCase {
    const char* label;
    std::filesystem::path path;
    std::string message;
  };
  const std::string open = "CANNOT OPEN FILE ";
  const OpenCase cases[] = {
      {"missing", dir.path() / "none.txt", open + (dir.path() / "none.txt").string()},
      {"a directory", dir.path() / "folder", open + (dir.path() / "folder").string() + ": Is a directory"},
      {"a path through a file", file / "x", open + (file / "x").string() + ": Not a directory"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FATAL(TextTable(c.path), c.message);
  }
}

TEST(TextTableReads, AFileWithoutReadPermissionNamesTheRefusal) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  vrt::test::TempDir dir;
  const auto file = dir.write("table.txt", "1 2\n");
  std::filesystem::permissions(file, std::filesystem::perms::none);
  EXPECT_FATAL(TextTable{file}, "CANNOT OPEN FILE " + file.string() + ": Permission denied");
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace
