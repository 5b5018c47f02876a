/*
 * Saves the underwater field of an excitation run as sources for later runs. tau_ex_allo has to
 * come first, because it sets the level count that both savers use to size their stores and bound
 * their loops. Each saver then adds a diffuse part, summed over the ocean streams, to a direct
 * part from the refracted solar beam. They read the solver's fields, so they must run while those
 * are still allocated. The Raman saver also needs a phase matrix made beforehand for the same
 * streams.
 */
#include "state/save_ocean_mod.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <numbers>

#include "foundation/fatal.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace save_ocean_mod {

namespace rt = rtutility;

namespace {

// Cosine (negative) of the direct solar beam refracted into the water.
double refracted_solar_cosine(double mu0) {
  // Snell's law with the real refractive index: the sine of the incidence angle is divided by
  // nwre, and the minus sign marks a downward direction. For mu0 = -0.5 and nwre = 1.34, the sine
  // 0.866 becomes 0.646 and the result is about -0.763.
  return -std::cos(std::asin(std::sin(std::acos(std::fabs(mu0))) / rt::nwre));
}

}  // namespace

void tau_ex_allo() {
  oitau_ex = rt::oitau_prsv;
  for (int k = 0; k < 4; ++k) irrad_sun_ex[k] = rt::esun[k];
  const int fo = rt::olyr(1).first_level;
  // Counts both end levels: with nttau = 60 and fo = 21 there are 40 levels, store index 1 being
  // solver level 21 and index 40 level 60.
  numtotaltauex = rt::nttau - fo + 1;
  tau_inelastic_ex.allocate(vrt::Dim(numtotaltauex));
  for (int k = 1; k <= numtotaltauex; ++k)
    tau_inelastic_ex(k) = rt::tau_prsv(fo + k - 1) - rt::oitau_prsv;
}

// mu0 must be negative (downward). With a positive value, exp(oitau / mu0) would amplify the beam
// instead of attenuating it.
void save_ocean_scalar_irrad(double mu0) {
  constexpr double pi = std::numbers::pi;
  const int fo = rt::olyr(1).first_level;
  const int nk = numtotaltauex;
  xjsomain.allocate(vrt::Dim(1));
  xjsomain(1) = refracted_solar_cosine(mu0);
  const double mu_w = xjsomain(1);

  diirad_scalar_tgd.allocate(vrt::Dim(nk));
  // Both the diffuse and the direct part are added with +=, so the store has to start from zero.
  diirad_scalar_tgd.fill(0.0);

  // Diffuse light: the azimuthal mean of the intensity integrated over all
  // directions, 2 pi sum_j w_j I_j over both hemispheres.
  for (int j = 1; j <= rt::nquado; ++j)
    for (int k = 1; k <= nk; ++k)
      diirad_scalar_tgd(k) += 2.0 * pi * rt::wto(j) * rt::lspo(j, fo + k - 1, 0).I();

  // The refracted direct beam: the transmitted flux through a surface normal
  // to the beam, attenuated along the refracted direction.
  const double theta0 = pi - std::acos(mu0);
  vrt::Matrix44 t;
  vrt::frsnl_t2(rt::nwre, rt::nwim, theta0, t);
  vrt::Array4 e;
  // Refraction changes the cross-section of the beam. Multiplying by |mu0| gives the flux through
  // the horizontal surface, and dividing by |mu_w| turns it into the flux normal to the refracted
  // beam.
  const double ratio = std::fabs(mu0 / mu_w);
  // Attenuation along the slant path through the atmosphere: oitau = 0.2 and mu0 = -0.5 give
  // exp(-0.4), about 0.67.
  const double attenuation = std::exp(rt::oitau / mu0);
  for (int k = 1; k <= 4; ++k) e(k) = rt::esun[k - 1] * ratio * attenuation;
  double s = (t * e).I() * scalar_irradiance_direct_factor;
  // With whitecaps switched on, only the fraction of the surface not covered by them passes the
  // direct beam.
  if (rt::wcflg != 0) s = s * (1.0 - rt::fwc);
  for (int k = 1; k <= nk; ++k)
    diirad_scalar_tgd(k) += s * std::exp(-std::fabs((rt::tau(fo + k - 1) - rt::oitau) / mu_w));

  // The cosine is scratch for this call; save_ocean_rad allocates the same array again for itself.
  xjsomain.deallocate();
}

