/*
 * Gives the directional reflection of snow as a Lambert-like term, a times |mu_i|, multiplied by
 * an anisotropy factor taken from tables. The tables are read once per directory into a locked
 * store and handed out by reference. For each sun cosine and wavelength a grid over view zenith
 * and relative azimuth is built as 1 plus a sum of EOFs, weighted by regression coefficients that
 * depend on the sun cosine and on the wavelength or the albedo. The factor is then interpolated in
 * that grid and written to element (1,1) of the matrix. The caller owns the grid, which keeps the
 * last result for reuse and is changed without a lock, so threads must not share one.
 */
#include "surface/snow_brdf.hpp"

#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/text_table.hpp"

namespace snowbrdf {

using vrt::Matrix44;
using vrt::TextTable;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double deg2rad = pi / 180.0;
constexpr double rad2deg = 180.0 / pi;
constexpr int nphi = n_snow_azimuths;
// Angles read from different tables are taken as the same within this
// many degrees.
constexpr double angle_match = 1e-6;

// The store of the tables read, by directory name, and its lock. Tables
// once stored are never changed or removed while a run goes on (only
// reset_tables, between tests, empties the store).
std::mutex store_lock;
// A slot is null only between its creation and a successful read, and that happens under
// store_lock.
std::map<std::string, std::unique_ptr<SnowTables>> store;

// One record of a table: the first n values of the next line; what follows
// them on the line is ignored.
std::vector<double> read_record(TextTable& t, int n) {
  const std::string line = t.read_line();
  const std::vector<std::string> tok = vrt::split_free_format(line);
  // Short lines are caught before the tokens are indexed below: with 4 values wanted and 3 found
  // the message says "1 of 4 values missing".
  if (static_cast<int>(tok.size()) < n)
    t.fail(std::to_string(n - static_cast<int>(tok.size())) + " of " + std::to_string(n) +
           " values missing");
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = t.finite_real(tok[i]);
  return v;
}

// A number in a message, without the leading blank of the free format.
std::string fmt(double v) { return vrt::free_format(v).substr(1); }

// The limit itself still matches; a NaN on either side compares false and so counts as a different
// angle.
bool same_angle(double a, double b) { return std::fabs(a - b) <= angle_match; }

// One EOF file as read: its view zeniths, its azimuths and its EOFs
// (value (t, p) of EOF k at eof[k][(t - 1) * 48 + p - 1]).
struct EofTable {
  std::vector<double> zenith;
  std::vector<double> azimuth;
  std::vector<std::vector<double>> eof;
};

// Reads one EOF file of nz view zeniths and neof EOFs. The zenith must stay
// the same over each block of 48 azimuths and ascend inside (0, 90) from
// block to block; the azimuths must ascend over [0, 360) from 0 and repeat
// in every block. ref_zenith (its zeniths first_ref.. of the A-D tables) and
// ref_azimuth (those of the first table) are the angles of the tables read
// before, when there are any.
EofTable read_eof_file(const std::filesystem::path& path, int nz, int neof,
                       const std::vector<double>* ref_zenith, int first_ref,
                       const std::vector<double>* ref_azimuth) {
  TextTable t(path);
  t.skip_lines(1);
  EofTable e;
  e.zenith.resize(nz);
  e.azimuth.resize(nphi);
  e.eof.assign(neof, std::vector<double>(static_cast<std::size_t>(nz) * nphi));
  for (int iz = 1; iz <= nz; ++iz)
    for (int ip = 1; ip <= nphi; ++ip) {
      // A record holds the zenith, the azimuth and then one value per EOF, so a file with 2 EOFs
      // needs 4 values on each line.
      const std::vector<double> v = read_record(t, 2 + neof);
      const double zen = v[0], az = v[1];
      if (ip == 1) {
        // Written as a negation so that a NaN would be refused too; the same holds for the ascent
        // tests below.
        if (!(zen > 0.0 && zen < 90.0))
          t.fail("view zenith " + fmt(zen) + " is not inside (0, 90) degrees");
        if (iz > 1 && !(zen > e.zenith[iz - 2]))
          t.fail("view zenith " + fmt(zen) + " does not ascend");
        // first_ref counts from 1 and the vector from 0, hence the -2: with first_ref = 4 and iz =
        // 1 the index is 3, the fourth reference zenith.
        if (ref_zenith != nullptr && !same_angle(zen, (*ref_zenith)[first_ref + iz - 2]))
          t.fail("view zenith " + fmt(zen) + " differs from view zenith " +
                 fmt((*ref_zenith)[first_ref + iz - 2]) + " of the other tables");
        // The rest of the block is compared with this first value, not with the line before, so
        // small differences cannot add up along a block.
        e.zenith[iz - 1] = zen;
      } else if (!same_angle(zen, e.zenith[iz - 1])) {
        t.fail("view zenith " + fmt(zen) + " changes within a block of 48 azimuths");
      }
      if (iz == 1) {
        // The constructor of SnowTables relies on this exact 0: it becomes 360 degrees in
        // phiv_grid, and the extra node at 0 repeats its column.
        if (ip == 1 && az != 0.0) t.fail("first azimuth " + fmt(az) + " is not 0");
        if (ip > 1 && !(az > e.azimuth[ip - 2] && az < 360.0))
          t.fail("azimuth " + fmt(az) + " does not ascend over [0, 360)");
        if (ref_azimuth != nullptr && !same_angle(az, (*ref_azimuth)[ip - 1]))
          t.fail("azimuth " + fmt(az) + " differs from azimuth " +
                 fmt((*ref_azimuth)[ip - 1]) + " of the other tables");
        e.azimuth[ip - 1] = az;
      } else if (!same_angle(az, e.azimuth[ip - 1])) {
        t.fail("azimuth " + fmt(az) + " differs from azimuth " +
               fmt(e.azimuth[ip - 1]) + " of the first view zenith");
      }
      for (int k = 0; k < neof; ++k)
        e.eof[k][static_cast<std::size_t>(iz - 1) * nphi + (ip - 1)] = v[2 + k];
    }
  return e;
}

void store_vector(FArray<double, 1>& a, const std::vector<double>& v) {
  a.release_if_allocated();
  a.allocate(static_cast<long>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<long>(i) + 1) = v[i];
}

// Turns the flat zenith-by-zenith list into an array indexed from 1 by (zenith, azimuth).
void store_eof(FArray<double, 2>& a, const std::vector<double>& v, int nz) {
  a.release_if_allocated();
  a.allocate(nz, nphi);
  for (int iz = 1; iz <= nz; ++iz)
    for (int ip = 1; ip <= nphi; ++ip)
      a(iz, ip) = v[static_cast<std::size_t>(iz - 1) * nphi + (ip - 1)];
}

// Directory name without trailing blanks.
std::string trimmed(const std::filesystem::path& dir) {
  // Only blanks are removed, not tabs. The result is also the key of the store, so a path with and
  // without trailing blanks finds the same entry.
  std::string d = dir.string();
  while (!d.empty() && d.back() == ' ') d.pop_back();
  return d;
}

// Snow albedo at lambda_nm by the local interpolation of the albedo table.
// Beyond one end interval outside the table the interpolation warns and
// takes the end value; the warning is given once, later calls take the
// same end value silently.
double albedo_at(const SnowTables& tables, double lambda_nm) {
  const int n = n_snow_wavelengths;
  const double* x = tables.wave_snowbrdf_nm.data();
  const double* y = tables.snow_albedo.data();
  // True only when the distance to the table end exceeds the width of the end interval. Were the
  // first two wavelengths 300 and 310 nm, 295 would still go to the interpolation and 285 would
  // count as below.
  const bool below = lambda_nm < x[0] && std::fabs(x[1] - x[0]) < std::fabs(lambda_nm - x[0]);
  const bool above =
      lambda_nm > x[n - 1] && std::fabs(x[n - 2] - x[n - 1]) < std::fabs(lambda_nm - x[n - 1]);
  if (below || above) {
    // The exchange sets the flag and returns its old value: the first call gets false and falls
    // through to the interpolation, which warns. One flag serves both ends of the table.
    if (tables.albedo_warned.exchange(true)) return below ? y[0] : y[n - 1];
  }
  return vrt::func_uvip3p(n, x, y, lambda_nm, 2);
}

}  // namespace

