// The transform module: bior1.5 filters, periodic extension, level count,
// 2-D wavelet transforms and the Hadamard transform. The wavelet transforms
// are checked bit for bit against plain references that index the signal
// modulo its length instead of through an extension table.
#include "transforms/lib_transforms.h"

#include <math.h>
#include <cmath>

#include <climits>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using testutil::first_bit_difference;
using testutil::float_bits;

// The value is negative and exact in float, so it cannot be mistaken for a sample from
// random_samples, which draws from 0 up to 255.
const float kSentinel = -12345.25f;

// The vectors start empty and bior15_coef fills all four, so its argument order (lp_dec, hp_dec,
// lp_rec, hp_rec) must match the members.
struct Filters {
  std::vector<float> lp_dec, hp_dec, lp_rec, hp_rec;
  Filters() { bior15_coef(lp_dec, hp_dec, lp_rec, hp_rec); }
};

// A fixed seed makes repeated calls return the same samples, so a failure can be reproduced.
std::vector<float> random_samples(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  std::vector<float> v(n);
  for (float &x : v) x = dist(gen);
  return v;
}

// C++ rounds integer division toward zero, so a % n can be negative. Adding n and reducing again
// repairs that: for a = -3 and n = 8, -3 becomes 5. n must be positive.
long mod(long a, long n) { return ((a % n) + n) % n; }

// --- References -----------------------------------------------------------

void ref_forward(const std::vector<float> &input, std::vector<float> &output, unsigned N,
                 unsigned in_start, unsigned in_stride, unsigned out_start,
                 const std::vector<float> &lp, const std::vector<float> &hp) {
  auto B = [&](unsigned r, unsigned c) -> float & { return output[out_start + r * N + c]; };
  for (unsigned r = 0; r < N; ++r)
    for (unsigned c = 0; c < N; ++c) B(r, c) = input[in_start + r * in_stride + c];
  // With ten taps S is 4, so output i reads samples 2i - 4 to 2i + 5, and taps 4 and 5 fall on
  // samples 2i and 2i + 1.
  const long F = long(lp.size()), S = F / 2 - 1;
  // Each level works on the top-left n x n corner left by the previous one, so N = 8 gives n = 8,
  // 4, 2. For N of 0 or 1 no level runs and the copied block is the result.
  for (unsigned n = N; n >= 2; n /= 2) {
    const unsigned e = n / 2;
    // The line is copied to x first because the results are written back over the same elements.
    // Low-pass values fill the first half and high-pass values the second.
    auto step = [&](auto at) {
      std::vector<float> x(n);
      for (unsigned i = 0; i < n; ++i) x[i] = at(i);
      for (unsigned i = 0; i < e; ++i) {
        float lo = 0.0f, hi = 0.0f;
        for (long t = 0; t < F; ++t) {
          const float v = x[mod(2 * long(i) + t - S, n)];
          // Float addition is not associative. Summing from zero in ascending tap order is part of
          // what the bit comparison checks, so regrouping these sums could change the last bits.
          lo = lo + lp[t] * v;
          hi = hi + hp[t] * v;
        }
        at(i) = lo;
        at(e + i) = hi;
      }
    };
    // Rows go before columns. Swapping the two passes would give the same result in exact
    // arithmetic but could round differently.
    for (unsigned r = 0; r < n; ++r) step([&](unsigned i) -> float & { return B(r, i); });
    for (unsigned c = 0; c < n; ++c) step([&](unsigned i) -> float & { return B(i, c); });
  }
}

