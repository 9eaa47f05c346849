// The 8- and 16-point DCT units: basis tables, the documented figures, exact
// agreement with the plain formulation, checks and messages, and every
// instruction-set build of the denoiser's kernels against the scalar one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "denoise/DCT2D.h"
#include "denoise/DCT2D16x16.h"
#include "denoise/dct_kernels.h"
#include "reference/literal_denoise.h"
#include "testutil.h"

namespace {

using testutil::float_bits;
typedef std::vector<std::vector<float>> Patch;

// The two units behind one shape, so each case runs for both sizes.
struct Unit {
  // Points per transform, and also the side of the square patch: 8 or 16.
  int p;
  void (*dct1d)(const std::vector<float> &, std::vector<float> &, int);
  void (*dct2d)(Patch &, int);
  void (*literal1d)(const std::vector<float> &, std::vector<float> &, int);
  void (*literal2d)(literal::Patch &, int);
  // May give null for a set other than scalar; the comparison over the instruction sets skips
  // those.
  const DctKernels *(*kernels)(DctIsa);
};
const Unit kUnits[] = {
    {8, DCT1D, DCT2D, literal::DCT1D, literal::DCT2D, dct8_kernels},
    {16, DCT1D16, DCT2D16x16, literal::DCT1D16, literal::DCT2D16x16, dct16_kernels},
};

// Takes n draws from gen, so with the fixed seeds used below the values depend on the order of the
// calls. Adding a draw in a test changes the data that follow it.
std::vector<float> random_values(std::mt19937 &gen, int n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float &x : v) x = d(gen);
  return v;
}

Patch random_patch(std::mt19937 &gen, int p) {
  Patch patch(p);
  for (auto &row : patch) row = random_values(gen, p, 0.0f, 255.0f);
  return patch;
}

void expect_same_bits(const std::vector<float> &want, const std::vector<float> &got) {
  // A failed ASSERT leaves this helper but not the test that called it; here it keeps vectors of
  // unequal length from being indexed below.
  ASSERT_EQ(want.size(), got.size());
  const long i = testutil::first_bit_difference(want, got);
  // The message is built only on failure, when i is a real index, so want[-1] is not read for
  // equal vectors.
  EXPECT_EQ(i, -1) << "first difference at " << i << ": " << want[i] << " vs " << got[i];
}

// Bits equal, or both NaN: where several NaNs meet, which one a sum passes on
// depends on the operand order the compiler picked, and no path promises it.
void expect_same_bits_or_nan(const std::vector<float> &want, const std::vector<float> &got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Just the pair where both are NaN is let through; a NaN against a number still fails on the
    // bits below.
    if (std::isnan(want[i]) && std::isnan(got[i])) continue;
    ASSERT_EQ(float_bits(want[i]), float_bits(got[i])) << i << ": " << want[i] << " vs " << got[i];
  }
}

// Rows end to end, so element [r][c] lands at r * p + c, the layout in which the kernels'
// coefficient blocks are compared.
std::vector<float> flat(const Patch &patch) {
  std::vector<float> v;
  for (const auto &row : patch) v.insert(v.end(), row.begin(), row.end());
  return v;
}

// GoogleTest finds this by argument type and prints a parameter as p8 or p16 instead of dumping
// the bytes of its pointers.
void PrintTo(const Unit &u, std::ostream *os) { *os << "p" << u.p; }

class DctUnit : public ::testing::TestWithParam<Unit> {};

