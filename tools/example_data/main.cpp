// Writes the example data set into a folder:
//   vrt_example_data OUT [--full] [--chunked] [--gas-only] [--real DIR] [--phytoplankton FILE] [--quiet]
// --full writes the gas look-up tables with the mission tables' extents
// (about 1.6 GB, for memory benchmarks); --chunked stores their cross
// sections chunked and deflated; --gas-only writes the gas tables alone.
// The real public tables are copied from DIR (default: data/example of the
// source tree this program was built from).
#include <chrono>
#include <cstdio>
#include <string>

#include "example_data.hpp"
#include "foundation/fatal.hpp"

int main(int argc, char** argv) {
  return vrt::guarded_main([&] {
    vrt::example_data::Options o;
    o.real_dir = std::filesystem::path(VRT_SOURCE_DIR) / "data" / "example";
    o.phytoplankton_table = std::filesystem::path(VRT_SOURCE_DIR) / "data" / "phytoplankton_absorption_table.txt";
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--full") o.size = vrt::example_data::GasTableSize::full;
      else if (a == "--chunked") o.chunked_xsec = true;
      else if (a == "--gas-only") o.gas_tables_only = true;
      else if (a == "--quiet") o.progress = false;
      else if (a == "--real" && i + 1 < argc) o.real_dir = argv[++i];
      else if (a == "--phytoplankton" && i + 1 < argc) o.phytoplankton_table = argv[++i];
      else if (!a.empty() && a[0] != '-' && o.out.empty()) o.out = a;
      else vrt::fatal_stop("USAGE: vrt_example_data OUT [--full] [--chunked] [--gas-only] [--real DIR] "
                           "[--phytoplankton FILE] [--quiet]; unknown argument " + a);
    }
    if (o.out.empty())
      vrt::fatal_stop("USAGE: vrt_example_data OUT [--full] [--chunked] [--gas-only] [--real DIR] "
                      "[--phytoplankton FILE] [--quiet]");
    const auto start = std::chrono::steady_clock::now();
    vrt::example_data::generate(o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (o.progress) std::printf("example data elapsed time = %.3f\n", s);
    return 0;
  });
}
