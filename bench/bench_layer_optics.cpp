// Layer optics of one wavelength on a run-sized column: 51 profile levels,
// 103 layers, the 36,074-point line-by-line grid. The band loop evaluates
// the gas depths at every point of a band window and the Rayleigh depths at
// every k point.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "scene/gas_layers.hpp"
#include "scene/rayleigh_layers.hpp"

namespace {

// A synthetic atmosphere with gas coefficients at every wavelength and level, shared by all
// benchmarks here. The vectors own the data; gas() and levels() hand out raw pointers into them,
// so their results are usable only while the Column lives.
struct Column {
  static constexpr int npgrid = 51;
  static constexpr int nwv = 36074;
  std::vector<double> z, p, t, n, co2, h2o, alt, wv;
  std::vector<double> coeff[7];
  Column() {
    for (int k = 0; k < npgrid; ++k) {
      // Levels run from the top, 120, down to 0, with quadratic spacing: the first step is 4.75
      // and the last only 0.048. The profile vectors all follow this order.
      const double zk = 120.0 * (1.0 - k / 50.0) * (1.0 - k / 50.0);
      z.push_back(zk);
      p.push_back(101325.0 * std::exp(-zk / 7.5));
      // Falls by 6.5 per unit of height from 288 to 216.5 at 11 and stays constant above.
      t.push_back(288.0 - 2.0 * std::min(zk, 11.0) * 3.25);
      // Ideal-gas number density p / (k T), about 2.55e25 at the ground. It reads the pressure and
      // temperature just appended, so it must follow those two lines.
      n.push_back(p.back() / (1.380649e-23 * t.back()));
      co2.push_back(410e-6);
      h2o.push_back(0.01 * std::exp(-zk / 2.0));
    }
    // 103 layers need 104 boundaries, also listed from the top down.
    for (int i = 0; i <= 103; ++i) alt.push_back(100.0 * (1.0 - i / 103.0));
    for (int j = 0; j < nwv; ++j) wv.push_back(300.0 + 2035.0 * j / (nwv - 1));
    for (auto& c : coeff) {
      // Each array has 36,074 x 51 = 1,839,774 values, so the seven take about 103 MB. The fill
      // keeps them between 0.5e-6 and 1.5e-6.
      c.resize(static_cast<std::size_t>(nwv) * npgrid);
      for (std::size_t i = 0; i < c.size(); ++i) c[i] = 1e-6 * (1.0 + 0.5 * std::sin(0.001 * static_cast<double>(i)));
    }
  }
  vrt::GasCoefficients gas() const {
    return {nwv, wv.data(), coeff[0].data(), coeff[1].data(), coeff[2].data(), coeff[3].data(),
            coeff[4].data(), coeff[5].data(), coeff[6].data()};
  }
  vrt::ProfileLevels levels() const {
    return {npgrid, z.data(), p.data(), t.data(), n.data(), co2.data(), h2o.data()};
  }
};

// Built on first use and then shared read-only, so the costly fill happens once and outside the
// timed loops.
const Column& column() {
  static const Column c;
  return c;
}

void BM_GasDepthsAtAPoint(benchmark::State& state) {
  const Column& c = column();
  const auto g = c.gas();
  std::vector<std::vector<double>> out(7, std::vector<double>(103));
  int j = 1;
  for (auto _ : state) {
    vrt::tau_tg_init_point(1, 103, j, c.alt.data(), Column::npgrid, c.z.data(), g, out[0].data(),
                           out[1].data(), out[2].data(), out[3].data(), out[4].data(), out[5].data(),
                           out[6].data());
    benchmark::DoNotOptimize(out[0].data());
    // The point index is 1-based: after 36,074 the remainder is 0 and it returns to 1. Stepping
    // through the grid avoids timing the same cached point again and again.
    j = j % Column::nwv + 1;
  }
}
BENCHMARK(BM_GasDepthsAtAPoint);

// The band loop's way: the readout at the layer boundaries prepared once
// for the column, then reused at every point.
void BM_GasDepthsAtAPointPreparedBoundaries(benchmark::State& state) {
  const Column& c = column();
  const auto g = c.gas();
  // The boundaries depend on the altitudes only, not on the wavelength, which is why one
  // preparation serves every j. It sits outside the timed loop, so its cost is not in the result.
  const vrt::LayerBoundaries bottoms =
      vrt::layer_boundaries(Column::npgrid, c.z.data(), 103, c.alt.data());
  std::vector<std::vector<double>> out(7, std::vector<double>(103));
  int j = 1;
  for (auto _ : state) {
    vrt::tau_tg_init_point(1, 103, j, c.alt.data(), Column::npgrid, c.z.data(), bottoms, g,
                           out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                           out[4].data(), out[5].data(), out[6].data());
    benchmark::DoNotOptimize(out[0].data());
    j = j % Column::nwv + 1;
  }
}
BENCHMARK(BM_GasDepthsAtAPointPreparedBoundaries);

void BM_GasDepthsAtAWavelength(benchmark::State& state) {
  const Column& c = column();
  const auto g = c.gas();
  std::vector<std::vector<double>> out(7, std::vector<double>(103));
  for (auto _ : state) {
    // Takes a wavelength instead of a point index. 1700 falls between two points of the grid,
    // whose step is about 0.056.
    vrt::tau_tg_init(1, 103, 1700.0, c.alt.data(), Column::npgrid, c.z.data(), g, out[0].data(),
                     out[1].data(), out[2].data(), out[3].data(), out[4].data(), out[5].data(),
                     out[6].data());
    benchmark::DoNotOptimize(out[0].data());
  }
}
BENCHMARK(BM_GasDepthsAtAWavelength);

// Needs the profile levels but not the gas arrays. Nothing changes between iterations, so each one
// repeats the same 103-layer calculation.
void BM_RayleighDepths(benchmark::State& state) {
  const Column& c = column();
  std::vector<double> tau(103), depol(103);
  for (auto _ : state) {
    vrt::taurcal(0.55, 103, c.alt.data(), c.levels(), false, tau.data(), depol.data());
    benchmark::DoNotOptimize(tau.data());
  }
}
BENCHMARK(BM_RayleighDepths);

}  // namespace

BENCHMARK_MAIN();
