// 2-D transforms of the 8x8 blocks of the two-stage denoiser.
//
// The DCT is the orthonormal 8x8 DCT-II as butterflies (kernels_dct.h),
// checked against the transform computed in double precision. The bior1.5
// forward kernel reproduces bior_2d_forward of
// the transform module bit for bit, its reference; the inverse here is exact,
// unlike the module's for blocks of side 8.
#ifndef TARNEL_BLOCK_TRANSFORM_H
#define TARNEL_BLOCK_TRANSFORM_H

#include <cstddef>
#include <vector>

namespace tarnel {

const std::size_t kBlock = 8;       // side of every block
const std::size_t kBlockSize = 64;  // samples of a block

// in: 8 rows of 8 samples, row stride `stride`; out: 64 coefficients,
// column after column: out[8 u + v] has horizontal frequency u and vertical
// frequency v (the DC at 0).
void dct8x8_forward(const float *in, unsigned stride, float *out);
// in: 64 coefficients; out: 8 rows of 8 samples, row stride `stride`.
void dct8x8_inverse(const float *in, float *out, unsigned stride);

// The wavelet's filters, from the transform module.
struct Bior8 {
  std::vector<float> lp_dec, hp_dec, lp_rec, hp_rec;
  Bior8();
};

// Three-level bior1.5 pyramid (the module's layout) of the 8x8 block at in
// (row stride `stride`) into 64 contiguous coefficients.
void bior8x8_forward(const float *in, unsigned stride, float *out, const Bior8 &ws);
// The exact inverse of bior8x8_forward (to rounding): 64 coefficients in,
// 8 rows of 8 samples out with row stride `stride`.
void bior8x8_inverse(const float *in, float *out, unsigned stride);

// TARNEL_BIOR selects bior1.5, any other code the DCT (TARNEL_DCT).
void block_forward(unsigned tau, const float *in, unsigned stride, float *out, const Bior8 &ws);
void block_inverse(unsigned tau, const float *in, float *out, unsigned stride);

// Standard deviation of each of the 64 coefficients of the transform
// (TARNEL_DCT or TARNEL_BIOR) of white noise of standard deviation 1: all 1 for the
// orthonormal DCT; for the wavelet, whose analysis filters are not quite
// orthonormal, the norm of each coefficient's analysis vector (1 to 1.12).
const float *coefficient_noise_gains(unsigned tau);

// hadamard_transform of the transform module along a stack of n blocks
// (n a power of two; blocks of 64 coefficients one after another), applied
// to each of the 64 coefficient positions: the same butterflies, bit for
// bit, run on whole blocks at a time. tmp holds at least n blocks.
void hadamard_stack(float *blocks, float *tmp, unsigned n);

}  // namespace tarnel

#endif  // TARNEL_BLOCK_TRANSFORM_H
