// vrt_scene_compare KIND TABLE FIELD: compares every entry of a published
// benchmark table with a field printed by vrt_scene and prints the largest
// differences. KIND is "reflection" (the Rayleigh table of the reflected
// field at the top) or "internal" (the L = 11 aerosol table of the field
// inside the layer). Exit status 1 when an entry is outside the tolerance;
// with a fourth argument "list" every such entry is printed as well.
#include <iostream>
#include <string>

#include "benchmark_tables.hpp"
#include "foundation/fatal.hpp"

int main(int argc, char** argv) {
  return vrt::guarded_main([&]() {
    using namespace vrt::scene;
    const bool list = argc == 5 && std::string(argv[4]) == "list";
    if (argc != 4 && !list) vrt::fatal_stop("USAGE: vrt_scene_compare reflection|internal TABLE FIELD [list]");
    const std::string kind = argv[1];
    BenchmarkTable table;
    StokesConvention convention;
    if (kind == "reflection") {
      table = read_reflection_table(argv[2]);
      convention = rayleigh_table_convention();
    } else if (kind == "internal") {
      table = read_internal_field_table(argv[2]);
      convention = aerosol_table_convention();
    } else {
      vrt::fatal_stop("UNKNOWN TABLE KIND '" + kind + "' (reflection or internal)");
    }
    const Field field = read_field(argv[3]);
    const auto comparisons = compare(table, field, convention);
    const int failed = report(std::cout, std::string(argv[2]) + " (" + convention.reason + ")",
                              comparisons);
    if (list)
      for (const auto& c : comparisons)
        if (!c.ok())
          std::cout << "  outside: line " << c.entry.line << " " << "IQUV"[c.entry.component]
                    << " tau " << c.entry.tau << " mu " << c.entry.mu << " phi " << c.entry.phi
                    << " table " << c.entry.value << " computed " << c.computed << "\n";
    std::cout << "  solver run time " << field.seconds << " s\n";
    return failed == 0 ? 0 : 1;
  });
}
