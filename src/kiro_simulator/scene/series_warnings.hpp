// Checks of the water's truncated phase functions against the streams a
// solver run will use them on, and the WARNING lines of a band.
//
// Two things make the light of a water depend on the stream counts. The
// truncated series of order L (the atmosphere streams) may miss the
// backscattering fraction of its table. And the ocean streams integrate the
// series only approximately: with 12 atmosphere streams and 16 ocean
// streams, for instance, seven refracted streams (the vertical one among
// them) span the cone of the refracted sky and only two the rest of the
// hemisphere. The solver makes the discrete scattering conserve the light
// (a forward delta on every stream, foundation/phase_renormalisation.hpp),
// so that no event gains or loses light; what the few streams still miss is
// the share of the light between the hemispheres, the light that comes back
// up out of the water, and that error grows with the orders of scattering:
// a few per cent in a clear water, more in a turbid one.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "particle_setup/phase_truncation.hpp"

namespace vrt {

// What the scene assembly records of the ocean slots it truncates: the band
// of the scene and, per truncated ocean phase matrix, its slot and the
// check of its series. The owner of the assembly's tables keeps it beside
// them; each assembly overwrites it.
struct OceanSeriesRecord {
  int band = 0;
  std::vector<int> slot;
  std::vector<particle_setup::SeriesCheck> check;
  void clear() {
    band = 0;
    slot.clear();
    check.clear();
  }
};

// E_up/E_down just below a flat sea surface over a deep water of scaled
// single-scattering albedo a (below 1) whose phase function has the series
// beta(0..L), lit by the sun refracted into it (cosine mu_t, travelling
// down: mu_t < 0), and the same lit by an even sky
// above the surface (radiance the same in every direction of the air,
// which the surface lets into the cone of the refracted sky with its
// Fresnel transmittance: the diffuse share of the light a water gets), on
// the streams x, w (1:n, both hemispheres, each
// weighing 1; those of weight 0 left out): the azimuth-averaged scattering
// between the streams (conserving as the solver's, unless asked otherwise)
// doubled from a thin layer to a deep one, under the Fresnel reflection of
// the surface seen from the water (total beyond the cone of the refracted
// sky, n_water its index); E_down counts the direct beam and the light the
// surface reflects down. The light the streams bring back up out of the
// water, the quantity their discretisation affects most: it is what the
// check compares between the streams of a run and a reference set. NaN
// when the doubling breaks down (a scattering that gains light). The sky's
// light enters the water only through the streams inside the cone (the
// refracted images of the atmosphere streams).
// With them, for either light, the radiances of the up-going streams
// inside the cone, the light that leaves the water, as pi L / E_down, at
// the cosines cone_mu (ascending).
struct SubsurfaceReflectances {
  double sun = 0.0, sky = 0.0;
  std::vector<double> sun_cone, sky_cone, cone_mu;
  // Over a rough sea, under the sky round the sun (InWaterLight), E_up and
  // pi L over the irradiance that light brings to the surface from above:
  // of its part that enters the streams beyond the cone, and of all of it
  // (whole); NaN and empty over a flat sea.
  double round_sun = std::numeric_limits<double>::quiet_NaN();
  double round_sun_whole = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> round_sun_cone, round_sun_whole_cone;
};
SubsurfaceReflectances subsurface_reflectances(const double* beta, int L,
                                               const FArray<double, 1>& x,
                                               const FArray<double, 1>& w, double albedo,
                                               double mu_t, double n_water,
                                               bool conserving = true);

// The light that enters the water under the scene's own sea: the sun
// refracted into the cosine mu_t (negative) and, over a rough sea, the sky
// round the sun. The sky round a low sun is no even sky: the light the air
// scatters forward about the sun comes down from near the sun's direction
// (cosine mu0), and the facets that refract the sun refract it into the
// directions of the refracted beam, which under a low sun and a strong wind
// spread about the cone's edge and beyond it (at 8 m/s and the sun at 75
// degrees over 40 to 60 degrees in the water, most of it beyond the cone's
// 48). There the ocean streams are few and carry it coarsely, while the
// streams inside the cone, the refracted images of the atmosphere streams,
// are the same in every set the check compares. round_sun gives its
// radiance in a down-going water cosine, per unit irradiance normal to the
// sun's direction above the surface: the refracted beam's radiance averaged
// over the azimuth, as the streams carry it as diffuse light (empty over a
// flat sea, which lets no sky light beyond the cone).
struct InWaterLight {
  double mu_t = -1.0, mu0 = -1.0;
  std::function<double(double)> round_sun;
};

// The same under `light`: the sun and the even sky as above and, with
// round_sun, the sky round the sun entering every down-going stream at its
// radiance there, through the same deep water and surface, measured
// against the irradiance it brings to the surface from above (|mu0|),
// which no stream count changes: E_up and pi L of the part of it that
// enters beyond the cone, and of all of it. What the streams miss of that
// part, as a share of the whole light's, is what they miss of the light
// entering the water where they are few. Without round_sun it is the form
// above, to the bit.
SubsurfaceReflectances subsurface_reflectances(const double* beta, int L,
                                               const FArray<double, 1>& x,
                                               const FArray<double, 1>& w, double albedo,
                                               const InWaterLight& light, double n_water,
                                               bool conserving = true);

// The radiance that the sun's beam of cosine mu0 (either sign), of
// irradiance 1 normal to it above the surface, leaves in the down-going
// water cosine mu_w (either sign) through a rough sea of wind speed `wind`
// (m/s, the Cox-Munk slope variance 0.003 + 0.00512 wind) and water index
// n_re + i n_im, averaged over the azimuth: (1 / 2 pi) int K dphi / pi
// with K the solver's air-to-water facet kernel (btdm_at_ocean, intensity
// element), on 64 Gauss azimuths of the window where the slope factor
// exceeds 1e-12; 0 where its in-plane value is below that. Its flux
// 2 pi int |mu_w| L dmu_w is the flux the facets let into the water.
double rough_sea_beam_radiance(double mu_w, double mu0, double wind, double n_re, double n_im);

// The excess over the atmosphere streams of the reference ocean streams of
// a series of order L: 2 max(24, L + 2), so that the Gauss streams beyond
// the cone integrate the product of two polynomials of degree L.
inline int reference_ocean_excess(int L) { return 2 * (L + 2 > 24 ? L + 2 : 24); }

// The excess of o ocean streams over a atmosphere streams that the solver
// takes: o - a, raised by one when odd.
inline int even_excess(int a, int o) { return (o - a) % 2 != 0 ? o - a + 1 : o - a; }

// The most ocean streams the check tries for a run of o ocean streams (as
// the input gives them).
inline int ocean_stream_limit(int o) { return 4 * o > 64 ? 4 * o : 64; }

// Largest relative error of the water's subsurface reflectance on the ocean
// streams of a run before the log warns, and the error a stream count that
// holds it keeps.
inline constexpr double stream_error_tolerance = 0.01;

// The error of the subsurface reflectance that a run's ocean streams may
// leave before the program raises them: a quarter of the tolerance, so that
// the ocean streams leave room for the other errors of a run (the
// expansion order, the atmosphere streams) within it.
inline constexpr double stream_raise_target = 0.25 * stream_error_tolerance;

// The reflectance below which the error of a subsurface reflectance is
// judged against this floor rather than against the reflectance itself: a
// nearly black water (the short-wave infrared, where the water sends up a
// few millionths of the light that falls on it) sends up so little that a
// relative error of it is no error of anything a user reads: just above
// the surface the light the surface itself reflects up, some 2 to 7 per
// cent of the light that falls on it, outweighs it hundreds of times, and
// below it the upwelling light is a small fraction of the downwelling.
// One part in ten thousand of the downwelling light.
inline constexpr double subsurface_reflectance_floor = 1e-4;

// The error of a subsurface reflectance against its reference value, as the
// check judges it: relative to the reference, or to the floor where the
// reference is below it; infinite where either is not finite.
double judged_reflectance_error(double value, double reference);

// The ocean streams a solver run takes for the water of the last scene
// assembled (sosi, the phase-matrix table, the record of its ocean series,
// natm atmosphere and nocean ocean layers, the store's series of order
// maxlord) on nquada atmosphere and
// nquado ocean streams (as the input gives them) under a sun of cosine mu0,
// and the lines the log gets for it. The light is the scene's own: over a
// rough sea (the sea-surface row's wind at flat_sea_wind or more) the sky
// round the sun (InWaterLight, rough_sea_beam_radiance under the row's wind
// and index) is judged as a third light beside the sun and the even sky. With may_raise, where the run's own
// count leaves an error above stream_raise_target, the count is raised to
// the lowest that holds every layer within it (within the tolerance where
// none up to ocean_stream_limit holds the target), with a NOTICE line that
// names both counts and their errors. Then the WARNING lines for the count
// taken, each opening with " WARNING: " and the run's name (the simulated
// band and its k point, "BAND 605.00 NM, K POINT 605.20 NM"): one when an
// ocean slot's series misses its table's backscattering fraction by more
// than the tolerance (the slot that misses most, and the atmosphere stream
// count, the expansion order, that holds it); one when the ocean streams
// put the subsurface reflectances of a layer (subsurface_reflectances at
// the layer's scaled albedo: E_up/E_down and the radiances that leave the
// water, under the sun and an even sky, as judged_reflectance_error judges
// them, and over a rough sea under the sky round the sun, the part of it
// beyond the cone as a share of the whole) more than stream_error_tolerance away from their values on the
// reference streams of the same atmosphere streams (the layer, the light
// and the quantity where it is largest, and the lowest ocean stream count
// that brings every layer within it). No lines for land, or a column
// without water.
struct OceanStreamsChoice {
  int nquado = 0;                  // as the input gives them (without the vertical streams)
  std::vector<std::string> lines;  // the NOTICE of a raise, then the WARNING lines
};
OceanStreamsChoice ocean_streams_choice(
    const RecordTable& sosi, const FArray<int, 1>& nscatang, const FArray<double, 3>& phmx,
    const OceanSeriesRecord& record, const phase_matrix_truncation::CoefficientStore& coefficients,
    int natm, int nocean, int nquada, int nquado, int maxlord, double mu0,
    const std::string& run_name, bool may_raise);

// The expansion order of the water's phase matrices in a run on nquada
// atmosphere streams (the atmosphere's slots keep nquada, the order of the
// particle store). A series of the atmosphere streams' order misses the
// shape of the water's scattering near the backward direction, and with it
// the share of the light that comes back up out of the water and its spread
// over the up-going views. Where the cone of the refracted sky holds at
// least 8 refracted streams per hemisphere (16 atmosphere streams), the
// water takes at least water_series_order_floor, a series long enough for
// the backward shape of the waters the program models. With fewer refracted
// streams a longer series helps some waters and harms others, and the order
// stays nquada. Runs with inelastic light keep nquada: their excitation
// runs and their bands share one set of stores.
inline constexpr int water_series_order_floor = 32;
inline constexpr int water_series_streams_from = 16;
int water_series_order(int nquada, bool inelastic);

}  // namespace vrt
