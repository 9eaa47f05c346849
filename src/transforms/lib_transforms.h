// Separable transforms for block-based denoisers: the bior1.5 wavelet filters,
// periodic-extension index tables, a multi-level 2-D biorthogonal wavelet
// transform of square blocks and an unnormalised Walsh-Hadamard transform.
//
// All arithmetic is single precision with a fixed order of operations. Nothing
// is validated: every size limit below is a precondition of the caller.
#ifndef LIB_TRANSFORMS_H
#define LIB_TRANSFORMS_H

#include <math.h>
#include <cmath>
#include <vector>

// Resizes the four filters to 10 taps and fills them with the bior1.5
// decomposition low/high-pass and reconstruction low/high-pass filters.
void bior15_coef(std::vector<float> &lp_dec, std::vector<float> &hp_dec, std::vector<float> &lp_rec,
                 std::vector<float> &hp_rec);

// ind[i] = (i - L) mod N for i < N + 2L: reading x through ind extends it
// periodically by L samples on each side. Requires ind.size() >= N + 2L.
// Entries beyond N + 2L are untouched; with N = 0 nothing is written.
void per_ext_ind(std::vector<unsigned> &ind, unsigned N, unsigned L);

// Smallest k with 2^k >= N (0 for N = 0 and 1, 32 above 2^31).
//
// Only an unsigned argument selects this overload: beside it the standard
// log2 keeps its meaning for float, double and long double, and an int or
// other integer argument still means the standard log2 of that value as a
// double. <math.h> brings the standard overloads into the global namespace,
// where a bare log2(8) would otherwise be ambiguous between this function
// and log2(double).
unsigned log2(unsigned N);

// Copies the N x N block starting at input[in_start] (row stride in_stride)
// to output[out_start] (row stride N) and transforms it there, log2(N)
// levels, into the multi-level pyramid layout: each level filters the rows,
// then the columns, of its top-left region with periodic extension and
// leaves the low-low quadrant at the top left for the next level.
// Preconditions: N is a power of two (otherwise the result stays inside the
// block but is no pyramid); output holds out_start + N*N elements and input
// every sample of the N source rows; lp_dec.size() is even and at least 2
// and hp_dec has at least as many taps. Nothing else in output is touched.
void bior_2d_forward(const std::vector<float> &input, std::vector<float> &output, unsigned N,
                     unsigned in_start, unsigned in_stride, unsigned out_start,
                     const std::vector<float> &lp_dec, const std::vector<float> &hp_dec);

// Same result as bior_2d_forward, bit for bit, with caller-owned working
// storage and no allocation, so that one pair of buffers serves many calls.
// Preconditions as for bior_2d_forward, and: tmp holds exactly N + 2S and
// ind at least N + 2S entries, S = lp_dec.size() / 2 - 1. Whatever ind held
// before does not matter; on return both hold working values.
void bior_2d_forward_test(const std::vector<float> &input, std::vector<float> &output, unsigned N,
                          unsigned in_start, unsigned in_stride, unsigned out_start,
                          const std::vector<float> &lp_dec, const std::vector<float> &hp_dec,
                          std::vector<float> &tmp, std::vector<unsigned> &ind);

// In-place synthesis of the N x N block at signal[start] (row stride N),
// from the coarsest level to the finest: for d = 2, 4, ..., N the columns,
// then the rows, of the top-left d x d region turn each low-pass sample m
// and high-pass sample m + d/2 into the output pair 2m, 2m + 1, with the
// periodic extension growing with the level.
//
// This is not the inverse of bior_2d_forward in general: with the bior1.5
// filters it undoes the forward transform (to single-precision accuracy)
// for N = 1, 2 and 4 and for constant blocks, but not for N >= 8: with the
// line only twice the band length, every tap falls on one of two samples, so
// the synthesis amounts to a two-tap (Haar) one, which matches the ten-tap
// analysis only while the lines are at most 4 samples long.
// Preconditions: N is a power of two (for other N only the levels that fit
// inside the block are applied); signal holds start + N*N elements;
// lp_rec.size() is even and at least 2 and hp_rec has at least as many
// taps. Nothing outside the block is touched; N <= 1 leaves it unchanged.
void bior_2d_inverse(std::vector<float> &signal, unsigned N, unsigned start,
                     const std::vector<float> &lp_rec, const std::vector<float> &hp_rec);

// In-place unnormalised Walsh-Hadamard transform of vec[start .. start+N-1],
// outputs in bit-reversed (dyadic) order; applying it twice multiplies by N.
// Preconditions: N is a power of two (other N leave part of the run
// untransformed; N = 0 does nothing); vec holds start + N elements and tmp
// at least N / 2. Only the run is read or written in vec; tmp is used as
// scratch for N > 2 only.
void hadamard_transform(std::vector<float> &vec, std::vector<float> &tmp, unsigned N,
                        unsigned start);

#endif  // LIB_TRANSFORMS_H
