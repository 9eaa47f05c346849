// Block DCTs per call, and the whole denoising call on each kernel build.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "denoise/DCT2D.h"
#include "denoise/DCT2D16x16.h"
#include "denoise/DCTdenoising.h"
#include "denoise/dct_kernels.h"

namespace {

// Registers two groups of timings: a forward and inverse block transform of one random patch, and
// whole-image denoising for each mix of instruction set, window flag and channel count. Inputs
// come from fixed-seed generators and are built before the timed loops, so setup is not measured.
std::vector<std::vector<float>> random_patch(int p) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(0.0f, 255.0f);
  std::vector<std::vector<float>> patch(p, std::vector<float>(p));
  for (auto &row : patch)
    for (float &v : row) v = d(gen);
  return patch;
}

// Forward then inverse transform of one patch per iteration.
template <int P, void (*Transform)(std::vector<std::vector<float>> &, int)>
void BM_Block(benchmark::State &state) {
  auto patch = random_patch(P);
  for (auto _ : state) {
    // The patch is changed in place, so each iteration starts from what the previous inverse left
    // there.
    Transform(patch, 1);
    Transform(patch, -1);
    benchmark::DoNotOptimize(patch[0][0]);
  }
}
BENCHMARK_TEMPLATE(BM_Block, 8, DCT2D)->Name("BM_DCT2D");
BENCHMARK_TEMPLATE(BM_Block, 16, DCT2D16x16)->Name("BM_DCT2D16x16");

// A smooth picture with Gaussian noise of sigma 25, like the program's input.
std::vector<float> noisy_image(int w, int h, int ch) {
  std::mt19937 gen(2);
  std::normal_distribution<float> noise(0.0f, 25.0f);
  std::vector<float> im(static_cast<size_t>(w) * h * ch);
  // Channels are stored as planes: with w = h = 512, channel 1 starts at index 262144. Samples are
  // not clipped, so noise can push them outside 0..255.
  for (int c = 0; c < ch; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        im[(static_cast<size_t>(c) * h + y) * w + x] =
            128.0f + 80.0f * std::sin(0.02f * x + c) * std::cos(0.03f * y) + noise(gen);
  return im;
}

// Arguments: instruction set (DctIsa), window flag, channels, side.
void BM_Denoise(benchmark::State &state) {
  const DctIsa isa = static_cast<DctIsa>(state.range(0));
  const int flag = static_cast<int>(state.range(1));
  const int ch = static_cast<int>(state.range(2));
  const int side = static_cast<int>(state.range(3));
  const std::vector<float> noisy = noisy_image(side, side, ch);
  std::vector<float> out(noisy.size());
  // An untimed trial call: false means this instruction set cannot run, and the benchmark ends
  // before its loop.
  if (!DCTdenoising_isa(isa, noisy, out, side, side, ch, 25.0f, flag)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  for (auto _ : state) {
    DCTdenoising_isa(isa, noisy, out, side, side, ch, 25.0f, flag);
    benchmark::DoNotOptimize(out.data());
  }
  // Megapixels per iteration, scaled by the iteration count over time. Channels are not counted:
  // side 512 gives 0.262 whether ch is 1 or 3.
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(side) * side / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}
// The value lists follow the order of state.range(0) to range(3); their product is 16 runs.
BENCHMARK(BM_Denoise)
    ->ArgNames({"isa", "flag", "ch", "side"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1, 3}, {512}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
