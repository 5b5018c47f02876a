// The one reader of the text tables of the system.
//
// Values are read in free format: separated by blanks, tabs or commas, with
// 'd' or 'D' accepted as exponent letter. Each read starts on a new line. In
// the default layout a record takes as many lines as it needs (it may be
// continued on the next lines); in the one-line layout of the data tables a
// record stands on one line and a line with too few values is an error. The
// rest of a record's last line is skipped. Any failure -- a file that cannot
// be opened, a file that ends early, a short line of a one-line table, a
// token that is not a finite number (nan and inf are refused) -- stops the
// run with a message naming the file and the line.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vrt {

class TextTable {
 public:
  // How a record of n values is laid out in the file.
  enum class Records {
    across_lines,  // continued on the next lines until n values are read
    one_per_line,  // all n values on one line
  };

  explicit TextTable(const std::filesystem::path& path, Records layout = Records::across_lines);

  const std::filesystem::path& path() const { return path_; }
  // Number of the last line read (1-based; 0 before the first read).
  long line_number() const { return line_no_; }

  // Reads the next line whole; false at the end of the file.
  bool next_line(std::string& line);
  // Reads the next line whole; the end of the file stops the run.
  std::string read_line();
  // Skips n lines; the end of the file stops the run.
  void skip_lines(int n);

  // One free-format read of n reals (or integers) starting on a new line.
  std::vector<double> read_reals(int n);
  std::vector<long> read_integers(int n);
  double read_real() { return read_reals(1)[0]; }
  long read_integer() { return read_integers(1)[0]; }

  // True when only blank lines remain.
  bool at_end();

  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::vector<std::string> read_tokens(int n, bool numeric);

  std::filesystem::path path_;
  Records layout_;
  std::ifstream in_;
  long line_no_ = 0;
};

// Splits a line into free-format tokens (blanks, tabs and commas separate).
std::vector<std::string> split_free_format(const std::string& line);
// Parses one free-format real; false when the token is not a number or
// overflows the double range (a spelled-out nan or inf parses; the reads of
// TextTable refuse them).
bool parse_real(const std::string& token, double& value);

}  // namespace vrt
