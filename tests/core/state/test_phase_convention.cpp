// The polarisation sign convention of the whole system: the Fourier
// synthesis of the phase-matrix components equals the scattering-plane
// matrix turned into the meridian frames, R2 F R1, with its lower-left block
// (3,1), (3,2), (4,1), (4,2) negated. Same-block elements synthesise as
// sum_m (2 - delta_m0) A^m cos(m phi), cross-block elements as
// sum_m 2 A^m sin(m phi), phi = phi_out - phi_in.
//
// F is summed from the expansion coefficients with Wigner d-functions
// computed independently of the solver's recurrence:
//   P11 = sum beta P^l_0,0, P44 = sum delta P^l_0,0, P12 = sum gamma P^l_2,0,
//   P34 = -sum epsilon P^l_2,0,
//   P22 + P33 = sum (alpha + zeta) P^l_2,+2, P22 - P33 = sum (alpha - zeta) P^l_2,-2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "state/gsf_tables.hpp"
#include "gsf_fixtures.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "test_support.hpp"

using namespace vrt;
using namespace gsf_test;

namespace {


// R2 F R1 between the meridian frames of the incident direction
// (mu_in, phi_in) and the outgoing one (mu_out, phi_out), lower-left block
// negated.
Matrix44 meridian_matrix(const Series& s, double mu_in, double phi_in, double mu_out,
                         double phi_out) {
  const double st1 = std::sqrt(1.0 - mu_in * mu_in), st2 = std::sqrt(1.0 - mu_out * mu_out);
  const double x1 = st1 * std::cos(phi_in), y1 = st1 * std::sin(phi_in);
  const double x2 = st2 * std::cos(phi_out), y2 = st2 * std::sin(phi_out);
  double ct = x1 * x2 + y1 * y2 + mu_in * mu_out;
  ct = std::max(-1.0, std::min(1.0, ct));
  double p1 = phi_in, p2 = phi_out;
  Matrix44 r1, r2;
  rmatrix(x1, y1, mu_in, p1, x2, y2, mu_out, p2, r1, r2);
  Matrix44 z = r2 * scattering_matrix(s, ct) * r1;
  for (int r = 3; r <= 4; ++r)
    for (int c = 1; c <= 2; ++c) z(r, c) = -z(r, c);
  return z;
}

bool cross_block(int r, int c) { return (r <= 2) != (c <= 2); }

// The azimuthal synthesis of components A^m, m = 0..M, at phi.
template <class Component>
Matrix44 synthesis(int m_max, double phi, Component a) {
  Matrix44 z;
  for (int m = 0; m <= m_max; ++m) {
    const Matrix44& am = a(m);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c) {
        if (cross_block(r, c))
          z(r, c) += 2.0 * am(r, c) * std::sin(m * phi);
        else
          z(r, c) += (m == 0 ? 1.0 : 2.0) * am(r, c) * std::cos(m * phi);
      }
  }
  return z;
}

class PhaseConvention : public ::testing::Test {
 protected:
  void SetUp() override { rtutility::reset(); }
  void TearDown() override { rtutility::reset(); }
};

}  // namespace

TEST_F(PhaseConvention, SynthesisEqualsRotatedScatteringMatrix) {
  // Slots: Rayleigh without and with depolarisation, the L = 11 aerosol with
  // both relative signs of gamma and epsilon, and a general six-series set.
  const std::vector<Series> slots = {rayleigh(0.0), rayleigh(0.029), aerosol_l11(data_root(), -1.0),
                                     aerosol_l11(data_root(), 1.0), general(8)};
  const int L = 11;
  // Streams including both vertical directions; output cosines including
  // the horizon and the zenith; the sun.
  const std::vector<double> streams = {-1.0, -0.87, -0.52, -0.13, 0.13, 0.52, 0.87, 1.0};
  const std::vector<double> outputs = {-0.95, -0.3, 0.0, 0.41, 1.0};
  const double mu0 = -0.6;

  phase_matrix_truncation::CoefficientStore store;
  install_store(store, slots, L);
  rtutility::maxlord = L;
  rtutility::maxmord = L;
  rtutility::maxsord = L;
  rtutility::rad_map = 1;
  rtutility::flato = 1;
  set_streams(streams, {}, false);
  const int xa = static_cast<int>(outputs.size());
  getdml(xa, outputs.data(), 0, nullptr);
  allocate_every_phase_component(store, xa, 0);
  getpm(store, xa, outputs.data(), 0, nullptr);
  getsdml(mu0);
  getspm(store);

  // Relative azimuths around the circle. Pairs at or next to one vertical
  // plane (phi = pi, phi -> 0 or 2 pi) are left out: there the rotation angle
  // comes from sqrt(1 - cos^2) of a cosine next to 1, which turns its
  // rounding into cross-block errors of up to 1e-8 in R2 F R1 itself.
  const double pi = std::numbers::pi;
  const double dphis[] = {0.0, 0.4, 1.3, pi / 2, 2.2, 3.0, 3.3, 3.9, 5.6, 6.0};
  const double phis_in[] = {0.0, 0.9};
  double worst = 0.0;
  auto compare = [&](int k, double mu_in, double mu_out, auto comp, const char* what, int i, int j) {
    for (double phi_in : phis_in)
      for (double dphi : dphis) {
        const Matrix44 ref = meridian_matrix(slots[k - 1], mu_in, phi_in, mu_out, phi_in + dphi);
        const Matrix44 syn = synthesis(L, dphi, comp);
        const double tol = 1e-13 * std::max(1.0, std::fabs(ref(1, 1)));
        for (int r = 1; r <= 4; ++r)
          for (int c = 1; c <= 4; ++c) {
            worst = std::max(worst, std::fabs(syn(r, c) - ref(r, c)) / std::max(1.0, std::fabs(ref(1, 1))));
            ASSERT_NEAR(syn(r, c), ref(r, c), tol)
                << what << " slot " << k << " (" << i << ", " << j << ") mu_out " << mu_out
                << " mu_in " << mu_in << " phi_in " << phi_in << " dphi " << dphi << " element (" << r
                << ", " << c << ")";
          }
      }
  };
  const int na = static_cast<int>(streams.size());
  for (int k = 1; k <= static_cast<int>(slots.size()); ++k) {
    for (int i = 1; i <= na; ++i)
      for (int j = 1; j <= na; ++j)
        compare(k, streams[j - 1], streams[i - 1],
                [&](int m) -> const Matrix44& { return rtutility::pma(i, j, k, m); }, "pma", i, j);
    for (int i = 1; i <= xa; ++i)
      for (int j = 1; j <= na; ++j)
        compare(k, streams[j - 1], outputs[i - 1],
                [&](int m) -> const Matrix44& { return rtutility::pmax(i, j, k, m); }, "pmax", i, j);
    for (int j = 1; j <= na; ++j) {
      compare(k, mu0, streams[j - 1],
              [&](int m) -> const Matrix44& { return rtutility::spma(j, k, m); }, "spma", j, 0);
      compare(k, -mu0, streams[j - 1],
              [&](int m) -> const Matrix44& { return rtutility::srpma(j, k, m); }, "srpma", j, 0);
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", worst);
  RecordProperty("worst_relative_error", text);
}
