// Weighted aggregation of overlapping block estimates into an image plane.
#ifndef TARNEL_AGGREGATION_H
#define TARNEL_AGGREGATION_H

#include <vector>

namespace tarnel {

// The 8x8 separable Kaiser window (shape beta) that tapers each block's
// contribution towards its border, where block estimates are least reliable.
void kaiser_window(float beta, std::vector<float> &window);

// Numerator and denominator planes of one channel (width w).
struct Accumulator {
  std::vector<float> num, den;
  unsigned w = 0;
  void reset(unsigned width, unsigned height);
  // Adds weight * window * block (8 rows of 8, contiguous) at pos.
  void add(unsigned pos, const float *block, float weight, const std::vector<float> &window);
  // out[i] = num[i] / den[i]; samples that no block covered keep `fallback`.
  void finish(std::vector<float> &out, const std::vector<float> &fallback) const;
};

}  // namespace tarnel

#endif  // TARNEL_AGGREGATION_H
