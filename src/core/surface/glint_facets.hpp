// The sun's glint on a rough sea as the facets that make it: a rule over
// the facet slopes, and the conservation of the reflected flux on the
// streams.
//
// The Cox-Munk slopes (z_x, z_y) are Gaussian and isotropic of variance
// sigma^2 in each component (rtutility::sigmasq), so the glint is
// integrated in polar slope coordinates z = r (cos a, sin a). A facet of
// upward normal n ~ (-z_x, -z_y, 1) reflects the sun's beam d (travelling
// down at azimuth 0) into r = d - 2 (d.n) n, with the solid angle
// d Omega = 4 |d.n| n_z^3 r dr da of the microfacet Jacobian. The
// reflection stays in the air (r_z > 0) for slopes below
//   r_max(a) = (s0 cos a + sqrt(s0^2 cos^2 a + mu0^2)) / |mu0|,
// where it reaches the horizon and the kernel's shadowing takes it smoothly
// to zero; every such facet also faces the sun. Each azimuth a thus carries
// a Gauss-Legendre rule over [0, min(r_max(a), 6.5 sigma)] (the slope
// density is below 1e-18 of its peak beyond), so the horizon is the end of
// the interval and not a cut through it. Under a low sun r_max falls from
// about 1 at a = pi/2 to |mu0| / 2 within a few |mu0| of it, so the
// azimuths lie on Gauss-Legendre panels from pi/2 on that double in width
// from |mu0|, mirrored onto negative azimuths.
//
// Each node carries the reflection kernel at its direction (the kernel of
// the streams and of the views' direct glint: slope density, Fresnel
// matrix, shadowing, the two-facet term where it applies, the normalisation
// factor) times its d Omega. The reflected flux of a 0.5 to 15 m/s sea under
// suns from the zenith to 85 degrees is that of a converged rule to 1e-6,
// on 576 facets for suns up to 53 degrees and at most 960.
#pragma once

#include <vector>

#include "foundation/records.hpp"

namespace vrt {

// The Gauss-Legendre points of the rule over the slope radius at each
// azimuth, and per panel of azimuths.
inline constexpr int glint_radius_points = 16;
inline constexpr int glint_azimuth_points = 6;

// One facet of the glint: the reflected direction (cosine, azimuth in
// radians, the sun at azimuth 0) and the kernel there times the node's
// share of the solid angle. A collimated beam of Stokes irradiance E on
// the surface leaves the radiance (kernel E) / pi along the facet's
// direction over that share.
struct GlintFacet {
  double mu = 0.0, phi = 0.0;
  Matrix44 kernel;
};

// The facets of the slope rule that reflect the sun of cosine mu0 < 0 into
// the air, on the run's sea: the points over the slope radius and per panel
// of azimuths. None for mu0 >= 0.
std::vector<GlintFacet> glint_facets(double mu0, int radius_points = glint_radius_points,
                                     int azimuth_points = glint_azimuth_points);

// The flux the facets reflect of a unit unpolarised irradiance: the sum of
// kernel(1, 1) mu over the facets, over pi.
double glint_facet_flux(const std::vector<GlintFacet>& facets);

// The same flux as the up-going streams carry it in the direct beam's
// matrices rtutility::sfres_refla: 2 sum_i w_i mu_i sfres_refla(i, 0)(1, 1).
double glint_stream_flux();

// Rescales every element and order of rtutility::sfres_refla so that the
// streams carry the flux the facets reflect: over a calm sea the glint is
// narrower than the spacing of the streams, and the kernel's values at
// their cosines make (or lose) light at the surface, a tenth of the glint
// at 0.5 m/s and 12 streams. Returns the factor applied.
double conserve_stream_glint(double mu0);

}  // namespace vrt
