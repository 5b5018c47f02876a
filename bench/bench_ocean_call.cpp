// One solver run of the ocean example of band segment 4 (two aerosol layers
// over a rough sea, 103 phase-matrix slots of which the layers use a few),
// at 32 streams in the air and in the water: the scene of the first band's
// k point assembled and solved, as the band loop times it ("vevoz elapsed
// time"). The start-up, the band loop up to that k point and a first solver
// run are done once, outside the timing.
//
// Counters: the minor page faults of one run (fresh pages the run touches)
// and the peak resident memory of the process at the end.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/band_loop.hpp"
#include "driver/run_config.hpp"
#include "driver/startup.hpp"
#include "foundation/fatal.hpp"

namespace fs = std::filesystem;
using namespace vrt::driver;

namespace {

constexpr int streams = 32;

// Leaves the band loop once the first k point is taken.
struct FirstKPointTaken {};

// Keeps a copy of the first k point's inputs instead of solving it.
class FirstKPoint : public SolverPort {
 public:
  void run(const RunState& st, const KPointRun& k) override {
    const auto n = static_cast<std::size_t>(st.counts.natm);
    run_ = k;
    tau_ray_.assign(k.tau_ray_layer, k.tau_ray_layer + n);
    depol_.assign(k.depol_layer, k.depol_layer + n);
    tau_gas_.assign(k.tau_gas_layer, k.tau_gas_layer + n);
    buffers_ = std::make_unique<KPointBuffers>(st.counts.natm, st.counts.ndet,
                                               st.config.n_mu_out, st.config.n_phi_out,
                                               *k.cutoff);
    throw FirstKPointTaken{};
  }
  // The k point over the copied inputs and fresh outputs.
  KPointRun kpoint() {
    KPointRun r = buffers_->run(run_.inelastic_mode, run_.index, run_.wavelength_um, run_.nquada,
                                run_.nquado, run_.maxlord, run_.maxmord);
    r.tau_ray_layer = tau_ray_.data();
    r.depol_layer = depol_.data();
    r.tau_gas_layer = tau_gas_.data();
    return r;
  }

 private:
  KPointRun run_;
  std::vector<double> tau_ray_, depol_, tau_gas_;
  std::unique_ptr<KPointBuffers> buffers_;
};

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The run's start-up and the first k point, once per process (the start-up
// stores exist once), and one solver run outside the timing: the first run
// of a process creates every array of the solver anew, the runs after it
// are those the band loop repeats.
struct Prepared {
  RunState st;
  FirstKPoint first;
  SceneSolverPort port;
};

Prepared& prepared() {
  static Prepared* p = [] {
    const fs::path tmp = fs::temp_directory_path() / ("bench_ocean_call_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    std::ifstream in(fs::path(VRT_EXAMPLE_DATA_DIR) / "inputs" / "ocean_seg4.inp");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string old_out = (fs::path(VRT_EXAMPLE_DATA_DIR) / "output").string();
    text.replace(text.find(old_out), old_out.size(), tmp.string());
    const fs::path input = tmp / "ocean_seg4.inp";
    std::ofstream(input) << text;
    vrt::RunConfig cfg = vrt::read_run_config(input);
    cfg.nquada = streams;
    cfg.nquado = streams;
    vrt::install_run_config(cfg);
    auto* q = new Prepared{run_startup(cfg), FirstKPoint{}, SceneSolverPort{}};
    BandLoopResults skipped;
    try {
      run_band_loop(q->st, q->first, skipped);
    } catch (const FirstKPointTaken&) {
    }
    q->port.run(q->st, q->first.kpoint());
    fs::remove_all(tmp);
    return q;
  }();
  return *p;
}

void BM_OceanSolverRun32Streams(benchmark::State& state) {
  std::ostringstream sink;
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  try {
    Prepared& p = prepared();
    long faults = 0;
    for (auto _ : state) {
      const KPointRun k = p.first.kpoint();
      sink.str("");
      const long f0 = minor_faults();
      p.port.run(p.st, k);
      faults += minor_faults() - f0;
      benchmark::DoNotOptimize(k.dstokes);
    }
    state.counters["minor_faults_per_run"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
  } catch (const vrt::FatalStop& stop) {
    std::cout.rdbuf(out);
    state.SkipWithError(stop.what());
    return;
  }
  std::cout.rdbuf(out);
}
BENCHMARK(BM_OceanSolverRun32Streams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
