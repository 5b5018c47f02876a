// Per-band Mie optics of the aerosols and of the ocean's particles.
//
// For every band one Mie integration per particle mode over 2000 radii
// (100 sub-intervals of 20 Gauss points): the aerosol's fine and coarse
// log-normal modes of the built-in model on 0..20 um, mixed by their number
// fractions; or the phytoplankton or mineral particles as an inverse power
// law on 0.1..50 um with a real index relative to water. The phase matrix
// comes on the 401 angles of the Mie tabulation (0 to 5 degrees by 0.025,
// then to 180 by 0.875). Bands are computed in parallel into their own slots
// of the store: the results do not depend on the number of threads.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "particle_setup/mie_phmx_kiro.hpp"

namespace vrt::particle_setup {

// Particle populations of phmxmie_kiro_init.
inline constexpr int mode_aerosol = 1;
inline constexpr int mode_phytoplankton = 2;
inline constexpr int mode_mineral = 3;

// Results of one Mie integration of one mode: cross sections per particle
// (um^2), effective radius and variance and mean geometric cross section of
// the quadrature, the number of expansion orders (0..ncoef-1), the first
// 2001 orders of alpha1..alpha4, beta1, beta2 (2001 values each, in that
// order) and the phase matrix on 401 angles (7 columns of 401 rows: angle,
// P11, P22, P33, P44, P12, P34).
struct MieModeResult {
  static constexpr int ncoef_max = 2001;
  static constexpr int nrows = 401;
  double cext = 0.0, csca = 0.0, reff = 0.0, veff = 0.0, area = 0.0;
  int ncoef = 0;
  int nang = 0;
  std::vector<double> coef = std::vector<double>(6 * ncoef_max, 0.0);
  std::vector<double> table = std::vector<double>(7 * nrows, 0.0);
};

// The bound of every phase matrix, |Pij| <= P11 for P22, P33, P44, P12 and
// P34 at each of the m.nang angles, on a Mie tabulation; P11 must not be
// negative. The tabulation sums truncated expansions (coefficients down to
// 1e-7), which at the backscattering angle, where P33 = -P11 for spheres,
// leave |P33| above P11 by up to 3.2e-3 of it (hydrosols of 0.1 to 50 um,
// indices 1.01 to 1.2 and slopes 3 to 4.5 over 320 to 2300 nm; the aerosol
// modes up to 1e-4): the tolerance allows ten times that, and a larger
// excess is a fault of the computation, not of the series. A stop names
// `what`, the element, the angle and both values.
inline constexpr double mie_matrix_tolerance = 3e-2;
void require_mie_matrix_bounds(const MieModeResult& m, const std::string& what);

// One Mie integration of a log-normal mode (law 2: effective radius reff_in
// and variance veff_in, radii 0..20 um) or an inverse power law (law 7:
// number density ~ r^-slope, radii 0.1..50 um) at the wavelength wl (um) for
// the index mr - i mi. More than 2001 expansion orders stop with the lines
// "MAXLFULL,LMAX=" (2000 and the order) and
// "LMAX>MAXLFULL, INCREASE MAXLFULL AND RECOMPILE THE CODE"; a tabulated
// matrix outside the bound of require_mie_matrix_bounds stops naming the
// law, the wavelength and the index.
void spher_interface(int law, double reff_in, double veff_in, double wl, double mr, double mi,
                     double slope, MieModeResult& out);

// Backscattering fraction of a tabulated phase function: the trapezoid
// integral of P11 over the cosines of the rows from the one nearest 90
// degrees (among all nrows rows) to nang, over the integral on all nang
// rows. Stops with "CHECK BBFRAC_CAL 1" when the row nearest 90 degrees is
// the first or not below nang, and "CHECK BBFRAC_CAL 2" when the cosine of
// the row after it or of the last row is positive.
double bbfrac_cal(int nang, const double* angle, const double* p11, int nrows);

// Fills the particle-optics store st for one population, every band.
// Arguments in the order of the set-up: the store, the mode (1 aerosol, 2
// phytoplankton, 3 mineral particles), the aerosol model code, the
// component count, the fine-mode volume fraction (replaced for codes
// 11..20), the relative humidity (fraction), the band centres (nm; one band
// per entry), the returned fine and coarse effective radii and variances,
// the reference wavelength (nm), the fine and coarse refractive indices per
// band (out in mode 1, overwritten in modes 2 and 3), the fine and coarse
// number fractions, and the phytoplankton and sediment index and spectral
// slope.
void phmxmie_kiro_init(ParticleStore& st, int freeformflag, int iaerosol, int ncomp,
                       double& aero_fmf, double rh_simu, std::span<const double> wv_band_nm,
                       double& reff_f, double& veff_f, double& reff_c, double& veff_c,
                       double wv_kiro_ref, std::span<double> mr_f, std::span<double> mi_f,
                       std::span<double> mr_c, std::span<double> mi_c, double& frac_f,
                       double& frac_c, double phytoplankton_index_refraction,
                       double phytoplankton_spectral_slope, double sediment_index_refraction,
                       double sediment_spectral_slope);

}  // namespace vrt::particle_setup
