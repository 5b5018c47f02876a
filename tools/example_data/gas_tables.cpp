// Synthetic gas absorption look-up tables (H2O, CO2, CH4 and seven O2
// segments) from pseudo-lines at the real band positions.
//
// Each band is a set of lines in a P and an R branch around the band origin,
// with a rotational (Boltzmann) envelope of the line strengths and the
// temperature dependence of the strengths that goes with it. Every line has
// a pressure- and temperature-dependent Lorentz width (self-broadened more
// strongly for H2O, hence the mixing-ratio axis of its table), a Doppler
// width, and the two are combined into a Voigt width. The table samples the
// spectrum at its wavelength nodes; to keep the sampled spectrum faithful to
// the band's absorption where the nodes are coarser than the lines, each line
// is in addition widened by the local node spacing (a Lorentz profile
// convolved with a Lorentz profile of that width), which conserves the line
// strength. Lines are cut off 25 cm^-1 from their centre, with the value at
// the cut-off subtracted so that the profile goes to zero there. The band
// strengths are set so that each band's strongest line, at the small set's
// node spacing, gives a chosen vertical optical depth for the standard
// column of its gas; the full set uses the same lines at finer nodes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "example_data.hpp"
#include "foundation/fatal.hpp"
#include "foundation/text_table.hpp"
#include "h5_write.hpp"

namespace vrt::example_data {

namespace {

namespace fs = std::filesystem;
constexpr double pi = std::numbers::pi;
constexpr double c2 = 1.4387769;        // second radiation constant, cm K
constexpr double t0 = 296.0;            // reference temperature of the line data, K
constexpr double p0 = 101325.0;         // reference pressure, Pa
constexpr double cut = 25.0;            // line cut-off, cm^-1
constexpr double doppler_k = 3.581163e-7;  // sqrt(2 ln2 k / (amu c^2)), HWHM = k nu sqrt(T/M)

// A deterministic generator of uniform deviates in [0, 1).
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : s_(seed) {}
  double next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }

 private:
  std::uint64_t s_;
};

struct Band {
  double origin_nm;     // band origin
  double spacing;       // mean line spacing, cm^-1
  int n_p, n_r;         // lines of the P (long-wave) and R (short-wave) branches
  double j_peak;        // rotational level of the strongest lines
  double tau_nominal;   // vertical optical depth of the strongest line, small set
  double jitter;        // irregularity of the line positions, in spacings
};

struct Gas {
  const char* name;
  int profile_column;   // column of the standard profile with its number density (0: CH4 file)
  double molar_mass;    // g/mol
  double gamma0;        // Lorentz HWHM at p0, t0, cm^-1
  double n_temp;        // temperature exponent of the width
  double self_factor;   // self-broadening relative to air broadening
  double column;        // standard vertical column, molecules cm^-2
  double continuum;     // smooth continuum cross section at p0, t0 (cm^2), 0 for none
};

struct Table {
  const Gas* gas;
  std::string subdir;
  std::string file;
  double lo, hi;        // nm, both ends are nodes
  long nl_full;         // the mission table's extent
  long nl_small;
  int np;
  bool vmr_axis;
  bool descending;      // wavelengths from long to short
  double p_min, p_max;  // Pa
  std::vector<Band> bands;
};

const Gas h2o{"H2O", 7, 18.015, 0.070, 0.70, 5.0, 4.8e22, 1.0e-27};
const Gas co2{"CO2", 8, 44.01, 0.070, 0.75, 1.3, 7.1e21, 0.0};
const Gas ch4{"CH4", 0, 16.04, 0.060, 0.75, 1.3, 3.7e19, 0.0};
const Gas o2{"O2", 6, 32.00, 0.045, 0.70, 1.0, 4.5e24, 0.0};

