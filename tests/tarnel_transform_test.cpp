// Block transforms of the two-stage denoiser against their references: the
// dct8 unit's DCT2D (bit for bit) and the transform module's wavelet.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "denoise/DCT2D.h"
#include "tarnel/block_transform.h"
#include "testutil.h"
#include "transforms/lib_transforms.h"

namespace {

using namespace tarnel;

// A 12-wide plane of random samples; blocks are cut at offset 13 (row 1,
// column 1) with stride 12 so that the stride is exercised.
std::vector<float> random_plane(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.f, 255.f);
  std::vector<float> p(12 * 10);
  for (float &v : p) v = u(gen);
  return p;
}

TEST(TarnelTransform, DctMatchesTheDct8UnitBitForBit) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    const std::vector<float> plane = random_plane(seed);
    std::vector<std::vector<float> > patch(8, std::vector<float>(8));
    for (unsigned r = 0; r < 8; r++)
      for (unsigned c = 0; c < 8; c++) patch[r][c] = plane[13 + r * 12 + c];

    std::vector<float> coef(64);
    dct8x8_forward(plane.data() + 13, 12, coef.data());
    DCT2D(patch, 1);
    std::vector<float> ref(64);
    for (unsigned i = 0; i < 64; i++) ref[i] = patch[i / 8][i % 8];
    ASSERT_EQ(testutil::first_bit_difference(coef, ref), -1) << "seed " << seed;

    // Inverse, from the coefficients with a few zeroed as the core does.
    for (unsigned i = 0; i < 64; i += 3) coef[i] = patch[i / 8][i % 8] = 0.f;
    std::vector<float> back(8 * 10, -7.f);
    dct8x8_inverse(coef.data(), back.data() + 1, 10);
    DCT2D(patch, -1);
    for (unsigned r = 0; r < 8; r++) {
      EXPECT_EQ(back[r * 10], -7.f);  // outside the block
      std::vector<float> row(back.begin() + r * 10 + 1, back.begin() + r * 10 + 9);
      ASSERT_EQ(testutil::first_bit_difference(row, patch[r]), -1) << "row " << r;
    }
  }
}

TEST(TarnelTransform, WaveletForwardIsTheModulesAndItsInverseIsExact) {
  Bior8 ws;
  std::vector<float> lp, hp, lr, hr;
  bior15_coef(lp, hp, lr, hr);
  for (unsigned seed = 1; seed <= 20; seed++) {
    std::vector<float> plane = random_plane(seed);
    if (seed == 1) {  // the unit impulse, which the module's inverse gets wrong
      std::fill(plane.begin(), plane.end(), 0.f);
      plane[13] = 1.f;
    }
    std::vector<float> coef(70, 0.f), ref(70, 0.f);
    bior8x8_forward(plane, 13, 12, coef, 3, ws);
    bior_2d_forward(plane, ref, 8, 13, 12, 3, lp, hp);
    ASSERT_EQ(testutil::first_bit_difference(coef, ref), -1);

    std::vector<float> back(64);
    bior8x8_inverse(coef.data() + 3, back.data(), 8);
    float worst = 0.f;
    for (unsigned r = 0; r < 8; r++)
      for (unsigned c = 0; c < 8; c++)
        worst = std::max(worst, std::fabs(back[r * 8 + c] - plane[13 + r * 12 + c]));
    EXPECT_LT(worst, 2e-4f) << "seed " << seed;
  }
}

TEST(TarnelTransform, DispatchByCode) {
  Bior8 ws;
  const std::vector<float> plane = random_plane(5);
  std::vector<float> a(64), b(64);
  block_forward(4, plane, 13, 12, a, 0, ws);
  dct8x8_forward(plane.data() + 13, 12, b.data());
  EXPECT_EQ(testutil::first_bit_difference(a, b), -1);
  block_forward(5, plane, 13, 12, a, 0, ws);
  bior8x8_forward(plane, 13, 12, b, 0, ws);
  EXPECT_EQ(testutil::first_bit_difference(a, b), -1);
  std::vector<float> x(64), y(64);
  block_inverse(5, a.data(), x.data(), 8);
  bior8x8_inverse(a.data(), y.data(), 8);
  EXPECT_EQ(testutil::first_bit_difference(x, y), -1);
}

}  // namespace
