// The two-stage denoiser core.
#ifndef TARNEL_H
#define TARNEL_H

#include <vector>

// Transform codes of tau_2D_hard / tau_2D_wien.
const unsigned TARNEL_DCT = 4, TARNEL_BIOR = 5;
// Colour-space codes.
const unsigned TARNEL_YUV = 0, TARNEL_YCBCR = 1, TARNEL_OPP = 2, TARNEL_RGB = 3;

// Denoises img_noisy (width x height x chnls planar samples, noise of
// standard deviation sigma) into img_basic (first stage) and img_denoised
// (second stage, with the first as its pilot). Both outputs are resized to
// the image; img_noisy is left unchanged. useSD_h / useSD_w select
// aggregation weights from each block estimate's standard deviation.
// Returns non-zero (one line printed) for an unknown code, a sample count
// that does not match the dimensions, or a negative sigma.
int run_tarnel(const float sigma, std::vector<float> &img_noisy, std::vector<float> &img_basic,
               std::vector<float> &img_denoised, const unsigned width, const unsigned height,
               const unsigned chnls, const bool useSD_h, const bool useSD_w,
               const unsigned tau_2D_hard, const unsigned tau_2D_wien, const unsigned color_space);

#endif  // TARNEL_H
