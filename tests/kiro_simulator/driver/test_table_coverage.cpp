// Whether the spectral tables cover the run: the solar spectrum over the
// windows of the run's simulation bands, the pure-water tables (for the
// ocean models that read them) over those and the reported bands' windows,
// each split at 550 nm; a table cut short stops naming itself, its range and
// the wavelength farthest outside, at either end.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "driver/band_loop.hpp"
#include "driver/lbl_grid.hpp"
#include "driver/table_coverage.hpp"
#include "foundation/fortran_format.hpp"
#include "particle_optics/pure_water.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/solar_spectrum.hpp"
#include "test_support.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;
using namespace vrt::driver;

namespace {

// A copy of a table keeping its first `header` lines and the rows whose
// first value lies in [lo, hi].
void cut_table(const fs::path& from, const fs::path& to, int header, double lo, double hi) {
  std::ifstream in(from);
  std::ofstream out(to);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < header) {
      out << line << '\n';
      continue;
    }
    std::istringstream s(line);
    double x = 0.0;
    s >> x;
    if (x >= lo && x <= hi) out << line << '\n';
  }
}

// The first or last line-by-line point of the widest window of simulation
// band b.
double window_end(const vrt::InstrumentBands& bands, const vrt::FArray<double, 1>& wv, int b,
                  bool last) {
  const BandWindow w = band_window(bands.wv_band_hypo(b), bands.kiro_fwhm_hypo(b), true,
                                   wv.data(), lbl_grid::nwv);
  return wv(last ? w.ib1 : w.ib0);
}

class TableCoverage : public vrt::test::WholeRunFixture {};

TEST_F(TableCoverage, EachTableCutShortStopsNamingItsRangeAndTheWavelength) {
  const fs::path example_aux = vrt::test::example_dir() / "aux";
  if (!fs::exists(example_aux / vrt::radiometer_response_file)) GTEST_SKIP() << "no example data";
  vrt::test::TempDir dir;
  const fs::path aux = dir.path() / "aux";
  fs::copy(example_aux, aux, fs::copy_options::recursive);
  const fs::path solar = aux / vrt::solar_primary_file;
  const fs::path water = aux / vrt::water_coef_file;
  const fs::path visible = aux / vrt::ioccg_water_file;
  // The band counts of the simulation list come with the band set: the
  // short-wave infrared bands end the first part, the second polarimeter's
  // four bands the list.
  vrt::FArray<double, 1> grid("wv");
  wv_lbl_setup(grid);
  vrt::InstrumentBands set;
  vrt::wv_kiro_setup(example_aux.string(), set);
  const int last_swir = set.nwv_band_seg1p2_hypo, first_seg4 = set.nwv_band_hypo - 3,
            last_seg4 = set.nwv_band_hypo;
  vrt::test::release_run_stores();

  struct Case {
    const char* what;
    int wv_seg_flag;
    int ocean_case_select;
    std::function<void()> cut;     // spoils a copied table
    std::function<std::string()> message;  // empty: covered
  };
  const auto covers = [](const std::string& table, const fs::path& f, double a, double b, double x) {
    return table + " " + f.string() + " COVERS" + vrt::free_format(a) + " TO" + vrt::free_format(b) +
           " NM; THE RUN NEEDS IT AT" + vrt::free_format(x) + " NM";
  };
  const Case cases[] = {
      {"solar spectrum ending at 2000 nm, short-wave infrared bands", 2, 1,
       [&] { cut_table(example_aux / vrt::solar_primary_file, solar, 1, 0.0, 2000.0); },
       [&] { return covers("THE SOLAR SPECTRUM", solar, 202.0, 2000.0, window_end(set, grid, last_swir, true)); }},
      {"solar spectrum from 450 nm, band set 4", 4, -200,
       [&] { cut_table(example_aux / vrt::solar_primary_file, solar, 1, 450.0, 3000.0); },
       [&] { return covers("THE SOLAR SPECTRUM", solar, 450.0, 2730.0, window_end(set, grid, first_seg4, false)); }},
      {"solar spectrum ending at 2000 nm, band set 4", 4, 1,
       [&] { cut_table(example_aux / vrt::solar_primary_file, solar, 1, 0.0, 2000.0); }, [] { return std::string(); }},
      {"pure water ending at 500 nm, ocean model 1", 4, 1,
       [&] { cut_table(example_aux / vrt::water_coef_file, water, 30, 0.0, 500.0); },
       [&] { return covers("THE PURE-WATER ABSORPTION TABLE", water, 200.0, 500.0, window_end(set, grid, last_seg4, true)); }},
      {"pure water ending at 500 nm, ocean model 3, short-wave infrared", 2, 3,
       [&] { cut_table(example_aux / vrt::water_coef_file, water, 30, 0.0, 500.0); },
       [&] { return covers("THE PURE-WATER ABSORPTION TABLE", water, 200.0, 500.0, window_end(set, grid, last_swir, true)); }},
      {"visible pure-water table from 450 nm", 4, 2,
       [&] { cut_table(example_aux / vrt::ioccg_water_file, visible, 13, 450.0, 2000.0); },
       [&] { return covers("THE PURE-WATER ABSORPTION TABLE", visible, 450.0, 1230.0, window_end(set, grid, first_seg4, false)); }},
      {"pure water ending at 500 nm, pure-water ocean", 4, 0,
       [&] { cut_table(example_aux / vrt::water_coef_file, water, 30, 0.0, 500.0); }, [] { return std::string(); }},
      {"pure water ending at 500 nm, land", 4, -200,
       [&] { cut_table(example_aux / vrt::water_coef_file, water, 30, 0.0, 500.0); }, [] { return std::string(); }},
      {"the example tables, every band", 0, 1, [] {}, [] { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::test::release_run_stores();
    for (const char* f : {vrt::solar_primary_file, vrt::water_coef_file, vrt::ioccg_water_file})
      fs::copy_file(example_aux / f, aux / f, fs::copy_options::overwrite_existing);
    c.cut();
    RunState st;
    wv_lbl_setup(st.wv);
    vrt::wv_kiro_setup(example_aux.string(), st.bands);
    std::string a = aux.string();
    vrt::sunlreadin(a, *st.sun);
    vrt::water_absorption_read(st.pure_water, aux);
    vrt::water_absorption_ioccg_read(st.pure_water, aux);
    st.config.wv_seg_flag = c.wv_seg_flag;
    st.config.ocean_case_select = c.ocean_case_select;
    const std::string expected = c.message();
    if (expected.empty())
      check_table_coverage(st, aux.string());
    else
      EXPECT_FATAL(check_table_coverage(st, aux.string()), expected);
  }
}

}  // namespace
