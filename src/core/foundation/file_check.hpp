// What stands at a path that a reader is to open, with nothing there told
// apart from everything else that keeps the file from being read.
//
// A path with nothing behind it (ENOENT, also a link to nothing) is missing:
// each caller reports that in its own words. Any other failure to look the
// path up is named with the system's error text, never taken for a missing
// file: a folder on the path without search permission ("Permission
// denied"), a path through a regular file ("Not a directory"), a loop of
// links ("Too many levels of symbolic links"), a name too long. A directory
// where a file is wanted is "Is a directory", a file where a directory is
// wanted "Not a directory"; a path to something that is neither where a
// file is wanted is named for what it is ("a FIFO (named pipe), not a
// regular file", a socket, a character or block device).
//
// A reader opens its file once, with open_regular_file, and reads through
// that descriptor only; it never waits on what is not a regular file:
// opening a FIFO that no process writes to would block for ever, so the type
// is looked at before the open, and again on the open descriptor (a FIFO put
// in the file's place between the two opens at once under O_NONBLOCK and is
// refused then).
//
// A relative path is looked up in the working folder. Where that folder has
// been removed (the process still stands in it, but no name leads there),
// a relative path with nothing behind it is named for that ("a path
// relative to the working folder, which has been removed"), not taken for a
// missing file; an absolute path does not need the working folder at all.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vrt {

struct PathCheck {
  enum class Result {
    usable,    // the kind of object wanted stands there
    missing,   // nothing stands there
    unusable,  // something keeps it from being used; `error` says what
  };
  Result result = Result::missing;
  std::string error;

  bool usable() const { return result == Result::usable; }
  bool missing() const { return result == Result::missing; }
};

// The path as a regular file to read (links followed).
PathCheck check_regular_file(const std::filesystem::path& path);
// The path as a directory to look into (links followed).
PathCheck check_directory(const std::filesystem::path& path);

// The system's error text of an errno value ("Input/output error").
std::string system_error_text(int errno_value);

// What an object of this st_mode is, when it is not a regular file or a
// directory: "a FIFO (named pipe), not a regular file", ...
std::string not_regular_text(unsigned st_mode);

// Why a relative path cannot be looked up: the working folder has been
// removed, or cannot be named (the system's error text after it); empty
// for an absolute path and wherever the working folder is there.
std::string working_folder_problem(const std::filesystem::path& path);

// The working folder, as the folder of the files a run looks for there:
// its absolute path, or "." where it cannot be named (removed), so that a
// file looked for in it is refused by working_folder_problem's reason.
std::filesystem::path working_folder();

// A regular file opened for reading: the descriptor (blocking reads, closed
// on exec), or -1 with the reason in `check` (missing, or unusable with the
// system's error text or what the object is). The descriptor's owner closes
// it.
struct OpenedFile {
  int fd = -1;
  PathCheck check;
};
OpenedFile open_regular_file(const std::filesystem::path& path);

// The same, with between_check_and_open called after the path's type was
// looked at and before the path is opened: the place where a test gives the
// path to something else, as another process may at any time.
OpenedFile open_regular_file(const std::filesystem::path& path,
                             const std::function<void()>& between_check_and_open);

}  // namespace vrt
