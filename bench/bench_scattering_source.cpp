// The inner sum of the source function (scattering_source_kernel.hpp) on
// one layer's blocks, at the stream counts of the examples' atmosphere (14)
// and water (18), for the two, three and four levels of a pass and for
// blocks that couple V with the other components or not: the build's form
// (eight lanes where the processor has them) beside the four-lane form.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "solver/scattering_source_kernel.hpp"

namespace {

struct Layer {
  int ns;
  std::vector<vrt::Matrix44> p;
  std::vector<double> w;
  std::vector<std::vector<vrt::Array4>> field, out;
  const vrt::Array4* fp[vrt::scattering_source_levels];
  vrt::Array4* op[vrt::scattering_source_levels];

  Layer(int n, bool v_apart) : ns(n), p(static_cast<std::size_t>(n) * n), w(n) {
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (vrt::Matrix44& m : p) {
      for (double& v : m.a) v = u(rng);
      if (v_apart)
        for (int e : {3, 7, 11, 12, 13, 14}) m.a[e] = 0.0;
    }
    for (double& x : w) x = 0.5 * (u(rng) + 1.0);
    field.assign(vrt::scattering_source_levels, std::vector<vrt::Array4>(n));
    out.assign(vrt::scattering_source_levels, std::vector<vrt::Array4>(n));
    for (int b = 0; b < vrt::scattering_source_levels; ++b) {
      for (vrt::Array4& a : field[b])
        for (double& v : a.s) v = u(rng);
      fp[b] = field[b].data();
      op[b] = out[b].data();
    }
  }
};

// Arguments: streams, levels, V apart (0 or 1), form (0 the build's, 1 four lanes).
void BM_ScatteringSource(benchmark::State& state) {
  const int ns = static_cast<int>(state.range(0));
  const int nb = static_cast<int>(state.range(1));
  const bool v_apart = state.range(2) != 0;
  const bool four = state.range(3) != 0;
  Layer layer(ns, v_apart);
  namespace d = vrt::scattering_source_detail;
  for (auto _ : state) {
    if (four) {
      if (v_apart)
        d::levels4<true>(ns, layer.p.data(), ns, 0.45, layer.w.data(), nb, layer.fp, layer.op);
      else
        d::levels4<false>(ns, layer.p.data(), ns, 0.45, layer.w.data(), nb, layer.fp, layer.op);
    } else {
      vrt::scattering_source(ns, layer.p.data(), ns, 0.45, layer.w.data(), nb, layer.fp, layer.op,
                             v_apart);
    }
    benchmark::DoNotOptimize(layer.out[0].data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * ns * ns * nb);
}
BENCHMARK(BM_ScatteringSource)
    ->ArgNames({"streams", "levels", "v_apart", "four_lanes"})
    ->ArgsProduct({{14, 18}, {3, 4}, {0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
