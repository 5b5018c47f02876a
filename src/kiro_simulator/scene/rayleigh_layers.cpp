/*
 * Computes the molecular scattering optical depth and depolarisation ratio of each atmosphere
 * layer at one wavelength. taurcal first evaluates rayleigh_level_optics at the profile levels,
 * then has rayleigh_cumulative_depth sum the cross sections into a column from the top down. It
 * interpolates that column at the layer boundaries and takes differences, so the layers must be
 * handled from the top downwards. Profile altitudes and layer boundaries are both in km, and no
 * state survives a call.
 */
#include "scene/rayleigh_layers.hpp"
#include "scene/gas_layers.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"

namespace vrt {

namespace {

// Constants fixed in single precision and used in double precision.
constexpr double scale_1e8 = single(1.0e-8f);
constexpr double co2_slope = single(0.534e-6f);
// Despite its name this is a CO2 amount in ppm, subtracted from q.
constexpr double co2_ref_refractivity = single(450.0f);
constexpr double molar_mass_dry = single(28.9635f);
// Grams per mole for each ppm of CO2 away from 400 ppm, where the dry molar mass is 28.9635.
constexpr double molar_mass_slope = single(12.011e-6f);
constexpr double per_gram = single(0.001f);
constexpr double a0 = single(1.58123e-6f), a1 = single(-2.9331e-8f), a2 = single(1.1043e-10f);
constexpr double b0 = single(5.707e-6f), b1 = single(-2.051e-8f);
constexpr double c0 = single(1.9898e-4f), c1 = single(-2.376e-6f);
constexpr double dz = single(1.83e-11f), ez = single(-0.765e-8f);
constexpr double t0 = single(273.15f);
constexpr double gas_constant = single(8.314510f);
constexpr double avogadro = single(6.022e23f);
constexpr double molar_mass_water = single(0.018015f);
constexpr double p_standard = 101325.0;
constexpr double t_standard = single(288.15f);
constexpr double rho_water_standard = 0.009852304521380379;
constexpr double king_ar = 1.0;
constexpr double king_co2 = single(1.15f);
constexpr double king_h2o = single(1.001f);
constexpr double frac_n2 = single(0.78084f), frac_o2 = single(0.20946f), frac_ar = single(0.00934f);
// The sum of the three fractions above; it must change with them, because it normalises the King
// factor.
constexpr double frac_sum = single(0.99964f);
constexpr double twenty_four_pi_cubed = 744.1506403271956;
constexpr double micrometre = single(1.0e-6f);

}  // namespace

// Takes the wavelength in micrometres and SI units otherwise. Temperature, pressure and number
// density must be above zero, as each ends up in a divisor.
RayleighLevelOptics rayleigh_level_optics(double wavelength_um, double p, double t, double numden,
                                          double vmr_co2, double vmr_h2o) {
  const double s2 = 1.0 / (wavelength_um * wavelength_um);
  // Wavelength terms: standard dry-air and water-vapour refractivities and
  // the weighted King factor of the fixed gases.
  const double as = scale_1e8 * (5792105.0 / (238.0185 - s2) + 167917.0 / (57.362 - s2));
  const double ws =
      1.022 * (295.235 + 2.6422 * s2 - 0.03238 * s2 * s2 + 0.004028 * s2 * s2 * s2) * scale_1e8;
  const double f_n2 = single(1.034f) + single(3.17e-4f) * s2;
  const double f_o2 = single(1.096f) + single(1.385e-3f) * s2 + single(1.448e-4f) * s2 * s2;
  // A weighted sum, not yet a mean: the division by the gas amounts follows once CO2 and water
  // vapour are added.
  const double k0 = frac_o2 * f_o2 + frac_n2 * f_n2 + frac_ar * king_ar;

  const double q = 1.0e6 * vmr_co2;  // CO2 in ppm
  const double tc = t - t0;
  // Scales the dry-air refractivity from its 450 ppm reference: 420 ppm gives the factor 1 -
  // 0.534e-6 * 30 = 0.999984.
  const double naxsn1 = as * (1.0 + co2_slope * (q - co2_ref_refractivity));
  const double ma = per_gram * (molar_mass_dry + molar_mass_slope * (q - 400.0));
  const double pt = p / t;
  const double z = 1.0 - pt * (a0 + a1 * tc + a2 * tc * tc + (b0 + b1 * tc) * vmr_h2o +
                               (c0 + c1 * tc) * vmr_h2o * vmr_h2o) +
                   pt * pt * (dz + ez * vmr_h2o * vmr_h2o);
  const double water_mole_number = numden * vmr_h2o / avogadro;
  // Vapour pressure from the ideal gas law, with water in moles per cubic metre.
  const double pw = t * gas_constant * water_mole_number;
  const double rho_axs = ma * p_standard / t_standard / gas_constant / z;
  const double rho_a = (p - pw) * ma / t / gas_constant / z;
  const double rho_w = water_mole_number * molar_mass_water;
  const double rho_w_ratio = rho_w / rho_water_standard;
  // Densities relative to the reference states scale the two refractivities. Dry air at 101325 Pa
  // and 288.15 K has ratio 1 and no water term, so n - 1 is then just naxsn1.
  const double rho_a_ratio = rho_a / rho_axs;
  const double n = 1.0 + rho_a_ratio * naxsn1 + rho_w_ratio * ws;
  const double y = pw / p;
  // Mean King factor weighted by gas amount; the divisor is the sum of the same weights.
  const double f = (king_co2 * vmr_co2 + k0 + king_h2o * y) / (vmr_co2 + frac_sum + y);
  // In metres, so that l^4 times the squared number density leaves the cross section in m2.
  const double l = wavelength_um * micrometre;
  const double n2 = n * n;
  const double num = (n2 - 1.0) * (n2 - 1.0);
  const double den = l * l * l * l * numden * numden * (n2 + 2.0) * (n2 + 2.0);
  RayleighLevelOptics o;
  o.cross_section = f * twenty_four_pi_cubed * num / den;
  // Inverts f = (6 + 3 rho) / (6 - 7 rho): f = 1 gives 0, f = 1.05 gives 0.3 / 10.35 = 0.029.
  o.depolarisation = 6.0 * (f - 1.0) / (7.0 * f + 3.0);
  o.king_factor = f;
  o.refractive_index = n;
  o.compressibility = z;
  return o;
}

// Starts from zero at the top level, so air above the profile is not counted. The factor 1000
// turns km into metres.
void rayleigh_cumulative_depth(const ProfileLevels& prof, const double* sigma, double* c) {
  const double* z = prof.z_field;
  const double* nd = prof.numden_total_field;
  c[0] = 0.0;
  for (int k = 1; k < prof.npgrid; ++k) {
    const double mean_sigma = 0.5 * (sigma[k - 1] + sigma[k]);
    double step = 0.0;
    if (nd[k] == nd[k - 1]) {
      // Equal densities: the limit of the exponential column, a uniform layer.
      step = mean_sigma * 1000.0 * (z[k - 1] - z[k]) * nd[k];
    } else {
      // Exact column of a density falling exponentially between the levels.
      const double h = 1000.0 * (z[k - 1] - z[k]) / std::log(nd[k] / nd[k - 1]);
      // With the density doubling from 1e25 to 2e25 over 5 km, h = 5000 / ln 2 = 7213 m and the
      // column is 7.21e28 per m2. If the density falls downwards instead, h and the difference
      // both change sign and the step stays positive.
      step = mean_sigma * h * (nd[k] - nd[k - 1]);
    }
    c[k] = c[k - 1] + step;
  }
}

void taurcal(double wavelength_um, int nlayer, const double* alt_lyra, const ProfileLevels& prof,
             bool atmos_zero, double* tau_ray, double* depol) {
  if (atmos_zero) {
    // Returns before the profile is touched, so it may be empty in this case.
    for (int i = 0; i < nlayer; ++i) {
      tau_ray[i] = 1.0e-12;
      depol[i] = 0.0284;
    }
    return;
  }
  const int np = prof.npgrid;
  if (np < 2) fatal_stop("TAURCAL: THE PROFILE HAS" + free_format(static_cast<long>(np)) + " LEVELS, AT LEAST 2 ARE NEEDED");
  std::vector<double> sigma(static_cast<std::size_t>(np), 0.0);
  std::vector<double> depol_grid(static_cast<std::size_t>(np), 0.0);
  for (int k = 0; k < np; ++k) {
    const auto o = rayleigh_level_optics(wavelength_um, prof.p_grid[k], prof.tem_field[k],
                                         prof.numden_total_field[k], prof.vmr_co2_field[k],
                                         prof.vmr_h2o_field[k]);
    sigma[static_cast<std::size_t>(k)] = o.cross_section;
    depol_grid[static_cast<std::size_t>(k)] = o.depolarisation;
  }
  std::vector<double> cumulative(static_cast<std::size_t>(np), 0.0);
  rayleigh_cumulative_depth(prof, sigma.data(), cumulative.data());

  // A thin atmosphere (a low surface pressure) ends below the top of the
  // layer grid: no air lies above its top level, and the layers there hold
  // none (the optical thickness of a layer without air, 1e-12, as without
  // an atmosphere), with the depolarisation of the top level.
  const double top = prof.z_field[0];
  // Column depth at the bottom of the layer above. It stays zero through layers without air, so
  // the first layer reaching below the top level receives the whole column down to its bottom.
  double previous = 0.0;
  for (int i = 0; i < nlayer; ++i) {
    // Entry i + 1 is the lower boundary of layer i, so this layer lies wholly at or above the
    // profile.
    if (alt_lyra[i + 1] >= top) {
      tau_ray[i] = 1.0e-12;
      depol[i] = depol_grid[0];
      continue;
    }
    const double bottom = func_uvip3p(np, prof.z_field, cumulative.data(), alt_lyra[i + 1],
                                      column_degree(alt_lyra, prof.z_field, np, alt_lyra[i + 1]));
    // A layer that straddles the top level is read no higher than that level: with the top at 60
    // km, a layer from 80 to 50 km uses 60 instead of 65.
    const double middle = std::min((alt_lyra[i] + alt_lyra[i + 1]) / 2.0, top);
    depol[i] = func_uvip3p(np, prof.z_field, depol_grid.data(), middle, 2);
    // The negated range test also catches NaN. The profile is printed before the stop because the
    // ratio was interpolated from it.
    if (!(depol[i] >= 0.0 && depol[i] <= 1.0)) {
      std::cout << "WAVELENGTH_MICRON=" << free_format(wavelength_um) << '\n'
                << "NPGRID=" << free_format(static_cast<long>(np)) << '\n'
                << "Z_FIELD=";
      for (int k = 0; k < np; ++k) std::cout << free_format(prof.z_field[k]);
      std::cout << "\nDEPOL_GRID=";
      for (int k = 0; k < np; ++k) std::cout << free_format(depol_grid[static_cast<std::size_t>(k)]);
      std::cout << "\nRTMP=" << free_format(middle) << '\n' << std::flush;
      fatal_stop("RAYLEIGH DEPOLARISATION RATIO" + free_format(depol[i]) + " OF LAYER" +
                 free_format(static_cast<long>(i + 1)) + " AT WAVELENGTH" +
                 free_format(wavelength_um) + " UM IS OUTSIDE [0, 1]");
    }
    // Differences of one column add up to its value at the lowest boundary: depths 0.02 and 0.05
    // give layers of 0.02 and 0.03.
    tau_ray[i] = i == 0 ? bottom : bottom - previous;
    previous = bottom;
  }
}

}  // namespace vrt
