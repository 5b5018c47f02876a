/*
 * Turns cross-section tables and a finished atmosphere profile into absorption coefficients in
 * m^-1, one value per kept wavelength point and profile level. The O3 and NO2 readers and searches
 * are thin wrappers around one shared reader and one shared interpolating search, while the O2-O2
 * bands need no file. The searches add into the array they are given, so the assembly zeroes its
 * arrays first, runs the gases one after another and sums them last. The set-up function drives
 * the whole chain: directory, profile, surface cut, column rescaling, allocation, then the
 * optional assembly.
 */
#include "atmosphere/gas_absorption.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_tables.hpp"
#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"
#include "foundation/timing.hpp"

namespace vrt::gas {

namespace {

// Pointers to the four columns of a caller's table, which lets one reader fill both the O3 and the
// NO2 structure. It owns nothing, so the table must outlive the call.
struct FitTable {
  std::vector<double>* wv;
  std::vector<double>* c0;
  std::vector<double>* c1;
  std::vector<double>* c2;
};

// Reads the records in file order, stores them reversed, then checks the wavelengths. The columns
// are replaced by assign, so an earlier content of the table does not survive.
void read_fit_table(const std::filesystem::path& path, const FitTable& t) {
  std::cout << " Reading cross-section table " << path.string() << '\n' << std::flush;
  TextTable file(path);
  file.skip_lines(10);
  std::vector<std::array<double, 4>> rec;
  // The source line of each record, kept because the order of the wavelengths is checked only
  // after the whole file has been read.
  std::vector<long> line;
  std::vector<double> r;
  while (!file.at_end()) {
    file.read_reals(4, r);
    rec.push_back({r[0], r[1], r[2], r[3]});
    line.push_back(file.line_number());
  }
  // Two records are the minimum: the direction test below reads entry 1, and the search
  // interpolates between neighbouring entries.
  if (rec.size() < 2) file.fail("fewer than two cross-section records");
  const std::size_t n = rec.size();
  // The first record becomes the last table entry.
  t.wv->assign(n, 0.0);
  t.c0->assign(n, 0.0);
  t.c1->assign(n, 0.0);
  t.c2->assign(n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    (*t.wv)[n - 1 - r] = rec[r][0];
    (*t.c0)[n - 1 - r] = rec[r][1];
    (*t.c1)[n - 1 - r] = rec[r][2];
    (*t.c2)[n - 1 - r] = rec[r][3];
  }
  // The first two stored entries fix the direction that the rest must follow. If they are equal,
  // up is false and the first comparison below stops the run.
  const bool up = (*t.wv)[1] > (*t.wv)[0];
  for (std::size_t i = 1; i < n; ++i) {
    const double a = (*t.wv)[i - 1], b = (*t.wv)[i];
    // The negated comparison also catches a NaN wavelength. Entry i - 1 came from record n - i, so
    // the stop names the record of the pair that stands later in the file: with n = 5 and i = 1,
    // entries 0 and 1 are records 4 and 3, and the line of record 4 is reported.
    if (!(up ? b > a : b < a))
      fatal_stop("ERROR READING " + path.string() + " AT LINE " +
                 std::to_string(line[n - i]) +
                 ": the wavelengths are not strictly monotonic");
  }
}

// Interpolates the three fit coefficients to the grid wavelengths, evaluates the quadratic at each
// level's temperature, and adds cross section times the gas's number density to k. Grid
// wavelengths outside lo to hi leave k unchanged.
void fit_search(const std::vector<double>& tw, const std::vector<double>& c0,
                const std::vector<double>& c1, const std::vector<double>& c2, double lo, double hi,
                double temref, const char* gas, int npgrid, int nwv, const double* wv,
                const double* temp, const double* n_air, const double* vmr, double* k) {
  // An unread table is empty. Stopping here also keeps the clamp below valid, since its upper
  // bound n - 1 must not fall under 1.
  if (tw.size() < 2) fatal_stop(std::string("THE ") + gas + " CROSS-SECTION TABLE HAS NOT BEEN READ");
  const int n = static_cast<int>(tw.size());
  // The fit coefficients at the grid wavelengths inside the table's range,
  // interpolated once for all levels (they do not depend on the level).
  std::vector<int> inside;
  std::vector<double> a0, a1, a2;
  for (int w = 0; w < nwv; ++w) {
    const double l = wv[w];
    // Written as a negation so that a NaN wavelength is skipped too.
    if (!(l >= lo && l <= hi)) continue;
    // The clamp keeps both g and g + 1 inside the table: with n = 5 the clamped value is 1 to 4
    // and g is 0 to 3. A wavelength within lo to hi but beyond the tabulated ends therefore uses
    // the end interval.
    const int g = std::clamp(vrt::bisearch(n, tw.data(), l), 1, n - 1) - 1;
    inside.push_back(w);
    a0.push_back(line2(tw[g], tw[g + 1], c0[g], c0[g + 1], l));
    a1.push_back(line2(tw[g], tw[g + 1], c1[g], c1[g + 1], l));
    a2.push_back(line2(tw[g], tw[g + 1], c2[g], c2[g + 1], l));
  }
  for (int i = 0; i < npgrid; ++i) {
    const double dt = temp[i] - temref;
    // Number density of the gas in m^-3; times a cross section in m^2 it gives m^-1.
    const double f = vmr[i] * n_air[i];
    for (std::size_t j = 0; j < inside.size(); ++j) {
      double s = (dt * dt * a2[j] + (a1[j] * dt + a0[j])) * fit_unit * cm2_to_m2;
      // The quadratic can dip below zero where the fit is poor, and a negative cross section would
      // reduce the total absorption.
      s = std::max(0.0, s);
      // The point runs fastest and the level is the stride: with nwv = 4, point index 2 on level
      // index 3 is element 2 + 4 * 3 = 14. The casts keep the product out of int arithmetic.
      double& kk = k[static_cast<std::size_t>(inside[j]) + static_cast<std::size_t>(nwv) * i];
      kk = kk + s * f;
    }
  }
}

// The seven coefficient arrays of g, the sum last.
std::array<vrt::FArray<double, 2>*, 7> coefficient_arrays(GasAbsorption& g) {
  return {&g.gas_abs_coeff_h2o, &g.gas_abs_coeff_co2, &g.gas_abs_coeff_ch4, &g.gas_abs_coeff_o2,
          &g.gas_abs_coeff_o3,  &g.gas_abs_coeff_no2, &g.gas_abs_coeff};
}

}  // namespace

void ozone_abs_readin(ozone_abs_data::OzoneTable& t,
                      const atmos_configuration_directory::AtmosDirectory& dir,
                      const std::filesystem::path& working_dir) {
  // Resolving gives a copy, so the caller's directory setting stays as it was.
  const atmos_configuration_directory::AtmosDirectory d = dir.resolved(working_dir);
  // The search subtracts this temperature before applying the fit, so it has to be set together
  // with the coefficients.
  t.temref_ozone_lut = 273.15;
  read_fit_table(d.gas_table_path("O3", "Ozone_abs_x_wTemperatureFit.dat"),
                 {&t.wv_ozone_abs_lut, &t.c0_array_ozone, &t.c1_array_ozone, &t.c2_array_ozone});
}

void no2_abs_readin(no2_abs_data::No2Table& t,
                    const atmos_configuration_directory::AtmosDirectory& dir,
                    const std::filesystem::path& working_dir) {
  const atmos_configuration_directory::AtmosDirectory d = dir.resolved(working_dir);
  t.temref_no2_lut = 273.15;
  read_fit_table(d.gas_table_path("NO2", "crs_NO2_UBremen_cf.dat"),
                 {&t.wv_no2_abs_lut, &t.c0_array_no2, &t.c1_array_no2, &t.c2_array_no2});
}

void ozone_abs_search(const ozone_abs_data::OzoneTable& t, int npgrid, int nwv, const double* wv,
                      const double*, const double* temp, const double* n_air, const double* vmr,
                      double* k) {
  using namespace ozone_abs_data;
  fit_search(t.wv_ozone_abs_lut, t.c0_array_ozone, t.c1_array_ozone, t.c2_array_ozone,
             wavelength_range_ozone[0], wavelength_range_ozone[1], t.temref_ozone_lut, "O3",
             npgrid, nwv, wv, temp, n_air, vmr, k);
}

void no2_abs_search(const no2_abs_data::No2Table& t, int npgrid, int nwv, const double* wv,
                    const double*, const double* temp, const double* n_air, const double* vmr,
                    double* k) {
  using namespace no2_abs_data;
  fit_search(t.wv_no2_abs_lut, t.c0_array_no2, t.c1_array_no2, t.c2_array_no2,
             wavelength_range_no2[0], wavelength_range_no2[1], t.temref_no2_lut, "NO2", npgrid, nwv,
             wv, temp, n_air, vmr, k);
}

// Unlike the O3 and NO2 searches, this one grows with the square of the O2 density, because two
// molecules take part in a collision.
void o4_abs_search(int npgrid, int nwv, const double* wv, const double*, const double*,
                   const double* n_air, const double* vmr, double* k) {
  using namespace o4_abs_data;
  // Each band's Gaussian times its strength at the grid wavelengths within
  // two widths of its centre, in the order of the wavelengths and then the
  // bands; they do not depend on the level.
  struct Term {
    int w;
    double strength;
  };
  // A point can hold several terms: 351 nm lies within two widths of both the 343.4 nm and the
  // 360.5 nm band.
  std::vector<Term> terms;
  for (int w = 0; w < nwv; ++w) {
    for (int b = 0; b < n_bands; ++b) {
      const double d = wv[w] - wv_o4_abs_lut[b];
      // At two full widths the Gaussian has fallen to exp(-16 ln 2) = 2^-16, about 1.5e-5 of its
      // peak, so little is lost by the cut.
      if (std::fabs(d) > 2.0 * fwhm_o4_lut[b]) continue;
      // A Gaussian of full width fwhm at half maximum (2.77... = 4 ln 2);
      // strength in 1e-46 cm^5.
      terms.push_back(
          {w, std::exp(-(d * d) / (fwhm_o4_lut[b] * fwhm_o4_lut[b] / 2.772588722239781)) * crs_o4_lut[b]});
    }
  }
  for (int i = 0; i < npgrid; ++i) {
    const double s = n_air[i] * vmr[i];  // O2 number density, m^-3
    // 1e-10 takes cm^5 m^-6 to m^-1.
    for (const Term& t : terms) {
      double& kk = k[static_cast<std::size_t>(t.w) + static_cast<std::size_t>(nwv) * i];
      // For example, a strength of 11 and s = 5e24 m^-3 give 11 * 2.5e49 * 1e-56 = 2.75e-6 m^-1.
      kk = kk + t.strength * s * s * 1e-10 * 1e-46;
    }
  }
}

void gas_abs_coeff_allo(GasAbsorption& g, const std::vector<int>& points, int nwv, int npgrid) {
  // Strict ascent within 1 to nwv rules out duplicates and keeps the index points[r] - 1 below
  // inside gas_abs_row.
  for (std::size_t r = 0; r < points.size(); ++r)
    if (points[r] < 1 || points[r] > nwv || (r > 0 && points[r] <= points[r - 1]))
      fatal_stop("GAS_ABS_COEFF_ALLO: KEPT POINT " + std::to_string(points[r]) + " (ENTRY " +
                 std::to_string(r + 1) + ") IS NOT ABOVE THE ONE BEFORE WITHIN 1 TO " +
                 std::to_string(nwv));
  g.gas_abs_point = points;
  // Inverse of the point list, with 0 for points not kept: points {2, 5} on a grid of 6 give {0,
  // 1, 0, 0, 2, 0}.
  g.gas_abs_row.assign(static_cast<std::size_t>(std::max(nwv, 0)), 0);
  for (std::size_t r = 0; r < points.size(); ++r)
    g.gas_abs_row[static_cast<std::size_t>(points[r] - 1)] = static_cast<int>(r) + 1;
  const int rows = static_cast<int>(points.size());
  for (auto* a : coefficient_arrays(g)) a->allocate(rows, npgrid);
}

// Keeps the whole grid by listing 1 to nwv, so row and point number coincide.
void gas_abs_coeff_allo(GasAbsorption& g, int nwv, int npgrid) {
  std::vector<int> every(static_cast<std::size_t>(std::max(nwv, 0)));
  for (int j = 1; j <= nwv; ++j) every[static_cast<std::size_t>(j - 1)] = j;
  gas_abs_coeff_allo(g, every, nwv, npgrid);
}

void gas_abs_coeff_deallo(GasAbsorption& g) {
  for (auto* a : coefficient_arrays(g)) a->deallocate();
  g.gas_abs_point.clear();
  g.gas_abs_row.clear();
}

void abs_coeff_init(GasAbsorption& g, const atmosphere_profile::AtmosphereProfile& ap,
                    const atmos_configuration_directory::AtmosDirectory& dir, int nwv,
                    const double* wv, const std::filesystem::path& working_dir) {
  const int rows = static_cast<int>(g.gas_abs_point.size());
  const int np = ap.npgrid;
  // The kept points were checked against the grid size given at allocation; the same size here
  // ensures that they index wv within its bounds.
  if (static_cast<int>(g.gas_abs_row.size()) != nwv)
    fatal_stop("ABS_COEFF_INIT: THE KEPT POINTS BELONG TO A GRID OF " +
               std::to_string(g.gas_abs_row.size()) + " POINTS, NOT " + std::to_string(nwv));
  // The searches write through raw pointers with rows as the stride, so a wrong shape would put
  // values in the wrong place or outside the array. The zero fill is needed because they add to
  // what is there, and a second call would otherwise accumulate.
  for (auto* a : coefficient_arrays(g)) {
    if (!a->allocated() || a->extent(1) != rows || a->extent(2) != np)
      fatal_stop("ABS_COEFF_INIT: '" + a->name() + "' DOES NOT EXIST WITH " + std::to_string(rows) +
                 " x " + std::to_string(np) + " ELEMENTS");
    a->fill(0.0);
  }
  // The wavelengths of the kept points: the searches run on this grid.
  std::vector<double> kept(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r)
    kept[static_cast<std::size_t>(r)] = wv[g.gas_abs_point[static_cast<std::size_t>(r)] - 1];
  const double* w = kept.data();
  const double* p = ap.p_grid.data();
  const double* t = ap.tem_field.data();
  const double* n = ap.numden_total_field.data();

  // One gas at a time: its grids and row plan are dropped before the next
  // gas is read; the rows themselves live only inside the search.
  GasTable table;
  h2o_abs_readin(table, dir, rows, w, working_dir);
  h2o_abs_search(table, np, rows, w, p, t, n, ap.vmr_h2o_field.data(), g.gas_abs_coeff_h2o.data());
  release_table(table);
  co2_abs_readin(table, dir, rows, w, working_dir);
  co2_abs_search(table, np, rows, w, p, t, n, ap.vmr_co2_field.data(), g.gas_abs_coeff_co2.data());
  release_table(table);
  ch4_abs_readin(table, dir, rows, w, working_dir);
  ch4_abs_search(table, np, rows, w, p, t, n, ap.vmr_ch4_field.data(), g.gas_abs_coeff_ch4.data());
  release_table(table);
  oxygen2_abs_readin(table, dir, rows, w, working_dir);
  oxygen2_abs_search(table, np, rows, w, p, t, n, ap.vmr_oxygen_field.data(),
                     g.gas_abs_coeff_o2.data());
  release_table(table);
  ozone_abs_data::OzoneTable ozone;
  ozone_abs_readin(ozone, dir, working_dir);
  ozone_abs_search(ozone, np, rows, w, p, t, n, ap.vmr_ozone_field.data(), g.gas_abs_coeff_o3.data());
  no2_abs_data::No2Table no2;
  no2_abs_readin(no2, dir, working_dir);
  no2_abs_search(no2, np, rows, w, p, t, n, ap.vmr_no2_field.data(), g.gas_abs_coeff_no2.data());
  // Adds to the O2 array on top of the lines already there, so it has to run before the sum below,
  // which has no separate O2-O2 term.
  o4_abs_search(np, rows, w, p, t, n, ap.vmr_oxygen_field.data(), g.gas_abs_coeff_o2.data());

  for (int i = 1; i <= np; ++i)
    for (int r = 1; r <= rows; ++r)
      g.gas_abs_coeff(r, i) = g.gas_abs_coeff_h2o(r, i) + g.gas_abs_coeff_co2(r, i) +
                              g.gas_abs_coeff_ch4(r, i) + g.gas_abs_coeff_o2(r, i) +
                              g.gas_abs_coeff_o3(r, i) + g.gas_abs_coeff_no2(r, i);
}

double atmosphere_gas_setup(const AtmosphereSettings& s, int nwv, const double* wv,
                            AtmosphereStore& store) {
  store.directory.atmos_dir = s.atmos_dir;
  // Resolved in the store itself, so the later readers find a finished setting and need not
  // consult the fallback file again.
  store.directory.atmos_dir_readin(s.working_dir);
  atmosphere_profile::AtmosphereProfile& ap = store.profile;
  atmosphere_profile::atmosphere_profile_readin(ap, store.directory, s.profile_file_name,
                                                s.working_dir);
  // A local copy, because the next call takes it by reference and changes it from mb to Pa:
  // 1013.25 becomes 101325.
  double ps = s.pressure_surface_mb;
  atmosphere_profile::surface_pressure_rescale(ap, ps);
  atmosphere_profile::gas_column_rescale(ap, s.ozone_column, s.h2o_column);
  atmosphere_profile::no2_column_rescale(ap, s.no2_column);
  // Must follow the surface cut, which determines npgrid. The arrays are created even with gas
  // absorption off and then keep their initial zeros.
  gas_abs_coeff_allo(store.absorption, nwv, ap.npgrid);
  if (s.gas_abs_flag) {
    const StepTimer timer;
    abs_coeff_init(store.absorption, ap, store.directory, nwv, wv, s.working_dir);
    timer.print("ABS_COEFF_INIT");
  }
  return ps;
}

}  // namespace vrt::gas
