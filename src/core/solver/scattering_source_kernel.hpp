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
// bit as those of the plain loop. Where the build's processor has vectors
// of eight doubles (lanes::eight_double_vectors), the rows of two
// neighbouring outgoing streams share one vector, again one lane per row,
// with the same operations in the same order, and the sums of up to eight
// levels stay in registers while the incident streams pass, each block
// read and scaled once for them all. Both forms are compiled in every
// build (a vector wider than the processor's is split by the compiler, the
// same operations per lane), so that the tests check both anywhere; the
// build's width picks the one that runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/records.hpp"
#include "foundation/vector_lanes.hpp"

namespace vrt {

namespace scattering_source_detail {

using lanes::join;
using lanes::Lanes4;
using lanes::Lanes8;
using lanes::load4;
using lanes::spread8;
using lanes::store4;
using lanes::store8;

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
    for (int i = 0; i < ns; ++i) store4(out[b][i].s, zero);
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
      Lanes4 first = load4(a);
      if (v_apart) first[3] = a[15];
      const Lanes4 c1 = c * first, c2 = c * load4(a + 4), c3 = c * load4(a + 8);
      const Lanes4 c4 = v_apart ? zero : c * load4(a + 12);
      for (int b = 0; b < NB; ++b) {
        Lanes4 acc = zero + c1 * v[b][0];
        acc = acc + c2 * v[b][1];
        acc = acc + c3 * v[b][2];
        if (!v_apart) acc = acc + c4 * v[b][3];
        store4(out[b][i].s, load4(out[b][i].s) + acc);
      }
    }
  }
}

// The eight-lane form holds the rows of two outgoing streams i and i + 1 in
// the eight lanes of one vector: lanes 0-3 hold the four rows of stream i,
// lanes 4-7 those of stream i + 1.

// Column k of the blocks a and a + 16 (two neighbouring outgoing streams).
inline Lanes8 column_pair(const double* a, int k) {
  return join(load4(a + 4 * k), load4(a + 16 + 4 * k));
}

// The first column with its fourth row taken from the fourth column (P44),
// as the folded form of v_apart uses it, for the block at a.
inline Lanes4 folded_first(const double* a) {
  return __builtin_shufflevector(load4(a), load4(a + 12), 0, 1, 2, 7);
}

