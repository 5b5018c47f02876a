// One solver call on the low-order output path: a 30-layer column of
// Rayleigh scattering and an aerosol (the L = 11 expansion of the published
// benchmarks, its optical depth falling with a 2 km scale height, the
// molecules' with 8 km) over a Lambertian ground of albedo 0.1, 32 streams
// per medium, Fourier and expansion orders up to 11, 20 orders of
// scattering, 8 view cosines and 7 azimuths at the top and at the ground.
//
// Every iteration is a whole call, scene set-up to release; the
// expansion-coefficient store, which a call releases, is rebuilt between
// iterations outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/gsf.hpp"
#include "solver/output_assembly.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "foundation/text_table.hpp"
#include "solver/vevoz.hpp"

namespace {

namespace pmt = phase_matrix_truncation;
constexpr double pi = std::numbers::pi;
constexpr int nlayer = 30;
constexpr int lmax = 11;
constexpr double aerosol_ssa = 0.973527;

using Series = std::vector<std::array<double, 6>>;  // beta, alpha, zeta, delta, gamma, epsilon

// The published benchmark tables of the repository.
std::filesystem::path benchmark_dir() { return std::filesystem::path(VRT_SOURCE_DIR) / "data" / "benchmarks"; }

// The aerosol's six series; the file gives the expansion of F34, the store
// keeps minus it.
Series aerosol() {
  vrt::TextTable t(benchmark_dir() / "aerosol_L11_coefficients.txt");
  Series s;
  std::string line;
  while (t.next_line(line)) {
    const auto tok = vrt::split_free_format(line);
    if (tok.empty() || tok[0][0] == '#') continue;
    std::array<double, 7> v{};
    for (int k = 0; k < 7; ++k)
      if (tok.size() != 7 || !vrt::parse_real(tok[k], v[k])) t.fail("expected l and six numbers");
    s.push_back({v[1], v[2], v[3], v[4], v[5], -v[6]});
  }
  return s;
}

Series rayleigh() {
  Series s(lmax + 1, {0, 0, 0, 0, 0, 0});
  s[0][0] = 1.0;
  s[2][0] = 0.5;
  s[2][1] = 3.0;
  s[1][3] = 1.5;
  s[2][4] = -std::sqrt(6.0) / 2.0;
  return s;
}

struct Column {
  vrt::RecordTable table;
  std::vector<Series> slots;  // one mixture per layer
};

// Layer boundaries every km from 30 km to the ground; the optical depths of
// the two components in each layer, and the mixture weighted by the
// scattering optical depth of each.
Column column() {
  const Series ray = rayleigh(), aer = aerosol();
  const double tau_r = 0.1, tau_a = 0.2;
  Column c;
  const int nrec = nlayer + 3;
  c.table = vrt::RecordTable(nrec, 2);
  int row = 1;
  auto put = [&c, &row](std::array<double, 7> v) {
    for (int k = 1; k <= 7; ++k) c.table(row, k) = v[static_cast<std::size_t>(k - 1)];
    ++row;
  };
  put({-1000, 0, 0, 0, 0, 0, 0});
  for (int k = 1; k <= nlayer; ++k) {
    const double top = nlayer - k + 1.0, bottom = nlayer - k;
    const double r = tau_r * (std::exp(-bottom / 8.0) - std::exp(-top / 8.0));
    const double a = tau_a * (std::exp(-bottom / 2.0) - std::exp(-top / 2.0));
    const double sr = r, sa = aerosol_ssa * a;
    Series mix(lmax + 1);
    for (int l = 0; l <= lmax; ++l)
      for (int e = 0; e < 6; ++e)
        mix[l][e] = (sr * ray[l][e] + sa * aer[l][e]) / (sr + sa);
    c.slots.push_back(mix);
    put({static_cast<double>(k), r + a, (sr + sa) / (r + a), 0.55, 15.0, 0.0, top});
  }
  put({-1000, 0, 0, 0, 0, 0, 0});
  put({-200, 0.1, 1.0, 1.5, 0.0, 15.0, 0.0});
  return c;
}

// The tabulated phase matrix of every slot, summed from its series on 181
// scattering angles, and the store with its series and table.
void build_store(pmt::CoefficientStore& store, const std::vector<Series>& slots,
                 vrt::PhaseMatrixTable& phase) {
  const int np = static_cast<int>(slots.size());
  constexpr int nang = 181;
  phase.resize(np);
  std::vector<double> d00(lmax + 1), d20(lmax + 1), hs(lmax + 1), hd(lmax + 1);
  for (int s = 1; s <= np; ++s) {
    const Series& c = slots[static_cast<std::size_t>(s - 1)];
    phase.nscatang(s) = nang;
    for (int k = 1; k <= nang; ++k) {
      const double theta = k - 1.0;
      vrt::getdmllocal(std::cos(theta * pi / 180.0), lmax, d00.data(), d20.data(), hs.data(),
                       hd.data());
      double p11 = 0, p44 = 0, p12 = 0, p34 = 0, sum = 0, dif = 0;
      for (int l = 0; l <= lmax; ++l) {
        p11 += c[l][0] * d00[l];
        p44 += c[l][3] * d00[l];
        p12 += c[l][4] * d20[l];
        p34 -= c[l][5] * d20[l];
        sum += (c[l][1] + c[l][2]) * (hs[l] + hd[l]);
        dif += (c[l][1] - c[l][2]) * (hs[l] - hd[l]);
      }
      const double row[7] = {theta, p11, (sum + dif) / 2, (sum - dif) / 2, p44, p12, p34};
      for (int e = 1; e <= 7; ++e) phase.phmx(s, k, e) = row[e - 1];
    }
  }
  store.phmx_coeff_allo(lmax, np, phase.nscatang.data());
  for (int s = 1; s <= np; ++s) {
    const Series& c = slots[static_cast<std::size_t>(s - 1)];
    store.ftrunc(s) = 0.0;
    for (int l = 0; l <= lmax; ++l) {
      store.betal(s, l) = c[l][0];
      store.alphal(s, l) = c[l][1];
      store.zetal(s, l) = c[l][2];
      store.deltal(s, l) = c[l][3];
      store.gammal(s, l) = c[l][4];
      store.epsilonl(s, l) = c[l][5];
      store.fullbetal(s, l) = c[l][0];
    }
    store.numordfullbetal(s) = lmax;
  }
  store.phmx_assign(phase);
}

void BM_VevozLowOrderPath(benchmark::State& state) {
  Column col = column();
  vrt::PhaseMatrixTable phase;
  std::vector<double> mu_out{-1.0, -0.8, -0.5, -0.2, 0.2, 0.5, 0.8, 1.0};
  std::vector<double> phi_out;
  for (int k = 0; k <= 6; ++k) phi_out.push_back(k * pi / 6.0);
  std::vector<double> dirad(2 * 2), dstokes(2 * mu_out.size() * phi_out.size() * 4);

  vrt::SolverCall call;
  call.nrec = col.table.nrec();
  call.ndet = 2;
  call.sosi = col.table.data();
  call.nquada = 32;
  call.nquado = 32;
  call.deltataua = 0.05;
  call.deltatauo = 0.1;
  call.nummie = nlayer;
  call.maxlord = lmax;
  call.maxmord = lmax;
  call.mu0 = -0.6;
  call.n_mu_out = static_cast<int>(mu_out.size());
  call.n_phi_out = static_cast<int>(phi_out.size());
  call.mu_out = mu_out.data();
  call.phi_out = phi_out.data();
  call.dirad = dirad.data();
  call.dstokes = dstokes.data();

  // The timing lines of the calls are not part of the report.
  pmt::CoefficientStore store;
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  try {
    // A first call with two orders puts the process on the low-order path.
    build_store(store, col.slots, phase);
    call.nscatang = phase.nscatang.data();
    call.phmx = phase.phmx.data();
    call.coefficients = &store;
    call.ncol = 2;
    vrt::vevoz(call);
    call.ncol = 20;
    for (auto _ : state) {
      state.PauseTiming();
      build_store(store, col.slots, phase);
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
  state.counters["reflected_flux_over_incident"] = dirad[2] / (pi * 0.6);
}
BENCHMARK(BM_VevozLowOrderPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
