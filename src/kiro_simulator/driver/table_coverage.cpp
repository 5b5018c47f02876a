/*
 * Stops a run at start-up when a spectral table ends short of a wavelength it will be read at.
 * check_table_coverage flags line-by-line points, one flag per grid point, so that overlapping
 * windows merge. It then reduces the flagged points and the excitation wavelengths to a Span per
 * table, which require_cover compares with the table's two end points. Comparing ends is enough
 * only because the tables ascend. The run state must already hold the bands, the grid and the
 * tables.
 */
#include "driver/table_coverage.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "driver/band_averaging.hpp"
#include "driver/band_loop.hpp"
#include "driver/lbl_grid.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/pure_water.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/solar_spectrum.hpp"

namespace vrt::driver {

namespace {

namespace kid = kiro_instrument_design;

// The smallest and the largest wavelength asked of a table (nm).
struct Span {
  // The inverted start makes the first add set both ends, and leaves lo > hi as the mark of a span
  // nothing was added to.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double x) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
};

// Marks the line-by-line points of a band's widest window.
void mark_window(std::vector<char>& asked, const FArray<double, 1>& wv, double centre,
                 double fwhm) {
  // The window's ends are 1-based and inclusive, while the flags count from 0.
  const BandWindow w = band_window(centre, fwhm, true, wv.data(), lbl_grid::nwv);
  for (int i = w.ib0; i <= w.ib1; ++i) asked[static_cast<std::size_t>(i - 1)] = 1;
}

// Stops unless the table's wavelengths x[0] .. x[n-1] (ascending, in nm
// times `to_nm`) hold the span.
void require_cover(const std::string& table, const std::filesystem::path& path, const double* x,
                   std::size_t n, double to_nm, const Span& asked) {
  // Nothing asked means nothing to cover; the test on n also keeps x[n - 1] inside the array.
  if (asked.lo > asked.hi || n == 0) return;
  const double first = x[0] * to_nm, last = x[n - 1] * to_nm;
  double outside = 0.0;
  // The comparison is exact, without a tolerance: a request equal to the table's end is covered.
  if (asked.hi > last)
    outside = asked.hi;
  else if (asked.lo < first)
    outside = asked.lo;
  else
    return;
  fatal_stop(table + " " + path.string() + " COVERS" + free_format(first) + " TO" +
             free_format(last) + " NM; THE RUN NEEDS IT AT" + free_format(outside) + " NM");
}

}  // namespace

void check_table_coverage(const RunState& st, const std::string& aux_dir) {
  const RunConfig& cfg = st.config;
  const std::size_t nwv = static_cast<std::size_t>(lbl_grid::nwv);
  // Stays empty without inelastic scattering, so the loops over it below add nothing.
  std::vector<double> excitation;
  if (st.inelastic())
    for (int k = 1; k <= st.spectra.nflrscgrid; ++k)
      excitation.push_back(st.spectra.lambdaexflrsc(k));

  // The simulation bands' windows, then the reported bands' windows.
  std::vector<char> solved(nwv, 0);
  const BandRange range = band_range(st.bands, cfg.wv_seg_flag);
  for (int b = range.first; b <= range.last; ++b)
    mark_window(solved, st.wv, st.bands.wv_band_hypo(b), st.bands.kiro_fwhm_hypo(b));
  // Starts from the solved points because the water tables are read at those as well as in the
  // reported windows.
  std::vector<char> reported = solved;
  const ReportedBands rb = reported_bands(cfg.wv_seg_flag, st.bands.nwv_band, st.bands.wv_band.data());
  for (int j = rb.first; j < rb.first + rb.count; ++j)
    if (!(st.bands.wv_band(j) > rb.skip_above)) mark_window(reported, st.wv, st.bands.wv_band(j), st.bands.kiro_fwhm(j));

  // The sun is needed only where the solver runs, so the reported windows do not count here.
  Span sun;
  for (std::size_t i = 0; i < nwv; ++i)
    if (solved[i]) sun.add(st.wv(static_cast<long>(i) + 1));
  for (double x : excitation) sun.add(x);
  // This table is in micrometres, hence the factor 1000: an end at 0.4 is compared as 400 nm.
  require_cover("THE SOLAR SPECTRUM", st.sun->spectrum_file, st.sun->wvsun.data(),
                st.sun->wvsun.size(), 1000.0, sun);

  // Without such an ocean model the water tables are not asked for; the solar check above applies
  // to every run.
  if (cfg.ocean_case_select < 1) return;
  Span visible, longer;
  // A wavelength exactly at the split belongs to the visible table.
  auto add_water = [&](double x) { (x > water_tables_split_nm ? longer : visible).add(x); };
  for (std::size_t i = 0; i < nwv; ++i)
    if (reported[i]) add_water(st.wv(static_cast<long>(i) + 1));
  for (double x : excitation) add_water(x);
  // A run wholly on one side of the split leaves the other span empty, and that table then passes
  // whatever its range.
  require_cover("THE PURE-WATER ABSORPTION TABLE", join_directory(aux_dir, water_coef_file),
                st.pure_water.wv_pf_lut.data(), st.pure_water.wv_pf_lut.size(), 1.0, longer);
  require_cover("THE PURE-WATER ABSORPTION TABLE", join_directory(aux_dir, ioccg_water_file),
                st.pure_water.wv_aw_ioccg_lut.data(), st.pure_water.wv_aw_ioccg_lut.size(), 1.0,
                visible);
}

}  // namespace vrt::driver
