// The C++ calls that the Python package wraps, on raw planar float32 files,
// for comparing bits with the package and timing the call alone.
//
//   core_reference dct W H C SIGMA WINDOW IN OUT        DCTdenoising (1 thread)
//   core_reference noise W H C SIGMA SEED IN OUT        seeded Gaussian noise
//   core_reference estimate W H C 0 0 IN OUT         estimated sigma, as text
//   core_reference twostage W H C SIGMA SPACE IN OUT    two-stage core, its default
//                                                       options but colour space SPACE
//   core_reference time-dct W H C SIGMA WINDOW IN REPEATS
//                                                       best wall and thread CPU
//                                                       seconds of the call
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "estimate/noise_estimate.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "tarnel/core.h"
#include "tarnel/tarnel.h"

namespace {

bool read_raw(const char *path, std::vector<float> &v) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  const bool ok = std::fread(v.data(), sizeof(float), v.size(), f) == v.size();
  std::fclose(f);
  return ok;
}

bool write_raw(const char *path, const std::vector<float> &v) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(v.data(), sizeof(float), v.size(), f) == v.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s dct|noise|estimate|twostage|time-dct W H C SIGMA ARG IN OUT|REPEATS\n",
                 argv[0]);
    return 2;
  }
  const std::string method = argv[1];
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), c = std::atoi(argv[4]);
  const float sigma = std::strtof(argv[5], nullptr);
  const long arg = std::atol(argv[6]);
  std::vector<float> in(static_cast<std::size_t>(w) * h * c), out(in.size());
  if (!read_raw(argv[7], in)) {
    std::fprintf(stderr, "cannot read %s\n", argv[7]);
    return 1;
  }
  if (method == "dct") {
    DCTdenoising_threads(in, out, w, h, c, sigma, arg == 16 ? 0 : 1, 1);
  } else if (method == "noise") {
    mt_state st;
    mt_init_genrand_r(&st, static_cast<unsigned long>(arg));
    add_gaussian_noise(st, in.data(), out.data(), in.size(), sigma);
  } else if (method == "twostage") {
    tarnel::Options opt;
    opt.sigma = sigma;
    opt.color_space = static_cast<unsigned>(arg);
    std::vector<float> basic;
    const std::string refused = tarnel::denoise(opt, in, w, h, c, basic, out);
    if (!refused.empty()) {
      std::fprintf(stderr, "%s\n", refused.c_str());
      return 1;
    }
  } else if (method == "estimate") {
    FILE *f = std::fopen(argv[8], "w");
    const double s = dctsuite::estimate_sigma(in.data(), w, h, c);
    const bool ok = f && std::fprintf(f, "%.17g\n", s) > 0;
    return f && std::fclose(f) == 0 && ok ? 0 : 1;
  } else if (method == "time-dct") {
    // Wall and thread CPU seconds, the best of each.
    double wall = 1e30, cpu = 1e30;
    for (int r = 0; r < std::max(1, std::atoi(argv[8])); ++r) {
      timespec c0, c1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      const auto t0 = std::chrono::steady_clock::now();
      DCTdenoising_threads(in, out, w, h, c, sigma, arg == 16 ? 0 : 1, 1);
      wall = std::min(wall,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpu = std::min(cpu, (c1.tv_sec - c0.tv_sec) + 1e-9 * (c1.tv_nsec - c0.tv_nsec));
    }
    std::printf("%.6f %.6f\n", wall, cpu);
    return 0;
  } else {
    std::fprintf(stderr, "unknown method %s\n", method.c_str());
    return 2;
  }
  if (!write_raw(argv[8], out)) {
    std::fprintf(stderr, "cannot write %s\n", argv[8]);
    return 1;
  }
  return 0;
}
