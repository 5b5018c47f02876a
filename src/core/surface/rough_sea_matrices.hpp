// Interface matrices of the wind-roughened sea surface on the solver's
// streams and for the direct solar beam.
//
// Every matrix is the azimuthal Fourier component of order m of a facet
// kernel (rough_sea.hpp): (1 / 2 pi) times the integral over the relative
// azimuth phi of the kernel element times cos(m phi) for the elements (1,1),
// (1,2), (2,1), (2,2), (3,3), (4,4), and times sin(m phi) for (1,3), (2,3),
// (3,1), (3,2), with the same normalisation for every order. The water-side
// reflection also keeps (3,4), (4,3) (cosine) and (1,4), (2,4), (4,1), (4,2)
// (sine), which total reflection makes non-zero; in every other family those
// six elements are zero. The integral is a 100-point Gauss rule on
// [-phi_max, phi_max], the azimuths where the azimuth-dependent factor
// exp(N (cos phi - 1)) of the slope density has not yet fallen below 1e-20
// of its peak at phi = 0. The arrays are indexed (incident, outgoing, m); the
// readers apply the weight of the incident stream or node and a factor 2.
//
// The air-side reflection holds the kernel's components at the stream pair.
// The two transmissions and the water-side reflection, whose kernels are
// peaks in the incident cosine too narrow for the nodes to sample, hold
// product-integration weights instead: the matrix of incident node q is the
// kernel's component integrated over the incident cosine against the
// Lagrange basis polynomial of q (on the sub-grid's nodes, or on the
// up-going water streams on either side of the critical cosine), divided by
// q's weight. The readers' weighted sum is then the integral of the kernel
// against the interpolated radiance, exact for an isotropic field, so that
// the flux budget of the kernels is kept; a single entry may be negative.
// Point values of the kernel at the nodes, with an azimuth window measured
// from exp(0) rather than from the slope peak, are not enough: per stream
// they miss the fine integral of the kernel by up to 32 to 90 per cent,
// erratically with the node count, where these matrices keep it within 2e-4.
// The direct beam's transmission into the in-water sun directions is
// product-integrated over the in-water cosine in the same way.
#pragma once

namespace vrt {

// For every down-going water stream j, the nqdad2 air cosines that refract
// into it (rtutility::xjat(., j), Gauss nodes ascending) and their weights
// (rtutility::wtat): from the cosine at which the joining facet is vertical
// (or straight down) to the cosine where the in-plane slope factor of the
// refracting facet has fallen to 1e-6, or to the horizon.
void xjatallo();

// For every up-going air stream j, the nqdod2 water cosines that refract
// into it (rtutility::xjot(nqdod2+1.., j)) and their weights (rtutility::wtot),
// from the vertical-facet limit mu_a / n up to straight up.
void xjotallo();

// Creates the interface matrix arrays: rtutility::fres_refla always, and with
// water below also rtutility::fres_trana, rtutility::fres_reflo and
// rtutility::fres_trano; orders 0..max(maxmord, maxsord).
void rtwvsf();

// The Smith shadowing function at every atmosphere stream
// (rtutility::shdwxja; at the ocean streams in rtutility::shdwxjo while it
// runs), then the four families of interface matrices of the rough sea: the
// air-side reflection, and with water below the transmission from the air
// sub-grid into each down-going water stream, the water-side reflection and
// the transmission from the water sub-grid into each up-going air stream.
void calhkw();

// In-water directions of the direct solar beam (mu0 < 0) refracted by a
// rough sea: rtutility::nquadso Gauss directions on [L, 0], L the most
// downward cosine that a facet with a slope factor of at least 1e-6 reaches;
// a single Snell direction with the Fresnel transmission matrix in
// rtutility::sfres_trana when that range collapses. Creates rtutility::xjso,
// rtutility::wtso and rtutility::spmo (stored for the slots of the water's
// layers).
void xjsoallo_rough(double mu0);

// The single in-water direction of the refracted direct beam: the Snell
// direction of mu0 with weight 1 (rtutility::nquadso = 1, rtutility::xjso,
// rtutility::wtso), and in rtutility::sfres_trana (1:1, every order) the
// Fresnel transmission matrix of the beam at the solar incidence angle.
void xjso_single_direction(double mu0);

// Creates rtutility::sfres_refla and, with several in-water directions and
// water below, rtutility::sfres_trana.
void rtswvsf();

// Reflection of the direct beam into every up-going atmosphere stream and,
// with several in-water directions, its transmission into each of them.
void calshkw(double mu0);

}  // namespace vrt
