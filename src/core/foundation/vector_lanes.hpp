// Doubles in the lanes of one vector (the compiler's vector extension), and
// the one choice of vector width of a build. Every lane type of the code is
// declared here.
//
// Each lane performs the scalar operations of its element: a loop written
// on lanes gives the scalar loop's bits (with -ffp-contract=off no product
// and sum are fused, and the compiler splits a vector wider than the
// processor's registers into several without changing an operation). A
// kernel written once over the value type V, double or a lane type, is
// therefore its scalar form at V = double (the one-lane case) and its
// vector form at V = Lanes4 or Lanes8, with the same bits per lane. Loads
// and stores go through memcpy and ask no alignment.
//
// The width is chosen when the code is compiled, from the processor the
// build is for (the compiler's predefined macros), and nowhere at run time:
//
//  - a kernel's shape follows from the width (how many levels of the source
//    function one pass keeps in registers, and the work the thread pool
//    estimates for it), so the width is a constant that the shape and the
//    estimates read;
//  - the portable build (no -march) runs the very code a processor without
//    eight-double vectors runs, whatever machine it runs on, so that its
//    tests and the comparison of its result files with the native build's
//    (test.sh) exercise the narrow paths on this machine too, while the
//    native build (-march=native, run.sh) runs the wide ones;
//  - the native build, the one meant for production runs, pays no dispatch
//    and loses nothing: with -march=native every function is compiled for
//    the processor's full width.
// What it costs: a portable executable on a processor with eight-double
// vectors does not use them (build it with VRT_NATIVE for speed).
#pragma once

// A build without -march passes these vectors by value otherwise than one
// for a processor that has registers of their width, and the compiler
// warns of it. Every function that takes or returns one is inline or local
// to its file, and the whole program is built with one set of options, so
// no call crosses the two conventions.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrt::lanes {

typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

// Whether the build's processor has vectors of eight doubles (AVX-512):
// the kernels with an eight-lane form take it then, their four-lane form
// otherwise.
#if defined(__AVX512F__)
inline constexpr bool eight_double_vectors = true;
#else
inline constexpr bool eight_double_vectors = false;
#endif

// The lane type of one register of the build's processor: eight doubles
// with AVX-512, four with AVX, two otherwise. A kernel that keeps many sums
// in registers takes it, so that they stay there on every build (a wider
// type is split into several registers, and sixteen sums of eight doubles
// no longer fit sixteen registers of two).
#if defined(__AVX512F__)
using RegisterLanes = Lanes8;
#elif defined(__AVX__)
using RegisterLanes = Lanes4;
#else
using RegisterLanes = Lanes2;
#endif

inline Lanes4 load4(const double* p) {
  Lanes4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, Lanes4 v) { __builtin_memcpy(p, &v, sizeof v); }
inline Lanes4 spread4(double x) { return Lanes4{x, x, x, x}; }

inline Lanes8 load8(const double* p) {
  Lanes8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(double* p, Lanes8 v) { __builtin_memcpy(p, &v, sizeof v); }
inline Lanes8 spread8(double x) { return Lanes8{x, x, x, x, x, x, x, x}; }

// lo in lanes 0-3, hi in lanes 4-7.
inline Lanes8 join(Lanes4 lo, Lanes4 hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The value types of a kernel written once: double (one lane) or a lane
// type. count<V> is the number of lanes, get(v, b) lane b, make<V>(f) the
// value whose lane b is f(b), store(p, v) the lanes into p[0..count - 1].
template <class V>
inline constexpr int count = sizeof(V) / sizeof(double);

template <class V>
inline double get(const V& v, int b) {
  if constexpr (count<V> == 1)
    return v;
  else
    return v[b];
}

template <class V, class F>
inline V make(F f) {
  if constexpr (count<V> == 1) {
    return f(0);
  } else {
    V v;
    for (int b = 0; b < count<V>; ++b) v[b] = f(b);
    return v;
  }
}

template <class V>
inline void store(double* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

template <class V>
inline V load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The correctly rounded square root of every lane.
template <class V>
inline V sqrt(const V& v) {
  return make<V>([&](int b) { return std::sqrt(get(v, b)); });
}

// Sixteen doubles written to p with streaming stores, which spare reading
// each cache line before writing it (for large arrays written once, in
// storage order); ordinary stores where p is not 16-byte aligned or the
// processor has no streaming stores. stream_fence() orders the streaming
// stores of the calling thread before anything reads what they wrote.
inline void stream16(double* p, const double* a) {
#if defined(__SSE2__)
  if ((reinterpret_cast<std::uintptr_t>(p) & 15u) == 0) {
    for (int i = 0; i < 16; i += 2) _mm_stream_pd(p + i, _mm_loadu_pd(a + i));
    return;
  }
#endif
  for (int i = 0; i < 16; ++i) p[i] = a[i];
}

inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace vrt::lanes
