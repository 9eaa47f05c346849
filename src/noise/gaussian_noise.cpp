#include "noise/gaussian_noise.h"

#include <algorithm>
#include <cmath>

void add_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count, float sigma) {
  // The draws a block at a time (vector code), then the samples from them.
  const std::size_t kBlock = 1024;
  double u[2 * kBlock];
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t n = std::min(kBlock, count - start);
    mt_genrand_res53_block_r(&st, u, 2 * n);
    for (std::size_t i = 0; i < n; i++)
      out[start + i] = gaussian_noise_sample(in[start + i], u[2 * i], u[2 * i + 1], sigma);
  }
}