std::vector<Table> tables() {
  std::vector<Table> t;
  t.push_back({&h2o, "H2O/HITRAN2020", "KIRO_H2O_Abs_396to2300_Single_LUT2020.h5", 396.0, 2300.0, 400000, 4000, 17,
               true, false, 1.0, 1.1e5,
               {{720.0, 5.0, 60, 60, 6.0, 1.0, 0.9},
                {820.0, 4.2, 60, 60, 6.0, 1.5, 0.9},
                {940.0, 7.5, 60, 60, 6.0, 20.0, 0.9},
                {1130.0, 6.7, 60, 60, 6.0, 20.0, 0.9},
                {1380.0, 8.3, 60, 60, 6.0, 100.0, 0.9},
                {1870.0, 4.2, 60, 60, 6.0, 100.0, 0.9}}});
  t.push_back({&co2, "CO2/HITRAN2020", "KIRO_CO2_Abs_781to2300_Single_LUT2020.h5", 781.0, 2300.0, 303800, 3038, 35,
               false, true, 1.0e-3, 1.1e5,
               {{1432.0, 1.6, 25, 25, 16.0, 0.01, 0.1},
                {1575.0, 1.6, 38, 38, 16.0, 0.5, 0.1},
                {1605.0, 1.6, 38, 38, 16.0, 0.6, 0.1},
                {2010.0, 1.6, 38, 38, 16.0, 5.0, 0.1},
                {2060.0, 1.6, 44, 44, 16.0, 8.0, 0.1}}});
  t.push_back({&ch4, "CH4/HITRAN2020", "KIRO_CH4_Abs_1084to2300_Single_LUT2020.h5", 1084.0, 2300.0, 243200, 2432, 35,
               false, true, 1.0e-3, 1.1e5,
               {{1662.0, 5.0, 30, 30, 8.0, 1.0, 0.5}, {2273.0, 6.0, 30, 30, 8.0, 3.0, 0.5}}});
  // The seven O2 segments, long to short, each with its band.
  struct Seg {
    double lo, hi;
    long n;
    Band band;
  };
  const Seg segs[7] = {
      {1551.0, 1603.0, 26000, {1579.8, 3.0, 16, 16, 8.0, 0.1, 0.1}},     // 1.58 um band
      {1237.0, 1308.0, 35500, {1268.5, 3.0, 40, 40, 10.0, 3.0, 0.1}},    // 1.27 um band
      {1053.0, 1084.0, 15500, {1067.0, 3.0, 20, 20, 8.0, 0.02, 0.1}},    // weak 1.07 um band
      {859.0, 872.0, 20000, {869.2, 3.0, 10, 10, 6.0, 0.01, 0.1}},       // weak b-X (0,1) band
      {758.0, 780.0, 25000, {762.08, 3.0, 40, 22, 9.0, 60.0, 0.1}},      // A band
      {686.0, 700.0, 20000, {688.47, 3.0, 35, 15, 9.0, 5.0, 0.1}},       // B band
      {627.0, 637.0, 20000, {628.85, 3.0, 25, 10, 8.0, 0.3, 0.1}},       // gamma band
  };
  for (const Seg& s : segs) {
    char name[96];
    std::snprintf(name, sizeof name, "KIRO_O2_Abs_%dto%d_Single_LUT2020.h5", static_cast<int>(s.lo),
                  static_cast<int>(s.hi));
    t.push_back({&o2, "O2/HITRAN2020", name, s.lo, s.hi, s.n, s.n / 50, 35, false, true, 1.0e-3, 1.1e5, {s.band}});
  }
  return t;
}

struct Line {
  double nu;      // cm^-1
  double s0;      // strength at t0, cm^-1 / (molecule cm^-2)
  double e_low;   // lower-state energy, cm^-1
};

// The lines of one table's bands; the strengths are set from the small
// set's node spacing, so both sizes carry the same lines.
std::vector<Line> make_lines(const Table& t, std::uint64_t seed) {
  std::vector<Line> lines;
  const double step_small = (t.hi - t.lo) / static_cast<double>(t.nl_small - 1);
  for (std::size_t b = 0; b < t.bands.size(); ++b) {
    const Band& band = t.bands[b];
    Uniform u(seed * 1000 + b);
    const double nu0 = 1e7 / band.origin_nm;
    const double rot = (t0 / c2) / (2.0 * (band.j_peak + 0.5) * (band.j_peak + 0.5));
    double env_max = 0.0;
    for (int j = 1; j <= std::max(band.n_p, band.n_r); ++j)
      env_max = std::max(env_max, (2 * j + 1) * std::exp(-c2 * rot * j * (j + 1) / t0));
    const double w_small = 1e7 * step_small / (band.origin_nm * band.origin_nm);
    const double s_strong = band.tau_nominal * pi * (0.05 + w_small) / t.gas->column;
    for (int m = -band.n_p; m <= band.n_r; ++m) {
      if (m == 0) continue;
      const int j = std::abs(m);
      const double e = rot * j * (j + 1);
      const double env = (2 * j + 1) * std::exp(-c2 * e / t0) / env_max;
      const double nu = nu0 + m * band.spacing + band.jitter * band.spacing * (u.next() - 0.5);
      const double s = s_strong * env * (0.6 + 0.8 * u.next());
      lines.push_back({nu, s, e});
    }
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.nu < b.nu; });
  return lines;
}

// The standard profile: pressure (Pa, ascending), temperature and the
// mixing ratios of the four gases, from the real profile files.
struct Profile {
  std::vector<double> p, t, vmr_h2o, vmr_co2, vmr_ch4, vmr_o2;
};

