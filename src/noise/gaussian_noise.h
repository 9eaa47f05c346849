// Additive Gaussian white noise by the cosine form of Box-Muller, drawn from a
// generator state that the caller owns.
#ifndef GAUSSIAN_NOISE_H
#define GAUSSIAN_NOISE_H

#include <cstddef>

#include "noise/mt19937ar.h"

// out[i] = in[i] + sigma * sqrt(-2 ln u1) * cos(2 pi u2) for i < count, with
// u1 then u2 drawn from st for each sample in index order. Each sample is
// read before its output is written, so in and out may be the same buffer.
void add_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count, float sigma);

#endif  // GAUSSIAN_NOISE_H
