// Band averaging at the mission's size: 36,074 line-by-line points, 345
// Gaussian bands, 4 detectors, 4 x 3 view directions, 102 layers, normal
// mode with an ocean (a cheap stand-in for the sea-water model).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "driver/band_averaging.hpp"

namespace {

// The input of one band-averaging call together with the storage behind it. `in` holds raw
// pointers into the other members, so a copy or move would leave it pointing at the old object's
// arrays. The benchmark therefore keeps one static instance and passes only `in`.
struct MissionSizedRun {
  std::vector<double> wv;
  std::vector<vrt::BandResponse> bands;
  vrt::FArray<double, 3> dirad{"diradfull"};
  vrt::FArray<double, 5> dstokes{"dstokesfull"};
  std::array<vrt::FArray<double, 2>, 7> gas;
  std::array<vrt::FArray<double, 2>, 4> layer;
  std::vector<double> band_wavelength;
  vrt::BandAveragingInput in;

  MissionSizedRun() {
    const int n = 36074, natm = 102;
    for (int i = 0; i < n; ++i) wv.push_back(300.0 + 2035.0 * i / (n - 1));
    for (int j = 0; j < 345; ++j) {
      vrt::BandResponse b;
      // Centres run from 340 to 2240. With the table reaching two widths either side, the
      // outermost bands need 330 to 2320, which stays inside the 300 to 2335 grid.
      b.centre = 340.0 + 1900.0 * j / 344.0;
      b.fwhm = j < 291 ? 5.0 : 40.0;
      for (int k = 0; k <= 200; ++k) {
        const double d = -2.0 * b.fwhm + 4.0 * b.fwhm * k / 200.0;
        b.dx.push_back(d);
        // The Gaussian is 0.5 at half a width from the centre and 2^-16, about 1.5e-5, at both
        // ends of the table.
        b.r.push_back(std::exp(-4.0 * std::log(2.0) * d * d / (b.fwhm * b.fwhm)));
      }
      bands.push_back(b);
    }
    dirad.allocate(4, n, 2);
    dstokes.allocate(4, n, 4, 3, 4);
    for (auto& g : gas) g.allocate(n, natm);
    for (int b = 0; b < 119; ++b) band_wavelength.push_back(340.0 + 5.0 * b);
    for (auto& t : layer) t.allocate(119, natm);
    for (int b = 1; b <= 119; ++b)
      for (int l = 1; l <= natm; ++l)
        for (auto& t : layer) t(b, l) = 0.01 * l / b;
    for (int i = 1; i <= n; ++i)
      for (int d = 1; d <= 4; ++d) dirad(d, i, 1) = 1.0 + 1e-4 * i;
    // Pointers are taken only after the vectors have their final size, because a later push_back
    // could move the storage.
    in.wv = wv.data();
    in.nwv = n;
    in.bands = &bands;
    in.reported.count = 345;
    in.ocean_case_select = 1;
    in.ndet = 4;
    in.natm = natm;
    in.n_mu_out = 4;
    in.n_phi_out = 3;
    in.diradfull = &dirad;
    in.dstokesfull = &dstokes;
    in.nb = 119;
    in.band_wavelength = band_wavelength.data();
    for (int t = 0; t < 4; ++t) in.layer_tables[static_cast<std::size_t>(t)] = &layer[static_cast<std::size_t>(t)];
    for (int t = 0; t < 7; ++t) in.gas_tables[static_cast<std::size_t>(t)] = &gas[static_cast<std::size_t>(t)];
    in.water.hydrosol = [](double wl) {
      vrt::HydrosolIops h;
      h.aw = wl, h.bp = 0.1, h.bp_ratio = 0.01;
      return h;
    };
  }
};

void BM_BandAveragingMissionSize(benchmark::State& state) {
  // Built once, before the timed loop, so filling the arrays is not part of the measured time.
  static MissionSizedRun run;
  for (auto _ : state) {
    vrt::BandAverages out = vrt::band_averaging(run.in);
    benchmark::DoNotOptimize(out.irradiance(1, 1, 1));
  }
}
BENCHMARK(BM_BandAveragingMissionSize)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
