// How close an image is to a reference: PSNR and SSIM per channel and over
// all of them, on the images' own scale 0..top.
#ifndef DCTSUITE_IMAGE_COMPARE_H
#define DCTSUITE_IMAGE_COMPARE_H

#include <cstddef>
#include <string>
#include <vector>

namespace dctsuite {

struct Score {
  double mse = 0.0;
  double psnr = 0.0;  // 10 log10(top^2 / mse); infinite for equal images
  double ssim = 0.0;  // mean SSIM
};

struct Comparison {
  std::vector<Score> channels;
  Score all;  // MSE and PSNR over every sample, SSIM the channels' mean
};

// SSIM with the usual 11 x 11 Gaussian window of deviation 1.5 (cut at the
// image's border and its weights renormalised, so that every pixel counts,
// in images of any size), constants (0.01 top)^2 and (0.03 top)^2.
// ref and img: planar, width x height x channels. The same figures for
// every thread count.
Comparison compare_planes(const float *ref, const float *img, std::size_t width, std::size_t height,
                          unsigned channels, double top, unsigned threads);

// One JSON object: {"psnr": P, "ssim": S, "mse": M, "channels": [{...}, ...]}
// (an infinite PSNR as null).
std::string comparison_json(const Comparison &c, const std::vector<std::string> &names);

}  // namespace dctsuite

#endif  // DCTSUITE_IMAGE_COMPARE_H
