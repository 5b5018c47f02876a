// One solver call over a wind-roughened sea (5 m/s): a conservative
// Rayleigh atmosphere of 10 layers over the sea surface, three water layers
// of Rayleigh-like scatterers (albedo 0.9) and a black floor; 32 streams in
// the air and 44 in the water, Fourier and expansion orders up to 2, 20
// orders of scattering on the mapped output path, 8 view cosines and 7
// azimuths at the top, just above and just below the surface. Every
// iteration is a whole call, scene set-up to release, and includes the
// build of the rough-sea stream matrices; the expansion-coefficient store,
// which a call releases, is rebuilt between iterations outside the timing.
//
// A second benchmark times the stream matrices of the sea surface alone
// (sub-grids and the four families) for the same streams and for more
// Fourier orders.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/fatal.hpp"
#include "foundation/gsf.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "state/rtutility.hpp"
#include "solver/vevoz.hpp"
#include "foundation/work_estimates.hpp"
#include "multiply_add_reference.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
constexpr double pi = std::numbers::pi;
constexpr int lmax = 2;
constexpr int nslot = 2;

// Rayleigh scattering without depolarisation in every slot: the phase
// matrix tabulated on 181 angles and its expansion in the store.
void build_store(pmt::CoefficientStore& store, vrt::PhaseMatrixTable& phase) {
  constexpr int nang = 181;
  phase.resize(nslot);
  const double beta[3] = {1.0, 0.0, 0.5}, alpha[3] = {0.0, 0.0, 3.0};
  const double delta[3] = {0.0, 1.5, 0.0}, gamma[3] = {0.0, 0.0, -std::sqrt(6.0) / 2.0};
  for (int s = 1; s <= nslot; ++s) {
    phase.nscatang(s) = nang;
    for (int k = 1; k <= nang; ++k) {
      const double theta = k - 1.0;
      const double c = std::cos(theta * pi / 180.0);
      const double p11 = 0.75 * (1.0 + c * c);
      const double row[7] = {theta, p11, 1.5 * c, 1.5 * c, 1.5 * c, -0.75 * (1.0 - c * c), 0.0};
      for (int e = 1; e <= 7; ++e) phase.phmx(s, k, e) = row[e - 1];
    }
  }
  store.phmx_coeff_allo(lmax, nslot, phase.nscatang.data());
  for (int s = 1; s <= nslot; ++s) {
    store.ftrunc(s) = 0.0;
    for (int l = 0; l <= lmax; ++l) {
      store.betal(s, l) = beta[l];
      store.alphal(s, l) = alpha[l];
      store.zetal(s, l) = 0.0;
      store.deltal(s, l) = delta[l];
      store.gammal(s, l) = gamma[l];
      store.epsilonl(s, l) = 0.0;
      store.fullbetal(s, l) = beta[l];
    }
    store.numordfullbetal(s) = lmax;
  }
  store.phmx_assign(phase);
}

vrt::RecordTable sea_column(double wind) {
  std::vector<std::array<double, 7>> rows;
  rows.push_back({-1000, 0, 0, 0, 0, 0, 0});
  const int nair = 10;
  for (int k = 1; k <= nair; ++k) {
    const double top = 10.0 * (nair - k + 1) / nair, bottom = 10.0 * (nair - k) / nair;
    const double tau = 0.1 * (std::exp(-bottom / 8.0) - std::exp(-top / 8.0));
    rows.push_back({1, tau, 1.0, 0.55, 15.0, 0.0, top});
  }
  rows.push_back({-1000, 0, 0, 0, 0, 0, 0});
  rows.push_back({-100, wind, 1.34, 0.0, 0.0, 0, 0});
  rows.push_back({-1000, 0, 0, 0, 0, 0, 0});
  for (double tau : {0.2, 0.5, 1.0}) rows.push_back({2, tau, 0.9, 0.55, 15.0, 0.0, 0.0});
  rows.push_back({-200, 0.0, 1.0, 1.5, 0.0, 15.0, 0.0});
  vrt::RecordTable t(static_cast<int>(rows.size()), 3);
  for (int r = 1; r <= static_cast<int>(rows.size()); ++r)
    for (int k = 1; k <= 7; ++k) t(r, k) = rows[static_cast<std::size_t>(r - 1)][k - 1];
  return t;
}

