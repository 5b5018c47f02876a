// The exact (untruncated) phase matrix of a phase-matrix slot between two
// directions, the interpolation of Stokes columns from one cosine grid to
// another, the azimuthal Fourier synthesis of Stokes vectors, the phase
// function of the removed forward peak, and the sign rule with which exact
// single-scattering sources enter the solver's Stokes fields.
//
// Directions are directions of photon travel given by their cosine mu
// (negative going down) and azimuth phi in radians. The Stokes parameters of a
// direction n = (sin t cos phi, sin t sin phi, mu) are referred to its
// meridian plane: l = (mu cos phi, mu sin phi, -sin t) lies in that plane,
// r = l x n = (sin phi, -cos phi, 0) is normal to it, Q = |E_l|^2 - |E_r|^2,
// U = 2 Re(E_l conj(E_r)). A vertical direction takes the meridian plane of
// its own azimuth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"

namespace vrt {

// The tabulated phase matrices of a set of slots, as phase_matrix_calc reads
// them: per slot the number of angles, their cosines and the matrices, with
// the layout of the expansion-coefficient store (slot first). The arrays are
// referred to, not copied; they must outlive the view.
struct PhaseSlotTable {
  const FArray<int, 1>* nummieang = nullptr;       // (1:P)
  const FArray<double, 2>* mu_sng = nullptr;       // (1:P, 1:A)
  const FArray<ScatteringElements, 2>* pm_ao_sng = nullptr;  // (1:P, 1:A)
};

// The slot tables of an expansion-coefficient store.
PhaseSlotTable slot_table(const phase_matrix_truncation::CoefficientStore& store);

// The exact phase matrix P of slot `slot` for light travelling in the
// direction (mu_in, phi_in) and scattered into (mu_out, phi_out), between the
// meridian frames of the two directions.
//
// The slot's tabulated matrices (pm_ao_sng over the cosines mu_sng of the
// table) are interpolated at the cosine of the scattering angle
// x = sqrt(1 - mu_in^2) sqrt(1 - mu_out^2) cos(phi_out - phi_in) + mu_in mu_out
// (not clamped: a value pushed just past +-1 by rounding is extrapolated
// linearly) by uvip3p of order 2 over the whole table; only the six distinct
// elements P11, P22, P33, P44, P12, P34 are interpolated, (2,1) repeats P12,
// (4,3) is minus P34 and the other elements are zero. The scattering-plane
// matrix F(x) is then rotated into the meridian frames, P = R2 F R1, with the
// rotations of rmatrix (incident direction first); where rmatrix returns
// identities (equal azimuths, forward or backward scattering off the
// vertical) P is F(x).
//
// The value at x depends only on the few table points around it, so the
// interpolation works on that window, found by bisection: no allocation,
// and the same bits as the call over the whole table, which the table
// validation at load (strictly monotonic cosines) makes equivalent. A slot
// with fewer than two tabulated angles stops the run in uvip3p.
void phase_matrix_calc(double mu_in, double phi_in, double mu_out, double phi_out, int slot,
                       const PhaseSlotTable& table, Matrix44& p);

// The Stokes source of an exact single-scattering event as it enters the
// solver's fields: rows 1 and 2 of P E as they stand, rows 3 and 4 negated.
// P is the matrix of phase_matrix_calc times its albedo factor, E the
// incident irradiance vector over 4 pi.
//
// Every beam that the exact corrections scatter (the sun, its specular
// reflection and its refraction into the water, all at azimuth 0) has
// U = V = 0. For such a beam the rule gives exactly D P D E with
// D = diag(1, 1, -1, -1): the same matrix with U and V referred to (l, -r),
// the frame right-handed about the direction of travel, which by mirror
// symmetry is also P(mu_in, 0, mu_out, -phi_out) E. It equals as well the
// matrix R2 F R1 with its lower-left block (rows 3-4, columns 1-2) negated,
// applied to E, the form that the azimuthal synthesis of the solver's
// phase-matrix Fourier components takes. A beam carrying U or V would need
// D P D E in full; no exact source has one.
inline Array4 exact_source(const Matrix44& p, const Array4& e) {
  Array4 s = p * e;
  s(3) = -s(3);
  s(4) = -s(4);
  return s;
}

// Interpolates the Stokes column yd (nd cosines xd, ascending or descending,
// by four components: element (i, k) at yd[(k - 1) nd + i - 1]) onto the ni
// cosines xi into yi (element (i, k) at yi[(k - 1) ni + i - 1]), component by
// component with uvip3p of order np. yi is zeroed first, so a component that
// uvip3p rejects (repeated or unordered cosines, reported in its own words)
// stays zero; fewer than two source cosines stop the run. yi must not overlap
// yd.
void radintpl2(int np, int nd, const double* xd, const double* yd, int ni, const double* xi,
               double* yi);

// A column of n Stokes vectors in the layout of radintpl2: four columns of n
// doubles (I, Q, U, V), zero at creation.
struct StokesColumns {
  int n;
  std::vector<double> v;
  explicit StokesColumns(int count)
      : n(count), v(static_cast<std::size_t>(count > 0 ? count : 0) * 4, 0.0) {}
  double* data() { return v.data(); }
  double& at(int i, int e) {
    return v[static_cast<std::size_t>(e - 1) * static_cast<std::size_t>(n) +
             static_cast<std::size_t>(i - 1)];
  }
  double at(int i, int e) const {
    return v[static_cast<std::size_t>(e - 1) * static_cast<std::size_t>(n) +
             static_cast<std::size_t>(i - 1)];
  }
  Array4 get(int i) const {
    Array4 a;
    for (int e = 1; e <= 4; ++e) a(e) = at(i, e);
    return a;
  }
  void put(int i, const Array4& a) {
    for (int e = 1; e <= 4; ++e) at(i, e) = a(e);
  }
  void zero() { std::fill(v.begin(), v.end(), 0.0); }
  void scale(double f) {
    for (double& x : v) x *= f;
  }
};

// Azimuthal Fourier synthesis at the nphi azimuths phi (radians) of the
// coefficients c (element (i, m) at c[m n + i - 1], directions i = 1..n,
// orders m = 0..maxm) into out (element (i, k) at out[(k - 1) n + i - 1]):
//   I = c0.I + sum_m 2 cos(m phi) cm.I,   Q = c0.Q + sum_m 2 cos(m phi) cm.Q,
//   U = sum_m 2 sin(m phi) cm.U,          V = sum_m 2 sin(m phi) cm.V,
// summed over m = 1..maxm in increasing order. The U and V of order 0 are not
// used; out is overwritten; nothing is written when n or nphi is not
// positive.
void rad_fourier_inverse(int n, int maxm, int nphi, const double* phi, const Array4* c,
                         Array4* out);

// Phase function of the forward peak that the truncation removed from slot
// `slot`, at the cosine mu: (P11(mu) - (1 - f) S(mu)) / f, with f the slot's
// ftrunc, S the truncated expansion sum over l = 0..rtutility::maxlord of
// betal(slot, l) P_l(mu), and P11 interpolated in the slot's table as in
// phase_matrix_calc, all of the store. Zero, without reading the table, when
// f < 1e-6.
double phase_function_residue(const phase_matrix_truncation::CoefficientStore& store, int slot,
                              double mu);

// The removed forward peak at every tabulated angle of every slot of the
// store: store.phf_residue(s, k) = phase_function_residue(store, s,
// mu_sng(s, k)) for k = 1..nummieang(s), for every slot s = 1..nummie with
// at least one angle (the table is created with the store, and here when a
// store built otherwise lacks it). Run early in every solver call, after the
// scene set-up has fixed rtutility::maxlord.
void dble_scat_init(phase_matrix_truncation::CoefficientStore& store);

// The tabulated elements (row, column) of one slot prepared for many
// cosines of the scattering angle: values(x, v) gives what
// detail::interpolate_slot gives, bit for bit, at a fraction of its cost
// (each interval's cubic is fitted once, not at every call).
class PreparedSlot {
 public:
  PreparedSlot(const PhaseSlotTable& table, int slot, int nelem, const int (*elements)[2]);
  void values(double x, double* v) const { values_in(interval(x), x, v); }
  // The same in two steps, for slots of the same scattering angles: the
  // interval of x in the table, then the values there.
  int interval(double x) const;
  void values_in(int k, double x, double* v) const;
  bool same_angles(const PreparedSlot& other) const;

 private:
  std::vector<PreparedTable> elements_;
};

namespace detail {
// The interpolated values at the cosine x of the nelem elements (row, column)
// of slot `slot`'s tabulated matrices, each as uvip3p of order 2 over the
// slot's whole table gives it.
void interpolate_slot(const PhaseSlotTable& table, int slot, double x, int nelem,
                      const int (*elements)[2], double* values);
}  // namespace detail

}  // namespace vrt
