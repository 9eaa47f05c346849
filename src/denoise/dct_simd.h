// Vectorised block-DCT kernels, written once over a small vector interface and
// built for each instruction set in its own source (this header's contents
// have internal linkage, so builds for different sets never mix).
//
// Lanes always hold different outputs of the same kind (frequencies l, or
// samples n), never parts of one sum: each output keeps the scalar kernel's
// summation order, products are rounded before they are added, and no fused
// multiply-add is used. The inverse leaves out coefficients that the threshold
// zeroes: their products are +-0, and adding +-0 to a sum that started at +0
// never changes it (such a sum is never -0), so the bits are those of the
// dense inverse.
#ifndef DCT_SIMD_H
#define DCT_SIMD_H

#if !defined(__x86_64__)
#error "the vector kernels are x86-64 builds; other targets use the scalar ones"
#endif

#include <immintrin.h>

#include "denoise/dct_kernels.h"

namespace {

// NOLINTBEGIN(portability-simd-intrinsics)
#ifdef __SSE2__
struct VecSse {
  typedef __m128 T;
  enum { L = 4 };
  static T zero() { return _mm_setzero_ps(); }
  static T load(const float *p) { return _mm_loadu_ps(p); }
  static void store(float *p, T v) { _mm_storeu_ps(p, v); }
  static T set1(float f) { return _mm_set1_ps(f); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  // Bit i set when lane i survives the threshold t: !(t > |v|), NaN included.
  static unsigned kept(T v, T t) {
    T a = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    return ~static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(t, a))) & 0xfu;
  }
};
#endif

#ifdef __AVX2__
struct VecAvx {
  typedef __m256 T;
  enum { L = 8 };
  static T zero() { return _mm256_setzero_ps(); }
  static T load(const float *p) { return _mm256_loadu_ps(p); }
  static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
  static T set1(float f) { return _mm256_set1_ps(f); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static unsigned kept(T v, T t) {
    T a = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(t, a, _CMP_GT_OQ))) & 0xffu;
  }
};
#endif

#ifdef __AVX512F__
struct VecAvx512 {
  typedef __m512 T;
  enum { L = 16 };
  static T zero() { return _mm512_setzero_ps(); }
  static T load(const float *p) { return _mm512_loadu_ps(p); }
  static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
  static T set1(float f) { return _mm512_set1_ps(f); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  // Lanes 0-7 to lo, 8-15 to hi, as plain stores that later loads can forward
  // from (masked stores would stall them).
  static void store_halves(float *lo, float *hi, T v) {
    alignas(64) float t[16];
    _mm512_store_ps(t, v);
    _mm256_storeu_ps(lo, _mm256_load_ps(t));
    _mm256_storeu_ps(hi, _mm256_load_ps(t + 8));
  }
  static unsigned kept(T v, T t) {
    return ~static_cast<unsigned>(_mm512_cmp_ps_mask(t, _mm512_abs_ps(v), _CMP_GT_OQ)) & 0xffffu;
  }
};
#endif
// NOLINTEND(portability-simd-intrinsics)

template <int P, class V>
struct SimdKernels {
  typedef typename V::T T;
  enum { L = V::L, NV = P / L };
  // About eight independent sums in flight hide the latency of the adds.
  enum { GROUP = NV >= 8 ? 1 : 8 / NV };
  enum { KB = GROUP < P ? GROUP : P };
  static_assert(P % L == 0 && P % KB == 0, "window side must fill whole vectors");

  template <int X>
  static void rows_block(const float *bt, const float *src, float *out) {
    T acc[X][NV];
    for (long i = 0; i < X; ++i)
      for (long j = 0; j < NV; ++j) acc[i][j] = V::zero();
    for (long n = 0; n < P; ++n) {
      T b[NV];
      for (long j = 0; j < NV; ++j) b[j] = V::load(bt + n * P + j * L);
      for (long i = 0; i < X; ++i) {
        T s = V::set1(src[i + n]);
        for (long j = 0; j < NV; ++j) acc[i][j] = V::add(acc[i][j], V::mul(s, b[j]));
      }
    }
    for (long i = 0; i < X; ++i)
      for (long j = 0; j < NV; ++j) V::store(out + i * P + j * L, acc[i][j]);
  }

