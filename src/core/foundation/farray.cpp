#include "foundation/farray.hpp"

namespace vrt::detail {

void index_out_of_range(const std::string& name, int dim, long index, long lo, long hi) {
  fatal_stop("Index " + std::to_string(index) + " of dimension " + std::to_string(dim) +
             " of array '" + name + "' outside of bounds " + std::to_string(lo) + ":" +
             std::to_string(hi));
}

void not_allocated(const std::string& name) {
  fatal_stop("Array '" + name + "' is used but not allocated");
}

}  // namespace vrt::detail
