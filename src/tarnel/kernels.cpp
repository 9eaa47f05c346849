#include "tarnel/kernels.h"

#include <algorithm>
#include <cmath>

#include "tarnel/kernels_dct.h"
#include "tarnel/kernels_vector.h"

namespace tarnel {

#if defined(__x86_64__)
const Kernels &kernels_avx2();  // kernels_avx2.cpp
#endif

namespace {

// The scalar set: the reference of every other.

// Forward: the columns, then the rows of the result; coefficients stored
// column after column (out[8 u + v]: horizontal frequency u, vertical v),
// which spares the vector sets a transpose each way.
void scalar_dct_forward(const float *in, unsigned stride, float *out) {
  float t[8][8];
  for (unsigned c = 0; c < 8; c++) {
    float x[8];
    for (unsigned r = 0; r < 8; r++) x[r] = in[(size_t)r * stride + c];
    dct8_forward_1d(x);
    for (unsigned k = 0; k < 8; k++) t[k][c] = x[k];
  }
  for (unsigned k = 0; k < 8; k++) {
    dct8_forward_1d(t[k]);
    for (unsigned u = 0; u < 8; u++) out[8 * u + k] = t[k][u];
  }
}

// Inverse: the rows (horizontal frequencies), then the columns.
void scalar_dct_inverse(const float *in, float *out, unsigned stride) {
  float t[8][8];
  for (unsigned k = 0; k < 8; k++) {
    for (unsigned u = 0; u < 8; u++) t[k][u] = in[8 * u + k];
    dct8_inverse_1d(t[k]);
  }
  for (unsigned c = 0; c < 8; c++) {
    float x[8];
    for (unsigned k = 0; k < 8; k++) x[k] = t[k][c];
    dct8_inverse_1d(x);
    for (unsigned r = 0; r < 8; r++) out[(size_t)r * stride + c] = x[r];
  }
}

// The transform module's recursion, level by level: each segment of len
// blocks becomes its pairwise sums followed by its pairwise differences, and
// the halves are then treated the same way (two buffers in turn).
void scalar_hadamard(float *v, float *tmp, unsigned n, float scale) {
  float *src = v, *dst = tmp;
  for (unsigned len = n; len >= 2; len /= 2) {
    const unsigned h = len / 2;
    for (unsigned s = 0; s < n; s += len)
      for (unsigned k = 0; k < h; k++) {
        const float *a = src + (size_t)(s + 2 * k) * 64, *b = a + 64;
        float *sum = dst + (size_t)(s + k) * 64, *diff = dst + (size_t)(s + h + k) * 64;
        for (unsigned q = 0; q < 64; q++) {
          sum[q] = a[q] + b[q];
          diff[q] = a[q] - b[q];
        }
      }
    std::swap(src, dst);
  }
  if (src != v) std::copy(src, src + (size_t)n * 64, v);
  if (scale != 1.f)
    for (size_t i = 0; i < (size_t)n * 64; i++) v[i] *= scale;
}

// Eight running sums folded as (c + c+4), then in pairs.
float fold8(const float (&s)[8]) {
  const float t0 = s[0] + s[4], t1 = s[1] + s[5], t2 = s[2] + s[6], t3 = s[3] + s[7];
  return (t0 + t1) + (t2 + t3);
}

// Column c's squares summed down the rows; the columns then folded.
float columns_mean(const float (&s)[8]) { return fold8(s) / 64.f; }

float scalar_distance(const float *a, const float *b, unsigned stride, float bound) {
  float s[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  for (unsigned r = 0; r < 8; r++) {
    if (r == 4) {
      const float partial = columns_mean(s);
      if (partial > bound) return partial;
    }
    for (unsigned c = 0; c < 8; c++) {
      const float d = a[(size_t)r * stride + c] - b[(size_t)r * stride + c];
      s[c] = s[c] + d * d;
    }
  }
  return columns_mean(s);
}

void scalar_distance_row(const float *ref, const float *cand, unsigned stride, unsigned count,
                         float *out) {
  for (unsigned i = 0; i < count; i++) out[i] = scalar_distance(ref, cand + i, stride, INFINITY);
}

void scalar_column_sums(const float *ref, unsigned ref_stride, const float *cand,
                        unsigned cand_stride, unsigned count, float *out) {
  for (unsigned p = 0; p < count; p++)
    for (unsigned l = 0; l < 8; l++) {
      float s = 0.f;
      for (unsigned r = 0; r < 8; r++) {
        const float d = ref[(size_t)r * ref_stride + p] - cand[(size_t)r * cand_stride + p + l];
        s = s + d * d;
      }
      out[8 * (size_t)p + l] = s;
    }
}

void scalar_column_means(const float *sums, const unsigned *x, unsigned n, float *out,
                         size_t out_stride) {
  for (unsigned i = 0; i < n; i++)
    for (unsigned l = 0; l < 8; l++) {
      float s[8];
      for (unsigned c = 0; c < 8; c++) s[c] = sums[8 * (size_t)(x[i] + c) + l];
      out[i * out_stride + l] = columns_mean(s);
    }
}

unsigned scalar_threshold(float *v, unsigned n, const float *limit) {
  unsigned kept = 0;
  for (unsigned j = 0; j < n; j++)
    for (unsigned q = 0; q < 64; q++) {
      float &x = v[(size_t)j * 64 + q];
      if (std::fabs(x) < limit[q])
        x = 0.f;
      else
        kept++;
    }
  return kept;
}

// The energy in eight running sums, element i into sum i mod 8, folded as
// the columns are: one sum would be a chain of n * 64 dependent
// additions, which held the vector sets to the scalar speed.
float scalar_wiener(float *v, const float *pilot, unsigned n, const float *noise) {
  float e[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  for (unsigned j = 0; j < n; j++)
    for (unsigned q = 0; q < 64; q++) {
      const size_t i = (size_t)j * 64 + q;
      const float p2 = pilot[i] * pilot[i];
      const float g = p2 + noise[q] > 0.f ? p2 / (p2 + noise[q]) : 1.f;
      v[i] *= g;
      e[q % 8] += g * g;
    }
  return fold8(e);
}

void scalar_accumulate(float *num, float *den, size_t stride, const float *block, float weight,
                       const float *window) {
  for (unsigned r = 0; r < 8; r++)
    for (unsigned c = 0; c < 8; c++) {
      const float k = weight * window[r * 8 + c];
      num[r * stride + c] += k * block[r * 8 + c];
      den[r * stride + c] += k;
    }
}

void scalar_inverse_accumulate(const float *in, float *num, float *den, size_t stride, float weight,
                               const float *window) {
  float block[64];
  scalar_dct_inverse(in, block, 8);
  scalar_accumulate(num, den, stride, block, weight, window);
}

const Kernels kScalarKernels = {scalar_dct_forward,  scalar_dct_inverse,       scalar_hadamard,
                                scalar_distance,     scalar_distance_row,      scalar_column_sums,
                                scalar_column_means, scalar_threshold,         scalar_wiener,
                                scalar_accumulate,   scalar_inverse_accumulate};

const Kernels &vector_set() {
  static const Kernels set = vector_kernels();
  return set;
}

}  // namespace

const Kernels *kernels_for(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::scalar:
      return &kScalarKernels;
    case KernelIsa::vector:
      return &vector_set();
    case KernelIsa::avx2:
#if defined(__x86_64__)
      if (dctsuite::cpu_runs(dctsuite::Simd::avx2)) return &kernels_avx2();
#endif
      return nullptr;
  }
  return nullptr;
}

const Kernels &kernels() {
  static const Kernels &chosen = *chosen_set(&kernels_for);
  return chosen;
}

}  // namespace tarnel