std::filesystem::path snow_brdf_dir(const std::filesystem::path& aux_dir) {
  return aux_dir / "SnowBRDF_Data" / "brdfPaperMaterial";
}

SnowTables::SnowTables(const std::filesystem::path& snow_dir) {
  const std::filesystem::path dir(trimmed(snow_dir));

  std::vector<double> wave(n_snow_wavelengths), alb(n_snow_wavelengths);
  {
    TextTable t(dir / snow_table_files[0]);
    t.skip_lines(1);
    for (int k = 0; k < n_snow_wavelengths; ++k) {
      const std::vector<double> v = read_record(t, 2);
      // The interpolation and the end tests in albedo_at need ascending wavelengths.
      if (k > 0 && !(v[0] > wave[k - 1]))
        t.fail("wavelength " + fmt(v[0]) + " does not ascend");
      wave[k] = v[0];
      alb[k] = v[1];
    }
  }

  // Table A must come first, since its angles are the reference for the others. B, C and D share
  // its six zeniths, E has its zeniths 1 to 4 and F its zeniths 4 to 6, so the fourth occurs in
  // both E and F.
  const EofTable a = read_eof_file(dir / snow_table_files[1], 6, 2, nullptr, 0, nullptr);
  const EofTable b = read_eof_file(dir / snow_table_files[2], 6, 2, &a.zenith, 1, &a.azimuth);
  const EofTable c = read_eof_file(dir / snow_table_files[3], 6, 2, &a.zenith, 1, &a.azimuth);
  const EofTable d = read_eof_file(dir / snow_table_files[4], 6, 3, &a.zenith, 1, &a.azimuth);
  const EofTable e = read_eof_file(dir / snow_table_files[5], 4, 1, &a.zenith, 1, &a.azimuth);
  const EofTable f = read_eof_file(dir / snow_table_files[6], 3, 2, &a.zenith, 4, &a.azimuth);

  store_vector(wave_snowbrdf_nm, wave);
  store_vector(snow_albedo, alb);
  store_vector(thetav_abcd, d.zenith);
  store_vector(thetav_e, e.zenith);
  store_vector(thetav_f, f.zenith);
  store_vector(phiv_snow, f.azimuth);
  store_eof(eof1_a, a.eof[0], 6);
  store_eof(eof2_a, a.eof[1], 6);
  store_eof(eof1_b, b.eof[0], 6);
  store_eof(eof2_b, b.eof[1], 6);
  store_eof(eof1_c, c.eof[0], 6);
  store_eof(eof2_c, c.eof[1], 6);
  store_eof(eof1_d, d.eof[0], 6);
  store_eof(eof2_d, d.eof[1], 6);
  store_eof(eof3_d, d.eof[2], 6);
  store_eof(eof1_e, e.eof[0], 4);
  store_eof(eof1_f, f.eof[0], 3);
  store_eof(eof2_f, f.eof[1], 3);

  thetav_grid.release_if_allocated();
  thetav_grid.allocate(8);
  // The file zeniths lie strictly inside (0, 90), so adding both ends gives eight strictly
  // ascending nodes that cover every view.
  thetav_grid(1) = 0.0;
  for (int t = 1; t <= 6; ++t) thetav_grid(t + 1) = thetav_abcd(t);
  thetav_grid(8) = 90.0;
  phiv_grid.release_if_allocated();
  phiv_grid.allocate(nphi + 1);
  // The columns keep the file order while their azimuths are mirrored: file azimuth 90 becomes
  // 270. The nodes therefore descend from 360 to the closing 0.
  for (int p = 1; p <= nphi; ++p) phiv_grid(p) = 360.0 - phiv_snow(p);
  phiv_grid(nphi + 1) = 0.0;
  // Radians are needed because pbrdm_snow looks up its angles in radians; thetav_abcd and its
  // fellows stay in degrees.
  for (int t = 1; t <= 8; ++t) thetav_grid(t) = thetav_grid(t) * deg2rad;
  for (int p = 1; p <= nphi + 1; ++p) phiv_grid(p) = phiv_grid(p) * deg2rad;
}