// The inverse of an impulse at k is row k of the table, which must be the
// nearest float to its closed form.
TEST_P(DctUnit, BasisRowsAreTheNearestFloats) {
  const Unit u = GetParam();
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int k = 0; k < u.p; ++k) {
    std::vector<float> impulse(u.p, 0.0f), row(u.p);
    impulse[k] = 1.0f;
    u.dct1d(impulse, row, -1);
    for (int n = 0; n < u.p; ++n) {
      // For p = 8, row 0 is sqrt(1/8) = 0.35355 throughout, and k = 1, n = 0 gives sqrt(2/8) *
      // cos(pi/16) = 0.49039. It is worked out in long double so that its own rounding stays well
      // below a float step where that type is wider than double.
      const long double exact =
          std::sqrt((k == 0 ? 1.0L : 2.0L) / u.p) * std::cos((2 * n + 1) * k * pi / (2 * u.p));
      const long double err = std::fabs(row[n] - exact);
      // Table entries lie well inside -2 to 2, so these two calls give the adjacent floats above
      // and below. An entry no farther from the exact value than either neighbour is the nearest
      // float.
      EXPECT_LE(err, std::fabs(std::nextafter(row[n], 2.0f) - exact)) << k << "," << n;
      EXPECT_LE(err, std::fabs(std::nextafter(row[n], -2.0f) - exact)) << k << "," << n;
      // Ties the reference table to the unit's own, which lets the figure tests further down check
      // literal::basis in its place.
      EXPECT_EQ(float_bits(row[n]), float_bits(literal::basis(u.p, k, n)));
    }
  }
}

TEST_P(DctUnit, SameBitsAsThePlainFormulation) {
  const Unit u = GetParam();
  std::mt19937 gen(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<float> in = random_values(gen, u.p, -300.0f, 300.0f);
    for (int flag : {1, -1}) {
      std::vector<float> want(u.p), got(u.p);
      u.literal1d(in, want, flag);
      u.dct1d(in, got, flag);
      expect_same_bits(want, got);
    }
    Patch patch = random_patch(gen, u.p);
    literal::Patch want = patch;
    // Both transforms work in place, so the inverse pass starts from the coefficients the forward
    // pass left, not from fresh random values.
    for (int flag : {1, -1}) {
      u.literal2d(want, flag);
      u.dct2d(patch, flag);
      expect_same_bits(flat(want), flat(patch));
    }
  }
}

TEST_P(DctUnit, RoundTripWithinAFewUlps) {
  const Unit u = GetParam();
  std::mt19937 gen(11);
  for (int trial = 0; trial < 20; ++trial) {
    const Patch orig = random_patch(gen, u.p);
    Patch patch = orig;
    u.dct2d(patch, 1);
    u.dct2d(patch, -1);
    // Between 128 and 256 a float step is about 1.5e-5, so the tolerance is some 33 steps at the
    // top of the input range.
    for (int r = 0; r < u.p; ++r)
      for (int c = 0; c < u.p; ++c) EXPECT_NEAR(patch[r][c], orig[r][c], 5e-4);
  }
}

// The 2-D transform's row and column roles: a 1 at row 0, column 1 gives
// basis[0][0] * basis[1][1] at [0][1] and basis[1][0] * basis[0][1] at [1][0].
TEST_P(DctUnit, ImpulseAndConstantPatches) {
  const Unit u = GetParam();
  // The exact value is the sum of all samples divided by p: 64 / 8 = 8 and 256 / 16 = 16. The
  // 16-point entry 0.25 is exact in binary and gives 16 to the bit, while the rounded 0.353553385
  // leaves the 8-point result just below 8.
  const float dc = u.p == 8 ? 7.99999952f : 16.0f;
  const float tol = u.p == 8 ? 1.2e-7f : 2.4e-7f;
  Patch ones(u.p, std::vector<float>(u.p, 1.0f));
  u.dct2d(ones, 1);
  EXPECT_EQ(float_bits(ones[0][0]), float_bits(dc));
  for (int r = 0; r < u.p; ++r)
    for (int c = 0; c < u.p; ++c)
      if (r || c) {
        // In exact arithmetic these coefficients are zero; what the tolerance admits is rounding
        // left over from sums that cancel.
        EXPECT_LE(std::fabs(ones[r][c]), tol) << r << "," << c;
      }

  Patch imp(u.p, std::vector<float>(u.p, 0.0f));
  imp[0][1] = 1.0f;
  u.dct2d(imp, 1);
  // For p = 8 these are 0.353553385 * 0.415734798 and 0.490392625 * 0.353553385. The two products
  // differ, so a transform with rows and columns swapped would fail.
  EXPECT_EQ(imp[0][1], u.p == 8 ? 0.146984443f : 0.0845823735f);
  EXPECT_EQ(imp[1][0], u.p == 8 ? 0.173379973f : 0.0879627317f);
}

