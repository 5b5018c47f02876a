// How far the light the air scatters from the sun's glint on a rough sea
// may miss, at the streams and series of a run.
//
// The light the air scatters once from the glint is exact along the views
// (single_scattering/reflected_beam_single_scattering.hpp). Its higher
// orders are the streams': the direct beam reflected by the sea enters the
// streams' field as the reflection kernel's values at the up-going streams
// (rtutility::sfres_refla), and the air scatters it with the run's
// truncated, delta-M scaled series. Over a calm sea the glint is a beam a
// few degrees wide: the streams sample it at a point or two, and the
// truncated series misses the phase function at the angles between the
// glint and the views.
//
// The check bounds that miss view by view by what the streams would miss of
// the glint's first order of scattering: the reflected beam, attenuated on
// its way up, scattered once by the layers between the sea and the detector
// into the view. The run's own form (the glint at its streams, the scaled
// depths and albedos, the truncated series) is compared with the same light
// on a fine rule of the glint with the unscaled depths and albedos and the
// untruncated moments of P11 (up to glint_series_cap), Fourier order by
// Fourier order up to the run's highest, and the difference is taken as a
// share of the run's own intensity at the view. The streams' higher orders
// of the glint are a part of its light that they scatter with the same
// streams and series, so they miss less than their first order would, and
// the estimate bounds the miss from above. Only the intensity is estimated:
// the glint's polarisation that P12 turns into intensity is left out.
//
// Where the run's share exceeds glint_share_limit the check looks for the
// stream count that holds it. A run at another count would take the
// particle optics' own fit of the series at that count, which the solver
// does not hold; the check models it by delta-M (the forward-peak fraction
// the moment of that order) on that count's streams. Delta-M alone leaves
// out how the fit departs from the phase function beyond the peak, so the
// model falls short of the fit's miss; it is scaled by the factor by which it
// falls short at the run's own count, and a count holds where the scaled
// model stays within glint_hold_share at it and at the glint_hold_counts - 1
// counts above it. A count so named holds the first order the streams
// would carry, and with it the higher orders that miss less.
#pragma once

#include <vector>

#include "solver/vevoz.hpp"

namespace vrt {

// The highest moment of the untruncated series the estimate takes: the
// phase function at the angles between the glint and the views beyond a
// degree or two (the sharpest forward peak, which only a view right in the
// glint sees, is left out).
inline constexpr int glint_series_cap = 128;

// The highest atmosphere stream count the check tries for the one that
// holds the glint.
inline constexpr int glint_stream_limit = 96;

// The share within which the scaled model of a count must keep every view
// for that count to hold the run within glint_share_limit: half of it, for
// an estimate of the first order alone by a model of the series.
inline constexpr double glint_hold_share = 0.5 * glint_share_limit;

// The counts (in steps of two streams) over which a holding count's model
// must stay within glint_hold_share: the model's share does not fall
// steadily from one count to the next.
inline constexpr int glint_hold_counts = 4;

// For one solver call over a rough sea, after its output is assembled (the
// scene, the layers and the surface matrices still set up): the report of
// the worst view at the atmosphere detectors above the surface. Leaves the
// report unjudged for a flat sea or land, a run without atmosphere detectors
// above the surface or without up-going views, or with the direct beam's
// reflection off.
void glint_check(const SolverCall& call, GlintReport& report);

}  // namespace vrt
