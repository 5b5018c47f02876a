#include "foundation/file_check.hpp"

#include <cerrno>
#include <system_error>

namespace vrt {

namespace {

// The status of the path, links followed; a lookup that fails for another
// reason than absence gives its error text in `error`.
bool look_up(const std::filesystem::path& path, std::filesystem::file_status& status,
             PathCheck& check) {
  std::error_code ec;
  status = std::filesystem::status(path, ec);
  if (!ec) return true;
  if (ec == std::errc::no_such_file_or_directory) {
    check = {PathCheck::Result::missing, {}};
  } else {
    check = {PathCheck::Result::unusable, ec.message()};
  }
  return false;
}

}  // namespace

std::string system_error_text(int errno_value) {
  return std::generic_category().message(errno_value);
}

PathCheck check_regular_file(const std::filesystem::path& path) {
  PathCheck check;
  std::filesystem::file_status status;
  if (!look_up(path, status, check)) return check;
  if (std::filesystem::is_regular_file(status)) return {PathCheck::Result::usable, {}};
  if (std::filesystem::is_directory(status))
    return {PathCheck::Result::unusable, system_error_text(EISDIR)};
  return {PathCheck::Result::unusable, "not a regular file"};
}

PathCheck check_directory(const std::filesystem::path& path) {
  PathCheck check;
  std::filesystem::file_status status;
  if (!look_up(path, status, check)) return check;
  if (std::filesystem::is_directory(status)) return {PathCheck::Result::usable, {}};
  return {PathCheck::Result::unusable, system_error_text(ENOTDIR)};
}

}  // namespace vrt