Profile read_profile(const fs::path& dir) {
  Profile pr;
  TextTable main(dir / "afglus.dat");
  main.skip_lines(2);
  while (!main.at_end()) {
    const auto r = main.read_reals(9);
    pr.p.push_back(r[1] * 100.0);
    pr.t.push_back(r[2]);
    pr.vmr_o2.push_back(r[5] / r[3]);
    pr.vmr_h2o.push_back(r[6] / r[3]);
    pr.vmr_co2.push_back(r[7] / r[3]);
  }
  TextTable ch4file(dir / "afglus_ch4_vmr.dat");
  ch4file.skip_lines(2);
  while (!ch4file.at_end()) pr.vmr_ch4.push_back(ch4file.read_reals(2)[1]);
  if (pr.p.size() < 2 || pr.vmr_ch4.size() != pr.p.size())
    fatal_stop("example data: the profile and the CH4 file must have the same levels (at least 2): " + dir.string());
  for (std::size_t k = 1; k < pr.p.size(); ++k)
    if (!(pr.p[k] > pr.p[k - 1])) main.fail("pressures must grow downward");
  return pr;
}

// Linear in log pressure between the profile levels, constant beyond them.
double at_pressure(const std::vector<double>& p, const std::vector<double>& v, double pq) {
  if (pq <= p.front()) return v.front();
  if (pq >= p.back()) return v.back();
  std::size_t k = 1;
  while (p[k] < pq) ++k;
  const double f = std::log(pq / p[k - 1]) / std::log(p[k] / p[k - 1]);
  return v[k - 1] + f * (v[k] - v[k - 1]);
}

const std::vector<double>& profile_vmr(const Profile& pr, const Gas& g) {
  if (&g == &h2o) return pr.vmr_h2o;
  if (&g == &co2) return pr.vmr_co2;
  if (&g == &ch4) return pr.vmr_ch4;
  return pr.vmr_o2;
}

// Adds the cross sections (cm^2) of the lines at the ascending nodes
// lam = lo + step i, wavenumbers nu(i), for pressure p, temperature T and
// mixing ratio x.
void add_lines(const std::vector<Line>& lines, const Gas& g, double lo, double step, const std::vector<double>& nu,
               double p, double temp, double x, std::vector<double>& spec) {
  const long nl = static_cast<long>(nu.size());
  const double broad = g.gamma0 * (p / p0) * std::pow(t0 / temp, g.n_temp) * ((1.0 - x) + g.self_factor * x);
  for (const Line& ln : lines) {
    const double lam_c = 1e7 / ln.nu;
    const double w_res = 1e7 * step / (lam_c * lam_c);
    const double doppler = doppler_k * ln.nu * std::sqrt(temp / g.molar_mass);
    const double voigt = 0.5346 * broad + std::sqrt(0.2166 * broad * broad + doppler * doppler);
    const double gam = voigt + w_res;
    const double s = ln.s0 * (t0 / temp) * std::exp(-c2 * ln.e_low * (1.0 / temp - 1.0 / t0));
    const double base = 1.0 / (cut * cut + gam * gam);
    const double lam_a = 1e7 / (ln.nu + cut), lam_b = 1e7 / (ln.nu - cut);
    const long ia = std::max(0L, static_cast<long>(std::ceil((lam_a - lo) / step)));
    const long ib = std::min(nl - 1, static_cast<long>(std::floor((lam_b - lo) / step)));
    for (long i = ia; i <= ib; ++i) {
      const double d = nu[i] - ln.nu;
      if (std::abs(d) >= cut) continue;
      spec[i] += s * gam / pi * (1.0 / (d * d + gam * gam) - base);
    }
  }
}

