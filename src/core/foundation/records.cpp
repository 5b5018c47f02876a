/*
 * Turns table values into integers; row codes take the same check, which names their row.
 */
#include "foundation/records.hpp"

#include <cmath>
#include <limits>

#include "foundation/fortran_format.hpp"

namespace vrt {

int checked_int(double value, const std::string& what) {
  const double t = std::trunc(value);
  // The truncated value is tested, so 2147483647.9 passes as 2147483647; casting beyond the range
  // would be undefined.
  if (!std::isfinite(value) || t < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    fatal_stop("INVALID INTEGER VALUE" + free_format(value) + " FOR " + what);
  return static_cast<int>(t);
}

int RecordTable::row_code(int row) const {
  return checked_int(values_(row, 1), "ROW CODE OF SOSI.DAT ROW " + std::to_string(row));
}

}  // namespace vrt
