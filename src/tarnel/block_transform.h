// 2-D transforms of the 8x8 blocks of the two-stage denoiser.
//
// The DCT kernels reproduce DCT2D of the dct8 unit bit for bit (same basis,
// same order of every sum) without its per-call allocations; DCT2D stays
// their reference. The bior1.5 forward transform is the transform module's;
// its inverse here is exact, unlike the module's for blocks of side 8.
#ifndef TARNEL_BLOCK_TRANSFORM_H
#define TARNEL_BLOCK_TRANSFORM_H

#include <vector>

namespace tarnel {

const unsigned kBlock = 8;             // side of every block
const unsigned kBlockSize = 64;        // samples of a block

// in: 8 rows of 8 samples, row stride `stride`; out: 64 coefficients, row
// after row ([vertical frequency][horizontal frequency]).
void dct8x8_forward(const float *in, unsigned stride, float *out);
// in: 64 coefficients; out: 8 rows of 8 samples, row stride `stride`.
void dct8x8_inverse(const float *in, float *out, unsigned stride);

// Filters and working storage of the wavelet; one per thread of work.
struct Bior8 {
  std::vector<float> lp_dec, hp_dec, lp_rec, hp_rec, tmp;
  std::vector<unsigned> ind;
  Bior8();
};

// Three-level bior1.5 pyramid of the block of `plane` starting at `start`
// (row stride `stride`), written to out[out_start .. out_start + 63];
// identical to bior_2d_forward.
void bior8x8_forward(const std::vector<float> &plane, unsigned start, unsigned stride,
                     std::vector<float> &out, unsigned out_start, Bior8 &ws);
// The exact inverse of bior8x8_forward (to rounding): 64 coefficients in,
// 8 rows of 8 samples out with row stride `stride`.
void bior8x8_inverse(const float *in, float *out, unsigned stride);

// Transform code 4 (DCT) or 5 (bior1.5); other codes are the caller's
// error. blocks[out_start ..] receives the 64 coefficients.
void block_forward(unsigned tau, const std::vector<float> &plane, unsigned start,
                   unsigned stride, std::vector<float> &blocks, unsigned out_start,
                   Bior8 &ws);
void block_inverse(unsigned tau, const float *in, float *out, unsigned stride);

}  // namespace tarnel

#endif  // TARNEL_BLOCK_TRANSFORM_H
