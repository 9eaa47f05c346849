// The MT19937 generator against the standard library's engine of the same
// definition, and the Gaussian noise of the dctdenoise program.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include "app/demo_DCTdenoising.h"
#include "noise/mt19937ar.h"

namespace {

// Splits a 53-bit draw back into the top bits of its two words.
void split_draw(double d, uint64_t *high27, uint64_t *low26) {
  const uint64_t r = static_cast<uint64_t>(std::ldexp(d, 53));
  ASSERT_EQ(std::ldexp(static_cast<double>(r), -53), d) << "not a multiple of 2^-53";
  *high27 = r >> 26;
  *low26 = r & ((1u << 26) - 1);
}

void expect_sequence(unsigned long seed, std::mt19937 &ref, int draws) {
  for (int i = 0; i < draws; i++) {
    uint64_t a, b;
    split_draw(mt_genrand_res53(), &a, &b);
    const uint64_t w1 = ref(), w2 = ref();
    ASSERT_EQ(a, w1 >> 5) << "seed " << seed << " draw " << i;
    ASSERT_EQ(b, w2 >> 6) << "seed " << seed << " draw " << i;
  }
}

TEST(Mt19937, UnseededStartsWithTheDefaultSeed) {
  // Must run before any seeding in this process: it is the first test here.
  uint64_t a, b;
  split_draw(mt_genrand_res53(), &a, &b);
  EXPECT_EQ(a, 3499211612u >> 5);
  EXPECT_EQ(b, 581869302u >> 6);
}

TEST(Mt19937, ReferenceWordsForDefaultSeed) {
  mt_init_genrand(5489);
  // Draw k uses words 2k-1 and 2k: the 10000th word is the low half of draw 5000.
  uint64_t a = 0, b = 0;
  for (int k = 1; k <= 5000; k++) split_draw(mt_genrand_res53(), &a, &b);
  EXPECT_EQ(b, 4123659995u >> 6);
}

TEST(Mt19937, MatchesStandardEngineOverSeveralBlocks) {
  for (unsigned long seed : {0ul, 1ul, 5489ul, 1234567ul, 4294967295ul}) {
    mt_init_genrand(seed);
    std::mt19937 ref(static_cast<std::mt19937::result_type>(seed));
    expect_sequence(seed, ref, 1000);  // 2000 words: crosses three regenerations
  }
}

TEST(Mt19937, OnlyLow32BitsOfSeedCount) {
  if (sizeof(unsigned long) < 8) GTEST_SKIP() << "unsigned long has 32 bits";
  mt_init_genrand(77ul + (1ul << 32));
  std::mt19937 ref(77);
  expect_sequence(77, ref, 10);
}

TEST(Mt19937, DrawsStayInUnitInterval) {
  mt_init_genrand(42);
  for (int i = 0; i < 100000; i++) {
    const double d = mt_genrand_res53();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

// Calls f twice within one wall-clock second (retrying across a boundary).
template <class F>
void twice_in_one_second(F f) {
  for (int attempt = 0; attempt < 5; attempt++) {
    const time_t t0 = time(NULL);
    f(0);
    f(1);
    if (time(NULL) == t0) return;
  }
  FAIL() << "clock kept ticking between calls";
}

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
  for (int i = 4; i < 10; i++) EXPECT_EQ(out[i], -7.0f);
}

TEST(AddNoise, SameSecondGivesSameNoiseAndWorksInPlace) {
  std::vector<float> in(2000, 128.0f);
  std::vector<float> out[2] = {std::vector<float>(2000), in};
  twice_in_one_second([&](int k) {
    if (k == 0)
      addnoise(in, out[0], 2000, 20.0f);
    else
      addnoise(out[1], out[1], 2000, 20.0f);
  });
  EXPECT_EQ(out[0], out[1]);
  EXPECT_NE(out[0], in);
}

TEST(AddNoise, GaussianMomentsMatchSigma) {
  const int n = 400000;
  const float sigma = 25.0f;
  std::vector<float> in(n, 0.0f), out(n);
  addnoise(in, out, n, sigma);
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

}  // namespace
