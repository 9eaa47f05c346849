/*
 * Blends overlapping blocks into a plane by keeping a weighted sum and a sum of weights per
 * sample, then dividing. reset() must come first, as it sizes and zeroes the sums that the add
 * methods index without checks. Bands filled separately are merged with add_to() before finish()
 * divides. Positions passed in are those of the whole plane and are shifted to the band inside.
 */
#include "tarnel/aggregation.h"

#include <algorithm>
#include <cmath>

#include "tarnel/block_transform.h"
#include "tarnel/kernels.h"

namespace tarnel {

namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 50; k++) {
    // Term k is (x/2)^(2k) / (k!)^2, so it follows from the last one by a factor (x / 2k)^2, with
    // no factorial to overflow.
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

void kaiser_window(float beta, std::vector<float> &window) {
  double k1[kBlock];
  const double n = kBlock - 1;
  for (unsigned i = 0; i < kBlock; i++) {
    // r runs from -1 to 1; at both ends the root is 0 and the weight 1 / I0(beta), small but not
    // zero.
    const double r = 2.0 * i / n - 1.0;
    k1[i] = bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
  }
  window.resize(kBlockSize);
  for (unsigned i = 0; i < kBlock; i++)
    for (unsigned j = 0; j < kBlock; j++) window[i * kBlock + j] = (float)(k1[i] * k1[j]);
}

void Accumulator::reset(unsigned width, unsigned first, unsigned count) {
  w = width;
  first_row = first;
  rows = count;
  num.assign((size_t)width * count, 0.f);
  den.assign((size_t)width * count, 0.f);
}

void Accumulator::add(size_t pos, const float *block, float weight,
                      const std::vector<float> &window) {
  // With w = 100 and first_row = 16, plane position 1605 becomes 5.
  pos -= (size_t)first_row * w;
  kernels().accumulate(num.data() + pos, den.data() + pos, w, block, weight, window.data());
}

void Accumulator::add_inverse(size_t pos, const float *coef, float weight,
                              const std::vector<float> &window) {
  pos -= (size_t)first_row * w;
  kernels().inverse_accumulate(coef, num.data() + pos, den.data() + pos, w, weight, window.data());
}

void Accumulator::add_to(Accumulator &total, unsigned row_begin, unsigned row_end) const {
  const unsigned r0 = std::max(row_begin, first_row), r1 = std::min(row_end, first_row + rows);
  for (unsigned r = r0; r < r1; r++) {
    // The two bands may start at different rows, so each gets its own offset.
    const size_t src = (size_t)(r - first_row) * w, dst = (size_t)(r - total.first_row) * w;
    for (unsigned x = 0; x < w; x++) {
      total.num[dst + x] += num[src + x];
      total.den[dst + x] += den[src + x];
    }
  }
}

void Accumulator::finish(float *out, unsigned pad, const std::vector<float> &fallback,
                         unsigned row_begin, unsigned row_end) const {
  const unsigned ow = w - 2 * pad, oh = rows - 2 * pad;
  // The default row_end of ~0u is clipped to the output height here.
  for (unsigned y = row_begin; y < std::min(row_end, oh); y++)
    for (unsigned x = 0; x < ow; x++) {
      const size_t i = (size_t)(y + pad) * w + x + pad;
      // The test also avoids 0 / 0 where nothing was added.
      out[(size_t)y * ow + x] = den[i] > 0.f ? num[i] / den[i] : fallback[i];
    }
}

}  // namespace tarnel
