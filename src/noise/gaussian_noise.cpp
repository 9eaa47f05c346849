#include "noise/gaussian_noise.h"

#include <cmath>

void add_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count, float sigma) {
  for (std::size_t i = 0; i < count; i++) {
    const float x = in[i];
    const double r = std::sqrt(std::log(mt_genrand_res53_r(&st)) * -2.0) * (double)sigma;
    const double g = std::cos(mt_genrand_res53_r(&st) * 6.283185307179586) * r;
    out[i] = (float)g + x;
  }
}
