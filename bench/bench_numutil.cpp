// Inner-loop costs of the interpolation and quadrature helpers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "foundation/numutil.hpp"

namespace {

// The integers 1 to n as abscissas, rising or falling. Both directions hold the same values, so a
// query inside [1, n] is inside the table either way.
std::vector<double> grid(int n, bool descending) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = descending ? n - i : i + 1;
  return x;
}

void BM_FuncUvip3pQuadratic(benchmark::State& state) {
  const int n = 181;
  const bool descending = state.range(0) != 0;
  const auto x = grid(n, descending);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::cos(0.05 * x[i]);
  double at = 1.3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrt::func_uvip3p(n, x.data(), y.data(), at, 2));
    // Steps through 293 query points, from 1.3 to 179.42, before starting again. All lie within
    // the table's 1 to 181, so extrapolation is not timed, and successive calls land in different
    // places.
    at += 0.61;
    if (at > 180.0) at = 1.3;
  }
}
BENCHMARK(BM_FuncUvip3pQuadratic)->Arg(0)->Arg(1);

void BM_Uvip3pSortedPoints(benchmark::State& state) {
  const int nd = static_cast<int>(state.range(0));
  const auto x = grid(nd, false);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::sin(0.1 * x[i]);
  std::vector<double> xi(4096), yi(4096);
  // Midpoints of 4096 equal cells, so they ascend strictly inside (1, nd). With 40 nodes about 105
  // points share an interval; with 2000 nodes only about two do, so moving between intervals
  // weighs more.
  for (std::size_t i = 0; i < xi.size(); ++i) xi[i] = 1.0 + (nd - 1.0) * (i + 0.5) / 4096.0;
  for (auto _ : state) {
    vrt::uvip3p(3, nd, x.data(), y.data(), 4096, xi.data(), yi.data());
    benchmark::DoNotOptimize(yi.data());
  }
}
BENCHMARK(BM_Uvip3pSortedPoints)->Arg(40)->Arg(2000);

// Times one fixed interior point, in the cell 12 to 13 by 27 to 28 of a 30 x 40 table, so the
// lookup follows the same path each time.
void BM_Interpl2d(benchmark::State& state) {
  const int n1 = 30, n2 = 40;
  const auto g1 = grid(n1, false), g2 = grid(n2, false);
  std::vector<double> z(static_cast<std::size_t>(n1 * n2));
  for (std::size_t k = 0; k < z.size(); ++k) z[k] = std::sin(0.01 * static_cast<double>(k));
  for (auto _ : state)
    benchmark::DoNotOptimize(vrt::interpl2d(g1.data(), g2.data(), z.data(), n1, n2, 12.3, 27.9));
}
BENCHMARK(BM_Interpl2d);

// Recomputes all n nodes and weights on [-1, 1] in every iteration, overwriting the same two
// buffers, so allocation is not timed.
void BM_GaussLegendre(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x(static_cast<std::size_t>(n)), w(x.size());
  for (auto _ : state) {
    vrt::gauss_legendre(-1.0, 1.0, x.data(), w.data(), n);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_GaussLegendre)->Arg(16)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
