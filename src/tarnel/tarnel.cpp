#include "tarnel/tarnel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "tarnel/core.h"

int run_tarnel(const float sigma, std::vector<float> &img_noisy, std::vector<float> &img_basic,
               std::vector<float> &img_denoised, const unsigned width, const unsigned height,
               const unsigned chnls, const bool useSD_h, const bool useSD_w,
               const unsigned tau_2D_hard, const unsigned tau_2D_wien, const unsigned color_space) {
  if ((tau_2D_hard != TARNEL_DCT && tau_2D_hard != TARNEL_BIOR) ||
      (tau_2D_wien != TARNEL_DCT && tau_2D_wien != TARNEL_BIOR)) {
    std::printf("run_tarnel: unknown 2-D transform code\n");
    return 1;
  }
  if (color_space > TARNEL_RGB) {
    std::printf("run_tarnel: unknown colour space code\n");
    return 1;
  }
  // The core indexes the planes, mirrored out by a block on every side, in
  // 32 bits.
  if (((uint64_t)width + 16) * ((uint64_t)height + 16) > UINT32_MAX) {
    std::printf("run_tarnel: image of %ux%u is too large\n", width, height);
    return 1;
  }
  const uint64_t count = (uint64_t)width * height * chnls;
  if (count == 0 || count != img_noisy.size() || (chnls != 1 && chnls != 3)) {
    std::printf("run_tarnel: image of %ux%ux%u does not match its %zu samples\n", width, height,
                chnls, img_noisy.size());
    return 1;
  }
  // NaN, infinite (or overflowed, such as 1e40) and negative levels give no
  // meaningful thresholds: refuse them instead of producing garbage.
  if (!(sigma >= 0.f) || !std::isfinite(sigma)) {
    std::printf("run_tarnel: sigma must be a finite number, not negative\n");
    return 1;
  }
  tarnel::denoise(sigma, img_noisy, img_basic, img_denoised, width, height, chnls, useSD_h, useSD_w,
                  tau_2D_hard, tau_2D_wien, color_space, tarnel::params_for(sigma, true));
  return 0;
}
