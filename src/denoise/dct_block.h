// The single-precision block DCT of the 8x8 and 16x16 units, written once for
// any window side: the 1-D transform, the 2-D transform on stack temporaries,
// the scalar kernels that are the reference of every vectorised path, and the
// choice among the kernel builds. Each unit instantiates it with its own table
// and keeps only its entry points and their length checks.
#ifndef DCT_BLOCK_H
#define DCT_BLOCK_H

#include <cmath>
#include <cstdio>
#include <vector>

#include "denoise/dct_kernels.h"
#if defined(__x86_64__)
#include "denoise/dct_simd.h"
#endif

namespace {

// Whether this build and this processor run the given kernel build.
inline bool dct_cpu_has(DctIsa isa) {
#if defined(__x86_64__)
  return dctsuite::cpu_runs(dct_isa_level(isa));
#else
  return isa == DctIsa::scalar;
#endif
}

// basis: P x P, row = frequency. Each output's sum starts at +0 and adds the
// rounded products in increasing index order.
template <int P>
void dct1d(const float *basis, const float *in, float *out, int flag) {
  if (flag == 1) {
    for (int k = 0; k < P; ++k) {
      out[k] = 0.0f;
      for (int n = 0; n < P; ++n) out[k] = out[k] + in[n] * basis[k * P + n];
    }
  } else if (flag == -1) {
    for (int n = 0; n < P; ++n) {
      out[n] = 0.0f;
      for (int k = 0; k < P; ++k) out[n] = out[n] + in[k] * basis[k * P + n];
    }
  } else {
    std::printf("Error: DCT1D flag should be 1 (forward) or -1 (inverse). \n");
  }
}

// The 2-D transform of a patch of P rows of P floats (the caller checks the
// row lengths), rows first, then columns. An invalid flag leaves the zero
// temporaries as they are, and the patch receives them.
template <int P>
void dct2d(const float *basis, std::vector<std::vector<float>> &patch, int flag) {
  float t1[P][P] = {};
  for (int r = 0; r < P; ++r) dct1d<P>(basis, patch[r].data(), t1[r], flag);
  float t2[P][P];
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < P; ++j) t2[j][i] = t1[i][j];
  for (int r = 0; r < P; ++r) dct1d<P>(basis, t2[r], t1[r], flag);
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < P; ++j) patch[j][i] = t1[i][j];
}

template <int P>
void rows_scalar(const float *tables, const float *src, int count, float *out) {
  for (long x = 0; x < count; ++x) dct1d<P>(tables, src + x, out + x * P, 1);
}

template <int P>
void forward_scalar(const float *tables, const float *const *rows, int x, float *coef) {
  float col[P], res[P];
  for (int l = 0; l < P; ++l) {
    for (int m = 0; m < P; ++m) col[m] = rows[m][x * P + l];
    dct1d<P>(tables, col, res, 1);
    for (int k = 0; k < P; ++k) coef[k * P + l] = res[k];
  }
}

template <int P>
void inverse_add_scalar(const float *tables, const float *coef, float threshold, float *acc,
                        long stride) {
  float kept[P * P], u[P][P], col[P], res[P];
  for (int i = 0; i < P * P; ++i) kept[i] = threshold > std::fabs(coef[i]) ? 0.0f : coef[i];
  for (int k = 0; k < P; ++k) dct1d<P>(tables, kept + k * P, u[k], -1);
  for (int n = 0; n < P; ++n) {
    for (int k = 0; k < P; ++k) col[k] = u[k][n];
    dct1d<P>(tables, col, res, -1);
    for (int m = 0; m < P; ++m) acc[m * stride + n] += res[m];
  }
}

// The unit's kernels for one instruction set, built on first use and only
// after the processor check (the wider builds may use wider instructions even
// to fill in their table).
template <int P>
const DctKernels *select_kernels(DctIsa isa, const float *tables) {
  if (!dct_cpu_has(isa)) return nullptr;
  switch (isa) {
    case DctIsa::scalar: {
      static const DctKernels k = make_dct_kernels<P, 1>(
          tables, &rows_scalar<P>, &forward_scalar<P>, &inverse_add_scalar<P>);
      return &k;
    }
#if defined(__x86_64__)
    case DctIsa::sse2: {
      static const DctKernels k = simd_kernels<P, VecSse>(tables);
      return &k;
    }
    case DctIsa::avx2: {
      static const DctKernels k = dct_kernels_avx2(tables, DctSide<P>());
      return &k;
    }
    case DctIsa::avx512: {
      static const DctKernels k = dct_kernels_avx512(tables, DctSide<P>());
      return &k;
    }
#endif
    default:
      return nullptr;
  }
}

}  // namespace

#endif  // DCT_BLOCK_H
