// Generator of the rough-sea emissivity tables.
//
// Computes the emissivity of the wind-roughened water surface (Fresnel
// reflection of Cox-Munk facets, weighted by their projected area and
// normalised to the surface's projected area, with the pure-water index of
// Hale and Querry 1973) at the 19 table wavelengths, the 11 view angles and
// the 6 wind speeds, and prints the C++ source that embeds them, each entry
// round(emissivity x 100000). Regenerate with
//   build/tools/seaemis_tables/seaemis_tables > src/core/surface/sea_emissivity_tables.cpp
#include <cmath>
#include <cstdio>

#include "foundation/fatal.hpp"
#include "surface/sea_emissivity_model.hpp"
#include "surface/sea_emissivity_tables.hpp"

namespace {

constexpr double pi = 3.14159265358979323846;
const char* const table_names[vrt::seaemis::n_tables] = {"e0", "e1", "e3", "e5", "e10", "e15"};

int run() {
  using namespace vrt::seaemis;
  const vrt::WaterIndex* index = vrt::water_index_hale_querry();
  for (int iw = 0; iw < n_wavelengths; ++iw)
    if (index[iw].lambda_um != wavelengths[iw])
      vrt::fatal_stop("seaemis_tables: water index and table wavelengths differ");

  std::printf(
      "// Rough-sea emissivity tables, printed by tools/seaemis_tables (do not edit by\n"
      "// hand; see tools/seaemis_tables/README.md). Emissivity x 100000 of water\n"
      "// facets with Cox-Munk isotropic slopes, sigma^2 = 0.003 + 0.00512 U, each\n"
      "// emitting 1 - Fresnel reflectance, weighted by projected area in the view\n"
      "// direction and normalised to the mean projected area; water index of\n"
      "// Hale and Querry (1973). One row per wavelength, view angles 0, 10, 20,\n"
      "// 30, 40, 50, 60, 70, 75, 80, 85 degrees.\n"
      "#include \"surface/sea_emissivity_tables.hpp\"\n\n"
      "namespace vrt::seaemis {\n");
  for (int it = 0; it < n_tables; ++it) {
    const double sigma2 = vrt::coxmunk_isotropic_slope_variance(table_winds[it]);
    std::printf("\n// Wind %g m/s.\nconst int %s[n_entries] = {\n", table_winds[it], table_names[it]);
    for (int iw = 0; iw < n_wavelengths; ++iw) {
      std::printf("    ");
      for (int ia = 0; ia < n_angles; ++ia) {
        const double eps = vrt::rough_sea_emissivity(index[iw].n_re, index[iw].n_im, sigma2,
                                                     view_zenith_deg[ia] * pi / 180.0);
        std::printf("%ld,%s", std::lround(eps * 100000.0), ia + 1 < n_angles ? " " : "");
      }
      std::printf("  // %g um\n", wavelengths[iw]);
    }
    std::printf("};\n");
  }
  std::printf("\n}  // namespace vrt::seaemis\n");
  return 0;
}

}  // namespace

int main() { return vrt::guarded_main(run); }
