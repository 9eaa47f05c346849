// Block transforms of the two-stage denoiser against their references: the
// orthonormal DCT in double precision and the transform module's wavelet.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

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

// The orthonormal 2-D DCT-II in double precision, as the sums of its
// definition: coef[8 u + v] for horizontal frequency u, vertical v.
std::vector<double> reference_dct(const float *in, unsigned stride) {
  const double pi = 3.14159265358979323846;
  const auto basis = [&](unsigned k, unsigned n) {
    return (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * pi / 16);
  };
  std::vector<double> coef(64, 0.0);
  for (unsigned u = 0; u < 8; u++)
    for (unsigned v = 0; v < 8; v++)
      for (unsigned r = 0; r < 8; r++)
        for (unsigned c = 0; c < 8; c++)
          coef[8 * u + v] += basis(v, r) * basis(u, c) * in[r * stride + c];
  return coef;
}

TEST(TarnelTransform, DctIsTheOrthonormalDctAndItsInverse) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    std::vector<float> plane = random_plane(seed);
    if (seed == 1) {  // one basis function: a single coefficient
      for (unsigned r = 0; r < 8; r++)
        for (unsigned c = 0; c < 8; c++)
          plane[13 + r * 12 + c] = (float)std::cos((2 * c + 1) * 3 * 3.14159265358979 / 16);
    }
    std::vector<float> coef(64);
    dct8x8_forward(plane.data() + 13, 12, coef.data());
    const std::vector<double> ref = reference_dct(plane.data() + 13, 12);
    for (unsigned i = 0; i < 64; i++)
      ASSERT_NEAR(coef[i], ref[i], 2e-4) << "seed " << seed << " coefficient " << i;

    // The inverse, into a wider plane (its border untouched), gives the
    // block back.
    std::vector<float> back(8 * 10, -7.f);
    dct8x8_inverse(coef.data(), back.data() + 1, 10);
    for (unsigned r = 0; r < 8; r++) {
      EXPECT_EQ(back[r * 10], -7.f);
      EXPECT_EQ(back[r * 10 + 9], -7.f);
      for (unsigned c = 0; c < 8; c++)
        ASSERT_NEAR(back[r * 10 + 1 + c], plane[13 + r * 12 + c], 1e-4)
            << "seed " << seed << " sample " << r << " " << c;
    }
  }
}

TEST(TarnelTransform, WaveletForwardIsTheModulesAndItsInverseIsExact) {
  const Bior8 ws;
  std::vector<float> lp, hp, lr, hr;
  bior15_coef(lp, hp, lr, hr);
  for (unsigned seed = 1; seed <= 20; seed++) {
    std::vector<float> plane = random_plane(seed);
    if (seed == 1) {  // the unit impulse, which the module's inverse gets wrong
      std::fill(plane.begin(), plane.end(), 0.f);
      plane[13] = 1.f;
    }
    std::vector<float> coef(70, 0.f), ref(70, 0.f);
    bior8x8_forward(plane.data() + 13, 12, coef.data() + 3, ws);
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

// The per-coefficient noise levels against the spread of the coefficients
// of many blocks of white noise.
TEST(TarnelTransform, CoefficientNoiseGains) {
  std::mt19937 gen(4);
  std::normal_distribution<float> noise(0.f, 1.f);
  const Bior8 ws;
  for (unsigned tau : {4u, 5u}) {
    const float *gain = coefficient_noise_gains(tau);
    std::vector<double> var(64, 0.0);
    const unsigned blocks = 4000;
    float in[64], out[64];
    for (unsigned b = 0; b < blocks; b++) {
      for (float &v : in) v = noise(gen);
      block_forward(tau, in, 8, out, ws);
      for (unsigned q = 0; q < 64; q++) var[q] += (double)out[q] * out[q] / blocks;
    }
    for (unsigned q = 0; q < 64; q++) {
      EXPECT_NEAR(std::sqrt(var[q]), gain[q], 0.04) << tau << " " << q;
      if (tau == 4) {
        EXPECT_FLOAT_EQ(gain[q], 1.f);
      }
    }
  }
  // Low-pass along one direction and high-pass along the other at the finest
  // level: the 10-tap filter's norm.
  EXPECT_NEAR(coefficient_noise_gains(5)[4 * 8 + 0], 1.029f, 1e-3);
}

TEST(TarnelTransform, DispatchByCode) {
  Bior8 ws;
  const std::vector<float> plane = random_plane(5);
  std::vector<float> a(64), b(64);
  block_forward(4, plane.data() + 13, 12, a.data(), ws);
  dct8x8_forward(plane.data() + 13, 12, b.data());
  EXPECT_EQ(testutil::first_bit_difference(a, b), -1);
  block_forward(5, plane.data() + 13, 12, a.data(), ws);
  bior8x8_forward(plane.data() + 13, 12, b.data(), ws);
  EXPECT_EQ(testutil::first_bit_difference(a, b), -1);
  std::vector<float> x(64), y(64);
  block_inverse(5, a.data(), x.data(), 8);
  bior8x8_inverse(a.data(), y.data(), 8);
  EXPECT_EQ(testutil::first_bit_difference(x, y), -1);
}

}  // namespace

namespace {

TEST(TarnelTransform, StackHadamardIsTheModulesPerCoefficient) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(-900.f, 900.f);
  for (unsigned n : {1u, 2u, 4u, 8u, 16u, 32u}) {
    std::vector<float> blocks(n * 64), tmp(n * 64);
    for (float &v : blocks) v = u(gen);
    std::vector<float> expect(blocks.size()), run(n), scratch(n);
    for (unsigned q = 0; q < 64; q++) {
      for (unsigned j = 0; j < n; j++) run[j] = blocks[j * 64 + q];
      hadamard_transform(run, scratch, n, 0);
      for (unsigned j = 0; j < n; j++) expect[j * 64 + q] = run[j];
    }
    tarnel::hadamard_stack(blocks.data(), tmp.data(), n);
    EXPECT_EQ(testutil::first_bit_difference(blocks, expect), -1) << n;
  }
}

}  // namespace
