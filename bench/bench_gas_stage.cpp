// The gas stage of a run on full-size synthetic gas tables: peak resident
// memory and time of the row-compacted streamed reading against reading the
// whole tables, for contiguous and for chunked, compressed tables.
//
// Usage: bench_gas_stage [work folder]   (default: a fresh folder under /tmp)
// It writes the tables (about 1.6 GB per layout) into the folder, runs each
// variant in a child process of its own (so that each peak is its own),
// compares the seven coefficient arrays of the two variants bit for bit, and
// removes the folder again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "atmosphere/gas_tables.hpp"
#include "driver/lbl_grid.hpp"
#include "foundation/fatal.hpp"
#include "gas_fixture.hpp"
#include "gas_table_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vrt::test;

const std::string example_gas_dir = VRT_SOURCE_DIR "/data/example/gas";

// Evenly spaced values with both ends included. It divides by n - 1, so n must be at least 2. With
// lo below hi, `descending` gives the same values from hi down to lo.
std::vector<double> spread(double lo, double hi, long n, bool descending) {
  std::vector<double> v(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) v[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
  if (descending) std::reverse(v.begin(), v.end());
  return v;
}

// Plausible cross sections: a band structure in wavelength, growing with
// pressure, a weak temperature and mixing-ratio dependence, a few negatives.
GasTableSpec full_spec(std::vector<double> wl, int np, bool vmr, long chunk) {
  GasTableSpec s;
  s.wavelength = std::move(wl);
  // Only a table with a mixing-ratio axis gets three perturbation factors; the others keep the
  // default of the spec.
  if (vmr) s.nls_pert = {0.5, 1.0, 2.0};
  for (int p = 0; p < np; ++p) {
    // Pressure rises by a factor of 1.6 per level, so 17 levels span 10 to about 18,447, while the
    // reference temperature climbs from 200 to 240.
    s.p_grid.push_back(10.0 * std::pow(1.6, p));
    s.vmrs_ref.push_back(vmr ? 1e-5 * std::pow(1.5, p) : 4e-4);
    s.t_ref.push_back(200.0 + 2.5 * p);
  }
  s.t_pert = {-40, -30, -20, -10, 0, 10, 20, 30, 40};
  s.chunk_rows = chunk;
  // The value depends on the indices alone, so both layouts hold the same numbers and a table can
  // be written in any order without being held in memory.
  s.xsec = [](int p, int l, int v, int t) {
    // The product wraps modulo 2^32 and its top eight bits become a fraction from 0 to 255/256.
    // For l = 1 they are 158, giving 0.617, whose cube 0.235 is added to the 0.05 floor.
    const float line = static_cast<float>((l * 2654435761u) >> 24) / 256.0f;  // 0..1
    float x = 1e-27f * (0.05f + line * line * line) * (1.0f + 0.05f * p) * (1.0f + 0.01f * t) * (1.0f + 0.2f * v);
    // Rows 7, 5010, 10013 and so on change sign for every pressure, mixing ratio and temperature.
    if (l % 5003 == 7) x = -x;
    return x;
  };
  return s;
}

// Writes one complete table folder in the layout chosen by `chunk`. The water table dominates:
// 400,000 wavelengths x 17 pressures x 3 mixing ratios x 9 temperatures is 183.6 million values,
// or 734 MB at four bytes each.
void generate(const fs::path& g, long chunk) {
  const auto t0 = std::chrono::steady_clock::now();
  write_gas_table(h2o_path(g), full_spec(spread(396.0, 2300.0, 400000, false), 17, true, chunk));
  write_gas_table(co2_path(g), full_spec(spread(781.0, 2300.0, 303800, false), 35, false, chunk));
  write_gas_table(ch4_path(g), full_spec(spread(1084.0, 2300.0, 243200, false), 35, false, chunk));
  const long counts[7] = {26000, 35500, 15500, 20000, 25000, 20000, 20000};
  for (int s = 0; s < 7; ++s) {
    const auto& e = oxygen2_abs_data::wavelength_seg_endpoints[static_cast<std::size_t>(s)];
    // Each oxygen segment is a table of its own, stored in reversed wavelength order, unlike the
    // three single tables above.
    write_gas_table(o2_path(g, s), full_spec(spread(e[0], e[1], counts[s], true), 35, false, chunk));
  }
  // copy_file does not create parent folders, so these must exist first. The ozone, NO2 and
  // profile files are the example data, not synthetic ones.
  for (const char* d : {"O3", "NO2", "atmmod"}) fs::create_directories(g / d);
  for (const char* f : {"O3/Ozone_abs_x_wTemperatureFit.dat", "NO2/crs_NO2_UBremen_cf.dat",
                        "atmmod/afglus.dat", "atmmod/afglus_ch4_vmr.dat"})
    fs::copy_file(example_gas_dir + "/" + f, g / f, fs::copy_options::overwrite_existing);
  std::cout << "  tables written in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
}

// Peak resident memory of the calling process so far, in kB, or -1 if the status file has no such
// line. The label is six characters long; stol then skips the blanks and stops before the unit.
long vm_hwm_kb() {
  std::ifstream s("/proc/self/status");
  std::string line;
  while (std::getline(s, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Dumps the arrays as raw doubles in a fixed order with no header. Both variants write through
// here, so a byte comparison of their files is a bit comparison of the coefficients.
void save_arrays(const vrt::gas::GasAbsorption& g, const fs::path& out) {
  std::ofstream f(out, std::ios::binary);
  for (auto* a : {&g.gas_abs_coeff_h2o, &g.gas_abs_coeff_co2, &g.gas_abs_coeff_ch4, &g.gas_abs_coeff_o2,
                  &g.gas_abs_coeff_o3, &g.gas_abs_coeff_no2, &g.gas_abs_coeff})
    f.write(reinterpret_cast<const char*>(a->data()), static_cast<std::streamsize>(a->size() * sizeof(double)));
}

// The gas stage as the start-up runs it: the grid, the profile, the seven
// arrays and the assembly from the row-compacted tables.
int run_compact(const fs::path& g, const fs::path& out) {
  vrt::FArray<double, 1> grid("wv");
  wv_lbl_setup(grid);
  vrt::gas::AtmosphereSettings s;
  s.atmos_dir = g.string();
  s.profile_file_name = "afglus.dat";
  // The profile name, surface pressure and three columns must equal those in run_whole. A change
  // on one side only would alter the profile and make the arrays differ.
  s.pressure_surface_mb = 1013.25;
  s.ozone_column = 300.0;
  s.h2o_column = 2.0;
  s.no2_column = 0.3;
  s.gas_abs_flag = true;
  vrt::gas::AtmosphereStore store;
  vrt::gas::atmosphere_gas_setup(s, lbl_grid::nwv, grid.data(), store);
  std::cout << "  VmHWM " << vm_hwm_kb() / 1024 << " MB\n";
  save_arrays(store.absorption, out);
  return 0;
}

// The same with the four tables read whole and held together, searched as
// written (every step through uvip3p).
int run_whole(const fs::path& g, const fs::path& out) {
  vrt::FArray<double, 1> grid("wv");
  wv_lbl_setup(grid);
  const double* wv = grid.data();
  const int nwv = lbl_grid::nwv;
  const atmos_configuration_directory::AtmosDirectory dir{g.string()};
  namespace ap = atmosphere_profile;
  ap::AtmosphereProfile prof;
  ap::atmosphere_profile_readin(prof, dir, "afglus.dat");
  double ps = 1013.25;
  ap::surface_pressure_rescale(prof, ps);
  ap::gas_column_rescale(prof, 300.0, 2.0);
  ap::no2_column_rescale(prof, 0.3);
  vrt::gas::GasAbsorption a;
  vrt::gas::gas_abs_coeff_allo(a, nwv, prof.npgrid);
  const auto t0 = std::chrono::steady_clock::now();
  // All four tables stay in scope until the function returns, so the peak includes them together
  // as well as the coefficient arrays.
  const WholeTable h = read_whole_single(h2o_path(g), true);
  const WholeTable c = read_whole_single(co2_path(g), false);
  const WholeTable m = read_whole_single(ch4_path(g), false);
  const WholeTable o = read_whole_o2(g);
  const int np = prof.npgrid;
  const double *p = prof.p_grid.data(), *t = prof.tem_field.data(), *n = prof.numden_total_field.data();
  reference_search(h, vrt::gas::h2o_in_range, np, nwv, wv, p, t, n, prof.vmr_h2o_field.data(), a.gas_abs_coeff_h2o.data());
  reference_search(c, vrt::gas::co2_in_range, np, nwv, wv, p, t, n, prof.vmr_co2_field.data(), a.gas_abs_coeff_co2.data());
  reference_search(m, vrt::gas::ch4_in_range, np, nwv, wv, p, t, n, prof.vmr_ch4_field.data(), a.gas_abs_coeff_ch4.data());
  reference_search(o, vrt::gas::oxygen2_in_range, np, nwv, wv, p, t, n, prof.vmr_oxygen_field.data(), a.gas_abs_coeff_o2.data());
  ozone_abs_data::OzoneTable ozone;
  vrt::gas::ozone_abs_readin(ozone, dir);
  vrt::gas::ozone_abs_search(ozone, np, nwv, wv, p, t, n, prof.vmr_ozone_field.data(), a.gas_abs_coeff_o3.data());
  no2_abs_data::No2Table no2;
  vrt::gas::no2_abs_readin(no2, dir);
  vrt::gas::no2_abs_search(no2, np, nwv, wv, p, t, n, prof.vmr_no2_field.data(), a.gas_abs_coeff_no2.data());
  // O4 has no array of its own: it is given the O2 array, and the sum below has no separate term
  // for it. It must therefore run after the O2 search and before the sum.
  vrt::gas::o4_abs_search(np, nwv, wv, p, t, n, prof.vmr_oxygen_field.data(), a.gas_abs_coeff_o2.data());
  for (int i = 1; i <= np; ++i)
    for (int w = 1; w <= nwv; ++w)
      a.gas_abs_coeff(w, i) = a.gas_abs_coeff_h2o(w, i) + a.gas_abs_coeff_co2(w, i) + a.gas_abs_coeff_ch4(w, i) +
                              a.gas_abs_coeff_o2(w, i) + a.gas_abs_coeff_o3(w, i) + a.gas_abs_coeff_no2(w, i);
  std::cout << "  whole-table read and search "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
  std::cout << "  VmHWM " << vm_hwm_kb() / 1024 << " MB\n";
  save_arrays(a, out);
  return 0;
}

// Wall time as seen by the parent, including process start-up and saving the arrays, and the peak
// memory. A peak of -1 marks a child that failed.
struct Result {
  double seconds;
  long maxrss_mb;
};

// Runs one variant by forking and executing this same program with three arguments, which main
// recognises as the child form. The new process image starts without memory left over from the
// other variant.
Result child(const std::string& mode, const fs::path& g, const fs::path& out) {
  // Flushed before the fork so that this heading appears ahead of anything the child prints.
  std::cout << mode << " on " << g.filename().string() << ":\n" << std::flush;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The link names the running executable whatever the current folder or the way the program was
    // called.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    execl(self.c_str(), self.c_str(), mode.c_str(), g.c_str(), out.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without flushing stdio buffers copied from the
    // parent, and the non-zero code makes the parent report a failure.
    _exit(127);
  }
  int status = 0;
  rusage u{};
  // wait4 returns the resource usage of this one child, whereas the usage summed up for all
  // children would carry the largest peak over to later runs.
  wait4(pid, &status, 0, &u);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cout << "  FAILED (status " << status << ")\n";
    return {sec, -1};
  }
  // Linux reports ru_maxrss in kilobytes; the integer division rounds down to whole megabytes.
  return {sec, u.ru_maxrss / 1024};
}

// Compares in blocks of 1 MiB and stops at the first difference in length or content. Two equal
// files of 2.5 MiB give reads of 1, 1, 0.5 and 0 MiB, and the empty read ends the loop with true.
// Being bytewise, it also tells 0.0 from -0.0.
bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Three arguments mean a child started by child(): mode, table folder, output file. The
  // documented usage takes at most one, so the two forms cannot be confused.
  if (argc == 4) {
    const std::string mode = argv[1];
    return vrt::guarded_main([&] {
      // While failbit is set, everything sent to std::cout is dropped, including lines from the
      // run functions. It has to be cleared before the peak is printed below.
      std::cout.setstate(std::ios::failbit);  // the readers' progress lines
      const int rc = mode == "compact" ? run_compact(argv[2], argv[3]) : run_whole(argv[2], argv[3]);
      std::cout.clear();
      std::cout << "  VmHWM " << vm_hwm_kb() / 1024 << " MB\n";
      return rc;
    });
  }
  // The process id keeps the default folders of simultaneous runs apart.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("gas_stage_bench_" + std::to_string(getpid()));
  fs::create_directories(work);
  struct Layout {
    const char* name;
    long chunk;
  };
  // A chunk of 0 rows selects the contiguous layout.
  const Layout layouts[] = {{"contiguous", 0}, {"chunked_deflate", 1000}};
  std::cout << "gas stage on full-size synthetic tables in " << work.string() << "\n";
  bool all_same = true;
  for (const Layout& l : layouts) {
    const fs::path g = work / l.name;
    std::cout << "writing " << l.name << " tables\n" << std::flush;
    generate(g, l.chunk);
    const Result rc = child("compact", g, work / "compact.bin");
    const Result rw = child("whole", g, work / "whole.bin");
    const bool same = same_file(work / "compact.bin", work / "whole.bin");
    all_same = all_same && same;
    std::printf("%-16s compacted: %7.2f s, peak %5ld MB | whole tables: %7.2f s, peak %5ld MB | arrays %s\n",
                l.name, rc.seconds, rc.maxrss_mb, rw.seconds, rw.maxrss_mb,
                same ? "bit-identical" : "DIFFER");
    // Empties the stdio buffer before the next child starts, which keeps the lines in order when
    // output goes to a file or pipe.
    std::fflush(stdout);
    // Removing each layout's tables before the next is written keeps the disk space needed to
    // about one set.
    fs::remove_all(g);
  }
  fs::remove_all(work);
  // The exit code reflects only the bit comparison, not times or memory.
  return all_same ? 0 : 1;
}
