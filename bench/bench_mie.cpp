// Cost of the Mie computation of one aerosol mode: a coarse log-normal mode
// (2000 radii up to 20 micrometres) at 340 and 865 nm, with the angle sums in
// the tabulated, cosine-innermost order and in the straightforward order,
// and one hydrosol mode (inverse power law up to 50 micrometres) at 340 nm.
// After the runs a summary gives both times, their ratio, the largest
// relative difference between the two orders' results, and the time
// projected for 345 bands and two modes per band.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "particle_optics/mie.hpp"

namespace {

namespace mie = vrt::mie;

struct Result {
  int lmax = 0;
  std::vector<double> al1, al2, al3, al4, bet1, bet2;
  double cext = 0, csca = 0;
};

struct Mode {
  int ndistr;
  double dist_a, dist_b, rmin, rmax, mr, mi;
};

// Coarse aerosol mode: r_g 0.43, sigma_ln 0.921034; mineral-like index.
constexpr Mode kCoarse{2, 0.43, 0.921034 * 0.921034, 0.0, 20.0, 1.53, 0.008};
// Hydrosol: slope 4 on [0.1, 50], index relative to water.
constexpr Mode kHydrosol{7, 0.0, 4.0, 0.1, 50.0, 1.17, 0.0};

Result compute(const Mode& m, double wavelen, bool straightforward) {
  Result r;
  for (auto* v : {&r.al1, &r.al2, &r.al3, &r.al4, &r.bet1, &r.bet2}) v->assign(20000, 0.0);
  double rmin = m.rmin, rmax = m.rmax;
  double area, volume, rvw, rmean, reff, veff;
  mie::detail::straightforward_angle_sums = straightforward;
  mie::spher(m.dist_a, m.dist_b, 0.0, wavelen, m.mr, m.mi, rmin, rmax, 100, 4, m.ndistr, 20,
             r.lmax, r.al1, r.al2, r.al3, r.al4, r.bet1, r.bet2, r.cext, r.csca, area, volume,
             rvw, rmean, reff, veff, 0.0, 0.0, 0.0, 0.0, 1e-7);
  mie::detail::straightforward_angle_sums = false;
  return r;
}

// Shortest wall time per configuration, and the results of the last call
// (kept, so the computation cannot be optimised away).
std::map<std::string, double> best_seconds;
std::map<std::string, Result> results;

std::string key(const char* mode, int nm, bool straightforward) {
  return std::string(mode) + " " + std::to_string(nm) + " nm " +
         (straightforward ? "straightforward" : "fast");
}

void run_case(benchmark::State& state, const char* name, const Mode& m) {
  const int nm = static_cast<int>(state.range(0));
  const bool straightforward = state.range(1) != 0;
  const std::string k = key(name, nm, straightforward);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result r = compute(m, nm / 1000.0, straightforward);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    auto it = best_seconds.find(k);
    if (it == best_seconds.end() || s < it->second) best_seconds[k] = s;
    results[k] = std::move(r);
  }
}

void BM_CoarseMode(benchmark::State& state) { run_case(state, "coarse", kCoarse); }
BENCHMARK(BM_CoarseMode)
    ->ArgNames({"nm", "straightforward"})
    ->Args({340, 0})
    ->Args({340, 1})
    ->Args({865, 0})
    ->Args({865, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_HydrosolMode(benchmark::State& state) { run_case(state, "hydrosol", kHydrosol); }
BENCHMARK(BM_HydrosolMode)
    ->ArgNames({"nm", "straightforward"})
    ->Args({340, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Largest difference between two results, relative to each value (and to
// the truncation tolerance 1e-7 for the smallest coefficients).
double max_rel_difference(const Result& a, const Result& b) {
  if (a.lmax != b.lmax) return std::numeric_limits<double>::infinity();
  double d = std::max(std::fabs(a.cext - b.cext) / b.cext, std::fabs(a.csca - b.csca) / b.csca);
  const std::vector<double>* pa[] = {&a.al1, &a.al2, &a.al3, &a.al4, &a.bet1, &a.bet2};
  const std::vector<double>* pb[] = {&b.al1, &b.al2, &b.al3, &b.al4, &b.bet1, &b.bet2};
  for (int c = 0; c < 6; ++c)
    for (int l = 0; l < a.lmax; ++l)
      d = std::max(d, std::fabs((*pa[c])[l] - (*pb[c])[l]) /
                          std::max(1e-7, std::fabs((*pb[c])[l])));
  return d;
}

void summary() {
  std::printf("\nMie computation of one coarse mode (2000 radii, rmax 20 um):\n");
  double fast_sum = 0, straight_sum = 0;
  bool complete = true;
  for (int nm : {340, 865}) {
    const std::string kf = key("coarse", nm, false), ks = key("coarse", nm, true);
    if (!best_seconds.count(kf) || !best_seconds.count(ks)) {
      complete = false;
      continue;
    }
    const double tf = best_seconds[kf], ts = best_seconds[ks];
    fast_sum += tf;
    straight_sum += ts;
    std::printf(
        "  %3d nm: fast %8.3f s, straightforward %8.3f s, ratio %5.2f, lmax %d, "
        "largest relative difference %.1e\n",
        nm, tf, ts, ts / tf, results[kf].lmax, max_rel_difference(results[kf], results[ks]));
  }
  if (complete) {
    // 345 bands, two modes per band, each at the mean cost of the two
    // wavelengths (the cost falls roughly as the inverse square of the
    // wavelength, so this overstates bands beyond 865 nm and understates
    // those below 340 nm).
    const double calls = 345.0 * 2.0;
    std::printf("  projected for 345 bands x 2 modes: fast %.0f s, straightforward %.0f s\n",
                calls * fast_sum / 2.0, calls * straight_sum / 2.0);
  }
  const std::string kh = key("hydrosol", 340, false);
  if (best_seconds.count(kh))
    std::printf("Hydrosol mode (inverse power law, rmax 50 um) at 340 nm: fast %.3f s, lmax %d\n",
                best_seconds[kh], results[kh].lmax);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  return 0;
}
