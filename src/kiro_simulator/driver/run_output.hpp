// The end of a run: the band means of the line-by-line results and the
// result file.
#pragma once

#include "driver/band_averaging.hpp"
#include "driver/band_loop.hpp"
#include "driver/result_file.hpp"
#include "driver/startup.hpp"

namespace vrt::driver {

// The instrument bands' responses as the band averaging reads them.
std::vector<BandResponse> instrument_responses(const InstrumentBands& set);

// The band means of the run (the water optics of the top ocean layer from
// the sea-water model with the run's chlorophyll, 20 degrees C, 37 PSU).
BandAverages average_bands(const RunState& st, const BandLoopResults& res,
                           const std::vector<BandResponse>& bands);

// Stops when a reported band's Stokes vector at any level and direction is
// one that no light can have (a negative radiance, a degree of
// polarisation above 1; driver/stokes_check.hpp), naming the band, the
// level, the direction and the stream counts; bands without a mean (-999)
// are passed over.
void check_reported_fields(const RunState& st, const BandAverages& avg);

// Everything the result file records.
ResultFileContents result_contents(const RunState& st, const BandAverages& avg);

}  // namespace vrt::driver
