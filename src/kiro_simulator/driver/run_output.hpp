// The end of a run: the band means of the line-by-line results and the
// result file.
#pragma once

#include "driver/band_averaging.hpp"
#include "driver/band_loop.hpp"
#include "driver/result_file.hpp"
#include "driver/startup.hpp"

namespace vrt::driver {

// The instrument bands' responses as the band averaging reads them.
std::vector<BandResponse> instrument_responses();

// The band means of the run (the water optics of the top ocean layer from
// the sea-water model with the run's chlorophyll, 20 degrees C, 37 PSU).
BandAverages average_bands(const RunState& st, const BandLoopResults& res,
                           const std::vector<BandResponse>& bands);

// Everything the result file records.
ResultFileContents result_contents(const RunState& st, const BandAverages& avg);

}  // namespace vrt::driver
