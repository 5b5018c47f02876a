#include "single_scattering/exact_phase_matrix.hpp"

#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

// The distinct elements of a tabulated phase matrix, (row, column): P11,
// P22, P33, P44, P12, P34.
constexpr int kDistinct = 6;
constexpr int kElements[kDistinct][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 2}, {3, 4}};

// Largest number of table points the interpolant at one cosine depends on:
// the two ends of its interval and three neighbours on either side (the
// derivative estimate at a point uses the three points beyond it).
constexpr int kMaxWindow = 8;

}  // namespace

PhaseSlotTable slot_table(const pmt::CoefficientStore& store) {
  return PhaseSlotTable{&store.nummieang, &store.mu_sng, &store.pm_ao_sng};
}

namespace detail {

// The table points of slot `slot` that the order-2 interpolant at x reads,
// in ascending order of the cosine, with the ordinates of the requested
// elements.
//
// uvip3p on five or more points finds the interval of x (none below the
// first or above the last point), and its value there depends on the end
// slopes of the first or last four points (outside the table) or on the
// derivative estimates at the two ends of the interval, each from the three
// points on either side within the table. The window [k-3, k+4] around the
// interval (k, k+1), clipped to the table, or the first or last five points,
// therefore gives uvip3p the same arithmetic as the whole table, and at least
// five points so that it takes the same branch. Up to four points are used
// whole. Ascending copies are what uvip3p itself makes of a descending table.
void interpolate_slot(const PhaseSlotTable& table, int slot, double x, int nelem,
                      const int (*elements)[2], double* values) {
  const FArray<double, 2>& mu_sng = *table.mu_sng;
  const FArray<ScatteringElements, 2>& pm_ao_sng = *table.pm_ao_sng;
  const int n = (*table.nummieang)(slot);
  if (n < 2) {
    // uvip3p reports the table and stops the run.
    double dummy = 0.0;
    uvip3p(2, n, &dummy, &dummy, 1, &x, &dummy);
  }
  const bool descending = mu_sng(slot, 1) > mu_sng(slot, 2);
  // Table index of ascending position j (1-based).
  auto table_index = [&](int j) { return descending ? n + 1 - j : j; };
  auto asc = [&](int j) { return mu_sng(slot, table_index(j)); };

  int first = 1;
  int last = n;
  if (n >= 5) {
    // Interval of x by uvip3p's own rule: 0 at or below the first point, n at
    // or above the last (and for a NaN), else k with asc(k) <= x < asc(k+1).
    int k;
    if (x <= asc(1)) {
      k = 0;
    } else if (x < asc(n)) {
      int lo = 1, hi = n;
      while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x >= asc(mid))
          lo = mid;
        else
          hi = mid;
      }
      k = lo;
    } else {
      k = n;
    }
    if (k == 0) {
      last = 5;
    } else if (k == n) {
      first = n - 4;
    } else {
      first = k - 3 < 1 ? 1 : k - 3;
      last = k + 4 > n ? n : k + 4;
    }
  }
  const int count = last - first + 1;

  double wx[kMaxWindow];
  double wy[kMaxWindow];
  for (int t = 0; t < count; ++t) wx[t] = asc(first + t);
  for (int e = 0; e < nelem; ++e) {
    const int r = elements[e][0];
    const int c = elements[e][1];
    for (int t = 0; t < count; ++t) wy[t] = pm_ao_sng(slot, table_index(first + t))(r, c);
    double v = 0.0;
    uvip3p(2, count, wx, wy, 1, &x, &v);
    values[e] = v;
  }
}

}  // namespace detail

PreparedSlot::PreparedSlot(const PhaseSlotTable& table, int slot, int nelem,
                           const int (*elements)[2]) {
  const FArray<double, 2>& mu_sng = *table.mu_sng;
  const FArray<ScatteringElements, 2>& pm_ao_sng = *table.pm_ao_sng;
  const int n = (*table.nummieang)(slot);
  const bool descending = n >= 2 && mu_sng(slot, 1) > mu_sng(slot, 2);
  auto table_index = [&](int j) { return descending ? n + 1 - j : j; };
  std::vector<double> x(static_cast<std::size_t>(n > 0 ? n : 0)), y(x.size());
  for (int j = 1; j <= n; ++j) x[static_cast<std::size_t>(j - 1)] = mu_sng(slot, table_index(j));
  for (int e = 0; e < nelem; ++e) {
    for (int j = 1; j <= n; ++j)
      y[static_cast<std::size_t>(j - 1)] = pm_ao_sng(slot, table_index(j))(elements[e][0], elements[e][1]);
    elements_.emplace_back(2, n, x.data(), y.data());
  }
}

