#include "foundation/parallel_items.hpp"

#include <omp.h>

#include <cstdlib>

namespace vrt {

void use_one_thread_unless_asked() {
  const char* asked = std::getenv("OMP_NUM_THREADS");
  if (asked == nullptr || *asked == '\0') omp_set_num_threads(1);
}

}  // namespace vrt
