// The one reader of the text tables of the system.
//
// Values are read in free format: separated by blanks, tabs or commas. A
// number has the decimal form of the input file: an optional sign, digits
// with an optional decimal point, an optional exponent with the letter 'e',
// 'E', 'd' or 'D' ("1.5", "-.5", "1.", "1.5E3", "1.5D-3"); nothing else
// (no hexadecimal form, no nan or infinity), read the same in every locale.
// A value too small for a double reads as zero. Each read starts on a new line. In
// the default layout a record takes as many lines as it needs (it may be
// continued on the next lines); in the one-line layout of the data tables a
// record stands on one line and a line with too few values is an error. The
// rest of a record's last line is skipped. Any failure -- a file that cannot
// be opened, a file that ends early, a short line of a one-line table, a
// token that is not a finite number (nan and inf are refused) -- stops the
// run with a message naming the file and the line.
//
// A read that fails is never taken for the end of the table: the stop names
// the file, the line being read and the system's error text ("Input/output
// error"). A file that cannot be opened is told from one that does not
// exist: a missing file stops with "CANNOT OPEN FILE <file>", any other
// fault with the system's text after it ("Permission denied", "Is a
// directory"). The table's bytes come through a std::streambuf, the file's
// own or one that a caller hands over; such a source reports a failed read
// by throwing std::system_error (its code names the error) and the end of
// its bytes by returning end-of-file.
//
// Readers that split a line themselves (a row of a fixed number of values)
// parse each token with finite_real, so that every value of every text table
// passes the same finiteness check. After a record is read, the line and the
// column (the value's position on its line) of each of its values are known,
// so that a reader checking what a value means (a sign, an order) names
// where the value stands.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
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
  // A table read from `source`, named `name` in the messages.
  TextTable(const std::filesystem::path& name, std::unique_ptr<std::streambuf> source,
            Records layout = Records::across_lines);
  TextTable(const TextTable&) = delete;
  TextTable& operator=(const TextTable&) = delete;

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
  // The same into `values` (resized to n), whose storage a reader of many
  // records keeps from record to record.
  void read_reals(int n, std::vector<double>& values);
  std::vector<long> read_integers(int n);
  double read_real() { return read_reals(1)[0]; }
  long read_integer() { return read_integers(1)[0]; }

  // True when only blank lines remain.
  bool at_end();

  // A token of the line last read as a finite number; anything else stops
  // naming the file and the line ("'x' is not a number", "'nan' is not a
  // finite number").
  double finite_real(std::string_view token) const;

  // Line (1-based) and column (1-based position on that line) of value i
  // (0-based) of the record last read by read_reals or read_integers.
  long value_line(int i) const;
  int value_column(int i) const;

  // Stops naming the file and the line.
  [[noreturn]] void fail(const std::string& what) const;
  // Stops naming the file, the line and the column of value i of the record
  // last read.
  [[noreturn]] void fail_value(int i, const std::string& what) const;
  // Stops naming the file, the line last read and a column of it.
  [[noreturn]] void fail_column(int column, const std::string& what) const;
  // Stops naming the file, a line read earlier and a column of it.
  [[noreturn]] void fail_at(long line, int column, const std::string& what) const;

 private:
  template <class Take>
  void read_record(int n, Take take);
  // One line from the source into `line`; false at the end of its bytes.
  // A failed read stops.
  bool get_line(std::string& line);
  [[noreturn]] void fail_read(const std::string& error) const;

  std::filesystem::path path_;
  Records layout_;
  std::unique_ptr<std::streambuf> source_;
  std::istream in_;
  long line_no_ = 0;
  // The line in hand, kept so that its storage serves every line read.
  std::string line_;
  // A line read ahead by at_end, handed out by the next read.
  std::string lookahead_;
  bool has_lookahead_ = false;
  // Where the values of the last record stand.
  std::vector<long> value_line_;
  std::vector<int> value_column_;
};

// Splits a line into free-format tokens (blanks, tabs and commas separate).
std::vector<std::string> split_free_format(std::string_view line);
// Parses one free-format real of the decimal form above; false for any
// other token and for a value beyond the double range.
bool parse_real(std::string_view token, double& value);

}  // namespace vrt
