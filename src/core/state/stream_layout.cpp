/*
 * Builds the direction cosines and integration weights of the atmosphere's streams and, from those
 * finished arrays, the ocean's. Both layouts are symmetric about the horizon. The cone edge cosine
 * separates refracted directions from the extra Gauss points beyond them.
 */
#include "state/stream_layout.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "foundation/numutil.hpp"

namespace vrt {

void vertical_gauss_streams(int g, FArray<double, 1>& x, FArray<double, 1>& w) {
  const int nq = 2 * g + 2;
  const int half = nq / 2;
  x.allocate(Dim(nq));
  w.allocate(Dim(nq));
  std::vector<double> gx(static_cast<std::size_t>(g)), gw(static_cast<std::size_t>(g));
  if (g > 0) gauss_legendre(0.0, 1.0, gx.data(), gw.data(), g);
  x(1) = -1.0;
  w(1) = 0.0;
  x(nq) = 1.0;
  w(nq) = 0.0;
  for (int j = 1; j <= g; ++j) {
    // Reading the nodes backwards keeps x ascending: for g = 2, x(2) = -gx[1], x(3) = -gx[0], x(4)
    // = gx[0].
    x(1 + j) = -gx[static_cast<std::size_t>(g - j)];
    w(1 + j) = gw[static_cast<std::size_t>(g - j)];
    x(half + j) = gx[static_cast<std::size_t>(j - 1)];
    w(half + j) = gw[static_cast<std::size_t>(j - 1)];
  }
}

// For n = 1.25 the sine is 0.8 and the result 0.6.
double cone_edge_cosine(double n) { return n > 1.0 ? std::cos(std::asin(1.0 / n)) : 0.0; }

void refracted_ocean_streams(const FArray<double, 1>& xa, const FArray<double, 1>& wa, int na,
                             int no, double n, FArray<double, 1>& x, FArray<double, 1>& w) {
  constexpr double pi = 3.141592653589793;
  const int ha = na / 2;
  const int ho = no / 2;
  x.allocate(Dim(no));
  w.allocate(Dim(no));
  w.fill(0.0);
  x(1) = -1.0;
  x(no) = 1.0;
  for (int i = 1; i <= ha; ++i) {
    const double theta = pi - std::acos(xa(i));
    const double mu_o = std::cos(std::asin(std::sin(theta) / n));
    x(i) = -mu_o;
    // The vertical stream keeps weight 0 because wa(1) is 0.
    w(i) = std::fabs(xa(i) / mu_o) * wa(i) / n / n;
  }
  const int ncone = (no - na) / 2;
  if (ncone > 0) {
    const double mu_c = cone_edge_cosine(n);
    std::vector<double> gx(static_cast<std::size_t>(ncone)), gw(static_cast<std::size_t>(ncone));
    gauss_legendre(-mu_c, 0.0, gx.data(), gw.data(), ncone);
    for (int j = 1; j <= ncone; ++j) {
      x(ha + j) = gx[static_cast<std::size_t>(j - 1)];
      w(ha + j) = gw[static_cast<std::size_t>(j - 1)];
    }
  }
  // Runs last, since it copies the down-going half; x(no) and w(no) were set at the start.
  for (int i = ho + 1; i <= no - 1; ++i) {
    x(i) = -x(no + 1 - i);
    w(i) = w(no + 1 - i);
  }
}

}  // namespace vrt
