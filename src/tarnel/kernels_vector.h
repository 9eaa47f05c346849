// The vector kernel set, written once over GCC's generic vectors of eight
// floats and built for each instruction set in its own source (everything
// here has internal linkage, so builds for different sets never mix).
#ifndef TARNEL_KERNELS_VECTOR_H
#define TARNEL_KERNELS_VECTOR_H

#include <cmath>
#include <cstring>

#include "tarnel/kernels.h"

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

// out row i, entry l = sum over k of in[i][k] * m[k][l], from +0 in
// increasing k (DCT1D's order of terms).
inline void dct_pass(const float *in, unsigned in_stride, const float *m, float *out,
                     unsigned out_stride) {
  for (unsigned i = 0; i < 8; i++) {
    v8sf s = splat(0.f);
    for (unsigned k = 0; k < 8; k++)
      s = s + splat(in[i * in_stride + k]) * load8(m + (size_t)8 * k);
    store8(out + (size_t)i * out_stride, s);
  }
}

inline void vec_dct_forward(const float *in, unsigned stride, float *out) {
  const tarnel::DctBasis &B = tarnel::dct_basis();
  float t[64];
  dct_pass(in, stride, B.bt[0], t, 8);
  dct_pass(B.b[0], 8, t, out, 8);
}

inline void vec_dct_inverse(const float *in, float *out, unsigned stride) {
  const tarnel::DctBasis &B = tarnel::dct_basis();
  float t[64];
  dct_pass(in, 8, B.b[0], t, 8);
  dct_pass(B.bt[0], 8, t, out, stride);
}

inline void vec_hadamard(float *v, float *tmp, unsigned n) {
  float *src = v, *dst = tmp;
  for (unsigned len = n; len >= 2; len /= 2) {
    const unsigned h = len / 2;
    for (unsigned s = 0; s < n; s += len)
      for (unsigned k = 0; k < h; k++) {
        const float *a = src + (size_t)(s + 2 * k) * 64, *b = a + 64;
        float *sum = dst + (size_t)(s + k) * 64, *diff = dst + (size_t)(s + h + k) * 64;
        for (unsigned q = 0; q < 64; q += 8) {
          const v8sf x = load8(a + q), y = load8(b + q);
          store8(sum + q, x + y);
          store8(diff + q, x - y);
        }
      }
    float *t = src;
    src = dst;
    dst = t;
  }
  if (src != v) std::memcpy(v, src, (size_t)n * 64 * sizeof(float));
}

// Lane l of the sums folded as the 4-lane kernel did: (l + l+4), then pairs.
inline float lanes_mean(v8sf s) {
  const float t0 = s[0] + s[4], t1 = s[1] + s[5], t2 = s[2] + s[6], t3 = s[3] + s[7];
  return ((t0 + t1) + (t2 + t3)) / 64.f;
}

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
    const v8sf t0 = s[0] + s[4], t1 = s[1] + s[5], t2 = s[2] + s[6], t3 = s[3] + s[7];
    store8(out + i, ((t0 + t1) + (t2 + t3)) / splat(64.f));
  }
  for (; i < count; i++) out[i] = vec_distance(ref, cand + i, stride, INFINITY);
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
  float energy = 0.f;
  const v8sf zero = splat(0.f), one = splat(1.f);
  for (unsigned j = 0; j < n; j++)
    for (unsigned q = 0; q < 64; q += 8) {
      const size_t i = (size_t)j * 64 + q;
      const v8sf p = load8(pilot + i);
      const v8sf p2 = p * p, den = p2 + load8(noise + q);
      const v8sf g = select(den > zero, p2 / den, one);
      store8(v + i, load8(v + i) * g);
      const v8sf g2 = g * g;
      for (unsigned l = 0; l < 8; l++) energy += g2[l];
    }
  return energy;
}

inline void vec_accumulate(float *num, float *den, size_t stride, const float *block, float weight,
                           const float *window) {
  const v8sf w = splat(weight);
  for (unsigned r = 0; r < 8; r++) {
    const v8sf k = w * load8(window + (size_t)8 * r);
    float *nr = num + r * stride, *dr = den + r * stride;
    store8(nr, load8(nr) + k * load8(block + (size_t)8 * r));
    store8(dr, load8(dr) + k);
  }
}

inline tarnel::Kernels vector_kernels() {
  return {vec_dct_forward,  vec_dct_inverse, vec_hadamard, vec_distance,
          vec_distance_row, vec_threshold,   vec_wiener,   vec_accumulate};
}

}  // namespace

#endif  // TARNEL_KERNELS_VECTOR_H
