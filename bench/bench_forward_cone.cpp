// Cost of the forward-cone single scattering with its second-order term:
// the march of the beam along the 38 x 37 cone directions through every
// layer, and the term at every boundary, for a column of layers whose
// peaked slot carries untruncated moments well above the solver's order.
#include <benchmark/benchmark.h>

#include <cmath>

#include "single_scattering/forward_cone.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
namespace rt = rtutility;

// A column of nlayer layers (thickness 0.05, albedo 0.95) of one
// Henyey-Greenstein slot (g = 0.8, f = 0.3) with moments up to order lmax,
// on the solver's level grid of two sub-layers per layer.
void column(pmt::CoefficientStore& store, int nlayer, int lmax, double mu0) {
  rt::reset();
  store = pmt::CoefficientStore{};
  vrt::fwdcn_reset();
  constexpr int n = 721;
  vrt::PhaseMatrixTable t(1);
  t.nscatang(1) = n;
  for (int i = 1; i <= n; ++i) {
    const double a = 0.25 * (i - 1);
    const double c = std::cos(a * 3.141592653589793 / 180.0);
    const double p11 = 0.36 / std::pow(1.64 - 1.6 * c, 1.5);
    const double row[7] = {a, p11, p11, p11 * c, p11 * c, -0.3 * p11 * (1 - c * c), 0.0};
    for (int k = 1; k <= 7; ++k) t.phmx(1, i, k) = row[k - 1];
  }
  const int nang = n;
  store.phmx_coeff_allo(16, 1, &nang);
  store.phmx_assign(t);
  store.ftrunc(1) = 0.3;
  store.numordfullbetal(1) = lmax;
  double gl = 1.0;
  for (int l = 0; l <= lmax; ++l, gl *= 0.8) store.fullbetal(1, l) = gl;
  rt::maxlord = 16;

  rt::nalyr = nlayer;
  const int la = 2 * nlayer + 1;
  rt::alyr.allocate(vrt::Dim(nlayer));
  rt::tau.allocate(vrt::Dim(la));
  rt::tau_prsv.allocate(vrt::Dim(la));
  rt::lbdo_a_prsv.allocate(vrt::Dim(nlayer));
  rt::secant_thetal_prsv.allocate(vrt::Dim(0, nlayer));
  rt::secant_thetal_prsv.fill(1.0 / std::fabs(mu0));
  const double d = 0.05, w = 0.95, s = (1.0 - 0.3 * w) * d;
  for (int i = 1; i <= nlayer; ++i) {
    vrt::Pixel& p = rt::alyr(i);
    p.ipt = 1;
    p.nsub = 2;
    p.first_level = 2 * i - 1;
    p.last_level = i == nlayer ? 2 * i + 1 : 2 * i;
    p.tau_top = (i - 1) * s;
    p.tau_bottom = i * s;
    rt::lbdo_a_prsv(i) = w;
  }
  for (int l = 1; l <= la; ++l) {
    rt::tau(l) = 0.5 * (l - 1) * s;
    rt::tau_prsv(l) = 0.5 * (l - 1) * d;
  }
  vrt::fwdcn_config(mu0);
}

void BM_ConeSingleScatteringWithSecondOrderTerm(benchmark::State& state) {
  const double mu0 = -0.6;
  pmt::CoefficientStore store;
  column(store, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), mu0);
  rt::fwdcn_corr_flag = 1;
  for (auto _ : state) {
    vrt::sngl_fwdcn_crrct_atmos(store, mu0);
    benchmark::DoNotOptimize(rt::lrada_fwdcn_sng.data());
  }
  vrt::fwdcn_reset();
  rt::reset();
}
BENCHMARK(BM_ConeSingleScatteringWithSecondOrderTerm)
    ->Args({20, 200})
    ->Args({100, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
