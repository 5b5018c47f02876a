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

#include <vector>

#include "foundation/records.hpp"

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

// The interface matrices of one family from its incident streams or
// sub-grid nodes into one outgoing cosine that need not be a stream (a view
// direction): the incident cosines x, their weights w and the matrices of
// orders 0..maxmord, (q, m) for node q (0-based). Each column is built as
// the family's column of a stream is built, by the same code: for the
// cosine of a stream it holds that stream's nodes, weights and matrices to
// the last bit. The matrices carry the same normalisation as the stream
// families (the readers apply the weight and the factor 2), and a column
// reads and writes nothing else, so the columns of several cosines can be
// built at once.
//
// Asked for its fine part, a column also holds the kernel itself at the
// fine cosines of its incident side (fx, weights fw: the rule of the
// product integration, or for the air-side reflection a rule of the same
// panels over the whole down-going hemisphere) where it is significant:
// the sum over f of fw_f fine(f, m) L_f, times 2, is the kernel's integral
// against a radiance L given at the fine cosines, for a radiance too peaked
// for the nodes' interpolant (the sun's aureole in the sky). The fine part
// may hold more orders than the nodes (fine_orders, at least orders): a
// narrow kernel weighing a peaked radiance has Fourier components well
// beyond the run's highest order.
struct InterfaceColumn {
  int orders = 0;  // maxmord + 1
  int fine_orders = 0;
  std::vector<double> x, w;
  std::vector<Matrix44> k;  // node q, order m at k[q orders + m]
  std::vector<double> fx, fw;
  std::vector<Matrix44> fk;  // fine cosine f, order m at fk[f fine_orders + m]
  const Matrix44& operator()(int q, int m) const;
  const Matrix44& fine(int f, int m) const;
};

// The fine rule of the down-going air hemisphere, ascending in the zenith
// angle: sky_fine_panels Gauss panels of sky_fine_panel_width in the zenith
// angle, sky_fine_nodes_per_panel nodes each (mu = -cos theta, the weight
// of d mu). The fine part of an air-side reflection column takes it.
inline constexpr int sky_fine_panels = 45;
inline constexpr int sky_fine_nodes_per_panel = 6;
inline constexpr double sky_fine_panel_width = 3.141592653589793 / 90.0;
void sky_fine_rule(std::vector<double>& mu, std::vector<double>& w);

// The reflection above the surface into the up-going air cosine mu_out from
// every down-going air stream (the nodes xja(1..nqdad2), weights wta): the
// kernel's components at the pair, as rtutility::fres_refla holds them.
// With fine_orders above maxmord + 1, the fine part holds that many orders
// (the nodes keep maxmord + 1); orders up to maxmord are the same either way.
void air_reflection_column(double mu_out, InterfaceColumn& c, bool fine = false,
                           int fine_orders = 0);

// The Fourier orders (0..n-1) that carry the reflection kernel from the air
// cosine mu_in into mu_out to 1e-7 of its order 0: the slope density's
// azimuthal factor exp(N (cos phi - 1)) has the components exp(-N) I_m(N),
// which fall as exp(-m^2 / 2N), so n = 6 sqrt(N) (at least 1), held to at
// most `cap`. A pair whose kernel is broad in azimuth (N small, the whole
// circle the azimuth rule's window) thus takes few orders, all of them
// resolved by the rule's nodes.
int reflection_orders(double mu_in, double mu_out, int cap);

// For each node of the fine rule of the sky (sky_fine_rule), the most
// Fourier orders (at most cap; 0 where no kernel is significant) that the
// kernels carry from it into the output cosines mu_out: reflected into
// those that go up (> 0), transmitted into those that go down in the water
// (< 0).
std::vector<int> sky_orders_carried(const std::vector<double>& mu_out, int cap);

// The transmission into the down-going water cosine mu_out from its air
// sub-grid (nqdad2 Gauss nodes from the vertical-facet limit to where the
// in-plane slope factor has fallen to 1e-6), product-integrated over the
// incident cosine, as rtutility::fres_trana, xjat and wtat hold it for a
// stream. With fine_orders above maxmord + 1, the fine part holds that many
// orders, as for the air-side reflection.
void air_to_water_column(double mu_out, InterfaceColumn& c, bool fine = false,
                         int fine_orders = 0);

// The reflection below the surface into the down-going water cosine mu_out
// from every up-going water stream (the nodes xjo(nqdod2+1..nquado),
// weights wto), product-integrated over each group of streams on its side
// of the critical cosine, as rtutility::fres_reflo holds it.
void water_reflection_column(double mu_out, InterfaceColumn& c);

// The transmission into the up-going air cosine mu_out from its water
// sub-grid (nqdod2 Gauss nodes on [mu_out / n, 1]), product-integrated over
// the incident cosine, as rtutility::fres_trano, xjot and wtot hold it for
// a stream.
void water_to_air_column(double mu_out, InterfaceColumn& c);

