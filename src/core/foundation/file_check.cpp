#include "foundation/file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string not_regular_text(unsigned st_mode) {
  const char* what = "neither a regular file nor a directory";
  if (S_ISDIR(st_mode)) return system_error_text(EISDIR);
  if (S_ISFIFO(st_mode)) what = "a FIFO (named pipe)";
  if (S_ISSOCK(st_mode)) what = "a socket";
  if (S_ISCHR(st_mode)) what = "a character device";
  if (S_ISBLK(st_mode)) what = "a block device";
  return std::string(what) + ", not a regular file";
}

PathCheck check_regular_file(const std::filesystem::path& path) {
  PathCheck check;
  std::filesystem::file_status status;
  if (!look_up(path, status, check)) return check;
  if (std::filesystem::is_regular_file(status)) return {PathCheck::Result::usable, {}};
  // The type again from the system, for its name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return {PathCheck::Result::missing, {}};
    return {PathCheck::Result::unusable, system_error_text(e)};
  }
  if (S_ISREG(st.st_mode)) return {PathCheck::Result::usable, {}};
  return {PathCheck::Result::unusable, not_regular_text(st.st_mode)};
}

OpenedFile open_regular_file(const std::filesystem::path& path) {
  OpenedFile f;
  // Looked at before it is opened: a FIFO is never opened.
  f.check = check_regular_file(path);
  if (!f.check.usable()) return f;
  const auto refuse = [&f](int fd, PathCheck check) {
    if (fd >= 0) ::close(fd);
    f.fd = -1;
    f.check = std::move(check);
    return f;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return refuse(-1, {PathCheck::Result::missing, {}});
    return refuse(-1, {PathCheck::Result::unusable, system_error_text(e)});
  }
  // What was opened: the path may have been given to something else since.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, {PathCheck::Result::unusable, system_error_text(errno)});
  if (!S_ISREG(st.st_mode))
    return refuse(fd, {PathCheck::Result::unusable, not_regular_text(st.st_mode)});
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refuse(fd, {PathCheck::Result::unusable, system_error_text(errno)});
  f.fd = fd;
  return f;
}

PathCheck check_directory(const std::filesystem::path& path) {
  PathCheck check;
  std::filesystem::file_status status;
  if (!look_up(path, status, check)) return check;
  if (std::filesystem::is_directory(status)) return {PathCheck::Result::usable, {}};
  return {PathCheck::Result::unusable, system_error_text(ENOTDIR)};
}

}  // namespace vrt
