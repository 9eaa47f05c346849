// Whether more threads are ever slower: both denoisers on small and middling
// colour images (sigma 25) at 1, 2, 4, the CPUs and 1024 threads. With the
// least work per thread a count past what the image can use costs nothing.
// Arguments: side (square colour image), threads (0: the CPUs).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "parallel/parallel.h"
#include "tarnel/core.h"

namespace {

std::vector<float> noisy_square(int side) {
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 25.0f);
  std::vector<float> v(static_cast<std::size_t>(side) * side * 3);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = 128.0f + 60.0f * static_cast<float>((i / 7) % 5) / 4.0f + noise(gen);
  return v;
}

unsigned threads_of(const benchmark::State &state) {
  const auto t = static_cast<unsigned>(state.range(1));
  return t == 0 ? dctsuite::available_cpus() : t;
}

void BM_dct_denoise(benchmark::State &state) {
  const int side = static_cast<int>(state.range(0));
  const std::vector<float> noisy = noisy_square(side);
  std::vector<float> out(noisy.size());
  const unsigned t = threads_of(state);
  for (auto _ : state) DCTdenoising_threads(noisy, out, side, side, 3, 25.0f, 0, t);
}

void BM_two_stage_denoise(benchmark::State &state) {
  const auto side = static_cast<unsigned>(state.range(0));
  const std::vector<float> noisy = noisy_square(static_cast<int>(side));
  std::vector<float> basic, final_estimate;
  tarnel::Options o;
  o.sigma = 25.0f;
  o.threads = threads_of(state);
  for (auto _ : state) tarnel::denoise(o, noisy, side, side, 3, basic, final_estimate);
}

void counts(benchmark::internal::Benchmark *b) {
  for (int side : {64, 256})
    for (int t : {1, 2, 4, 0, 1024}) b->Args({side, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_dct_denoise)->Apply(counts);
BENCHMARK(BM_two_stage_denoise)->Apply(counts);

}  // namespace
