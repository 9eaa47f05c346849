// Weighted aggregation of overlapping block estimates into an image plane.
#ifndef TARNEL_AGGREGATION_H
#define TARNEL_AGGREGATION_H

#include <cstddef>
#include <vector>

namespace tarnel {

// The 8x8 separable Kaiser window (shape beta) that tapers each block's
// contribution towards its border, where block estimates are least reliable.
void kaiser_window(float beta, std::vector<float> &window);

// Numerator and denominator sums of one channel over a band of rows of a
// plane of width w: rows first_row .. first_row + rows - 1.
struct Accumulator {
  std::vector<float> num, den;
  unsigned w = 0, first_row = 0, rows = 0;
  void reset(unsigned width, unsigned first, unsigned count);
  // Adds weight * window * block (8 rows of 8, contiguous) at plane position
  // pos (inside the band).
  void add(std::size_t pos, const float *block, float weight, const std::vector<float> &window);
  // add of the inverse 8x8 DCT of the 64 coefficients coef.
  void add_inverse(std::size_t pos, const float *coef, float weight,
                   const std::vector<float> &window);
  // Adds this band's sums over plane rows [row_begin, row_end) into `total`
  // (a band of the same width covering those rows).
  void add_to(Accumulator &total, unsigned row_begin, unsigned row_end) const;
  // out (w - 2 pad) x (rows - 2 pad) = num / den inside a border of `pad`
  // samples; samples that no block covered keep fallback's (a plane like this
  // one). Only output rows [row_begin, row_end) are written, so that
  // threads can share the pass.
  void finish(float *out, unsigned pad, const std::vector<float> &fallback, unsigned row_begin = 0,
              unsigned row_end = ~0u) const;
};

}  // namespace tarnel

#endif  // TARNEL_AGGREGATION_H
