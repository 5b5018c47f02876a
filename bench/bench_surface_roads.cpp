// Costs of the optional rough-sea roads: the scaled Bessel functions, the
// two-facet kernel, and the stream-pair interface matrices built by the
// azimuthal quadrature or by the analytic azimuth expansion.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "surface/azimuth_expansion.hpp"
#include "foundation/bessel.hpp"
#include "surface/double_interaction.hpp"
#include "state/gsf_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "state/rtutility.hpp"
#include "state/stream_layout.hpp"

namespace {

namespace rt = rtutility;

void sea(double u) {
  const double n = 1.34;
  rt::sigmasq = 0.003 + 0.00512 * u;
  rt::nwre = n;
  rt::nwim = 0.0;
  rt::nsqw = n * n;
  rt::nrelre = 1.0 / n;
  rt::nrelim = 0.0;
  rt::ocean = 1;
  rt::flato = 0;
}

void streams(vrt::FArray<double, 1>& x, vrt::FArray<double, 1>& w, int& nq, int& half, int g) {
  nq = 2 * g + 2;
  half = nq / 2;
  vrt::vertical_gauss_streams(g, x, w);
}

void BM_Expbessi(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double x = static_cast<double>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(vrt::expbessi(n, x));
}
BENCHMARK(BM_Expbessi)->Args({0, 100})->Args({20, 100})->Args({20, 10000})->Args({200, 10000});

void BM_TwoFacetKernel(benchmark::State& state) {
  sea(7.0);
  vrt::Matrix44 k;
  for (auto _ : state) {
    vrt::btdm_ds_at_ocean(-0.3, 0.0, -0.6, 0.2, rt::nrelre, -0.0, k);
    benchmark::DoNotOptimize(k);
  }
  rt::reset();
}
BENCHMARK(BM_TwoFacetKernel)->Unit(benchmark::kMillisecond);

// The four families on 12 + 12 streams with 12 Fourier orders; the
// expansion with surface series of range(0) orders (0: the quadrature),
// read from their file as a solver run does.
void BM_StreamMatrices(benchmark::State& state) {
  const int lmax = static_cast<int>(state.range(0));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("bench_surface_coefficients_" + std::to_string(lmax) + ".txt");
  if (lmax > 0) {
    rt::reset();
    sea(7.0);
    vrt::surface_expansion_coefficients(lmax);
    vrt::write_surface_coefficients(file);
  }
  for (auto _ : state) {
    rt::reset();
    sea(7.0);
    streams(rt::xja, rt::wta, rt::nquada, rt::nqdad2, 12);
    streams(rt::xjo, rt::wto, rt::nquado, rt::nqdod2, 12);
    rt::maxmord = rt::maxsord = rt::maxkord = rt::maxlord = 12;
    rt::rad_map = 0;
    if (lmax > 0) {
      rt::osfrexp = 1;
      vrt::read_surface_coefficients(file);
      rt::maxsord = lmax;
      rt::maxkord = 12 + lmax;
    }
    vrt::xjatallo();
    vrt::xjotallo();
    vrt::getdml(0, nullptr, 0, nullptr);
    vrt::calhkw();
    benchmark::DoNotOptimize(rt::fres_trano.data());
  }
  rt::reset();
  if (lmax > 0) std::filesystem::remove(file);
}
BENCHMARK(BM_StreamMatrices)->Arg(0)->Arg(64)->Arg(320)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
