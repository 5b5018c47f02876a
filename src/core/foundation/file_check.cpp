#include "foundation/file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vrt {

namespace {

// Nothing behind the path: missing, unless the path is relative and the
// working folder it is relative to has been removed.
PathCheck nothing_at(const std::filesystem::path& path) {
  const std::string why = working_folder_problem(path);
  if (!why.empty()) return {PathCheck::Result::unusable, why};
  return {PathCheck::Result::missing, {}};
}

// The status of the path, links followed; a lookup that fails for another
// reason than absence gives its error text in `error`.
bool look_up(const std::filesystem::path& path, std::filesystem::file_status& status,
             PathCheck& check) {
  std::error_code ec;
  status = std::filesystem::status(path, ec);
  if (!ec) return true;
  if (ec == std::errc::no_such_file_or_directory) {
    check = nothing_at(path);
  } else {
    check = {PathCheck::Result::unusable, ec.message()};
  }
  return false;
}

}  // namespace

std::string working_folder_problem(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return {};
  std::error_code ec;
  (void)std::filesystem::current_path(ec);
  // The system names no folder that has been removed (ENOENT); any other
  // failure to name it leaves the lookups in it as they were.
  if (ec == std::errc::no_such_file_or_directory)
    return "a path relative to the working folder, which has been removed";
  return {};
}

std::filesystem::path working_folder() {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return ".";
  return here;
}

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
    if (e == ENOENT) return nothing_at(path);
    return {PathCheck::Result::unusable, system_error_text(e)};
  }
  if (S_ISREG(st.st_mode)) return {PathCheck::Result::usable, {}};
  return {PathCheck::Result::unusable, not_regular_text(st.st_mode)};
}

OpenedFile open_regular_file(const std::filesystem::path& path) {
  return open_regular_file(path, {});
}

OpenedFile open_regular_file(const std::filesystem::path& path,
                             const std::function<void()>& between_check_and_open) {
  OpenedFile f;
  // Looked at before it is opened: a FIFO or a device is never opened.
  f.check = check_regular_file(path);
  if (!f.check.usable()) return f;
  if (between_check_and_open) between_check_and_open();
  const auto refuse = [&f](int fd, PathCheck check) {
    if (fd >= 0) ::close(fd);
    f.fd = -1;
    f.check = std::move(check);
    return f;
  };
  // Without waiting (a FIFO put in its place meanwhile opens at once) and
  // without taking a terminal put there as the process's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return refuse(-1, nothing_at(path));
    // A socket put in the file's place refuses the open (ENXIO): named for
    // what it is.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
      return refuse(-1, {PathCheck::Result::unusable, not_regular_text(now.st_mode)});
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
