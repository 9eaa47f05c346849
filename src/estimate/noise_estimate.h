// Noise level of one image: the standard deviation sigma of additive white
// Gaussian noise, estimated from the image alone.
//
// The estimate looks through texture (it measures the noise floor of the
// patches that look like noise alone, in the directions where image structure
// is weakest) and through clipping (samples at 0 or 255 carry less noise).
// One sigma serves all channels. Safe to call from any thread; no state
// outlives a call.
#ifndef NOISE_ESTIMATE_H
#define NOISE_ESTIMATE_H

#include <cstddef>

namespace dctsuite {

struct NoiseEstimateOptions {
  // Side of the square patches, 4 to 10.
  unsigned patch = 7;
  // At most this many patches enter the final covariance (an even subsample
  // of those selected); fewer is faster and noisier.
  std::size_t max_patches = 10000;
  // Patches touching 0 or 255 are left out and the truncation of the noise
  // in the rest is corrected for.
  bool clipping = true;
  // In images of whole-number samples the rounding's own variance, 1/12, is
  // taken off.
  bool quantisation = true;
};

// Sigma on the 0..255 scale of `image`, a planar image of width * height *
// channels samples (channels 1 or 3, one plane after another). Samples at 0
// or 255 count as clipped, unless some sample lies beyond that end (then
// nothing was cut there); whole-number samples count as rounded.
// Throws std::invalid_argument for a null image, a zero size, a channel count
// other than 1 or 3, a non-finite sample, options out of range, an image
// smaller than one patch, or one too small to measure (fewer than 64
// positions of a 4x4 patch, as in a 10x10 grey image).
// Throws std::domain_error where nearly every sample is clipped but not all
// (too few patches free of clipped samples are left to measure), and where
// no noise level fits: an estimate beyond the largest spread that the
// samples can have (127.5 on the 0..255 scale; half the samples' range for
// an image beyond it), which patterns far from Gaussian noise can give.
// Returns 0 for an image whose every sample is clipped (all black or all
// white).
double estimate_sigma(const float *image, std::size_t width, std::size_t height,
                      std::size_t channels, const NoiseEstimateOptions &options = {});

// The same for 8-bit samples, as a PNG decoder gives them: the estimate of
// the same image in float, bit for bit, without a float copy of it.
double estimate_sigma_u8(const unsigned char *image, std::size_t width, std::size_t height,
                         std::size_t channels, const NoiseEstimateOptions &options = {});

// Below both, the estimate rests on too few places that look like noise
// alone: fewer flat patches than this, and fewer than one in this many of
// the usable ones. (Noisy photographs of fine texture fall below both; small
// images of noise alone, whose patches are nearly all flat, do not.)
constexpr std::size_t kFewFlatPatches = 1000;
constexpr std::size_t kFewFlatShare = 100;

// The estimate with what it rests on.
struct NoiseEstimate {
  double sigma;
  // Patches whose energy lies below the cut for noise alone at that sigma,
  // and the patches free of clipped samples that were looked at.
  std::size_t flat_patches, usable_patches;
  // Too few flat places were found to trust the figure (dense fine texture
  // everywhere): the noise and the picture's own grain are not told apart.
  bool few_flat_places() const;
};
NoiseEstimate estimate_noise_level(const float *image, std::size_t width, std::size_t height,
                                   std::size_t channels, const NoiseEstimateOptions &options = {});
NoiseEstimate estimate_noise_level_u8(const unsigned char *image, std::size_t width,
                                      std::size_t height, std::size_t channels,
                                      const NoiseEstimateOptions &options = {});

}  // namespace dctsuite

#endif  // NOISE_ESTIMATE_H
