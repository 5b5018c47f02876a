// The inner sum of the source function of an order of scattering: at a few
// levels of one layer at once, the source along every outgoing stream i
//
//     J_i(l) = sum_j ((h w_j) P_ij) L_j(l),   j = 1..ns in increasing order,
//
// with P_ij the layer's phase-matrix block from the incident stream j to i,
// w_j the quadrature weight and h half the layer's albedo. Each block is
// scaled element by element and applied to the Stokes vector as the scalar
// operator*(Matrix44, Array4) does (each row summed over the columns in
// order, starting from zero), then added to the sum; the four rows of a
// column sit in the four lanes of one vector, so every lane performs the
// scalar operations of its row in the scalar order, multiplications and
// additions apart (no contraction), and the sums are the same to the last
// bit as those of the plain loop. Where the processor has vectors of eight
// doubles (a build for the building machine with AVX-512), the rows of two
// neighbouring outgoing streams share one vector, again one lane per row,
// with the same operations in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/records.hpp"

namespace vrt {

namespace scattering_source_detail {

// The four rows of one matrix column, or the four components of one Stokes
// vector, in the lanes of one vector.
typedef double Lanes4 __attribute__((vector_size(32)));

inline Lanes4 load(const double* p) {
  Lanes4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, Lanes4 v) { __builtin_memcpy(p, &v, sizeof v); }

// NB levels at once. The incident stream j runs outermost, so that its
// Stokes components are spread over the lanes once for all outgoing
// streams, each block is read and scaled once for all NB levels, and the
// blocks of one incident stream are read in their storage order.
//
// With v_apart every block couples V only with itself (scattering_source):
// rows 1-3 of column 4 and row 4 of columns 1-3 are zeros. Their products
// with a finite Stokes component are zeros, and adding a zero to a partial
// sum that started from +0 changes no bit (such a sum is never -0), so the
// four columns fold into three: (P11 P21 P31 P44) times (I I I V), then
// columns 2 and 3, the same sums with a quarter fewer operations.
template <int NB, bool v_apart>
void levels_block(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w,
                  const Array4* const* field, Array4* const* out) {
  const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
  for (int b = 0; b < NB; ++b)
    for (int i = 0; i < ns; ++i) store(out[b][i].s, zero);
  for (int j = 0; j < ns; ++j) {
    const double c = h * w[j];
    Lanes4 v[NB][4];
    for (int b = 0; b < NB; ++b) {
      for (int k = 0; k < 4; ++k) {
        const double x = field[b][j].s[k];
        v[b][k] = Lanes4{x, x, x, x};
      }
      if (v_apart) v[b][0][3] = field[b][j].s[3];
    }
    const Matrix44* pj = p + stride * j;
    for (int i = 0; i < ns; ++i) {
      const double* a = pj[i].a;
      Lanes4 first = load(a);
      if (v_apart) first[3] = a[15];
      const Lanes4 c1 = c * first, c2 = c * load(a + 4), c3 = c * load(a + 8);
      const Lanes4 c4 = v_apart ? zero : c * load(a + 12);
      for (int b = 0; b < NB; ++b) {
        Lanes4 acc = zero + c1 * v[b][0];
        acc = acc + c2 * v[b][1];
        acc = acc + c3 * v[b][2];
        if (!v_apart) acc = acc + c4 * v[b][3];
        store(out[b][i].s, load(out[b][i].s) + acc);
      }
    }
  }
}

#if defined(__AVX512F__)
// The rows of two outgoing streams i and i + 1 in the eight lanes of one
// vector: lanes 0-3 hold the four rows of stream i, lanes 4-7 those of
// stream i + 1.
typedef double Lanes8 __attribute__((vector_size(64)));

inline Lanes8 load8(const double* p) {
  Lanes8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(double* p, Lanes8 v) { __builtin_memcpy(p, &v, sizeof v); }

// Column k of the blocks a and a + 16 (two neighbouring outgoing streams).
inline Lanes8 column_pair(const double* a, int k) {
  return __builtin_shufflevector(load(a + 4 * k), load(a + 16 + 4 * k), 0, 1, 2, 3, 4, 5, 6, 7);
}

// levels_block with the outgoing streams taken two at a time; with an odd
// count the last stream goes through four lanes. Per lane the operations
// are those of levels_block: the block scaled by h w_j, the row summed over
// the columns, the row's sum added to the source. The row's sum starts from
// its first product rather than from +0 plus that product: the two differ
// at most in the sign of a zero (the first product -0), which the next
// additions keep or drop alike, and the source, which starts from +0 and is
// never -0 (a sum is -0 only when both terms are), takes a zero of either
// sign without changing a bit. One addition fewer per row and level.
template <int NB, bool v_apart>
void levels_block8(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w,
                   const Array4* const* field, Array4* const* out) {
  const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes8 zero8 = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const int pairs = ns / 2;
  for (int b = 0; b < NB; ++b)
    for (int i = 0; i < ns; ++i) store(out[b][i].s, zero);
  for (int j = 0; j < ns; ++j) {
    const double c = h * w[j];
    Lanes8 v[NB][4];
    for (int b = 0; b < NB; ++b) {
      for (int k = 0; k < 4; ++k) {
        const double x = field[b][j].s[k];
        v[b][k] = Lanes8{x, x, x, x, x, x, x, x};
      }
      if (v_apart) v[b][0][3] = v[b][0][7] = field[b][j].s[3];
    }
    const Matrix44* pj = p + stride * j;
    for (int ip = 0; ip < pairs; ++ip) {
      const int i = 2 * ip;
      const double* a = pj[i].a;
      Lanes8 first = column_pair(a, 0);
      if (v_apart) {
        first[3] = a[15];
        first[7] = a[31];
      }
      const Lanes8 c1 = c * first, c2 = c * column_pair(a, 1), c3 = c * column_pair(a, 2);
      const Lanes8 c4 = v_apart ? zero8 : c * column_pair(a, 3);
      for (int b = 0; b < NB; ++b) {
        Lanes8 acc = c1 * v[b][0];
        acc = acc + c2 * v[b][1];
        acc = acc + c3 * v[b][2];
        if (!v_apart) acc = acc + c4 * v[b][3];
        store8(out[b][i].s, load8(out[b][i].s) + acc);
      }
    }
    if (ns % 2 != 0) {
      const int i = ns - 1;
      const double* a = pj[i].a;
      Lanes4 first = load(a);
      if (v_apart) first[3] = a[15];
      const Lanes4 c1 = c * first, c2 = c * load(a + 4), c3 = c * load(a + 8);
      const Lanes4 c4 = v_apart ? zero : c * load(a + 12);
      for (int b = 0; b < NB; ++b) {
        Lanes4 vb[4];
        for (int k = 0; k < 4; ++k) vb[k] = Lanes4{v[b][k][0], v[b][k][1], v[b][k][2], v[b][k][3]};
        Lanes4 acc = zero + c1 * vb[0];
        acc = acc + c2 * vb[1];
        acc = acc + c3 * vb[2];
        if (!v_apart) acc = acc + c4 * vb[3];
        store(out[b][i].s, load(out[b][i].s) + acc);
      }
    }
  }
}
#endif

// The four-lane form at 1 to 4 levels.
template <bool v_apart>
void levels4(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
             const Array4* const* field, Array4* const* out) {
  switch (nb) {
    case 1: levels_block<1, v_apart>(ns, p, stride, h, w, field, out); break;
    case 2: levels_block<2, v_apart>(ns, p, stride, h, w, field, out); break;
    case 3: levels_block<3, v_apart>(ns, p, stride, h, w, field, out); break;
    default: levels_block<4, v_apart>(ns, p, stride, h, w, field, out); break;
  }
}

#if defined(__AVX512F__)
// The eight-lane form at 1 to 4 levels.
template <bool v_apart>
void levels8(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
             const Array4* const* field, Array4* const* out) {
  switch (nb) {
    case 1: levels_block8<1, v_apart>(ns, p, stride, h, w, field, out); break;
    case 2: levels_block8<2, v_apart>(ns, p, stride, h, w, field, out); break;
    case 3: levels_block8<3, v_apart>(ns, p, stride, h, w, field, out); break;
    default: levels_block8<4, v_apart>(ns, p, stride, h, w, field, out); break;
  }
}
#endif

// The widest form the build's processor has.
template <bool v_apart>
void levels(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
            const Array4* const* field, Array4* const* out) {
#if defined(__AVX512F__)
  levels8<v_apart>(ns, p, stride, h, w, nb, field, out);
#else
  levels4<v_apart>(ns, p, stride, h, w, nb, field, out);
#endif
}

}  // namespace scattering_source_detail

// The most levels one pass of scattering_source handles.
inline constexpr int scattering_source_levels = 4;

// Whether every block P(i, j) at p[i + stride j], i and j from 0 to ns - 1,
// couples V only with itself: rows 1-3 of column 4 and row 4 of columns 1-3
// are zeros (of either sign), as in the Fourier components of a slot whose
// circular polarisation scatters apart from I, Q and U.
// An element is a zero of either sign exactly when its bits below the sign
// are all clear (a NaN is no zero), so the elements' bits are or-ed over a
// column of blocks and tested once per column.
inline bool v_apart_blocks(int ns, const Matrix44* p, std::ptrdiff_t stride) {
  for (int j = 0; j < ns; ++j) {
    std::uint64_t bits = 0;
    const Matrix44* column = p + stride * j;
    for (int i = 0; i < ns; ++i) {
      const double* a = column[i].a;
      for (int e : {3, 7, 11, 12, 13, 14}) bits |= __builtin_bit_cast(std::uint64_t, a[e]);
    }
    if ((bits << 1) != 0) return false;
  }
  return true;
}

// out[b][i] = sum_j ((h w[j]) P(i, j)) field[b][j] for the nb levels b
// (1 <= nb <= scattering_source_levels), i and j from 0 to ns - 1, with the
// block P(i, j) at p[i + stride j]; field[b] holds the radiance of every
// incident stream at level b, out[b] receives the source of every outgoing
// stream there (overwritten). out must not overlap p, w or field. v_apart
// (the value of v_apart_blocks for these blocks, given finite radiances)
// takes the shorter form of the same sums.
inline void scattering_source(int ns, const Matrix44* p, std::ptrdiff_t stride, double h,
                              const double* w, int nb, const Array4* const* field,
                              Array4* const* out, bool v_apart) {
  if (v_apart)
    scattering_source_detail::levels<true>(ns, p, stride, h, w, nb, field, out);
  else
    scattering_source_detail::levels<false>(ns, p, stride, h, w, nb, field, out);
}

}  // namespace vrt
