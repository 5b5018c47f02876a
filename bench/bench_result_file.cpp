// Cost of writing one result file: the look-up-table-grade ocean scene of the
// full band set (345 bands, 102 layers, 16 x 13 views, 4 detectors, 40
// excitation wavelengths), written, flushed to disk and linked, per iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "driver/result_file.hpp"

namespace {

// Every array length below has to agree with the counts set here; nb and the literals 102, 103,
// 101 and 40 repeat them by hand, so a changed count must be changed there too.
vrt::ResultFileContents lut_scene(int n_mu, int n_phi) {
  vrt::ResultFileContents c;
  c.nwv_band = 345;
  c.j0 = 1;
  c.nw = 345;
  c.natm = 102;
  c.n_mu_out = n_mu;
  c.n_phi_out = n_phi;
  c.ndet = 4;
  c.nex = 40;
  c.iaerosol = -1;
  c.ocean_case_select = 1;
  c.ocean_fchla_flag = 1;
  c.pressure_surface = 101325.0;
  const std::size_t nb = 345;
  // A ramp in steps of 0.001 from base: fill(nb, 340.0) runs from 340.0 to 340.344.
  auto fill = [](std::size_t n, double base) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = base + 1e-3 * static_cast<double>(i);
    return v;
  };
  c.wv_band = fill(nb, 340.0);
  c.mu_out = fill(static_cast<std::size_t>(n_mu), 0.05);
  c.phi_out = fill(static_cast<std::size_t>(n_phi), 0.0);
  // One value more than the 102 layers of natm.
  c.alt_lyra = fill(103, 0.0);
  c.aer_type_layer.assign(102, 1);
  for (auto* v : {&c.mrf, &c.mif, &c.mrc, &c.mic}) *v = fill(2 * nb, 1.4);
  for (auto* v : {&c.mrd, &c.mid, &c.fiso, &c.fgeo, &c.fvol, &c.bpol, &c.tau_gas_total, &c.tau_h2o,
                  &c.tau_co2, &c.tau_ch4, &c.tau_o2, &c.tau_o3, &c.tau_no2, &c.aw, &c.bw,
                  &c.rindx_water, &c.aptc, &c.bptc, &c.bbptc, &c.bbptcfrac, &c.bstc, &c.bbstc,
                  &c.bbstcfrac, &c.astc, &c.acdm})
    *v = fill(nb, 0.1);
  for (auto* v : {&c.tau_aerosol_extinction, &c.tau_aerosol_scattering, &c.tau_rayleigh_extinction,
                  &c.rayleigh_depolarization_ratio})
    *v = fill(nb * 102, 0.01);
  c.band_irradiance = fill(4 * nb * 2, 1.0);
  // The only array that grows with the product of the views: at 16 x 13 it holds 4 * 345 * 208 * 4
  // = 1148160 doubles, about 9.2 MB, at 4 x 3 only 66240.
  c.band_stokes = fill(4 * nb * static_cast<std::size_t>(n_mu * n_phi) * 4, 0.2);
  for (auto* v : {&c.water_depth, &c.ipar_scalar, &c.quantum_yield_chla_profile,
                  &c.chla_vertical_profile})
    *v = fill(101, 0.0);
  c.lambdaexflrsc = fill(40, 300.0);
  c.diirad_scalar_agd = fill(40 * 101, 1.0);
  return c;
}

void BM_WriteResultFile(benchmark::State& state) {
  // Built once ahead of the loop, so filling the arrays is not timed.
  const auto c = lut_scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The process id keeps benchmark processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vrt_bench_result_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "lut.h5";
  for (auto _ : state) {
    vrt::write_result_file(path, c);
    state.PauseTiming();
    // Removed with the clock stopped, so each iteration writes to a path where no file exists.
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteResultFile)->Args({4, 3})->Args({16, 13})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
