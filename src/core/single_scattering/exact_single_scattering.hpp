// The exact single scattering at the user view directions, in the
// atmosphere and in the water.
//
// The solver's own first order is built from truncated phase matrices on its
// streams. Here the first scattering of the direct solar beam is recomputed
// at every user view cosine, user azimuth and layer boundary with the
// untruncated phase matrix of each layer (phase_matrix_calc), on the delta-M
// scaled optical-depth grid, with the albedo factor omega / (1 - f omega)
// that restores the scattering removed with the forward peak. The atmosphere
// also carries the thermal emission of its layers, of the bottom and of the
// cosmic background, and, above a specular bottom, the first scattering of
// the specularly reflected beam; over a rough sea or a BRDF bottom, and in
// the water under a rough sea, the solver's own first-order field of the
// reflected or transmitted beam is carried from the streams to the user
// cosines at the detector boundaries. With the spherical-shell option the
// atmosphere is in addition crossed along the straight view path through a
// spherical atmosphere, the sun reaching each point along its own spherical
// slant path.
//
// Exact sources enter with the sign rule of exact_source (rows 3 and 4 of
// P E negated); fields taken from the solver's streams enter as they stand.
#pragma once

#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"

namespace vrt {

// Fills rtutility::lrada_sng (user cosine 1:nmu, boundary 0:nalyr, azimuth
// 1:nphi) and, with rtutility::spherical_shell_singlescattering_correction
// on, rtutility::lrada_sng_spsh of the same shape; both must exist. mu0 is
// the cosine of the solar beam (negative, azimuth 0), phi(1:nphi) the user
// azimuths in radians, mu(1:nmu) the user cosines (negative going down), np
// the interpolation order of the rough-surface term. The slots' phase
// matrices and truncated fractions are those of the store.
void sngl_scat_crrct_atmos(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                           int nmu, int nphi, const double* phi, const double* mu, int np);

// The exact single scattering of the direct beam at the bottom of the
// atmosphere along the down-going direction (mu < 0, azimuth phi in
// radians), plane-parallel and without emission: the direct beam's part of
// what sngl_scat_crrct_atmos forms there. The sky over a rough sea or a
// bottom of the column without a specular part.
Array4 sky_single_scattering_at_bottom(const phase_matrix_truncation::CoefficientStore& store,
                                       double mu0, double mu, double phi);

// The exact first order of the sky at the bottom of the atmosphere in the
// solver's Fourier components of orders 0..maxmord, along each of the n
// cosines mu (< 0; others get zero): out[i (maxmord + 1) + m] for cosine i
// (0-based) and order m, I and Q on the cosines and U and V on the sines of
// m phi. It is the direct beam's part of what sngl_scat_crrct_atmos forms
// there (sky_single_scattering_at_bottom), with the emission of the layers
// and the cosmic background as the streams' own first order carries them,
// so that it can stand in for that first order, whose phase series is
// truncated at the stream count and misses the aureole of the sun. The
// components are the trapezoid rule over the azimuths of [0, pi], refined
// until they hold to 1e-6 of the intensity's order 0. With orders above
// maxmord + 1 the components run to that many orders (out[i orders + m]);
// with orders_at, cosine i takes only orders_at[i] of them (at least
// maxmord + 1), the others zero.
void sky_single_scattering_components(const phase_matrix_truncation::CoefficientStore& store,
                                      double mu0, int n, const double* mu,
                                      std::vector<Array4>& out, int orders = 0,
                                      const std::vector<int>* orders_at = nullptr);

// Whether the rough sea's surface terms at the view directions weigh the
// sky's exact first order (sky_single_scattering_components) in place of
// the streams' own: with the output mapped onto the views over a rough sea.
bool views_take_exact_sky();

// The direct beam that reaches a rough sea, as the view directions' surface
// terms take it, against the beam of the delta-M scaled depth that the
// streams take: exp(-(tau - tau') sec) at the surface, where the views take
// the exact sky, else 1. The scaled depth lets through as direct the light
// of the forward peak cut from the phase series; the exact sky carries that
// light itself, in the sun's aureole, so the beam beside it must be the one
// attenuated by the whole depth.
double view_direct_beam_factor();

// Weights of the direct-beam source of one layer in the march along a user
// direction mu (the source J of the layer times the weight is what the layer
// adds): at the layer bottom for a down-going mu, the beam reaching the
// bottom attenuated by exp(-tau_bottom sec) and decaying inside the layer at
// the plane-parallel rate 1/|mu0| (the limit form when mu equals mu0 to
// 1e-12; exponents combined where exp across the layer would overflow); at
// the layer top for an up-going mu, the beam attenuated to the top by
// exp(-|tau_top sec_top|). dtau is the layer's optical thickness.
double sngl_scat_down_weight(double mu0, double mu, double tau_bottom, double sec, double dtau);
double sngl_scat_up_weight(double mu0, double mu, double tau_top, double sec_top, double dtau);

// Fills rtutility::lrado_sng (in-water user cosine 1:nmu, ocean boundary
// 0:nolyr, azimuth 1:nphi), which must exist. Stops with "CALLING OCEAN
// CORRECTION WITHOUT OCEAN CONFIG" when the column has no water.
void sngl_scat_crrct_ocean(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                           int nmu, int nphi, const double* phi, const double* mu);

// The exact single scattering in the water of the direct beam refracted by
// a rough sea (as sngl_scat_crrct_ocean forms it along the view
// directions), just below the surface, going up along each of the n
// cosines mu (> 0; others get zero), as the solver's Fourier components of
// orders 0..maxmord: out[i (maxmord + 1) + m] for cosine i (0-based) and
// order m, I and Q on the cosines and U and V on the sines of m phi. The
// beam takes its core rule (the backscattering of every up-going direction
// is smooth on the scale of the beam), the components the trapezoid rule
// over 2 (maxmord + 1) + 1 view azimuths of [0, pi].
void rough_sea_upwelling_single_scattering(const phase_matrix_truncation::CoefficientStore& store,
                                           double mu0, int n, const double* mu,
                                           std::vector<Array4>& out);

}  // namespace vrt