// levels_block with the outgoing streams taken two at a time and the sums
// of the NB levels held in registers over the incident streams; with an
// odd count the last stream goes through four lanes. Per lane the
// operations are those of levels_block in the same order: the block scaled
// by h w_j, the row summed over the columns, the row's sum added to the
// source, over j in increasing order from +0. The row's sum starts from its
// first product rather than from +0 plus that product: the two differ at
// most in the sign of a zero (the first product -0), which the next
// additions keep or drop alike, and the source, which starts from +0 and is
// never -0 (a sum is -0 only when both terms are), takes a zero of either
// sign without changing a bit. One addition fewer per row and level.
template <int NB, bool v_apart>
void levels_block8(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w,
                   const Array4* const* field, Array4* const* out) {
  const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
  // The incident streams' factors h w_j, and with v_apart the first
  // column's multiplier (I I I V) of every level and incident stream.
  constexpr int max_streams = 64;
  double cw[max_streams];
  alignas(32) double iv[v_apart ? NB : 1][max_streams][4];
  auto factor = [&](int j) { return j < max_streams ? cw[j] : h * w[j]; };
  for (int j = 0; j < ns && j < max_streams; ++j) cw[j] = h * w[j];
  if (v_apart)
    for (int b = 0; b < NB; ++b)
      for (int j = 0; j < ns && j < max_streams; ++j) {
        const double* f = field[b][j].s;
        iv[b][j][0] = iv[b][j][1] = iv[b][j][2] = f[0];
        iv[b][j][3] = f[3];
      }
  auto first_multiplier = [&](int b, int j) -> Lanes8 {
    if (j < max_streams) {
      const Lanes4 q = load4(iv[b][j]);
      return join(q, q);
    }
    const double* f = field[b][j].s;
    return Lanes8{f[0], f[0], f[0], f[3], f[0], f[0], f[0], f[3]};
  };
  const int pairs = ns / 2;
  for (int ip = 0; ip < pairs; ++ip) {
    const int i = 2 * ip;
    Lanes8 acc[NB];
    for (int b = 0; b < NB; ++b) acc[b] = spread8(0.0);
    for (int j = 0; j < ns; ++j) {
      const double* a = p[i + stride * j].a;
      const double c = factor(j);
      const Lanes8 c1 = c * (v_apart ? join(folded_first(a), folded_first(a + 16)) : column_pair(a, 0));
      const Lanes8 c2 = c * column_pair(a, 1), c3 = c * column_pair(a, 2);
      const Lanes8 c4 = v_apart ? spread8(0.0) : c * column_pair(a, 3);
      for (int b = 0; b < NB; ++b) {
        const double* f = field[b][j].s;
        Lanes8 t = c1 * (v_apart ? first_multiplier(b, j) : spread8(f[0]));
        t = t + c2 * spread8(f[1]);
        t = t + c3 * spread8(f[2]);
        if (!v_apart) t = t + c4 * spread8(f[3]);
        acc[b] = acc[b] + t;
      }
    }
    for (int b = 0; b < NB; ++b) store8(out[b][i].s, acc[b]);
  }
  if (ns % 2 != 0) {
    const int i = ns - 1;
    Lanes4 acc[NB];
    for (int b = 0; b < NB; ++b) acc[b] = zero;
    for (int j = 0; j < ns; ++j) {
      const double* a = p[i + stride * j].a;
      const double c = factor(j);
      Lanes4 first = load4(a);
      if (v_apart) first[3] = a[15];
      const Lanes4 c1 = c * first, c2 = c * load4(a + 4), c3 = c * load4(a + 8);
      const Lanes4 c4 = v_apart ? zero : c * load4(a + 12);
      for (int b = 0; b < NB; ++b) {
        const double* f = field[b][j].s;
        Lanes4 v0 = {f[0], f[0], f[0], f[0]};
        if (v_apart) v0[3] = f[3];
        Lanes4 t = zero + c1 * v0;
        t = t + c2 * Lanes4{f[1], f[1], f[1], f[1]};
        t = t + c3 * Lanes4{f[2], f[2], f[2], f[2]};
        if (!v_apart) t = t + c4 * Lanes4{f[3], f[3], f[3], f[3]};
        acc[b] = acc[b] + t;
      }
    }
    for (int b = 0; b < NB; ++b) store4(out[b][i].s, acc[b]);
  }
}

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

// The eight-lane form at 1 to 8 levels.
template <bool v_apart>
void levels8(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
             const Array4* const* field, Array4* const* out) {
  switch (nb) {
    case 1: levels_block8<1, v_apart>(ns, p, stride, h, w, field, out); break;
    case 2: levels_block8<2, v_apart>(ns, p, stride, h, w, field, out); break;
    case 3: levels_block8<3, v_apart>(ns, p, stride, h, w, field, out); break;
    case 4: levels_block8<4, v_apart>(ns, p, stride, h, w, field, out); break;
    case 5: levels_block8<5, v_apart>(ns, p, stride, h, w, field, out); break;
    case 6: levels_block8<6, v_apart>(ns, p, stride, h, w, field, out); break;
    case 7: levels_block8<7, v_apart>(ns, p, stride, h, w, field, out); break;
    default: levels_block8<8, v_apart>(ns, p, stride, h, w, field, out); break;
  }
}

// The widest form the build's processor has.
template <bool v_apart>
void levels(int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
            const Array4* const* field, Array4* const* out) {
  if constexpr (lanes::eight_double_vectors)
    levels8<v_apart>(ns, p, stride, h, w, nb, field, out);
  else
    levels4<v_apart>(ns, p, stride, h, w, nb, field, out);
}

}  // namespace scattering_source_detail

// The most levels one pass of scattering_source handles: eight where the
// sums of a pass stay in the registers of eight-double vectors, four in the
// four-lane form.
namespace scattering_source_detail {
inline constexpr int four_lane_levels = 4;
inline constexpr int eight_lane_levels = 8;
}  // namespace scattering_source_detail
inline constexpr int scattering_source_levels = lanes::eight_double_vectors
                                                    ? scattering_source_detail::eight_lane_levels
                                                    : scattering_source_detail::four_lane_levels;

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
