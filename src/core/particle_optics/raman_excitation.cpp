/*
 * Builds the components m = 0..2 of a 4x4 scattering phase matrix between in-water streams, and
 * from the refracted sun into those streams, for one excitation wavelength. pmaramancal drives it:
 * refractive index, stream cosines, spherical functions, then one matrix per pair of directions,
 * left in save_ocean_mod. The expansion coefficients also travel through that shared state, so
 * they must be set before component runs. xjomaininit separately fills xjo_main with a grid of the
 * same layout at a fixed index.
 */
#include "particle_optics/raman_excitation.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "state/gsf_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/records.hpp"
#include "particle_optics/seawater_index.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"

namespace vrt {

namespace {

constexpr double pi = std::numbers::pi;

// P^l_m0, R^l_m and T^l_m (l, m = 0..2) at one cosine.
struct Gsf {
  double p[3][3] = {};  // [l][m]
  double r[3][3] = {};
  double t[3][3] = {};
};

// dmlspec returns flat arrays with l running fastest, so l = 2, m = 1 is element 5. R and T are
// half the sum and half the difference of its last two outputs. pmaramancal calls dmlinit before
// the first use.
Gsf gsf_at(double u) {
  double p0[9], pp2[9], pm2[9];
  dmlspec(u, 2, 2, p0, pp2, pm2);
  Gsf g;
  for (int m = 0; m <= 2; ++m)
    for (int l = 0; l <= 2; ++l) {
      const int k = l + 3 * m;
      g.p[l][m] = p0[k];
      g.r[l][m] = (pp2[k] + pm2[k]) / 2.0;
      g.t[l][m] = (pp2[k] - pm2[k]) / 2.0;
    }
  return g;
}

// The values at the mirrored cosine -u: P and R change sign with
// (-1)^(l-m), T with -(-1)^(l-m).
Gsf mirrored(const Gsf& g) {
  Gsf h;
  for (int m = 0; m <= 2; ++m)
    for (int l = 0; l <= 2; ++l) {
      // For l < m the remainder is -1 or 0, never 1, so the test must compare with 0. With l = 2,
      // m = 1, s is -1: P and R flip while T keeps its sign.
      const double s = ((l - m) % 2 == 0) ? 1.0 : -1.0;
      h.p[l][m] = s * g.p[l][m];
      h.r[l][m] = s * g.r[l][m];
      h.t[l][m] = -s * g.t[l][m];
    }
  return h;
}

// Component m of the phase matrix from direction j into direction i: the sum
// over l = m..2 of G(u_i) B_l G(u_j).
Matrix44 component(const Gsf& gi, const Gsf& gj, int m) {
  using namespace save_ocean_mod;
  Matrix44 z;
  // The terms accumulate, so z has to start at zero; elements (1,4) and (4,1) receive no term at
  // all.
  for (int l = m; l <= 2; ++l) {
    const double pi_ = gi.p[l][m], ri = gi.r[l][m], ti = gi.t[l][m];
    const double pj = gj.p[l][m], rj = gj.r[l][m], tj = gj.t[l][m];
    const double beta = wramanbetal[l], alpha = wramanalphal[l], zeta = wramanzetal[l];
    const double delta = wramandeltal[l], gamma = wramangammal[l], eps = wramanepsilonl[l];
    z(1, 1) += beta * pi_ * pj;
    z(1, 2) += gamma * pi_ * rj;
    z(1, 3) += -(gamma * pi_ * tj);
    z(2, 1) += gamma * ri * pj;
    z(2, 2) += alpha * ri * rj + zeta * ti * tj;
    z(2, 3) += -(alpha * ri * tj + zeta * ti * rj);
    z(2, 4) += eps * ti * pj;
    z(3, 1) += -(gamma * ti * pj);
    z(3, 2) += -(alpha * ti * rj + zeta * ri * tj);
    z(3, 3) += alpha * ti * tj + zeta * ri * rj;
    z(3, 4) += -(eps * ri * pj);
    z(4, 2) += -(eps * pi_ * tj);
    z(4, 3) += eps * pi_ * rj;
    z(4, 4) += delta * pi_ * pj;
  }
  return z;
}

}  // namespace

void check_raman_stream_counts(int na_in, int no_in) {
  // Even counts make na/2 and (no - na)/2 whole, as both grid builders need.
  if (na_in < 2 || no_in < na_in || na_in % 2 != 0 || no_in % 2 != 0)
    fatal_stop("RAMAN SCATTERING NEEDS EVEN STREAM COUNTS, OCEAN AT LEAST ATMOSPHERE (NQUADA = " +
               std::to_string(na_in) + ", NQUADO = " + std::to_string(no_in) + ")");
}

void xjomaininit(int na_in, int no_in) {
  check_raman_stream_counts(na_in, no_in);
  auto& x = save_ocean_mod::xjo_main;
  const int ka = na_in / 2;
  std::vector<double> g(static_cast<std::size_t>(ka)), w(g.size());
  gauss_legendre(0.0, 1.0, g.data(), w.data(), ka);
  std::vector<double> a(static_cast<std::size_t>(na_in + 2));
  a[0] = -1.0;
  // Largest node first, after the vertical, so that the cosines rise from -1 through the first
  // slots.
  for (int i = 1; i <= ka; ++i) a[static_cast<std::size_t>(i)] = -g[static_cast<std::size_t>(ka - i)];
  x.allocate(Dim(no_in + 2));
  for (int i = 1; i <= ka + 1; ++i) {
    const double theta = pi - std::acos(a[static_cast<std::size_t>(i - 1)]);
    // The sine and the refracted angle are deliberately narrow: float rounding here makes these
    // cosines differ slightly from an all-double evaluation such as raman_streams.
    const float s = std::sin(static_cast<float>(theta));
    const float q = static_cast<float>(static_cast<double>(s) / xjo_main_index);
    const double c = static_cast<double>(std::cos(std::asin(q)));
    x(i) = -c;
    // With na_in = 4 and no_in = 10, this loop fills slots 1..3 and 12..10, and the inner nodes
    // below fill 4..6 and 9..7.
    x(no_in + 3 - i) = c;
  }
  const int kb = (no_in - na_in) / 2;
  if (kb > 0) {
    std::vector<double> t(static_cast<std::size_t>(kb)), wt(t.size());
    gauss_legendre(xjo_main_cone, 0.0, t.data(), wt.data(), kb);
    for (int i = 1; i <= kb; ++i) {
      x(ka + 1 + i) = t[static_cast<std::size_t>(i - 1)];
      x(no_in - ka + 2 - i) = -t[static_cast<std::size_t>(i - 1)];
    }
  }
}

// Same layout as xjo_main, but in double and for the index n. The caller supplies no + 2 elements
// and valid counts; n must be at least 1 to keep 1/n within the domain of asin.
void raman_streams(int na, int no, double n, double* u) {
  const int nq = no + 2;
  const int ka = na / 2;
  std::vector<double> g(static_cast<std::size_t>(ka)), w(g.size());
  gauss_legendre(0.0, 1.0, g.data(), w.data(), ka);
  for (int i = 1; i <= ka + 1; ++i) {
    // Gauss nodes lie strictly inside (0, 1), so the vertical direction is added by hand; it
    // accounts for the two streams beyond no.
    const double a = i == 1 ? -1.0 : -g[static_cast<std::size_t>(ka + 1 - i)];
    const double c = std::cos(std::asin(std::sin(pi - std::acos(a)) / n));
    u[i - 1] = -c;
    u[nq - i] = c;
  }
  const int kb = (no - na) / 2;
  if (kb > 0) {
    std::vector<double> t(static_cast<std::size_t>(kb)), wt(t.size());
    // These nodes cover directions flatter than any refracted from air. For n = 1.34 the limit is
    // -cos(asin(0.746)), about -0.666.
    gauss_legendre(-std::cos(std::asin(1.0 / n)), 0.0, t.data(), wt.data(), kb);
    for (int i = 1; i <= kb; ++i) {
      u[ka + i] = t[static_cast<std::size_t>(i - 1)];
      u[nq - ka - i - 1] = -t[static_cast<std::size_t>(i - 1)];
    }
  }
}

void pmaramancal(double mu0, int na, int no, double lambda_ex, double temperature,
                 double salinity) {
  using namespace save_ocean_mod;
  check_raman_stream_counts(na, no);
  double n = 0.0;
  water_refractive_index(lambda_ex, temperature, salinity, n);
  const int nq = no + 2;
  std::vector<double> u(static_cast<std::size_t>(nq));
  raman_streams(na, no, n, u.data());

  // component reads the wraman arrays, so this copy must come before the matrix loops.
  for (int l = 0; l < 3; ++l) {
    wramanbetal[l] = raman_betal[l];
    wramanalphal[l] = raman_alphal[l];
    wramanzetal[l] = raman_zetal[l];
    wramandeltal[l] = raman_deltal[l];
    wramangammal[l] = raman_gammal[l];
    wramanepsilonl[l] = raman_epsilonl[l];
  }

  // Generalized spherical functions at the down-going streams, mirrored for
  // the up-going ones, and at the refracted sun.
  dmlinit(2, 2);
  std::vector<Gsf> g(static_cast<std::size_t>(nq));
  for (int k = 1; k <= nq / 2; ++k) {
    g[static_cast<std::size_t>(k - 1)] = gsf_at(u[static_cast<std::size_t>(k - 1)]);
    // Mirroring relies on u being exactly antisymmetric, as raman_streams builds it, and saves
    // half of the evaluations.
    g[static_cast<std::size_t>(nq - k)] = mirrored(g[static_cast<std::size_t>(k - 1)]);
  }
  xjsomain.allocate(Dim(1));
  // The sign of mu0 does not matter; the result is always a down-going cosine. For mu0 = 0.5 and n
  // = 1.34, the sine 0.866 becomes 0.646 and the cosine -0.763.
  xjsomain(1) = -std::cos(std::asin(std::sin(std::acos(std::fabs(mu0))) / n));
  const Gsf gs = gsf_at(xjsomain(1));
  // The last gsf_at call is done; a later one needs dmlinit again.
  for (auto* t : {&rtutility::dmm0fctr, &rtutility::dmm2fctr, &rtutility::coef1, &rtutility::coef2,
                  &rtutility::coef3, &rtutility::coef4, &rtutility::coef5, &rtutility::coef6})
    t->deallocate();

  pmoraman.allocate(Dim(nq), Dim(nq), Dim(0, 2));
  spmoraman.allocate(Dim(1), Dim(nq), Dim(0, 2));
  xjo_pmoraman.allocate(Dim(nq));
  // Keeps the cosines that belong to the stream indices of pmoraman and spmoraman.
  for (int i = 1; i <= nq; ++i) xjo_pmoraman(i) = u[static_cast<std::size_t>(i - 1)];
  for (int m = 0; m <= 2; ++m)
    for (int i = 1; i <= nq; ++i) {
      const Gsf& gi = g[static_cast<std::size_t>(i - 1)];
      for (int j = 1; j <= nq; ++j) pmoraman(i, j, m) = component(gi, g[static_cast<std::size_t>(j - 1)], m);
      spmoraman(1, i, m) = component(gi, gs, m);
    }
  // The sun cosine was needed for gs alone; the three arrays above stay allocated as the result.
  xjsomain.deallocate();
}

}  // namespace vrt
