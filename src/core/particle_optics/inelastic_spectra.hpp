// Spectral functions of the inelastic sources of the ocean.
//
// Water Raman scattering: the Raman band as a function of the wavenumber
// shift, a sum of four Gaussian bands (Walrafen 1967) normalised to unit
// area, sampled on a fixed grid of 8 shifts; for one emission wavelength the
// 8 excitation wavelengths whose Raman lines land on it.
//
// Fluorescence: the excitation grid of the excitation pre-pass, the CDOM
// excitation-emission function (Hawes 1992: per CDOM type an emission band
// Gaussian in wavenumber whose position and width depend on the excitation
// wavelength), the chlorophyll excitation function (a Gaussian emission band
// at 685 nm), and the quantum-yield model of chlorophyll fluorescence.
//
// Wavelengths are in nanometres, shifts in inverse centimetres.
#pragma once

#include "foundation/farray.hpp"

namespace ramandata {

inline constexpr int nkpp = 8;
// Raman shift grid (cm-1) and its trapezoid weights (cm-1).
inline constexpr double kppgrid[nkpp] = {2960.0, 3080.0, 3200.0, 3320.0,
                                         3440.0, 3560.0, 3680.0, 3800.0};
inline constexpr double kppweight[nkpp] = {60.0, 120.0, 120.0, 120.0, 120.0, 120.0, 120.0, 60.0};
// The four bands: centres and full widths at half maximum (cm-1), weights.
inline constexpr int nband = 4;
inline constexpr double kj[nband] = {3250.0, 3425.0, 3530.0, 3625.0};
inline constexpr double deltakj[nband] = {210.0, 175.0, 140.0, 140.0};
inline constexpr double aj[nband] = {0.41, 0.39, 0.10, 0.10};
// sqrt(pi / (4 ln 2)), the area of a Gaussian of unit height and unit full
// width at half maximum, as stored.
inline constexpr double band_area_divisor = 1.0644670188230607;

}  // namespace ramandata

namespace fluorescencedata {

// CDOM fluorescence: amplitude per excitation wavelength of the table and
// CDOM type, and the emission-band parameters per type.
inline constexpr int nfcdom_table = 10;
inline constexpr int ncdom_type = 9;
inline constexpr double wavelength_fcdom_table[nfcdom_table] = {310.0, 330.0, 350.0, 370.0, 390.0,
                                                                410.0, 430.0, 450.0, 470.0, 490.0};
// Built-in amplitudes, one row of nfcdom_table values per CDOM type (type t
// at a0_cdom_table[t - 1]). Type 3 at 390 nm and type 9 at 350 nm are a
// tenth of their neighbours; they are kept as measured data.
inline constexpr double a0_cdom_table[ncdom_type][nfcdom_table] = {
    {5.18e-05, 6.34e-05, 8e-05, 9.89e-05, 9.39e-05, 0.0001048, 0.0001259, 0.0001348, 0.0001361,
     9.27e-05},
    {4.48e-05, 5.67e-05, 7.23e-05, 9.26e-05, 9.06e-05, 9.22e-05, 0.0001014, 9.9e-05, 9.7e-05,
     7.9e-05},
    {5.21e-05, 6.57e-05, 7.93e-05, 9.93e-05, 9.3e-06, 9.47e-05, 0.0001021, 0.0001008, 0.0001011,
     8.34e-05},
    {5.09e-05, 6.27e-05, 7.93e-05, 9.76e-05, 8.72e-05, 7.93e-05, 8.15e-05, 7.75e-05, 7.7e-05,
     5.98e-05},
    {2.49e-05, 2.68e-05, 2.95e-05, 3.34e-05, 2.77e-05, 2.26e-05, 2.63e-05, 2.72e-05, 2.65e-05,
     2.2e-05},
    {2.78e-05, 3.13e-05, 3.73e-05, 4.42e-05, 4.03e-05, 3.91e-05, 4.41e-05, 4.52e-05, 4.75e-05,
     4.29e-05},
    {4.83e-05, 5.11e-05, 5.94e-05, 7.2e-05, 6.53e-05, 6.41e-05, 7.66e-05, 7.55e-05, 7.88e-05,
     6.81e-05},
    {5.77e-05, 6.86e-05, 7.27e-05, 8.37e-05, 7.08e-05, 7.8e-05, 8.9e-05, 9.3e-05, 8.41e-05,
     6.68e-05},
    {3.61e-05, 4.01e-05, 4.6e-06, 5.48e-05, 5.06e-05, 5.05e-05, 5.66e-05, 5.7e-05, 5.32e-05,
     4.42e-05}};
inline constexpr double a1_cdom[ncdom_type] = {0.47,  0.389, 0.466, 0.471, 0.304,
                                               0.379, 0.346, 0.447, 0.356};
inline constexpr double a2_cdom[ncdom_type] = {0.407, 0.386, 0.386, 0.386, 0.591,
                                               0.362, 0.411, 0.417, 0.406};
inline constexpr double b1_cdom[ncdom_type] = {0.0008077, 0.0010073, 0.000834,
                                               0.0008204, 0.0012169, 0.0010043,
                                               0.0010891, 0.0008594, 0.0010694};
inline constexpr double b2_cdom[ncdom_type] = {-0.000457, -0.00042, -0.000413, -0.00042, -0.000939,
                                               -0.000317, -0.00046, -0.000464, -0.000442};

}  // namespace fluorescencedata