void BM_RoughSeaSolverCall(benchmark::State& state) {
  vrt::RecordTable table = sea_column(5.0);
  vrt::PhaseMatrixTable phase;
  std::vector<double> mu_out{-1.0, -0.8, -0.5, -0.2, 0.2, 0.5, 0.8, 1.0};
  std::vector<double> phi_out;
  for (int k = 0; k <= 6; ++k) phi_out.push_back(k * pi / 6.0);
  const int ndet = 3;
  std::vector<double> dirad(ndet * 2), dstokes(ndet * mu_out.size() * phi_out.size() * 4);

  vrt::SolverCall call;
  call.nrec = table.nrec();
  call.ndet = ndet;
  call.sosi = table.data();
  call.ncol = 20;
  call.nquada = 32;
  call.nquado = 44;
  call.deltataua = 0.05;
  call.deltatauo = 0.1;
  call.nummie = nslot;
  call.maxlord = lmax;
  call.maxmord = lmax;
  call.mu0 = -0.6;
  call.n_mu_out = static_cast<int>(mu_out.size());
  call.n_phi_out = static_cast<int>(phi_out.size());
  call.mu_out = mu_out.data();
  call.phi_out = phi_out.data();
  call.dirad = dirad.data();
  call.dstokes = dstokes.data();
  call.wcflg = 0;

  // The timing lines of the calls are not part of the report.
  pmt::CoefficientStore store;
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  try {
    for (auto _ : state) {
      state.PauseTiming();
      build_store(store, phase);
      call.nscatang = phase.nscatang.data();
      call.phmx = phase.phmx.data();
      call.coefficients = &store;
      sink.str("");
      state.ResumeTiming();
      vrt::vevoz(call);
      benchmark::DoNotOptimize(dstokes.data());
    }
  } catch (const vrt::FatalStop& stop) {
    std::cout.rdbuf(out);
    state.SkipWithError(stop.what());
    return;
  }
  std::cout.rdbuf(out);
  state.counters["reflected_flux_over_incident"] = dirad[static_cast<std::size_t>(ndet)] / (pi * 0.6);
  state.counters["rad_map"] = rtutility::rad_map;
}
BENCHMARK(BM_RoughSeaSolverCall)->Unit(benchmark::kMillisecond);

