// The line-by-line wavelength grid of the run and the output view
// directions.
//
// Gas absorption is resolved, and the full-resolution results are held, on
// 36,074 fixed wavelengths from 300 to 2335 nm, built from 25 segments of
// constant step (0.005 nm in the strong O2 and H2O bands, up to 1 nm), with
// gaps between some segments and one overlap near 586 nm.
#pragma once

#include <array>

#include "foundation/farray.hpp"

namespace lbl_grid {

inline constexpr int n_segments = 25;
inline constexpr int nwv = 36074;

// The segment table: point j of segment s (j = 1..size) lies at
// start + j x step, so the start itself belongs to an earlier segment or to
// none.
inline constexpr std::array<int, n_segments> wavelength_band_size = {
    50, 474, 2000, 42, 2000, 8, 2500, 40, 2800, 5100, 14, 4400, 7600,
    195, 219, 2230, 220, 130, 600, 150, 1500, 150, 1501, 2001, 150};
inline constexpr std::array<double, n_segments> wavelength_band_start = {
    299.0, 349.5, 586.0, 606.0, 627.0, 637.0, 641.0, 666.0, 686.0,
    700.0, 751.0, 758.0, 780.0, 856.0, 896.0, 918.0, 962.7, 985.0,
    1220.0, 1348.0, 1363.1, 1393.2, 1540.0, 2080.0, 2185.0};
inline constexpr std::array<double, n_segments> wavelength_step = {
    1.0, 0.5, 0.01, 0.5, 0.005, 0.5, 0.01, 0.5, 0.005, 0.01, 0.5, 0.005, 0.01,
    0.2, 0.1, 0.02, 0.1, 1.0, 0.1, 0.1, 0.02, 0.1, 0.1, 0.05, 1.0};

// Fills out (36,074 values) from a segment table; stops with
// "CHECK NWV_SEG1" when the first twelve segments do not hold 19,428 points
// and "CHECK WV ASSIGNMENT" when the first twenty-four do not hold 35,924 (or
// the table does not hold 36,074 in all).
void build_grid(const std::array<int, n_segments>& size,
                const std::array<double, n_segments>& start,
                const std::array<double, n_segments>& step, vrt::FArray<double, 1>& out);

}  // namespace lbl_grid

// Creates and fills the line-by-line grid wv (nm, 1..36074) from the
// built-in segment table.
void wv_lbl_setup(vrt::FArray<double, 1>& wv);

// Fills the output view zenith cosines mu_out(1..n_mu_out) and azimuths
// phi_out(1..n_phi_out) (radians), created by the caller. Zenith angles are
// spread over 0..180 degrees in steps of 180 / n_mu_out, symmetric about 90
// degrees; azimuths over 0..180 degrees. An odd zenith count above 1 would
// leave the middle direction without a value and stops the run.
void muphioutass(int n_mu_out, int n_phi_out, double* mu_out, double* phi_out);