void ref_inverse(std::vector<float> &signal, unsigned N, unsigned start,
                 const std::vector<float> &lp, const std::vector<float> &hp) {
  auto B = [&](unsigned r, unsigned c) -> float & { return signal[start + r * N + c]; };
  const long F = long(lp.size()), S = F / 2 - 1;
  // Levels run from the smallest corner outwards, the reverse of ref_forward. The test d <= N also
  // means that a side such as 6 gets only levels 2 and 4.
  for (unsigned d = 2; d <= N; d *= 2) {
    const unsigned c = d / 2;
    auto step = [&](auto at) {
      std::vector<float> x(d);
      for (unsigned i = 0; i < d; ++i) x[i] = at(i);
      for (unsigned m = 0; m < c; ++m) {
        float even = 0.0f, odd = 0.0f;
        for (long t = 0; t < F; ++t) {
          // As d = 2c, stepping by c alternates between just two values: even t reads x[m], the
          // low-pass half, and odd t reads x[m + c], the high-pass half. With the bior1.5 taps
          // this gives about 0.7071 * (x[m] - x[m + c]) for the even sample and 0.7071 * (x[m] +
          // x[m + c]) for the odd one.
          const float v = x[mod(long(m) + (t - S) * long(c), d)];
          even = even + hp[t] * v;
          odd = odd + lp[t] * v;
        }
        at(2 * m) = even;
        at(2 * m + 1) = odd;
      }
    };
    // Columns come first here because ref_forward finished each level with its columns.
    for (unsigned col = 0; col < d; ++col) step([&](unsigned i) -> float & { return B(i, col); });
    for (unsigned r = 0; r < d; ++r) step([&](unsigned i) -> float & { return B(r, i); });
  }
}

// Row k of the Sylvester matrix taken in bit-reversed order.
std::vector<double> ref_hadamard(const std::vector<double> &x) {
  const unsigned N = unsigned(x.size());
  unsigned K = 0;
  while ((1u << K) < N) ++K;
  std::vector<double> y(N, 0.0);
  for (unsigned k = 0; k < N; ++k) {
    unsigned rev = 0;
    // Reverses the low K bits of k: with K = 3, k = 1 (001) becomes 4 (100). For N = 1, K is 0 and
    // rev stays 0.
    for (unsigned b = 0; b < K; ++b) rev |= ((k >> b) & 1u) << (K - 1 - b);
    // The sign is negative when j and rev share an odd number of set bits. For x = {1, 2, 3, 4}
    // and k = 1, rev is 2, so the sum is 1 + 2 - 3 - 4 = -4.
    for (unsigned j = 0; j < N; ++j) y[k] += (__builtin_popcount(j & rev) % 2 ? -1.0 : 1.0) * x[j];
  }
  return y;
}

// Every element outside [first, first + count) still holds kSentinel.
void expect_outside_untouched(const std::vector<float> &v, std::size_t first, std::size_t count) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (i < first || i >= first + count) {
      // The bits are compared, so no tolerance can hide a write. ASSERT_EQ leaves only this helper
      // at the first mismatch; the calling test carries on.
      ASSERT_EQ(float_bits(v[i]), float_bits(kSentinel)) << "index " << i;
    }
}

// --- bior15_coef ------------------------------------------------------------

TEST(Bior15Coef, TapsAreTheScaledBior15FiltersWhateverTheSequencesHeld) {
  const float a = 0.0165728144f, b = 0.121533975f, h = 0.707106769f;
  const std::vector<float> lp_dec = {a, -a, -b, b, h, h, b, -b, -a, a};
  const std::vector<float> hp_dec = {0, 0, 0, 0, -h, h, 0, 0, 0, 0};
  const std::vector<float> lp_rec = {0, 0, 0, 0, h, h, 0, 0, 0, 0};
  const std::vector<float> hp_rec = {a, a, -b, -b, h, -h, b, b, -a, -a};

  // Empty, shorter than ten and longer than ten: in each case the old contents must be replaced,
  // neither appended to nor left as a tail.
  for (std::size_t before : {0u, 3u, 25u}) {
    SCOPED_TRACE(before);
    std::vector<float> f[4];
    for (auto &v : f) v.assign(before, 99.5f);
    bior15_coef(f[0], f[1], f[2], f[3]);
    EXPECT_EQ(first_bit_difference(f[0], lp_dec), -1);
    EXPECT_EQ(first_bit_difference(f[1], hp_dec), -1);
    EXPECT_EQ(first_bit_difference(f[2], lp_rec), -1);
    EXPECT_EQ(first_bit_difference(f[3], hp_rec), -1);
  }
  // 128 * norm rounds to exactly 1/sqrt(2) in single precision.
  EXPECT_EQ(float_bits(h), float_bits(1.0f / sqrtf(2.0f)));
}

