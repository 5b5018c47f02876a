/*
 * Tears down the solver's shared working state between fixtures or after the last run. One helper
 * walks the arrays of the group, and both the full reset and the lighter memory release pass it a
 * small function, so its lists decide what either of them reaches. The full reset also puts
 * scalars back, while the lighter one leaves them as the last run set them. The Ross-Li parameters
 * have their own reset.
 */
#include "state/rtutility.hpp"

namespace rtutility {

namespace {

// Calls f on every array of the group.
template <class F>
void each_array(F f) {
  // The fold calls f on each argument from left to right. One call mixes arrays of different
  // element types and ranks, so f has to be generic as well. An array left out of the lists below
  // keeps its memory through both reset and release_kept_storage.
  auto on = [&f](auto&... a) { (f(a), ...); };
  on(xja, wta, xjo, wto, xjso, wtso, shdwxja, shdwxjo, height_atmosphere, tau, tau_prsv,
     lbdo_a_prsv, lbdo_o_prsv, secant_thetal_prsv, secant_thetal, bt_planck, coef1, coef2, coef3,
     coef4, coef5, coef6, dmm0fctr, dmm2fctr);
  on(coefaldw, coefalup, taudeta, engglarea, taudeto, engglareo, muoutshfla, muoutshflo);
  on(dtaumuadw, exptauadw, dtaumuaup, exptauaup, dtaumuodw, exptauodw, dtaumuoup, exptauoup);
  on(frsnlar, frsnlat, frsnlwr, frsnlwt, fres_refla, fres_trana, fres_reflo, fres_trano,
     sfres_refla, sfres_trana);
  on(lspmna, sourcefa, srcfap, lspmna_sng, lspa_sng_ro, lspa_sng_bottom, lspa, lspanm1, lspanm2,
     lspmno, sourcefo, lspmno_sng, srcfop, lspo, lsponm1, lsponm2, lspmno_inelastic_sng, lrada,
     lrado, lrada_sng, lrada_sng_spsh, lrado_sng);
  on(lspairad, lspairadn, lspairadnm1, lspairadnm2, lspairadnm3, lspoirad, lspoiradn,
     lspoiradnm1, lspoiradnm2, lspoiradnm3);
  on(xjat, wtat, xjot, wtot, sdml0, sdml2p, sdml2n, srdml0, srdml2p, srdml2n);
  on(dml0a, dml2pa, dml2na, dml0o, dml2po, dml2no, dml0xa, dml2pxa, dml2nxa, dml0xo, dml2pxo,
     dml2nxo, dml0so, dml2pso, dml2nso);
  on(indxdeta, indxdeto, indxdeta_sngscat, indxdeto_sngscat, indxreva, alyr, olyr);
  on(pma, pmo, pmax, pmox, spmo, spma, srpma, pmo_conserving);
  on(xjad2, xjod2, radatmp, radatmp1, radotmp, radotmp1);
  on(mu_cm, refl_cm_at, tran_cm_at, refl_cm_ot, tran_cm_ot);
  on(wbetal, walphal, wzetal, wdeltal, wgammal, wepsilonl, hkwar, rtmx);
}

}  // namespace

void reset() {
  each_array([](auto& a) {
    // Releasing an array keeps its memory for the next run, so the second call is what gives that
    // memory back.
    a.release_if_allocated();
    a.release_kept_storage();
  });
  nmuoutshfla = nmuoutshflo = 0;
  direct_beam_switch = 0;
  // The default sun is the vector (pi, 0, 0, 0); a run may have overwritten all four elements.
  esun[0] = 3.141592653589793;
  esun[1] = esun[2] = esun[3] = 0.0;
  oc_if_ds = enorm_flat = engfacnorm = osfrexp = 0;
  nmu_cm = 0;
  surface_coefficients_file.clear();

  nquada = nquado = nqdad2 = nqdod2 = nquaddif = nquadso = 0;
  ncol = maxlord = maxmord = maxsord = maxkord = 0;
  nalyr = nolyr = nttau = ndtaua = ndtauo = deta = deto = 0;
  totaltau = totaltau_prsv = oitau = oitau_prsv = 0.0;
  cmb_rad = surface_rad = 0.0;
  ocean = ocean_no_tran = flato = lamb = pbrdf = 0;
  glbdo = flam = nwre = nwim = nsqw = nsqa = nrelre = nrelim = nmbre = nmbim = 0.0;
  wndspd = sigmasq = 0.0;
  wcflg = 0;
  fwc = wclbdo = 0.0;
  rsraddflg = 0;
  rsr0p = 0.0;
  pbrdfa = pbrdfk = pbrdfb = pbrdfe = 0.0;
  surface_temperature = surface_emissivity = 0.0;
  // rad_map and geosr start at 1, unlike the zeroed switches around them.
  rad_map = 1;
  verbose_flag = 0;
  geosr = 1;
  pseudo_spherical_shell = 0;
  spherical_shell_singlescattering_correction = 0;
  ipss_viewangle_ground = 0;
  save_raman_flag = save_fluorescence_flag = raman_source_flag = fluorescence_source_flag = 0;
  wlr_flag = 0;
}

void release_kept_storage() {
  each_array([](auto& a) { a.release_kept_storage(); });
}

}  // namespace rtutility

namespace rosslibrdf {
// rtutility::reset does not touch these values. Until this runs, a nonzero frosslibrdf keeps
// brdf_bottom() true.
void reset() {
  frosslibrdf = 0;
  fiso = fvol = fgeo = bpol = 0.0;
}
}  // namespace rosslibrdf
