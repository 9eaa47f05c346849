// The noise model of one image (model.h), estimated from the image alone.
//
// The local mean and the noise variance of the flattest patches of each
// channel, binned by level and fitted with the line a * x + b: texture is
// not noise (patches are selected against the noise the model itself
// predicts at their level, the noise is measured where the selection does
// not look, and levels with few flat patches or whose patches still read
// high are left out of the fit), and clipped samples at either end of the
// scale carry less noise (patches touching an end are left out, the
// truncation of the rest is corrected for). White Gaussian noise comes out as a = 0 and
// b = sigma^2, so that the same path serves it. Safe to call from any
// thread; no state outlives a call.
#ifndef NOISE_MODEL_ESTIMATE_H
#define NOISE_MODEL_ESTIMATE_H

#include <cstddef>
#include <vector>

#include "noise_model/model.h"

namespace dctsuite {

struct NoiseModelOptions {
  // The top of the sample scale: 255 for 8-bit data, 65535 for 16-bit.
  double white = 255.0;
  // Side of the square patches, 6 to 16.
  unsigned patch = 8;
  // Samples at 0 or white count as clipped (unless some sample lies beyond
  // that end: then nothing was cut there).
  bool clipping = true;
  // In images of whole-number samples the rounding's own variance, 1/12, is
  // taken off b.
  bool quantisation = true;
};

// One patch that entered the fit: its mean and its noise variance.
struct LevelPoint {
  float mean, variance;
};

struct NoiseModelEstimate {
  NoiseModel model;
  // Patches in the final fit, per channel and in all.
  std::size_t channel_patches[3] = {0, 0, 0};
  std::size_t patches = 0;
  // false: too few flat places to measure (dense fine texture everywhere,
  // or nearly everything clipped); the model is then a guess.
  bool trusted = false;
  // The share of the scale between the lowest and the highest level that
  // entered the fit, the narrowest over the channels: a and b are told apart
  // only over a span of levels.
  double level_span = 0;
  // The fitted patches of each channel, an even subsample of at most
  // kMaxPoints, for plotting the noise level function.
  static constexpr std::size_t kMaxPoints = 4000;
  std::vector<LevelPoint> points[3];
};

// The model of `image`, width * height * channels planar samples (channels 1
// or 3) on the scale 0..options.white. Throws std::invalid_argument for a
// null image, a zero size, a channel count other than 1 or 3, a non-finite
// sample, options out of range or an image smaller than one patch. Never
// fails on content: an image with too little to measure gives an untrusted
// estimate (all clipped: a = b = 0).
NoiseModelEstimate estimate_noise_model(const float *image, std::size_t width, std::size_t height,
                                        std::size_t channels,
                                        const NoiseModelOptions &options = {});

}  // namespace dctsuite

#endif  // NOISE_MODEL_ESTIMATE_H
