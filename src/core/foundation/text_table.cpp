#include "foundation/text_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <new>
#include <system_error>

#include "foundation/fatal.hpp"
#include "foundation/file_check.hpp"

namespace vrt {

namespace {

bool is_separator(char ch) { return ch == ' ' || ch == '\t' || ch == ',' || ch == '\r'; }

// The free-format token of `line` that starts at or after `pos` (empty when
// none is left); `pos` moves past it.
std::string_view next_token(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && is_separator(line[pos])) ++pos;
  const std::size_t begin = pos;
  while (pos < line.size() && !is_separator(line[pos])) ++pos;
  return line.substr(begin, pos - begin);
}

// The decimal forms of a number, the same in the input file and in every
// table: an optional sign, digits with an optional decimal point (at least
// one digit in all: "1.5", "-.5", "1."), then optionally an exponent letter
// 'e', 'E', 'd' or 'D' (the Fortran double-precision letter) with an
// optional sign and at least one digit ("1.5E3", "1.5D-3"). Nothing else:
// no hexadecimal form, no spelled-out nan or infinity, no blanks. For a
// token of this form, `overflows` tells whether its magnitude lies above 1
// (a value beyond the double range is then too large, not too small).
struct DecimalForm {
  bool ok = false;
  bool overflows = false;
};

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

DecimalForm decimal_form(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  // Digits before the point, those after it up to the first one that is
  // not zero, and whether any digit is not zero.
  long long integer_digits = 0, leading_fraction_zeros = 0;
  bool any_digit = false, nonzero = false;
  while (i < n && is_digit(t[i])) {
    if (t[i] != '0') nonzero = true;
    if (nonzero) ++integer_digits;
    any_digit = true;
    ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(t[i])) {
      if (!nonzero && t[i] == '0') ++leading_fraction_zeros;
      if (t[i] != '0') nonzero = true;
      any_digit = true;
      ++i;
    }
  }
  if (!any_digit) return {};
  long long exponent = 0;
  if (i < n && (t[i] == 'e' || t[i] == 'E' || t[i] == 'd' || t[i] == 'D')) {
    ++i;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (!(i < n && is_digit(t[i]))) return {};
    for (; i < n && is_digit(t[i]); ++i)
      exponent = std::min(exponent * 10 + (t[i] - '0'), 1000000000LL);  // saturates
    if (negative) exponent = -exponent;
  }
  if (i != n) return {};
  const long long magnitude =
      integer_digits > 0 ? integer_digits + exponent : exponent - leading_fraction_zeros;
  return {true, nonzero && magnitude > 0};
}

// A token of the decimal form as std::from_chars reads it: the exponent
// letters 'd' and 'D' as 'e', a leading '+' dropped. Tokens of ordinary
// length are copied to a buffer on the stack, so that parsing a table
// allocates nothing per value; a longer one goes to the heap.
class NumberText {
 public:
  explicit NumberText(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    char* p = buffer_;
    if (token.size() > sizeof buffer_) {
      heap_.resize(token.size());
      p = heap_.data();
    }
    for (std::size_t i = 0; i < token.size(); ++i)
      p[i] = token[i] == 'd' || token[i] == 'D' ? 'e' : token[i];
    begin_ = p;
    end_ = p + token.size();
  }
  NumberText(const NumberText&) = delete;
  NumberText& operator=(const NumberText&) = delete;
  const char* begin() const { return begin_; }
  const char* end() const { return end_; }

 private:
  char buffer_[64];
  std::string heap_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

// A spelled-out nan or infinity as C would read it ("nan", "-Infinity",
// "NAN(123)"), in any case.
bool spelled_non_finite(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  std::string lower(t);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  return lower.size() > 5 && lower.compare(0, 4, "nan(") == 0 && lower.back() == ')';
}

// A token in quotes, for a message.
std::string quoted(std::string_view token) {
  std::string q;
  q.reserve(token.size() + 2);
  q += '\'';
  q += token;
  q += '\'';
  return q;
}

// How a refused token is named: a spelled-out nan or infinity, or a decimal
// number beyond the double range, is a number but not a finite one.
std::string number_kind(std::string_view token) {
  if (decimal_form(token).ok || spelled_non_finite(token)) return "finite number";
  return "number";
}

// The bytes of an open file, read with read(2) into a buffer of its own. A
// read that fails throws std::system_error with the read's errno, so that
// the table tells the failure from the end of the file (a file stream would
// end its input at either alike).
class FileSource : public std::streambuf {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buffer_[1 << 16];
};

// The file opened for reading. A missing file stops with the plain message;
// any other fault (no permission, a directory, a path through a file, a
// FIFO or a device, which are never waited on) with the system's error text
// or what the object is after it.
std::unique_ptr<std::streambuf> open_file(const std::filesystem::path& path) {
  const OpenedFile f = open_regular_file(path);
  if (f.check.missing()) fatal_stop("CANNOT OPEN FILE " + path.string());
  if (!f.check.usable()) fatal_stop("CANNOT OPEN FILE " + path.string() + ": " + f.check.error);
  return std::make_unique<FileSource>(f.fd);
}

}  // namespace

TextTable::TextTable(const std::filesystem::path& path, Records layout)
    : TextTable(path, open_file(path), layout) {}

