// A vector Monte Carlo of a homogeneous water body under a flat air-water
// interface, lit by the sun through an air without scattering: the light
// just below the surface (level 0-) as irradiances and up-going Stokes
// radiances. It is written on the C++ standard library alone, with its own
// Fresnel matrices, phase matrices and frame rotations, so that it shares
// nothing with the solver it serves to check.
//
// Geometry and units
//   z points up; the interface is the plane z = 0 and the water lies below.
//   Depth is counted as optical depth d >= 0 from the interface down to the
//   bottom at d = tau (tau may be infinite). Extinction is 1 per unit optical
//   path. A direction of travel u has the polar angle theta_p from +z and the
//   azimuth phi from +x; the sunlight travels in the +x half-plane (phi = 0).
//   A view is given as the zenith angle theta in the water of the up-going
//   direction of travel (0: straight up) and its azimuth phi counted from the
//   horizontal direction in which the sunlight travels: at phi = 0 the light
//   goes on away from the sun's azimuth (an observer looking down along -u
//   faces the sun), at phi = 180 it travels back towards the sun's azimuth
//   (the scattering angle is 180 degrees where theta equals the refracted
//   beam's zenith angle).
//   The sun's beam has the irradiance F0 = 1 on a plane normal to it, so its
//   power per unit horizontal area is mu0 = cos(theta0). Irradiances are per
//   unit horizontal area; radiances are given as pi*L/F0, and below the
//   surface they are per unit solid angle in the water.
//
// Stokes vectors
//   (I, Q, U, V) of the field E = E_t e_t + E_p e_p in the meridian frame of
//   the direction of travel u: e_t = d u / d theta_p =
//   (cos theta_p cos phi, cos theta_p sin phi, -sin theta_p) lies in the
//   vertical plane through u, e_p = (-sin phi, cos phi, 0) is horizontal, and
//   (e_t, e_p, u) is right-handed. I = |E_t|^2 + |E_p|^2,
//   Q = |E_t|^2 - |E_p|^2 (Q > 0: polarised in the vertical plane through u),
//   U = 2 Re(E_t E_p*) (U > 0: polarised along e_t + e_p, 45 degrees from the
//   vertical plane turned towards e_p), V = 2 Im(E_t E_p*) with the complex
//   amplitudes of an exp(-i omega t) time factor.
//   For an exactly vertical direction the frame of phi = 0 is taken (for the
//   views: the frame of the view's own azimuth).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace water_mc {

using Stokes = std::array<double, 4>;

// ---------------------------------------------------------------- interface

// The Mueller matrices of a flat interface between media of real indices n1
// (the side the light comes from) and n2, for a direction whose cosine with
// the normal is mu1 > 0, in the meridian frames of the incident, reflected
// and transmitted directions. Both act on Stokes vectors of power (the
// transmitted one holds the factor n2 mu2 / (n1 mu1) of the power
// transmittance), and each has the form
//   [[a, b, 0, 0], [b, a, 0, 0], [0, 0, c, -d], [0, 0, d, c]].
// Reflection: E_t' = r_t E_t, E_p' = r_s E_p with
//   r_t = (n2 mu1 - n1 mu2) / (n2 mu1 + n1 mu2),
//   r_s = (n1 mu1 - n2 mu2) / (n1 mu1 + n2 mu2)
// (r_t = -r_s at normal incidence: e_t turns over with the direction, so U
// and V change sign on a normal reflection). Beyond the critical angle
// mu2 = i kappa (the evanescent wave decays away from the interface), both
// have unit modulus and the phase between them turns U into V.
struct InterfaceMatrix {
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
  Stokes apply(const Stokes& s) const {
    return {a * s[0] + b * s[1], b * s[0] + a * s[1], c * s[2] - d * s[3], d * s[2] + c * s[3]};
  }
};

