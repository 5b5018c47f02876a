// The tables of the generalized spherical functions and the phase-matrix
// Fourier components of one solver run, on the working state (rtutility):
// the recurrence tables and start factors, the function tables at the
// streams, the output cosines, the sun and the in-water sun directions, and
// the component arrays. The functions themselves are those of
// foundation/gsf.hpp.
#pragma once

#include <vector>

#include "foundation/gsf.hpp"

namespace vrt {

// Recurrence tables coef1..coef6 (0:L) and start factors (0:M) in rtutility.
void dmlinit(int l, int m);
void dmm0func(int m);
void dmm2func(int m);

// dmlspec (foundation/gsf.hpp) on the recurrence tables of a preceding
// dmlinit.
void dmlspec(double x, int l, int m, double* p0, double* pp2, double* pm2);

// Tables at the streams and output cosines, at the sun, at the in-water sun
// directions (rtutility).
void getdml(int xa, const double* muoutshfla, int xo, const double* muoutshflo);
void getsdml(double mu0);
void getsdmlo();

// The phase-matrix slots that the layer records of the atmosphere
// (rtutility::alyr) and of the water (rtutility::olyr) point to, ascending
// and each once; none for a medium without records.
std::vector<int> atmosphere_layer_slots();
std::vector<int> water_layer_slots();

// Creates the phase-matrix component arrays of one solver run that exist
// under the run's switches: pma and spma always, pmax when mapping, pmo with
// water, pmox when mapping with water, srpma for a flat sea; index ranges
// over the slots 1..store.nummie and the Fourier orders 0..rtutility::maxmord, storage for the
// slots the layers of each medium point to. spmo is not created here (it belongs to the in-water
// sun directions).
void allocate_phase_components(const phase_matrix_truncation::CoefficientStore& store, int xa,
                               int xo);
// The same with storage for the given slots of the atmosphere (pma, pmax,
// spma, srpma) and of the water (pmo, pmox).
void allocate_phase_components(const phase_matrix_truncation::CoefficientStore& store, int xa,
                               int xo, const std::vector<int>& air_slots,
                               const std::vector<int>& water_slots);

// Phase-matrix Fourier components between streams, to output cosines and
// from the solar directions (rtutility), for the slots each array stores,
// from the expansion coefficients of `store`.
// The water's components (pmo, pmox, spmo) carry the forward delta that
// makes them conserve the light they scatter on the ocean streams
// (foundation/phase_renormalisation.hpp), at every Fourier order and as the
// identity matrix: for every slot whose azimuth-averaged P11 the streams do
// not integrate to its beta_0 within 1e-6, every weighted ocean stream
// scatters beta_0 into the streams, every stream of weight 0 and every
// output cosine muoutshflo receives beta_0 from them, and every in-water sun
// direction scatters beta_0 into them; rtutility::pmo_conserving marks the
// slots so corrected. The atmosphere's components are left as they sum: its
// Gauss streams integrate every order of the series but the last.
void getpm(const phase_matrix_truncation::CoefficientStore& store, int xa, const double* muoutshfla,
           int xo, const double* muoutshflo);
void getspm(const phase_matrix_truncation::CoefficientStore& store);

// The solver's own order: the arrays of the orders of scattering first
// (pma, spma, srpma, pmo: allocate_stream_phase_components, getpm_streams,
// getspm), and the components to the output cosines only when the orders
// are done, for the mapping (user_phase_components: creates pmax and, with
// water, pmox when mapping, and fills them with what getpm gives them), so
// that they take the memory the orders' arrays have left. Both create their
// arrays uncleared: allocate_stream_phase_components must be followed by
// getpm_streams and getspm before any component is read.
void allocate_stream_phase_components(const phase_matrix_truncation::CoefficientStore& store);
void getpm_streams(const phase_matrix_truncation::CoefficientStore& store);
// The ocean output cosines are those of rtutility::muoutshflo.
void user_phase_components(const phase_matrix_truncation::CoefficientStore& store, int xa, int xo);

}  // namespace vrt
