/*
 * Turns dry aerosol radii and one relative humidity into wet refractive indices, row by row over
 * the band wavelengths plus a final row for the reference wavelength. The growth laws give a wet
 * radius, its ratio to the dry radius gives g, and wet_index blends the dry and water indices from
 * aerosol_dry_indices with that g. The three set-ups differ in which growth law a component
 * follows and in whether the wet components are then mixed into a fine mode. Results live in the
 * caller's MixedIndices, which must be released by arsl_ref_indx_mix_deallo before a set-up can
 * fill the same arrays again.
 */
#include "particle_optics/humidity_mixing.hpp"

#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"

namespace vrt {

namespace amm = aerosol_microphysical_model;

namespace {

// Humidity switches of the split growth tables, fixed in single precision.
constexpr double rh_split_emix = single(0.9f);  // 0.8999999761581421
// Rounded to single precision, the switch sits just below the table node 0.70, so a humidity of
// 0.7 held in either precision takes the upper branch.
constexpr double rh_split_imix = single(0.7f);  // 0.699999988079071
// Cube roots: double precision in the external-mixture laws, single
// precision in the two-mode laws.
constexpr double third_emix = 1.0 / 3.0;
// Because this exceeds 1/3 slightly, a tabulated two-mode ratio comes back with a relative
// difference of about 1e-8, not exactly.
constexpr double third_imix = single(1.0f / 3.0f);  // 0.3333333432674408

// Bad input for the growth laws: 1/(1 - rh) has no finite value at 1 and
// the wet-to-dry ratio none at a zero radius.
void check_humidity(double rh) {
  // Written as a negated comparison so that NaN stops too. At rh = 0 the growth factor is 1
  // whatever the exponent.
  if (!(rh < 1.0)) fatal_stop("RELATIVE HUMIDITY MUST BE BELOW 1");
}
void check_radius(double r) {
  // The dry radius is later a divisor in w / r, hence the stop at zero.
  if (r == 0.0 || !std::isfinite(r)) fatal_stop("AEROSOL DRY RADIUS MUST BE NON-ZERO AND FINITE");
}
void check_band_count(int n) {
  // Zero bands are allowed: the arrays then hold the reference row alone.
  if (n < 0) fatal_stop("NUMBER OF AEROSOL BAND WAVELENGTHS IS NEGATIVE");
}
void check_wv_ref(double wv_ref) {
  // A wv_ref of exactly 0 passes here and is stopped by the wavelength test in
  // aerosol_dry_indices.
  if (wv_ref < 0.0) fatal_stop("WV_REF is not assigned");
}

// Growth exponents 3 ln g / ln(1 / (1 - RH)) of a table of growth factors.
template <int N>
void growth_exponents(const double (&rh)[N], const double (&g)[N], double (&gamma)[N]) {
  // Inverse of growth_factor at the table nodes. For g = 1.2 at rh = 0.50 the exponent is 3 *
  // 0.1823 / 0.6931 = 0.789, and 2^0.789 = 1.728 has the cube root 1.2. A table humidity of 0
  // would divide by ln 1 = 0.
  for (int j = 0; j < N; ++j) gamma[j] = 3.0 * std::log(g[j]) / std::log(1.0 / (1.0 - rh[j]));
}

// Growth factor from the exponent gamma at rh.
double growth_factor(double rh, double gamma, double third) {
  return std::pow(std::pow(1.0 / (1.0 - rh), gamma), third);
}

// Exponent of a table of the external mixture at rh: from 0.9 up a
// quadratic window over the five humidities 0.80 .. 0.99, below it linear
// over 0.50, 0.70, 0.80 (continuing the 0.70 - 0.80 segment up to 0.9).
double emix_split_exponent(const double (&gamma)[nrh_emix], double rh) {
  // The offset 2 drops 0.50 and 0.70 from both arrays, which must shift together to keep
  // humidities and exponents paired.
  if (rh >= rh_split_emix) return func_uvip3p(5, rh_emix + 2, gamma + 2, rh, 2);
  // With growth table A the exponent is 0 at 0.70 and 0.340 at 0.80, so at rh = 0.85 the continued
  // line gives 0.510 and a growth factor of about 1.38.
  return func_uvip3p(3, rh_emix, gamma, rh, 1);
}

// Exponent of a two-mode table at rh: from 0.7 up a cubic window over the
// six humidities 0.70 .. 0.95, below it quadratic over 0.30, 0.50, 0.70.
double imix_exponent(const double (&gamma)[nrh_imix], double rh) {
  // 0.70 is a node of both windows, so the exponent agrees on the two sides of the switch.
  if (rh >= rh_split_imix) return func_uvip3p(6, rh_imix + 2, gamma + 2, rh, 3);
  return func_uvip3p(3, rh_imix, gamma, rh, 2);
}

// Dry indices of rows 1..n (band wavelengths) and n + 1 (wv_ref).
void dry_rows(int n, const double* wl, double wv_ref, FArray<AerosolDryIndices, 1>& dry) {
  dry.allocate(n + 1);
  // wl is 0-based while the rows are 1-based; the last row takes wv_ref in place of a band
  // wavelength.
  for (int i = 1; i <= n + 1; ++i) dry(i) = aerosol_dry_indices(i <= n ? wl[i - 1] : wv_ref);
}

void allocate_rows(FArray<double, 1>& a, int n) { a.allocate(n + 1); }

// Wet water-soluble component, dust, brown carbon, soot and sea salt of the
// external mixture into their arrays (created by the caller).
void fill_external_components(amm::MixedIndices& m, int n, const double* wl, double wv_ref,
                              double rh, double r_dust, double r_ws, double r_brc, double r_soot,
                              double r_salt) {
  FArray<AerosolDryIndices, 1> dry("aerosol_dry_indices");
  dry_rows(n, wl, wv_ref, dry);

  // Sea salt grows by the coarse mode of the two-mode aerosol set, not by
  // the coarse-mode radius table of the external-mixture laws.
  double w_dust, w_ws, w_brc, w_soot, w_salt_unused;
  // Argument order matters here: dust, water-soluble, brown carbon, soot, salt, matching r1..r5
  // and w1..w5.
  hygroscopic_growth_emix(r_dust, r_ws, r_brc, r_soot, r_salt, rh, w_dust, w_ws, w_brc, w_soot,
                          w_salt_unused);
  double w_fine_unused, w_salt;
  // The fine radius 1.0 is a placeholder that passes check_radius; its wet radius is discarded.
  hygroscopic_growth_imix(1.0, r_salt, rh, w_fine_unused, w_salt);

  // With g = 1 the water terms cancel in wet_index, so dust keeps its dry index up to rounding.
  const double g_dust = 1.0;
  const double g_ws = w_ws / r_ws;
  // The dry radius cancels up to rounding, so the index depends on humidity and not on particle
  // size. At rh = 0.90 a brown carbon radius of 0.1 grows to 0.16, g is 1.6, and the dry material
  // weighs 1 / 4.096 = 0.244.
  const double g_brc = w_brc / r_brc;
  const double g_soot = w_soot / r_soot;
  const double g_salt = w_salt / r_salt;

  for (int i = 1; i <= n + 1; ++i) {
    const AerosolDryIndices& d = dry(i);
    m.mr_sootf_tmp1(i) = wet_index(d.mr_soot, d.mr_water, g_soot);
    m.mi_sootf_tmp1(i) = wet_index(d.mi_soot, d.mi_water, g_soot);
    m.mr_dustf_tmp1(i) = wet_index(d.mr_dust, d.mr_water, g_dust);
    m.mi_dustf_tmp1(i) = wet_index(d.mi_dust, d.mi_water, g_dust);
    m.mr_brc_tmp1(i) = wet_index(d.mr_brc, d.mr_water, g_brc);
    m.mi_brc_tmp1(i) = wet_index(d.mi_brc, d.mi_water, g_brc);
    m.mr_water_soluble_tmp1(i) = wet_index(d.mr_water_soluble, d.mr_water, g_ws);
    m.mi_water_soluble_tmp1(i) = wet_index(d.mi_water_soluble, d.mi_water, g_ws);
    m.mr_kevocr(i) = wet_index(d.mr_salt, d.mr_water, g_salt);
    m.mi_kevocr(i) = wet_index(d.mi_salt, d.mi_water, g_salt);
  }
}

void allocate_external_components(amm::MixedIndices& m, int n) {
  allocate_rows(m.mr_sootf_tmp1, n);
  allocate_rows(m.mi_sootf_tmp1, n);
  allocate_rows(m.mr_dustf_tmp1, n);
  allocate_rows(m.mi_dustf_tmp1, n);
  allocate_rows(m.mr_brc_tmp1, n);
  allocate_rows(m.mi_brc_tmp1, n);
  allocate_rows(m.mr_water_soluble_tmp1, n);
  allocate_rows(m.mi_water_soluble_tmp1, n);
  allocate_rows(m.mr_kevocr, n);
  allocate_rows(m.mi_kevocr, n);
}

// Used by the two set-ups that build a fine-mode mixture; the external mixture leaves these four
// arrays uncreated.
void allocate_flex(amm::MixedIndices& m, int n) {
  allocate_rows(m.mr_flexf, n);
  allocate_rows(m.mi_flexf, n);
  allocate_rows(m.mr_flexc, n);
  allocate_rows(m.mi_flexc, n);
}

// Needs mr_kevocr and mi_kevocr filled first, so it comes last in the set-ups that call it.
void copy_coarse_mode(amm::MixedIndices& m, int n) {
  for (int i = 1; i <= n + 1; ++i) {
    m.mr_flexc(i) = m.mr_kevocr(i);
    m.mi_flexc(i) = m.mi_kevocr(i);
  }
}

}  // namespace

void hygroscopic_growth_emix(double r1, double r2, double r3, double r4, double r5, double rh,
                             double& w1, double& w2, double& w3, double& w4, double& w5) {
  check_humidity(rh);
  for (double r : {r1, r2, r3, r4, r5}) check_radius(r);

  // Radius tables to growth factors: the volume median radius of the wet
  // mode over the dry one.
  const double fine_scale = std::exp(fine_volume_exponent);
  // The widths are the same wet and dry, so the scale nearly cancels against the dry volume
  // radius: 2.82 * 4.4987 / 7.8727 = 1.611, which is 2.82 / 1.75.
  const double coarse_scale = std::exp(coarse_volume_exponent);
  double g_fine[nrh_emix], g_coarse[nrh_emix];
  for (int j = 0; j < nrh_emix; ++j) {
    g_fine[j] = rfine_emix[j] * fine_scale / rfine_dry_volume;
    g_coarse[j] = rcoarse_emix[j] * coarse_scale / rcoarse_dry_volume;
  }

  double gam_fine[nrh_emix], gam_coarse[nrh_emix], gam_a[nrh_emix], gam_b[nrh_emix];
  growth_exponents(rh_emix, g_fine, gam_fine);
  growth_exponents(rh_emix, g_coarse, gam_coarse);
  growth_exponents(rh_emix, growth_a_emix, gam_a);
  growth_exponents(rh_emix, growth_b_emix, gam_b);

  const double G_fine = growth_factor(rh, emix_split_exponent(gam_fine, rh), third_emix);
  const double G_a = growth_factor(rh, emix_split_exponent(gam_a, rh), third_emix);
  const double G_b = growth_factor(rh, emix_split_exponent(gam_b, rh), third_emix);
  // The coarse mode has no switch at 0.9: one quadratic interpolation runs over all seven
  // humidities.
  const double G_coarse =
      growth_factor(rh, func_uvip3p(nrh_emix, rh_emix, gam_coarse, rh, 2), third_emix);

  w1 = r1;
  w2 = r2 * G_fine;
  // Tables B and A are crossed relative to the argument order: r3 (brown carbon) takes B, r4
  // (soot) takes A, which stays at 1 up to 0.70.
  w3 = r3 * G_b;
  w4 = r4 * G_a;
  w5 = r5 * G_coarse;
}

void hygroscopic_growth_imix(double rfine, double rcoarse, double rh, double& wfine,
                             double& wcoarse) {
  check_humidity(rh);
  check_radius(rfine);
  check_radius(rcoarse);

  // These tables already hold wet-to-dry ratios, so no conversion from median radii is needed. At
  // rh = 0.90 a fine radius of 0.15 becomes about 0.15 * 1.486 = 0.223.
  double gam_fine[nrh_imix], gam_coarse[nrh_imix];
  growth_exponents(rh_imix, ratio_fine_imix, gam_fine);
  growth_exponents(rh_imix, ratio_coarse_imix, gam_coarse);

  wfine = rfine * growth_factor(rh, imix_exponent(gam_fine, rh), third_imix);
  wcoarse = rcoarse * growth_factor(rh, imix_exponent(gam_coarse, rh), third_imix);
}

double brown_carbon_absorption(double lambda) {
  // At 0.3 um this gives 0.01235 * 1.25^5.7 = 0.044. Lambda must be positive, which
  // aerosol_dry_indices checks before calling.
  if (lambda <= 0.375) return 0.01235 * std::pow(0.375 / lambda, 5.7);
  if (lambda < 0.532) {
    // Damped oscillator in frequency (Hz), resonant at the frequency of
    // light of 0.3 um.
    constexpr double c = 2.99792e8;  // m/s
    constexpr double strength = 1e29;
    constexpr double damping = 2e13;  // Hz
    const double nu0 = c / 0.3e-6;
    // Lambda is in micrometres, hence the factor 1e6; nu0 above has its wavelength in metres
    // already.
    const double nu = (c / lambda) * 1e6;
    const double detune = nu0 * nu0 - nu * nu;
    // The pieces join closely: the oscillator gives about 0.01235 at 0.375 um and 0.00243 at 0.532
    // um, the values of its neighbours. Changing one constant alone opens a step.
    return strength * damping * nu / (detune * detune + (damping * nu) * (damping * nu));
  }
  return 0.00243;
}

AerosolDryIndices aerosol_dry_indices(double lambda) {
  using namespace aerosol_microphysical_model;
  // The negated test also catches NaN.
  if (!(lambda > 0.0) || !std::isfinite(lambda)) fatal_stop("AEROSOL WAVELENGTH MUST BE POSITIVE");
  AerosolDryIndices d;
  d.mr_water_soluble = vrt::func_uvip3p(nwv_tab16, wv_tab16, mr_water_soluble_tab16, lambda, 2);
  d.mi_water_soluble = vrt::func_uvip3p(nwv_tab16, wv_tab16, mi_water_soluble_tab16, lambda, 2);
  d.mr_dust = vrt::func_uvip3p(nwv_tab16, wv_tab16, mr_dust_tab16, lambda, 2);
  d.mi_dust = vrt::func_uvip3p(nwv_tab16, wv_tab16, mi_dust_tab16, lambda, 2);
  d.mr_soot = vrt::func_uvip3p(nwv_tab16, wv_tab16, mr_soot_tab16, lambda, 2);
  d.mi_soot = vrt::func_uvip3p(nwv_tab16, wv_tab16, mi_soot_tab16, lambda, 2);
  d.mr_water = vrt::func_uvip3p(nwv_tab16, wv_tab16, mr_water_tab16, lambda, 2);
  d.mi_water = vrt::func_uvip3p(nwv_tab16, wv_tab16, mi_water_tab16, lambda, 2);
  d.mr_salt = vrt::func_uvip3p(nwv_tab16, wv_tab16, mr_salt_tab16, lambda, 2);
  // The absorption of sea salt spans six decades: interpolated in its
  // logarithm.
  double ln_mi_salt[nwv_tab16];
  // Requires positive table entries; the exponential afterwards keeps the interpolated absorption
  // positive.
  for (int j = 0; j < nwv_tab16; ++j) ln_mi_salt[j] = std::log(mi_salt_tab16[j]);
  d.mi_salt = std::exp(vrt::func_uvip3p(nwv_tab16, wv_tab16, ln_mi_salt, lambda, 2));
  d.mr_brc = vrt::func_uvip3p(nwv_tab11, wv_tab11, mr_brc_tab11, lambda, 2);
  d.mi_brc = brown_carbon_absorption(lambda);
  return d;
}

void arsl_ref_indx_init_emix(amm::MixedIndices& m, int n, const double* wl, double wv_ref,
                             double rh, double r_dust, double r_ws, double r_brc, double r_soot,
                             double r_salt) {
  check_band_count(n);
  check_humidity(rh);
  for (double r : {r_dust, r_ws, r_brc, r_soot, r_salt}) check_radius(r);

  allocate_external_components(m, n);
  // Comes after the allocation, so when an array already exists that stop is reached before the
  // one for wv_ref.
  check_wv_ref(wv_ref);
  fill_external_components(m, n, wl, wv_ref, rh, r_dust, r_ws, r_brc, r_soot, r_salt);
}

void arsl_ref_indx_init_imix2(amm::MixedIndices& m, int n, const double* wl, double wv_ref,
                              double rh, double r_dust, double r_ws, double r_brc, double r_soot,
                              double r_salt, double f_dust, double f_ws, double f_brc) {
  check_band_count(n);
  check_humidity(rh);
  for (double r : {r_dust, r_ws, r_brc, r_soot, r_salt}) check_radius(r);

  allocate_flex(m, n);
  allocate_external_components(m, n);
  // The reference row evaluates every component at wv_ref, brown carbon's
  // power law included, which has no value at an unassigned wv_ref.
  check_wv_ref(wv_ref);
  fill_external_components(m, n, wl, wv_ref, rh, r_dust, r_ws, r_brc, r_soot, r_salt);

  // Soot takes the remainder: fractions 0.1, 0.6 and 0.2 leave 0.1. The three must not sum above
  // 1, or soot gets a negative weight.
  const double f_soot = 1.0 - f_dust - f_ws - f_brc;
  for (int i = 1; i <= n + 1; ++i) {
    m.mr_flexf(i) = f_dust * m.mr_dustf_tmp1(i) + f_ws * m.mr_water_soluble_tmp1(i) +
                    f_brc * m.mr_brc_tmp1(i) + f_soot * m.mr_sootf_tmp1(i);
    m.mi_flexf(i) = f_dust * m.mi_dustf_tmp1(i) + f_ws * m.mi_water_soluble_tmp1(i) +
                    f_brc * m.mi_brc_tmp1(i) + f_soot * m.mi_sootf_tmp1(i);
  }
  copy_coarse_mode(m, n);
}

void arsl_ref_indx_init_imix(amm::MixedIndices& m, int n, const double* wl, double wv_ref,
                             double rh, double rfine, double rcoarse, double f_dust, double f_ws,
                             double f_brc, int selector) {
  check_band_count(n);
  check_humidity(rh);
  check_radius(rfine);
  check_radius(rcoarse);
  // Tested before any array is created, and it lets the else branch below stand for selector 3.
  if (selector != 2 && selector != 3) fatal_stop("MIXTURE SELECTOR MUST BE 2 OR 3");

  allocate_flex(m, n);
  allocate_rows(m.mr_kevocr, n);
  allocate_rows(m.mi_kevocr, n);
  check_wv_ref(wv_ref);

  FArray<AerosolDryIndices, 1> dry("aerosol_dry_indices");
  dry_rows(n, wl, wv_ref, dry);

  double wfine, wcoarse;
  hygroscopic_growth_imix(rfine, rcoarse, rh, wfine, wcoarse);
  const double g_fine = wfine / rfine;
  const double g_coarse = wcoarse / rcoarse;

  for (int i = 1; i <= n + 1; ++i) {
    const AerosolDryIndices& d = dry(i);
    // One growth ratio serves the whole fine mode and the fractions sum to 1, so mixing the wet
    // indices equals wetting the mixed dry index, up to rounding.
    const double mr_soot = wet_index(d.mr_soot, d.mr_water, g_fine);
    const double mi_soot = wet_index(d.mi_soot, d.mi_water, g_fine);
    const double mr_dust = wet_index(d.mr_dust, d.mr_water, g_fine);
    const double mi_dust = wet_index(d.mi_dust, d.mi_water, g_fine);
    const double mr_brc = wet_index(d.mr_brc, d.mr_water, g_fine);
    const double mi_brc = wet_index(d.mi_brc, d.mi_water, g_fine);
    const double mr_ws = wet_index(d.mr_water_soluble, d.mr_water, g_fine);
    const double mi_ws = wet_index(d.mi_water_soluble, d.mi_water, g_fine);
    m.mr_kevocr(i) = wet_index(d.mr_salt, d.mr_water, g_coarse);
    m.mi_kevocr(i) = wet_index(d.mi_salt, d.mi_water, g_coarse);

    if (selector == 2) {
      const double f_soot = 1.0 - f_dust - f_ws - f_brc;
      m.mr_flexf(i) = f_dust * mr_dust + f_ws * mr_ws + f_brc * mr_brc + f_soot * mr_soot;
      m.mi_flexf(i) = f_dust * mi_dust + f_ws * mi_ws + f_brc * mi_brc + f_soot * mi_soot;
    } else {
      // f_dust is ignored here: with f_ws = 0.6 and f_brc = 0.3 soot gets 0.1 whatever f_dust
      // holds.
      const double f_soot = 1.0 - f_ws - f_brc;
      m.mr_flexf(i) = f_ws * mr_ws + f_brc * mr_brc + f_soot * mr_soot;
      m.mi_flexf(i) = f_ws * mi_ws + f_brc * mi_brc + f_soot * mi_soot;
    }
  }
  copy_coarse_mode(m, n);
}

// Works after any of the three set-ups, since arrays that a set-up did not create are skipped. A
// new array in MixedIndices must join this list, or a repeated set-up would stop on it.
void arsl_ref_indx_mix_deallo(amm::MixedIndices& m) {
  for (FArray<double, 1>* a :
       {&m.mr_flexf, &m.mi_flexf, &m.mr_flexc, &m.mi_flexc, &m.mr_sootf_tmp1, &m.mi_sootf_tmp1,
        &m.mr_dustf_tmp1, &m.mi_dustf_tmp1, &m.mr_brc_tmp1, &m.mi_brc_tmp1,
        &m.mr_water_soluble_tmp1, &m.mi_water_soluble_tmp1, &m.mr_kevocr, &m.mi_kevocr})
    a->release_if_allocated();
}

}  // namespace vrt