struct Interface {
  InterfaceMatrix reflection;
  InterfaceMatrix transmission;  // zero beyond the critical angle
  double mu2 = 0.0;              // cosine of the refracted direction; 0 beyond the critical angle
  bool total = false;            // total reflection
};

Interface fresnel(double n1, double n2, double mu1);

// ---------------------------------------------------------------- scattering

enum class PhaseKind { molecular, henyey_greenstein, isotropic };

// The phase matrix at one scattering angle in the frame of the scattering
// plane (first axis in the plane), normalised to (1/4pi) int P11 dOmega = 1:
//   [[p11, p12, 0, 0], [p12, p22, 0, 0], [0, 0, p33, p34], [0, 0, -p34, p44]].
struct PhaseMatrix {
  double p11 = 0.0, p12 = 0.0, p22 = 0.0, p33 = 0.0, p34 = 0.0, p44 = 0.0;
};

struct Phase {
  PhaseKind kind = PhaseKind::molecular;
  double depolarisation = 0.087;  // molecular: the depolarisation ratio delta
  double g = 0.0;                 // Henyey-Greenstein: the asymmetry parameter

  // Molecular scattering, gamma = delta / (2 - delta), c = cos Theta:
  //   P11 = 3 / (4 (1 + 2 gamma)) ((1 + 3 gamma) + (1 - gamma) c^2)
  //   P12 = -3 / (4 (1 + 2 gamma)) (1 - gamma) (1 - c^2)
  //   P22 = 3 / (4 (1 + 2 gamma)) (1 - gamma) (1 + c^2)
  //   P33 = 3 / (2 (1 + 2 gamma)) (1 - gamma) c
  //   P44 = 3 / (2 (1 + 2 gamma)) (1 - 3 gamma) c,   P34 = 0.
  // P12 < 0: light scattered at right angles is polarised normal to the
  // scattering plane, to the degree (1 - delta) / (1 + delta).
  // Henyey-Greenstein: P11 = (1 - g^2) / (1 + g^2 - 2 g c)^(3/2); isotropic:
  // P11 = 1. These two depolarise fully: every other element is 0.
  PhaseMatrix at(double cos_theta) const;

  // The largest |P12| / P11 over the scattering angles.
  double max_polarising_ratio() const;

  // A cosine of the scattering angle drawn with the density P11 / 2 on [-1, 1].
  template <class Uniform>
  double sample_cos(Uniform&& uniform) const;
};

// Uniform in [0, 1) from the 53 high bits of a 64-bit word: the conversion
// is fixed here, not left to a library distribution, so that a seed gives
// the same photons everywhere.
inline double unit_uniform(std::mt19937_64& g) {
  return static_cast<double>(g() >> 11) * 0x1.0p-53;
}

// A photon's direction of travel (a unit vector, z up) and its Stokes
// vector in the meridian frame of that direction.
struct Photon {
  std::array<double, 3> u;
  Stokes s;
};

// One scattering as the transport makes it: the scattering angle and the
// azimuth of the scattering plane drawn from the angular distribution of the
// intensity P S scattered by the photon's Stokes vector (with vector false:
// from P11, and I alone carried), the new Stokes vector in the meridian frame
// of the new direction, its weight I unchanged (no albedo applied).
Photon scatter(const Phase& phase, bool vector, const Photon& p, std::mt19937_64& gen);

// ---------------------------------------------------------------- a run

struct View {
  double theta_deg = 0.0;  // zenith angle in the water of the up-going direction
  double phi_deg = 0.0;    // azimuth from the direction in which the sunlight travels
};

// Every 5 degrees from 0 to 85 in the azimuths 0, 180 and 90.
std::vector<View> default_views();

