// Quality and timing of the two-stage core against the DCT window denoiser,
// and reproducible noisy images.
//
//   tarnel_quality noise CLEAN.png SIGMA SEED NOISY.png
//       writes CLEAN plus Gaussian noise drawn from the given seed;
//   tarnel_quality run CLEAN.png NOISY.png SIGMA CORE [TAU_HARD TAU_WIEN SPACE]
//       denoises NOISY with CORE ("group", or "alone": every block filtered
//       alone) and prints
//       "psnr_noisy psnr_basic psnr_final seconds";
//   tarnel_quality compare CLEAN.png SIGMA SEED [TAU_HARD TAU_WIEN SPACE [8BIT]]
//       adds the noise of that seed (as tarnel does: float samples, or with
//       8BIT = 1 rounded and clipped to bytes as a saved noisy PNG is),
//       denoises it with the DCT window denoiser (16x16) and the core, both
//       on one thread, and prints
//       "psnr_noisy psnr_window seconds psnr_basic psnr_final seconds".
// PSNRs of the float estimates (as tarnel's measures.txt gives them).
// TARNEL_PARAMS="hstep hradius hgroup htau lambda wstep wradius wgroup wtau
// beta blend" replaces the core's parameters, for tuning;
// TARNEL_DUMP=FILE makes compare write the clean, noisy, window, basic and
// final images there, as raw float planes one after another.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "tarnel/core.h"
#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

float psnr(const std::vector<float> &a, const std::vector<float> &b) {
  float p = 0.f, r;
  compute_psnr(a, b, &p, &r);
  return p;
}

tarnel::Options options(float sigma, bool grouping, int argc, char **argv, int first) {
  tarnel::Options o;
  o.sigma = sigma;
  o.tau_hard = argc > first ? (unsigned)std::atoi(argv[first]) : TARNEL_DCT;
  o.tau_wien = argc > first + 1 ? (unsigned)std::atoi(argv[first + 1]) : TARNEL_DCT;
  o.color_space = argc > first + 2 ? (unsigned)std::atoi(argv[first + 2]) : TARNEL_OPP;
  o.use_params = true;
  o.params = tarnel::params_for(sigma, grouping);
  tarnel::Params &p = o.params;
  if (const char *env = std::getenv("TARNEL_PARAMS")) {
    int blend = p.blend;
    std::sscanf(env, "%u %u %u %f %f %u %u %u %f %f %d", &p.hard.step, &p.hard.radius,
                &p.hard.max_group, &p.hard.tau_match, &p.hard.lambda, &p.wien.step, &p.wien.radius,
                &p.wien.max_group, &p.wien.tau_match, &p.kaiser_beta, &blend);
    p.blend = blend != 0;
  }
  return o;
}

}  // namespace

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
    if (w2 != w || h2 != h || c2 != c) {
      std::fprintf(stderr, "tarnel_quality: %s and %s differ in size\n", argv[2], argv[3]);
      return 1;
    }
    const float sigma = (float)std::atof(argv[4]);
    const tarnel::Options o = options(sigma, std::strcmp(argv[5], "alone") != 0, argc, argv, 6);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = tarnel::denoise(o, noisy, w, h, c, basic, final_estimate);
    const double secs = seconds_since(t0);
    if (!err.empty()) {
      std::fprintf(stderr, "tarnel_quality: %s\n", err.c_str());
      return 1;
    }
    std::printf("%.4f %.4f %.4f %.3f\n", psnr(clean, noisy), psnr(clean, basic),
                psnr(clean, final_estimate), secs);
    return 0;
  }
  if (argc >= 5 && std::strcmp(argv[1], "compare") == 0) {
    if (load_image(argv[2], clean, &w, &h, &c) != 0) return 1;
    const float sigma = (float)std::atof(argv[3]);
    tarnel::add_noise_seeded(clean, noisy, sigma, std::strtoul(argv[4], NULL, 10));
    if (argc > 8 && std::atoi(argv[8]) != 0)
      for (float &v : noisy) v = std::min(255.f, std::max(0.f, std::round(v)));
    std::vector<float> window(noisy.size());
    auto t0 = std::chrono::steady_clock::now();
    DCTdenoising_threads(noisy, window, (int)w, (int)h, (int)c, sigma, 0, 1);
    const double t_window = seconds_since(t0);
    const tarnel::Options o = options(sigma, true, argc, argv, 5);
    t0 = std::chrono::steady_clock::now();
    const std::string err = tarnel::denoise(o, noisy, w, h, c, basic, final_estimate);
    const double t_core = seconds_since(t0);
    if (!err.empty()) {
      std::fprintf(stderr, "tarnel_quality: %s\n", err.c_str());
      return 1;
    }
    if (const char *dump = std::getenv("TARNEL_DUMP")) {
      const std::vector<float> *all[] = {&clean, &noisy, &window, &basic, &final_estimate};
      if (FILE *f = std::fopen(dump, "wb")) {
        for (const std::vector<float> *v : all) std::fwrite(v->data(), sizeof(float), v->size(), f);
        std::fclose(f);
      }
    }
    std::printf("%.4f %.4f %.3f %.4f %.4f %.3f\n", psnr(clean, noisy), psnr(clean, window),
                t_window, psnr(clean, basic), psnr(clean, final_estimate), t_core);
    return 0;
  }
  std::fprintf(stderr,
               "usage: tarnel_quality noise CLEAN.png SIGMA SEED NOISY.png\n"
               "       tarnel_quality run CLEAN.png NOISY.png SIGMA group|alone "
               "[TAU_HARD TAU_WIEN SPACE]\n"
               "       tarnel_quality compare CLEAN.png SIGMA SEED [TAU_HARD TAU_WIEN SPACE "
               "[8BIT]]\n");
  return 1;
}