// The direct beam of cosine mu0 (negative, the sun at azimuth 0) refracted
// by the rough sea, as a quadrature over the in-water directions it
// reaches. Every node holds its cosine, azimuth, the weight of d mu d phi
// and the air-to-water kernel from the sun into it, and the nodes of one
// cosine follow each other in ascending azimuth: with the beam's normal
// irradiance E above the surface, sum of w k E / pi over the nodes is the
// integral of the refracted radiance over the solid angle, and a function
// f of the direction weighs the refracted light as sum w f(mu, phi) k E /
// pi. The beam is taken where the slope factor of the refracting facet
// exceeds refracted_beam_floor.
struct RefractedBeamNode {
  double mu = 0.0, phi = 0.0, w = 0.0;
  Matrix44 k;
};
inline constexpr double refracted_beam_floor = 1e-8;

// The fine rule: at every cosine of the fine rule of the transmission's
// product integration (Gauss panels of two degrees in the zenith angle on
// [L, 0], L as for the in-water sun directions) at which the in-plane slope
// factor exceeds the floor, refracted_beam_azimuths Gauss azimuths on the
// window where it stays above the floor. It resolves the beam finely
// enough for a function as peaked as the forward scattering of the water.
inline constexpr int refracted_beam_azimuths = 24;
void refracted_beam_rule(double mu0, std::vector<RefractedBeamNode>& nodes);

// The core rule, for functions smooth on the scale of the beam's width: on
// every range of zenith angles where the in-plane slope factor exceeds
// refracted_beam_core_floor (between the fine cosines just outside it;
// under a low sun and a strong wind a second range lies at the horizon),
// Gauss zenith angles and at each Gauss azimuths on its window where the
// factor stays above that floor, as many as keep the nodes within
// refracted_beam_core_step (an arc of three degrees) of each other, at
// least refracted_beam_core_nodes_min and at most
// refracted_beam_core_nodes_max on each; the azimuths come in an even
// count, in pairs of opposite sign, none at azimuth 0. A range that holds
// less than refracted_beam_core_share of the rule's flux is left out. The
// rule carries the flux of the kernel to within 1e-4 (a tail of 1e-5 left
// out).
inline constexpr double refracted_beam_core_floor = 1e-5;
inline constexpr double refracted_beam_core_step = 3.0 * 3.141592653589793 / 180.0;
inline constexpr int refracted_beam_core_nodes_min = 12;
inline constexpr int refracted_beam_core_nodes_max = 32;
inline constexpr double refracted_beam_core_share = 1e-9;
void refracted_beam_core_rule(double mu0, std::vector<RefractedBeamNode>& nodes);

// In-water directions of the direct solar beam (mu0 < 0) refracted by a
// rough sea: rtutility::nquadso Gauss directions on [L, 0], L the most
// downward cosine that a facet with a slope factor of at least 1e-6 reaches;
// a single Snell direction with the Fresnel transmission matrix in
// rtutility::sfres_trana when that range collapses. Creates rtutility::xjso,
// rtutility::wtso and rtutility::spmo (stored for the slots of the water's
// layers, over nummie slots).
void xjsoallo_rough(double mu0, int nummie);

// The single in-water direction of the refracted direct beam: the Snell
// direction of mu0 with weight 1 (rtutility::nquadso = 1, rtutility::xjso,
// rtutility::wtso), and in rtutility::sfres_trana (1:1, every order) the
// Fresnel transmission matrix of the beam at the solar incidence angle.
void xjso_single_direction(double mu0);

// Creates rtutility::sfres_refla and, with several in-water directions and
// water below, rtutility::sfres_trana.
void rtswvsf();

// The direct beam of cosine mu0 (negative) reflected by the rough sea into
// the up-going air cosine mu_out, orders 0..maxmord, normalised: for the
// cosine of an up-going atmosphere stream i, comps[m] is what
// rtutility::sfres_refla(i, m) holds, to the last bit.
void direct_beam_reflection_at(double mu0, double mu_out, std::vector<Matrix44>& comps);

// A fine rule of the up-going air hemisphere for the reflected direct beam:
// Gauss panels in the zenith angle of half the facets' rms slope (in
// radians; between one and four degrees), six nodes each (the weights of
// d mu), keeping the cosines where the reflection kernel from mu0 is not
// negligible at every azimuth. The glint spans some four rms slopes (about
// 17 degrees at 0.5 m/s), which the streams of a calm sea sample at a point
// or two.
void direct_beam_fine_rule(double mu0, std::vector<double>& mu, std::vector<double>& w);

// Reflection of the direct beam into every up-going atmosphere stream and,
// with several in-water directions, its transmission into each of them.
void calshkw(double mu0);

}  // namespace vrt
