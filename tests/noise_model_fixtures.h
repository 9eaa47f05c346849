// Synthetic pictures with Poisson-Gaussian noise of a known model, for the
// noise model's tests.
#ifndef NOISE_MODEL_FIXTURES_H
#define NOISE_MODEL_FIXTURES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "noise/mt19937ar.h"
#include "noise/poisson_gaussian_noise.h"

namespace nm_fixture {

// A smooth picture over the levels lo..hi of the scale: broad bumps on a
// diagonal ramp, so that every level has flat places.
inline std::vector<float> smooth(std::size_t w, std::size_t h, double lo, double hi) {
  std::vector<float> im(w * h);
  for (std::size_t y = 0; y < h; y++)
    for (std::size_t x = 0; x < w; x++) {
      const double t = (static_cast<double>(x) / w + static_cast<double>(y) / h) / 2;
      const double bump = 0.08 * std::sin(x * 0.05) * std::cos(y * 0.04);
      im[y * w + x] = static_cast<float>(lo + (hi - lo) * std::clamp(t + bump, 0.0, 1.0));
    }
  return im;
}

// in plus noise of variance a x + b, from the given seed.
inline std::vector<float> noisy(const std::vector<float> &in, double a, double b,
                                unsigned long seed) {
  std::vector<float> out(in.size());
  mt_state st;
  mt_init_genrand_r(&st, seed);
  add_poisson_gaussian_noise(st, in.data(), out.data(), in.size(), a, b);
  return out;
}

// Rounded and clipped to 0..white, as an integer file holds it.
inline void quantise(std::vector<float> &im, float white) {
  for (float &v : im) v = std::clamp(std::floor(v + 0.5f), 0.0f, white);
}

}  // namespace nm_fixture

#endif  // NOISE_MODEL_FIXTURES_H
