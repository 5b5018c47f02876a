/*
 * Backs the array type with the two stops its index checks call and with the zeroing of several
 * memory blocks in one loop over pieces.
 */
#include "foundation/farray.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"

namespace vrt::detail {

// Bounds are inclusive and dim counts from 1; an empty dimension with lower bound 1 is reported as
// 1:0.
void index_out_of_range(const std::string& name, int dim, long index, long lo, long hi) {
  fatal_stop("Index " + std::to_string(index) + " of dimension " + std::to_string(dim) +
             " of array '" + name + "' outside of bounds " + std::to_string(lo) + ":" +
             std::to_string(hi));
}

void not_allocated(const std::string& name) {
  fatal_stop("Array '" + name + "' is used but not allocated");
}

namespace {
// The bytes cleared by one item.
constexpr std::size_t clear_piece = std::size_t{1} << 20;
}  // namespace

void clear_blocks(const std::vector<ByteBlock>& blocks) {
  // Item k clears piece k of the blocks laid end to end.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // (block, offset)
  double work = 0.0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // A block of 2.5 MiB gives offsets 0, 1 and 2 MiB; an empty block gives no piece.
    for (std::size_t at = 0; at < blocks[b].n; at += clear_piece) pieces.emplace_back(b, at);
    work += work_estimate::clearing(static_cast<double>(blocks[b].n / sizeof(double)));
  }
  for_each_item(static_cast<long>(pieces.size()), true, work, [&](long k) {
    const auto [b, at] = pieces[static_cast<std::size_t>(k)];
    // The min keeps the last piece inside its block (0.5 MiB of those 2.5); pieces of a block
    // never overlap, so their order is free.
    std::memset(static_cast<char*>(blocks[b].p) + at, 0, std::min(clear_piece, blocks[b].n - at));
  });
}

}  // namespace vrt::detail
