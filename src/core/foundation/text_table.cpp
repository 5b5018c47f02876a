#include "foundation/text_table.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/fatal.hpp"

namespace vrt {

namespace {

// How a refused token is named: a spelled-out nan or infinity, or an
// overflowing value, is a number but not a finite one.
std::string number_kind(const std::string& token) {
  std::string t = token;
  for (char& ch : t)
    if (ch == 'd' || ch == 'D') ch = 'e';
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() && *end == '\0' && !std::isfinite(v)) return "finite number";
  return "number";
}

}  // namespace

TextTable::TextTable(const std::filesystem::path& path, Records layout)
    : path_(path), layout_(layout), in_(path) {
  if (!in_) fatal_stop("CANNOT OPEN FILE " + path_.string());
}

bool TextTable::next_line(std::string& line) {
  if (!std::getline(in_, line)) return false;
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
  for (int i = 0; i < n; ++i) read_line();
}

bool TextTable::at_end() {
  while (true) {
    const auto pos = in_.tellg();
    std::string line;
    if (!std::getline(in_, line)) return true;
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      in_.seekg(pos);
      return false;
    }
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

double TextTable::finite_real(const std::string& token) const {
  double v = 0.0;
  if (!(parse_real(token, v) && std::isfinite(v)))
    fail("'" + token + "' is not a " + number_kind(token));
  return v;
}

std::vector<std::string> TextTable::read_tokens(int n, bool numeric) {
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  value_line_.clear();
  value_column_.clear();
  while (static_cast<int>(tokens.size()) < n) {
    std::string line;
    if (!next_line(line))
      fail("unexpected end of file, " + std::to_string(n - static_cast<int>(tokens.size())) +
           " of " + std::to_string(n) + " values missing");
    int column = 0;
    for (auto& t : split_free_format(line)) {
      if (static_cast<int>(tokens.size()) == n) break;
      if (numeric) finite_real(t);
      tokens.push_back(std::move(t));
      value_line_.push_back(line_no_);
      value_column_.push_back(++column);
    }
    if (layout_ == Records::one_per_line && static_cast<int>(tokens.size()) < n)
      fail("short line, " + std::to_string(tokens.size()) + " of " + std::to_string(n) +
           " values");
  }
  return tokens;
}

std::vector<double> TextTable::read_reals(int n) {
  std::vector<double> values;
  for (const auto& t : read_tokens(n, true)) {
    double v = 0.0;
    parse_real(t, v);  // read_tokens refused every token that is not a finite number
    values.push_back(v);
  }
  return values;
}

std::vector<long> TextTable::read_integers(int n) {
  std::vector<long> values;
  for (const auto& t : read_tokens(n, true)) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (end == t.c_str() || *end != '\0' || errno == ERANGE) fail("'" + t + "' is not an integer");
    values.push_back(v);
  }
  return values;
}

std::vector<std::string> split_free_format(const std::string& line) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char ch : line) {
    if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r') {
      if (!cur.empty()) tokens.push_back(cur), cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  return tokens;
}

bool parse_real(const std::string& token, double& value) {
  std::string t = token;
  for (char& ch : t)
    if (ch == 'd' || ch == 'D') ch = 'e';
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  value = v;
  return true;
}

}  // namespace vrt
