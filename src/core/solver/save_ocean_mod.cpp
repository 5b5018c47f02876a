#include "solver/save_ocean_mod.hpp"

#include <cmath>
#include <numbers>

#include "foundation/records.hpp"
#include "solver/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace save_ocean_mod {

namespace rt = rtutility;

namespace {

// Cosine (negative) of the direct solar beam refracted into the water.
double refracted_solar_cosine(double mu0) {
  return -std::cos(std::asin(std::sin(std::acos(std::fabs(mu0))) / rt::nwre));
}

}  // namespace

void tau_ex_allo() {
  oitau_ex = rt::oitau_prsv;
  for (int k = 0; k < 4; ++k) irrad_sun_ex[k] = rt::esun[k];
  const int fo = rt::olyr(1).first_level;
  numtotaltauex = rt::nttau - fo + 1;
  tau_inelastic_ex.allocate(vrt::Dim(numtotaltauex));
  for (int k = 1; k <= numtotaltauex; ++k)
    tau_inelastic_ex(k) = rt::tau_prsv(fo + k - 1) - rt::oitau_prsv;
}

void save_ocean_scalar_irrad(double mu0) {
  constexpr double pi = std::numbers::pi;
  const int fo = rt::olyr(1).first_level;
  const int nk = numtotaltauex;
  xjsomain.allocate(vrt::Dim(1));
  xjsomain(1) = refracted_solar_cosine(mu0);
  const double mu_w = xjsomain(1);

  diirad_scalar_tgd.allocate(vrt::Dim(nk));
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
  const double ratio = std::fabs(mu0 / mu_w);
  const double attenuation = std::exp(rt::oitau / mu0);
  for (int k = 1; k <= 4; ++k) e(k) = rt::esun[k - 1] * ratio * attenuation;
  double s = (t * e).I() * scalar_irradiance_direct_factor;
  if (rt::wcflg != 0) s = s * (1.0 - rt::fwc);
  for (int k = 1; k <= nk; ++k)
    diirad_scalar_tgd(k) += s * std::exp(-std::fabs((rt::tau(fo + k - 1) - rt::oitau) / mu_w));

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
  oitau_ex = 0.0;
  for (double& v : irrad_sun_ex) v = 0.0;
  numtotaltauex = 0;
}

}  // namespace save_ocean_mod
