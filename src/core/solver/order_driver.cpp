#include "solver/order_driver.hpp"

#include <cmath>

#include "foundation/parallel_items.hpp"
#include "solver/boundary_coupling.hpp"
#include "solver/first_order.hpp"
#include "state/rtutility.hpp"
#include "solver/source_integration.hpp"

namespace vrt {

namespace {

using namespace rtutility;

int last_atmosphere_level() { return alyr(nalyr).last_level; }
int first_ocean_level() { return olyr(1).first_level; }

// Hemispheric sum over pi of the intensities of one medium's field at one
// level at Fourier order 0: 2 sum w |mu| L_I over the streams lo..hi.
double flux_sum(const FArray<double, 1>& wt, const FArray<double, 1>& xj,
                const FArray<Array4, 3>& field, int lo, int hi, int level) {
  double sum = 0.0;
  for (int i = lo; i <= hi; ++i) sum += wt(i) * std::fabs(xj(i)) * field(i, level, 0).I();
  return sum;
}

// Which kept-order array, if any, receives order n: 1 for the order before
// the last (ncol - 1), 2 for the last (ncol), 0 for none.
int kept_slot(int n) {
  if (geosr == 0) return 0;
  if (n == ncol - 1) return 1;
  if (n == ncol) return 2;
  return 0;
}

// Adds the slice (levels lo..hi at Fourier order m) of a medium's field of
// the current order into its sum and, when the order is kept for the tail,
// into its kept-order array, clearing the field as it goes: the next order's
// integration starts from a zero slice. One pass in storage order.
void add_and_clear(FArray<Array4, 3>& field, FArray<Array4, 3>& sum, FArray<Array4, 3>* kept,
                   int streams, int lo, int hi, int m) {
  const Array4 zero{};
  for (int l = lo; l <= hi; ++l)
    for (int i = 1; i <= streams; ++i) {
      Array4& v = field(i, l, m);
      sum(i, l, m) += v;
      if (kept != nullptr) (*kept)(i, l, m) += v;
      v = zero;
    }
}

// Adds the m slice of the current order into the sums and, when the order is
// kept for the tail, into its kept-order arrays; then clears the slice.
void add_order(int n, int m) {
  const bool water = has_water();
  const int la = last_atmosphere_level();
  const int keep = kept_slot(n);

  if (m == 0) {
    for (int i = 1; i <= nquada; ++i)
      for (int d = 1; d <= ndtaua; ++d) {
        const Array4& v = lspmna(i, indxdeta(d), 0);
        lspairad(i, d) += v;
        if (keep == 1) lspairadnm1(i, d) += v;
        if (keep == 2) lspairadn(i, d) += v;
      }
  }
  if (water && m == 0) {
    for (int i = 1; i <= nquado; ++i)
      for (int d = 1; d <= ndtauo; ++d) {
        const Array4& v = lspmno(i, indxdeto(d), 0);
        lspoirad(i, d) += v;
        if (keep == 1) lspoiradnm1(i, d) += v;
        if (keep == 2) lspoiradn(i, d) += v;
      }
  }
  add_and_clear(lspmna, lspa, keep == 1 ? &lspanm1 : keep == 2 ? &lspan : nullptr, nquada, 1, la,
                m);
  if (water)
    add_and_clear(lspmno, lspo, keep == 1 ? &lsponm1 : keep == 2 ? &lspon : nullptr, nquado,
                  first_ocean_level(), nttau, m);
}

// With an inelastic source in the water, its first order is integrated on
// its own (m <= 2) and kept apart, before the elastic first order.
void inelastic_first_order(int m, const OrderSteps& steps) {
  if (m > 2 || !has_water() || (raman_source_flag == 0 && fluorescence_source_flag == 0)) return;
  const int fo = first_ocean_level();
  const Array4 zero{};
  for (int i = 1; i <= nquado; ++i)
    for (int l = fo; l <= nttau; ++l) lspmno(i, l, m) = zero;
  steps.inelastic_source(m);
  steps.integrate_ocean(m);
  for (int i = 1; i <= nquado; ++i)
    for (int l = fo; l <= nttau; ++l) {
      lspmno_inelastic_sng(i, l, m) = lspmno(i, l, m);
      lspmno(i, l, m) = zero;
    }
}

// The integration of the field of order n at Fourier order m: the source
// function of order n - 1 through both media, or in the first order the
// inelastic first order of the water. At m = 0 it fits the rates that every
// m > 0 reads.
void integration_step(int n, int m, const OrderSteps& steps) {
  if (n == 1) {
    inelastic_first_order(m, steps);
    return;
  }
  steps.integrate_atmosphere(m);
  if (has_water()) steps.integrate_ocean(m);
}

// The steps that follow the integration of order n at Fourier order m: the
// elastic first order (n = 1), the coupling with the boundary fluxes of
// order n - 1 (incoming), the boundary fluxes of order n (m = 0, into
// outgoing), the next order's source function, the sums and the clearing.
void fourier_order_steps(int n, int m, double mu0, const BoundaryFluxes& incoming,
                         BoundaryFluxes& outgoing, const OrderSteps& steps) {
  if (n == 1) steps.first_order(m, mu0);
  steps.coupling(m, incoming);
  if (m == 0) outgoing = order_boundary_fluxes();
  if (has_water()) steps.source_ocean(m);
  steps.source_atmosphere(m);
  add_order(n, m);
}

// Order n at every Fourier order: the integration at m = 0 first, whose
// rates the other Fourier orders read, then the rest of every Fourier order
// as independent items. fluxes holds those of order n - 1 on entry and
// those of order n on return.
void order_step(int n, double mu0, BoundaryFluxes& fluxes, const OrderSteps& steps) {
  const int mmax = maxmord;
  if (mmax < 0) return;
  integration_step(n, 0, steps);
  const BoundaryFluxes incoming = fluxes;
  for_each_item(mmax + 1, steps.concurrent_fourier_orders, [&](long item) {
    const int m = static_cast<int>(item);
    if (m > 0) integration_step(n, m, steps);
    fourier_order_steps(n, m, mu0, incoming, fluxes, steps);
  });
}

void coupling(int m, const BoundaryFluxes& f) { boundary_coupling(m, f.fb, f.fd, f.fu); }

}  // namespace

OrderSteps solver_order_steps() {
  return OrderSteps{single_scattering,           sourcef_ocean_inelastic, sourcefunc_integration_atmos,
                    sourcefunc_integration_ocean, coupling,                sourcef_atmos,
                    sourcef_ocean,                true};
}

BoundaryFluxes order_boundary_fluxes() {
  BoundaryFluxes f{};
  const bool water = has_water();
  if (ocean == 0 && lamb != 0) {
    f.fb.I() = 2.0 * glbdo * flux_sum(wta, xja, lspmna, 1, nqdad2, last_atmosphere_level());
  }
  if (water && lamb != 0) {
    f.fb.I() = 2.0 * glbdo * flux_sum(wto, xjo, lspmno, 1, nqdod2, nttau);
  }
  if (water && wcflg != 0) {
    f.fd.I() = 2.0 * flux_sum(wta, xja, lspmna, 1, nqdad2, last_atmosphere_level());
    f.fu.I() = 2.0 * flux_sum(wto, xjo, lspmno, nqdod2 + 1, nquado, first_ocean_level());
  }
  return f;
}

BoundaryFluxes order_driver(double mu0, BoundaryFluxes& fluxes, const OrderSteps& steps) {
  const BoundaryFluxes saved = fluxes;
  const int norders = ncol;
  if (norders <= 0) return saved;

  for (int n = 1; n <= norders; ++n) order_step(n, mu0, fluxes, steps);

  geometric_series_tail();
  return saved;
}

BoundaryFluxes order_driver(double mu0, BoundaryFluxes& fluxes) {
  return order_driver(mu0, fluxes, solver_order_steps());
}

// ---------------------------------------------------------------------------
// Geometric-series tail

TailGates geometric_tail_gates(const Array4& prev, const Array4& last) {
  const Array4 d = prev - last;
  return TailGates{d.I() > 1e-12, std::fabs(d.Q()) > 1e-12, std::fabs(d.U()) > 1e-12,
                   std::fabs(d.V()) > 1e-12};
}

Array4 geometric_tail(const Array4& sum, const Array4& prev, const Array4& last) {
  const Array4 d = prev - last;
  const TailGates g = geometric_tail_gates(prev, last);
  const bool pass[4] = {g.i, g.q, g.u, g.v};
  Array4 x = sum;
  for (int k = 0; k < 4; ++k)
    if (pass[k]) x.s[k] = sum.s[k] + last.s[k] * last.s[k] / d.s[k];
  const double pol = std::sqrt(x.Q() * x.Q() + x.U() * x.U() + x.V() * x.V());
  return x.I() > pol ? x : sum;
}

void geometric_series_tail() {
  if (geosr == 0) return;
  const int la = last_atmosphere_level();
  for (int m = 0; m <= maxmord; ++m)
    for (int l = 1; l <= la; ++l)
      for (int i = 1; i <= nquada; ++i)
        lspa(i, l, m) = geometric_tail(lspa(i, l, m), lspanm1(i, l, m), lspan(i, l, m));
  for (int d = 1; d <= ndtaua; ++d)
    for (int i = 1; i <= nquada; ++i)
      lspairad(i, d) = geometric_tail(lspairad(i, d), lspairadnm1(i, d), lspairadn(i, d));
  if (!has_water()) return;
  const int fo = first_ocean_level();
  for (int m = 0; m <= maxmord; ++m)
    for (int l = fo; l <= nttau; ++l)
      for (int i = 1; i <= nquado; ++i)
        lspo(i, l, m) = geometric_tail(lspo(i, l, m), lsponm1(i, l, m), lspon(i, l, m));
  for (int d = 1; d <= ndtauo; ++d)
    for (int i = 1; i <= nquado; ++i)
      lspoirad(i, d) = geometric_tail(lspoirad(i, d), lspoiradnm1(i, d), lspoiradn(i, d));
}

}  // namespace vrt
