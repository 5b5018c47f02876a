// One full truncation of a tabulated phase matrix: the P11 fit and the five
// element fits, as the particle optics runs them for every aerosol component
// and band.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "foundation/bfit.hpp"

namespace {

double hg(double g, double mu) { return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5); }

// Aerosol-like matrix on 1801 angles (0.1 degree steps): a two-term
// Henyey-Greenstein P11 with a sharp forward peak, negative polarisation
// P12/P11 of Rayleigh shape, and P22, P33, P44, P34 of plausible size.
struct Matrix {
  std::vector<double> ang, p11, p12, sum, dif, p44, p34;
  Matrix() {
    const int n = 1801;
    for (auto* v : {&ang, &p11, &p12, &sum, &dif, &p44, &p34}) v->resize(n);
    for (int i = 0; i < n; ++i) {
      const double deg = i / 10.0;
      const double mu = std::cos(deg * std::numbers::pi / 180.0);
      const double s2 = 1.0 - mu * mu;
      const double p = 0.7 * hg(0.6, mu) + 0.3 * hg(0.97, mu);
      const double p22 = p * (1.0 - 0.2 * s2);
      const double p33 = p * (mu + 0.1 * s2);
      ang[i] = deg;
      p11[i] = p;
      p12[i] = -0.3 * p * s2 / (1.0 + mu * mu);
      sum[i] = p22 + p33;
      dif[i] = p22 - p33;
      p44[i] = p * (0.9 * mu + 0.05 * s2);
      p34[i] = 0.1 * p * s2 * std::sqrt(s2);
    }
  }
};

void BM_six_fit_truncation(benchmark::State& state) {
  const int nstr = static_cast<int>(state.range(0));
  const Matrix m;
  const int n = static_cast<int>(m.ang.size());
  std::vector<double> ang = m.ang, weight(m.ang.size()), chi(nstr + 1), coef(nstr + 1);
  std::vector<double> pl(nstr + 1);
  double ftrunc = 0.0;
  vrt::BfitWorkspace ws;
  for (auto _ : state) {
    vrt::bfit(ws, nstr, n, ang.data(), m.p11.data(), vrt::bfit_mucut_5deg, chi.data(), ftrunc, 2);
    // The fitted P11 at the tabulated angles is the divisor of the element
    // fits.
    for (int i = 0; i < n; ++i) {
      const double mu = std::cos(ang[i] * std::numbers::pi / 180.0);
      double p2 = 0.0, p1 = 1.0, s = chi[0];
      for (int l = 1; l <= nstr; ++l) {
        const double p = (l == 1) ? mu : ((2 * l - 1) * mu * p1 - (l - 1) * p2) / l;
        p2 = p1;
        p1 = p;
        s += chi[l] * p;
      }
      weight[i] = s;
    }
    const double* elems[5] = {m.p12.data(), m.sum.data(), m.dif.data(), m.p44.data(),
                              m.p34.data()};
    for (int gflag = 1; gflag <= 5; ++gflag) {
      vrt::bfit_ger(ws, gflag, nstr, n, ang.data(), elems[gflag - 1], weight.data(),
                    vrt::bfit_mucut_5deg, coef.data(), 2);
      benchmark::DoNotOptimize(coef.data());
    }
    benchmark::DoNotOptimize(ftrunc);
  }
  state.counters["ftrunc"] = ftrunc;
}

}  // namespace

BENCHMARK(BM_six_fit_truncation)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
