// The order-of-scattering loops of a solver call: the first order for every
// Fourier order, then orders 2 to ncol with the Fourier orders inside, the
// sums over the orders (fields and detector sums), the boundary fluxes of
// each order, and the geometric-series tail that estimates the orders not
// computed.
//
// All fields live in rtutility; the driver creates nothing. It completes
// each order's field with the boundary coupling, forms the next order's
// source function from it, adds it into the sums and clears it, so that the
// next order's integration starts from a zero slice. The last order forms
// no source function and keeps its field: nothing reads them.
//
// Within an order the Fourier orders are independent but for one link: the
// rates of the exponential-linear source model are fitted at m = 0 and read
// at every m > 0 (source_integration.hpp). So each order first integrates
// its m = 0 field (for the first order, the inelastic first order of the
// water, the only one integrated there), and then runs the steps of every
// Fourier order, the remainder of m = 0 included, as independent items on
// the threads of the process: each m reads and writes only its own slices
// of the fields, sources and sums, m = 0 alone also the detector sums and
// the boundary fluxes. The results are the same to the last bit for any
// number of threads. The boundary coupling of every Fourier order of order
// n receives the boundary fluxes of order n - 1 (only m = 0 uses them: the
// Lambertian and whitecap terms are isotropic).
#pragma once

#include <vector>

#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "solver/vevoz.hpp"

