// Text files of the example data set: created whole (binary, truncated),
// and a failure to create or to write stops naming the file.
#pragma once

#include <filesystem>
#include <fstream>

#include "foundation/fatal.hpp"

namespace vrt::example_data {

inline std::ofstream open_text(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) fatal_stop("example data: cannot create " + file.string());
  return out;
}

inline void close_text(std::ofstream& out, const std::filesystem::path& file) {
  out.close();
  if (!out) fatal_stop("example data: cannot write " + file.string());
}

}  // namespace vrt::example_data