// These sums explain results checked further down. The low-pass total sets the gain on a constant
// signal, and the separate even and odd sums matter when the filter wraps round a side of 2, where
// all even taps meet one sample and all odd taps the other.
TEST(Bior15Coef, TapSumsThatTheTransformsRelyOn) {
  const Filters f;
  auto sum = [](const std::vector<float> &v, int first, int step) {
    double s = 0;
    for (std::size_t t = first; t < v.size(); t += step) s += v[t];
    return s;
  };
  const double r = std::sqrt(0.5);
  EXPECT_NEAR(sum(f.lp_dec, 0, 1), std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(sum(f.lp_dec, 0, 2), r, 1e-6);
  EXPECT_NEAR(sum(f.lp_dec, 1, 2), r, 1e-6);
  // The only nonzero taps are -h and h, which cancel exactly, so no tolerance is needed.
  EXPECT_EQ(sum(f.hp_dec, 0, 1), 0.0);
  // Even taps give a - b + h + b - a = h and odd taps give a - b - h + b - a = -h. That opposite
  // sign makes the inverse subtract the high-pass value for even samples.
  EXPECT_NEAR(sum(f.hp_rec, 0, 2), r, 1e-6);
  EXPECT_NEAR(sum(f.hp_rec, 1, 2), -r, 1e-6);
  EXPECT_NEAR(sum(f.lp_rec, 0, 1), std::sqrt(2.0), 1e-6);
}

// --- per_ext_ind ------------------------------------------------------------

TEST(PerExtInd, ExtensionExamples) {
  struct Case {
    unsigned N, L;
    std::vector<unsigned> expected;
  };
  const Case cases[] = {
      {8, 4, {4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3}},
      {2, 4, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {3, 5, {1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}},
      {1, 3, {0, 0, 0, 0, 0, 0, 0}},
      {1, 0, {0}},
      {5, 0, {0, 1, 2, 3, 4}},
      {4, 4, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "N=" << c.N << " L=" << c.L);
    // Three spare entries hold 777, larger than any index in these cases, so writing too far would
    // show.
    std::vector<unsigned> ind(c.expected.size() + 3, 777u);
    per_ext_ind(ind, c.N, c.L);
    std::vector<unsigned> expected = c.expected;
    expected.resize(ind.size(), 777u);  // entries past N + 2L untouched
    EXPECT_EQ(ind, expected);
  }
}

TEST(PerExtInd, IsTheNonNegativeRemainderForEveryLengthAndExtension) {
  for (unsigned N = 1; N <= 9; ++N)
    for (unsigned L = 0; L <= 20; ++L) {
      std::vector<unsigned> ind(N + 2 * L, 777u);
      per_ext_ind(ind, N, L);
      // The subtraction is done in long because i - L would wrap in unsigned. For N = 9, L = 20
      // and i = 0 it is -20, which mod turns into 7.
      for (unsigned i = 0; i < N + 2 * L; ++i)
        ASSERT_EQ(ind[i], unsigned(mod(long(i) - long(L), N)))
            << "N=" << N << " L=" << L << " i=" << i;
    }
}

TEST(PerExtInd, EmptySignalWritesNothing) {
  // The plain start-value loop would never end for N = 0 and L > 0.
  for (unsigned L : {0u, 1u, 5u}) {
    // Twelve entries are more than the 2L = 10 that the largest L could ask for, so a stray
    // extension write would land inside the vector and be seen.
    std::vector<unsigned> ind(12, 777u);
    per_ext_ind(ind, 0, L);
    EXPECT_EQ(ind, std::vector<unsigned>(12, 777u)) << "L=" << L;
  }
}

// --- log2 ---------------------------------------------------------------------

TEST(Log2, CeilingOfBaseTwoLogarithm) {
  // The result is the smallest k with 2^k >= N, so one past a power of two moves up a step: 8
  // gives 3 and 9 gives 4. Zero is defined to give 0.
  const struct {
    unsigned N, k;
  } cases[] = {
      {0, 0},
      {1, 0},
      {2, 1},
      {3, 2},
      {4, 2},
      {5, 3},
      {7, 3},
      {8, 3},
      {9, 4},
      {16, 4},
      {17, 5},
      {1u << 30, 30},
      {(1u << 30) + 1, 31},
      {1u << 31, 31},
      // Past 2^31 the answer is 32 rather than an endless doubling loop.
      {(1u << 31) + 1, 32},
      {UINT_MAX, 32},
  };
  for (const auto &c : cases) EXPECT_EQ(log2(c.N), c.k) << "N=" << c.N;
}

// The unsigned overload must win only for unsigned arguments. A plain int still gets the standard
// double result, so log2(5) is about 2.32 while log2(5u) is 3; dropping the suffix changes the
// meaning.
TEST(Log2, OrdinaryCallsKeepTheirStandardMeaning) {
  static_assert(std::is_same_v<decltype(log2(8u)), unsigned>);
  static_assert(std::is_same_v<decltype(log2(8.0)), double>);
  static_assert(std::is_same_v<decltype(log2(8.0f)), float>);
  static_assert(std::is_same_v<decltype(log2(8)), double>);
  static_assert(std::is_same_v<decltype(std::log2(8u)), double>);
  static_assert(std::is_same_v<decltype(::log2(8u)), unsigned>);

  EXPECT_EQ(log2(8u), 3u);
  EXPECT_EQ(log2(5u), 3u);
  EXPECT_EQ(log2(8.0), 3.0);
  EXPECT_NE(log2(5.0), 3.0);
  EXPECT_EQ(log2(5.0), std::log2(5.0));
  EXPECT_EQ(log2(5.0f), std::log2(5.0f));
  EXPECT_EQ(log2(5), std::log2(5.0));
  EXPECT_EQ(std::log2(5u), std::log2(5.0));
  {
    using namespace std;
    // A using-directive brings the std overloads into the same lookup, and the unsigned call must
    // neither become ambiguous nor switch to double.
    static_assert(std::is_same_v<decltype(log2(8u)), unsigned>);
    static_assert(std::is_same_v<decltype(log2(8)), double>);
    EXPECT_EQ(log2(5u), 3u);
    EXPECT_EQ(log2(5.0), std::log2(5.0));
  }
}

// --- bior_2d_forward / bior_2d_forward_test --------------------------------

TEST(Bior2dForward, SmallExamples) {
  const Filters f;
  std::vector<float> plane(16);
  for (unsigned i = 0; i < 16; ++i) plane[i] = float(i);
  // For {1, 2, 3, 4} the corner is half the sum, 5; the difference across columns gives 1, the
  // difference across rows 2, and the mixed one 0. The second case starts at 5 with stride 4 and
  // so picks 5, 6, 9, 10, giving 30 / 2 = 15.
  const struct {
    const char *name;
    std::vector<float> input;
    unsigned in_start, in_stride;
    std::vector<float> expected;
  } cases[] = {
      {"2x2", {1, 2, 3, 4}, 0, 2, {5, 1, 2, 0}},
      {"2x2 cut from a 4x4 plane", plane, 5, 4, {15, 1, 4, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(4);
    bior_2d_forward(c.input, out, 2, c.in_start, c.in_stride, 0, f.lp_dec, f.hp_dec);
    for (unsigned i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-5f) << "i=" << i;
  }
}

TEST(Bior2dForward, ConstantBlockKeepsOnlyTheFinalLowPass) {
  const Filters f;
  for (unsigned N : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
    SCOPED_TRACE(N);
    const float v = 37.5f;
    std::vector<float> out(N * N);
    bior_2d_forward(std::vector<float>(N * N, v), out, N, 0, N, 0, f.lp_dec, f.hp_dec);
    // Each level scales a constant by sqrt(2) per direction, so by 2 in all, and log2(N) levels
    // give v * N. For N = 8 that is 300. The tolerance grows with the value.
    EXPECT_NEAR(out[0], v * N, 1e-5f * v * N);
    for (unsigned i = 1; i < N * N; ++i)
      ASSERT_EQ(float_bits(out[i]), float_bits(0.0f)) << "i=" << i;
  }
}

TEST(Bior2dForward, ImpulseCoefficientsOf8x8) {
  const Filters f;
  std::vector<float> in(64, 0.0f), out(64);
  in[0] = 1.0f;
  bior_2d_forward(in, out, 8, 0, 8, 0, f.lp_dec, f.hp_dec);

  std::vector<float> expected(64, 0.0f);
  auto E = [&](unsigned r, unsigned c) -> float & { return expected[r * 8 + c]; };
  // The impulse meets tap h in low-pass output 0, -b in output 1 and b in output 3, and tap -h in
  // high-pass output 0, stored at index 4. Hence E(4, 4) = h * h = 0.5 and E(1, 4) = -b * -h =
  // 0.0859375.
  E(0, 0) = 0.125f;
  E(0, 4) = E(4, 0) = -0.5f;
  E(4, 4) = 0.5f;
  E(1, 4) = E(4, 1) = 0.0859375f;
  E(3, 4) = E(4, 3) = -0.0859375f;
  // Entries not listed (in rows and columns 0..4) are not fixed; rows and
  // columns 5..7 must vanish.
  for (unsigned r = 0; r < 8; ++r)
    for (unsigned c = 0; c < 8; ++c) {
      // Zero doubles as the mark for an unlisted entry, so a listed coefficient must not be zero.
      const bool listed = expected[r * 8 + c] != 0.0f;
      if (listed || r >= 5 || c >= 5) {
        EXPECT_NEAR(out[r * 8 + c], E(r, c), 1e-6f) << r << "," << c;
      }
    }
}

TEST(Bior2dForward, BitIdenticalToReferenceAndTouchesOnlyTheBlock) {
  const Filters f;
  for (unsigned N : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
    SCOPED_TRACE(N);
    // The block is cut from a wider plane, behind an offset, into an
    // output that holds other data before and after it.
    const unsigned in_stride = N + 3, in_start = 2 * in_stride + 1, out_start = 7;
    const std::vector<float> plane = random_samples(in_start + (N + 2) * in_stride, N);
    std::vector<float> out(out_start + N * N + 5, kSentinel);
    // Copying out with its sentinels lets the comparison cover the whole buffer, not just the
    // block.
    std::vector<float> ref = out;
    bior_2d_forward(plane, out, N, in_start, in_stride, out_start, f.lp_dec, f.hp_dec);
    ref_forward(plane, ref, N, in_start, in_stride, out_start, f.lp_dec, f.hp_dec);
    EXPECT_EQ(first_bit_difference(out, ref), -1);
    expect_outside_untouched(out, out_start, N * N);
  }
}

// The caller supplies tmp and ind but need not prepare their contents. Each needs at least N + 2S
// entries, 16 for N = 8, and ind may be longer.
TEST(Bior2dForwardTest, BitIdenticalToForwardWithDirtyWorkingStorage) {
  const Filters f;
  const unsigned S = unsigned(f.lp_dec.size() / 2 - 1);
  for (unsigned N : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
    for (std::size_t ind_extra : {0u, 6u}) {
      SCOPED_TRACE(testing::Message() << "N=" << N << " ind extra " << ind_extra);
      const unsigned in_stride = N + 1, in_start = 3, out_start = 4;
      const std::vector<float> plane = random_samples(in_start + N * in_stride, 100 + N);
      // got is copied before want is transformed, so both start as pure sentinels.
      std::vector<float> want(out_start + N * N + 4, kSentinel), got = want;
      bior_2d_forward(plane, want, N, in_start, in_stride, out_start, f.lp_dec, f.hp_dec);

      // Indices far outside any block: reading one would be caught.
      std::vector<unsigned> ind(N + 2 * S + ind_extra, 0x7fffffffu);
      std::vector<float> tmp(N + 2 * S, kSentinel);
      bior_2d_forward_test(plane, got, N, in_start, in_stride, out_start, f.lp_dec, f.hp_dec, tmp,
                           ind);
      EXPECT_EQ(first_bit_difference(got, want), -1);
      expect_outside_untouched(got, out_start, N * N);
      // The sizes must not change, so the same buffers can serve later calls.
      EXPECT_EQ(tmp.size(), N + 2 * S);
      EXPECT_EQ(ind.size(), N + 2 * S + ind_extra);
    }
  }
}

// --- bior_2d_inverse --------------------------------------------------------

TEST(Bior2dInverse, BitIdenticalToReferenceAndTouchesOnlyTheBlock) {
  const Filters f;
  for (unsigned N : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
    SCOPED_TRACE(N);
    const unsigned start = 5;
    std::vector<float> sig(start + N * N + 5, kSentinel);
    const std::vector<float> block = random_samples(N * N, 200 + N);
    std::copy(block.begin(), block.end(), sig.begin() + start);
    // Both inverses work in place, so the reference needs its own copy of the input, taken before
    // the call.
    std::vector<float> ref = sig;
    bior_2d_inverse(sig, N, start, f.lp_rec, f.hp_rec);
    ref_inverse(ref, N, start, f.lp_rec, f.hp_rec);
    EXPECT_EQ(first_bit_difference(sig, ref), -1);
    expect_outside_untouched(sig, start, N * N);
    if (N <= 1) {
      const std::vector<float> kept(sig.begin() + start, sig.begin() + start + N * N);
      EXPECT_EQ(first_bit_difference(kept, block), -1);
    }
  }
}

TEST(Bior2dInverse, UndoesForwardForSmallAndConstantBlocks) {
  const Filters f;
  // On sides 2 and 4 the outer taps wrap onto shared samples and cancel: on side 4, offsets -2 and
  // 2 hit the same sample with -b and b. Only the two h taps remain, which the inverse undoes. In
  // a constant block the outer taps cancel at any size, since they sum to zero.
  const struct {
    unsigned N;
    bool constant;
  } cases[] = {{2, false}, {4, false}, {2, true}, {8, true}, {16, true}, {64, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "N=" << c.N << (c.constant ? " constant" : ""));
    const unsigned N = c.N;
    const std::vector<float> block =
        c.constant ? std::vector<float>(N * N, 201.75f) : random_samples(N * N, 300 + N);
    std::vector<float> t(N * N);
    bior_2d_forward(block, t, N, 0, N, 0, f.lp_dec, f.hp_dec);
    bior_2d_inverse(t, N, 0, f.lp_rec, f.hp_rec);
    for (unsigned i = 0; i < N * N; ++i) ASSERT_NEAR(t[i], block[i], 2e-4f) << "i=" << i;
  }
}

// On side 8, offsets -2 and 2 reach different samples, so the b taps survive. The impulse leaves
// -b in low-pass output 1 and b in output 3, and the inverse spreads these as -h * b over samples
// 2 and 3 and h * b over samples 6 and 7. With h * b = 0.0859375 these are the errors listed along
// row 0 and column 0.
TEST(Bior2dInverse, DoesNotUndoForwardFrom8x8On) {
  const Filters f;
  std::vector<float> in(64, 0.0f), t(64);
  in[0] = 1.0f;
  bior_2d_forward(in, t, 8, 0, 8, 0, f.lp_dec, f.hp_dec);
  bior_2d_inverse(t, 8, 0, f.lp_rec, f.hp_rec);
  const float d = 0.0859375f;
  const struct {
    unsigned r, c;
    float v;
  } cases[] = {{0, 0, 1.0f}, {0, 2, -d}, {0, 3, -d}, {2, 0, -d}, {3, 0, -d},
               {0, 6, d},    {0, 7, d},  {6, 0, d},  {7, 0, d}};
  for (const auto &c : cases) EXPECT_NEAR(t[c.r * 8 + c.c], c.v, 1e-6f) << c.r << "," << c.c;
}

TEST(Bior2dInverse, NonPowerOfTwoSideStaysInsideTheBlock) {
  // The next power of two would address rows and columns past the block;
  // only the levels that fit are applied.
  const Filters f;
  const unsigned N = 6, start = 3;
  // The extra 2 * N * N elements keep a wrongly applied level of 8 inside the vector: row 7,
  // column 7 would be index 3 + 42 + 7 = 52 of 111.
  std::vector<float> sig(start + N * N + 2 * N * N, kSentinel);
  const std::vector<float> block = random_samples(N * N, 6);
  std::copy(block.begin(), block.end(), sig.begin() + start);
  bior_2d_inverse(sig, N, start, f.lp_rec, f.hp_rec);
  expect_outside_untouched(sig, start, N * N);
}

// --- hadamard_transform -----------------------------------------------------

TEST(Hadamard, Examples) {
  const struct {
    unsigned N, start;
    std::vector<float> in, expected;
  } cases[] = {
      {1, 0, {5}, {5}},
      {2, 0, {3, -1.5f}, {1.5f, 4.5f}},
      {4, 0, {1, 2, 3, 4}, {10, -4, -2, 0}},
      {8, 0, {1, 2, 3, 4, 0, 0, 0, 0}, {10, 10, -4, -4, -2, -2, 0, 0}},
      {4, 1, {9, 1, 2, 3, 4, 9}, {9, 10, -4, -2, 0, 9}},
      {8, 0, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {8, 0, {1, 1, 1, 1, 1, 1, 1, 1}, {8, 0, 0, 0, 0, 0, 0, 0}},
      {0, 1, {7, 8}, {7, 8}},  // an empty run: nothing to do
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "N=" << c.N << " start=" << c.start);
    // The two extra elements keep tmp from being empty when N is 0 or 1, so the check below has
    // something to inspect.
    std::vector<float> v = c.in, tmp(c.N / 2 + 2, kSentinel);
    hadamard_transform(v, tmp, c.N, c.start);
    EXPECT_EQ(first_bit_difference(v, c.expected), -1);
    // Runs of at most two elements must be transformed without touching tmp.
    if (c.N <= 2) {
      EXPECT_EQ(first_bit_difference(tmp, std::vector<float>(tmp.size(), kSentinel)), -1);
    }
  }
}

TEST(Hadamard, MatchesBitReversedSylvesterRowsAndTwiceIsNTimes) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> dist(-255, 255);
  for (unsigned N : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 256u}) {
    SCOPED_TRACE(N);
    const unsigned start = 3;
    std::vector<float> v(start + N + 2, kSentinel);
    std::vector<double> x(N);
    // The same integer goes to both vectors. Inputs stay within 255, so even the second pass for N
    // = 256 keeps sums within 255 * 256 * 256 = 16711680, below 2^24, and float holds them
    // exactly. A larger N or range would lose that guarantee for the exact comparisons.
    for (unsigned i = 0; i < N; ++i) v[start + i] = float(x[i] = dist(gen));
    const std::vector<double> y = ref_hadamard(x);
    // Exactly N / 2 elements, the least scratch space the transform is given here; for N = 1 it is
    // empty.
    std::vector<float> tmp(N / 2);

    hadamard_transform(v, tmp, N, start);
    for (unsigned k = 0; k < N; ++k) ASSERT_EQ(v[start + k], float(y[k])) << "k=" << k;
    expect_outside_untouched(v, start, N);

    hadamard_transform(v, tmp, N, start);
    // The bit-reversed matrix is symmetric and its rows are orthogonal with squared length N, so
    // applying it twice multiplies each element by N.
    for (unsigned k = 0; k < N; ++k) ASSERT_EQ(v[start + k], float(N * x[k])) << "k=" << k;
  }
}

}  // namespace
