// Four doubles in the lanes of one vector (the compiler's vector
// extension): the four components of a Stokes vector, or the four rows of
// a column of a Mueller matrix. Each lane performs the scalar operations of
// its element, so that a loop written on lanes gives the scalar loop's bits
// (with -ffp-contract=off no product and sum are fused). Loads and stores go
// through memcpy and ask no alignment.
#pragma once

namespace vrt::lanes {

typedef double Lanes4 __attribute__((vector_size(32)));

inline Lanes4 load4(const double* p) {
  Lanes4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(double* p, Lanes4 v) { __builtin_memcpy(p, &v, sizeof v); }

inline Lanes4 spread4(double x) { return Lanes4{x, x, x, x}; }

}  // namespace vrt::lanes
