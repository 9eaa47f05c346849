// tarnel's window estimate: its 16-point butterfly against the transform's
// definition, every kernel set and thread count against the scalar set bit
// for bit, and the whole estimate against the window denoiser's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "tarnel/kernels_dct.h"
#include "tarnel/utilities.h"
#include "tarnel/window.h"
#include "tarnel_fixtures.h"
#include "testutil.h"

namespace {

using tarnel::KernelIsa;

TEST(TarnelWindow, ButterflyIsTheOrthonormalDct) {
  const double pi = 3.14159265358979323846;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-255.f, 255.f);
  for (int seed = 0; seed < 24; ++seed) {
    float x[16];
    for (int n = 0; n < 16; ++n)
      x[n] = seed == 0   ? 100.f * (float)std::cos((2 * n + 1) * 5 * pi / 32)  // one coefficient
             : seed == 1 ? (n == 11 ? 255.f : 0.f)                             // an impulse
                         : u(gen);
    double ref[16];
    for (int k = 0; k < 16; ++k) {
      ref[k] = 0.0;
      for (int n = 0; n < 16; ++n)
        ref[k] += (k == 0 ? 0.25 : std::sqrt(0.125)) * std::cos((2 * n + 1) * k * pi / 32) * x[n];
    }
    dct16_forward_1d(x);
    for (int k = 0; k < 16; ++k) ASSERT_NEAR(x[k], ref[k], 1e-4) << "seed " << seed << " k " << k;
  }
}

std::vector<float> noisy_picture(unsigned w, unsigned h, unsigned chnls, float sigma) {
  std::vector<float> noisy;
  tarnel::add_noise_seeded(tarnel_fixtures::picture(w, h, chnls), noisy, sigma, w + chnls);
  return noisy;
}

// Window rows of every length modulo the vector groups, bands cut
// differently for every count (more threads than rows included).
TEST(TarnelWindow, EverySetAndThreadCountGivesTheScalarBits) {
  const DctKernels &ref = *tarnel::window_kernels(KernelIsa::scalar);
  const unsigned sizes[][2] = {{16, 16}, {17, 19}, {20, 19}, {23, 19},
                               {24, 18}, {61, 45}, {150, 97}};
  for (const auto &size : sizes)
    for (unsigned ch : {1u, 3u}) {
      const unsigned w = size[0], h = size[1];
      const std::vector<float> noisy = noisy_picture(w, h, ch, 25.f);
      std::vector<float> want(noisy.size());
      DCTdenoising_kernels(ref, noisy, want, (int)w, (int)h, (int)ch, 25.f, 1);
      // A slow build keeps the bands shorter than a window to the short
      // images, where they cost little.
      const std::vector<unsigned> few =
          h < 32 ? std::vector<unsigned>{2, h + 3} : std::vector<unsigned>{3};
      const std::vector<unsigned> counts = testutil::thread_counts({1, 2, 3, 7, h + 3}, few);
      for (KernelIsa isa : {KernelIsa::scalar, KernelIsa::vector, KernelIsa::avx2}) {
        const DctKernels *k = tarnel::window_kernels(isa);
        if (k == nullptr) continue;
        for (unsigned t : counts) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << "c" << ch << " isa "
                                          << static_cast<int>(isa) << " threads " << t);
          std::vector<float> got(noisy.size(), -1.f);
          DCTdenoising_kernels(*k, noisy, got, (int)w, (int)h, (int)ch, 25.f, DctThreads(t, true));
          EXPECT_EQ(testutil::first_bit_difference(want, got), -1);
        }
      }
      std::vector<float> chosen;
      tarnel::window_estimate(noisy, chosen, w, h, ch, 25.f, 0);
      EXPECT_EQ(testutil::first_bit_difference(want, chosen), -1) << w << "x" << h << "c" << ch;
    }
}

// A wrong coefficient anywhere would move samples by far more: only float
// rounding (and a threshold decision it may flip, a few hundredths at most)
// tells the two apart.
TEST(TarnelWindow, WithinRoundingOfTheWindowDenoiser) {
  for (unsigned ch : {1u, 3u})
    for (float sigma : {5.f, 25.f, 50.f}) {
      const unsigned w = 64, h = 48;
      const std::vector<float> noisy = noisy_picture(w, h, ch, sigma);
      std::vector<float> want(noisy.size()), got;
      DCTdenoising_threads(noisy, want, (int)w, (int)h, (int)ch, sigma, 0, 1);
      tarnel::window_estimate(noisy, got, w, h, ch, sigma, 1);
      ASSERT_EQ(got.size(), want.size());
      float worst = 0.f;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
      EXPECT_LT(worst, 0.05f) << "c" << ch << " sigma " << sigma;
    }
}

}  // namespace
