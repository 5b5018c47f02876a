/*
 * Loads pure-water coefficient tables from text files and interpolates absorption between their
 * records. Each reader parses and checks its whole file through read_water_table before fill
 * copies the columns out, so no array is allocated until the file has been checked. Absorption
 * lookups need the water_coef and IOCCG readers to have run first; the tables of the other two
 * readers play no part in them. A reset releases the arrays so that the readers can run again.
 */
#include "particle_optics/pure_water.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"

namespace vrt {

namespace {

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Reads the records of one table after its header lines: ncol values per
// line, every line to the end of the file (blank lines at the end are
// ignored). The wavelengths of column 1 must rise strictly; the ncoef
// coefficients after them (absorption, scattering) must not be negative.
std::vector<std::vector<double>> read_water_table(const std::filesystem::path& path, int header,
                                                  int ncol, int ncoef) {
  TextTable t(path, TextTable::Records::one_per_line);
  t.skip_lines(header);
  std::vector<std::vector<double>> rows;
  while (!t.at_end()) {
    std::vector<double> r = t.read_reals(ncol);
    // Written so that a nan compares as out of order too.
    if (!rows.empty() && !(rows.back()[0] < r[0]))
      t.fail("wavelength " + num(r[0]) + " does not rise above " + num(rows.back()[0]));
    // Values beyond ncoef are read but not tested: the Mason table has ncol 3 and ncoef 1, so its
    // third value may be negative. The negated test also rejects a nan.
    for (int c = 1; c <= ncoef; ++c)
      if (!(r[static_cast<std::size_t>(c)] >= 0.0))
        t.fail_value(c, "coefficient " + num(r[static_cast<std::size_t>(c)]) + " m-1 is negative");
    rows.push_back(std::move(r));
  }
  if (rows.size() < 3)
    t.fail("the table holds " + std::to_string(rows.size()) +
           " records, at least 3 are needed");
  return rows;
}

// Shifts zero-based rows to the one-based array: rows[0][col] lands in a(1).
void fill(FArray<double, 1>& a, const std::vector<std::vector<double>>& rows, std::size_t col) {
  a.allocate(Dim(static_cast<long>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) a(static_cast<long>(i + 1)) = rows[i][col];
}

}  // namespace

void water_absorption_read(PureWaterTables& t, const std::filesystem::path& aux_dir) {
  const auto rows = read_water_table(aux_dir / water_coef_file, water_coef_header_lines, 3, 2);
  fill(t.wv_pf_lut, rows, 0);
  fill(t.aw_pf_lut, rows, 1);
  fill(t.bw_pf_lut, rows, 2);
}

void water_absorption_lee_read(PureWaterTables& t, const std::filesystem::path& aux_dir) {
  const auto rows = read_water_table(aux_dir / "aw_seawater.txt", aw_seawater_header_lines, 2, 1);
  fill(t.wv_aw_lee_lut, rows, 0);
  fill(t.aw_lee_lut, rows, 1);
}

void water_absorption_mcf_read(PureWaterTables& t, const std::filesystem::path& aux_dir) {
  const auto rows = read_water_table(aux_dir / "mason_2015.txt", mason_2015_header_lines, 3, 1);
  fill(t.wv_aw_mcf_lut, rows, 0);
  fill(t.aw_mcf_lut, rows, 1);
}

void water_absorption_ioccg_read(PureWaterTables& t, const std::filesystem::path& aux_dir) {
  const auto rows =
      read_water_table(aux_dir / ioccg_water_file, aw_ioccg_header_lines, 2, 1);
  fill(t.wv_aw_ioccg_lut, rows, 0);
  fill(t.aw_ioccg_lut, rows, 1);
}

double pure_water_absorption(const PureWaterTables& t, double lambda_nm) {
  // Both tables are required whatever lambda_nm is, so a partial load stops at the first lookup,
  // not at the first wavelength across the split.
  if (!t.wv_pf_lut.allocated() || !t.wv_aw_ioccg_lut.allocated())
    fatal_stop("PURE-WATER ABSORPTION TABLES ARE NOT LOADED");
  // A hard switch without blending: 550.0 reads the IOCCG table and 550.1 the other, so the result
  // may jump there.
  if (lambda_nm > water_tables_split_nm)
    return func_uvip3p(static_cast<int>(t.wv_pf_lut.size()), t.wv_pf_lut.data(), t.aw_pf_lut.data(),
                       lambda_nm, 2);
  return func_uvip3p(static_cast<int>(t.wv_aw_ioccg_lut.size()), t.wv_aw_ioccg_lut.data(),
                     t.aw_ioccg_lut.data(), lambda_nm, 2);
}

void pure_water_reset(PureWaterTables& t) {
  // Arrays that were never filled are passed over, so this also works after a partial load.
  for (auto* a : {&t.wv_pf_lut, &t.aw_pf_lut, &t.bw_pf_lut, &t.wv_aw_lee_lut, &t.aw_lee_lut,
                  &t.wv_aw_mcf_lut, &t.aw_mcf_lut, &t.wv_aw_ioccg_lut, &t.aw_ioccg_lut})
    a->release_if_allocated();
}

}  // namespace vrt
