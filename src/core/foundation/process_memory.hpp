// How the process keeps the memory its stores and solver runs give back.
#pragma once

namespace vrt {

// Sets the C allocator of the process to keep the memory given back to it
// for the next requests instead of returning it to the system: blocks up to
// 32 MB come from the heap, and its free top is not trimmed. A solver run
// creates its arrays, a table of the scene is released and another taken,
// and every request that memory already held by the process can serve then
// costs neither a system call nor the first-touch faults of fresh pages.
// Called once at the start of a program.
void keep_released_memory();

}  // namespace vrt
