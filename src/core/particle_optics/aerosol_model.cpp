/*
 * Fills tables of complex refractive index for humid aerosol types, by wavelength band and
 * humidity node. For each band the dry component indices are interpolated, blended into dry
 * mixtures, and then drawn towards the index of water as the particle grows. arsl_indx_init
 * allocates and fills one WetIndexTables, and arsl_indx_deallo must release it before it can be
 * filled again.
 */
#include "particle_optics/aerosol_model.hpp"

#include <array>
#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"

namespace aerosol_microphysical_model {

namespace {

using vrt::FArray;

// The 30 arrays of t in release order: type by type, real part first.
std::array<FArray<double, 2>*, 30> all_arrays(WetIndexTables& t) {
  // Allocation and release both walk this list, so an array of the tables missing here gets
  // neither. An entry dropped without lowering the 30 leaves a null pointer that both loops would
  // follow.
  return {&t.mr_trposphere, &t.mi_trposphere, &t.mr_ruralc,   &t.mi_ruralc,   &t.mr_oceanic,
          &t.mi_oceanic,    &t.mr_urbanf,     &t.mi_urbanf,   &t.mr_urbanc,   &t.mi_urbanc,
          &t.mr_urbanaf,    &t.mi_urbanaf,    &t.mr_urbanac,  &t.mi_urbanac,  &t.mr_urbana1f,
          &t.mi_urbana1f,   &t.mr_urbana1c,   &t.mi_urbana1c, &t.mr_urbana2f, &t.mi_urbana2f,
          &t.mr_urbana2c,   &t.mi_urbana2c,   &t.mr_urbana3f, &t.mi_urbana3f, &t.mr_urbana3c,
          &t.mi_urbana3c,   &t.mr_kevof,      &t.mi_kevof,    &t.mr_kevoc,    &t.mi_kevoc};
}

// The table must have nwv_tab16 entries on the wv_tab16 grid; the 11-point tables do not fit.
double at(const double* table, double wl) {
  return vrt::func_uvip3p(nwv_tab16, wv_tab16, table, wl, 2);
}

// A complex index as its two real parts.
struct Index {
  double re;
  double im;
};

// The humidified index of a dry index with growth ratio g.
Index wet(Index dry, Index water, double g) {
  // Growth is a ratio of radii, so the dry matter keeps 1/g^3 of the volume. With g = 2, dry 1.53
  // and water 1.33 give 1.33 + 0.20/8 = 1.355; g = 1 returns the dry index.
  const double g3 = g * g * g;
  return {water.re + (dry.re - water.re) / g3, water.im + (dry.im - water.im) / g3};
}

// (1 - s) dry + s other, with the literal single-precision weight pair.
Index mix(double w_first, Index first, double w_second, Index second) {
  // The weights are neither checked nor normalised: each caller passes a pair that sums to one.
  return {w_first * first.re + w_second * second.re, w_first * first.im + w_second * second.im};
}

void put(FArray<double, 2>& re, FArray<double, 2>& im, int b, int j, Index m) {
  re(b, j) = m.re;
  im(b, j) = m.im;
}

}  // namespace

void arsl_indx_init(WetIndexTables& t, int n, const double* wl, double wv_ref) {
  // The reference wavelength is only tested here and enters none of the indices.
  if (wv_ref < 0.0) vrt::fatal_stop("WV_REF is not assigned");
  // One array stands for all thirty, as they are allocated and freed together.
  if (t.mr_trposphere.allocated())
    vrt::fatal_stop("Attempting to allocate already allocated variable 'mr_trposphere'");
  for (FArray<double, 2>* a : all_arrays(t)) a->allocate(vrt::Dim(1, n), vrt::Dim(1, nrh));

  double log_mi_salt[nwv_tab16];
  // The imaginary index of salt spans over five decades, so it is interpolated in its logarithm;
  // the exponential below brings it back and keeps it positive.
  for (int i = 0; i < nwv_tab16; ++i) log_mi_salt[i] = std::log(mi_salt_tab16[i]);

  for (int b = 1; b <= n; ++b) {
    const double lam = wl[b - 1];
    // 1. Basic components at the band wavelength.
    const Index water_soluble{at(mr_water_soluble_tab16, lam), at(mi_water_soluble_tab16, lam)};
    const Index dust{at(mr_dust_tab16, lam), at(mi_dust_tab16, lam)};
    const Index salt{at(mr_salt_tab16, lam),
                     std::exp(vrt::func_uvip3p(nwv_tab16, wv_tab16, log_mi_salt, lam, 2))};
    const Index soot{at(mr_soot_tab16, lam), at(mi_soot_tab16, lam)};
    const Index water{at(mr_water_tab16, lam), at(mi_water_tab16, lam)};

    // 2. Dry mixtures.
    const Index rural = mix(single(0.7f), water_soluble, single(0.3f), dust);
    // At 0.55 um the real part is 0.8 * 1.53 + 0.2 * 1.95 = 1.614. The mixtures below differ from
    // this one only in their soot share.
    const Index urban = mix(single(0.8f), rural, single(0.2f), soot);
    const Index urbana = mix(single(0.85f), rural, single(0.15f), soot);
    const Index urbana1 = mix(single(0.9f), rural, single(0.1f), soot);
    const Index urbana2 = mix(single(0.95f), rural, single(0.05f), soot);
    const Index urbana3 = mix(single(0.975f), rural, single(0.025f), soot);

    // 3. and 4. The wet indices at every table humidity.
    for (int j = 1; j <= nrh; ++j) {
      // The tables count humidities from 1, the radius arrays from 0.
      const int i = j - 1;
      const double g_tro = rtroposphere[i] / rdry_troposphere;
      const double g_ruc = rruralc[i] / rdry_ruralc;
      const double g_oce = roceanic[i] / rdry_oceanic;
      // The two urban growth ratios serve all five soot mixtures.
      const double g_urf = rurbanf[i] / rdry_urbanf;
      const double g_urc = rurbanc[i] / rdry_urbanc;
      put(t.mr_trposphere, t.mi_trposphere, b, j, wet(rural, water, g_tro));
      put(t.mr_ruralc, t.mi_ruralc, b, j, wet(rural, water, g_ruc));
      put(t.mr_oceanic, t.mi_oceanic, b, j, wet(salt, water, g_oce));
      put(t.mr_urbanf, t.mi_urbanf, b, j, wet(urban, water, g_urf));
      put(t.mr_urbanc, t.mi_urbanc, b, j, wet(urban, water, g_urc));
      put(t.mr_urbanaf, t.mi_urbanaf, b, j, wet(urbana, water, g_urf));
      put(t.mr_urbanac, t.mi_urbanac, b, j, wet(urbana, water, g_urc));
      put(t.mr_urbana1f, t.mi_urbana1f, b, j, wet(urbana1, water, g_urf));
      put(t.mr_urbana1c, t.mi_urbana1c, b, j, wet(urbana1, water, g_urc));
      put(t.mr_urbana2f, t.mi_urbana2f, b, j, wet(urbana2, water, g_urf));
      put(t.mr_urbana2c, t.mi_urbana2c, b, j, wet(urbana2, water, g_urc));
      put(t.mr_urbana3f, t.mi_urbana3f, b, j, wet(urbana3, water, g_urf));
      put(t.mr_urbana3c, t.mi_urbana3c, b, j, wet(urbana3, water, g_urc));
      // The two-mode fine mode: dust and soot humidified first, then mixed.
      const Index wet_dust = wet(dust, water, ratio_wetdry_kevof[i]);
      const Index wet_soot = wet(soot, water, ratio_wetdry_kevof[i]);
      put(t.mr_kevof, t.mi_kevof, b, j, mix(single(0.005f), wet_soot, single(0.995f), wet_dust));
      // These arrays already hold growth ratios, so no dry radius divides them.
      put(t.mr_kevoc, t.mi_kevoc, b, j, wet(salt, water, ratio_wetdry_kevoc[i]));
    }
  }
}

void arsl_indx_deallo(WetIndexTables& t) {
  for (FArray<double, 2>* a : all_arrays(t)) a->deallocate();
}

}  // namespace aerosol_microphysical_model
