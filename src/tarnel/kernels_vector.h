// The vector kernel set, written once over GCC's generic vectors of eight
// floats and built for each instruction set in its own source (everything
// here has internal linkage, so builds for different sets never mix).
#ifndef TARNEL_KERNELS_VECTOR_H
#define TARNEL_KERNELS_VECTOR_H

#include <cmath>
#include <cstring>

#include "tarnel/kernels.h"
#include "tarnel/kernels_dct.h"

// Without AVX, GCC notes that 32-byte vector arguments change the calling
// convention; these helpers have internal linkage and are inlined, so no
// call between builds passes one. (The note comes at the end of the
// including source, so it stays off there.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef float v8sf __attribute__((vector_size(32)));
typedef int v8si __attribute__((vector_size(32)));

inline v8sf load8(const float *p) {
  v8sf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store8(float *p, v8sf v) { std::memcpy(p, &v, sizeof v); }

inline v8sf splat(float x) { return v8sf{x, x, x, x, x, x, x, x}; }

// Lanes of a where mask is set, else of b.
inline v8sf select(v8si mask, v8sf a, v8sf b) {
  return (v8sf)(((v8si)a & mask) | ((v8si)b & ~mask));
}

// r[i][j] <- r[j][i]: pairs, then quads, then halves interleaved.
inline void transpose8(v8sf *r) {
  v8sf t[8], u[8];
  for (unsigned i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (unsigned i = 0; i < 8; i += 4)
    for (unsigned j = 0; j < 2; j++) {
      u[i + 2 * j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + 2 * j + 1] =
          __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  for (unsigned i = 0; i < 4; i++) {
    r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The scalar kernels' passes with lane c holding column c, then (after one
// transpose) lane k holding vertical frequency k.
inline void vec_dct_forward(const float *in, unsigned stride, float *out) {
  v8sf x[8];
  for (unsigned r = 0; r < 8; r++) x[r] = load8(in + (size_t)r * stride);
  dct8_forward_1d(x);
  transpose8(x);
  dct8_forward_1d(x);
  for (unsigned u = 0; u < 8; u++) store8(out + (size_t)8 * u, x[u]);
}

// The block's eight rows of samples from its 64 coefficients.
inline void inverse_rows(const float *in, v8sf (&x)[8]) {
  for (unsigned u = 0; u < 8; u++) x[u] = load8(in + (size_t)8 * u);
  dct8_inverse_1d(x);
  transpose8(x);
  dct8_inverse_1d(x);
}

inline void vec_dct_inverse(const float *in, float *out, unsigned stride) {
  v8sf x[8];
  inverse_rows(in, x);
  for (unsigned r = 0; r < 8; r++) store8(out + (size_t)r * stride, x[r]);
}

// The levels of R consecutive blocks' chunk x[0 .. R-1] as the scalar
// kernel runs them on a stack of R.
template <unsigned R>
inline void hadamard_local(v8sf *x) {
  v8sf y[R];
#pragma GCC unroll 4
  for (unsigned len = R; len >= 2; len /= 2) {
    const unsigned h = len / 2;
#pragma GCC unroll 8
    for (unsigned s = 0; s < R; s += len)
#pragma GCC unroll 8
      for (unsigned k = 0; k < h; k++) {
        y[s + k] = x[s + 2 * k] + x[s + 2 * k + 1];
        y[s + h + k] = x[s + 2 * k] - x[s + 2 * k + 1];
      }
#pragma GCC unroll 8
    for (unsigned i = 0; i < R; i++) x[i] = y[i];
  }
}

// log2 R levels of the scalar kernel at once, from the level of segments of
// len blocks: blocks R k .. R k + R-1 of a segment become, level by level,
// the values at k + i len / R (i < R) of the same segment, so that each
// pass reads and writes the stack once. With R = len (the last levels) the
// outputs take the inputs' places, so src may be dst.
template <unsigned R>
inline void hadamard_pass(const float *src, float *dst, unsigned n, unsigned len, float scale) {
  const unsigned part = len / R;
  const v8sf f = splat(scale);
  for (unsigned s = 0; s < n; s += len)
    for (unsigned k = 0; k < part; k++)
      for (unsigned q = 0; q < 64; q += 8) {
        v8sf x[R];
#pragma GCC unroll 8
        for (unsigned i = 0; i < R; i++) x[i] = load8(src + (size_t)(s + R * k + i) * 64 + q);
        hadamard_local<R>(x);
#pragma GCC unroll 8
        for (unsigned i = 0; i < R; i++) {
          float *p = dst + (size_t)(s + k + i * part) * 64 + q;
          store8(p, scale != 1.f ? x[i] * f : x[i]);
        }
      }
}

// Passes of three levels (the last of one to three), alternating between
// the buffers; the last pass runs in place when the one before it left the
// stack in v. The scale comes with the last pass.
inline void vec_hadamard(float *v, float *tmp, unsigned n, float scale) {
  unsigned levels = 0;
  while ((1u << levels) < n) levels++;
  const unsigned passes = (levels + 2) / 3;
  float *src = v, *dst = tmp;
  unsigned len = n;
  for (unsigned p = 0; p < passes; p++) {
    const bool last = p + 1 == passes;
    const unsigned r = last ? levels - 3 * p : 3;
    if (last && (passes - 1) % 2 == 0) dst = src;
    const float f = last ? scale : 1.f;
    if (r == 3)
      hadamard_pass<8>(src, dst, n, len, f);
    else if (r == 2)
      hadamard_pass<4>(src, dst, n, len, f);
    else
      hadamard_pass<2>(src, dst, n, len, f);
    len >>= r;
    float *t = src;
    src = dst;
    dst = t;
  }
  if (n == 1 && scale != 1.f)
    for (unsigned q = 0; q < 64; q += 8) store8(v + q, load8(v + q) * splat(scale));
}

// The lanes folded as the scalar kernels fold eight sums: (l + l+4), then
// pairs.
inline float lanes_sum(v8sf s) {
  const float t0 = s[0] + s[4], t1 = s[1] + s[5], t2 = s[2] + s[6], t3 = s[3] + s[7];
  return (t0 + t1) + (t2 + t3);
}

inline float lanes_mean(v8sf s) { return lanes_sum(s) / 64.f; }

inline float vec_distance(const float *a, const float *b, unsigned stride, float bound) {
  v8sf s = splat(0.f);
  unsigned r = 0;
  for (; r < 4; r++) {
    const v8sf d = load8(a + (size_t)r * stride) - load8(b + (size_t)r * stride);
    s = s + d * d;
  }
  const float partial = lanes_mean(s);
  if (partial > bound) return partial;
  for (; r < 8; r++) {
    const v8sf d = load8(a + (size_t)r * stride) - load8(b + (size_t)r * stride);
    s = s + d * d;
  }
  return lanes_mean(s);
}

// Eight candidates' means at once, each lane folded as lanes_mean folds a
// candidate's columns: s[c] holds column c's sums.
inline v8sf columns_means(const v8sf (&s)[8]) {
  const v8sf t0 = s[0] + s[4], t1 = s[1] + s[5], t2 = s[2] + s[6], t3 = s[3] + s[7];
  return ((t0 + t1) + (t2 + t3)) / splat(64.f);
}

// Eight candidates side by side: lane l of s[c] is column c's sum for
// candidate i + l, so each candidate's terms come in the scalar order.
inline void vec_distance_row(const float *ref, const float *cand, unsigned stride, unsigned count,
                             float *out) {
  unsigned i = 0;
  for (; i + 8 <= count; i += 8) {
    v8sf s[8];
    for (v8sf &v : s) v = splat(0.f);
    for (unsigned r = 0; r < 8; r++) {
      const float *a = ref + (size_t)r * stride, *b = cand + (size_t)r * stride + i;
      for (unsigned c = 0; c < 8; c++) {
        const v8sf d = splat(a[c]) - load8(b + c);
        s[c] = s[c] + d * d;
      }
    }
    store8(out + i, columns_means(s));
  }
  for (; i < count; i++) out[i] = vec_distance(ref, cand + i, stride, INFINITY);
}

// Columns K at a time: one column's sum is a chain of dependent additions,
// which alone left most of the processor idle.
template <unsigned K>
inline void column_sums_by(const float *ref, unsigned ref_stride, const float *cand,
                           unsigned cand_stride, unsigned p, float *out) {
  v8sf s[K];
  for (v8sf &v : s) v = splat(0.f);
  for (unsigned r = 0; r < 8; r++) {
    const float *a = ref + (size_t)r * ref_stride + p, *b = cand + (size_t)r * cand_stride + p;
#pragma GCC unroll 4
    for (unsigned k = 0; k < K; k++) {
      const v8sf d = splat(a[k]) - load8(b + k);
      s[k] = s[k] + d * d;
    }
  }
  for (unsigned k = 0; k < K; k++) store8(out + (size_t)8 * (p + k), s[k]);
}

inline void vec_column_sums(const float *ref, unsigned ref_stride, const float *cand,
                            unsigned cand_stride, unsigned count, float *out) {
  unsigned p = 0;
  for (; p + 4 <= count; p += 4) column_sums_by<4>(ref, ref_stride, cand, cand_stride, p, out);
  for (; p < count; p++) column_sums_by<1>(ref, ref_stride, cand, cand_stride, p, out);
}

inline void vec_column_means(const float *sums, const unsigned *x, unsigned n, float *out,
                             size_t out_stride) {
  for (unsigned i = 0; i < n; i++) {
    v8sf s[8];
    for (unsigned c = 0; c < 8; c++) s[c] = load8(sums + (size_t)8 * (x[i] + c));
    store8(out + i * out_stride, columns_means(s));
  }
}

inline unsigned vec_threshold(float *v, unsigned n, const float *limit) {
  const v8si abs_mask = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                         0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  v8si dropped = {0, 0, 0, 0, 0, 0, 0, 0};
  for (unsigned j = 0; j < n; j++)
    for (unsigned q = 0; q < 64; q += 8) {
      float *p = v + (size_t)j * 64 + q;
      const v8sf x = load8(p);
      // -1 where |x| < limit (false for NaN, which is kept as the scalar
      // kernel keeps it); those lanes become +0.
      const v8si small = (v8sf)((v8si)x & abs_mask) < load8(limit + q);
      store8(p, (v8sf)((v8si)x & ~small));
      dropped = dropped - small;
    }
  unsigned total = 0;
  for (unsigned l = 0; l < 8; l++) total += (unsigned)dropped[l];
  return n * 64 - total;
}

inline float vec_wiener(float *v, const float *pilot, unsigned n, const float *noise) {
  const v8sf zero = splat(0.f), one = splat(1.f);
  v8sf e = zero;
  for (unsigned j = 0; j < n; j++)
    for (unsigned q = 0; q < 64; q += 8) {
      const size_t i = (size_t)j * 64 + q;
      const v8sf p = load8(pilot + i);
      const v8sf p2 = p * p, den = p2 + load8(noise + q);
      const v8sf g = select(den > zero, p2 / den, one);
      store8(v + i, load8(v + i) * g);
      e = e + g * g;
    }
  return lanes_sum(e);
}

// The eight rows of a block (in registers) into the sums.
inline void accumulate_rows(float *num, float *den, size_t stride, const v8sf (&x)[8], float weight,
                            const float *window) {
  const v8sf w = splat(weight);
  for (unsigned r = 0; r < 8; r++) {
    const v8sf k = w * load8(window + (size_t)8 * r);
    float *nr = num + r * stride, *dr = den + r * stride;
    store8(nr, load8(nr) + k * x[r]);
    store8(dr, load8(dr) + k);
  }
}

inline void vec_accumulate(float *num, float *den, size_t stride, const float *block, float weight,
                           const float *window) {
  v8sf x[8];
  for (unsigned r = 0; r < 8; r++) x[r] = load8(block + (size_t)8 * r);
  accumulate_rows(num, den, stride, x, weight, window);
}

// dct_inverse into the sums straight from the registers, as accumulate adds
// the block it would have written.
inline void vec_inverse_accumulate(const float *in, float *num, float *den, size_t stride,
                                   float weight, const float *window) {
  v8sf x[8];
  inverse_rows(in, x);
  accumulate_rows(num, den, stride, x, weight, window);
}

inline tarnel::Kernels vector_kernels() {
  return {vec_dct_forward,  vec_dct_inverse, vec_hadamard,          vec_distance,
          vec_distance_row, vec_column_sums, vec_column_means,      vec_threshold,
          vec_wiener,       vec_accumulate,  vec_inverse_accumulate};
}

}  // namespace

#endif  // TARNEL_KERNELS_VECTOR_H
