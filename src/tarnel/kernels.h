// The inner kernels of the two-stage denoiser, one set per instruction set:
// the 8x8 DCT both ways, the Hadamard transform along a stack of blocks, the
// bounded block distance, the hard threshold and Wiener shrinkage of a
// stack, and the windowed addition of a block into the sums.
//
// Every set gives the bits of the plain scalar set, its reference: vector
// lanes only ever hold different outputs (or different elements of an
// element-wise step), each computed with the scalar kernel's operations in
// its order; sums over elements (the Wiener energy) run in eight lanes in
// the scalar set too.
#ifndef TARNEL_KERNELS_H
#define TARNEL_KERNELS_H

#include <cstddef>
#include <initializer_list>

#include "cpu/cpu_features.h"

namespace tarnel {

struct Kernels {
  // The orthonormal 2-D DCT of an 8x8 block (see dct8x8_forward). in: 8
  // rows of 8 samples (row stride `stride`); out: 64 coefficients.
  void (*dct_forward)(const float *in, unsigned stride, float *out);
  // Its inverse. in: 64 coefficients; out: 8 rows of 8 samples (row stride
  // `stride`).
  void (*dct_inverse)(const float *in, float *out, unsigned stride);
  // hadamard_stack (block_transform.h), then every coefficient times scale
  // (none when scale is 1).
  void (*hadamard)(float *blocks, float *tmp, unsigned n, float scale);
  // See block_distance_bounded (block_matching.h).
  float (*distance)(const float *a, const float *b, unsigned stride, float bound);
  // out[i] = the full distance between the blocks at ref and cand + i, for
  // i < count (one row stride for both).
  void (*distance_row)(const float *ref, const float *cand, unsigned stride, unsigned count,
                       float *out);
  // The column sums of distance, which the references of a row share where
  // their blocks overlap: for p < count and l < 8, out[8 p + l] = the sum of
  // d * d down the rows r = 0..7 from +0, with d = ref[r * ref_stride + p] -
  // cand[r * cand_stride + p + l] (column p against eight candidates).
  void (*column_sums)(const float *ref, unsigned ref_stride, const float *cand,
                      unsigned cand_stride, unsigned count, float *out);
  // Distances from those sums, folded as distance's: for i < n and l < 8,
  // out[i * out_stride + l] = the mean over columns x[i] + c (c < 8) of
  // sums[8 (x[i] + c) + l].
  void (*column_means)(const float *sums, const unsigned *x, unsigned n, float *out,
                       std::size_t out_stride);
  // Over n blocks of 64 coefficients: v = 0 where |v| < limit[q] (q the
  // position in the block); returns how many were kept.
  unsigned (*threshold)(float *v, unsigned n, const float *limit);
  // Over n blocks: g = p^2 / (p^2 + noise[q]) (1 where that sum is not
  // positive) with p the pilot's coefficient, v *= g; returns the sum of
  // g^2: element i added into running sum i mod 8 (from +0), the eight
  // folded as (0 + 4) + (1 + 5), (2 + 6) + (3 + 7), then those two.
  float (*wiener)(float *v, const float *pilot, unsigned n, const float *noise);
  // num[r * stride + c] += (weight * window[8r + c]) * block[8r + c] and
  // den[...] += weight * window[8r + c], for the 8 x 8 block.
  void (*accumulate)(float *num, float *den, std::size_t stride, const float *block, float weight,
                     const float *window);
  // dct_inverse of in, then accumulate of that block (the same bits).
  void (*inverse_accumulate)(const float *in, float *num, float *den, std::size_t stride,
                             float weight, const float *window);
};

// vector: generic vectors of eight lanes in the build's own instruction set
// (pairs of 4-lane registers on x86-64 without AVX, on arm64); avx2 exists on
// x86-64 only.
enum class KernelIsa { scalar, vector, avx2 };

// The processor level each set needs.
inline dctsuite::Simd kernel_isa_level(KernelIsa isa) {
  return isa == KernelIsa::avx2     ? dctsuite::Simd::avx2
         : isa == KernelIsa::vector ? dctsuite::Simd::vector
                                    : dctsuite::Simd::scalar;
}

// The widest set at or below dctsuite::chosen_simd() that this build and
// this processor run, found by asking set(isa) (null: not here).
template <typename Set>
const Set *chosen_set(const Set *(*set)(KernelIsa)) {
  for (KernelIsa isa : {KernelIsa::avx2, KernelIsa::vector})
    if (dctsuite::simd_chosen(kernel_isa_level(isa)))
      if (const Set *s = set(isa)) return s;
  return set(KernelIsa::scalar);
}

// The set of one instruction set, or null when this build or this processor
// lacks it.
const Kernels *kernels_for(KernelIsa isa);

// The widest set at or below dctsuite::chosen_simd() (chosen once).
const Kernels &kernels();

}  // namespace tarnel

#endif  // TARNEL_KERNELS_H
