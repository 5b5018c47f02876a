// vrt_scene_compare KIND TABLE FIELD: compares every entry of a published
// benchmark table with a field printed by vrt_scene and prints the largest
// differences. KIND is "reflection" (the Rayleigh table of the reflected
// field at the top) or "internal" (the L = 11 aerosol table of the field
// inside the layer). Exit status 1 when an entry is outside the tolerance.
#include <iostream>
#include <string>

#include "benchmark_tables.hpp"
#include "fatal.hpp"

int main(int argc, char** argv) {
  return vrt::guarded_main([&]() {
    using namespace vrt::scene;
    if (argc != 4) vrt::fatal_stop("USAGE: vrt_scene_compare reflection|internal TABLE FIELD");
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
    const int failed = report(std::cout, std::string(argv[2]) + " (" + convention.reason + ")",
                              compare(table, field, convention));
    std::cout << "  solver run time " << field.seconds << " s\n";
    return failed == 0 ? 0 : 1;
  });
}
