#include "solver/output_cosines.hpp"

#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"

namespace vrt {

namespace {

// Sorts the magnitudes in work ascending, drops the near-duplicates (the
// first of a cluster is kept) and creates out as the mirrored set
// -u(k), ..., -u(1), u(1), ..., u(k) of the k values u that remain.
void symmetric_set(std::vector<double>& work, int& count, FArray<double, 1>& out) {
  const int n = static_cast<int>(work.size());
  std::vector<int> order(work.size());
  std::iota(order.begin(), order.end(), 1);
  qsort2a(n, work.data(), order.data());
  std::vector<double> scratch(work.size());
  int k = 0;
  remove_dup(n, scratch.data(), k, work.data());
  out.allocate(Dim(2 * k));
  for (int j = 1; j <= k; ++j) {
    out(j) = -work[static_cast<std::size_t>(k - j)];
    out(k + j) = work[static_cast<std::size_t>(j - 1)];
  }
  count = 2 * k;
}

}  // namespace

void check_user_cosines(int n, const double* mu) {
  if (n < 1)
    fatal_stop("ERROR: NUMBER OF USER VIEW COSINES N_MU_OUT =" + free_format(static_cast<long>(n)) +
               " IS BELOW 1");
  for (int i = 1; i <= n; ++i) {
    const double m = mu[i - 1];
    if (!(std::fabs(m) <= 1.0) || m == 0.0)
      fatal_stop("ERROR: USER VIEW COSINE MU_OUT(" + std::to_string(i) + ") =" + free_format(m) +
                 " IS NOT A NON-ZERO COSINE");
  }
}

void muoutshuffle(int n, const double* mu, int& na, FArray<double, 1>& muoutshfla, int& no,
                  FArray<double, 1>& muoutshflo) {
  check_user_cosines(n, mu);
  const std::size_t nu = static_cast<std::size_t>(n);
  const bool image = rtutility::ocean != 0 && rtutility::flato != 0 &&
                     rtutility::ocean_no_tran == 0 && rtutility::rad_map != 0;
  const double nwre = rtutility::nwre;
  // The refracted images exist only for a denser medium below the surface.
  if (image && !(nwre > 1.0)) fatal_stop("check nmre");

  // Atmosphere set.
  std::vector<double> work(image ? 2 * nu : nu, 1.0);
  for (std::size_t i = 0; i < nu; ++i) work[i] = std::fabs(mu[i]);
  if (image) {
    // For each down-going user direction in the water, the air direction
    // that refracts into it; entries without one stay at 1.
    for (std::size_t i = 0; i < nu; ++i) {
      if (mu[i] <= 0.0) {
        const double sn = std::sin(std::acos(-mu[i]));
        if (nwre * sn <= 1.0) work[nu + i] = std::cos(std::asin(nwre * sn));
      }
    }
  }
  symmetric_set(work, na, muoutshfla);

  // Water set.
  if (image) {
    const std::size_t nxa = static_cast<std::size_t>(na);
    std::vector<double> wo(2 * nxa, 1.0);
    for (std::size_t j = 0; j < nxa; ++j) wo[j] = muoutshfla(static_cast<long>(j + 1));
    // For each up-going air direction, the water direction that refracts
    // into it; entries of the down-going half stay at 1.
    for (std::size_t j = 0; j < nxa; ++j) {
      const double a = muoutshfla(static_cast<long>(j + 1));
      if (a >= 0.0) wo[nxa + j] = std::cos(std::asin(std::sin(std::acos(a)) / nwre));
    }
    for (double& v : wo) v = std::fabs(v);
    symmetric_set(wo, no, muoutshflo);
  } else {
    std::vector<double> wo(nu);
    for (std::size_t i = 0; i < nu; ++i) wo[i] = std::fabs(mu[i]);
    symmetric_set(wo, no, muoutshflo);
  }
}

}  // namespace vrt
