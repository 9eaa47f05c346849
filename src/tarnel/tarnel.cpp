/*
 * Adapts a plain argument list to the core's options, takes the thread count from the environment,
 * and turns error strings into one printed line and a status code.
 */
#include "tarnel/tarnel.h"

#include <cstdio>
#include <string>

#include "parallel/parallel.h"
#include "tarnel/core.h"

int run_tarnel(const float sigma, std::vector<float> &img_noisy, std::vector<float> &img_basic,
               std::vector<float> &img_denoised, const unsigned width, const unsigned height,
               const unsigned chnls, const bool useSD_h, const bool useSD_w,
               const unsigned tau_2D_hard, const unsigned tau_2D_wien, const unsigned color_space) {
  tarnel::Options opt;
  opt.sigma = sigma;
  opt.tau_hard = tau_2D_hard;
  opt.tau_wien = tau_2D_wien;
  opt.color_space = color_space;
  opt.sd_hard = useSD_h;
  opt.sd_wien = useSD_w;
  // DCTSUITE_THREADS, else every CPU this process may use; a bad value is
  // refused, not replaced by a default.
  const std::string threads_error = dctsuite::threads_from_environment(&opt.threads);
  // Checked before denoise runs, so a bad thread setting returns with both output vectors
  // untouched.
  if (!threads_error.empty()) {
    std::printf("%s\n", threads_error.c_str());
    return 1;
  }
  const std::string err =
      tarnel::denoise(opt, img_noisy, width, height, chnls, img_basic, img_denoised);
  // An empty string means success; this failure also returns 1, so only the printed line tells the
  // two apart.
  if (!err.empty()) {
    std::printf("run_tarnel: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
