// The expansion-coefficient store: per phase-matrix slot the six truncated
// expansion series, the truncated forward-peak fraction, the untruncated
// moments of P11 and the tabulated phase matrix on the slot's own angles.
// Created for every wavelength by the scene builder, read by the solver run
// that follows, released at the end of that run. The store is an object of
// whoever assembles the scene (the band loop's solver port, a test's
// fixture), passed to each function that fills or reads it.
#pragma once

#include <functional>

#include "foundation/farray.hpp"
#include "foundation/records.hpp"

namespace phase_matrix_truncation {

using vrt::FArray;
using vrt::Matrix44;

// The store of one wavelength's phase matrices. The arrays are created by
// phmx_coeff_allo and filled by the scene assembly, then read by the solver
// call it is given, which takes its own slot count into nummie, fills
// phf_residue from the other arrays and releases every array at its end.
struct CoefficientStore {
  int nummie = 0;  // P, number of slots of the store

  FArray<double, 1> ftrunc{"ftrunc"};        // (1:P)
  FArray<double, 2> betal{"betal"};          // (1:P, 0:L) P11 on P^l_0,0
  FArray<double, 2> alphal{"alphal"};        // (1:P, 0:L)
  FArray<double, 2> zetal{"zetal"};          // (1:P, 0:L)
  FArray<double, 2> deltal{"deltal"};        // (1:P, 0:L) P44 on P^l_0,0
  FArray<double, 2> gammal{"gammal"};        // (1:P, 0:L) P12 on P^l_2,0
  FArray<double, 2> epsilonl{"epsilonl"};    // (1:P, 0:L) minus P34 on P^l_2,0
  FArray<int, 1> nummieang{"nummieang"};     // (1:P)
  FArray<double, 2> theta_sng{"theta_sng"};  // (1:P, 1:A) degrees
  FArray<double, 2> mu_sng{"mu_sng"};        // (1:P, 1:A)
  FArray<vrt::ScatteringElements, 2> pm_ao_sng{"pm_ao_sng"};  // (1:P, 1:A)
  FArray<int, 1> numordfullbetal{"numordfullbetal"};  // (1:P)
  // The untruncated Legendre moments chi_l of P11 (its expansion coefficient
  // over 2 l + 1), orders 0..numordfullbetal.
  FArray<double, 2> fullbetal{"fullbetal"};  // (1:P, 0:2000)
  // The forward peak removed by the truncation, at the tabulated angles.
  FArray<double, 2> phf_residue{"phf_residue"};  // (1:P, 1:A)

  // Highest expansion order the store was created for.
  int maxlord_store = -1;

  // Creates the store for orders 0..maxlord and nslot slots with the given
  // angle counts; every entry starts at zero.
  void phmx_coeff_allo(int maxlord, int nslot, const int* nscatang);
  // Releases every array of the store.
  void phmx_coeff_deallo();
  // Loads the phase-matrix table into the angle arrays.
  void phmx_assign(int nslot, const int* nscatang, const vrt::FArray<double, 3>& phmx);
  void phmx_assign(const vrt::PhaseMatrixTable& t) {
    phmx_assign(t.nummie, t.nscatang.data(), t.phmx);
  }
  // Whether the store exists.
  bool allocated() const { return ftrunc.allocated(); }
};

// Expansion coefficients of Rayleigh scattering with depolarisation 0.029.
inline constexpr double betal_ray_depol0p029[3] = {1.0, 0.0, 0.4785575};
inline constexpr double alphal_ray_depol0p029[3] = {0.0, 0.0, 2.8713629};
inline constexpr double zetal_ray_depol0p029[3] = {0.0, 0.0, 0.0};
inline constexpr double deltal_ray_depol0p029[3] = {0.0, 1.392801, 0.0};
inline constexpr double gammal_ray_depol0p029[3] = {0.0, 0.0, -1.1722288};
inline constexpr double epsilonl_ray_depol0p029[3] = {0.0, 0.0, 0.0};

// Loads the n rows of slot s of a phase-matrix table, value(row, column)
// with the columns angle in degrees, P11, P22, P33, P44, P12, P34, into the
// slot's angles theta(s, .) and matrix elements pm(s, .), and the cosines of all
// the slot's angles into mu(s, .). An angle outside 0..180 or not finite,
// angles that do not ascend strictly, or two angles with the same cosine
// (a fraction of a microdegree apart near 0 or 180 degrees: the tables are
// interpolated in the cosine) stop the run naming the slot and the row.
void load_phase_matrix_slot(int s, int n, const std::function<double(int, int)>& value,
                            vrt::FArray<double, 2>& theta, vrt::FArray<double, 2>& mu,
                            vrt::FArray<vrt::ScatteringElements, 2>& pm);

// Untruncated Legendre moments chi(0..lmax) of a tabulated phase function by
// the trapezoid rule in the cosine; numord the highest valid order.
void fullbetal_mono(int n, const double* mu, const double* pf, int& numord, int lmax, double* chi);

}  // namespace phase_matrix_truncation
