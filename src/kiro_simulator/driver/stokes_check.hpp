// The light a Stokes vector can describe: an intensity that is not negative
// and a degree of polarisation sqrt(Q^2 + U^2 + V^2) / I of at most 1.
//
// A solver run with too few streams for its scene returns fields that break
// either (2 atmosphere streams over the sea: I = -0.069 in a downward
// direction at the top of the atmosphere, 4 streams: I = -0.24 there; 2
// orders of scattering below the rough sea: a degree of polarisation of
// 1.005), and the band
// averaging carries such values on. They are never written: the run stops
// naming the level, the direction, the band and the stream counts.
//
// The test allows for rounding, judged against the band's scale S = E0/pi,
// the radiance of a white Lambertian ground under the band's sun (E0 the
// downward irradiance at the top of the atmosphere): a Stokes vector is
// refused when |(Q, U, V)| - I exceeds 1e-6 I (a strongly polarised
// radiance computed in double and stored in single precision, 6e-8) plus
// 1e-9 S (fields that are zero up to rounding, as below the saturated
// oxygen A band, hold 1e-14 to 1e-33 against hundreds elsewhere, some of it
// negative: 1e-16 S; sums of terms of order S err by about 1e-13 S). The
// faults met lie far beyond: 1.7e-5 S and a degree of polarisation of 1.005
// at 2 orders and 24 streams below the rough sea, 7.6e-4 S with 4
// atmosphere streams over the sea and over land; the largest degree of
// polarisation of the example runs is 0.91
// (flat sea), their smallest I - |(Q, U, V)| +2.4e-5 S.
//
// A refused vector whose components all lie within 1e-7 S of zero is a
// field that is zero far inside the accuracy of the solution (some 1e-4 S):
// the light under the sea at a k point deep in the 940-nm water band,
// -9e-7 W m-2 um-1 sr-1 with 16 streams, where the sun gives S = 170 and
// the band's mean stays positive. It is named in a warning, not stopped on.
#pragma once

#include <cmath>
#include <string>

namespace vrt::driver {

inline constexpr double stokes_relative_tolerance = 1e-6;
inline constexpr double stokes_scale_tolerance = 1e-9;
inline constexpr double stokes_zero_within = 1e-7;

// The worst Stokes vector of a field that no light can have, if any:
// where it lies (1-based detector level, view cosine and azimuth), its
// components, the field's scale S and how many directions fail. `small`:
// every refused vector is zero within 1e-7 S (a warning, not a stop).
struct StokesFault {
  bool found = false;
  bool small = false;
  int detector = 0, mu = 0, phi = 0;
  double i = 0.0, q = 0.0, u = 0.0, v = 0.0;
  double scale = 0.0;
  long count = 0;
};

// The excess of a Stokes vector over what light can have, in units of the
// scale: (|(Q, U, V)| - I - 1e-6 max(I, 0)) / S - 1e-9 (positive: refused).
double stokes_excess(double i, double q, double u, double v, double scale);

// Looks at every detector level 1..ndet, view cosine 1..nmu and azimuth
// 1..nphi of a field stokes(d, m, p, s) (s 1 to 4: I, Q, U, V) of scale S.
// Whether every component lies within 1e-7 S of zero.
bool zero_within_accuracy(double i, double q, double u, double v, double scale);

template <class Field>
StokesFault impossible_stokes(int ndet, int nmu, int nphi, double scale, Field stokes) {
  StokesFault f;
  double worst = 0.0;
  for (int d = 1; d <= ndet; ++d)
    for (int p = 1; p <= nphi; ++p)
      for (int m = 1; m <= nmu; ++m) {
        const double i = stokes(d, m, p, 1), q = stokes(d, m, p, 2);
        const double u = stokes(d, m, p, 3), v = stokes(d, m, p, 4);
        const double e = stokes_excess(i, q, u, v, scale);
        // A NaN is no radiance at all: the result file's check names it.
        if (!(e > 0.0)) continue;
        ++f.count;
        // A vector beyond zero's accuracy goes before every small one.
        const bool small = zero_within_accuracy(i, q, u, v, scale);
        if (f.found && ((small && !f.small) || (small == f.small && !(e > worst)))) continue;
        f.found = true;
        f.small = small;
        worst = e;
        f.detector = d;
        f.mu = m;
        f.phi = p;
        f.i = i;
        f.q = q;
        f.u = u;
        f.v = v;
        f.scale = scale;
      }
  return f;
}

// The level, the direction (view zenith and azimuth in degrees, from the
// view cosines mu_out and azimuths phi_out in radians) and what is wrong
// with the Stokes vector, for a stop: "AT THE TOP OF THE ATMOSPHERE (TOA),
// VIEW ZENITH 135 DEGREES, AZIMUTH 0 DEGREES, THE RADIANCE IS NEGATIVE
// (I = -0.0689, ...)".
std::string stokes_fault_text(const StokesFault& f, const double* mu_out, const double* phi_out);

}  // namespace vrt::driver
