// The phase function of the forward peak removed by the truncation.
#include <new>
#include <stdexcept>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "foundation/fatal.hpp"
#include "foundation/gsf.hpp"
#include "foundation/parallel_items.hpp"
#include "foundation/work_estimates.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

double phase_function_residue(const pmt::CoefficientStore& store, int slot, double mu) {
  const double f = store.ftrunc(slot);
  if (f < 1e-6) return 0.0;

  const int lmax = rtutility::maxlord;
  // Per thread, kept between calls: the slots may be evaluated at once.
  thread_local std::vector<double> d00, d20, half_sum, half_diff;
  try {
    const std::size_t len = static_cast<std::size_t>(lmax) + 1;
    d00.resize(len);
    d20.resize(len);
    half_sum.resize(len);
    half_diff.resize(len);
  } catch (const std::bad_alloc&) {
    fatal_stop("Allocation would exceed memory limit");
  } catch (const std::length_error&) {
    fatal_stop("Allocation would exceed memory limit");
  }
  getdmllocal(mu, lmax, d00.data(), d20.data(), half_sum.data(), half_diff.data());
  // The truncated phase function: its Legendre series, orders upward.
  double s = 0.0;
  for (int l = 0; l <= lmax; ++l) s += store.betal(slot, l) * d00[static_cast<std::size_t>(l)];

  // The untruncated phase function from the table.
  constexpr int p11[1][2] = {{1, 1}};
  double p = 0.0;
  detail::interpolate_slot(slot_table(store), slot, mu, 1, p11, &p);
  return (p - (1.0 - f) * s) / f;
}

namespace {

void fill_slot(pmt::CoefficientStore& store, int s) {
  const int n = store.nummieang(s);
  for (int k = 1; k <= n; ++k)
    store.phf_residue(s, k) = phase_function_residue(store, s, store.mu_sng(s, k));
}

}  // namespace

void dble_scat_init(pmt::CoefficientStore& store) {
  if (!store.phf_residue.allocated())
    store.phf_residue.allocate(Dim(store.nummie), Dim(store.mu_sng.extent(2)));
  // A slot of one angle whose peak needs the table stops the run with the
  // interpolation's report: the first such slot, after the slots before it,
  // on this thread, so that the report is given once.
  int last = store.nummie;
  for (int s = 1; s <= store.nummie; ++s)
    if (store.nummieang(s) == 1 && !(store.ftrunc(s) < 1e-6)) {
      last = s - 1;
      break;
    }
  // The slots as items (each writes its own row of the table): per angle
  // the basis functions of every order (some tens of multiply-adds an
  // order) and the interpolation of the table; a slot without a removed
  // peak (molecules, a truncation that kept the whole series) only stores
  // its zeros.
  double work = 0.0;
  for (int s = 1; s <= last; ++s)
    work += store.nummieang(s) *
            work_estimate::peak_residue_angle(!(store.ftrunc(s) < 1e-6), rtutility::maxlord);
  for_each_item(last, true, work,
                [&store](long item) { fill_slot(store, static_cast<int>(item) + 1); });
  if (last < store.nummie) fill_slot(store, last + 1);
}

}  // namespace vrt
