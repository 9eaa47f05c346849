// Puts the plain pipeline behind the driver's entry point.
#include "denoise/DCTdenoising.h"
#include "literal_denoise.h"

void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float sigma, int flag_dct16x16) {
  literal::DCTdenoising(noisy, denoised, width, height, channel, sigma, flag_dct16x16);
}
