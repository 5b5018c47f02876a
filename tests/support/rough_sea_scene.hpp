// A small rough-sea scene for the interface-matrix tests: the scene values of
// a wind speed and water index, and Gauss stream sets in air and water with
// the vertical directions at both ends, set the way the solver sets them.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"
#include "state/stream_layout.hpp"

namespace vrt::test {

inline void set_rough_sea(double u, double n = 1.34, double k = 0.0) {
  namespace rt = rtutility;
  rt::wndspd = u;
  rt::sigmasq = 0.003 + 0.00512 * u;
  rt::flato = u < 0.5 ? 1 : 0;
  rt::nwre = n;
  rt::nwim = k;
  rt::nsqw = n * n;
  rt::nsqa = 1.0 / (n * n);
  rt::nrelre = n / (n * n + k * k);
  rt::nrelim = -k / (n * n + k * k);
  rt::ocean = 1;
  rt::shdwflg = 1;
  rt::scl = 0;
}

// Streams of one medium: the vertical down direction, g Gauss cosines going
// down (most downward first), the same going up, the vertical up direction.
inline void make_stream_set(FArray<double, 1>& x, FArray<double, 1>& w, int& nq, int& half,
                            int g) {
  nq = 2 * g + 2;
  half = nq / 2;
  vertical_gauss_streams(g, x, w);
}

inline void make_rough_sea_scene(double u, int g_air, int g_water, int maxm, int nso = 0) {
  namespace rt = rtutility;
  set_rough_sea(u);
  make_stream_set(rt::xja, rt::wta, rt::nquada, rt::nqdad2, g_air);
  make_stream_set(rt::xjo, rt::wto, rt::nquado, rt::nqdod2, g_water);
  rt::maxmord = rt::maxsord = rt::maxkord = maxm;
  rt::nquadso = nso > 0 ? nso : rt::nquado;
}

}  // namespace vrt::test
