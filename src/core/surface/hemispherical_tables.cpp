#include "surface/hemispherical_tables.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "surface/rough_sea.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
constexpr int n_cosines = 30;
constexpr int n_out_mu = 100;
constexpr int n_out_phi = 400;
// The single-precision 0.98, above which only the normal-incidence table
// point lies.
const double normal_incidence_limit = static_cast<double>(0.98f);

bool normalising() { return rtutility::enorm_flat != 0 || rtutility::engfacnorm != 0; }

void require_tables(const char* routine) {
  using namespace rtutility;
  if (!(mu_cm.allocated() && refl_cm_at.allocated() && tran_cm_at.allocated() &&
        refl_cm_ot.allocated() && tran_cm_ot.allocated()))
    fatal_stop(std::string("ERROR: ") + routine +
               " NEEDS THE ROUGH-SEA HEMISPHERICAL TABLES (REFL_TRAN_COXMUNK)");
}

double look_up(const FArray<double, 1>& table, double mu) {
  const double x = std::fabs(mu);
  double y = 0.0;
  uvip3p(2, rtutility::nmu_cm, rtutility::mu_cm.data(), table.data(), 1, &x, &y);
  return y;
}

// Element (1,1) of the flat-surface Fresnel reflection at the incident
// cosine mu_in, seen from the air (mu_in < 0) or from the water (mu_in > 0,
// with the index of air relative to water).
double flat_reflectance_air(double mu_in) {
  Matrix44 r;
  frsnl_r2(rtutility::nwre, rtutility::nwim, pi - std::acos(mu_in), r);
  return r(1, 1);
}
double flat_reflectance_water(double mu_in) {
  Matrix44 r;
  const double im = rtutility::nrelim == 0.0 ? -0.0 : rtutility::nrelim;
  frsnl_r2(rtutility::nrelre, im, std::acos(mu_in), r);
  return r(1, 1);
}

void scale(Matrix44& a, double f) {
  for (double& e : a.a) e = e * f;
}

// Tabulated fractions below this carry no flux worth rescaling.
constexpr double vanishing_fraction = 1e-12;

// Factor of a reflection (reflection = true) or transmission matrix of one
// pair, from the flat reflectance f11 and the tabulated r and t at the
// pair's incident cosine. Where the tabulated fraction that would divide
// vanishes (the transmittance beyond the critical angle under a calm sea,
// where the table holds zeros and its interpolation rounds to tiny values of
// either sign), the pair keeps its matrices: dividing there would give
// infinite, undefined or sign-flipped matrices for light that does not pass.
double rescale(double numerator, double denominator) {
  return denominator > vanishing_fraction ? numerator / denominator : 1.0;
}
double pair_factor(bool reflection, double f11, double r, double t) {
  // Rounding can carry the flat reflectance of total reflection just above 1.
  f11 = std::min(1.0, std::max(0.0, f11));
  if (rtutility::enorm_flat != 0) return reflection ? rescale(f11, r) : rescale(1.0 - f11, t);
  return rescale(1.0, r + t);
}


}  // namespace

void refl_tran_coxmunk() {
  using namespace rtutility;
  nmu_cm = n_cosines;
  mu_cm.allocate(Dim(n_cosines));
  refl_cm_at.allocate(Dim(n_cosines));
  tran_cm_at.allocate(Dim(n_cosines));
  refl_cm_ot.allocate(Dim(n_cosines));
  tran_cm_ot.allocate(Dim(n_cosines));
  for (int k = 1; k <= n_cosines; ++k) mu_cm(k) = static_cast<double>(k) / 30.0;

  const double n_inv = 1.0 / nwre;
  Matrix44 kr;
  for (int k = 1; k <= n_cosines; ++k) {
    const double mu_k = mu_cm(k);
    double r_at = 0.0, t_at = 0.0, r_ot = 0.0, t_ot = 0.0;
    for (int p = 1; p <= n_out_mu; ++p) {
      const double mu_p = 0.01 * p;
      for (int q = 1; q <= n_out_phi; ++q) {
        const double phi = (q - 1) * pi / 200.0;
        brdm_ocean(-mu_k, 0.0, mu_p, phi, nwre, nwim, kr);
        r_at += mu_p * kr(1, 1);
        btdm_at_ocean(-mu_k, 0.0, -mu_p, phi, nwre, nwim, kr);
        t_at += mu_p * kr(1, 1);
        brdm_ocean(mu_k, 0.0, -mu_p, phi, n_inv, 0.0, kr);
        r_ot += mu_p * kr(1, 1);
        btdm_ot_ocean(mu_k, 0.0, mu_p, phi, n_inv, 0.0, kr);
        t_ot += mu_p * kr(1, 1);
      }
    }
    // Rectangle rule in cosine and azimuth, per unit incident flux.
    const double f = 0.01 * (pi / 200.0) / (pi * mu_k);
    refl_cm_at(k) = r_at * f;
    tran_cm_at(k) = t_at * f;
    refl_cm_ot(k) = r_ot * f;
    tran_cm_ot(k) = t_ot * f;
    if (mu_k > normal_incidence_limit) {
      tran_cm_at(k) = 1.0 - refl_cm_at(k);
      tran_cm_ot(k) = 1.0 - refl_cm_ot(k);
    }
  }
}

