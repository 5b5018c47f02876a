// The forward-cone correction of the single scattering: within 10 degrees
// of the direct solar beam the layers' phase functions carry the forward
// peak that the truncation removed from the solver's expansions. The cone
// is resolved on a fine grid of 38 polar offsets by 37 azimuths around the
// beam, the exact single scattering of the beam is marched down the
// atmosphere on that grid, a second-order term for the double scattering
// inside the truncated peak is taken off, and a bilinear look-up of the
// table at the bottom of the atmosphere serves the sky radiance that a flat
// sea or a specular ground reflects or transmits.
//
// Every function here runs only behind the switch rtutility::fwdcn_corr_flag.
//
// Directions are directions of photon travel (negative cosine going down),
// azimuths in radians from the azimuth of the solar beam; the cone frame of
// a direction is its polar offset delta from the beam and its azimuth alpha
// about the beam, alpha = 0 towards the local zenith side of the beam's
// vertical plane.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"

namespace rtutility {

// The forward-cone switch (0 in every run) and the switch of the
// second-order corrections (on in every run).
inline int fwdcn_corr_flag = 0;
inline int sec_rad_corr = 1;

// The cone grid: cosines c_k of the polar offsets (1:38, from 1 down to
// cos 10 degrees), the cosine of the cone half-angle, the cone azimuths
// (1:37, radians), and the cosine and azimuth in the local frame of every
// cone direction (1:38, 1:37).
inline vrt::FArray<double, 1> mufwdcn_lcl("mufwdcn_lcl");
inline double minmufwdcn = 0.0;
inline vrt::FArray<double, 1> phifwdcn_lcl("phifwdcn_lcl");
inline vrt::FArray<double, 2> mufwdcn("mufwdcn");
inline vrt::FArray<double, 2> phifwdcn("phifwdcn");

// Stokes radiance in every cone direction at every atmosphere layer
// boundary: (polar node 1:38, boundary 0:nalyr, cone azimuth 1:37).
inline vrt::FArray<vrt::Array4, 3> lrada_fwdcn_sng("lrada_fwdcn_sng");

}  // namespace rtutility

namespace vrt {

// The azimuth in [0, 2 pi) of the pair v = (x, y); 0 for a pair within
// 1e-12 of the origin, and an azimuth within 1e-12 of 2 pi is 0.
double phi_updt(const double v[2]);

// Fills the cone grid for the solar cosine mu0 (negative) and creates
// rtutility::lrada_fwdcn_sng for the layer boundaries 0..nalyr.
void fwdcn_config(double mu0);

// Marches the exact single scattering of the direct beam down the
// atmosphere along every cone direction that goes down (the untruncated
// phase matrix of each layer times omega / (1 - f omega) on the scaled
// grid, no emission), writing every boundary of rtutility::lrada_fwdcn_sng;
// cone directions that do not go down keep zero. With the second-order
// switch and the forward-cone switch set, the second-order term of
// dble_scat_corr_fwdcn is taken off the intensity at every boundary below
// the top, in every cone direction. The phase matrices, truncated fractions
// and moments are those of the store.
void sngl_fwdcn_crrct_atmos(const phase_matrix_truncation::CoefficientStore& store, double mu0);

// The intensity of the double scattering inside the truncated forward peak
// in the view direction (mu, phi), for the beam (mu0, phi0) crossing layers
// 1..nl: the product of the two peak scatterings expanded on the Legendre
// moments of the layers' untruncated phase functions (the orders the solver
// keeps count whole, the higher ones through the peak's own moments), times
// the path kernel xifunc over the untruncated depth of boundary nl. Zero
// when no slot has moments above the solver's highest order or the layers
// do not scatter.
void dble_scat_corr_fwdcn(const phase_matrix_truncation::CoefficientStore& store, int nl,
                          double mu0, double phi0, double mu, double phi, double& out);

// The integral over 0..tau of t exp(-t / |mu2|) exp(-(tau - t) / |mu1|):
// the path of light scattered twice, first after a path t along mu2 and
// then on along mu1. Cosines whose magnitudes agree to 1e-6 take the limit
// 0.5 tau^2 exp(-tau / |mu1|).
double xifunc(double tau, double mu1, double mu2);

// The cone radiance at the bottom of the atmosphere in the direction (mu,
// phi) of the local frame, bilinear in the cone cosine and the cone azimuth
// of the grid. The direction is trusted to lie in the cone.
void rad_fwdcn_search(double mu0, double mu, double phi, Array4& out);

// The second-order forward-peak term taken off the exact single scattering
// at the user directions (rtutility::lrada_sng over the nmu cosines mu and
// nphi azimuths phi): for every detector boundary below the top, once per
// boundary, the intensity of every user direction within the cone
// (cosine with the beam above rtutility::minmufwdcn) is reduced by
// dble_scat_corr_fwdcn at that boundary.
void fwdcn_correct_user_field(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                              int nmu, int nphi, const double* phi, const double* mu);

// The excess of the cone table over the solver's stream first order in the
// sky radiance that a specular bottom sends on, for the solver's own
// mapping of the radiances. The solver's first-order downward field at the
// bottom of the atmosphere (rtutility::lspmna_sng on the down-going
// streams, synthesised at the user azimuths phi and interpolated to the
// incident cosine) is replaced by the cone table wherever the incident sky
// direction lies within the cone: over a flat sea, or a Lambertian ground
// with a specular part (flam < 1), the difference reflected by the Fresnel
// matrix into every up-going user cosine of rtutility::muoutshfla and
// carried to every atmosphere detector boundary of rtutility::lrada_sng;
// under a flat sea with water below, the difference transmitted into every
// down-going in-water user cosine of rtutility::muoutshflo (n^2 T) and
// carried to every ocean detector boundary of rtutility::lrado_sng. Each
// boundary receives the term once.
void fwdcn_sky_lookup_terms(double mu0, int nphi, const double* phi);

// Releases rtutility::lrada_fwdcn_sng at the end of a solver run (stops
// with the release message when it does not exist).
void fwdcn_deallo();

// Releases the cone grid and table if they exist and restores the
// switches (for tests, between fixtures).
void fwdcn_reset();

}  // namespace vrt
