// Mapping of the summed radiance field onto the output directions, the output
// step of a solver call that computes three or more orders of scattering:
//
// 1. the Fourier components of the radiance of scattering orders two and
//    higher at the output cosines of every computational level, obtained by
//    integrating the source function of the accumulated field along each
//    output direction with the solver's own exponential-linear steps, and the
//    azimuth-independent terms of the Lambertian bottoms, the whitecaps and
//    the sub-surface reflectance;
// 2. the diffuse light that a wind-roughened sea surface or a BRDF bottom
//    sends into the output directions, computed on the streams from the
//    accumulated field and the surface matrices, interpolated to the output
//    cosines and carried to the layer boundaries (or detector levels);
// 3. the azimuthal synthesis at every detector, the merge with the exact
//    single scattering, and the specular bottoms (flat sea, partly specular
//    ground), applied after synthesis in the azimuth domain.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"

namespace vrt {

// The summed field mapped onto the output directions at every detector,
// exact single scattering merged in; creates and fills lrada and lrado. It
// first forms the phase-matrix components to the output cosines (pmax,
// pmox: user_phase_components of gsf_tables.hpp), which no earlier step
// reads. The
// fluxes are the totals over the orders (Lambertian bottom radiance,
// downward surface flux, upward subsurface flux).
void radout_mapping(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                    const Array4& el, const Array4& ed, const Array4& eu, int nxa, const double* xa,
                    int nxo, const double* xo, int nphi, const double* phi, int np);

// Work fields of the mapping, (output cosine, level, Fourier order 0:M):
// lspa_out on the atmosphere levels 1..LA, lspo_out on the water levels
// FO..Nt. lspa_out is always created by mapping_user_angle_fields; lspo_out
// only when the column has a water body. Both hold the radiance of orders two
// and higher plus the boundary terms (those at Fourier order 0, intensity
// only). They stay after the stage for the later stages of the mapping and
// are released by release_mapping_work_fields.
inline FArray<Array4, 3> lspa_out("lspa_out");
inline FArray<Array4, 3> lspo_out("lspo_out");

// The user-angle stage of the mapping. el, ed, eu: totals over the orders of
// the Lambertian bottom radiance, the downward flux just above and the upward
// flux just below the sea surface, each divided by pi (only I is used). n_a,
// mu_a and n_o, mu_o: the output cosine sets of the atmosphere and the water
// (ascending, each with its mirror images; negative cosines go down). The
// phase-matrix components pmax and pmox must be those of these cosines.
// Overwrites the rates coefaldw and coefalup with the ones fitted along the
// output directions at Fourier order 0.
//
// An output cosine of exactly 0 (a horizontal direction) has no finite
// sub-layer transmission: it is left out of the integration and of the
// boundary terms and keeps zero.
void mapping_user_angle_fields(const Array4& el, const Array4& ed, const Array4& eu, int n_a,
                               const double* mu_a, int n_o, const double* mu_o);

// Releases the work fields that exist.
void release_mapping_work_fields();

namespace mapping_detail {
// The most levels of one pass of user_source.
inline constexpr int user_source_levels = 8;
// The source along one output cosine at nb levels (1 <= nb <=
// user_source_levels): out[b] = sum_j (P_j f_b[j]) c[j] over the streams
// j = 0..ns-1 in increasing order from +0, with P_j the block from stream j
// into the cosine at p[stride j] applied as operator*(Matrix44, Array4),
// f_b the radiance of every stream at level b; out[b] is overwritten. The
// same bits as that scalar loop.
void user_source(int ns, const Matrix44* p, std::ptrdiff_t stride, const double* c, int nb,
                 const Array4* const* f, Array4* const* out);
}  // namespace mapping_detail

// The Fourier orders above the run's highest of the sky's exact first order
// as a rough sea reflects it into the up-going output cosines of the air
// and transmits it into the down-going ones of the water. Over a calm sea
// the kernels are a few degrees wide in azimuth, and the sun's aureole they
// weigh has components far beyond the run's order; cut there, the series
// rings in azimuth with the period of its last order. The orders
// first..first+n-1 of output cosine i (1-based) at air[i - 1] or
// water[i - 1] (empty where the cosine has none), as they stand at the
// surface (depth surface_tau); the detectors add them after the synthesis,
// attenuated to each level.
struct ExactSkyHighOrders {
  int first = 0;
  double surface_tau = 0.0;
  std::vector<std::vector<Array4>> air, water;
};

// The most Fourier orders the exact sky takes through a rough sea.
inline constexpr int exact_sky_orders = 128;

// The second stage: the rough-sea and BRDF-bottom terms added to lspa_out and
// lspo_out, every Fourier order and Stokes component, interpolated from the
// streams to the output cosines with order np; the exact single scattering
// they take from the phase matrices of the store. With `high`, the orders
// above the run's of the exact sky through the sea go there instead of
// being dropped.
void mapping_surface_terms(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                           int n_a, const double* mu_a, int n_o, const double* mu_o, int np,
                           ExactSkyHighOrders* high = nullptr);

// The third stage: creates rtutility::lrada (with atmosphere detectors) and
// rtutility::lrado (with ocean detectors), fills them by synthesis at the
// nphi azimuths phi (radians) and the merge with the exact single
// scattering, adds the specular bottoms and releases the work fields. The
// orders of `high`, where given, are synthesised with the rest.
void mapping_detectors(int n_a, const double* mu_a, int n_o, const double* mu_o, int nphi,
                       const double* phi, const ExactSkyHighOrders* high = nullptr);

// Azimuthal synthesis of the Fourier components field(1:n, l, 0:maxmord)
// (a work field of the mapping, or the solver's summed field at its streams)
// at level l and the nphi azimuths phi (radians): out[(k - 1) n + i - 1] for
// direction i and azimuth k; coefficients is scratch.
void synthesise_at_level(const FArray<Array4, 3>& field, int n, int l, int nphi,
                         const double* phi, std::vector<Array4>& coefficients,
                         std::vector<Array4>& out);

// Merge of the mapped or interpolated higher orders b with the plane-parallel
// exact single scattering s at one output direction. With the spherical-shell
// single scattering p (nullptr when that option is off) above 1e-6 (single
// precision), the intensity becomes p_I (1 + b_I/s_I), so that the higher
// orders keep their proportion to the single scattering, and the plain sum's
// degree and angle of polarisation are kept. Where the plane-parallel single
// scattering or the plain sum vanishes that proportion does not exist, and
// the plain sum stays.
void merge_single_scattering(Array4& b, const Array4& s, const Array4* p);

}  // namespace vrt