const SnowTables& snow_tables() {
  const std::string dir = trimmed(snow_brdf_path);
  if (dir.empty())
    vrt::fatal_stop("ERROR: SNOW BRDF DATA DIRECTORY IS NOT SET (EXPECTED "
                    "<AUX>/SnowBRDF_Data/brdfPaperMaterial)");
  // The lock is held during the read as well, so threads asking at the same time wait and the
  // files are read once. The returned reference holds until reset_tables.
  const std::lock_guard<std::mutex> lock(store_lock);
  std::unique_ptr<SnowTables>& t = store[dir];
  if (!t) {
    try {
      t = std::make_unique<SnowTables>(dir);
    } catch (...) {
      // Removes the empty slot made by store[dir], so that a failed read leaves no entry and a
      // later call tries again.
      store.erase(dir);
      throw;
    }
  }
  return *t;
}

bool snow_tables_read(const std::filesystem::path& dir) {
  const std::lock_guard<std::mutex> lock(store_lock);
  // Uses find rather than the index operator, which would insert an empty slot.
  const auto it = store.find(trimmed(dir));
  return it != store.end() && it->second != nullptr;
}

// Regression coefficients c and fixed scales s of the EOFs of one group; each EOF is weighted by
// s[k] * c[k]. Groups A and B depend on the sun cosine and the wavelength, C to F on the cosine
// and the albedo. Entries a group does not use stay 0, as do all of them for an unknown letter.
// Except in group E the cosine enters with negative powers, so it must not be 0.
void snow_brdf_v_cal(double mu, double lambda_nm, char group, std::array<double, 3>& c,
                     std::array<double, 3>& s, double albedo) {
  c = {0.0, 0.0, 0.0};
  s = {0.0, 0.0, 0.0};
  const double x = std::fabs(mu);
  // The regressions take micrometres.
  const double l = lambda_nm / 1000.0;
  const double a = albedo;
  using std::pow;
  switch (group) {
    case 'A':
      c[0] = 1.34 * pow(x, 10.1) - 0.0258 + 0.181 * pow(l, 0.519) - 0.206 * pow(l * x, 0.608);
      c[1] = 0.105 - 0.0365 * pow(x, -1.01) - 0.0073 * pow(l, -1.63) + 4.94e-5 * pow(l * x, -2.86);
      s = {75.6, 24.2, 0.0};
      break;
    case 'B':
      c[0] = 1.35 * pow(x, -0.0872) - 0.784 - 0.399 * pow(l, 0.251) - 0.213 * pow(l * x, -0.284);
      // The exponent is the float nearest to 1.32, which differs from the double by less than
      // 1e-7; writing 1.32 would shift the last digits of the result.
      c[1] = 1.39 * pow(x, vrt::single(1.32f)) + 1.9 - 0.0671 * pow(l, -1.11) -
             2.43 * pow(l * x, 0.101);
      s = {217.0, 17.9, 0.0};
      break;
    case 'C':
      c[0] = -0.0623 - 7.98e-5 * pow(a, -5.99) + 0.0519 * pow(a * x, -0.454);
      c[1] = 0.0902 - 0.0349 * pow(x, -1.07);
      s = {121.0, 23.9, 0.0};
      break;
    case 'D':
      c[0] = -0.195 - 3.72e-4 * pow(x, -1.67) + 0.0569 * pow(a, 0.369) + 0.118 * pow(a * x, -0.216);
      c[1] = 1.75 - 0.132 * pow(x, -0.592) + 0.179 * pow(a, 3.11) - 1.91 * pow(a * x, 0.146);
      c[2] = 1.92 * pow(x, 1.12) + 0.644 - 0.0221 * pow(a, -2.82) - 1.61 * pow(a * x, 0.298);
      s = {289.0, 21.8, 16.8};
      break;
    case 'E':
      c[0] = 0.106 - 0.124 * pow(a * x, 0.193);
      s = {129.0, 0.0, 0.0};
      break;
    case 'F':
      c[0] = 0.0161 - 0.0103 * pow(a * x, -0.599);
      c[1] = 0.085 * pow(x, -0.679) - 0.151;
      s = {301.0, 36.8, 0.0};
      break;
    default:
      break;
  }
}

