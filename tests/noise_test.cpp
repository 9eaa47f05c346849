// The MT19937 generator against the standard library's engine of the same
// definition, the shared Gaussian noise, and the noise of the dctdenoise
// program. Every draw comes from a fixed seed or from the documented default.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "app/demo_DCTdenoising.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "testutil.h"

namespace {

// The process-wide instance's first draw, taken during static initialisation
// of this file, before main and so before any test can seed it.
const double kDefaultInstanceFirstDraw = mt_genrand_res53();

// Splits a 53-bit draw back into the top bits of its two words.
void split_draw(double d, uint64_t *high27, uint64_t *low26) {
  const uint64_t r = static_cast<uint64_t>(std::ldexp(d, 53));
  ASSERT_EQ(std::ldexp(static_cast<double>(r), -53), d) << "not a multiple of 2^-53";
  *high27 = r >> 26;
  *low26 = r & ((1u << 26) - 1);
}

// The draw that the generator must produce from the reference engine's next two words.
double reference_draw(std::mt19937 &ref) {
  const uint64_t a = ref() >> 5, b = ref() >> 6;
  return std::ldexp(static_cast<double>((a << 26) | b), -53);
}

template <class Draw>
void expect_sequence(Draw draw, std::mt19937 &ref, int draws, unsigned long seed) {
  for (int i = 0; i < draws; i++) {
    const double expected = reference_draw(ref);
    ASSERT_EQ(draw(), expected) << "seed " << seed << " draw " << i;
  }
}

TEST(Mt19937, DefaultInstanceAndFreshStateStartWithTheDefaultSeed) {
  uint64_t a = 0, b = 0;
  split_draw(kDefaultInstanceFirstDraw, &a, &b);
  EXPECT_EQ(a, 3499211612u >> 5);
  EXPECT_EQ(b, 581869302u >> 6);

  mt_state st;
  std::mt19937 ref(5489);
  expect_sequence([&] { return mt_genrand_res53_r(&st); }, ref, 700, 5489);
}

TEST(Mt19937, ReferenceWordsForDefaultSeed) {
  mt_state st;
  mt_init_genrand_r(&st, 5489);
  // Draw k uses words 2k-1 and 2k: the 10000th word is the low half of draw 5000.
  uint64_t a = 0, b = 0;
  for (int k = 1; k <= 5000; k++) split_draw(mt_genrand_res53_r(&st), &a, &b);
  EXPECT_EQ(b, 4123659995u >> 6);
}

TEST(Mt19937, OwnedStateAndDefaultInstanceMatchStandardEngine) {
  for (unsigned long seed : {0ul, 1ul, 5489ul, 1234567ul, 4294967295ul}) {
    mt_state st;
    mt_init_genrand_r(&st, seed);
    std::mt19937 ref(static_cast<std::mt19937::result_type>(seed));
    // 2000 words: crosses three regenerations.
    expect_sequence([&] { return mt_genrand_res53_r(&st); }, ref, 1000, seed);

    mt_init_genrand(seed);
    std::mt19937 ref2(static_cast<std::mt19937::result_type>(seed));
    expect_sequence([] { return mt_genrand_res53(); }, ref2, 1000, seed);
  }
}

TEST(Mt19937, OnlyLow32BitsOfSeedCount) {
  if (sizeof(unsigned long) < 8) GTEST_SKIP() << "unsigned long has 32 bits";
  mt_state st;
  mt_init_genrand_r(&st, 77ul + (1ul << 32));
  std::mt19937 ref(77);
  expect_sequence([&] { return mt_genrand_res53_r(&st); }, ref, 10, 77);
}

TEST(Mt19937, StatesDoNotShareAnything) {
  // Interleaved draws from two states and the default instance give each
  // the sequence it would give alone.
  mt_state s1, s2;
  mt_init_genrand_r(&s1, 1);
  mt_init_genrand_r(&s2, 2);
  mt_init_genrand(3);
  std::mt19937 r1(1), r2(2), r3(3);
  for (int i = 0; i < 800; i++) {
    ASSERT_EQ(mt_genrand_res53_r(&s1), reference_draw(r1)) << i;
    ASSERT_EQ(mt_genrand_res53(), reference_draw(r3)) << i;
    ASSERT_EQ(mt_genrand_res53_r(&s2), reference_draw(r2)) << i;
  }
}

TEST(Mt19937, DrawsStayInUnitInterval) {
  mt_state st;
  mt_init_genrand_r(&st, 42);
  for (int i = 0; i < 100000; i++) {
    const double d = mt_genrand_res53_r(&st);
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

// Blocks of every length, from any point of the state (fresh, seeded,
// mid-state, just before a regeneration), give the plain draws and leave the
// state where the plain draws do.
TEST(Mt19937, BlocksGiveThePlainSequence) {
  for (unsigned long seed : {0ul, 5489ul, 4294967295ul}) {
    mt_state plain, fast;
    if (seed != 5489ul) {  // 5489: unseeded, seeded by the first draw
      mt_init_genrand_r(&plain, seed);
      mt_init_genrand_r(&fast, seed);
    }
    std::vector<double> got;
    long at = 0;
    for (size_t n : {0, 1, 310, 1, 1, 312, 313, 2, 5000, 311, 624, 3}) {
      got.assign(n + 1, -1.0);
      mt_genrand_res53_block_r(&fast, got.data(), n);
      for (size_t i = 0; i < n; i++, at++)
        ASSERT_EQ(got[i], mt_genrand_res53_r(&plain)) << "seed " << seed << " draw " << at;
      EXPECT_EQ(got[n], -1.0) << "wrote past the block";
    }
    EXPECT_EQ(mt_genrand_res53_r(&fast), mt_genrand_res53_r(&plain));
  }
}

TEST(GaussianNoise, CosineBoxMullerOnTheReferenceDraws) {
  // u1 feeds the logarithm, u2 the cosine; 2500 samples cross many
  // regenerations and the blocks in which the draws are made.
  const size_t n = 2500;
  const float sigma = 17.5f;
  std::vector<float> in(n), out(n);
  for (size_t i = 0; i < n; i++) in[i] = static_cast<float>(i % 256) + 0.5f;
  mt_state st;
  mt_init_genrand_r(&st, 2024);
  add_gaussian_noise(st, in.data(), out.data(), n, sigma);
  std::mt19937 ref(2024);
  for (size_t i = 0; i < n; i++) {
    const double u1 = reference_draw(ref), u2 = reference_draw(ref);
    const double g = std::cos(u2 * 6.283185307179586) * (std::sqrt(std::log(u1) * -2.0) * sigma);
    ASSERT_EQ(testutil::float_bits(out[i]), testutil::float_bits(static_cast<float>(g) + in[i]))
        << "sample " << i;
  }
  // The state has moved on by exactly four words per sample.
  EXPECT_EQ(mt_genrand_res53_r(&st), reference_draw(ref));
}

TEST(GaussianNoise, InPlaceEqualsOutOfPlaceAndCountZeroWritesNothing) {
  std::vector<float> in(1000), out(1000);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<float>(i % 200);
  std::vector<float> inplace = in;
  mt_state a, b;
  mt_init_genrand_r(&a, 9);
  mt_init_genrand_r(&b, 9);
  add_gaussian_noise(a, in.data(), out.data(), in.size(), 20.0f);
  add_gaussian_noise(b, inplace.data(), inplace.data(), inplace.size(), 20.0f);
  EXPECT_EQ(testutil::first_bit_difference(out, inplace), -1);
  EXPECT_NE(testutil::first_bit_difference(out, in), -1);

  const std::vector<float> before = out;
  add_gaussian_noise(a, in.data(), out.data(), 0, 20.0f);
  EXPECT_EQ(testutil::first_bit_difference(out, before), -1);
  EXPECT_EQ(mt_genrand_res53_r(&a), mt_genrand_res53_r(&b));  // nothing drawn
}

TEST(GaussianNoise, MomentsMatchSigma) {
  const size_t n = 400000;
  const float sigma = 25.0f;
  std::vector<float> in(n, 0.0f), out(n);
  mt_state st;
  mt_init_genrand_r(&st, 12345);
  add_gaussian_noise(st, in.data(), out.data(), n, sigma);
  double sum = 0, sq = 0, fourth = 0;
  for (float v : out) {
    sum += v;
    sq += static_cast<double>(v) * v;
    fourth += std::pow(static_cast<double>(v), 4);
  }
  const double mean = sum / n, var = sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.2);  // about 5 standard errors
  EXPECT_NEAR(std::sqrt(var), sigma, 0.15);
  EXPECT_NEAR(fourth / n / (var * var), 3.0, 0.05);  // kurtosis of a normal law
}

// addnoise seeds from the clock: only what holds for every seed is tested.
TEST(AddNoise, SigmaZeroIsIdentity) {
  std::vector<float> in(5000), out(5000, -1.0f);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<float>(i % 256) + 0.25f;
  addnoise(in, out, static_cast<int>(in.size()), 0.0f);
  EXPECT_EQ(in, out);
}

TEST(AddNoise, CountBoundsTheSamplesWritten) {
  std::vector<float> in(10, 100.0f), out(10, -7.0f);
  addnoise(in, out, 0, 25.0f);
  addnoise(in, out, -3, 25.0f);
  EXPECT_EQ(out, std::vector<float>(10, -7.0f));
  addnoise(in, out, 4, 25.0f);
  for (int i = 0; i < 4; i++) EXPECT_NE(out[i], -7.0f);
  for (int i = 4; i < 10; i++) EXPECT_EQ(out[i], -7.0f);
}

TEST(AddNoise, LeavesTheProcessWideInstanceAlone) {
  mt_init_genrand(7);
  std::vector<float> in(300, 50.0f), out(300);
  addnoise(in, out, 300, 10.0f);
  std::mt19937 ref(7);
  EXPECT_EQ(mt_genrand_res53(), reference_draw(ref));
}

}  // namespace
