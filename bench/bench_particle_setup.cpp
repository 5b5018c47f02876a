// The particle-optics set-up of a run over the 345 bands of the band-centre
// fixture: the built-in aerosol model (code 1, RH 0.3; fine and coarse mode
// per band), the truncation of the 690 aerosol matrices at order L and, for
// ocean case 2, the phytoplankton and mineral particles. A plain program:
//   bench_particle_setup [case1|case2] [L]
// (on one thread, OMP_NUM_THREADS=1, it measures the work estimates of the
// band regions: the last line of its output)
// prints the wall time of the Mie set-up and of the truncation, the number
// of threads (OMP_NUM_THREADS, default all cores), the resident memory of
// the store and a hash of every stored value, so that runs with different
// thread counts can be compared bit for bit.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "multiply_add_reference.hpp"
#include "kiro_band_centres.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/particle_driver.hpp"
#include "particle_setup/phase_truncation.hpp"

namespace {

// Bytes of [p, p + n) that are resident.
std::size_t resident(const void* p, std::size_t n) {
  if (p == nullptr || n == 0) return 0;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = a / page * page;
  const std::size_t len = a + n - lo;
  std::vector<unsigned char> v((len + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(lo), len, v.data()) != 0) return 0;
  std::size_t r = 0;
  for (unsigned char c : v) r += (c & 1) ? page : 0;
  return r;
}

template <class A>
void account(const A& a, std::size_t& res, std::size_t& size, std::uint64_t& h) {
  res += resident(a.data(), a.size() * sizeof(*a.data()));
  size += a.size() * sizeof(*a.data());
  const unsigned char* b = reinterpret_cast<const unsigned char*>(a.data());
  for (std::size_t i = 0; i < a.size() * sizeof(*a.data()); ++i) h = (h ^ b[i]) * 1099511628211ull;
}

}  // namespace

int main(int argc, char** argv) {
  return vrt::guarded_main([&] {
    const bool case2 = argc > 1 && std::string(argv[1]) == "case2";
    const int L = argc > 2 ? std::atoi(argv[2]) : 24;
    const std::vector<double> wv = vrt::test::kiro_band_centres();
    vrt::particle_setup::ParticleRunConfig cfg;
    cfg.iaerosol = 1;
    cfg.rh_simu = 0.3;
    cfg.ocean_case_select = case2 ? 2 : 1;
    cfg.max_order = L;
    vrt::particle_setup::AerosolMicrophysics micro;
    double fmf = 0.5;
    vrt::ParticleStore st;
    const auto t0 = std::chrono::steady_clock::now();
    vrt::particle_setup::particle_phmx_assign(st, static_cast<int>(wv.size()), wv, fmf, cfg, micro);
    const auto t1 = std::chrono::steady_clock::now();
    vrt::particle_setup::arsl_coeff_kiro_trunc(st, 2, L, 2, 0);
    const auto t2 = std::chrono::steady_clock::now();
    const double mie_s = std::chrono::duration<double>(t1 - t0).count();
    const double trunc_s = std::chrono::duration<double>(t2 - t1).count();

    std::size_t res = 0, size = 0;
    std::uint64_t h = 1469598103934665603ull;
    account(st.num_scat_ang, res, size, h);
    account(st.numbetal, res, size, h);
    account(st.cext_arsl_band, res, size, h);
    account(st.cscat_arsl_band, res, size, h);
    for (auto* t : {&st.cext_plankton_band, &st.cscat_plankton_band, &st.bbfrac_plankton_band,
                    &st.cext_mineral_band, &st.cscat_mineral_band, &st.bbfrac_mineral_band})
      account(*t, res, size, h);
    account(st.phmxmie_arsl, res, size, h);
    account(st.phmxmie_plankton_kiro, res, size, h);
    account(st.phmxmie_mineral_kiro, res, size, h);
    account(st.coeffmie_arsl, res, size, h);
    account(st.ftrunc_arsl, res, size, h);
    for (auto* t : {&st.betal_arsl, &st.alphal_arsl, &st.zetal_arsl, &st.deltal_arsl,
                    &st.gammal_arsl, &st.epsilonl_arsl})
      account(*t, res, size, h);
    std::printf("%s, %zu bands, L = %d, threads %d\n", case2 ? "ocean case 2" : "ocean case 1",
                wv.size(), L, vrt::max_threads());
    std::printf("Mie set-up %.2f s, truncation %.2f s, total %.2f s\n", mie_s, trunc_s,
                mie_s + trunc_s);
    // The work estimates of the band regions (foundation/work_estimates.hpp)
    // against the time of their items, on one thread (OMP_NUM_THREADS=1):
    // the Mie set-up's bands of two modes each, the truncation's two
    // matrices a band.
    const double unit = vrt::bench::ns_per_multiply_add() * 1e-9;
    const double bands = static_cast<double>(wv.size());
    std::printf("per band and mode: Mie %.3g multiply-adds (estimate %.3g); per matrix: "
                "truncation %.3g (estimate %.3g)\n",
                mie_s / unit / (2.0 * bands), vrt::work_estimate::mie_mode,
                trunc_s / unit / (2.0 * bands), vrt::work_estimate::band_truncation_matrix);
    std::printf("store: %.1f MB allocated, %.1f MB resident; hash %016llx\n", size / 1e6,
                res / 1e6, static_cast<unsigned long long>(h));
    st.phmxmie_kiro_deallo();
    return 0;
  });
}
