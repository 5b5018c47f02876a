// Generalized spherical functions P^l_m,0, P^l_m,+2, P^l_m,-2 by upward
// recurrence in l, their tables at sets of directions, and the Fourier
// components of the phase matrices built from them. Every function works on
// the tables and counts it is given; the tables of a solver run on its
// working state are filled by state/gsf_tables.hpp.
#pragma once

#include <vector>

#include "foundation/farray.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "foundation/slot_array.hpp"

namespace vrt {

// The recurrence tables coef1..coef6 (0:L) of the upward recurrence in l and
// the start factors of the diagonal values P^m_m,0 (dmm0fctr) and P^m_m,+-2
// (dmm2fctr), (0:M).
struct GsfRecurrence {
  FArray<double, 1>& coef1;
  FArray<double, 1>& coef2;
  FArray<double, 1>& coef3;
  FArray<double, 1>& coef4;
  FArray<double, 1>& coef5;
  FArray<double, 1>& coef6;
  FArray<double, 1>& dmm0fctr;
  FArray<double, 1>& dmm2fctr;
};

// Creates the tables of r for orders 0..l and start factors 0..m and fills
// them.
void dmlinit(int l, int m, const GsfRecurrence& r);
// The start factors 0..m into factor, which must exist.
void dmm0func(int m, FArray<double, 1>& factor);
void dmm2func(int m, FArray<double, 1>& factor);

// P^l_m,0(x), P^l_m,+2(x), P^l_m,-2(x) for l = 0..L, m = 0..M into caller
// arrays of (L+1)(M+1) values with l fastest (element l + (L+1) m).
// Needs L >= 2, M >= 0, -1 <= x <= 1 and tables r covering orders 0..L-1
// and start factors 0..min(M, L).
void dmlspec(double x, int l, int m, const GsfRecurrence& r, double* p0, double* pp2,
             double* pm2);

// The m = 0 and m = 2 columns at one cosine, on private tables (kept per
// thread for the next call with the same L): d00(l) = P^l_0,0, d20(l) = P^l_2,0, and the half sum and half difference
// of P^l_2,+2 and P^l_2,-2, for l = 0..L (arrays of L+1 values). L >= 2.
void getdmllocal(double x, int l, double* d00, double* d20, double* half_sum, double* half_diff);
// getdmllocal at nb (1 to 8) cosines x[0..nb-1] at once, on the lanes of a
// vector (lanes::Lanes8; the recurrence is one source for both, every lane
// the operations of the one-cosine form): entry [l * 8 + b] of each array
// (arrays of 8 (L+1) values) holds the value of getdmllocal at x[b], the
// same bits; lanes b >= nb hold the values at the cosine 0.
void getdmllocal8(const double* x, int nb, int l, double* d00, double* d20, double* half_sum,
                  double* half_diff);

// Tables at a set of directions, (0:L, 1:ndir, 0:M), which must exist:
// d = P^l_m,0 and p, n the half sum and half difference of P^l_m,+2 and
// P^l_m,-2, for l = m..L (entries l < m are zero in d).
//
// A symmetric stream set x(1:nquad) whose down-going half is 1..nhalf: the
// up-going half by P^l_m,n(-x) = (-1)^(l+m) P^l_m,-n(x).
void stream_function_tables(int nquad, int nhalf, const FArray<double, 1>& x, int l, int m,
                            const GsfRecurrence& r, FArray<double, 3>& d, FArray<double, 3>& p,
                            FArray<double, 3>& n);
// The cosines mu[0..count-1], each evaluated directly.
void cosine_function_tables(int count, const double* mu, int l, int m, const GsfRecurrence& r,
                            FArray<double, 3>& d, FArray<double, 3>& p, FArray<double, 3>& n);
// One direction into (0:L, 0:M) tables, for every l and m.
void direction_function_tables(double mu, int l, int m, const GsfRecurrence& r,
                               FArray<double, 2>& d, FArray<double, 2>& p, FArray<double, 2>& n);

// Function values at one set of directions: for every direction and Fourier
// order the start of the contiguous l-columns of d, p and n (l = 0..L).
struct DirectionTables {
  int ndir = 0;
  std::vector<const double*> d, p, n;  // element dir + ndir * m, dir from 0
  const double* col(const std::vector<const double*>& t, int dir, int m) const {
    return t[static_cast<std::size_t>(dir) + static_cast<std::size_t>(ndir) * m];
  }
};

// The columns of the tables of ndir directions (0:L, 1:ndir, 0:M), or of one
// direction (0:L, 0:M), for the Fourier orders 0..m_top.
DirectionTables direction_tables(const FArray<double, 3>& d, const FArray<double, 3>& p,
                                 const FArray<double, 3>& n, int ndir, int m_top);
DirectionTables direction_tables(const FArray<double, 2>& d, const FArray<double, 2>& p,
                                 const FArray<double, 2>& n, int m_top);

// True when the second half of an even stream set holds exactly the mirror
// images of the first: d and p times (-1)^(l+m), n times -(-1)^(l+m).
bool mirrored(const DirectionTables& t, int l_max, int m_top);

// The six expansion series of the given slots of the expansion-coefficient
// store, gathered per slot (in the order given)
// and order as (beta, alpha, zeta, delta, gamma, epsilon) for l = 0..L.
std::vector<double> gathered_coefficients(const phase_matrix_truncation::CoefficientStore& store,
                                          const std::vector<int>& slots, int l_max);

// Phase-matrix Fourier components out(u, v, k, m) for the outgoing
// directions tu, the incident directions tv, the slots k that out stores
// and m = 0..min(L, M), from the expansion-coefficient store `store`; the orders
// above L are cleared. With use_mirror (both sets mirrored sets, each
// passing mirrored) the up-going outgoing half is taken from the down-going
// one.
void phase_components(const phase_matrix_truncation::CoefficientStore& store,
                      const DirectionTables& tu, const DirectionTables& tv, int l_max, int m_max,
                      bool use_mirror, SlotArray<Matrix44, 4>& out);
// The same from one incident direction tv into out(u, k, m).
void phase_components(const phase_matrix_truncation::CoefficientStore& store,
                      const DirectionTables& tu, const DirectionTables& tv, int l_max, int m_max,
                      SlotArray<Matrix44, 3>& out);
// The same into out(v, u, k, m), the incident direction first.
void phase_components_incident_first(const phase_matrix_truncation::CoefficientStore& store,
                                     const DirectionTables& tu, const DirectionTables& tv,
                                     int l_max, int m_max, SlotArray<Matrix44, 4>& out);

}  // namespace vrt
