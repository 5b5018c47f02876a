#include "state/stream_layout.hpp"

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
    x(1 + j) = -gx[static_cast<std::size_t>(g - j)];
    w(1 + j) = gw[static_cast<std::size_t>(g - j)];
    x(half + j) = gx[static_cast<std::size_t>(j - 1)];
    w(half + j) = gw[static_cast<std::size_t>(j - 1)];
  }
}

}  // namespace vrt