TEST_P(DctUnit, InvalidFlagPrintsAndLeavesZeros) {
  const Unit u = GetParam();
  const std::string line = "Error: DCT1D flag should be 1 (forward) or -1 (inverse). \n";
  // The output starts at 42, a value no transform of these ones yields, to show that a refused
  // call writes nothing to it.
  std::vector<float> in(u.p, 1.0f), out(u.p, 42.0f);
  ::testing::internal::CaptureStdout();
  u.dct1d(in, out, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
  EXPECT_EQ(out, std::vector<float>(u.p, 42.0f));

  std::mt19937 gen(3);
  // Random input, so the zeros expected at the end cannot be the patch's own values left in place.
  Patch patch = random_patch(gen, u.p);
  ::testing::internal::CaptureStdout();
  u.dct2d(patch, 2);
  std::string expected;
  // One line for each 1-D pass, p over the rows and p over the columns: 16 lines for p = 8, 32 for
  // p = 16.
  for (int i = 0; i < 2 * u.p; ++i) expected += line;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(flat(patch), std::vector<float>(u.p * u.p, 0.0f));
}

// The build defines NDEBUG in its release type: these checks hold regardless,
// and the report names the unit, as the platform's assertion report does.
TEST_P(DctUnit, WrongLengthsAbortWithTheAssertion) {
  const Unit u = GetParam();
  // The patterns are regular expressions matched against the child's standard error, hence the
  // escaped dots and parentheses. The line number is left open so that edits to the unit do not
  // break the test. The escaped dot after DCT2D also keeps the 8-point pattern from matching the
  // 16-point file name.
  const std::string unit = std::string(u.p == 8 ? "DCT2D" : "DCT2D16x16") + "\\.cpp:[0-9]+: ";
  const std::string in_check = unit + ".*\\(int\\)in\\.size\\(\\) == PATCHSIZE";
  const std::string out_check = unit + ".*\\(int\\)out\\.size\\(\\) == PATCHSIZE";
  std::vector<float> good(u.p), shorter(u.p - 1), longer(u.p + 1);
  // The invalid flag 0 is tried as well: the lengths must be checked even when the flag would be
  // refused.
  for (int flag : {1, 0}) {
    // Each death test runs its statement in a child process, so the abort does not end this test
    // and the vectors here stay as they were.
    EXPECT_DEATH(u.dct1d(shorter, good, flag), in_check);
    EXPECT_DEATH(u.dct1d(longer, good, flag), in_check);
    EXPECT_DEATH(u.dct1d(good, shorter, flag), out_check);
  }
  Patch patch(u.p, std::vector<float>(u.p, 1.0f));
  // The number of rows is right and one row is short, so the report must come from the 1-D input
  // check and not from the row count check below.
  patch[3].resize(u.p - 1);
  EXPECT_DEATH(u.dct2d(patch, 1), in_check);
  patch = Patch(u.p, std::vector<float>(u.p, 1.0f));
  // This time the last row is too long, with an invalid flag.
  patch[u.p - 1].resize(u.p + 1);
  EXPECT_DEATH(u.dct2d(patch, 0), in_check);
  // Too few rows would be read past their end; too many are refused alike.
  const std::string rows_check = unit + ".*\\(int\\)patch\\.size\\(\\) == PATCHSIZE";
  for (int rows : {u.p - 1, 1, u.p + 1}) {
    patch = Patch(rows, std::vector<float>(u.p, 1.0f));
    EXPECT_DEATH(u.dct2d(patch, 1), rows_check) << rows << " rows";
  }
}

INSTANTIATE_TEST_SUITE_P(Both, DctUnit, ::testing::ValuesIn(kUnits),
                         [](const ::testing::TestParamInfo<Unit> &i) {
                           // Gives test names such as Both/DctUnit.RoundTripWithinAFewUlps/p8,
                           // which can be used in a filter.
                           return "p" + std::to_string(i.param.p);
                         });

// The figures given for the 1-D transforms, to the last bit.
TEST(DctFigures, EightPoint) {
  // Nine significant digits identify a single float, so the literals can be compared by bits. The
  // plain zeros are positive zeros: a result of -0 would fail.
  struct Case {
    std::vector<float> in;
    int flag;
    std::vector<float> out;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1},
       1,
       {2.82842684f, -2.98023224e-08f, 0, -2.98023224e-08f, 0, 0, -1.49011612e-08f,
        1.49011612e-08f}},
      {{1, 0, 0, 0, 0, 0, 0, 0}, -1, std::vector<float>(8, 0.353553385f)},
      {{0, 1, 2, 3, 4, 5, 6, 7},
       1,
       {9.89949512f, -6.44232273f, 0, -0.673454523f, 2.38418579e-07f, -0.200903177f, 1.1920929e-07f,
        -0.0507023335f}},
      {{9.89949512f, -6.44232273f, 0, -0.673454523f, 2.38418579e-07f, -0.200903177f, 1.1920929e-07f,
        -0.0507023335f},
       -1,
       {2.78931111e-07f, 1.00000012f, 1.99999988f, 2.99999976f, 4, 5, 6, 6.99999952f}},
  };
  // The last case feeds the forward figures of the ramp back in and expects the rounding error
  // too: 7 returns as 6.99999952.
  for (const Case &c : cases) {
    std::vector<float> out(8);
    DCT1D(c.in, out, c.flag);
    expect_same_bits(c.out, out);
  }
  // Check rows of the table, to nine digits.
  const float rows[3][4] = {{0.353553385f, 0.353553385f, 0.353553385f, 0.353553385f},
                            {0.490392625f, 0.415734798f, 0.277785122f, 0.0975451618f},
                            {0.461939752f, 0.191341713f, -0.191341713f, -0.461939752f}};
  // Half of each row is enough to list, as the closed form mirrors it about the middle, with the
  // sign turned for odd k.
  for (int k = 0; k < 3; ++k)
    for (int n = 0; n < 4; ++n) EXPECT_EQ(literal::basis(8, k, n), rows[k][n]);
}

