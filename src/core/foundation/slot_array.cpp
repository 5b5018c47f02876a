/*
 * Ends the run when SlotArray's position lookup finds 0, its mark for an unstored slot.
 */
#include "foundation/slot_array.hpp"

namespace vrt::detail {

void slot_not_stored(const std::string& name, long slot) {
  fatal_stop("Slot " + std::to_string(slot) + " of array '" + name +
             "' is used but was not computed (no layer of its medium points to it)");
}

}  // namespace vrt::detail
