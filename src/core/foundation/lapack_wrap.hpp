// Linear least squares through the system LAPACK.
//
// dgelsd computes the minimum-norm solution of min |A x - b| by a singular
// value decomposition of A (divide and conquer on the bidiagonal form).
// Singular values below RCOND times the largest are treated as zero, so
// all-zero or dependent columns get zero coefficients instead of blowing up.
//
// Matrices are stored column by column, as LAPACK takes them.
#pragma once

#include "foundation/farray.hpp"

namespace vrt {

// The library routine itself, with its argument list unchanged (every
// argument by value here; the Fortran call passes them by reference).
// Returns INFO: 0 on success, -i when argument i was refused, > 0 when the
// singular value decomposition did not converge.
int lapack_dgelsd(int m, int n, int nrhs, double* a, int lda, double* b, int ldb, double* s,
                  double rcond, int& rank, double* work, int lwork, int* iwork);

// Work storage of dgelsd, kept between solves and grown when a larger
// problem needs more.
struct DgelsdWorkspace {
  FArray<double, 1> work{"work"};
  FArray<int, 1> iwork{"iwork"};
  FArray<double, 1> s{"s"};  // singular values
  void release();
};

// Number of levels of the divide-and-conquer tree of an SVD of MINMN
// columns: max(0, int(log2(MINMN / 26)) + 1), with floating division.
int dgelsd_nlvl(int minmn);

// Minimum-norm least-squares solution of A(M, N) x = B for one right-hand
// side. A (leading dimension LDA) is overwritten; B (LDB >= max(M, N)
// values) holds the right-hand side on entry and the solution in its first
// N entries on return. The work arrays are sized from the library's own
// workspace query. A refused argument stops the run with the "DGELSD INFO="
// line, a decomposition that does not converge with "The LAPACK SVD failed
// to converge;". Returns the effective rank.
int dgelsd_solve(int m, int n, double* a, int lda, double* b, int ldb, double rcond,
                 DgelsdWorkspace& ws);

}  // namespace vrt
