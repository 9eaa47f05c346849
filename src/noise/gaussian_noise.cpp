#include "noise/gaussian_noise.h"

#include <cmath>

void add_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count, float sigma) {
  for (std::size_t i = 0; i < count; i++) {
    const double u1 = mt_genrand_res53_r(&st);
    const double u2 = mt_genrand_res53_r(&st);
    out[i] = gaussian_noise_sample(in[i], u1, u2, sigma);
  }
}
