// The work estimates of every parallel region of the program, in one place.
//
// A region of parallel_items.hpp takes a further thread only for each
// work_per_thread() (1e6) of its estimated work. The unit of the estimates
// is the time of one multiply-add of the reference kernel: the source
// function of bench/bench_parallel_items (16 streams gathered through 4 x 4
// matrices at every level), in which work_per_thread() was measured. An
// estimate says how long a region takes on one thread in that unit; it
// decides only how many threads the region takes, never a value of a
// result (the items write their own parts, whatever the thread count).
//
// The time of one such multiply-add on this machine:
//   bench_parallel_items --benchmark_filter='BM_MultiplyAdd'
// (the counter seconds_per_multiply_add). Each estimate below names the
// benchmark that measures it and how to rerun it. Those of
// bench/bench_work_estimates and bench_rough_sea's stream matrices report
// the figure measured (counter measured) beside the estimate (counter
// estimate), on one thread, and bench_particle_setup prints the two in
// its last line:
//   bench_work_estimates --benchmark_repetitions=3
// The others time the region's whole step: its time on one thread over
// the step's count of the estimate's units gives the figure. An estimate
// lies at or below what is measured, so that a thread it grants pays for
// itself.
//
// The regions' own files say what the items are; this header only what
// they cost.
#pragma once