namespace vrt {

// The water's inelastic spectra of a run: the excitation grid of the
// pre-pass, the excitation bands, the CDOM amplitudes and type weights and
// the quantum-yield model of chlorophyll fluorescence. The run's start-up
// owns them (vrt::driver::RunState::spectra): fflrwvrgcal and the start-up
// fill them once, everything after reads them.
struct InelasticSpectra {
  // Excitation grid of the pre-pass, created by fflrwvrgcal.
  int nflrscgrid = 0;
  FArray<double, 1> lambdaexflrsc{"lambdaexflrsc"};  // (1:nflrscgrid)
  double deltalambdaexflrsc = 0.0;
  double lambdaex_flrsc_beg = 0.0;
  double lambdaex_flrsc_end = 0.0;

  // Excitation bands of CDOM and chlorophyll fluorescence (nm).
  double lambdaex_cdom_beg = 300.0;
  double lambdaex_cdom_end = 490.0;
  double lambdaex_chla_beg = 370.0;
  double lambdaex_chla_end = 690.0;

  // The CDOM amplitudes in use, a0_cdom(row, type) at
  // a0_cdom[type - 1][row - 1] (each type's column contiguous); copied from
  // the built-in table by fflrwvrgcal.
  double a0_cdom[fluorescencedata::ncdom_type][fluorescencedata::nfcdom_table] = {};
  // Weight of each CDOM type, set by the run's start-up.
  double weight_cdom_type[fluorescencedata::ncdom_type] = {};

  // Quantum yield of chlorophyll fluorescence; set by fflrwvrgcal with
  // chlorophyll fluorescence on (0 otherwise).
  double quantum_yield_chla_qi = 0.0;
  double quantum_yield_chla_min = 0.0;
  double quantum_yield_chla_max = 0.0;
  double quantum_yield_chla_ek = 0.0;
  double quantum_yield_chla_et = 0.0;
  double quantum_yield_chla_mld = 0.0;  // mixed-layer depth (m)

  // Non-photochemical quenching switch, from the run's configuration.
  int npq_flag = 0;
};

// The Raman lines of one emission wavelength, made by frfuncjcal; element
// i - 1 belongs to shift i of the grid.
struct RamanExcitation {
  double lambdaex[ramandata::nkpp] = {};   // excitation wavelength (nm)
  double frfuncjex[ramandata::nkpp] = {};  // band shape (per cm-1)
};

// The fluorescence excitation functions of one emission wavelength on the
// excitation grid, created by fflrfuncjexcal; they go when their owner (the
// emission wavelength's source computation) does.
struct FluorescenceExcitation {
  FArray<double, 1> fcdomfuncjex{"fcdomfuncjex"};  // (1:nflrscgrid)
  FArray<double, 1> fchlafuncjex{"fchlafuncjex"};  // (1:nflrscgrid)
};

// Raman band shape (per cm-1) at the wavenumber shift k (cm-1): the sum of
// the four Gaussian bands, each of area equal to its weight.
double raman_band_shape(double k);

// Fills out.lambdaex with the excitation wavelengths whose Raman lines,
// shifted by the grid's shifts, land at lambda_em (nm), and out.frfuncjex
// with the band shape at the shifts.
void frfuncjcal(double lambda_em, RamanExcitation& out);

// Creates the excitation grid of sp for the switched-on inelastic processes
// (non-zero is on): chlorophyll fluorescence, CDOM fluorescence, Raman
// scattering, and the hyperspectral switch of the run, which with Raman on
// halves the step to 5 nm. Copies the CDOM amplitude table and, with
// chlorophyll fluorescence on, sets the quantum-yield parameters. With all
// three processes off there is no grid and the run stops.
void fflrwvrgcal(InelasticSpectra& sp, int fchla, int fcdom, int raman, int hyspectral);

// The quantum-yield parameters of chlorophyll fluorescence into sp: the
// maximum yield qi, the yield range min..max, the saturation parameters Ek
// and Et and the mixed-layer depth of 30 m.
void quantum_yield_chla_model(InelasticSpectra& sp);

// Creates and fills in out the CDOM (fcdom on) and chlorophyll (fchla on)
// excitation functions on the excitation grid of sp for the emission
// wavelength lambda_em (nm).
void fflrfuncjexcal(const InelasticSpectra& sp, int fchla, int fcdom, double lambda_em,
                    FluorescenceExcitation& out);

// Mean PAR irradiance of the mixed layer: the trapezoid integral of e over
// the depths z(1..n) (m, from the surface down), interval by interval until
// the first interval whose deeper end lies below the mixed-layer depth has
// been added (or the last level is reached), divided by the mixed-layer
// depth (sp.quantum_yield_chla_mld). n below 2 gives 0.
void photochemical_quenching_ipar_avg_cal(const InelasticSpectra& sp, int n, const double* z,
                                          const double* e, double& avg);

// Saturation parameter of the quantum yield at the PAR irradiance e,
// interpolated in ln e.
double photochemical_quenching_et_cal(double e);

}  // namespace vrt
