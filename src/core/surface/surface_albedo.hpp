// Albedos of a Ross-Li land bottom: how much of the light it receives it
// sends back up.
//
// The directional-hemispherical albedo for a sun of cosine mu0 is
//   A(mu0) = 1 / (pi mu0) int_0^2pi int_0^1 M11(-mu0, mu, phi) mu dmu dphi,
// with M11 the reflection law's element (1,1) (the reflectance factor times
// |mu_i|, pbrdm_rossli), and the white-sky (bihemispherical) albedo of a
// uniformly bright sky is
//   W = 2 int_0^1 A(mu_i) mu_i dmu_i.
// Both are formed by Gauss quadrature over the hemispheres from the law's
// own kernels (rossli_kernel_vol, rossli_kernel_geo) and polarised term
// (add_rossli_fresnel_term): M11 = max(0, (fiso + fvol K_vol + fgeo K_geo)
// |mu_i|) + bpol P, so the albedos see the law as the solver evaluates it,
// the clipping of a negative kernel sum included. The kernels and P depend
// on the geometry alone and are tabulated once per sun; each set of weights
// then costs one pass over the nodes. The law is even in the relative
// azimuth, so the azimuths run over [0, pi] only.
#pragma once

#include <vector>

namespace vrt {

struct SurfaceAlbedos {
  double directional = 0.0;  // directional-hemispherical, for the sun
  double white_sky = 0.0;    // bihemispherical, isotropic sky
};

class RossLiAlbedo {
 public:
  // Quadrature for the sun cosine mu0 (sign ignored, 0 < |mu0| <= 1) with
  // n_mu Gauss cosines per hemisphere and n_phi Gauss azimuths on [0, pi].
  // With 48 and 48 the kernels' white-sky integrals come within 2e-4 of
  // the published 0.189184 (RossThick) and -1.377622 (LiSparse-R).
  explicit RossLiAlbedo(double mu0, int n_mu = 48, int n_phi = 48);

  // The albedos of the law with these kernel weights and polarisation
  // amplitude (facet index 1.5 + 0i, as every Ross-Li bottom of a run).
  SurfaceAlbedos operator()(double fiso, double fvol, double fgeo, double bpol) const;

 private:
  // One node: its weight in the integral, the two kernels, |mu_i| and the
  // polarised term P of unit amplitude.
  struct Node {
    double w, kvol, kgeo, a_i, pol;
  };
  static double integral(const std::vector<Node>& nodes, double fiso, double fvol, double fgeo,
                         double bpol);
  std::vector<Node> sun_, sky_;
};

}  // namespace vrt
