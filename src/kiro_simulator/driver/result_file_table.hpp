// The dataset table of the result file: one row per dataset, in the order the
// datasets are created, with the name, the value type, the shape (dimension 0
// first, the slowest in the file), the dimension scales attached to each
// dimension, the condition under which the dataset is written and the source
// that fills it from ResultFileContents in the file's element order.
#pragma once

#include <vector>

#include "driver/result_file.hpp"

namespace vrt::result_file_table {

enum class ValueType { Float32, Int32 };

// How a dataset takes part in the dimension-scale structure.
enum class ScaleRole {
  None,           // an ordinary dataset; its dimensions get the listed scales
  Coordinate,     // a coordinate scale: holds values, made a scale without a name
  DimensionOnly,  // a dimension without a coordinate variable: never written
};

// The symbolic extent of one dimension.
enum class Extent { NwvBand, NW, Two, Natm, NatmPlus1, Levels, Nex, NMu, NPhi, Four };

enum class Condition {
  Always,
  FineModeFraction,  // IAEROSOL > 10 or IAEROSOL = -1
  Fluorescence,      // chlorophyll or CDOM fluorescence on
  OceanDetector,     // ocean_case_select >= 0: the level just below the sea surface exists
};

// Counts of a run, taken from the contents.
struct Sizes {
  long nwv_band, nw, j0, natm, n_mu, n_phi, nex, ndet;
  long extent(Extent e) const;
};

// The values of one dataset in the file's element order (the last dimension
// fastest): real values for Float32 rows, integers for Int32 rows.
struct Values {
  std::vector<double> real;
  std::vector<int> integer;
};

using Fill = void (*)(const ResultFileContents&, const Sizes&, Values&);

struct Descriptor {
  const char* name;
  ValueType type;
  ScaleRole role;
  std::vector<Extent> shape;        // empty: a scalar
  std::vector<const char*> scales;  // per dimension; nullptr: nothing attached
  Condition condition;
  Fill fill;                        // nullptr for dimension-only scales
};

// The number of ocean levels of the inelastic profiles.
inline constexpr long kOceanLevels = 101;

// The name that marks a dimension-only scale for netCDF-4 readers.
inline constexpr const char* kDimensionOnlyMarker =
    "This is a netCDF dimension but not a netCDF variable.";

// The rows, in creation order.
const std::vector<Descriptor>& datasets();

// Whether a row's condition holds for a run.
bool written(Condition condition, const ResultFileContents& contents);

}  // namespace vrt::result_file_table
