/*
 * Sets up the shared solver state by hand, so that routines working on the grid can run without a
 * full solver call, and reports which arrays are allocated. Preparation goes in dependency order:
 * streams in air, the refracted streams in water, optical depth per level, then the step tables
 * and detector depths derived from it. Layers, detector indices, stream counts and scene switches
 * are read, not created, so the scene set-up must come first.
 */
#include "solver_state.hpp"

#include <cmath>
#include <numbers>

#include "single_scattering/forward_cone.hpp"
#include "solver/first_order.hpp"
#include "foundation/numutil.hpp"
#include "single_scattering/radout_mapping.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt::test {

namespace {

using namespace rtutility;

constexpr double pi = std::numbers::pi;

// Orders the streams from straight down through the horizon to straight up, with xja(i) =
// -xja(nquada + 1 - i). The Gauss nodes are reversed and negated for the down half. It relies on
// nqdad2 being nquada / 2: with 24 streams, n is 11 and the up nodes start at index 13.
void atmosphere_streams() {
  const int n = (nquada - 2) / 2;
  xja.allocate(Dim(nquada));
  wta.allocate(Dim(nquada));
  std::vector<double> x(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
  if (n > 0) gauss_legendre(0.0, 1.0, x.data(), w.data(), n);
  xja(1) = -1.0;
  xja(nquada) = 1.0;
  for (int j = 1; j <= n; ++j) {
    xja(1 + j) = -x[static_cast<std::size_t>(n - j)];
    wta(1 + j) = w[static_cast<std::size_t>(n - j)];
    xja(nqdad2 + j) = x[static_cast<std::size_t>(j - 1)];
    wta(nqdad2 + j) = w[static_cast<std::size_t>(j - 1)];
  }
}

// Builds the water streams in three parts: the air directions bent by Snell's law, extra
// directions that no beam from the air refracts into, and the mirror image of both for upward
// travel. The air streams must be set before it.
void ocean_streams() {
  xjo.allocate(Dim(nquado));
  wto.allocate(Dim(nquado));
  xjo(1) = -1.0;
  xjo(nquado) = 1.0;
  for (int i = 1; i <= nqdad2; ++i) {
    const double theta = pi - std::acos(xja(i));
    // An air cosine of 0.6 has sine 0.8, which index 1.34 refracts to 0.597, a water cosine of
    // 0.802.
    const double mu_o = std::cos(std::asin(std::sin(theta) / nwre));
    xjo(i) = -mu_o;
    // Snell's law gives mu_o dmu_o = mu dmu / n^2, so with this weight, cosine times weight in
    // water equals the air value over n^2.
    wto(i) = std::fabs(xja(i) / mu_o) * wta(i) / nwre / nwre;
  }
  const int ncone = nquaddif / 2;
  if (ncone > 0) {
    // Cosine of the critical angle, about 0.666 for index 1.34; the extra nodes fill the gap
    // between it and the horizon. The mirror step below needs them to end at nqdod2, so nqdad2 +
    // ncone must equal it.
    const double mu_c = std::cos(std::asin(1.0 / nwre));
    std::vector<double> x(static_cast<std::size_t>(ncone)), w(static_cast<std::size_t>(ncone));
    gauss_legendre(-mu_c, 0.0, x.data(), w.data(), ncone);
    for (int j = 1; j <= ncone; ++j) {
      xjo(nqdad2 + j) = x[static_cast<std::size_t>(j - 1)];
      wto(nqdad2 + j) = w[static_cast<std::size_t>(j - 1)];
    }
  }
  for (int i = nqdod2 + 1; i <= nquado - 1; ++i) {
    xjo(i) = -xjo(nquado + 1 - i);
    wto(i) = wto(nquado + 1 - i);
  }
}

// Adds up optical depth level by level. The step into a layer's first level still belongs to the
// layer above and uses that layer's dtau: if a first layer of step 0.05 has levels 1 and 2 at tau
// 0 and 0.05, level 3, the first of the next layer, gets 0.1.
template <class Layers>
void levels(Layers& lyr, int nl, int kfirst_of_first) {
  for (int i = 1; i <= nl; ++i) {
    Pixel& p = lyr(i);
    p.dtau = std::fabs(p.tau_bottom - p.tau_top) / p.nsub;
    int k = p.first_level;
    // Layer 1 has no layer above, so its loop starts past the first level, whose tau must already
    // hold the starting depth.
    if (i == 1) {
      k = kfirst_of_first;
    }
    for (; k <= p.last_level; ++k)
      tau(k) = tau(k - 1) + (k == p.first_level ? lyr(i - 1).dtau : p.dtau);
  }
}

// Tabulates half the slant path and the transmission between neighbouring levels. Down entries at
// k describe the step from k - 1 and up entries the step from k + 1, so k0 gets no down entry and
// k1 no up entry. A step of 0.1 at cosine 0.5 gives 0.1 and exp(-0.2) = 0.819. The shared tau must
// be filled first, and xj must not contain zero.
void step_tables(const FArray<double, 1>& xj, int n, int k0, int k1, FArray<double, 2>& dtdw,
                 FArray<double, 2>& exdw, FArray<double, 2>& dtup, FArray<double, 2>& exup) {
  for (int i = 1; i <= n; ++i) {
    const double mu = std::fabs(xj(i));
    for (int k = k0 + 1; k <= k1; ++k) {
      dtdw(k, i) = 0.5 * (tau(k) - tau(k - 1)) / mu;
      exdw(k, i) = std::exp(-(tau(k) - tau(k - 1)) / mu);
    }
    for (int k = k1 - 1; k >= k0; --k) {
      dtup(k, i) = 0.5 * std::fabs(tau(k + 1) - tau(k)) / mu;
      exup(k, i) = std::exp(-std::fabs(tau(k + 1) - tau(k)) / mu);
    }
  }
}

}  // namespace

void prepare_grid_state(const phase_matrix_truncation::CoefficientStore& store, double mu0) {
  const bool water = has_water();
  const bool flat = flato != 0;
  const int la = alyr(nalyr).last_level;
  const int p = store.nummie;
  const int lmax = maxlord;
  const Dim orders(0, maxmord);

  atmosphere_streams();
  if (flat)
    for (auto* a : {&frsnlar, &frsnlat}) a->allocate(Dim(nqdad2), Dim(4), Dim(4));
  if (flat)
    for (auto* a : {&frsnlwr, &frsnlwt}) a->allocate(Dim(nqdod2 + 1, nquado), Dim(4), Dim(4));
  if (water) {
    ocean_streams();
    xjad2.allocate(Dim(nqdad2));
    xjod2.allocate(Dim(nqdod2));
  }
  bt_planck.allocate(Dim(nalyr));

  tau.allocate(Dim(nttau));
  tau_prsv.allocate(Dim(nttau));
  lbdo_a_prsv.allocate(Dim(nalyr));
  lbdo_o_prsv.allocate(Dim(nolyr));
  coefaldw.allocate(Dim(nttau));
  coefalup.allocate(Dim(nttau));
  secant_thetal.allocate(Dim(la));
  levels(alyr, nalyr, 2);
  for (int i = 1; i <= nalyr; ++i) lbdo_a_prsv(i) = alyr(i).ssa;
  totaltau_prsv = totaltau;
  oitau_prsv = oitau;
  if (water) {
    const int fo = olyr(1).first_level;
    // The first water level lies a hair below the depth oitau, so the two sides of the surface
    // keep distinct tau values.
    tau(fo) = oitau + 1e-12;
    levels(olyr, nolyr, fo + 1);
    for (int i = 1; i <= nolyr; ++i) lbdo_o_prsv(i) = olyr(i).ssa;
  }
  // Copied once both media are filled; an earlier copy would miss the water levels.
  for (int k = 1; k <= nttau; ++k) tau_prsv(k) = tau(k);

  for (auto* a : {&dtaumuadw, &dtaumuaup, &exptauadw, &exptauaup}) a->allocate(Dim(la), Dim(nquada));
  step_tables(xja, nquada, 1, la, dtaumuadw, exptauadw, dtaumuaup, exptauaup);
  if (deta != 0) {
    indxreva.allocate(Dim(la));
    // Inverse of indxdeta, with -1 at levels without a detector: if indxdeta(2) is 5, indxreva(5)
    // becomes 2.
    indxreva.fill(-1);
    for (int b = 1; b <= ndtaua; ++b) indxreva(indxdeta(b)) = b;
  }
  if (water) {
    const int fo = olyr(1).first_level;
    for (auto* a : {&dtaumuodw, &dtaumuoup, &exptauodw, &exptauoup})
      a->allocate(Dim(fo, nttau), Dim(nquado));
    step_tables(xjo, nquado, fo, nttau, dtaumuodw, exptauodw, dtaumuoup, exptauoup);
  }
  // taudeta and taudeto are filled but not allocated here, so they must exist beforehand.
  if (deta != 0)
    for (int b = 1; b <= ndtaua; ++b) taudeta(b) = tau(indxdeta(b));
  if (deto != 0)
    for (int b = 1; b <= ndtauo; ++b) taudeto(b) = tau(indxdeto(b));

  // The blocks from here to the refracted solar direction set array bounds and write no values
  // themselves. Water arrays keep the absolute level numbers, starting at the first water level
  // instead of 1.
  for (auto* a : {&lspmna, &sourcefa}) a->allocate(Dim(nquada), Dim(la), orders);
  srcfap.allocate(Dim(nquada), Dim(nalyr), orders);
  // The first order's parts as the solver keeps them.
  if (vrt::first_order_direct_kept()) lspmna_sng.allocate(Dim(nquada), Dim(la), orders);
  if (vrt::first_order_reflected_kept()) lspa_sng_ro.allocate(Dim(nquada), Dim(la), orders);
  if (water) {
    const Dim lv(olyr(1).first_level, nttau);
    for (auto* a : {&lspmno, &sourcefo}) a->allocate(Dim(nquado), lv, orders);
    srcfop.allocate(Dim(nquado), Dim(nolyr), orders);
    for (auto* a : {&lspmno_sng, &lspo, &lsponm2, &lsponm1}) a->allocate(Dim(nquado), lv, orders);
    for (auto* a : {&lspoirad, &lspoiradnm3, &lspoiradnm2, &lspoiradnm1, &lspoiradn})
      a->allocate(Dim(nquado), Dim(ndtauo));
    if (raman_source_flag != 0 || fluorescence_source_flag != 0)
      lspmno_inelastic_sng.allocate(Dim(nquado), lv, Dim(0, 2));
  }
  for (auto* a : {&lspa, &lspanm2, &lspanm1}) a->allocate(Dim(nquada), Dim(la), orders);
  for (auto* a : {&lspairad, &lspairadnm3, &lspairadnm2, &lspairadnm1, &lspairadn})
    a->allocate(Dim(nquada), Dim(ndtaua));
  pma.allocate(Dim(nquada), Dim(nquada), Dim(p), orders);
  spma.allocate(Dim(nquada), Dim(p), orders);
  if (flat) srpma.allocate(Dim(nquada), Dim(p), orders);
  if (rad_map != 0) pmax.allocate(Dim(nmuoutshfla), Dim(nquada), Dim(p), orders);
  if (water) {
    pmo.allocate(Dim(nquado), Dim(nquado), Dim(p), orders);
    if (rad_map != 0) pmox.allocate(Dim(nmuoutshflo), Dim(nquado), Dim(p), orders);
  }
  radatmp.allocate(Dim(nqdad2), Dim(4));
  radatmp1.allocate(Dim(nqdad2), Dim(4));
  if (water) {
    radotmp.allocate(Dim(nqdod2), Dim(4));
    radotmp1.allocate(Dim(nqdod2), Dim(4));
  }

  // Generalized spherical functions of the run.
  for (auto* a : {&coef1, &coef2, &coef3, &coef4, &coef5, &coef6}) a->allocate(Dim(0, lmax));
  for (auto* a : {&dmm0fctr, &dmm2fctr}) a->allocate(orders);
  for (auto* a : {&dml0a, &dml2pa, &dml2na}) a->allocate(Dim(0, lmax), Dim(nquada), orders);
  if (water)
    for (auto* a : {&dml0o, &dml2po, &dml2no}) a->allocate(Dim(0, lmax), Dim(nquado), orders);
  if (rad_map != 0) {
    for (auto* a : {&dml0xa, &dml2pxa, &dml2nxa})
      a->allocate(Dim(0, lmax), Dim(nmuoutshfla), orders);
    if (water)
      for (auto* a : {&dml0xo, &dml2pxo, &dml2nxo})
        a->allocate(Dim(0, lmax), Dim(nmuoutshflo), orders);
  }
  for (auto* a : {&sdml0, &sdml2p, &sdml2n}) a->allocate(Dim(0, lmax), orders);
  if (flat)
    for (auto* a : {&srdml0, &srdml2p, &srdml2n}) a->allocate(Dim(0, lmax), orders);
  if (water) {
    // The in-water direction of the refracted solar beam of a flat sea.
    nquadso = 1;
    xjso.allocate(Dim(1));
    wtso.allocate(Dim(1));
    // Snell's law on the solar cosine: mu0 = -0.6 and index 1.34 give -0.802, negative for
    // downward travel.
    xjso(1) = -std::sqrt(1.0 - (1.0 - mu0 * mu0) / (nwre * nwre));
    wtso(1) = 1.0;
    spmo.allocate(Dim(1), Dim(nquado), Dim(p), orders);
    sfres_trana.allocate(Dim(1), orders);
    for (auto* a : {&dml0so, &dml2pso, &dml2nso}) a->allocate(Dim(0, lmax), Dim(1), orders);
  }

  // One secant serves all levels, as in a plane-parallel atmosphere: mu0 = -0.6 gives 1.667, and
  // mu0 must not be 0.
  const double secant = 1.0 / std::fabs(mu0);
  secant_thetal_prsv.fill(secant);
  secant_thetal.fill(secant);
}

// Names come out in the fixed order of the lists, so two results can be compared directly. The
// lists are kept by hand: an array added to the state goes unreported until it is named here. A
// braced list needs one element type, hence the separate loops.
std::vector<std::string> allocated_solver_arrays() {
  std::vector<std::string> names;
  auto note = [&names](const auto& a) {
    if (a.allocated()) names.push_back(a.name());
  };
  for (const auto* a : {&xja, &wta, &xjo, &wto, &xjso, &wtso, &shdwxja, &shdwxjo,
                        &height_atmosphere, &tau, &tau_prsv, &lbdo_a_prsv, &lbdo_o_prsv,
                        &secant_thetal_prsv, &secant_thetal, &bt_planck, &coef1, &coef2, &coef3,
                        &coef4, &coef5, &coef6, &dmm0fctr, &dmm2fctr, &coefaldw, &coefalup,
                        &taudeta, &engglarea, &taudeto, &engglareo, &muoutshfla, &muoutshflo,
                        &xjad2, &xjod2})
    note(*a);
  for (const auto* a : {&xjat, &wtat, &xjot, &wtot, &dtaumuadw, &exptauadw, &dtaumuaup, &exptauaup,
                        &dtaumuodw, &exptauodw, &dtaumuoup, &exptauoup, &sdml0, &sdml2p, &sdml2n,
                        &srdml0, &srdml2p, &srdml2n, &radatmp, &radatmp1, &radotmp, &radotmp1})
    note(*a);
  for (const auto* a : {&frsnlar, &frsnlat, &frsnlwr, &frsnlwt, &dml0a, &dml2pa, &dml2na, &dml0o,
                        &dml2po, &dml2no, &dml0xa, &dml2pxa, &dml2nxa, &dml0xo, &dml2pxo, &dml2nxo,
                        &dml0so, &dml2pso, &dml2nso})
    note(*a);
  for (const auto* a : {&pma, &pmo, &pmax, &pmox, &spmo}) note(*a);
  for (const auto* a : {&spma, &srpma}) note(*a);
  for (const auto* a : {&fres_refla, &fres_trana, &fres_reflo, &fres_trano}) note(*a);
  for (const auto* a : {&sfres_refla, &sfres_trana}) note(*a);
  for (const auto* a : {&mu_cm, &refl_cm_at, &tran_cm_at, &refl_cm_ot, &tran_cm_ot}) note(*a);
  for (const auto* a : {&wbetal, &walphal, &wzetal, &wdeltal, &wgammal, &wepsilonl}) note(*a);
  note(hkwar);
  note(rtmx);
  for (const auto* a : {&lspmna, &sourcefa, &srcfap, &lspmna_sng, &lspa_sng_ro, &lspa,
                        &lspanm1, &lspanm2, &lspmno, &sourcefo, &lspmno_sng, &srcfop, &lspo,
                        &lsponm1, &lsponm2, &lspmno_inelastic_sng, &lrada, &lrado, &lrada_sng,
                        &lrada_sng_spsh, &lrado_sng})
    note(*a);
  for (const auto* a : {&lspairad, &lspairadn, &lspairadnm1, &lspairadnm2, &lspairadnm3,
                        &lspoirad, &lspoiradn, &lspoiradnm1, &lspoiradnm2, &lspoiradnm3})
    note(*a);
  note(lrada_fwdcn_sng);
  note(vrt::lspa_out);
  note(vrt::lspo_out);
  for (const auto* a : {&indxdeta, &indxdeto, &indxdeta_sngscat, &indxdeto_sngscat, &indxreva})
    note(*a);
  note(alyr);
  note(olyr);
  namespace so = save_ocean_mod;
  for (const auto* a : {&so::tau_inelastic_ex, &so::diirad_scalar_tgd, &so::xjsomain}) note(*a);
  return names;
}

// Puts the shared arrays first and then those of the given store, which is separate from the
// shared state.
std::vector<std::string> allocated_solver_arrays(
    const phase_matrix_truncation::CoefficientStore& store) {
  std::vector<std::string> names = allocated_solver_arrays();
  auto note = [&names](const auto& a) {
    if (a.allocated()) names.push_back(a.name());
  };
  note(store.ftrunc);
  for (const auto* a : {&store.theta_sng, &store.mu_sng, &store.fullbetal}) note(*a);
  for (const auto* a :
       {&store.betal, &store.alphal, &store.zetal, &store.deltal, &store.gammal, &store.epsilonl})
    note(*a);
  note(store.nummieang);
  note(store.numordfullbetal);
  note(store.pm_ao_sng);
  return names;
}

}  // namespace vrt::test
