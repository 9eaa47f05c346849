// Poisson-Gaussian noise, as photon-counting detectors give it: a sample of
// clean value x becomes a * Poisson(x / a) + N(0, b), of mean x and variance
// a * x + b, drawn from a generator state that the caller owns.
#ifndef POISSON_GAUSSIAN_NOISE_H
#define POISSON_GAUSSIAN_NOISE_H

#include <cstddef>

#include "noise/mt19937ar.h"

// One Poisson variate of mean lambda >= 0 (inversion below 10, transformed
// rejection above, both exact).
double poisson_variate(mt_state &st, double lambda);

// out[i] = a * Poisson(max(in[i], 0) / a) + sqrt(b) * N(0, 1) for i < count,
// in index order (a = 0: the Gaussian part alone; a, b >= 0). in and out may
// be the same buffer.
void add_poisson_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count,
                                double a, double b);

#endif  // POISSON_GAUSSIAN_NOISE_H
