#include "foundation/process_memory.hpp"

#include <malloc.h>

namespace vrt {

void keep_released_memory() {
  // 32 MB is the largest threshold the allocator takes; larger blocks stay
  // mappings of their own, given back when released.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

}  // namespace vrt
