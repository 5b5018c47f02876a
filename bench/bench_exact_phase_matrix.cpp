// Cost of one exact phase matrix, evaluated for every output direction,
// azimuth, level and layer of the exact single scattering.
#include <benchmark/benchmark.h>

#include <cmath>

#include "single_scattering/exact_phase_matrix.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"

namespace {

namespace pmt = phase_matrix_truncation;

// One slot tabulated on n angles from 0 to 180 degrees.
void load_slot(pmt::CoefficientStore& store, int n) {
  vrt::PhaseMatrixTable t(1);
  t.nscatang(1) = n;
  for (int i = 1; i <= n; ++i) {
    const double a = 180.0 * (i - 1) / (n - 1);
    const double c = std::cos(a * 3.141592653589793 / 180.0);
    const double p11 = 0.51 / std::pow(1.49 - 1.4 * c, 1.5);
    const double row[7] = {a, p11, p11, p11 * c, p11 * c, -0.3 * p11 * (1 - c * c), 0.1 * p11 * c};
    for (int k = 1; k <= 7; ++k) t.phmx(1, i, k) = row[k - 1];
  }
  store.phmx_coeff_allo(2, 1, &n);
  store.phmx_assign(t);
}

void BM_PhaseMatrixCalc(benchmark::State& state) {
  pmt::CoefficientStore store;
  load_slot(store, static_cast<int>(state.range(0)));
  const vrt::PhaseSlotTable table = vrt::slot_table(store);
  double phi = 0.1;
  vrt::Matrix44 p;
  for (auto _ : state) {
    vrt::phase_matrix_calc(-0.6, 0.0, 0.45, phi, 1, table, p);
    benchmark::DoNotOptimize(p);
    phi += 0.37;
    if (phi > 6.2) phi = 0.1;
  }
}
BENCHMARK(BM_PhaseMatrixCalc)->Arg(181)->Arg(4200);

}  // namespace

BENCHMARK_MAIN();