TextTable::TextTable(const std::filesystem::path& name, std::unique_ptr<std::streambuf> source,
                     Records layout)
    : path_(name), layout_(layout), source_(std::move(source)), in_(source_.get()) {
  if (!source_) fatal_stop("TEXT TABLE " + path_.string() + ": NO SOURCE OF ITS LINES");
  // A source's failure reaches get_line as the exception the source threw.
  in_.exceptions(std::ios::badbit);
}

bool TextTable::get_line(std::string& line) {
  try {
    if (std::getline(in_, line)) return true;
  } catch (const std::system_error& e) {
    fail_read(e.code().message());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    fail_read(e.what());
  }
  return false;
}

void TextTable::fail_read(const std::string& error) const {
  fatal_stop("ERROR READING " + path_.string() + " AT LINE " + std::to_string(line_no_ + 1) +
             ": read failed: " + error);
}

bool TextTable::next_line(std::string& line) {
  if (has_lookahead_) {
    line.swap(lookahead_);
    has_lookahead_ = false;
  } else if (!get_line(line)) {
    return false;
  }
  ++line_no_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string TextTable::read_line() {
  std::string line;
  if (!next_line(line)) fail("unexpected end of file");
  return line;
}

void TextTable::skip_lines(int n) {
  for (int i = 0; i < n; ++i)
    if (!next_line(line_)) fail("unexpected end of file");
}

// The first line that is not blank is read ahead and kept for the next read
// (a seek back would make the stream read its buffer anew for every record).
bool TextTable::at_end() {
  while (true) {
    if (!has_lookahead_) {
      if (!get_line(lookahead_)) return true;
      has_lookahead_ = true;
    }
    if (lookahead_.find_first_not_of(" \t\r") != std::string::npos) return false;
    has_lookahead_ = false;
    ++line_no_;
  }
}

void TextTable::fail(const std::string& what) const {
  fatal_stop("ERROR READING " + path_.string() + " AT LINE " + std::to_string(line_no_) + ": " +
             what);
}

void TextTable::fail_at(long line, int column, const std::string& what) const {
  fatal_stop("ERROR READING " + path_.string() + " AT LINE " + std::to_string(line) +
             ", COLUMN " + std::to_string(column) + ": " + what);
}

void TextTable::fail_value(int i, const std::string& what) const {
  fail_at(value_line(i), value_column(i), what);
}

void TextTable::fail_column(int column, const std::string& what) const {
  fail_at(line_no_, column, what);
}

long TextTable::value_line(int i) const {
  if (i < 0 || i >= static_cast<int>(value_line_.size()))
    fatal_stop("TEXT TABLE " + path_.string() + ": NO VALUE " + std::to_string(i + 1) +
               " IN THE RECORD LAST READ");
  return value_line_[static_cast<std::size_t>(i)];
}

int TextTable::value_column(int i) const {
  value_line(i);  // the same range check
  return value_column_[static_cast<std::size_t>(i)];
}

double TextTable::finite_real(std::string_view token) const {
  double v = 0.0;
  if (!(parse_real(token, v) && std::isfinite(v)))
    fail(quoted(token) + " is not a " + number_kind(token));
  return v;
}

// One record of n values starting on a new line: each token is checked to
// be a finite number and handed to take(token, value) as it is met, and
// where it stands is kept. The tokens are views of the line in hand, parsed
// before the next line is read.
template <class Take>
void TextTable::read_record(int n, Take take) {
  value_line_.clear();
  value_column_.clear();
  int count = 0;
  while (count < n) {
    if (!next_line(line_))
      fail("unexpected end of file, " + std::to_string(n - count) + " of " + std::to_string(n) +
           " values missing");
    int column = 0;
    std::size_t pos = 0;
    for (std::string_view t = next_token(line_, pos); !t.empty() && count < n;
         t = next_token(line_, pos)) {
      take(t, finite_real(t));
      value_line_.push_back(line_no_);
      value_column_.push_back(++column);
      ++count;
    }
    if (layout_ == Records::one_per_line && count < n)
      fail("short line, " + std::to_string(count) + " of " + std::to_string(n) + " values");
  }
}

std::vector<double> TextTable::read_reals(int n) {
  std::vector<double> values;
  read_reals(n, values);
  return values;
}

void TextTable::read_reals(int n, std::vector<double>& values) {
  values.clear();
  values.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  read_record(n, [&](std::string_view, double v) { values.push_back(v); });
}

std::vector<long> TextTable::read_integers(int n) {
  std::vector<long> values;
  values.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  read_record(n, [&](std::string_view token, double) {
    const NumberText t(token);
    long v = 0;
    const auto r = std::from_chars(t.begin(), t.end(), v, 10);
    if (r.ec != std::errc() || r.ptr != t.end()) fail(quoted(token) + " is not an integer");
    values.push_back(v);
  });
  return values;
}

std::vector<std::string> split_free_format(std::string_view line) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  for (std::string_view t = next_token(line, pos); !t.empty(); t = next_token(line, pos))
    tokens.emplace_back(t);
  return tokens;
}

bool parse_real(std::string_view token, double& value) {
  const DecimalForm form = decimal_form(token);
  if (!form.ok) return false;
  const NumberText t(token);
  double v = 0.0;
  const auto r = std::from_chars(t.begin(), t.end(), v, std::chars_format::general);
  if (r.ptr != t.end()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is no number the tables can hold; too small is zero, with
    // its sign.
    if (form.overflows) return false;
    v = t.begin() != t.end() && *t.begin() == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

}  // namespace vrt