int PreparedSlot::interval(double x) const {
  return elements_.empty() ? -1 : elements_.front().interval(x);
}

void PreparedSlot::values_in(int k, double x, double* v) const {
  for (std::size_t e = 0; e < elements_.size(); ++e) v[e] = elements_[e].value_in(k, x);
}

bool PreparedSlot::same_angles(const PreparedSlot& other) const {
  if (elements_.empty() || other.elements_.empty()) return elements_.empty() && other.elements_.empty();
  return elements_.front().abscissae() == other.elements_.front().abscissae();
}

void phase_matrix_calc(double mu_in, double phi_in, double mu_out, double phi_out, int slot,
                       const PhaseSlotTable& table, Matrix44& p) {
  const double sin_in = std::sqrt(1.0 - mu_in * mu_in);
  const double sin_out = std::sqrt(1.0 - mu_out * mu_out);
  const double x = sin_in * sin_out * std::cos(phi_out - phi_in) + mu_in * mu_out;

  double v[kDistinct];
  detail::interpolate_slot(table, slot, x, kDistinct, kElements, v);
  Matrix44 f;
  f(1, 1) = v[0];
  f(2, 2) = v[1];
  f(3, 3) = v[2];
  f(4, 4) = v[3];
  f(1, 2) = v[4];
  f(2, 1) = v[4];
  f(3, 4) = v[5];
  f(4, 3) = -v[5];

  // rmatrix normalises the azimuths in place: it gets copies.
  double phi1 = phi_in;
  double phi2 = phi_out;
  Matrix44 r1, r2;
  rmatrix(sin_in * std::cos(phi_in), sin_in * std::sin(phi_in), mu_in, phi1,
          sin_out * std::cos(phi_out), sin_out * std::sin(phi_out), mu_out, phi2, r1, r2);
  p = (r2 * f) * r1;
}

void radintpl2(int np, int nd, const double* xd, const double* yd, int ni, const double* xi,
               double* yi) {
  const long nin = ni > 0 ? ni : 0;
  for (long i = 0; i < 4 * nin; ++i) yi[i] = 0.0;
  // Each component is a contiguous column of both arrays.
  for (int k = 0; k < 4; ++k)
    uvip3p(np, nd, xd, yd + static_cast<long>(k) * nd, ni, xi, yi + static_cast<long>(k) * nin);
}

void rad_fourier_inverse(int n, int maxm, int nphi, const double* phi, const Array4* c,
                         Array4* out) {
  if (n <= 0 || nphi <= 0) return;
  // No Fourier order (maxm < 0): the series is empty and the field zero.
  if (maxm < 0) {
    for (long e = 0; e < static_cast<long>(nphi) * n; ++e) out[e] = Array4{};
    return;
  }
  for (int k = 0; k < nphi; ++k) {
    Array4* o = out + static_cast<long>(k) * n;
    for (int i = 0; i < n; ++i) {
      o[i](1) = c[i](1);
      o[i](2) = c[i](2);
      o[i](3) = 0.0;
      o[i](4) = 0.0;
    }
    for (int m = 1; m <= maxm; ++m) {
      const double angle = static_cast<double>(m) * phi[k];
      const double cm = 2.0 * std::cos(angle);
      const double sm = 2.0 * std::sin(angle);
      const Array4* cc = c + static_cast<long>(m) * n;
      for (int i = 0; i < n; ++i) {
        o[i](1) += cm * cc[i](1);
        o[i](2) += cm * cc[i](2);
        o[i](3) += sm * cc[i](3);
        o[i](4) += sm * cc[i](4);
      }
    }
  }
}

}  // namespace vrt