void snow_brdf_grid_cal(const SnowTables& tables, SnowGrid& grid, double mu_s, double lambda_nm,
                        double& albedo) {
  const double amu = std::fabs(mu_s);
  // The key is the exact cosine and wavelength but not the tables, so one grid must stay with one
  // set of tables.
  if (grid.valid && grid.amu == amu && grid.lambda_nm == lambda_nm) {
    albedo = grid.albedo;
    return;
  }
  // Stays false until the grid is complete, so a build that is cut short is not reused.
  grid.valid = false;
  auto& g = grid.snowbrdf_grid;

  double theta_s = std::acos(amu) * rad2deg;
  g.fill(0.0);
  // Taken at the wavelength as given, before the limits below, and returned even when the factor
  // is 1 everywhere.
  albedo = albedo_at(tables, lambda_nm);

  // For a high sun the snow is treated as isotropic: a cosine of 0.7 is 45.6 degrees and gives the
  // factor 1 in all directions.
  if (theta_s < 51.6) {
    g.fill(1.0);
    grid.valid = true;
    grid.amu = amu;
    grid.lambda_nm = lambda_nm;
    grid.albedo = albedo;
    return;
  }

  // pbrdm_snow admits 300 to 2500 nm; at 300 nm the regression is evaluated at 350 nm.
  const double lam = std::min(std::max(lambda_nm, 350.0), 2400.0);
  double x;
  // Keeps a low sun within the range used for the regressions. At 900 nm a sun at 88 degrees is
  // moved to 86.6, so x becomes 0.0593 instead of 0.0349, and group B is chosen below.
  if (lam <= 1400.0 && theta_s > 86.6) {
    theta_s = 86.6;
    x = std::cos(86.6 * deg2rad);
  } else if (lam > 1400.0 && theta_s > 75.0) {
    theta_s = 75.0;
    x = 0.25881904510252074;  // cos 75 degrees
  } else {
    x = std::cos(theta_s * deg2rad);
  }

  // Both 75-degree limits belong to the higher sun: 1000 nm at 75 degrees is group C, at 80
  // degrees group D. Above 1400 nm the sun is already limited to 75 degrees.
  char group;
  if (lam <= 950.0)
    group = theta_s <= 75.0 ? 'A' : 'B';
  else if (lam <= 1400.0)
    group = theta_s <= 75.0 ? 'C' : 'D';
  else
    group = 'E';

  std::array<double, 3> c{}, s{};
  snow_brdf_v_cal(x, lam, group, c, s, albedo);

  // Both stay null for group E, whose branch in the loop below must not use them.
  const FArray<double, 2>* e1 = nullptr;
  const FArray<double, 2>* e2 = nullptr;
  switch (group) {
    case 'A': e1 = &tables.eof1_a; e2 = &tables.eof2_a; break;
    case 'B': e1 = &tables.eof1_b; e2 = &tables.eof2_b; break;
    case 'C': e1 = &tables.eof1_c; e2 = &tables.eof2_c; break;
    case 'D': e1 = &tables.eof1_d; e2 = &tables.eof2_d; break;
    default: break;
  }
  for (int t = 1; t <= 6; ++t)
    for (int p = 1; p <= nphi; ++p) {
      // Grid row t + 1 takes file zenith t because row 1 is the zenith 0. Group E rows beyond its
      // last zenith keep their 0 here and are filled from group F afterwards.
      if (group == 'E') {
        if (tables.thetav_abcd(t) <= tables.thetav_e(4))
          grid(t + 1, p) = s[0] * c[0] * tables.eof1_e(t, p);
      } else {
        double v = s[0] * c[0] * (*e1)(t, p) + s[1] * c[1] * (*e2)(t, p);
        if (group == 'D') v = v + s[2] * c[2] * tables.eof3_d(t, p);
        grid(t + 1, p) = v;
      }
    }

  // Beyond the first zenith of group F the longwave rows come from the
  // group F regression; F row t - 3 belongs to A-D view zenith t.
  if (group == 'E') {
    // The same formulas and scales as case 'F' of snow_brdf_v_cal, so a change to one must be made
    // in both. At t = 5, F row 2 goes to grid row 6.
    const double c1 = 301.0 * (0.0161 - 0.0103 * std::pow(x * albedo, -0.599));
    const double c2 = 36.8 * (0.085 * std::pow(x, -0.679) - 0.151);
    for (int t = 1; t <= 6; ++t)
      if (tables.thetav_abcd(t) > tables.thetav_f(1))
        for (int p = 1; p <= nphi; ++p)
          grid(t + 1, p) = c1 * tables.eof1_f(t - 3, p) + c2 * tables.eof2_f(t - 3, p);
  }

  // Close the grid: azimuth 0 repeats the first file azimuth, the zeniths 0
  // and 90 degrees the first and last file zeniths.
  for (int t = 2; t <= 7; ++t) grid(t, nphi + 1) = grid(t, 1);
  // Runs after the azimuth column is closed, so that the corners of rows 1 and 8 are filled as
  // well.
  for (int p = 1; p <= nphi + 1; ++p) {
    grid(1, p) = grid(2, p);
    grid(8, p) = grid(7, p);
  }
  // The EOF sums are departures from isotropic reflection; adding 1 turns them into the factor.
  for (double& v : g) v = v + 1.0;
  grid.valid = true;
  grid.amu = amu;
  grid.lambda_nm = lambda_nm;
  grid.albedo = albedo;
}

