// One angular set-up of a solver run: the generalized spherical functions at
// the streams, output cosines and the sun (getdml, getsdml), the component
// arrays (allocate_phase_components) and the phase-matrix Fourier components
// (getpm, getspm).
//
// Arguments: streams per hemisphere (Na = 2 n + 2 with the vertical
// streams), slots, maxlord = maxmord, output cosines. The atmosphere-only
// column with mapping on: pma (Na^2 P (M+1) x 128 bytes) dominates time and
// memory; run one configuration per process to measure its peak memory, e.g.
//   /usr/bin/time -v bench_phase_components --benchmark_filter='/30/100/100/16'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "state/gsf_tables.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Gauss-Legendre nodes on (0, 1), ascending.
std::vector<double> gauss_half(int n) {
  std::vector<double> x(n);
  for (int i = 1; i <= n; ++i) {
    double z = std::cos(M_PI * (i - 0.25) / (n + 0.5));
    for (int it = 0; it < 100; ++it) {
      double p1 = 1.0, p2 = 0.0;
      for (int j = 1; j <= n; ++j) {
        const double p3 = p2;
        p2 = p1;
        p1 = ((2.0 * j - 1.0) * z * p2 - (j - 1.0) * p3) / j;
      }
      const double dp = n * (z * p1 - p2) / (z * z - 1.0);
      const double dz = p1 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-15) break;
    }
    x[n - i] = (1.0 + z) / 2.0;
  }
  return x;
}

// Streams from straight down to straight up, mirrored exactly.
void set_streams(int n) {
  const std::vector<double> g = gauss_half(n);
  const int na = 2 * n + 2;
  rtutility::xja.allocate(vrt::Dim(1, na));
  rtutility::xja(1) = -1.0;
  for (int i = 0; i < n; ++i) rtutility::xja(2 + i) = -g[n - 1 - i];
  for (int i = 1; i <= na / 2; ++i) rtutility::xja(na + 1 - i) = -rtutility::xja(i);
  rtutility::nquada = na;
  rtutility::nqdad2 = na / 2;
}

// Slots with all six series up to order L: a forward-peaked aerosol-like set
// (asymmetry g between 0.6 and 0.8) for most slots, Rayleigh for a few.
void set_store(phase_matrix_truncation::CoefficientStore& cs, int nslot, int l_max) {
  std::vector<int> nang(nslot, 1);
  cs.phmx_coeff_allo(l_max, nslot, nang.data());
  for (int k = 1; k <= nslot; ++k) {
    if (k % 10 == 1) {
      cs.betal(k, 0) = 1.0;
      cs.betal(k, 2) = 0.4785575;
      cs.alphal(k, 2) = 2.8713629;
      cs.deltal(k, 1) = 1.392801;
      cs.gammal(k, 2) = -1.1722288;
      continue;
    }
    const double g = 0.6 + 0.2 * (k % 7) / 6.0;
    double gl = 1.0;
    for (int l = 0; l <= l_max; ++l) {
      const double b = (2 * l + 1) * gl;
      cs.betal(k, l) = b;
      cs.deltal(k, l) = 0.9 * b;
      if (l >= 2) {
        cs.alphal(k, l) = 1.1 * b;
        cs.zetal(k, l) = 0.95 * b;
        cs.gammal(k, l) = -0.1 * b;
        cs.epsilonl(k, l) = 0.05 * b;
      }
      gl *= g;
    }
  }
}

void BM_AngularSetup(benchmark::State& state) {
  const int n_hemi = static_cast<int>(state.range(0));
  const int nslot = static_cast<int>(state.range(1));
  const int order = static_cast<int>(state.range(2));
  const int xa = static_cast<int>(state.range(3));
  std::vector<double> mu_out(xa);
  for (int k = 0; k < xa; ++k) mu_out[k] = -0.98 + 1.96 * k / (xa - 1);
  // Every slot a layer's: the components of all of them are computed.
  std::vector<int> every_slot;
  for (int k = 1; k <= nslot; ++k) every_slot.push_back(k);
  phase_matrix_truncation::CoefficientStore store;

  for (auto _ : state) {
    state.PauseTiming();
    rtutility::reset();
    store = phase_matrix_truncation::CoefficientStore{};
    set_streams(n_hemi);
    set_store(store, nslot, order);
    rtutility::maxlord = rtutility::maxmord = rtutility::maxsord = order;
    rtutility::rad_map = 1;
    rtutility::ocean = 0;
    rtutility::flato = 0;
    state.ResumeTiming();

    const auto t0 = Clock::now();
    vrt::getdml(xa, mu_out.data(), 0, nullptr);
    const auto t1 = Clock::now();
    vrt::allocate_phase_components(store, xa, 0, every_slot, every_slot);
    const auto t2 = Clock::now();
    vrt::getpm(store, xa, mu_out.data(), 0, nullptr);
    const auto t3 = Clock::now();
    vrt::getsdml(-0.6);
    vrt::getspm(store);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(&rtutility::pma(1, 1, 1, 0));
    benchmark::ClobberMemory();
    // Seconds of each step of the last iteration: the tables, the creation
    // (first touch) of the component arrays, getpm, and the sun's tables
    // and components.
    state.counters["s_getdml"] = seconds(t0, t1);
    state.counters["s_alloc"] = seconds(t1, t2);
    state.counters["s_getpm"] = seconds(t2, t3);
    state.counters["s_sun"] = seconds(t3, t4);
  }
  const double na = 2.0 * n_hemi + 2.0;
  const double elements = (na * na + xa * na + na) * nslot * (order + 1.0);
  state.counters["nquada"] = na;
  state.counters["components"] = elements;
  state.counters["GB"] = elements * sizeof(vrt::Matrix44) / 1e9;
  rtutility::reset();
}

}  // namespace

// Small, medium and the two full sizes (30 and 40 streams per hemisphere,
// 100 slots, 100 orders, 16 output cosines).
BENCHMARK(BM_AngularSetup)
    ->Args({10, 20, 40, 16})
    ->Args({20, 50, 60, 16})
    ->Args({30, 100, 100, 16})
    ->Args({40, 100, 100, 16})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
