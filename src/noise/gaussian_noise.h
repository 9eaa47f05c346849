// Additive Gaussian white noise by the cosine form of Box-Muller, drawn from a
// generator state that the caller owns.
#ifndef GAUSSIAN_NOISE_H
#define GAUSSIAN_NOISE_H

#include <cmath>
#include <cstddef>

#include "noise/mt19937ar.h"

// out[i] = in[i] + sigma * sqrt(-2 ln u1) * cos(2 pi u2) for i < count, with
// u1 then u2 drawn from st for each sample in index order. Each sample is
// read before its output is written, so in and out may be the same buffer.
void add_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count, float sigma);

// One sample of it from its two draws: callers that draw in that order and
// transform elsewhere (on other threads) get the same bits.
inline float gaussian_noise_sample(float x, double u1, double u2, float sigma) {
  const double r = std::sqrt(std::log(u1) * -2.0) * (double)sigma;
  const double g = std::cos(u2 * 6.283185307179586) * r;
  return (float)g + x;
}

#endif  // GAUSSIAN_NOISE_H
