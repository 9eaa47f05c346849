// Micro-benchmarks of the transform module: one N x N wavelet block (cut
// from a wider plane) with fresh or reused working storage, and one
// Hadamard run of N samples.
#include "transforms/lib_transforms.h"

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

const unsigned kPlaneSide = 64;

std::vector<float> random_plane(std::size_t n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  std::vector<float> v(n);
  for (float &x : v) x = dist(gen);
  return v;
}

struct Filters {
  std::vector<float> lp_dec, hp_dec, lp_rec, hp_rec;
  Filters() { bior15_coef(lp_dec, hp_dec, lp_rec, hp_rec); }
};

void BM_bior_2d_forward(benchmark::State &state) {
  const unsigned N = unsigned(state.range(0));
  const Filters f;
  const std::vector<float> plane = random_plane(kPlaneSide * kPlaneSide);
  std::vector<float> out(N * N);
  for (auto _ : state) {
    bior_2d_forward(plane, out, N, 3 * kPlaneSide + 5, kPlaneSide, 0, f.lp_dec, f.hp_dec);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * N);
}

void BM_bior_2d_forward_test(benchmark::State &state) {
  const unsigned N = unsigned(state.range(0));
  const Filters f;
  const std::vector<float> plane = random_plane(kPlaneSide * kPlaneSide);
  std::vector<float> out(N * N);
  const std::size_t work = N + 2 * (f.lp_dec.size() / 2 - 1);
  std::vector<float> tmp(work);
  std::vector<unsigned> ind(work);
  for (auto _ : state) {
    bior_2d_forward_test(plane, out, N, 3 * kPlaneSide + 5, kPlaneSide, 0, f.lp_dec, f.hp_dec, tmp,
                         ind);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N * N);
}

// Each iteration restores the run first (a copy of N floats), since
// repeated transforms would grow it by a factor N every second time.
void BM_hadamard_transform(benchmark::State &state) {
  const unsigned N = unsigned(state.range(0));
  const std::vector<float> src = random_plane(N);
  std::vector<float> vec(N), tmp(N / 2);
  for (auto _ : state) {
    std::copy(src.begin(), src.end(), vec.begin());
    hadamard_transform(vec, tmp, N, 0);
    benchmark::DoNotOptimize(vec.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

}  // namespace

BENCHMARK(BM_bior_2d_forward)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_bior_2d_forward_test)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_hadamard_transform)->Arg(8)->Arg(16)->Arg(32);
