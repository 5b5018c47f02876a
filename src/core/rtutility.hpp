// The solver's working state: the counts, switches, streams, layer records,
// level grids, angular tables and fields of one solver run. Every array is
// created during a run and released at its end; the scalars persist between
// runs.
#pragma once

#include "farray.hpp"
#include "records.hpp"

namespace rtutility {

using vrt::Array4;
using vrt::FArray;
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
// incident in-water sun direction first).
inline FArray<Matrix44, 4> pma("pma");    // (1:Na, 1:Na, 1:P, 0:M)
inline FArray<Matrix44, 4> pmo("pmo");    // (1:No, 1:No, 1:P, 0:M)
inline FArray<Matrix44, 4> pmax("pmax");  // (1:Xa, 1:Na, 1:P, 0:M)
inline FArray<Matrix44, 4> pmox("pmox");  // (1:Xo, 1:No, 1:P, 0:M)
inline FArray<Matrix44, 3> spma("spma");  // (1:Na, 1:P, 0:M)
inline FArray<Matrix44, 3> srpma("srpma");  // (1:Na, 1:P, 0:M)
inline FArray<Matrix44, 4> spmo("spmo");  // (1:Nso, 1:No, 1:P, 0:M)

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
inline double pbrdfa = 0.0, pbrdfk = 0.0, pbrdfb = 0.0, pbrdfe = 0.0;
inline double surface_temperature = 0.0, surface_emissivity = 0.0;

// Run switches and fixed settings.
inline int rad_map = 1;
inline int geosr = 1;
inline int pseudo_spherical_shell = 0;
inline int spherical_shell_singlescattering_correction = 0;
inline int save_raman_flag = 0, save_fluorescence_flag = 0, raman_source_flag = 0,
           fluorescence_source_flag = 0;
inline int wlr_flag = 0;
inline int sng_rad_corr = 1;
inline int double_gaussian_quad = 1;
inline int linexp = 1;
inline int shdwflg = 1;
inline int i_surface_roughness_para = 1;
inline int scl = 0;

// True when the column has a water body (a sea surface with water below it).
inline bool has_water() { return ocean != 0 && ocean_no_tran == 0; }

// Releases every array of the group that exists and restores the scalars to
// their values at process start (for tests, between fixtures).
void reset();

}  // namespace rtutility
