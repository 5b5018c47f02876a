#include "surface/bottom_brdf_matrices.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "surface/land_brdf.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "surface/snow_brdf.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int nk = bottom_brdf_azimuth_nodes;

// Elements summed with the cosine and with the sine of m phi.
constexpr int cos_elements[6][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr int sin_elements[4][2] = {{1, 3}, {2, 3}, {3, 1}, {3, 2}};

// Azimuth nodes on [-pi, pi] with their weights divided by 2 pi, and the
// cosine and sine of m phi_k for every order (k fastest).
struct AzimuthRule {
  std::vector<double> phi, w, cosm, sinm;
  int nm = 0;
  explicit AzimuthRule(int maxm) : phi(nk), w(nk), nm(maxm >= 0 ? maxm + 1 : 0) {
    gauss_legendre(-pi, pi, phi.data(), w.data(), nk);
    for (double& v : w) v = v / (2.0 * pi);
    cosm.resize(static_cast<std::size_t>(nm) * nk);
    sinm.resize(static_cast<std::size_t>(nm) * nk);
    for (int m = 0; m < nm; ++m)
      for (int k = 0; k < nk; ++k) {
        cosm[static_cast<std::size_t>(m) * nk + k] = std::cos(m * phi[k]);
        sinm[static_cast<std::size_t>(m) * nk + k] = std::sin(m * phi[k]);
      }
  }
};

// The snow tables of a snow bottom and the working grid of their
// anisotropy factor, kept by one caller over its evaluations of the law.
struct SnowLaw {
  const snowbrdf::SnowTables* tables =
      snowbrdf::fsnowbrdf != 0 ? &snowbrdf::snow_tables() : nullptr;
  snowbrdf::SnowGrid grid;
};

// The law of the run's bottom; with one switch on, its law is the one
// that stands in m.
void bottom_law(SnowLaw& snow, double lambda_um, double mu_i, double mu_r, double phi,
                Matrix44& m) {
  if (rtutility::pbrdf != 0) pbrdm_land(mu_i, 0.0, mu_r, phi, m);
  if (snowbrdf::fsnowbrdf != 0)
    snowbrdf::pbrdm_snow(*snow.tables, snow.grid, lambda_um, mu_i, 0.0, mu_r, phi, m,
                         rtutility::glbdo);
  if (rosslibrdf::frosslibrdf != 0) pbrdm_rossli(mu_i, 0.0, mu_r, phi, m);
}

// Evaluates the law once at every node for one pair of directions, then
// forms the components of orders 0..maxmord; out(m) receives order m.
template <class Out>
void fourier_components(SnowLaw& snow, double lambda_um, double mu_i, double mu_r,
                        const AzimuthRule& rule, std::vector<Matrix44>& law, Out out) {
  for (int k = 0; k < nk; ++k) bottom_law(snow, lambda_um, mu_i, mu_r, rule.phi[k], law[k]);
  const bool scalar = rtutility::scl != 0;
  for (int m = 0; m <= rtutility::maxmord; ++m) {
    Matrix44 sum;
    const double* cm = rule.cosm.data() + static_cast<std::size_t>(m) * nk;
    const double* sm = rule.sinm.data() + static_cast<std::size_t>(m) * nk;
    for (int k = 0; k < nk; ++k) {
      const double wc = rule.w[k] * cm[k];
      const double ws = rule.w[k] * sm[k];
      const Matrix44& l = law[k];
      if (scalar) {
        sum(1, 1) = sum(1, 1) + wc * l(1, 1);
        continue;
      }
      for (const auto& e : cos_elements) sum(e[0], e[1]) = sum(e[0], e[1]) + wc * l(e[0], e[1]);
      for (const auto& e : sin_elements) sum(e[0], e[1]) = sum(e[0], e[1]) + ws * l(e[0], e[1]);
    }
    out(m) = sum;
  }
}

int highest_order() { return std::max(rtutility::maxsord, rtutility::maxmord); }

}  // namespace

void calpbrdf(double lambda_um) {
  using namespace rtutility;
  fres_refla.allocate(Dim(1, nqdad2), Dim(nqdad2 + 1, nquada), Dim(0, highest_order()));
  const AzimuthRule rule(maxmord);
  std::vector<Matrix44> law(nk);
  SnowLaw snow;
  for (int i = 1; i <= nqdad2; ++i)
    for (int j = nqdad2 + 1; j <= nquada; ++j)
      fourier_components(snow, lambda_um, xja(i), xja(j), rule, law,
                         [&](int m) -> Matrix44& { return fres_refla(i, j, m); });
}

void bottom_brdf_column(double lambda_um, double mu_out, std::vector<Matrix44>& k) {
  using namespace rtutility;
  const int orders = maxmord + 1;
  k.assign(static_cast<std::size_t>(nqdad2) * static_cast<std::size_t>(orders), Matrix44{});
  const AzimuthRule rule(maxmord);
  std::vector<Matrix44> law(nk);
  SnowLaw snow;
  for (int j = 1; j <= nqdad2; ++j)
    fourier_components(snow, lambda_um, xja(j), mu_out, rule, law, [&](int m) -> Matrix44& {
      return k[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(orders) +
               static_cast<std::size_t>(m)];
    });
}

void calspbrdf(double lambda_um, double mu0) {
  using namespace rtutility;
  sfres_refla.allocate(Dim(nqdad2 + 1, nquada), Dim(0, highest_order()));
  const AzimuthRule rule(maxmord);
  std::vector<Matrix44> law(nk);
  SnowLaw snow;
  for (int j = nqdad2 + 1; j <= nquada; ++j)
    fourier_components(snow, lambda_um, mu0, xja(j), rule, law,
                       [&](int m) -> Matrix44& { return sfres_refla(j, m); });
}

}  // namespace vrt
