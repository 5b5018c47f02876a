#include "atmosphere/atmosphere_profile.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"

namespace atmos_configuration_directory {

namespace {

std::string rtrim(const std::string& s) {
  const auto end = s.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string trim(const std::string& s) {
  const std::string r = rtrim(s);
  const auto begin = r.find_first_not_of(" \t");
  return begin == std::string::npos ? std::string() : r.substr(begin);
}

// Appends a part below base; leading separators of the part are dropped so
// that the part never replaces the base.
std::filesystem::path join(std::filesystem::path base, const std::string& part) {
  const auto first = part.find_first_not_of('/');
  if (first == std::string::npos) return base;
  return base / part.substr(first);
}

}  // namespace

std::string AtmosDirectory::trimmed_atmos_dir() const { return rtrim(atmos_dir); }

void AtmosDirectory::atmos_dir_readin(const std::filesystem::path& working_dir) {
  if (trimmed_atmos_dir() != "00000") return;
  vrt::TextTable fallback(working_dir / "gas_absorption_coeff_dir");
  const std::string line = trim(fallback.read_line());
  if (line.empty()) fallback.fail("the line naming the gas-table directory is empty");
  atmos_dir = line;
}

AtmosDirectory AtmosDirectory::resolved(const std::filesystem::path& working_dir) const {
  AtmosDirectory d = *this;
  d.atmos_dir_readin(working_dir);
  return d;
}

std::filesystem::path AtmosDirectory::gas_table_path(const std::string& subdirectory,
                                                     const std::string& file) const {
  std::filesystem::path p(trimmed_atmos_dir());
  p = join(p, subdirectory);
  return join(p, rtrim(file));
}

}  // namespace atmos_configuration_directory

namespace atmosphere_profile {

namespace {

constexpr int nf = n_file_levels;
constexpr double boltzmann = 1.380649e-23;  // J/K

void allocate_levels(AtmosphereProfile& ap, int n) {
  ap.p_grid.allocate(n);
  ap.z_field.allocate(n);
  ap.tem_field.allocate(n);
  ap.numden_total_field.allocate(n);
  ap.vmr_ozone_field.allocate(n);
  ap.vmr_oxygen_field.allocate(n);
  ap.vmr_h2o_field.allocate(n);
  ap.vmr_co2_field.allocate(n);
  ap.vmr_no2_field.allocate(n);
  ap.vmr_ch4_field.allocate(n);
}

// Column of a number density (m^-3) over the levels, m^-2; the altitudes
// fall with the level index, so the trapezoid sum is negative.
double column_of(const AtmosphereProfile& ap, const std::vector<double>& z_m,
                 const std::vector<double>& n) {
  return std::fabs(vrt::trapzoid(ap.npgrid, z_m.data(), n.data()));
}

std::vector<double> altitudes_m(const AtmosphereProfile& ap) {
  std::vector<double> z(static_cast<std::size_t>(ap.npgrid), 0.0);
  for (int k = 1; k <= ap.npgrid; ++k) z[k - 1] = 1000.0 * ap.z_field(k);
  return z;
}

// Rescales the number density of one gas (mixing ratio vmr) from its
// profile column c (in the unit of c_req) to c_req.
void rescale(const AtmosphereProfile& ap, FArray<double, 1>& vmr, double c, double c_req,
             const char* gas, const char* unit) {
  if (c_req == 0.0) {
    // A zero request empties the gas whatever the profile holds.
    for (int k = 1; k <= ap.npgrid; ++k) vmr(k) = 0.0;
    return;
  }
  if (!(c > 0.0) || !std::isfinite(c))
    vrt::fatal_stop(std::string("THE ") + gas + " COLUMN OF THE ATMOSPHERE PROFILE IS" +
                    vrt::free_format(c) + " " + unit + ": IT CANNOT BE RESCALED TO" +
                    vrt::free_format(c_req) + " " + unit + "\nTHE ATMOSPHERE PROFILE " +
                    ap.profile_path.string() + " HOLDS NO " + gas +
                    " ABOVE THE SURFACE (ITS NUMBER DENSITY IS 0 AT EVERY LEVEL THE RUN KEEPS)");
  for (int k = 1; k <= ap.npgrid; ++k) {
    double n = ap.numden_total_field(k) * vmr(k);
    n = n / c * c_req;
    vmr(k) = n / ap.numden_total_field(k);
  }
}

// A value of a profile file in a message, as it might stand in the file.
std::string file_value(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

// The values of one record of the profile file (km, mb, K, then number
// densities in cm^-3) that the physics needs: a temperature, a pressure and
// an air density above 0, gas densities not below 0 (0: the gas is absent),
// and the levels from the top of the atmosphere down, the altitude falling
// and the pressure rising strictly from each level to the next.
void check_profile_record(const vrt::TextTable& file, const std::vector<double>& r,
                          const std::vector<double>* above) {
  static const char* const gases[] = {"O3", "O2", "H2O", "CO2", "NO2"};
  if (!(r[1] > 0.0)) file.fail_value(1, "pressure " + file_value(r[1]) + " mb is not positive");
  if (!(r[2] > 0.0)) file.fail_value(2, "temperature " + file_value(r[2]) + " K is not positive");
  if (!(r[3] > 0.0))
    file.fail_value(3, "air number density " + file_value(r[3]) + " cm-3 is not positive");
  // The air density of an atmosphere follows the ideal gas law closely; a
  // factor of 2 allows for pressures rounded to one digit at the top of a
  // profile (15 % in afglus.dat) and still finds a mistyped exponent.
  const double ideal = r[1] * 100.0 / (boltzmann * r[2]) * 1e-6;  // cm-3
  if (!(r[3] <= 2.0 * ideal && r[3] >= 0.5 * ideal))
    file.fail_value(3, "air number density " + file_value(r[3]) + " cm-3 is not within a factor " +
                           "of 2 of " + file_value(ideal) + " cm-3, the ideal gas's p / (k T) at " +
                           file_value(r[1]) + " mb and " + file_value(r[2]) + " K");
  for (int g = 0; g < 5; ++g) {
    if (!(r[4 + g] >= 0.0))
      file.fail_value(4 + g, std::string(gases[g]) + " number density " + file_value(r[4 + g]) +
                                 " cm-3 is negative");
    if (!(r[4 + g] <= r[3]))
      file.fail_value(4 + g, std::string(gases[g]) + " number density " + file_value(r[4 + g]) +
                                 " cm-3 exceeds the air number density " + file_value(r[3]) +
                                 " cm-3 of the level: no gas is more than the whole air");
  }
  if (above == nullptr) return;
  if (!(r[0] < (*above)[0]))
    file.fail_value(0, "altitude " + file_value(r[0]) + " km does not fall below " +
                           file_value((*above)[0]) +
                           " km of the level before: the levels run from the top of the "
                           "atmosphere down");
  if (!(r[1] > (*above)[1]))
    file.fail_value(1, "pressure " + file_value(r[1]) + " mb does not rise above " +
                           file_value((*above)[1]) + " mb of the level before");
}

void require_levels(const AtmosphereProfile& ap, const char* what) {
  if (!ap.p_grid.allocated())
    vrt::fatal_stop(std::string(what) + ": THE PROFILE LEVELS DO NOT EXIST YET");
}

}  // namespace

void atmosphere_profile_readin(AtmosphereProfile& ap,
                               const atmos_configuration_directory::AtmosDirectory& dir,
                               const std::string& profile_file_name,
                               const std::filesystem::path& working_dir) {
  const atmos_configuration_directory::AtmosDirectory d = dir.resolved(working_dir);
  ap.profile_path = d.gas_table_path("atmmod", profile_file_name);
  {
    vrt::TextTable file(ap.profile_path);
    file.skip_lines(2);
    std::vector<double> above;
    for (int k = 0; k < nf; ++k) {
      const std::vector<double> r = file.read_reals(9);
      check_profile_record(file, r, k == 0 ? nullptr : &above);
      above = r;
      ap.z_field_ap[k] = r[0];
      ap.pressure_ap[k] = r[1] * 100.0;
      ap.t_field_ap[k] = r[2];
      const double air = r[3] * 1e6;
      ap.numden_total_field_ap[k] = air;
      ap.vmr_ozone_field_ap[k] = r[4] * 1e6 / air;
      ap.vmr_oxygen_field_ap[k] = r[5] * 1e6 / air;
      ap.vmr_h2o_field_ap[k] = r[6] * 1e6 / air;
      ap.vmr_co2_field_ap[k] = r[7] * 1e6 / air;
      ap.vmr_no2_field_ap[k] = r[8] * 1e6 / air;
    }
  }
  vrt::TextTable ch4(d.gas_table_path("atmmod", "afglus_ch4_vmr.dat"));
  ch4.skip_lines(2);
  for (int k = 0; k < nf; ++k) {
    ap.vmr_ch4_field_ap[k] = ch4.read_reals(2)[1];
    if (!(ap.vmr_ch4_field_ap[k] >= 0.0))
      ch4.fail_value(1, "CH4 mixing ratio " + file_value(ap.vmr_ch4_field_ap[k]) + " is negative");
  }
}

void surface_pressure_rescale(AtmosphereProfile& ap, double& pressure_surface) {
  const double given = pressure_surface;
  if (!std::isfinite(given) || !(given > 0.0))
    vrt::fatal_stop("SURFACE PRESSURE" + vrt::free_format(given) +
                    " mb IS NOT A POSITIVE FINITE PRESSURE");
  const double ps = 100.0 * given;
  pressure_surface = ps;

  int n = 0;
  if (ps > ap.pressure_ap[nf - 1]) {
    n = nf + 1;
  } else {
    const int b = vrt::bisearch(nf, ap.pressure_ap.data(), ps);
    if (b >= 1 && std::fabs(ap.pressure_ap[b - 1] - ps) < pressure_tolerance)
      n = b;
    else
      n = b + 1;
  }
  if (n < 2)
    vrt::fatal_stop("SURFACE PRESSURE" + vrt::free_format(given) +
                    " mb LEAVES FEWER THAN TWO PROFILE LEVELS (TOP LEVEL AT" +
                    vrt::free_format(ap.pressure_ap[0] / 100.0) + " mb)");
  ap.npgrid = n;
  allocate_levels(ap, n);

  for (int k = 1; k <= n - 1; ++k) ap.p_grid(k) = ap.pressure_ap[k - 1];
  ap.p_grid(n) = ps;

  // Scale height from the two file levels around (or, below the file,
  // above) the surface; L is 1-based.
  const int L = n <= nf ? n : nf;
  const double h = -(ap.z_field_ap[L - 2] - ap.z_field_ap[L - 1]) /
                   std::log(ap.pressure_ap[L - 2] / ap.pressure_ap[L - 1]);
  const double zs = ap.z_field_ap[n - 2] - h * std::log(ps / ap.p_grid(n - 1));

  for (int k = 1; k <= n - 1; ++k) ap.z_field(k) = ap.z_field_ap[k - 1];
  ap.z_field(n) = zs;
  for (int k = 1; k <= n; ++k) ap.z_field(k) = ap.z_field(k) - zs;

  for (int k = 1; k <= n - 1; ++k) ap.tem_field(k) = ap.t_field_ap[k - 1];
  ap.tem_field(n) = vrt::func_uvip3p(2, &ap.z_field_ap[L - 2], &ap.t_field_ap[L - 2], zs, 1);

  struct Gas {
    FArray<double, 1>* level;
    const std::array<double, nf>* file;
    bool extrapolated;  // below the file: extrapolated (O3, H2O) or copied
  };
  const Gas gases[] = {{&ap.vmr_ozone_field, &ap.vmr_ozone_field_ap, true},
                       {&ap.vmr_oxygen_field, &ap.vmr_oxygen_field_ap, false},
                       {&ap.vmr_h2o_field, &ap.vmr_h2o_field_ap, true},
                       {&ap.vmr_co2_field, &ap.vmr_co2_field_ap, false},
                       {&ap.vmr_no2_field, &ap.vmr_no2_field_ap, false},
                       {&ap.vmr_ch4_field, &ap.vmr_ch4_field_ap, false}};
  for (const Gas& g : gases) {
    FArray<double, 1>& x = *g.level;
    const std::array<double, nf>& xa = *g.file;
    for (int k = 1; k <= n - 1; ++k) x(k) = xa[k - 1];
    if (n <= nf) {
      x(n) = vrt::func_uvip3p(2, &ap.pressure_ap[n - 2], &xa[n - 2], ps, 1);
    } else if (g.extrapolated) {
      x(n) = vrt::func_uvip3p(2, &ap.pressure_ap[nf - 2], &xa[nf - 2], ps, 1);
      if (g.level == &ap.vmr_ozone_field && x(n) < 0.0) x(n) = ap.vmr_ozone_field_ap[nf - 1];
    } else {
      x(n) = xa[nf - 1];
    }
  }
  if (n > nf && ap.vmr_h2o_field(n) < 0.0)
    vrt::notice("Warning: the H2O mixing ratio extrapolated to the surface pressure is negative:" +
                vrt::free_format(ap.vmr_h2o_field(n)) + "; it is kept");

  for (int k = 1; k <= n - 1; ++k) ap.numden_total_field(k) = ap.numden_total_field_ap[k - 1];
  if (n <= nf) {
    ap.numden_total_field(n) =
        vrt::func_uvip3p(2, &ap.pressure_ap[n - 2], &ap.numden_total_field_ap[n - 2], ps, 1);
  } else {
    // The air added between the lowest file level and the surface, in
    // molecules per square metre, spread over the scale height (km).
    const double x = ap.vmr_h2o_field(n);
    const double m = (1.0 - x) * molar_mass_dry_air + x * molar_mass_water_surface;
    ap.numden_total_field(n) = ap.numden_total_field_ap[nf - 1] +
                               (ps - ap.pressure_ap[nf - 1]) * 1000.0 * avogadro / gravity / m / h / 1000.0;
  }
}

void gas_column_rescale(AtmosphereProfile& ap, double ozone_column, double h2o_column) {
  require_levels(ap, "GAS_COLUMN_RESCALE");
  const std::vector<double> z = altitudes_m(ap);
  std::vector<double> n(static_cast<std::size_t>(ap.npgrid), 0.0);

  for (int k = 1; k <= ap.npgrid; ++k) n[k - 1] = ap.numden_total_field(k) * ap.vmr_ozone_field(k);
  rescale(ap, ap.vmr_ozone_field, column_of(ap, z, n) / dobson_unit, ozone_column, "O3", "DU");

  for (int k = 1; k <= ap.npgrid; ++k)
    n[k - 1] = ap.numden_total_field(k) * ap.vmr_h2o_field(k) / avogadro / 1000.0 * molar_mass_water_column;
  rescale(ap, ap.vmr_h2o_field, column_of(ap, z, n) / 1000.0 * 100.0, h2o_column, "H2O", "cm");
}

void no2_column_rescale(AtmosphereProfile& ap, double no2_column) {
  require_levels(ap, "NO2_COLUMN_RESCALE");
  const std::vector<double> z = altitudes_m(ap);
  std::vector<double> n(static_cast<std::size_t>(ap.npgrid), 0.0);
  for (int k = 1; k <= ap.npgrid; ++k) n[k - 1] = ap.numden_total_field(k) * ap.vmr_no2_field(k);
  rescale(ap, ap.vmr_no2_field, column_of(ap, z, n) / dobson_unit, no2_column, "NO2", "DU");
}

void deallo_atmosprf(AtmosphereProfile& ap) {
  ap.p_grid.deallocate();
  ap.z_field.deallocate();
  ap.tem_field.deallocate();
  ap.numden_total_field.deallocate();
  ap.vmr_ozone_field.deallocate();
  ap.vmr_oxygen_field.deallocate();
  ap.vmr_h2o_field.deallocate();
  ap.vmr_co2_field.deallocate();
  ap.vmr_no2_field.deallocate();
  ap.vmr_ch4_field.deallocate();
}

}  // namespace atmosphere_profile
