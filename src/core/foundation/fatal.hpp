// Fatal stops, notices and the guarded entry point of every program.
//
// A fatal stop ends the run: the message is printed to standard output exactly
// as given and the process exits with status 1. It is raised as one exception
// type so that the stack unwinds (no partial result file stays open) and so
// that tests can assert on the message.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace vrt {

class FatalStop : public std::runtime_error {
 public:
  explicit FatalStop(const std::string& message) : std::runtime_error(message) {}
};

// Ends the run with the given message.
[[noreturn]] void fatal_stop(const std::string& message);

// A repairable condition: the line is printed to standard output and the run
// goes on.
void notice(const std::string& line);

// Runs body; a fatal stop prints its message to standard output and gives
// status 1, as does any other exception (its text printed after "STOPPED BY
// AN UNEXPECTED ERROR: "); normal completion gives the body's status.
int guarded_main(const std::function<int()>& body);

}  // namespace vrt
