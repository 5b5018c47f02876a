#include "foundation/phase_matrix_truncation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"

namespace phase_matrix_truncation {

using vrt::Dim;
using vrt::fatal_stop;

namespace {
constexpr int max_angles = vrt::PhaseMatrixTable::max_angles;
constexpr int fullbetal_orders = 2000;
}  // namespace

void CoefficientStore::phmx_coeff_allo(int maxlord, int nslot, const int* nscatang) {
  if (nslot < 1) fatal_stop("NUMBER OF PHASE MATRIX SLOTS " + std::to_string(nslot) + " IS BELOW 1");
  if (maxlord < 0) fatal_stop("MAXLORD " + std::to_string(maxlord) + " IS NEGATIVE");
  int amax = 0;
  for (int s = 1; s <= nslot; ++s) {
    const int n = nscatang[s - 1];
    if (n < 0 || n > max_angles)
      fatal_stop("NSCATANG OF SLOT " + std::to_string(s) + " IS " + std::to_string(n) +
                 ", OUTSIDE 0.." + std::to_string(max_angles));
    if (n > amax) amax = n;
  }
  nummie = nslot;
  // Creation order fixes which array a second creation names first.
  ftrunc.allocate(Dim(nslot));
  betal.allocate(Dim(nslot), Dim(0, maxlord));
  alphal.allocate(Dim(nslot), Dim(0, maxlord));
  zetal.allocate(Dim(nslot), Dim(0, maxlord));
  deltal.allocate(Dim(nslot), Dim(0, maxlord));
  gammal.allocate(Dim(nslot), Dim(0, maxlord));
  epsilonl.allocate(Dim(nslot), Dim(0, maxlord));
  nummieang.allocate(Dim(nslot));
  theta_sng.allocate(Dim(nslot), Dim(amax));
  mu_sng.allocate(Dim(nslot), Dim(amax));
  pm_ao_sng.allocate(Dim(nslot), Dim(amax));
  numordfullbetal.allocate(Dim(nslot));
  fullbetal.allocate(Dim(nslot), Dim(0, fullbetal_orders));
  phf_residue.allocate(Dim(nslot), Dim(amax));
  maxlord_store = maxlord;
}

void CoefficientStore::phmx_coeff_deallo() {
  ftrunc.deallocate();
  betal.deallocate();
  alphal.deallocate();
  zetal.deallocate();
  deltal.deallocate();
  gammal.deallocate();
  epsilonl.deallocate();
  nummieang.deallocate();
  theta_sng.deallocate();
  mu_sng.deallocate();
  pm_ao_sng.deallocate();
  numordfullbetal.deallocate();
  fullbetal.deallocate();
  phf_residue.deallocate();
  maxlord_store = -1;
}

namespace {

// The stops of a slot's load, as the slot-by-slot and the row-block loads
// give them.
[[noreturn]] void angle_outside_range(int s, long i, double angle) {
  fatal_stop("PHASE MATRIX TABLE OF SLOT " + std::to_string(s) + ": SCATTERING ANGLE " +
             std::to_string(angle) + " AT ROW " + std::to_string(i) + " OUTSIDE 0..180");
}
[[noreturn]] void angles_not_ascending(int s, long i) {
  fatal_stop("PHASE MATRIX TABLE OF SLOT " + std::to_string(s) +
             ": SCATTERING ANGLES NOT STRICTLY ASCENDING AT ROW " + std::to_string(i));
}
[[noreturn]] void angles_of_same_cosine(int s, long i) {
  fatal_stop("PHASE MATRIX TABLE OF SLOT " + std::to_string(s) + ": SCATTERING ANGLES AT ROWS " +
             std::to_string(i - 1) + " AND " + std::to_string(i) + " HAVE THE SAME COSINE");
}

// Row i of slot s from the table's values: its angle and its six elements.
template <class Value>
void store_row(int s, long i, double angle, const Value& value, vrt::FArray<double, 2>& theta,
               vrt::FArray<vrt::ScatteringElements, 2>& pm) {
  theta(s, i) = angle;
  vrt::ScatteringElements& m = pm(s, i);
  m.p11 = value(i, 2);
  m.p22 = value(i, 3);
  m.p33 = value(i, 4);
  m.p44 = value(i, 5);
  m.p12 = value(i, 6);
  m.p34 = value(i, 7);
}

// load_phase_matrix_slot on any reader of the table's values.
template <class Value>
void load_slot(int s, int n, const Value& value, vrt::FArray<double, 2>& theta,
               vrt::FArray<double, 2>& mu, vrt::FArray<vrt::ScatteringElements, 2>& pm) {
  for (int i = 1; i <= n; ++i) {
    const double angle = value(i, 1);
    if (!std::isfinite(angle) || angle < 0.0 || angle > 180.0) angle_outside_range(s, i, angle);
    if (i > 1 && !(angle > value(i - 1, 1))) angles_not_ascending(s, i);
    store_row(s, i, angle, value, theta, pm);
  }
  const double deg = std::numbers::pi / 180.0;
  for (long i = 1; i <= theta.extent(2); ++i) mu(s, i) = std::cos(theta(s, i) * deg);
  for (int i = 2; i <= n; ++i)
    if (!(mu(s, i) < mu(s, i - 1))) angles_of_same_cosine(s, i);
}

// The first row of one slot whose angle stops the load, and whether for
// its range (not finite or outside 0..180: checked first) or for its order;
// the first row whose cosine is not below the previous one's.
struct RowFailure {
  long angle_row = std::numeric_limits<long>::max();
  bool range = false;
  long cosine_row = std::numeric_limits<long>::max();
};

// What load_slot does for every slot of the table, in blocks of rows as
// independent items: within a block row by row, every slot of a row side by
// side (the store's and the table's arrays hold the slots of a row next to
// one another). The values are load_slot's; the checks are its checks, and
// the run stops with the message load_slot would give first, slot by slot
// in increasing order: the first failing angle of a slot, or else its first
// pair of rows with the same cosine.
void load_rows(int nslot, const vrt::FArray<double, 3>& phmx, CoefficientStore& store) {
  const vrt::FArray<int, 1>& nummieang = store.nummieang;
  vrt::FArray<double, 2>& theta_sng = store.theta_sng;
  vrt::FArray<double, 2>& mu_sng = store.mu_sng;
  vrt::FArray<vrt::ScatteringElements, 2>& pm_ao_sng = store.pm_ao_sng;
  constexpr long block = 64;
  const long amax = theta_sng.extent(2);
  const long blocks = (amax + block - 1) / block;
  const double deg = std::numbers::pi / 180.0;
  std::vector<RowFailure> failure(static_cast<std::size_t>(blocks * nslot));
  // Per element a cosine and eight copies between as many columns.
  const double work = vrt::work_estimate::phase_matrix_rows(static_cast<double>(amax), nslot);
  vrt::for_each_item(blocks, true, work, [&](long b) {
    const long lo = b * block + 1;
    const long hi = std::min(amax, lo + block - 1);
    RowFailure* f = failure.data() + b * nslot;
    for (long i = lo; i <= hi; ++i)
      for (int s = 1; s <= nslot; ++s) {
        const int n = nummieang(s);
        RowFailure& fs = f[s - 1];
        if (i <= n) {
          const double angle = phmx(s, i, 1);
          if (fs.angle_row == std::numeric_limits<long>::max()) {
            if (!std::isfinite(angle) || angle < 0.0 || angle > 180.0) {
              fs.angle_row = i;
              fs.range = true;
            } else if (i > 1 && !(angle > phmx(s, i - 1, 1))) {
              fs.angle_row = i;
            }
          }
          store_row(s, i, angle, [&](long r, int c) { return phmx(s, r, c); }, theta_sng,
                    pm_ao_sng);
        }
        mu_sng(s, i) = std::cos(theta_sng(s, i) * deg);
        if (i >= 2 && i <= n && fs.cosine_row == std::numeric_limits<long>::max()) {
          // The previous row's cosine, as its own block forms it.
          const double previous = i > lo ? mu_sng(s, i - 1) : std::cos(phmx(s, i - 1, 1) * deg);
          if (!(mu_sng(s, i) < previous)) fs.cosine_row = i;
        }
      }
  });
  for (int s = 1; s <= nslot; ++s) {
    RowFailure first;
    for (long b = 0; b < blocks; ++b) {
      const RowFailure& f = failure[static_cast<std::size_t>(b * nslot + s - 1)];
      if (f.angle_row < first.angle_row) {
        first.angle_row = f.angle_row;
        first.range = f.range;
      }
      first.cosine_row = std::min(first.cosine_row, f.cosine_row);
    }
    if (first.angle_row != std::numeric_limits<long>::max()) {
      const long i = first.angle_row;
      if (first.range) angle_outside_range(s, i, phmx(s, i, 1));
      angles_not_ascending(s, i);
    }
    if (first.cosine_row != std::numeric_limits<long>::max())
      angles_of_same_cosine(s, first.cosine_row);
  }
}

}  // namespace

void load_phase_matrix_slot(int s, int n, const std::function<double(int, int)>& value,
                            vrt::FArray<double, 2>& theta, vrt::FArray<double, 2>& mu,
                            vrt::FArray<vrt::ScatteringElements, 2>& pm) {
  load_slot(s, n, value, theta, mu, pm);
}

void CoefficientStore::phmx_assign(int nslot, const int* nscatang,
                                   const vrt::FArray<double, 3>& phmx) {
  if (!ftrunc.allocated()) fatal_stop("PHMX_ASSIGN: THE EXPANSION-COEFFICIENT STORE DOES NOT EXIST");
  if (nslot != nummie)
    fatal_stop("PHMX_ASSIGN: THE PHASE MATRIX TABLE HAS " + std::to_string(nslot) +
               " SLOTS, THE STORE " + std::to_string(nummie));
  if (nummieang.extent(1) != nslot) {
    nummieang.deallocate();
    nummieang.allocate(Dim(nslot));
  }
  const long amax = theta_sng.extent(2);
  for (int s = 1; s <= nslot; ++s) {
    const int n = nscatang[s - 1];
    if (n < 0 || n > amax || n > phmx.extent(2))
      fatal_stop("PHMX_ASSIGN: NSCATANG OF SLOT " + std::to_string(s) + " IS " + std::to_string(n) +
                 ", OUTSIDE 0.." + std::to_string(amax));
    nummieang(s) = n;
  }
  load_rows(nummie, phmx, *this);
}

void fullbetal_mono(int n, const double* mu, const double* pf, int& numord, int lmax, double* chi) {
  if (n < 2) fatal_stop("FULLBETAL_MONO: " + std::to_string(n) + " POINTS, AT LEAST 2 NEEDED");
  if (lmax < 2) fatal_stop("FULLBETAL_MONO: LMAX " + std::to_string(lmax) + " IS BELOW 2");
  for (int l = 0; l <= lmax; ++l) chi[l] = 0.0;

  // Trapezoid weights of the cosine grid.
  std::vector<double> w(static_cast<std::size_t>(n));
  w[0] = std::fabs(mu[0] - mu[1]) / 2.0;
  for (int i = 1; i < n - 1; ++i) w[i] = std::fabs(mu[i + 1] - mu[i - 1]) / 2.0;
  w[n - 1] = std::fabs(mu[n - 1] - mu[n - 2]) / 2.0;

  auto moment = [&](const std::vector<double>& p) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += p[i] * pf[i] * w[i];
    return 0.5 * sum;
  };