TEST(DctFigures, SixteenPoint) {
  // Serves twice: as the expected forward transform of the ramp 0 to 15, and as the input of the
  // inverse case.
  const std::vector<float> ramp_fwd = {30,
                                       -18.3115311f,
                                       0,
                                       -2.00752759f,
                                       4.76837158e-07f,
                                       -0.701587439f,
                                       4.76837158e-07f,
                                       -0.339541435f,
                                       0,
                                       -0.187677145f,
                                       -2.38418579e-07f,
                                       -0.107140303f,
                                       0,
                                       -0.0560373068f,
                                       2.38418579e-07f,
                                       -0.0174957514f};
  std::vector<float> ramp(16);
  for (int i = 0; i < 16; ++i) ramp[i] = static_cast<float>(i);
  struct Case {
    std::vector<float> in;
    int flag;
    std::vector<float> out;
  } cases[] = {
      {std::vector<float>(16, 1.0f),
       1,
       {4, 5.96046448e-08f, 2.98023224e-08f, 2.98023224e-08f, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        -7.4505806e-09f, 7.4505806e-09f, 3.7252903e-09f}},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, std::vector<float>(16, 0.25f)},
      {ramp, 1, ramp_fwd},
      {ramp_fwd,
       -1,
       {6.60249498e-07f, 0.999999881f, 1.99999976f, 2.99999976f, 4, 4.99999905f, 6, 7.00000048f,
        7.99999905f, 9, 10, 11, 11.999999f, 13.0000019f, 14, 15.000001f}},
  };
  for (const Case &c : cases) {
    std::vector<float> out(16);
    DCT1D16(c.in, out, c.flag);
    expect_same_bits(c.out, out);
  }
  const float rows[3][8] = {{0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f},
                            {0.351850927f, 0.338329494f, 0.311806262f, 0.273300469f, 0.224291891f,
                             0.166663915f, 0.102631129f, 0.0346542932f},
                            {0.346759975f, 0.293968886f, 0.196423739f, 0.0689748451f,
                             -0.0689748451f, -0.196423739f, -0.293968886f, -0.346759975f}};
  // Again the first half of rows 0 to 2; columns 8 to 15 follow by the same mirroring.
  for (int k = 0; k < 3; ++k)
    for (int n = 0; n < 8; ++n) EXPECT_EQ(literal::basis(16, k, n), rows[k][n]);
}

