// Image utilities of the two-stage denoiser: PNG loading and saving, noise
// synthesis and quality measures. Images are planar float sequences on the
// 0..255 scale (channel planes one after another, rows top to bottom).
#ifndef TARNEL_UTILITIES_H
#define TARNEL_UTILITIES_H

#include <vector>

#include "io/io_png.h"

// Reads a 1- or 3-channel PNG into img (replacing its contents) and sets the
// three dimensions. Prints one line and returns non-zero on failure; the
// dimensions are then left untouched.
int load_image(char *name, std::vector<float> &img, unsigned *width, unsigned *height,
               unsigned *chnls);

// Writes img as an 8-bit PNG (samples rounded and clamped) with
// tarnel_save_options(), through the suite's safe outputs. Prints one line
// and returns non-zero when img is too short for the dimensions or the
// write fails.
int save_image(char *name, std::vector<float> &img, const unsigned width, const unsigned height,
               const unsigned chnls);

// The encoder settings of save_image: rows in order (no Adam7), the Up
// filter and zlib level 1, chosen for speed, deflated in pieces on
// dctsuite::default_threads() threads (the same bytes for every count).
io_png_write_options tarnel_save_options();

// img_noisy = img plus Gaussian white noise of standard deviation sigma,
// drawn from the suite's generator seeded from the clock. img_noisy is
// resized to img when their sizes differ.
void add_noise(const std::vector<float> &img, std::vector<float> &img_noisy, const float sigma);

// RMSE over all samples and PSNR = 20 log10(255 / RMSE), on the default
// threads (the same bits for every count). Fails (non-zero, one line
// printed, outputs untouched) for images of different or zero size.
int compute_psnr(const std::vector<float> &img_1, const std::vector<float> &img_2, float *psnr,
                 float *rmse);
// The same on a given thread count.
int compute_psnr(const std::vector<float> &img_1, const std::vector<float> &img_2, float *psnr,
                 float *rmse, unsigned threads);

// img_diff = 128 + (img - img_denoised) scaled so that +-3 sigma spans
// 0..255, clamped; unit scale when sigma is not positive. img_diff is
// resized to img. Fails for images of different size.
int compute_diff(const std::vector<float> &img, const std::vector<float> &img_denoised,
                 std::vector<float> &img_diff, const float sigma);

namespace tarnel {

// The noise of add_noise from a given seed, so that test images and
// benchmarks are reproducible; the same bits for every thread count.
void add_noise_seeded(const std::vector<float> &img, std::vector<float> &img_noisy, float sigma,
                      unsigned long seed, unsigned threads = 1);

}  // namespace tarnel

#endif  // TARNEL_UTILITIES_H
