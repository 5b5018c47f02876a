// Interpolation of Stokes columns in the direction cosine and the azimuthal
// Fourier synthesis of Stokes fields: the two small operations shared by the
// boundary coupling, the output assembly and the output mapping.
#pragma once

#include "records.hpp"

namespace vrt {

// Interpolates the four Stokes columns of yin(1:nin, 1:4) (stored column by
// column, one column per Stokes element) from the abscissae xin(1:nin) to
// xout(1:nout) into yout(1:nout, 1:4), column by column with uvip3p of
// degree np. yout is cleared first.
void radintpl2(int np, int nin, const double* xin, const double* yin, int nout, const double* xout,
               double* yout);

// Azimuthal synthesis of n Stokes fields from their Fourier coefficients
// c(1:n, 0:maxm) (element (i, m) at c[i - 1 + n m]) at the azimuths
// phi(1:nphi) in radians into r(1:n, 1:nphi) (element (i, k) at
// r[i - 1 + n (k - 1)]):
//   I, Q: c_0 + 2 sum_{m=1..maxm} c_m cos(m phi),
//   U, V:       2 sum_{m=1..maxm} c_m sin(m phi),
// each sum accumulated in increasing m. Nothing is done when n <= 0 or
// nphi <= 0.
void rad_fourier_inverse(int n, int maxm, int nphi, const double* phi, const Array4* c, Array4* r);

}  // namespace vrt