// Streams as the grid set-up lays them out: per medium the vertical stream
// down, the Gauss cosines down, the same up and the vertical stream up; in
// the water the refracted images of the air streams and Gauss streams
// inside the cone of total reflection.
void make_streams(int gauss_air, int extra) {
  namespace rt = rtutility;
  const int g = gauss_air / 2;
  rt::nquada = gauss_air + 2;
  rt::nqdad2 = rt::nquada / 2;
  std::vector<double> x(static_cast<std::size_t>(g)), w(static_cast<std::size_t>(g));
  vrt::gauss_legendre(0.0, 1.0, x.data(), w.data(), g);
  rt::xja.allocate(rt::nquada);
  rt::wta.allocate(rt::nquada);
  rt::xja(1) = -1.0;
  rt::xja(rt::nquada) = 1.0;
  for (int j = 1; j <= g; ++j) {
    rt::xja(1 + j) = -x[static_cast<std::size_t>(g - j)];
    rt::wta(1 + j) = w[static_cast<std::size_t>(g - j)];
    rt::xja(rt::nqdad2 + j) = x[static_cast<std::size_t>(j - 1)];
    rt::wta(rt::nqdad2 + j) = w[static_cast<std::size_t>(j - 1)];
  }
  const double n = rt::nwre;
  rt::nquaddif = extra;
  rt::nquado = rt::nquada + extra;
  rt::nqdod2 = rt::nquado / 2;
  rt::xjo.allocate(rt::nquado);
  rt::wto.allocate(rt::nquado);
  rt::xjo(1) = -1.0;
  rt::xjo(rt::nquado) = 1.0;
  for (int i = 1; i <= rt::nqdad2; ++i) {
    const double mu_o = std::sqrt(1.0 - (1.0 - rt::xja(i) * rt::xja(i)) / (n * n));
    rt::xjo(i) = -mu_o;
    rt::wto(i) = std::fabs(rt::xja(i) / mu_o) * rt::wta(i) / n / n;
  }
  const double mu_c = std::sqrt(1.0 - 1.0 / (n * n));
  std::vector<double> xc(static_cast<std::size_t>(extra / 2)), wc(static_cast<std::size_t>(extra / 2));
  vrt::gauss_legendre(-mu_c, 0.0, xc.data(), wc.data(), extra / 2);
  for (int q = 1; q <= extra / 2; ++q) {
    rt::xjo(rt::nqdad2 + q) = xc[static_cast<std::size_t>(q - 1)];
    rt::wto(rt::nqdad2 + q) = wc[static_cast<std::size_t>(q - 1)];
  }
  for (int i = rt::nqdod2 + 1; i <= rt::nquado - 1; ++i) {
    rt::xjo(i) = -rt::xjo(rt::nquado + 1 - i);
    rt::wto(i) = rt::wto(rt::nquado + 1 - i);
  }
}

// With the counters measured and estimate: the time of the matrices on
// the calling thread in multiply-adds of the reference kernel
// (multiply_add_reference.hpp), and what the work estimates of their
// regions (foundation/work_estimates.hpp) give them together, a lower
// bound: the reflections and transmissions of every pair of streams, one
// azimuth rule each at least (the two-facet road is off). Run on one
// thread (OMP_NUM_THREADS=1), measured must not fall below estimate.
void BM_RoughSeaStreamMatrices(benchmark::State& state) {
  namespace rt = rtutility;
  const int maxm = static_cast<int>(state.range(0));
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    rt::reset();
    const double n = 1.34, u = 5.0;
    rt::ocean = 1;
    rt::ocean_no_tran = 0;
    rt::flato = 0;
    rt::nwre = n;
    rt::nwim = 0.0;
    rt::nsqw = n * n;
    rt::nsqa = 1.0 / (n * n);
    rt::nrelre = 1.0 / n;
    rt::nrelim = 0.0;
    rt::wndspd = u;
    rt::sigmasq = 0.003 + 0.00512 * u;
    rt::shdwflg = 1;
    rt::scl = 0;
    rt::maxmord = rt::maxsord = maxm;
    make_streams(32, 12);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    vrt::xjatallo();
    vrt::xjotallo();
    vrt::calhkw();
    benchmark::DoNotOptimize(rt::fres_trana.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  namespace we = vrt::work_estimate;
  const double na = rt::nqdad2, no = rt::nqdod2;
  const int nodes = 50;  // half of the azimuth rule's nodes
  const double orders = maxm + 1.0;
  const double estimate = we::stream_pairs(na * na, nodes, orders) +    // reflection above
                          we::stream_columns(no, na, nodes, orders) +   // air into water
                          we::stream_columns(no, no, nodes, orders) +   // reflection below
                          we::stream_columns(na, no, nodes, orders);    // water into air
  rt::reset();
  const double per_call = seconds / static_cast<double>(state.iterations());
  state.counters["measured"] = per_call * 1e9 / vrt::bench::ns_per_multiply_add();
  state.counters["estimate"] = estimate;
}
BENCHMARK(BM_RoughSeaStreamMatrices)->Arg(2)->Arg(11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
