#include "foundation/lapack_wrap.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"

extern "C" {
// LAPACK, Fortran calling convention: every argument by reference, no
// character arguments (so no hidden lengths).
void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
             const int* ldb, double* s, const double* rcond, int* rank, double* work,
             const int* lwork, int* iwork, int* info);

// LAPACK's error handler, called by a routine that refuses an argument
// before it returns with INFO < 0. The library's own handler prints a line
// and ends the process with a successful status, which would report a
// failed fit as a completed run. This one returns quietly, so that the
// refusal reaches the caller as INFO and the run is stopped there with its
// message. (Arguments as the Fortran routine receives them: the routine
// name with its hidden length, and the position of the refused argument.)
void xerbla_(const char* srname, const int* info, std::size_t srname_len) {
  (void)srname;
  (void)info;
  (void)srname_len;
}
}

namespace vrt {

int lapack_dgelsd(int m, int n, int nrhs, double* a, int lda, double* b, int ldb, double* s,
                  double rcond, int& rank, double* work, int lwork, int* iwork) {
  int info = 0;
  dgelsd_(&m, &n, &nrhs, a, &lda, b, &ldb, s, &rcond, &rank, work, &lwork, iwork, &info);
  return info;
}

void DgelsdWorkspace::release() {
  work.release_if_allocated();
  iwork.release_if_allocated();
  s.release_if_allocated();
}

int dgelsd_nlvl(int minmn) {
  // 26 = the size of the smallest subproblem of the divide and conquer plus
  // one. Floating division: MINMN < 26 gives a negative logarithm and zero
  // levels, never log2(0).
  if (minmn < 1) return 0;
  const int levels = static_cast<int>(std::log2(static_cast<double>(minmn) / 26.0)) + 1;
  return std::max(0, levels);
}

namespace {

template <class T>
void ensure_size(FArray<T, 1>& a, long n) {
  if (a.allocated() && a.extent(1) >= n) return;
  a.release_if_allocated();
  a.allocate(Dim(n));
}

[[noreturn]] void refused(int info, int lwork, double work1) {
  fatal_stop("DGELSD INFO=" + free_format(static_cast<long>(info)) + " LWORK=" +
             free_format(static_cast<long>(lwork)) + " WORK(1)=" +
             free_format(static_cast<long>(work1)));
}

}  // namespace

int dgelsd_solve(int m, int n, double* a, int lda, double* b, int ldb, double rcond,
                 DgelsdWorkspace& ws) {
  const int nrhs = 1;
  const int minmn = std::max(1, std::min(m, n));
  ensure_size(ws.s, minmn);

  // Workspace query: the optimal size of WORK comes back in WORK(1), the
  // minimum size of IWORK in IWORK(1).
  double work_query = 0.0;
  int iwork_query = 0;
  int rank = 0;
  int info = lapack_dgelsd(m, n, nrhs, a, lda, b, ldb, ws.s.data(), rcond, rank, &work_query, -1,
                           &iwork_query);
  if (info < 0) refused(info, -1, work_query);

  const double lwork_d = std::max(1.0, std::floor(work_query));
  if (!(lwork_d <= static_cast<double>(INT_MAX)))
    fatal_stop("Integer overflow when calculating the amount of memory to allocate ('work')");
  const int lwork = static_cast<int>(lwork_d);
  // The documented minimum of IWORK as a floor, for libraries whose query
  // does not report it.
  const long nlvl = dgelsd_nlvl(minmn);
  const long liwork_doc = 3L * minmn * nlvl + 11L * minmn;
  const long liwork = std::max({1L, static_cast<long>(iwork_query), liwork_doc});
  if (liwork > INT_MAX)
    fatal_stop("Integer overflow when calculating the amount of memory to allocate ('iwork')");
  ensure_size(ws.work, lwork);
  ensure_size(ws.iwork, liwork);

  info = lapack_dgelsd(m, n, nrhs, a, lda, b, ldb, ws.s.data(), rcond, rank, ws.work.data(), lwork,
                       ws.iwork.data());
  if (info < 0) refused(info, lwork, work_query);
  if (info > 0) fatal_stop("The LAPACK SVD failed to converge;");
  return rank;
}

}  // namespace vrt