// ---- the denoiser's kernels ----

const DctIsa kIsas[] = {DctIsa::scalar, DctIsa::sse2, DctIsa::avx2, DctIsa::avx512};
// Must stay in the order of kIsas, since one index is used for both.
const char *const kIsaNames[] = {"scalar", "sse2", "avx2", "avx512"};

// The scalar kernels chained over one window give the bits of the 2-D
// transforms of that window.
TEST_P(DctUnit, ScalarKernelsMatchTheBlockTransform) {
  const Unit u = GetParam();
  const int p = u.p;
  // The scalar set must have a build for both sizes, because its pointer is used without a null
  // test.
  const DctKernels &k = *u.kernels(DctIsa::scalar);
  std::mt19937 gen(5);
  for (int trial = 0; trial < 10; ++trial) {
    Patch patch = random_patch(gen, p);
    std::vector<std::vector<float>> rowpass(p, std::vector<float>(p));
    std::vector<const float *> rows(p);
    for (int m = 0; m < p; ++m) {
      // A count of 1 asks for a single window position, which yields p values. Each row of the
      // patch is transformed on its own, and forward then combines the p partial rows.
      k.rows(k.tables, patch[m].data(), 1, rowpass[m].data());
      rows[m] = rowpass[m].data();
    }
    std::vector<float> coef(p * p);
    k.forward(k.tables, rows.data(), 0, coef.data());
    // Works in place, so it has to come after the row pass has read the samples. From here on
    // patch holds the coefficients.
    u.dct2d(patch, 1);
    expect_same_bits(flat(patch), coef);

    // The first five trials drop coefficients with a magnitude under 40. The other five use -1,
    // which no magnitude is below, so everything is kept and the plain inverse is compared.
    const float threshold = trial < 5 ? 40.0f : -1.0f;
    for (auto &row : patch)
      for (float &c : row)
        if (threshold > std::fabs(c)) c = 0;
    u.dct2d(patch, -1);
    // inverse_add adds to what is already there, so starting from zeros leaves just the inverse
    // itself. The kernel gets the coefficients before the cut and applies the threshold on its
    // own.
    std::vector<float> acc(p * p, 0.0f);
    k.inverse_add(k.tables, coef.data(), threshold, acc.data(), p);
    expect_same_bits(flat(patch), acc);
  }
}