void pbrdm_snow(const SnowTables& tables, SnowGrid& grid, double lambda_um, double mu_i,
                double phi_i, double mu_r, double phi_r, Matrix44& m, double a) {
  const double lambda_nm = 1000.0 * lambda_um;
  if (lambda_nm < 300.0 || lambda_nm > 2500.0) {
    std::cout << "LAMBDA_NM=" << vrt::free_format(lambda_nm) << '\n' << std::flush;
    vrt::fatal_stop("LAMBDA_NM VALUE OUT OF BOUND");
  }
  // One turn is enough while both azimuths lie in 0 to 2 pi: phi_r = 0.5 and phi_i = 6 give -5.5,
  // then 0.783. A difference of exactly 2 pi stays, as the grid has a node there.
  double phi = phi_r - phi_i;
  if (phi < 0.0) phi = phi + 2.0 * pi;
  if (phi > 2.0 * pi) phi = phi - 2.0 * pi;
  // The sine drops the sign of mu_r, so 0.5 and -0.5 both give 60 degrees.
  const double theta_v = std::asin(std::sqrt(1.0 - mu_r * mu_r));

  double albedo = 0.0;
  snow_brdf_grid_cal(tables, grid, mu_i, lambda_nm, albedo);
  const FArray<double, 1>& phiv_grid = tables.phiv_grid;
  const auto& snowbrdf_grid = grid.snowbrdf_grid;
  const double n = vrt::interpl2d(tables.thetav_grid.data(), phiv_grid.data(), snowbrdf_grid.data(),
                                  SnowGrid::nzen, SnowGrid::nazi, theta_v, phi);
  m.set_zero();
  // With a = 0.8, n = 1 and mu_i = -0.7 this is 0.56. The other elements stay 0.
  m(1, 1) = a * n * std::fabs(mu_i);

  // The negated test also catches a NaN, which would pass a plain n > 40.
  if (!(std::fabs(n) <= 40.0)) {
    double pmin = phiv_grid(1), pmax = phiv_grid(1);
    for (double v : phiv_grid) pmin = std::min(pmin, v), pmax = std::max(pmax, v);
    // Once a NaN is found it stays, because later comparisons with it are false; both printed
    // limits then show it.
    double gmin = grid(1, 1), gmax = grid(1, 1);
    for (double v : snowbrdf_grid) {
      if (v < gmin || std::isnan(v)) gmin = v;
      if (v > gmax || std::isnan(v)) gmax = v;
    }
    std::cout << "MIN(PhiV_GRID),MAX(PhiV_GRID)=" << vrt::free_format(pmin)
              << vrt::free_format(pmax) << '\n'
              << vrt::free_format(lambda_nm)
              << vrt::free_format(std::asin(std::sqrt(1.0 - mu_i * mu_i)) * rad2deg)
              << vrt::free_format(theta_v * rad2deg) << vrt::free_format(phi * rad2deg)
              << vrt::free_format(n) << '\n'
              << std::flush;
    // The last diagnostic line ends the run.
    vrt::fatal_stop("MIN(SnowBRDF_GRID),MAX(SnowBRDF_GRID)=" + vrt::free_format(gmin) +
                    vrt::free_format(gmax));
  }
}

// Ends the life of all tables handed out by snow_tables, so no reference to them may be used
// afterwards. With the path cleared, snow_tables stops the run until a directory is set again.
void reset_tables() {
  {
    const std::lock_guard<std::mutex> lock(store_lock);
    store.clear();
  }
  snow_brdf_path.clear();
}

void reset() {
  fsnowbrdf = 0;
  reset_tables();
}

}  // namespace snowbrdf
