/*
 * Resamples four-element Stokes columns onto new abscissae and sums azimuthal Fourier coefficients
 * into fields. The two functions share no state, and both write into arrays the caller has sized.
 */
#include "radiance_synthesis.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "numutil.hpp"

namespace vrt {

void radintpl2(int np, int nin, const double* xin, const double* yin, int nout, const double* xout,
               double* yout) {
  if (nout <= 0) return;
  // A negative nin would wrap to a huge unsigned size, so it becomes an empty column.
  const std::size_t ni = static_cast<std::size_t>(nin > 0 ? nin : 0);
  const std::size_t no = static_cast<std::size_t>(nout);
  // Runs before yin is read, so yin and yout must not overlap.
  for (std::size_t k = 0; k < 4 * no; ++k) yout[k] = 0.0;
  std::vector<double> column(ni), result(no);
  for (std::size_t e = 0; e < 4; ++e) {
    for (std::size_t i = 0; i < ni; ++i) column[i] = yin[e * ni + i];
    for (std::size_t i = 0; i < no; ++i) result[i] = 0.0;
    uvip3p(np, nin, xin, column.data(), nout, xout, result.data());
    for (std::size_t i = 0; i < no; ++i) yout[e * no + i] = result[i];
  }
}

void rad_fourier_inverse(int n, int maxm, int nphi, const double* phi, const Array4* c, Array4* r) {
  if (n <= 0 || nphi <= 0) return;
  const std::size_t nn = static_cast<std::size_t>(n);
  for (int k = 1; k <= nphi; ++k) {
    const double p = phi[k - 1];
    for (std::size_t i = 0; i < nn; ++i) {
      const Array4& c0 = c[i];
      double si = 0.0, sq = 0.0, su = 0.0, sv = 0.0;
      for (int m = 1; m <= maxm; ++m) {
        const Array4& cm = c[i + nn * static_cast<std::size_t>(m)];
        const double cs = std::cos(m * p);
        const double sn = std::sin(m * p);
        si += cm.I() * cs;
        sq += cm.Q() * cs;
        su += cm.U() * sn;
        sv += cm.V() * sn;
      }
      Array4& out = r[i + nn * static_cast<std::size_t>(k - 1)];
      out.I() = c0.I() + 2.0 * si;
      out.Q() = c0.Q() + 2.0 * sq;
      out.U() = 2.0 * su;
      out.V() = 2.0 * sv;
    }
  }
}

}  // namespace vrt