void save_ocean_rad(double mu0) {
  constexpr double pi = std::numbers::pi;
  if (rt::double_gaussian_quad == 0) {
    vrt::notice("DOUBLE_GAUSSIAN_QUAD IS .FALSE. FOR INELASTIC SCATTERING");
    vrt::notice("This is not good as xjo_main will not match xjo in elastic case");
    vrt::fatal_stop("RESET IT TO BE .TRUE.");
  }
  const int no = rt::nquado;
  const int fo = rt::olyr(1).first_level;
  const int nk = numtotaltauex;
  // The Raman matrix has Fourier orders 0 to 2 only. If the run stops at a lower order, the orders
  // above mm stay at the zeros filled in below.
  const int mm = std::min(rt::maxmord, 2);

  // The Raman matrix pairs with the run's streams index by index.
  if (!pmoraman.allocated() || !spmoraman.allocated() || !xjo_pmoraman.allocated())
    vrt::fatal_stop("RAMAN PHASE MATRIX OF THE EXCITATION WAVELENGTH IS NOT AVAILABLE");
  // The counts are compared before the cosines, so the loop below can index both stream sets up to
  // no.
  if (xjo_pmoraman.extent(1) != no)
    vrt::fatal_stop("RAMAN PHASE MATRIX HAS " + std::to_string(xjo_pmoraman.extent(1)) +
                    " STREAMS, THE EXCITATION RUN " + std::to_string(no));
  // Written as a negated <= so that a NaN cosine also counts as a mismatch and stops the run.
  for (int i = 1; i <= no; ++i)
    if (!(std::fabs(xjo_pmoraman(i) - rt::xjo(i)) <= raman_stream_tolerance)) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "RAMAN PHASE MATRIX STREAM %d (%.12f) DOES NOT MATCH OCEAN STREAM (%.12f)", i,
                    xjo_pmoraman(i), rt::xjo(i));
      vrt::fatal_stop(buf);
    }

  xjsomain.allocate(vrt::Dim(1));
  xjsomain(1) = refracted_solar_cosine(mu0);
  const double mu_w = xjsomain(1);

  xjo_inelas.allocate(vrt::Dim(no));
  // Copies the cosines, so that the saved source keeps its own stream grid once the solver's
  // arrays are released.
  for (int i = 1; i <= no; ++i) xjo_inelas(i) = rt::xjo(i);
  nxjo_inelas = no;

  sourcefo_raman_tgd.allocate(vrt::Dim(no), vrt::Dim(nk), vrt::Dim(0, 2));
  sourcefo_raman_tgd.fill(Array4{});

  // Diffuse light: the Raman phase matrix averaged over the incident
  // directions of the field, the sum over j in stream order.
  for (int i = 1; i <= no; ++i)
    for (int j = 1; j <= no; ++j) {
      // The weights cover both hemispheres and sum to 2, so halving them turns the sum over j into
      // a mean over incident directions.
      const double w = rt::wto(j) / 2.0;
      for (int m = 0; m <= mm; ++m) {
        const vrt::Matrix44& p = pmoraman(i, j, m);
        for (int k = 1; k <= nk; ++k)
          sourcefo_raman_tgd(i, k, m) += w * (p * rt::lspo(j, fo + k - 1, m));
      }
    }

  // The direct beam refracted into the water, attenuated along the scaled
  // optical depth below the surface.
  const double theta0 = pi - std::acos(mu0);
  vrt::Matrix44 t;
  vrt::frsnl_t2(rt::nwre, rt::nwim, theta0, t);
  Array4 e;
  const double attenuation = std::exp(rt::oitau / mu0);
  for (int c = 1; c <= 4; ++c) e(c) = rt::esun[c - 1] * attenuation / pi;
  // Together with the division by pi above, the quarter spreads the beam's flux over the 4 pi of
  // the full sphere, which puts it on the same footing as the averaged diffuse light.
  Array4 f = (std::fabs(mu0 / mu_w) / 4.0) * (t * e);
  if (rt::wcflg != 0) f *= (1.0 - std::clamp(rt::fwc, 0.0, 1.0));
  for (int m = 0; m <= mm; ++m)
    for (int i = 1; i <= no; ++i) {
      // The scattered vector does not depend on depth, so it is formed once per stream and order;
      // only the exponential changes with the level.
      const Array4 s = spmoraman(1, i, m) * f;
      for (int k = 1; k <= nk; ++k)
        sourcefo_raman_tgd(i, k, m) +=
            s * std::exp(-std::fabs((rt::tau(fo + k - 1) - rt::oitau) / mu_w));
    }

  xjsomain.deallocate();
}

void reset() {
  tau_inelastic_agd.release_if_allocated();
  ext_coeff_inelastic_em.release_if_allocated();
  sourcefo_raman_agd.release_if_allocated();
  sourcefo_fluorescence_agd.release_if_allocated();
  tau_inelastic_ex.release_if_allocated();
  diirad_scalar_tgd.release_if_allocated();
  xjsomain.release_if_allocated();
  xjo_inelas.release_if_allocated();
  sourcefo_raman_tgd.release_if_allocated();
  pmoraman.release_if_allocated();
  spmoraman.release_if_allocated();
  xjo_pmoraman.release_if_allocated();
  water_depth.release_if_allocated();
  chla_vertical_profile.release_if_allocated();
  absorb_coeff_cdom_ex.release_if_allocated();
  absorb_coeff_chla_ex.release_if_allocated();
  diirad_scalar_agd.release_if_allocated();
  sourcefo_raman_agd_lut.release_if_allocated();
  ipar_scalar.release_if_allocated();
  quantum_yield_chla_profile.release_if_allocated();
  xjo_main.release_if_allocated();
  // The six coefficient arrays have three elements each, orders 0 to 2, which is what allows one
  // loop over plain pointers.
  for (double* c : {wramanbetal, wramanalphal, wramanzetal, wramandeltal, wramangammal,
                    wramanepsilonl})
    for (int l = 0; l < 3; ++l) c[l] = 0.0;
  nxjo_inelas = 0;
  water_depth_max = 0.0;
  scatt_coeff_raman_ex = 0.0;
  oitau_ex = 0.0;
  for (double& v : irrad_sun_ex) v = 0.0;
  // With the count at zero, tau_ex_allo has to run again before either saver.
  numtotaltauex = 0;
}

}  // namespace save_ocean_mod