void write_table(const Table& t, const Profile& pr, const fs::path& gas_dir, GasTableSize size, bool chunked,
                 std::uint64_t seed, bool progress) {
  const long nl = size == GasTableSize::full ? t.nl_full : t.nl_small;
  const int np = t.np, nt = 9, nv = t.vmr_axis ? 3 : 1;
  const double step = (t.hi - t.lo) / static_cast<double>(nl - 1);
  std::vector<double> lam(nl), nu(nl);
  for (long i = 0; i < nl; ++i) {
    lam[i] = i + 1 == nl ? t.hi : t.lo + step * static_cast<double>(i);
    nu[i] = 1e7 / lam[i];
  }
  std::vector<double> pgrid(np), tref(np), vref(np);
  for (int k = 0; k < np; ++k) {
    pgrid[k] = std::exp(std::log(t.p_min) + (std::log(t.p_max) - std::log(t.p_min)) * k / (np - 1));
    tref[k] = at_pressure(pr.p, pr.t, pgrid[k]);
    vref[k] = at_pressure(pr.p, profile_vmr(pr, *t.gas), pgrid[k]);
  }
  const std::vector<double> tpert = {-40, -30, -20, -10, 0, 10, 20, 30, 40};
  const std::vector<double> npert = {0.25, 1.0, 4.0};
  const std::vector<Line> lines = make_lines(t, seed);
  auto out_index = [&](long i) { return t.descending ? nl - 1 - i : i; };

  // A few tiny negative values, as line-by-line tables carry from the
  // cut-off subtraction: at three nodes where the surface spectrum is empty.
  std::vector<long> negatives;
  {
    std::vector<double> spec(nl, 0.0);
    add_lines(lines, *t.gas, t.lo, step, nu, pgrid[np - 1], tref[np - 1], vref[np - 1], spec);
    for (int q = 1; q <= 3; ++q)
      for (long i = q * nl / 4; i < nl; ++i)
        if (spec[i] < 1e-26) {
          negatives.push_back(i);
          break;
        }
  }

  const fs::path dir = gas_dir / t.subdir;
  fs::create_directories(dir);
  const fs::path path = dir / t.file;
  H5NewFile file(path);
  text_attribute(file, "title", std::string("Synthetic ") + t.gas->name +
                                    " absorption cross sections from pseudo-lines (example data set; not measured)");
  std::vector<double> lam_out(nl);
  for (long i = 0; i < nl; ++i) lam_out[out_index(i)] = lam[i];
  write_doubles(file, "wavelength_nm_grid", lam_out, {}, "nm");
  if (t.vmr_axis) write_doubles(file, "nls_pert", npert, {}, "1");
  write_doubles(file, "p_grid", pgrid, {}, "Pa");
  write_doubles(file, "vmrs_ref", vref, {}, "1");
  write_doubles(file, "t_ref", tref, {}, "K");
  write_doubles(file, "t_pert", tpert, {}, "K");

  std::vector<hsize_t> dims = {hsize_t(nt)};
  if (t.vmr_axis) dims.push_back(hsize_t(nv));
  dims.push_back(hsize_t(nl));
  dims.push_back(hsize_t(np));
  Storage storage;
  if (chunked) {
    storage.chunk.assign(dims.size(), 1);
    storage.chunk[dims.size() - 2] = std::min<hsize_t>(hsize_t(nl), 8192);
    storage.chunk[dims.size() - 1] = hsize_t(np);
    storage.deflate_level = 1;
  }
  H5NewDataset xsec(file, "xsec", H5T_IEEE_F32LE, dims, storage);
  xsec.text_attribute("units", "m^2 molecule^-1");
  std::vector<float> plane(static_cast<std::size_t>(nl) * np);
  std::vector<double> spec(nl);
  for (int it = 0; it < nt; ++it)
    for (int iv = 0; iv < nv; ++iv) {
      for (int k = 0; k < np; ++k) {
        const double temp = tref[k] + tpert[it];
        const double x = t.vmr_axis ? vref[k] * npert[iv] : vref[k];
        std::fill(spec.begin(), spec.end(), 0.0);
        if (t.gas->continuum > 0.0)
          for (long i = 0; i < nl; ++i)
            spec[i] = t.gas->continuum * (pgrid[k] / p0) * ((1.0 - x) + t.gas->self_factor * x) *
                      (t0 / temp) * (1000.0 / lam[i]);
        add_lines(lines, *t.gas, t.lo, step, nu, pgrid[k], temp, x, spec);
        for (long i = 0; i < nl; ++i) plane[static_cast<std::size_t>(out_index(i)) * np + k] = static_cast<float>(spec[i] * 1e-4);
        for (long i : negatives) plane[static_cast<std::size_t>(out_index(i)) * np + k] = -2.5e-32f;
      }
      std::vector<hsize_t> start(dims.size(), 0), count = dims;
      start[0] = hsize_t(it);
      count[0] = 1;
      if (t.vmr_axis) {
        start[1] = hsize_t(iv);
        count[1] = 1;
      }
      xsec.write_block(H5T_NATIVE_FLOAT, start, count, plane.data());
    }
  if (progress)
    std::printf("example data: %s (%ld wavelengths, %zu pseudo-lines)\n", path.string().c_str(), nl, lines.size());
}

}  // namespace

void write_gas_tables(const fs::path& gas_dir, const fs::path& profile_dir, GasTableSize size, bool chunked,
                      bool progress) {
  const Profile pr = read_profile(profile_dir);
  const std::vector<Table> all = tables();
  for (std::size_t i = 0; i < all.size(); ++i) write_table(all[i], pr, gas_dir, size, chunked, i + 1, progress);
}

}  // namespace vrt::example_data