struct Config {
  double theta0_deg = 30.0;    // solar zenith angle in the air
  double n = 1.34693;          // real refractive index of the water (1: no interface)
  double tau = 11.664;         // optical thickness; infinity: semi-infinite
  double omega = 0.43382;      // single-scattering albedo
  double bottom_albedo = 0.0;  // Lambertian bottom (0: black)
  Phase phase;
  bool vector = true;  // false: scalar (I and P11 alone)
  std::uint64_t photons = 1000000;
  int batches = 20;
  std::uint64_t seed = 1;
  int threads = 1;
  std::vector<View> views = default_views();
  // Russian roulette below this weight (I of the photon, in units of the
  // incident power): survival with probability 1/roulette_gain, the weight
  // multiplied by roulette_gain.
  double roulette_weight = 1e-4;
  double roulette_gain = 10.0;
  // A photon still inside after this many collisions is given up and its
  // weight counted as unfinished (only a conservative, very deep water
  // needs it).
  std::uint64_t max_collisions = 10000000;
};

// A mean over batches and its standard error (the spread of the batch
// means over sqrt(batches)).
struct Estimate {
  double value = 0.0;
  double error = 0.0;
};

struct ViewResult {
  View view;
  std::array<Estimate, 4> all;    // pi L / F0, I Q U V, every order
  std::array<Estimate, 4> first;  // the first collision alone
};

struct Result {
  Config config;
  double mu0 = 0.0;            // cos theta0
  double mu_refracted = 0.0;   // cosine of the refracted beam in the water
  double transmittance = 0.0;  // power transmittance of the sun's beam (unpolarised)
  double reflectance = 0.0;    // power reflectance of the sun's beam
  double direct_down = 0.0;    // the refracted beam's irradiance at 0-: mu0 * transmittance
  double specular = 0.0;       // mu0 * reflectance, reflected into the air
  Estimate e_down;             // E_down(0-): the direct beam and the diffuse down-going light
  Estimate e_down_diffuse;     // the light the interface reflects back down
  Estimate e_up;               // E_up(0-)
  Estimate ratio;              // E_up / E_down at 0-
  Estimate water_leaving;      // the up-going light transmitted into the air
  Estimate bottom_down;        // down-going irradiance reaching the bottom
  Estimate bottom_up;          // up-going irradiance leaving the bottom (its reflection)
  Estimate unfinished;         // weight of photons given up (max_collisions)
  std::vector<ViewResult> views;
  std::uint64_t collisions = 0;  // over all photons
  int threads_used = 0;          // threads that ran batches
};

// Checks the configuration; an empty string when it is valid.
std::string validate(const Config& c);

// Runs the photons in batches: batch b (0-based) has photons / batches
// photons, one more for b < photons % batches, and its own generator
// std::mt19937_64 seeded by std::seed_seq{low and high 32 bits of seed, low
// and high 32 bits of b}. The batches are spread over the threads and their tallies combined in
// batch order, so the result depends on the seed and the counts alone.
// Throws std::invalid_argument on an invalid configuration.
Result run(const Config& c);

// ---------------------------------------------------------------- template

template <class Uniform>
double Phase::sample_cos(Uniform&& uniform) const {
  switch (kind) {
    case PhaseKind::isotropic:
      return 2.0 * uniform() - 1.0;
    case PhaseKind::henyey_greenstein: {
      if (g == 0.0) return 2.0 * uniform() - 1.0;
      const double s = (1.0 - g * g) / (1.0 - g + 2.0 * g * uniform());
      double c = (1.0 + g * g - s * s) / (2.0 * g);
      return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
    }
    case PhaseKind::molecular:
    default: {
      // P11 is proportional to a + b c^2 with b >= 0: rejection from the
      // uniform density under the bound a + b (accepts at least 2/3).
      const double gam = depolarisation / (2.0 - depolarisation);
      const double a = 1.0 + 3.0 * gam, b = 1.0 - gam;
      for (;;) {
        const double c = 2.0 * uniform() - 1.0;
        if (uniform() * (a + b) < a + b * c * c) return c;
      }
    }
  }
}

}  // namespace water_mc