namespace vrt::work_estimate {

// ---------------------------------------------------------------------------
// Foundation

// The clearing of the storage of new arrays (farray.cpp), per double: a
// store at the memory's pace takes about as long as two dependent
// multiply-adds.
//   measured by: bench_work_estimates --benchmark_filter='BM_ClearBlocks'
//   (2.5 measured on 64 MB)
inline constexpr double clear_per_double = 2.0;
inline double clearing(double doubles) { return clear_per_double * doubles; }

// The rows of the phase-matrix table of every slot (phase_matrix_truncation.cpp,
// its load of the table): per element a cosine and eight copies between as
// many columns.
//   measured by: bench_work_estimates --benchmark_filter='BM_PhaseMatrixRows'
//   (157 measured on 20 slots of 1801 angles)
inline constexpr double phase_matrix_row_element = 120.0;
inline double phase_matrix_rows(double angles, double slots) {
  return angles * slots * phase_matrix_row_element;
}

// The phase-matrix Fourier components of generalized spherical functions
// (gsf.cpp), per slot and Fourier order m: the 14 sums over the l_max - m + 1
// terms for every pair of directions whose sums are formed (the mirrored
// half is copied), and the component of every pair stored (16 doubles
// streamed to memory, about the time of 24 multiply-adds).
//   measured by: bench_phase_components --benchmark_filter='BM_AngularSetup'
//   (its time on one thread: OMP_NUM_THREADS=1)
inline constexpr double component_sum_term = 1.0;  // per term of each of the 14 sums
inline constexpr double component_store = 24.0;    // per pair of directions
inline double phase_components_order(double terms, double pairs_summed, double pairs,
                                     double sums) {
  return terms * pairs_summed * sums * component_sum_term + component_store * pairs;
}

// The five (or six) fits of a truncation (bfit.cpp), per fit: two
// interpolations at every grid point and the least-squares solution on the
// grid's rows and nstr + 1 columns.
//   measured by: OMP_NUM_THREADS=1 bench_bfit --benchmark_filter='BM_six_fit_truncation'
inline constexpr double fit_row_column_square = 4.0;  // per row and (nstr + 1)^2
inline constexpr double fit_row = 200.0;              // per row: the interpolations
inline double truncation_fits(double fits, double grid_rows, double columns) {
  return fits * grid_rows * (fit_row_column_square * columns * columns + fit_row);
}

// ---------------------------------------------------------------------------
// Surface

// One azimuth rule of the rough sea's matrices (rough_sea_matrices.cpp): the
// kernel at half of its nodes (n_azimuth / 2) and the harmonics' sums of
// every Fourier order there.
//   measured by: OMP_NUM_THREADS=1 bench_rough_sea --benchmark_filter='BM_RoughSeaStreamMatrices'
//   (the counters measured and estimate: the time of the matrices against
//   the estimates of their regions below, 1.5e9 against 4.0e7 at Fourier
//   orders 0..2: a product-integrated column takes many more fine cosines
//   than its nodes, so the estimates of the columns are lower bounds, far
//   below, and a column region takes a thread for every 1e6 at least)
inline constexpr double azimuth_kernel_node = 400.0;
inline constexpr double azimuth_node_order = 32.0;
inline double azimuth_rule(int nodes, double orders) {
  return nodes * (azimuth_kernel_node + azimuth_node_order * orders);
}
// A pair that only checks a road that is switched off.
inline constexpr double road_check = 10.0;
// The fine cosines of one product-integrated column as items: an azimuth
// rule each.
inline double fine_cosines(double cosines, int nodes, double orders) {
  return cosines * azimuth_rule(nodes, orders);
}
// The pairs of streams of a family as items: at least one azimuth rule each
// (the two-facet terms and the hemispherical normalisation add to it).
inline double stream_pairs(double pairs, int nodes, double orders) {
  return pairs * azimuth_rule(nodes, orders);
}
// The columns of a family as items: at least one azimuth rule for each of
// the column's incident cosines (a product-integrated column takes one for
// each of its fine cosines, more than its nodes).
inline double stream_columns(double columns, double cosines, int nodes, double orders) {
  return columns * cosines * azimuth_rule(nodes, orders);
}

// ---------------------------------------------------------------------------
// Single scattering

// The peak residue of the phase function at the single-scattering angles of
// every slot (forward_peak_residue.cpp), per angle: the basis functions of
// every order (some tens of multiply-adds an order) and the interpolation
// of the table; a slot without a removed peak only stores its zeros.
//   measured by: OMP_NUM_THREADS=1 bench_forward_cone
inline constexpr double residue_order = 30.0;
inline constexpr double residue_angle = 300.0;
inline constexpr double residue_zero = 2.0;
inline double peak_residue_angle(bool peak_removed, int max_order) {
  return peak_removed ? residue_order * (max_order + 1.0) + residue_angle : residue_zero;
}

// The mapping of the field onto the view directions (radout_mapping.cpp),
// per Fourier order: the source couples every output cosine with every
// stream through a 4 x 4 matrix at every level, and the sweeps take a few
// tens of operations per cosine and level.
//   measured by: OMP_NUM_THREADS=1 bench_vevoz
inline constexpr double view_source_stream = 20.0;
inline constexpr double view_level = 60.0;
inline double view_mapping_order(double cosines, double levels, double streams) {
  return cosines * levels * (view_source_stream * streams + view_level);
}
// Regions of the surface terms at the view directions
// (radout_mapping.cpp, direct_beam_terms.cpp) take their estimates here.

// ---------------------------------------------------------------------------
// Solver

// The source function's multiply-adds (scattering_source_kernel.hpp) against
// the reference's: on eight-double vector lanes the kernel takes half the
// time (measured: the order step of the scene program's 23-layer scene,
// counted 2.76e6, takes 0.42 ms, what 1.4e6 take in bench_parallel_items).
//   measured by: bench/scene_run.sh (the order step of
//   bench/scenes/rayleigh_aerosol_23_layers.scene) against
//   bench_parallel_items --benchmark_filter='BM_MultiplyAdd'
#if defined(__AVX512F__)
inline constexpr double source_multiply_add = 0.5;
#else
inline constexpr double source_multiply_add = 1.0;
#endif
// The steps of one Fourier order of one order of scattering in one medium:
// at every level the source function couples every stream with every stream
// through a 4 x 4 matrix, and the integration, the sums and the clearing take
// a few tens of operations per stream.
//   measured by: OMP_NUM_THREADS=1 bench_scattering_source and bench/scene_run.sh
inline constexpr double fourier_order_stream_level = 40.0;
inline double fourier_order(double levels, double streams) {
  return levels * streams * (16.0 * source_multiply_add * streams + fourier_order_stream_level);
}
// The integration of one Fourier order through one medium
// (source_integration.cpp), per pair of sub-layers and stream: at m = 0 the
// fit, the coefficients and the kept coefficients take a square root, a
// logarithm and a few exponentials, each worth some tens of multiply-adds;
// at every m the step takes some tens.
//   measured by: OMP_NUM_THREADS=1 bench_scattering_source
inline constexpr double integration_fit_pair = 500.0;
inline constexpr double integration_step_pair = 60.0;
inline double integration(double pairs, double streams, bool fitting) {
  return pairs * streams * (fitting ? integration_fit_pair : integration_step_pair);
}
// The fits of the m = 0 integration of one medium alone (the coefficients
// of the next order formed ahead).
inline double integration_fits(double pairs, double streams) {
  return pairs * streams * integration_fit_pair;
}

// ---------------------------------------------------------------------------
// The simulator

// The gas depths of the points of the line-by-line grid (band_loop.cpp), per
// point and gas: the column integral over the profile and its value at
// every layer boundary.
//   measured by: bench_layer_optics --benchmark_filter='BM_GasDepthsAtAPoint$'
inline constexpr double gas_profile_level = 5.0;
inline constexpr double gas_layer = 30.0;
inline double gas_depths(double points, double gases, double profile_levels, double layers) {
  return points * gases * (gas_profile_level * profile_levels + gas_layer * layers);
}

// The matrix rows of the atmosphere's layers (scene_assembly.cpp), per row
// and angle: a cosine, the six elements with their divisions and seven
// stores into as many columns.
//   no case of its own yet: its kin is bench_work_estimates
//   --benchmark_filter='BM_PhaseMatrixRows' (a cosine and copies between
//   columns, 157 an element), and the whole scene assembly is timed by
//   bench_scene
inline constexpr double layer_matrix_row_angle = 250.0;
inline double layer_matrix_rows(double angles, double layers) {
  return angles * layers * layer_matrix_row_angle;
}

// The Mie optics of one band (mie_optics.cpp): the fine mode and, with a
// share, the coarse mode, each an integral over the size distribution of
// series whose length grows with the size parameter (the longer the
// wavelength, the shorter). Measured: 2.5e8 a mode on the mean over the
// 345 bands of the band-centre set; the estimate, a fifth of that, bounds
// the long-wavelength bands from below.
//   measured by: OMP_NUM_THREADS=1 bench_particle_setup case1 (its last
//   line: the Mie set-up's time over its 345 bands, two modes each)
inline constexpr double mie_mode = 5e7;
inline double mie_band(int modes) { return modes * mie_mode; }

// The truncation of one band's phase matrices (phase_truncation.cpp), per
// component whose matrix is its own: the fits of truncation_fits on the
// truncation's grid. Measured: 3.5e7 a matrix on the mean over 690
// matrices at L = 24; the estimate, under a third of that, holds for the
// smaller orders.
//   measured by: OMP_NUM_THREADS=1 bench_particle_setup case1 (its last
//   line: the truncation's time over its 690 matrices)
inline constexpr double band_truncation_matrix = 1e7;
inline double band_truncation(int matrices) { return matrices * band_truncation_matrix; }

}  // namespace vrt::work_estimate