  std::vector<double> pm2(static_cast<std::size_t>(n), 1.0);  // P_(l-2)
  std::vector<double> pm1(mu, mu + n);                         // P_(l-1)
  std::vector<double> pl(static_cast<std::size_t>(n));
  std::vector<double> a(mu, mu + n);  // (2l - 1) x, grown by repeated addition of 2x
  chi[0] = moment(pm2);
  chi[1] = moment(pm1);
  double lm1 = 0.0;  // l - 1
  double lc = 1.0;   // l
  numord = 2;
  if (lmax > 2) {
    for (int l = 2;; ++l) {
      lm1 += 1.0;
      lc += 1.0;
      for (int i = 0; i < n; ++i) {
        a[i] += 2.0 * mu[i];
        pl[i] = (a[i] * pm1[i] - lm1 * pm2[i]) / lc;
      }
      chi[l] = moment(pl);
      if (std::fabs(chi[l]) < 1e-6) {
        numord = l + 1;
        break;
      }
      if (l == lmax - 1) {
        numord = lmax;
        break;
      }
      pm2.swap(pm1);
      pm1.swap(pl);
    }
  }
  const double c0 = chi[0];
  if (c0 == 0.0 || !std::isfinite(c0))
    fatal_stop("FULLBETAL_MONO: THE PHASE FUNCTION INTEGRATES TO " + std::to_string(c0));
  for (int l = 0; l <= numord; ++l) chi[l] = chi[l] / c0;
}

}  // namespace phase_matrix_truncation
