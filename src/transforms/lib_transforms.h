// Separable transforms for block-based denoisers: the bior1.5 wavelet filters,
// periodic-extension index tables, a multi-level 2-D biorthogonal wavelet
// transform of square blocks and an unnormalised Walsh-Hadamard transform.
//
// All arithmetic is single precision with a fixed order of operations. Nothing
// is validated: every size limit below is a precondition of the caller.
#ifndef LIB_TRANSFORMS_H
#define LIB_TRANSFORMS_H

#include <cmath>
#include <vector>

// Resizes the four filters to 10 taps and fills them with the bior1.5
// decomposition low/high-pass and reconstruction low/high-pass filters.
void bior15_coef(std::vector<float> &lp_dec, std::vector<float> &hp_dec,
                 std::vector<float> &lp_rec, std::vector<float> &hp_rec);

// ind[i] = (i - L) mod N for i < N + 2L. Requires ind.size() >= N + 2L and
// N >= 1 whenever L > 0. Entries beyond N + 2L are untouched.
void per_ext_ind(std::vector<unsigned> &ind, unsigned N, unsigned L);

// Smallest k with 2^k >= N (0 for N = 0 and 1). Requires N <= 2^31.
unsigned log2(unsigned N);

// Copies the N x N block starting at input[in_start] (row stride in_stride)
// to output[out_start] (row stride N) and transforms it there into the
// multi-level pyramid layout. N must be a power of two.
void bior_2d_forward(const std::vector<float> &input, std::vector<float> &output,
                     unsigned N, unsigned in_start, unsigned in_stride,
                     unsigned out_start, const std::vector<float> &lp_dec,
                     const std::vector<float> &hp_dec);

// Same result as bior_2d_forward, with caller-owned working storage and no
// allocation: tmp must hold exactly N + 2S and ind at least N + 2S entries,
// S = lp_dec.size() / 2 - 1.
void bior_2d_forward_test(const std::vector<float> &input, std::vector<float> &output,
                          unsigned N, unsigned in_start, unsigned in_stride,
                          unsigned out_start, const std::vector<float> &lp_dec,
                          const std::vector<float> &hp_dec, std::vector<float> &tmp,
                          std::vector<unsigned> &ind);

void bior_2d_inverse(std::vector<float> &signal, unsigned N, unsigned start,
                     const std::vector<float> &lp_rec, const std::vector<float> &hp_rec);

// In-place unnormalised Walsh-Hadamard transform of vec[start .. start+N-1],
// outputs in bit-reversed (dyadic) order; applying it twice multiplies by N.
// N must be a power of two; tmp must hold at least N / 2 entries.
void hadamard_transform(std::vector<float> &vec, std::vector<float> &tmp,
                        unsigned N, unsigned start);

#endif  // LIB_TRANSFORMS_H
