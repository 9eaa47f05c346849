// A denoiser that only copies, so that the driver built on it shows what
// reading and writing the images cost on their own.
#include <algorithm>

#include "denoise/DCTdenoising.h"

void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float, int) {
  std::copy(noisy.begin(), noisy.begin() + static_cast<long>(width) * height * channel,
            denoised.begin());
}
