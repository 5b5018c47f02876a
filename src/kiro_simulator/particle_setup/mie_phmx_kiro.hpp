// The particle-optics store of a run: for every instrument band the
// single-scattering optics of the two aerosol components and, for an ocean
// with mineral particles, of the phytoplankton and the mineral particles.
//
// Per aerosol component k and band b: the extinction and scattering cross
// sections per particle (square micrometres), the tabulated phase matrix,
// the Legendre coefficients of its untruncated P11 and the truncated
// expansion series that the layer mixing combines with Rayleigh scattering.
// Per band for the hydrosols: cross sections, backscattering fraction and
// tabulated phase matrix.
//
// Tabulated phase matrices: column 0 the scattering angle in degrees
// (ascending, 0 to 180), columns 1..6 P11, P22, P33, P44, P12, P34, with P11
// averaging to 1 over the sphere. Only the first num_scat_ang rows carry
// data. The row dimension is sized to what the run tabulates (401 angles on
// the Mie path, the files' angle count on the file path) and the order
// dimension of the truncated series to the run's highest expansion order:
// every stored value is the one a 4200-row, 2000-order table would hold,
// and the rows and orders the run never uses take no memory.
//
// Every table is value-initialised on creation (zero), so entry 0 of the
// aerosol cross sections, which stands for "no aerosol", is 0 in every band.
// The run's start-up owns the store (vrt::driver::RunState::particles): it
// fills it once, the band loop and the excitation pre-pass then only read it
// (the scene assembly takes it as const&), and the release sequence frees it.
#pragma once

#include <utility>

#include "foundation/farray.hpp"

namespace mie_phmx_kiro {

// Largest number of tabulated angles a matrix may have, and the highest
// Legendre order of the untruncated P11 coefficients.
inline constexpr int nummieangmax = 4200;
inline constexpr int maxlfull = 2000;

// First and last band (1-based, inclusive) that a run with the band-segment
// switch wv_seg_flag simulates among nwv bands: 0 all, 1 or 3 all but the
// last four, 2 bands 283..291, 4 bands 342..nwv.
std::pair<int, int> band_range(int wv_seg_flag, int nwv);

}  // namespace mie_phmx_kiro

namespace vrt {

struct ParticleStore {
  // Extents of the store (0 while it does not exist).
  int ncomp = 0;         // aerosol components
  int nwv_band = 0;      // instrument bands
  int nrow_aerosol = 0;  // angle rows of phmxmie_arsl
  int nrow_hydrosol = 0; // angle rows of the two hydrosol matrices
  int maxord = 0;        // highest order of the six truncated series

  FArray<int, 1> num_scat_ang{"num_scat_ang"};            // (1:4)
  FArray<int, 1> numbetal{"numbetal"};                    // (1:ncomp)
  FArray<double, 2> cext_arsl_band{"cext_arsl_band"};     // (0:ncomp, 1:nwv)
  FArray<double, 2> cscat_arsl_band{"cscat_arsl_band"};   // (0:ncomp, 1:nwv)
  FArray<double, 1> cext_plankton_band{"cext_plankton_band"};      // (1:nwv)
  FArray<double, 1> cscat_plankton_band{"cscat_plankton_band"};    // (1:nwv)
  FArray<double, 1> bbfrac_plankton_band{"bbfrac_plankton_band"};  // (1:nwv)
  FArray<double, 1> cext_mineral_band{"cext_mineral_band"};        // (1:nwv)
  FArray<double, 1> cscat_mineral_band{"cscat_mineral_band"};      // (1:nwv)
  FArray<double, 1> bbfrac_mineral_band{"bbfrac_mineral_band"};    // (1:nwv)
  FArray<double, 4> phmxmie_arsl{"phmxmie_arsl"};  // (1:ncomp, 1:nwv, 1:rows, 0:6)
  FArray<double, 3> phmxmie_plankton_kiro{"phmxmie_plankton_kiro"};  // (1:nwv, 1:rows, 0:6)
  FArray<double, 3> phmxmie_mineral_kiro{"phmxmie_mineral_kiro"};    // (1:nwv, 1:rows, 0:6)
  // Legendre moments of P11, 1/2 int P11 P_l dmu with order 0 equal to 1 (no
  // factor 2l + 1), orders 0..numbetal-1 valid.
  FArray<double, 3> coeffmie_arsl{"coeffmie_arsl"};  // (1:ncomp, 1:nwv, 0:2000)
  FArray<double, 2> ftrunc_arsl{"ftrunc_arsl"};      // (1:ncomp, 1:nwv)
  FArray<double, 3> betal_arsl{"betal_arsl"};        // (1:ncomp, 1:nwv, 0:maxord)
  FArray<double, 3> alphal_arsl{"alphal_arsl"};
  FArray<double, 3> zetal_arsl{"zetal_arsl"};
  FArray<double, 3> deltal_arsl{"deltal_arsl"};
  FArray<double, 3> gammal_arsl{"gammal_arsl"};
  FArray<double, 3> epsilonl_arsl{"epsilonl_arsl"};  // minus the fit of P34

  double reff_mineral = 0.0;           // um
  double area_mineral = 0.0;           // um^2
  double wavelength_micron_ref = 0.0;  // um

  // Creates every table for ncomp components and nwv bands, in the order
  // counts, aerosol cross sections, phytoplankton and mineral band tables,
  // the three phase matrices, the P11 coefficients, the truncated fraction
  // and the six truncated series. rows_aerosol and rows_hydrosol (1..4200)
  // size the angle dimension of the aerosol and of the hydrosol matrices,
  // max_order (0..2000) the order dimension of the truncated series.
  // Creating the store while it exists stops with the allocation message
  // naming "num_scat_ang".
  void phmxmie_kiro_allo(int ncomp, int nwv, int rows_aerosol = mie_phmx_kiro::nummieangmax,
                         int rows_hydrosol = mie_phmx_kiro::nummieangmax,
                         int max_order = mie_phmx_kiro::maxlfull);
  // Releases every table and clears the extents; without a store, stops
  // naming "num_scat_ang".
  void phmxmie_kiro_deallo();

  bool allocated() const { return num_scat_ang.allocated(); }
};

}  // namespace vrt