// Every build against the scalar kernels, over window rows of every length up
// to a few vector groups (the row pass handles leftover positions apart), and
// coefficients that the threshold keeps, drops, or that are zero, infinite or
// NaN.
TEST_P(DctUnit, EveryInstructionSetGivesTheScalarBits) {
  const Unit u = GetParam();
  const int p = u.p;
  const DctKernels &ref = *u.kernels(DctIsa::scalar);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  int tested = 0;
  // Starts at 1 because index 0 is the scalar build used as the reference.
  for (int i = 1; i < 4; ++i) {
    const DctKernels *k = u.kernels(kIsas[i]);
    if (k == nullptr) continue;
    SCOPED_TRACE(kIsaNames[i]);
    ++tested;
    std::mt19937 gen(17);
    for (int count = 1; count <= 40; ++count) {
      // count windows of p samples, each one sample further on, span count + p - 1 samples: 47 for
      // 40 windows of 8, which give 320 results.
      const std::vector<float> src = random_values(gen, count + p - 1, 0.0f, 255.0f);
      // The two buffers start from different values, so a position that neither kernel writes
      // shows up as a difference.
      std::vector<float> want(count * p), got(count * p, -1.0f);
      ref.rows(ref.tables, src.data(), count, want.data());
      k->rows(k->tables, src.data(), count, got.data());
      expect_same_bits(want, got);
    }
    std::vector<std::vector<float>> rowpass(p);
    std::vector<const float *> rows(p);
    for (int m = 0; m < p; ++m) {
      // Stands in for the row pass: five window positions with p values each, over a range wide
      // enough to include both signs and large magnitudes.
      rowpass[m] = random_values(gen, 5 * p, -2000.0f, 2000.0f);
      rows[m] = rowpass[m].data();
    }
    // A build may complete several adjacent windows per call.
    for (int x = 0; x + k->group <= 5; ++x) {
      std::vector<float> got(k->group * p * p);
      k->forward(k->tables, rows.data(), x, got.data());
      for (int g = 0; g < k->group; ++g) {
        std::vector<float> want(p * p);
        // The reference does one window per call, so window g of the group is compared with the
        // scalar result at x + g. The group's results lie one after another, p * p values each.
        ref.forward(ref.tables, rows.data(), x + g, want.data());
        expect_same_bits(
            want, std::vector<float>(got.begin() + g * p * p, got.begin() + (g + 1) * p * p));
      }
    }
    // Coefficients are drawn from -150 to 150, so 75 drops about half of them. Nothing is below 0
    // or -3, and a comparison with NaN is false, so those three drop nothing; 1e30 drops all the
    // ordinary values.
    const float thresholds[] = {75.0f, 0.0f, -3.0f, 1e30f, nan};
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<float> coef = random_values(gen, p * p, -150.0f, 150.0f);
      if (trial % 4 == 1) coef[trial % (p * p)] = 0.0f;
      if (trial % 4 == 2) coef[trial % (p * p)] = -0.0f;
      // Trial 3 uses the threshold 1e30, which infinity still exceeds, so it is kept and spreads
      // through the sums.
      if (trial == 3) coef[7] = inf;
      // Trial 7 uses the threshold -3, so the NaN meets coefficients that are all kept.
      if (trial == 7) coef[p + 1] = nan;
      const float t = thresholds[trial % 5];
      // Magnitudes equal to the threshold survive.
      coef[2 * p + 3] = t;
      coef[3 * p + 2] = -t;
      // A stride wider than the window, with the samples between left alone.
      const int stride = p + 3;
      // Both accumulators start from the same random samples, and the whole buffer is compared.
      // For p = 8 the stride is 11, so a write to any of the 3 samples after each row would show.
      std::vector<float> want = random_values(gen, p * stride, 0.0f, 4000.0f), got = want;
      ref.inverse_add(ref.tables, coef.data(), t, want.data(), stride);
      k->inverse_add(k->tables, coef.data(), t, got.data(), stride);
      // The looser comparison is needed here because the infinite and NaN coefficients, and the
      // NaN threshold stored as a coefficient, can lead to NaN results.
      expect_same_bits_or_nan(want, got);
    }
  }
#if defined(__x86_64__)
  // Keeps the test from passing with nothing compared, should every lookup return null.
  EXPECT_GE(tested, 1);  // sse2 at least is always there
#endif
}

}  // namespace
