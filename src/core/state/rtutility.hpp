// The solver's working state: the counts, switches, streams, layer records,
// level grids, angular tables and fields of one solver run. Every array is
// created during a run and released at its end (keeping its memory for the
// next run); the scalars persist between runs.
#pragma once

#include <string>

#include "foundation/farray.hpp"
#include "foundation/records.hpp"
#include "foundation/slot_array.hpp"

namespace rtutility {

using vrt::Array4;
using vrt::FArray;
using vrt::SlotArray;
using vrt::Matrix44;
using vrt::Pixel;

// Counts and orders.
inline int nquada = 0;   // Na: atmosphere streams, both hemispheres and the two vertical ones
inline int nquado = 0;   // No: ocean streams
inline int nqdad2 = 0;   // Ha = Na/2
inline int nqdod2 = 0;   // Ho = No/2
inline int nquaddif = 0;
inline int nquadso = 0;  // Nso: in-water directions of the refracted solar beam
inline int ncol = 0;
inline int maxlord = 0;  // L
inline int maxmord = 0;  // M
inline int maxsord = 0;
inline int maxkord = 0;
inline int nalyr = 0;  // A
inline int nolyr = 0;  // O
inline int nttau = 0;  // Nt
inline int ndtaua = 0;
inline int ndtauo = 0;
inline int deta = 0;
inline int deto = 0;

// Quadrature and angles.
inline FArray<double, 1> xja("xja"), wta("wta");        // (1:Na)
inline FArray<double, 1> xjo("xjo"), wto("wto");        // (1:No)
inline FArray<double, 2> xjat("xjat"), wtat("wtat");    // (1:Ha, 1:Ho)
inline FArray<double, 2> xjot("xjot"), wtot("wtot");    // (Ho+1:No, Ha+1:Na)
inline FArray<double, 1> xjso("xjso"), wtso("wtso");    // (1:Nso)
inline FArray<double, 1> shdwxja("shdwxja");            // (1:Na)
inline FArray<double, 1> shdwxjo("shdwxjo");            // (1:No)

// Layers and levels.
inline FArray<Pixel, 1> alyr("alyr");  // (1:A)
inline FArray<Pixel, 1> olyr("olyr");  // (1:O)
inline FArray<double, 1> height_atmosphere("height_atmosphere");  // (0:A)
inline FArray<double, 1> tau("tau"), tau_prsv("tau_prsv");        // (1:Nt)
inline FArray<double, 1> lbdo_a_prsv("lbdo_a_prsv"), lbdo_o_prsv("lbdo_o_prsv");
inline double totaltau = 0.0, totaltau_prsv = 0.0;
inline double oitau = 0.0, oitau_prsv = 0.0;
inline FArray<int, 1> indxdeta("indxdeta"), indxdeto("indxdeto");
inline FArray<int, 1> indxdeta_sngscat("indxdeta_sngscat"), indxdeto_sngscat("indxdeto_sngscat");
inline FArray<int, 1> indxreva("indxreva");
inline FArray<double, 1> secant_thetal_prsv("secant_thetal_prsv");  // (0:A)
inline FArray<double, 1> secant_thetal("secant_thetal");            // (1:LA)
inline FArray<double, 1> bt_planck("bt_planck");                    // (1:A)
inline double cmb_rad = 0.0;
inline double surface_rad = 0.0;

// Optical-depth tables of the grid: half the optical thickness of a two-level
// step along a stream and its transmission, for the downward and upward
// sweeps; atmosphere (1:LA, 1:Na), ocean (FO:Nt, 1:No).
inline FArray<double, 2> dtaumuadw("dtaumuadw"), exptauadw("exptauadw");
inline FArray<double, 2> dtaumuaup("dtaumuaup"), exptauaup("exptauaup");
inline FArray<double, 2> dtaumuodw("dtaumuodw"), exptauodw("exptauodw");
inline FArray<double, 2> dtaumuoup("dtaumuoup"), exptauoup("exptauoup");
// Source-function rates per two-level step, fitted at Fourier order 0 (1:Nt).
inline FArray<double, 1> coefaldw("coefaldw"), coefalup("coefalup");

// Generalized spherical functions.
inline FArray<double, 1> coef1("coef1"), coef2("coef2"), coef3("coef3"), coef4("coef4"),
    coef5("coef5"), coef6("coef6");                               // (0:L)
inline FArray<double, 1> dmm0fctr("dmm0fctr"), dmm2fctr("dmm2fctr");  // (0:M)
inline FArray<double, 3> dml0a("dml0a"), dml2pa("dml2pa"), dml2na("dml2na");      // (0:L, 1:Na, 0:M)
inline FArray<double, 3> dml0o("dml0o"), dml2po("dml2po"), dml2no("dml2no");      // (0:L, 1:No, 0:M)
inline FArray<double, 3> dml0xa("dml0xa"), dml2pxa("dml2pxa"), dml2nxa("dml2nxa");  // (0:L, 1:Xa, 0:M)
inline FArray<double, 3> dml0xo("dml0xo"), dml2pxo("dml2pxo"), dml2nxo("dml2nxo");  // (0:L, 1:Xo, 0:M)
inline FArray<double, 3> dml0so("dml0so"), dml2pso("dml2pso"), dml2nso("dml2nso");  // (0:L, 1:Nso, 0:M)
inline FArray<double, 2> sdml0("sdml0"), sdml2p("sdml2p"), sdml2n("sdml2n");        // (0:L, 0:M)
inline FArray<double, 2> srdml0("srdml0"), srdml2p("srdml2p"), srdml2n("srdml2n");  // (0:L, 0:M)

// Phase-matrix Fourier components (outgoing <- incident; spmo has the
// incident in-water sun direction first). Indexed by the slot of the whole
// store (1:P); a run stores and computes the slots its layers point to, the
// atmosphere's in pma, pmax, spma and srpma, the water's in pmo, pmox, spmo.
inline SlotArray<Matrix44, 4> pma("pma");    // (1:Na, 1:Na, 1:P, 0:M)
inline SlotArray<Matrix44, 4> pmo("pmo");    // (1:No, 1:No, 1:P, 0:M)
inline SlotArray<Matrix44, 4> pmax("pmax");  // (1:Xa, 1:Na, 1:P, 0:M)
inline SlotArray<Matrix44, 4> pmox("pmox");  // (1:Xo, 1:No, 1:P, 0:M)
inline SlotArray<Matrix44, 3> spma("spma");  // (1:Na, 1:P, 0:M)
inline SlotArray<Matrix44, 3> srpma("srpma");  // (1:Na, 1:P, 0:M)
inline SlotArray<Matrix44, 4> spmo("spmo");  // (1:Nso, 1:No, 1:P, 0:M)

// 1 for the slots whose couplings with the ocean streams carry the forward
// delta that makes them conserve the light they scatter (state/gsf_tables.hpp),
// 0 for the others (a slot the streams integrate, a slot of the air).
inline FArray<int, 1> pmo_conserving("pmo_conserving");  // (1:P)

// Surface, interface and bottom matrices. frsnlar/frsnlat hold the flat-sea
// Fresnel reflection and transmission for each down-going atmosphere stream
// (1:Ha, 1:4, 1:4); frsnlwr/frsnlwt those seen from below for each up-going
// ocean stream (Ho+1:No, 1:4, 1:4).
inline FArray<double, 3> frsnlar("frsnlar"), frsnlat("frsnlat");
inline FArray<double, 3> frsnlwr("frsnlwr"), frsnlwt("frsnlwt");
inline FArray<Matrix44, 3> fres_refla("fres_refla");  // (1:Ha, Ha+1:Na, 0:M)
inline FArray<Matrix44, 3> fres_trana("fres_trana");  // (1:Ha, 1:Ho, 0:M)
inline FArray<Matrix44, 3> fres_reflo("fres_reflo");  // (Ho+1:No, 1:Ho, 0:M)
inline FArray<Matrix44, 3> fres_trano("fres_trano");  // (Ho+1:No, Ha+1:Na, 0:M)
inline FArray<Matrix44, 2> sfres_refla("sfres_refla");  // (Ha+1:Na, 0:M)
inline FArray<Matrix44, 2> sfres_trana("sfres_trana");  // (1:Nso, 0:M)

// Radiance and source fields.
inline FArray<Array4, 3> lspmna("lspmna"), sourcefa("sourcefa");  // (1:Na, 1:LA, 0:M)
inline FArray<Array4, 3> srcfap("srcfap");                         // (1:Na, 1:A, 0:M)
inline FArray<Array4, 3> lspmna_sng("lspmna_sng"), lspa_sng_ro("lspa_sng_ro");
// The direct beam scattered once, at the bottom of the atmosphere, per
// stream and Fourier order (1:Na, 0:M): kept over a rough sea on the mapping
// path, where the surface terms at the views take it out of the sky light
// on the streams and weigh the exact first order of the sky in its place.
inline FArray<Array4, 2> lspa_sng_bottom("lspa_sng_bottom");
// The summed field and the orders kept for the geometric-series tail,
// atmosphere and water alike: of the fields the two before the last (ncol -
// 1, ncol - 2; the last order is read in the field of the current order as
// it is added), of the detector irradiance sums the last four (the tail
// takes three, the estimate of what the orders not computed may still
// change the fourth as well).
inline FArray<Array4, 3> lspa("lspa"), lspanm1("lspanm1"), lspanm2("lspanm2");
inline FArray<Array4, 2> lspairad("lspairad"), lspairadn("lspairadn"),
    lspairadnm1("lspairadnm1"), lspairadnm2("lspairadnm2"),
    lspairadnm3("lspairadnm3");                                    // (1:Na, 1:Da)
inline FArray<Array4, 3> lspmno("lspmno"), sourcefo("sourcefo"), lspmno_sng("lspmno_sng");
inline FArray<Array4, 3> srcfop("srcfop");                         // (1:No, 1:O, 0:M)
inline FArray<Array4, 3> lspo("lspo"), lsponm1("lsponm1"), lsponm2("lsponm2");
inline FArray<Array4, 2> lspoirad("lspoirad"), lspoiradn("lspoiradn"),
    lspoiradnm1("lspoiradnm1"), lspoiradnm2("lspoiradnm2"),
    lspoiradnm3("lspoiradnm3");                                    // (1:No, 1:Do)
inline FArray<Array4, 3> lspmno_inelastic_sng("lspmno_inelastic_sng");  // (1:No, FO:Nt, 0:2)
inline FArray<Array4, 3> lrada("lrada"), lrado("lrado");  // (1:X, 1:D, 1:Nphi)
inline FArray<Array4, 3> lrada_sng("lrada_sng"), lrada_sng_spsh("lrada_sng_spsh");  // (1:Xa, 0:A, 1:Nphi)
inline FArray<Array4, 3> lrado_sng("lrado_sng");  // (1:Xo, 0:O, 1:Nphi)

// Work arrays of the boundary coupling: copies of the paired cosines of a
// rough sea, xjad2 (1:Ha) and xjod2 (1:Ho), and scratch vectors with the
// stream index first and one column per Stokes element, radatmp and radatmp1
// on the air side (1:Ha, 1:4), radotmp and radotmp1 on the water side
// (1:Ho, 1:4).
inline FArray<double, 1> xjad2("xjad2"), xjod2("xjod2");
inline FArray<double, 2> radatmp("radatmp"), radatmp1("radatmp1");
inline FArray<double, 2> radotmp("radotmp"), radotmp1("radotmp1");

// Owned by one solver call: the detector optical depths and direct-beam
// glint terms, the output cosine sets and the direct-beam switch of the
// air-sea interface.
inline FArray<double, 1> taudeta("taudeta"), engglarea("engglarea");  // (1:Da)
inline FArray<double, 1> taudeto("taudeto"), engglareo("engglareo");  // (1:Do)
inline FArray<double, 1> muoutshfla("muoutshfla"), muoutshflo("muoutshflo");
inline int nmuoutshfla = 0, nmuoutshflo = 0;
inline int direct_beam_switch = 0;

// Surface, interface and bottom.
inline int ocean = 0;
inline int ocean_no_tran = 0;
inline int flato = 0;
inline int lamb = 0;
inline int pbrdf = 0;
inline double glbdo = 0.0, flam = 0.0;
inline double nwre = 0.0, nwim = 0.0;
inline double nsqw = 0.0, nsqa = 0.0;
inline double nrelre = 0.0, nrelim = 0.0;
inline double nmbre = 0.0, nmbim = 0.0;
inline double wndspd = 0.0, sigmasq = 0.0;
inline int wcflg = 0;
inline double fwc = 0.0, wclbdo = 0.0;
// Switch and value of the sub-surface reflectance of an opaque sea-surface
// bottom; nothing in this build sets them.
inline int rsraddflg = 0;
inline double rsr0p = 0.0;
inline double pbrdfa = 0.0, pbrdfk = 0.0, pbrdfb = 0.0, pbrdfe = 0.0;
inline double surface_temperature = 0.0, surface_emissivity = 0.0;
// Stokes vector of the incident solar irradiance; (pi, 0, 0, 0) at process
// start, and it keeps whatever the last run stored in it.
inline double esun[4] = {3.141592653589793, 0.0, 0.0, 0.0};

// Run switches and fixed settings.
inline int rad_map = 1;
inline int geosr = 1;
inline int pseudo_spherical_shell = 0;
inline int spherical_shell_singlescattering_correction = 0;
// Where the spherical-shell single scattering takes the zenith angle of an
// up-going view direction: 0 at the ground (every run), 1 at the top of the
// atmosphere, where a line of sight may pass above the ground (a limb path).
// No input sets it.
inline int ipss_viewangle_ground = 0;
inline int save_raman_flag = 0, save_fluorescence_flag = 0, raman_source_flag = 0,
           fluorescence_source_flag = 0;
inline int wlr_flag = 0;
inline int sng_rad_corr = 1;
// Prints the timing of the optional steps of a run (no input sets it).
inline int verbose_flag = 0;
inline int double_gaussian_quad = 1;
inline int linexp = 1;
inline int shdwflg = 1;
inline int i_surface_roughness_para = 1;
inline int scl = 0;

// Optional roads of the rough-sea interface, all off unless a caller turns
// them on: the two-facet interactions of near-horizontal rays (oc_if_ds),
// the rescaling of the interface matrices to the flat-sea Fresnel reflectance
// (enorm_flat) or to the tabulated reflectance plus transmittance
// (engfacnorm), and the analytic azimuth expansion of the interface matrices
// in modified Bessel functions (osfrexp).
inline int oc_if_ds = 0;
inline int enorm_flat = 0, engfacnorm = 0;
inline int osfrexp = 0;

// Directional-hemispherical reflectance and transmittance of the rough sea at
// the cosines mu_cm (1:nmu_cm), for light arriving from the air (_at) and
// from the water (_ot).
inline int nmu_cm = 0;
inline FArray<double, 1> mu_cm("mu_cm");
inline FArray<double, 1> refl_cm_at("refl_cm_at"), tran_cm_at("tran_cm_at");
inline FArray<double, 1> refl_cm_ot("refl_cm_ot"), tran_cm_ot("tran_cm_ot");

// Surface expansion coefficients of the analytic azimuth expansion (side
// 1:2, order 0:maxsord; side 1 the reflection series, side 2 the
// transmission series), and the file they are read from.
inline FArray<double, 2> wbetal("wbetal"), walphal("walphal"), wzetal("wzetal");
inline FArray<double, 2> wdeltal("wdeltal"), wgammal("wgammal"), wepsilonl("wepsilonl");
inline std::string surface_coefficients_file;
// Bessel-series table of the air-side reflection (pair, order 0:maxkord) and the
// product of one pair (0:maxkord); they live inside one matrix build.
inline FArray<double, 3> hkwar("hkwar");
inline FArray<Matrix44, 1> rtmx("rtmx");

// True when the column has a water body (a sea surface with water below it).
inline bool has_water() { return ocean != 0 && ocean_no_tran == 0; }

// Releases every array of the group that exists and restores the scalars to
// their values at process start (for tests, between fixtures).
void reset();

// Gives back the memory that the solver runs kept for their arrays from one
// run to the next (output_assembly's release), once no run follows.
void release_kept_storage();

}  // namespace rtutility

// Switches and parameters of the snow and Ross-Li bottoms; once set by a
// table they stay set for the rest of the process (the snow switch is reset
// with the snow tables, snowbrdf::reset in surface/snow_brdf.hpp).
namespace snowbrdf {
inline int fsnowbrdf = 0;
}  // namespace snowbrdf

namespace rosslibrdf {
inline int frosslibrdf = 0;
inline double fiso = 0.0, fvol = 0.0, fgeo = 0.0, bpol = 0.0;
void reset();
}  // namespace rosslibrdf

namespace rtutility {
// Whether the bottom is a land polarised-BRDF, snow or Ross-Li surface.
inline bool brdf_bottom() {
  return pbrdf != 0 || snowbrdf::fsnowbrdf != 0 || rosslibrdf::frosslibrdf != 0;
}
}  // namespace rtutility