void refl_search(double mu, int side, double& r) {
  require_tables("REFL_SEARCH");
  r = look_up(side != 0 ? rtutility::refl_cm_at : rtutility::refl_cm_ot, mu);
}

void tran_search(double mu, int side, double& t) {
  require_tables("TRAN_SEARCH");
  t = look_up(side != 0 ? rtutility::tran_cm_at : rtutility::tran_cm_ot, mu);
}

void hemispherical_normalisation_setup() {
  using namespace rtutility;
  if (!normalising()) return;
  if (enorm_flat != 0 && engfacnorm != 0)
    fatal_stop("ENORM_FLAT .AND. ENGFACNORM CANNOT BE BOTH TRUE");
  if (ocean != 0) refl_tran_coxmunk();
}

double interface_normalisation(InterfaceMatrix family, double mu_in) {
  using namespace rtutility;
  if (!normalising()) return 1.0;
  const bool air = family == InterfaceMatrix::air_reflection || family == InterfaceMatrix::air_to_water;
  const bool reflection =
      family == InterfaceMatrix::air_reflection || family == InterfaceMatrix::water_reflection;
  double r = 0.0, t = 0.0;
  refl_search(mu_in, air ? 1 : 0, r);
  tran_search(mu_in, air ? 1 : 0, t);
  const double f11 =
      enorm_flat != 0 ? (air ? flat_reflectance_air(mu_in) : flat_reflectance_water(mu_in)) : 0.0;
  return pair_factor(reflection, f11, r, t);
}

namespace {

// The normalisation's factors of the direct beam at the solar cosine mu0:
// of its reflection and of its transmission.
struct DirectBeamFactors {
  double reflection = 1.0, transmission = 1.0;
};
DirectBeamFactors direct_beam_factors(double mu0) {
  double r = 0.0, t = 0.0;
  refl_search(mu0, 1, r);
  tran_search(mu0, 1, t);
  const double f11 = flat_reflectance_air(mu0);
  return {pair_factor(true, f11, r, t), pair_factor(false, f11, r, t)};
}

}  // namespace

double direct_beam_reflection_factor(double mu0) {
  return normalising() ? direct_beam_factors(mu0).reflection : 1.0;
}

void normalise_direct_beam_matrices(double mu0) {
  using namespace rtutility;
  if (!normalising()) return;
  const DirectBeamFactors f = direct_beam_factors(mu0);
  for (int i = sfres_refla.lbound(1); i <= sfres_refla.ubound(1); ++i)
    for (int m = 0; m <= maxmord; ++m) scale(sfres_refla(i, m), f.reflection);
  if (nquadso > 1 && ocean_no_tran == 0)
    for (int k = 1; k <= nquadso; ++k)
      for (int m = 0; m <= maxmord; ++m) scale(sfres_trana(k, m), f.transmission);
}

void release_hemispherical_tables() {
  using namespace rtutility;
  for (auto* a : {&mu_cm, &refl_cm_at, &tran_cm_at, &refl_cm_ot, &tran_cm_ot})
    a->release_if_allocated();
  nmu_cm = 0;
}

}  // namespace vrt
