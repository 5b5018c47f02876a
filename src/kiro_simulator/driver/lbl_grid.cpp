/*
 * Expands a table of constant-step segments into one wavelength array, and separately lays out the
 * output view directions. The table's point counts are checked before the output is allocated, so
 * a refused table leaves the array untouched. The direction routine shares nothing with the grid
 * and writes straight into the caller's arrays.
 */
#include "driver/lbl_grid.hpp"

#include <cmath>

#include "foundation/fatal.hpp"

namespace lbl_grid {

void build_grid(const std::array<int, n_segments>& size,
                const std::array<double, n_segments>& start,
                const std::array<double, n_segments>& step, vrt::FArray<double, 1>& out) {
  long first12 = 0;
  // A size of zero or less counts as an empty segment, matching the fill loop, which then writes
  // nothing and does not advance.
  for (int s = 0; s < 12; ++s) first12 += size[s] > 0 ? size[s] : 0;
  if (first12 != 19428) vrt::fatal_stop("CHECK NWV_SEG1");
  long total = 0;
  for (int s = 0; s < n_segments; ++s) total += size[s] > 0 ? size[s] : 0;
  // Together the two conditions below fix the last segment at 36074 - 35924 = 150 points.
  long before_last = total - (size[n_segments - 1] > 0 ? size[n_segments - 1] : 0);
  // The grid has room for nwv points only: a table holding another total is
  // refused before anything is written.
  if (before_last != 35924 || total != nwv) vrt::fatal_stop("CHECK WV ASSIGNMENT");
  out.allocate(nwv);
  // Points written so far: segment one fills 1..50 with 300..349 nm, so segment two starts at
  // out(51) = 349.5 + 0.5 = 350 nm.
  long o = 0;
  for (int s = 0; s < n_segments; ++s) {
    // Every point from its own integer index: no accumulated steps.
    for (int j = 1; j <= size[s]; ++j) out(o + j) = start[s] + static_cast<double>(j) * step[s];
    if (size[s] > 0) o += size[s];
  }
}

}  // namespace lbl_grid

void wv_lbl_setup(vrt::FArray<double, 1>& wv) {
  lbl_grid::build_grid(lbl_grid::wavelength_band_size, lbl_grid::wavelength_band_start,
                       lbl_grid::wavelength_step, wv);
}

void muphioutass(int n_mu_out, int n_phi_out, double* mu_out, double* phi_out) {
  const double pi = 3.14159265358979323846;
  if (n_mu_out > 1 && n_mu_out % 2 != 0)
    vrt::fatal_stop("N_MU_OUT = " + std::to_string(n_mu_out) +
                    ": AN ODD NUMBER OF VIEW ZENITH ANGLES ABOVE 1 IS NOT SUPPORTED");
  if (n_mu_out == 1) {
    mu_out[0] = std::cos(0.0 / 180.0 * pi);
  } else if (n_mu_out > 1) {
    const double step = 180.0 / static_cast<double>(n_mu_out);
    // Fills mirrored pairs from both ends: four angles give 0, 45, 135 and 180 degrees, and 90 is
    // never reached.
    for (int i = 1; i <= n_mu_out / 2; ++i) {
      const double a = static_cast<double>(i - 1) * step;
      mu_out[i - 1] = std::cos(a / 180.0 * pi);
      mu_out[n_mu_out - i] = std::cos((180.0 - a) / 180.0 * pi);
    }
  }
  // A single azimuth is handled apart because the general formula would divide by zero.
  if (n_phi_out == 1) {
    phi_out[0] = 0.0;
  } else if (n_phi_out > 1) {
    for (int j = 1; j <= n_phi_out; ++j)
      phi_out[j - 1] = static_cast<double>(j - 1) * 180.0 / static_cast<double>(n_phi_out - 1) *
                       pi / 180.0;
  }
}
