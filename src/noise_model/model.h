// The Poisson-Gaussian noise model: the noise of a sample whose clean value
// is x has variance a * x + b, per channel, on the image's own sample scale
// (0..white). a is the gain of the shot noise (the scale's step per counted
// photon or electron), b the variance of the signal-independent part.
#ifndef NOISE_MODEL_MODEL_H
#define NOISE_MODEL_MODEL_H

#include <cstddef>
#include <vector>

namespace dctsuite {

struct NoiseModel {
  std::size_t channels = 1;  // 1 or 3
  double white = 255.0;      // the top of the sample scale a and b are on
  double a[3] = {0.0, 0.0, 0.0};
  double b[3] = {0.0, 0.0, 0.0};

  // Noise variance of channel c at clean level x (never below 0).
  double variance(std::size_t c, double x) const {
    const double v = a[c] * x + b[c];
    return v > 0.0 ? v : 0.0;
  }
};

// Whether every channel's noise is white for practical purposes: a == 0.
inline bool is_white(const NoiseModel &m) {
  for (std::size_t c = 0; c < m.channels; c++)
    if (m.a[c] != 0.0) return false;
  return true;
}

}  // namespace dctsuite

#endif  // NOISE_MODEL_MODEL_H
