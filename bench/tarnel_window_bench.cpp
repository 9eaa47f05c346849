// tarnel's window estimate on each of its kernel sets against the window
// denoiser it stands in for, one thread, on the noisy 8-bit PNG named by
// TARNEL_WINDOW_BENCH_PNG (planar, as the programs read it), else on a
// 512x512 colour picture with noise of sigma 25. Arguments: sigma, and the
// tarnel::KernelIsa (-1: DCTdenoising itself).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "io/io_png.h"
#include "tarnel/window.h"

namespace {

struct Image {
  std::vector<float> v;
  size_t w = 512, h = 512, c = 3;
};

const Image &input() {
  static const Image im = [] {
    Image im;
    if (const char *path = std::getenv("TARNEL_WINDOW_BENCH_PNG")) {
      if (float *data = io_png_read_f32(path, &im.w, &im.h, &im.c)) {
        im.v.assign(data, data + im.w * im.h * im.c);
        std::free(data);
        return im;
      }
    }
    std::mt19937 gen(2);
    std::normal_distribution<float> noise(0.0f, 25.0f);
    im.v.resize(im.w * im.h * im.c);
    for (size_t c = 0; c < im.c; ++c)
      for (size_t y = 0; y < im.h; ++y)
        for (size_t x = 0; x < im.w; ++x)
          im.v[(c * im.h + y) * im.w + x] =
              128.0f + 80.0f * std::sin(0.02f * x + c) * std::cos(0.03f * y) + noise(gen);
    return im;
  }();
  return im;
}

void BM_Window(benchmark::State &state) {
  const float sigma = static_cast<float>(state.range(0));
  const Image &im = input();
  const int w = static_cast<int>(im.w), h = static_cast<int>(im.h), c = static_cast<int>(im.c);
  const DctKernels *k = nullptr;
  if (state.range(1) >= 0) {
    k = tarnel::window_kernels(static_cast<tarnel::KernelIsa>(state.range(1)));
    if (k == nullptr) {
      state.SkipWithError("instruction set not available");
      return;
    }
  }
  std::vector<float> out(im.v.size());
  for (auto _ : state) {
    if (k == nullptr)
      DCTdenoising_threads(im.v, out, w, h, c, sigma, 0, 1);
    else
      DCTdenoising_kernels(*k, im.v, out, w, h, c, sigma, 1);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Window)
    ->ArgNames({"sigma", "isa"})
    ->ArgsProduct({{5, 25, 50}, {-1, 0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
