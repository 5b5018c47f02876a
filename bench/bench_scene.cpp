// One complete solver call of the L = 11 aerosol problem (one layer of
// optical thickness 1, single-scattering albedo 0.973527, black ground,
// mu0 = 0.6) with the parameters that reproduce its published table within
// tolerance: 16 Gauss streams, sub-layers of at most 0.0025, 20 orders of
// scattering, Fourier orders 0..11; the mapped output at the seven report
// levels of the table, 16 view cosines and 3 azimuths.
//
// The scene is read from the shipped scene file, with its view cosines
// replaced. Every iteration is one solver call; the expansion-coefficient
// store, which a call releases, is rebuilt between iterations outside the
// timing.
#include <benchmark/benchmark.h>

#include <iostream>
#include <sstream>

#include "scene.hpp"

namespace {

void BM_SceneAerosolL11(benchmark::State& state) {
  vrt::scene::Scene scene = vrt::scene::read_scene(VRT_SCENE_FILE);
  scene.view_mu = {1.0, 0.9, 0.8, 0.7, 0.6, 0.4, 0.2, 0.1, -0.1, -0.2, -0.4, -0.6, -0.7, -0.8, -0.9, -1.0};
  scene.view_phi = {0.0, 90.0, 180.0};
  vrt::scene::SolverInputs in;
  vrt::scene::prepare(scene, in);
  // The solver's timing lines are not part of the report.
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    state.PauseTiming();
    in.install_store();
    sink.str("");
    state.ResumeTiming();
    vrt::vevoz(in.call);
    benchmark::DoNotOptimize(in.dstokes.data());
  }
  std::cout.rdbuf(out);
  state.counters["streams"] = scene.streams;
  state.counters["orders"] = in.call.ncol;
}

}  // namespace

BENCHMARK(BM_SceneAerosolL11)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
