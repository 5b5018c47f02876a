// A run of its own beside the solver that computes only the exact single
// scattering of the direct solar beam in the atmosphere for one
// wavelength: the untruncated phase matrix of each layer on the delta-M
// scaled optical-depth grid with the albedo factor omega / (1 - f omega),
// without the higher orders, the emission, the ocean and the surface
// couplings (a land BRDF bottom adds its direct-beam reflection). It takes
// the scene in the solver's own input form (the record table "SOSI.DAT" and
// the phase-matrix table) and returns irradiances and Stokes vectors shaped
// like the solver's, filled at the atmosphere detectors.
//
// The run keeps its phase-matrix slots and truncated fractions in a table
// of its own, so an expansion-coefficient store that exists at the call is
// neither read nor touched; it builds the slant-path factors of the beam
// for its own level grid. Every array it creates in the solver state
// (layer records, detector maps, level grid, slant paths, the
// single-scattering field) must not exist at the call and is released
// before it returns.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/records.hpp"

namespace vrt {

// The phase-matrix slots of one stand-alone run: per slot the angle count,
// the angles in degrees and their cosines, the tabulated matrices and the
// truncated fraction of P11 (layout of the expansion-coefficient store).
struct StandaloneSlots {
  StandaloneSlots();
  int nummie = 0;
  FArray<int, 1> nummieang;       // (1:P)
  FArray<double, 2> theta_sng;    // (1:P, 1:A), A the longest slot
  FArray<double, 2> mu_sng;       // (1:P, 1:A)
  FArray<ScatteringElements, 2> pm_ao_sng;  // (1:P, 1:A)
  FArray<double, 1> ftrunc;       // (1:P)
};

// Loads the phase-matrix table phmx(1:nummie, 1:4200, 1:7) (column-major;
// angle in degrees, P11, P22, P33, P44, P12, P34) with nscatang(s) rows per
// slot into slots. A count outside 2..4200, an angle outside 0..180 or not
// finite, or angles that do not ascend strictly in angle and in cosine stop
// the run naming the slot and row.
void standalone_slot_tables(int nummie, const int* nscatang, const double* phmx,
                            StandaloneSlots& slots);

// The truncated fraction of every slot: bfit of the slot's P11 at its
// angles for orders 0..maxlord, cut at the cosine of 5 degrees, with the
// truncation method deltam; the coefficients are discarded.
void ftrunc_eval(StandaloneSlots& slots, int maxlord, int deltam);

// The level grid of the atmosphere from rtutility::alyr (tau, tau_prsv and
// lbdo_a_prsv, which must exist) with the delta-M scaling of every layer of
// truncated fraction ftrunc(ipt) > 0: its thickness becomes (1 - f omega) D
// and its albedo (1 - f) omega / (1 - f omega), and every layer below, the
// bottom and the sea surface move up by the removed thickness. With a sea
// surface its scaled depth must meet the last atmosphere level.
void atmos_config(const FArray<double, 1>& ftrunc);

// Fills rtutility::lrada_sng (1:nmu, 0:nalyr, 1:nphi; it must exist) with
// the exact single scattering of the direct beam at every boundary, for the
// user cosines mu and azimuths phi (radians); np is not used.
void sngl_scat_atmos_standalone(const StandaloneSlots& slots, double mu0, int nmu, int nphi,
                                const double* mu, const double* phi, int np);

// The stand-alone run. rec(1:nrec, 1:7) is the record table, column-major;
// deltataua the largest sub-layer thickness in the air (deltatauo is not
// used); nscatang, maxlord and phmx the phase-matrix table and the highest
// expansion order; mu0 the solar cosine (negative); phi(1:nphi) and
// mu(1:nmu) the user azimuths (radians) and cosines; wcflg the whitecap
// switch, deltam the truncation method. Writes irr(1:ndet, 1:2) (downwelling
// direct-beam irradiance on a horizontal plane, and -999.0) and
// stokes(1:ndet, 1:nmu, 1:nphi, 1:4), column-major, at the atmosphere
// detectors; the rows of the ocean detectors are zero.
void rt_single_scattering(int nrec, int ndet, const double* rec, double deltataua,
                          double deltatauo, int nummie, const int* nscatang, int maxlord,
                          const double* phmx, double mu0, int nmu, int nphi, const double* phi,
                          const double* mu, double* irr, double* stokes, int wcflg, int deltam);

}  // namespace vrt
