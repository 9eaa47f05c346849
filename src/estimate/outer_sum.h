// Sums of outer products x x' of many short float vectors: the kernel of the
// patch covariance in the noise estimate.
#ifndef ESTIMATE_OUTER_SUM_H
#define ESTIMATE_OUTER_SUM_H

#include <cstddef>

namespace dctsuite {

// Row stride, in floats, of the vectors and of the sum for vectors of length
// d: d rounded up to whole groups of 4.
inline std::size_t outer_sum_stride(std::size_t d) { return (d + 3) / 4 * 4; }

// For each of the n vectors x (row r at rows + r * stride, its d entries
// followed by zeros up to stride), adds x[i] * x[j] to acc[i * stride + j] for
// every j <= i (and for some j up to the end of i's group of 4). Vectors are
// taken four at a time: each entry gains ((x0 x0' + x1 x1') + x2 x2') + x3 x3'
// in that order, and the last n % 4 vectors one by one.
// Eight lanes on processors with AVX2, else four, else the plain form (as
// dctsuite::chosen_simd() allows); the same bits every way.
void outer_sum_add(const float *rows, std::size_t n, std::size_t d, float *acc);

// The four-lane form, on any processor.
void outer_sum_add_lanes4(const float *rows, std::size_t n, std::size_t d, float *acc);

// The same, one scalar at a time: the reference of the one above, with the
// same bits.
void outer_sum_add_plain(const float *rows, std::size_t n, std::size_t d, float *acc);

}  // namespace dctsuite

#endif  // ESTIMATE_OUTER_SUM_H