  static void rows(const float *tables, const float *src, int count, float *out) {
    const float *bt = tables + static_cast<long>(P) * P;
    long x = 0;
    for (; x + GROUP <= count; x += GROUP) rows_block<GROUP>(bt, src + x, out + x * P);
    for (; x < count; ++x) rows_block<1>(bt, src + x, out + x * P);
  }

  static void forward(const float *tables, const float *const *rows, int x, float *coef) {
    for (long k0 = 0; k0 < P; k0 += KB) {
      T acc[KB][NV];
      for (long i = 0; i < KB; ++i)
        for (long j = 0; j < NV; ++j) acc[i][j] = V::zero();
      for (long m = 0; m < P; ++m) {
        T r[NV];
        for (long j = 0; j < NV; ++j) r[j] = V::load(rows[m] + static_cast<long>(x) * P + j * L);
        for (long i = 0; i < KB; ++i) {
          T s = V::set1(tables[(k0 + i) * P + m]);
          for (long j = 0; j < NV; ++j) acc[i][j] = V::add(acc[i][j], V::mul(r[j], s));
        }
      }
      for (long i = 0; i < KB; ++i)
        for (long j = 0; j < NV; ++j) V::store(coef + (k0 + i) * P + j * L, acc[i][j]);
    }
  }

  static void inverse_add(const float *tables, const float *coef, float threshold, float *acc,
                          long stride) {
    // Row pass over the surviving coefficients only; rows with none give +0.
    T u[P][NV];
    long row_of[P];
    int rows_kept = 0;
    const T t = V::set1(threshold);
    for (long k = 0; k < P; ++k) {
      const float *c = coef + k * P;
      unsigned mask = 0;
      for (long j = 0; j < NV; ++j) mask |= V::kept(V::load(c + j * L), t) << (j * L);
      if (mask == 0) continue;
      T s[NV];
      for (long j = 0; j < NV; ++j) s[j] = V::zero();
      do {
        const long l = __builtin_ctz(mask);
        mask &= mask - 1;
        const T cl = V::set1(c[l]);
        for (long j = 0; j < NV; ++j)
          s[j] = V::add(s[j], V::mul(cl, V::load(tables + l * P + j * L)));
      } while (mask != 0);
      for (long j = 0; j < NV; ++j) u[rows_kept][j] = s[j];
      row_of[rows_kept++] = k;
    }
    // The estimate would be +0 everywhere, which leaves the sums unchanged.
    if (rows_kept == 0) return;
    // Column pass over the non-zero rows, added straight into the plane.
    for (long m0 = 0; m0 < P; m0 += KB) {
      T e[KB][NV];
      for (long i = 0; i < KB; ++i)
        for (long j = 0; j < NV; ++j) e[i][j] = V::zero();
      for (long r = 0; r < rows_kept; ++r) {
        const float *b = tables + row_of[r] * P + m0;
        for (long i = 0; i < KB; ++i) {
          const T s = V::set1(b[i]);
          for (long j = 0; j < NV; ++j) e[i][j] = V::add(e[i][j], V::mul(u[r][j], s));
        }
      }
      for (long i = 0; i < KB; ++i)
        for (long j = 0; j < NV; ++j) {
          float *a = acc + (m0 + i) * stride + j * L;
          V::store(a, V::add(V::load(a), e[i][j]));
        }
    }
  }
};

template <int P, class V>
DctKernels simd_kernels(const float *tables) {
  return make_dct_kernels<P, 1>(tables, &SimdKernels<P, V>::rows, &SimdKernels<P, V>::forward,
                                &SimdKernels<P, V>::inverse_add);
}

// Column pass of two adjacent windows at once, for vectors W twice as wide as
// a window row: the two windows' row-pass results lie side by side, so one
// vector holds the same frequency row of both.
template <int P, class W>
struct PairForward {
  typedef typename W::T T;
  static_assert(W::L == 2 * P, "one vector must span two windows");

  static void forward(const float *tables, const float *const *rows, int x, float *coef) {
    T acc[P];
    for (long k = 0; k < P; ++k) acc[k] = W::zero();
    for (long m = 0; m < P; ++m) {
      const T r = W::load(rows[m] + static_cast<long>(x) * P);
      for (long k = 0; k < P; ++k) acc[k] = W::add(acc[k], W::mul(r, W::set1(tables[k * P + m])));
    }
    for (long k = 0; k < P; ++k)
      W::store_halves(coef + k * P, coef + static_cast<long>(P) * P + k * P, acc[k]);
  }
};

}  // namespace

#endif  // DCT_SIMD_H
