// Quality and timing of the two-stage core, and reproducible noisy images.
//
//   tarnel_quality noise CLEAN.png SIGMA SEED NOISY.png
//       writes CLEAN plus Gaussian noise drawn from the given seed;
//   tarnel_quality run CLEAN.png NOISY.png SIGMA CORE [TAU_HARD TAU_WIEN SPACE]
//       denoises NOISY with CORE ("group" or "first") and prints
//       "psnr_noisy psnr_basic psnr_final seconds".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarnel/core.h"
#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"

int main(int argc, char **argv) {
  std::vector<float> clean, noisy, basic, final_estimate;
  unsigned w, h, c;
  if (argc == 6 && std::strcmp(argv[1], "noise") == 0) {
    if (load_image(argv[2], clean, &w, &h, &c) != 0) return 1;
    tarnel::add_noise_seeded(clean, noisy, (float)std::atof(argv[3]),
                             std::strtoul(argv[4], NULL, 10));
    return save_image(argv[5], noisy, w, h, c);
  }
  if (argc >= 6 && std::strcmp(argv[1], "run") == 0) {
    unsigned w2, h2, c2;
    if (load_image(argv[2], clean, &w, &h, &c) != 0) return 1;
    if (load_image(argv[3], noisy, &w2, &h2, &c2) != 0) return 1;
    const float sigma = (float)std::atof(argv[4]);
    const bool grouping = std::strcmp(argv[5], "first") != 0;
    const unsigned tau_h = argc > 6 ? (unsigned)std::atoi(argv[6]) : TARNEL_BIOR;
    const unsigned tau_w = argc > 7 ? (unsigned)std::atoi(argv[7]) : TARNEL_DCT;
    const unsigned space = argc > 8 ? (unsigned)std::atoi(argv[8]) : TARNEL_OPP;
    tarnel::Params p = tarnel::params_for(sigma, grouping);
    // For tuning: TARNEL_PARAMS="hstep hradius hgroup htau lambda wstep wradius
    // wgroup wtau beta prefilter_lambda" replaces the built-in choice.
    if (const char *env = std::getenv("TARNEL_PARAMS")) {
      float pre = 0;
      std::sscanf(env, "%u %u %u %f %f %u %u %u %f %f %f", &p.hard.step, &p.hard.radius,
                  &p.hard.max_group, &p.hard.tau_match, &p.hard.lambda, &p.wien.step,
                  &p.wien.radius, &p.wien.max_group, &p.wien.tau_match, &p.kaiser_beta, &pre);
      p.prefilter = pre > 0;
      p.prefilter_lambda = pre;
    }
    const auto t0 = std::chrono::steady_clock::now();
    tarnel::denoise(sigma, noisy, basic, final_estimate, w, h, c, false, false, tau_h, tau_w, space,
                    p);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    float pn, pb, pf, r;
    if (compute_psnr(clean, noisy, &pn, &r) || compute_psnr(clean, basic, &pb, &r) ||
        compute_psnr(clean, final_estimate, &pf, &r))
      return 1;
    std::printf("%.2f %.2f %.2f %.3f\n", pn, pb, pf, secs);
    return 0;
  }
  std::fprintf(stderr,
               "usage: tarnel_quality noise CLEAN.png SIGMA SEED NOISY.png\n"
               "       tarnel_quality run CLEAN.png NOISY.png SIGMA group|first "
               "[TAU_HARD TAU_WIEN SPACE]\n");
  return 1;
}