namespace vrt {

// The steps the driver calls, so that the loops can also be run on a state
// prepared by hand. The solver's own (solver_order_steps()) are the first
// order and the inelastic source of the water (first_order.hpp), the
// integration of the source functions and the source functions themselves
// (source_integration.hpp) and the boundary coupling at the sea surface and
// the bottom (boundary_coupling.hpp).
struct OrderSteps {
  void (*first_order)(int m, double mu0);
  void (*inelastic_source)(int m, const phase_matrix_truncation::CoefficientStore& store);
  void (*integrate_atmosphere)(int m);
  void (*integrate_ocean)(int m);
  void (*coupling)(int m, const BoundaryFluxes& fluxes);
  void (*source_atmosphere)(int m);
  void (*source_ocean)(int m);
  // Whether the steps of different Fourier orders may run at the same time
  // (each touching only its own m); otherwise the Fourier orders of an
  // order run one after the other in increasing m, on the calling thread.
  bool concurrent_fourier_orders = false;
  // The next order's coefficient sets of the m > 0 steps formed ahead
  // (order_coefficients.hpp): form_next_order by the first Fourier order once
  // it has formed the next order's source, start_next_order at the start of
  // each order after the first, whose integrations then read them. None
  // given: each m = 0 integration forms its order's, before the other
  // Fourier orders start. From the second order on the m = 0 integration
  // then runs with the rest of its Fourier order, at the same time as the
  // others.
  void (*form_next_order)(bool ocean) = nullptr;
  void (*start_next_order)(bool ocean) = nullptr;
};

OrderSteps solver_order_steps();

struct TailFluxes;

// Runs every order of scattering of the call on the state that the scene and
// grid set-up left. On entry fluxes holds the direct-beam values of the three
// boundary fluxes; they are recomputed from every order's field at m = 0, so
// on return they hold those of the last order (the totals over the orders
// are formed afterwards by irrad_update). Returns the saved direct-beam
// fluxes, the values fluxes had on entry. When tail is given it receives
// what the last order and the tail gave the detector irradiances.
// The inelastic source of the water reads the truncated fractions of the
// store.
BoundaryFluxes order_driver(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                            BoundaryFluxes& fluxes, const OrderSteps& steps,
                            TailFluxes* tail = nullptr);
BoundaryFluxes order_driver(const phase_matrix_truncation::CoefficientStore& store, double mu0,
                            BoundaryFluxes& fluxes, TailFluxes* tail = nullptr);

// The three boundary fluxes over pi from the Fourier-order-0 field of the
// current order (lspmna, lspmno): the Lambertian bottom radiance (albedo
// times the downward flux at the ground, or at the sea floor under water),
// and with whitecaps the downward flux just above and the upward flux just
// below the sea surface. Fluxes that do not apply to the scene are zero.
BoundaryFluxes order_boundary_fluxes();

// ---------------------------------------------------------------------------
// The geometric-series tail
//
// Past the orders computed, the orders of scattering of a Stokes component
// fall off nearly geometrically once the light has forgotten its first
// scatterings: the ratio of successive orders tends to a constant q, at most
// the largest single-scattering albedo of the column. With prev and last the
// two last computed orders and D = prev - last, the remainder of a geometric
// series of ratio last/prev is last^2/D, so X' = S + last^2/D estimates the
// sum of all orders from the plain sum S.
//
// The estimate is sound only where the series is geometric already. In an
// optically thick, highly scattering medium the ratio of an element is still
// moving at the last orders (climbing while the light spreads through the
// column, or falling toward its limit from above where the light that went
// deep comes back up), and a ratio close to 1 turns a small last order into
// a large invented remainder. So a component is extrapolated only where
//   - its last order differs from the one before (D_I > 1e-12 for I,
//     |D| > 1e-12 for Q, U and V),
//   - the ratio of its last two orders q = last/prev lies in [0, qmax], qmax
//     the largest single-scattering albedo of the column (or the albedo of
//     a Lambertian bottom, if larger), and below 1, and
//   - that ratio has settled: the ratio one order earlier, q0 =
//     prev/before_prev, differs from q by at most a small part of 1 - q, so
//     that the remainder q/(1 - q) computed from either ratio agrees.
// Elsewhere the component keeps its plain sum. The components of one element
// are judged separately because U and V vanish identically at Fourier order 0
// and in scenes without circular polarisation. The extrapolated vector
// replaces the sum only when it stays physical, I' > sqrt(Q'^2 + U'^2 + V'^2)
// (strictly); otherwise the plain sum stays.
// ---------------------------------------------------------------------------

// How far the ratio of successive orders may still move between the two last
// pairs of orders, as a part of 1 - q: |q - q0| <= tail_settled_tolerance (1 - q).
inline constexpr double tail_settled_tolerance = 0.2;

// The last three orders of one element of a sum: before_prev (ncol - 2), prev
// (ncol - 1) and last (ncol).
struct KeptOrders {
  Array4 before_prev, prev, last;
};

struct TailGates {
  bool i, q, u, v;
};

// Which components of an element may be extrapolated, with qmax the largest
// ratio of successive orders the column allows (order_ratio_bound()).
TailGates geometric_tail_gates(const KeptOrders& k, double qmax);

// The tail applied to one element: the sum S with its last three orders.
Array4 geometric_tail(const Array4& sum, const KeptOrders& k, double qmax);

// ---------------------------------------------------------------------------
// What the orders not computed may still change
//
// The tail is an estimate; what a result may still move by if the orders
// were raised is the error of that estimate: where the tail extrapolated,
// how far the true remainder of the orders may lie from the one it added;
// where it did not, the whole remainder. Both follow from how the ratio of
// successive orders moves over the last four orders o3, o2, o1, o0 (ncol -
// 3 .. ncol) of an intensity. Past the first few orders the orders are a
// sum of geometric series whose slower decays take over one after the
// other, so the ratio of successive orders settles toward the ratio of the
// slowest series at a geometric pace of its own: with the ratios r1 = o2/o3,
// r2 = o1/o2, r3 = o0/o1 and that pace p = (r3 - r2) / (r2 - r1) in (0, 1),
// the ratio tends to r = r3 + (r3 - r2) p / (1 - p), bounded by the largest
// ratio the column allows (order_ratio_bound()), and the orders after the
// last are o0 times the products of the ratios r + (r3 - r) p^j, j = 1,
// 2, ... Where the ratio swings (p < 0: the passages of the light alternate
// between two paths, as between a thin layer and a bright ground) the
// orders after the last repeat the last two ratios. Where it moves as fast
// as before or faster (p >= 1) the remainder lies somewhere between the
// geometric remainders o0 q / (1 - q) of the smallest and the largest of the
// three ratios, and the estimate is the farther of the two from what the
// tail added. A remainder that the ratios do not bound below 1 (orders
// that still grow in a column that scatters without loss) is taken with
// the ratio remaining_ratio_cap: a thousand times the last order, which
// no converged result carries. An intensity whose last order is not
// positive, or whose orders before it are not, gives no ratio: its
// estimate is the size of its last order.
// ---------------------------------------------------------------------------

// The largest ratio of successive orders an estimate takes where the orders
// do not bound it below 1.
inline constexpr double remaining_ratio_cap = 1.0 - 1e-3;

// How far the intensity of one element may still move if the orders were
// raised, from its last four orders (o3 = order ncol - 3 .. o0 = order ncol;
// an order that was not computed is 0) and what the tail added to it, with
// qmax the column's bound on the ratio of successive orders. Not negative.
double remaining_orders(double o3, double o2, double o1, double o0, double added, double qmax);

// What the last order and the tail gave the hemispheric irradiances of every
// detector level, each as 2 sum w |mu| I over the hemisphere (the flux over
// pi, as the sums hold it): the atmosphere's detectors first, then the
// water's.
struct LevelFluxes {
  double down = 0.0, up = 0.0;
};
struct TailFluxes {
  bool kept = false;  // false: the call kept no orders (ncol <= 2), nothing below is set
  std::vector<LevelFluxes> last_order;  // (ndtaua + ndtauo)
  std::vector<LevelFluxes> tail;        // what the tail added
  // What the orders not computed may still change in each irradiance (2 sum
  // w |mu| times remaining_orders of each stream), and, as a part of the
  // intensity with its tail, the largest such change of a stream's
  // Fourier-order-0 intensity among the streams of the hemisphere whose
  // intensity is above 1 % of the largest at the level (the azimuthal
  // means of the radiances there).
  std::vector<LevelFluxes> remaining;
  std::vector<LevelFluxes> remaining_radiance;
};

// The largest ratio of successive orders that the column allows: the
// largest single-scattering albedo of its layers (atmosphere and water, as
// the orders see them, delta-M scaled), and the albedo of a Lambertian
// bottom or of the whitecaps, whose reflections also pass from one order to
// the next. Light crosses the sea surface within an order, so the orders of
// either medium fall off at the pace of the whole column.
double order_ratio_bound();

// The tail of the sums of the call: the field sums lspa and, with water,
// lspo take it element by element as the last order is added to them (from
// the two kept orders lspanm2, lspanm1 (lsponm2, lsponm1) and the last order
// in the field itself); this applies it to the detector sums lspairad and,
// with water, lspoirad, each with its three kept orders, judged against
// order_ratio_bound(). Runs only when rtutility::geosr is on, after the last
// order, and returns what the last order and the tail gave the detector
// irradiances and what the orders not computed may still change there (from
// the fourth kept order as well).
TailFluxes geometric_series_tail();

}  // namespace vrt
