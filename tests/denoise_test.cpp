// The denoising core: patch extraction and aggregation, the colour transform,
// and the pipeline, which must give the bits of the plain formulation (whole
// patch grid in memory) on every instruction-set path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "denoise/dct_kernels.h"
#include "parallel/parallel.h"
#include "reference/literal_denoise.h"
#include "testutil.h"

namespace {

using testutil::float_bits;

// The values index kKindNames, and bitwise_table casts i % 3 to this type, so a new kind needs a
// name in the same position and a larger modulus there.
enum Kind { kRandom, kSmooth, kNatural };
const char *const kKindNames[] = {"random", "smooth", "natural"};

// Planar test images: uniform noise, a smooth pattern, or the smooth pattern
// with Gaussian noise of standard deviation 20 (partly kept by the threshold).
std::vector<float> make_image(int w, int h, int ch, Kind kind, unsigned seed) {
  // The generator is local and seeded by the caller, so the same arguments give the same image
  // again in the same build. kSmooth draws nothing from it, and the seed then has no effect.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uni(0.0f, 255.0f);
  std::normal_distribution<float> gauss(0.0f, 20.0f);
  std::vector<float> im(static_cast<size_t>(w) * h * ch);
  for (int c = 0; c < ch; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The plane number shifts the sine's phase, so planes differ and a mixed-up plane shows.
        // Nothing clamps the sum: the ramp alone adds 80.8 at x = 202, y = 0, so samples may leave
        // 0..255.
        float v = 128.0f + 60.0f * std::sin(0.13f * x + c) * std::cos(0.09f * y) + 0.4f * (x - y);
        if (kind == kRandom) v = uni(gen);
        if (kind == kNatural) v += gauss(gen);
        // Planes lie one after another, rows inside them. For 37x23, sample x = 3, y = 2 of plane
        // 1 is at (23 + 2) * 37 + 3 = 928.
        im[(static_cast<size_t>(c) * h + y) * w + x] = v;
      }
  return im;
}

void expect_same_bits(const std::vector<float> &want, const std::vector<float> &got) {
  // A failed ASSERT leaves this helper but not the calling test. The size check has to come before
  // the comparison and the indexing below.
  ASSERT_EQ(want.size(), got.size());
  const long i = testutil::first_bit_difference(want, got);
  // Bits are compared rather than values, so 0.0 and -0.0 count as different. GoogleTest evaluates
  // the streamed message on failure alone, so want[i] is not read with i = -1.
  EXPECT_EQ(i, -1) << "first difference at sample " << i << ": " << want[i] << " vs " << got[i];
}

// ---- patches ----

PatchGrid make_grid(int positions, int ch, int wp, int hp, float fill) {
  // The nesting is [position][channel][row][column], with hp rows of wp samples. Tests that
  // compare or index a grid rely on this order.
  return PatchGrid(positions,
                   std::vector<std::vector<std::vector<float>>>(
                       ch, std::vector<std::vector<float>>(hp, std::vector<float>(wp, fill))));
}

// Non-square patches catch swapped widths and heights.
TEST(Patches, EveryPatchCopiesItsOwnPlaneAndCorner) {
  // Gives 11 - 5 + 1 = 7 positions across and 7 - 3 + 1 = 5 down, 35 in all, numbered row by row
  // as y * nx + x.
  const int w = 11, h = 7, ch = 2, wp = 5, hp = 3;
  std::vector<float> im(w * h * ch);
  // Each sample holds its own index, so a wrong patch value tells where it was read from. The fill
  // of -1 below is no index, so an entry left unwritten fails too.
  for (size_t i = 0; i < im.size(); ++i) im[i] = static_cast<float>(i);
  const int nx = w - wp + 1, ny = h - hp + 1;
  PatchGrid grid = make_grid(nx * ny, ch, wp, hp, -1.0f);
  Image2Patches(im, grid, w, h, ch, wp, hp);
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x)
      for (int c = 0; c < ch; ++c)
        for (int r = 0; r < hp; ++r)
          for (int k = 0; k < wp; ++k)
            ASSERT_EQ(grid[y * nx + x][c][r][k], im[c * w * h + (y + r) * w + x + k])
                << x << "," << y << "," << c << "," << r << "," << k;
}

TEST(Patches, OneSampleWiderThanThePatchHasTwoPositions) {
  const int p = 8;
  // Nine columns and eight rows allow 9 - 8 + 1 = 2 positions in a single row. The second starts
  // one sample to the right and ends at index 7 * 9 + 8 = 71, the last sample of the image.
  std::vector<float> im(9 * 8);
  for (size_t i = 0; i < im.size(); ++i) im[i] = static_cast<float>(i);
  PatchGrid grid = make_grid(2, 1, p, p, -1.0f);
  Image2Patches(im, grid, 9, 8, 1, p, p);
  EXPECT_EQ(grid[0][0][0][0], 0.0f);
  EXPECT_EQ(grid[1][0][0][0], 1.0f);
  EXPECT_EQ(grid[1][0][7][7], im[7 * 9 + 8]);
}

TEST(Patches, ImageSmallerThanThePatchLeavesTheGridAlone) {
  // The same 140 samples are read as 7x20 and then as 20x7, so the narrow side is once the width
  // and once the height. Neither call may throw, and comparing with a fresh grid shows that no
  // entry was written.
  std::vector<float> im(7 * 20, 3.0f);
  PatchGrid grid = make_grid(1, 1, 8, 8, -1.0f);
  Image2Patches(im, grid, 7, 20, 1, 8, 8);
  Image2Patches(im, grid, 20, 7, 1, 8, 8);
  EXPECT_EQ(grid, make_grid(1, 1, 8, 8, -1.0f));
}

// With patch (pos, c) holding pos + 1000 c everywhere, each sample becomes the
// mean of the positions covering it: only right if every weight is counted.
TEST(Patches, AggregationAveragesTheCoveringEstimates) {
  const int w = 13, h = 10, ch = 2, wp = 4, hp = 3;
  const int nx = w - wp + 1, ny = h - hp + 1;
  PatchGrid grid = make_grid(nx * ny, ch, wp, hp, 0.0f);
  // Position and channel are both coded into the patch value, so an estimate taken from the wrong
  // patch or the wrong plane moves the mean.
  for (int pos = 0; pos < nx * ny; ++pos)
    for (int c = 0; c < ch; ++c)
      for (auto &row : grid[pos][c]) row.assign(wp, static_cast<float>(pos + 1000 * c));
  // Five samples more than the image needs, with a value the patches do not average to at that
  // place, to catch writes past the last plane.
  std::vector<float> im(w * h * ch + 5, 77.0f);
  Patches2Image(im, grid, w, h, ch, wp, hp);
  for (int c = 0; c < ch; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double sum = 0;
        int count = 0;
        // Finds the covering patches by brute force: a patch at px covers x when px <= x < px +
        // wp, cut to the valid positions. For c = 0, x = 5, y = 0, px runs from 2 to 5 and py is
        // 0, so the mean is (2 + 3 + 4 + 5) / 4 = 3.5.
        for (int py = std::max(0, y - hp + 1); py <= std::min(y, ny - 1); ++py)
          for (int px = std::max(0, x - wp + 1); px <= std::min(x, nx - 1); ++px, ++count)
            sum += py * nx + px + 1000 * c;
        EXPECT_NEAR(im[c * w * h + y * w + x], sum / count, 1e-3) << c << "," << x << "," << y;
      }
  // Corners have one estimate each; the samples past the image are not touched.
  EXPECT_EQ(im[0], 0.0f);
  // The last sample of plane 0 lies in the bottom-right patch alone, number 10 * 8 - 1 = 79, so no
  // averaging takes place and the value can be compared exactly.
  EXPECT_EQ(im[w * h - 1], static_cast<float>(nx * ny - 1));
  EXPECT_EQ(std::vector<float>(im.end() - 5, im.end()), std::vector<float>(5, 77.0f));
}

TEST(Patches, ExtractThenAggregateGivesTheImageBack) {
  const int w = 37, h = 23, p = 8;
  for (int ch : {1, 3}) {
    const std::vector<float> im = make_image(w, h, ch, kNatural, 1);
    PatchGrid grid = make_grid((w - p + 1) * (h - p + 1), ch, p, p, 0.0f);
    Image2Patches(im, grid, w, h, ch, p, p);
    // The start value of -5 must be replaced, not added to. The result is compared with a
    // tolerance because a sample is the mean of up to 64 float copies of itself.
    std::vector<float> back(im.size(), -5.0f);
    Patches2Image(back, grid, w, h, ch, p, p);
    for (size_t i = 0; i < im.size(); ++i) ASSERT_NEAR(back[i], im[i], 1e-3) << i;
  }
}

TEST(Patches, UncoveredSamplesBecomeZero) {
  // No 8x8 patch fits in 5x4, so no estimate covers a sample. The old 9s must still be replaced by
  // zeros, without a division by a zero count, and the one patch supplied must not be used.
  // Image2Patches, by contrast, leaves its output as it was at such sizes.
  std::vector<float> im(5 * 4, 9.0f);
  Patches2Image(im, make_grid(1, 1, 8, 8, 1.0f), 5, 4, 1, 8, 8);
  EXPECT_EQ(im, std::vector<float>(5 * 4, 0.0f));
}

// ---- colour transform ----

TEST(ColorTransform, GreyAndRedPixels) {
  // Equal channels give 300 / sqrt(3) = 173.205 in the first output and exact zeros in the other
  // two, and the inverse must return exactly 100.
  std::vector<float> grey = {100, 100, 100}, d(3), back(3);
  ColorTransform(grey, d, 1, 1, 1);
  EXPECT_EQ(d, (std::vector<float>{173.205078125f, 0, 0}));
  ColorTransform(d, back, 1, 1, -1);
  EXPECT_EQ(back, grey);

  std::vector<float> red = {255, 0, 0};
  ColorTransform(red, d, 1, 1, 1);
  // Pure red shows the weights of the first channel: 255 / sqrt(3), 255 / sqrt(2) and 255 /
  // sqrt(6). On the way back, green and blue are sums that cancel, so they may miss zero by a
  // small rounding error.
  EXPECT_NEAR(d[0], 147.22432f, 1e-4);
  EXPECT_NEAR(d[1], 180.31223f, 1e-4);
  EXPECT_NEAR(d[2], 104.10332f, 1e-4);
  ColorTransform(d, back, 1, 1, -1);
  EXPECT_NEAR(back[0], 255.0f, 1e-5);
  EXPECT_NEAR(back[1], 0.0f, 2e-5);
  EXPECT_NEAR(back[2], 0.0f, 2e-5);
}

// Infinities and signed zeros in the input show whether the zero coefficients
// are really multiplied and the sums grouped as specified.
TEST(ColorTransform, SameBitsAsThePlainFormulationAndRoundTrip) {
  const int w = 9, h = 7, n = w * h;
  std::vector<float> im = make_image(w, h, 3, kRandom, 2);
  // Infinity times a zero coefficient is NaN, while a skipped term would leave another result. The
  // special values sit at different pixels so that their effects do not mix.
  im[4] = std::numeric_limits<float>::infinity();
  im[n + 5] = -std::numeric_limits<float>::infinity();
  im[6] = -0.0f;
  im[2 * n + 6] = 0.0f;
  im[n + 7] = -0.0f;
  for (int flag : {1, -1}) {
    // Two samples beyond the three planes serve as a guard. They are cut off again before the
    // comparison because expect_same_bits first requires equal sizes.
    std::vector<float> want(3 * n), got(3 * n + 2, 5.0f);
    literal::ColorTransform(im, want, w, h, flag);
    ColorTransform(im, got, w, h, flag);
    EXPECT_EQ(got[3 * n], 5.0f);
    got.resize(3 * n);
    expect_same_bits(want, got);
  }
  // The round trip needs a fresh image, as infinities and NaNs would not come back from the
  // inverse.
  const std::vector<float> orig = make_image(w, h, 3, kRandom, 3);
  std::vector<float> d(3 * n), back(3 * n);
  ColorTransform(orig, d, w, h, 1);
  ColorTransform(d, back, w, h, -1);
  for (int i = 0; i < 3 * n; ++i) EXPECT_NEAR(back[i], orig[i], 1e-4);
}

TEST(ColorTransform, InvalidFlagOrEmptySizeWritesNothing) {
  const std::vector<float> in(12, 1.0f);
  for (int flag : {0, 2}) {
    std::vector<float> out(12, 4.0f);
    ::testing::internal::CaptureStdout();
    // The complaint goes to standard output and is compared to the letter, including its two
    // spaces before "(inverse)". The call has to return without touching out.
    ColorTransform(in, out, 2, 2, flag);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error: ColorTransform flag should be 1 (forward) or -1  (inverse). \n");
    EXPECT_EQ(out, std::vector<float>(12, 4.0f));
  }
  std::vector<float> out(12, 4.0f);
  ::testing::internal::CaptureStdout();
  // With a valid flag, a zero or negative side is no error: the call prints nothing and writes
  // nothing.
  ColorTransform(in, out, 0, 2, 1);
  ColorTransform(in, out, 2, -1, -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out, std::vector<float>(12, 4.0f));
}

// ---- the pipeline against the plain formulation ----

struct Case {
  int w, h, ch, flag;
  float sigma;
  Kind kind;
};

// GoogleTest accepts only letters, digits and underscores in parameter names, so a minus becomes m
// and a point becomes an underscore. A 37x23 image with 3 channels, flag -1, sigma -7 and kNatural
// is named 37x23c3fm1sm7natural.
std::string case_name(const Case &c) {
  std::string s = std::to_string(c.w) + "x" + std::to_string(c.h) + "c" + std::to_string(c.ch) +
                  "f" + (c.flag < 0 ? "m" : "") + std::to_string(std::abs(c.flag)) + "s";
  char sigma[32];
  std::snprintf(sigma, sizeof sigma, "%g", c.sigma);
  for (const char *q = sigma; *q; ++q) s += *q == '-' ? 'm' : *q == '.' ? '_' : *q;
  return s + kKindNames[c.kind];
}

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << case_name(c); }

// Window flags x sizes (one window, one wider, one taller, odd, larger) x
// channel counts, with sigmas and inputs rotating through their lists.
std::vector<Case> bitwise_table() {
  // Five sigmas and three kinds have no common factor, so all 15 pairs turn up within the 4 * 5 *
  // 4 = 80 cases. Case 7, for instance, is flag 0, 17x16, 4 channels, sigma 25.5 and kSmooth.
  const float sigmas[] = {0.0f, 5.0f, 25.5f, 100.0f, -7.0f};
  std::vector<Case> cases;
  int i = 0;
  for (int flag : {0, 1, -1, 8}) {
    // Flag 0 selects the window of 16; the three other flags all select 8. The sizes are built
    // from p so that the smallest one has a single window position.
    const int p = flag == 0 ? 16 : 8;
    const int sizes[][2] = {{p, p}, {p + 1, p}, {p, p + 1}, {37, 23}, {64, 48}};
    for (const auto &s : sizes)
      for (int ch = 1; ch <= 4; ++ch, ++i)
        cases.push_back({s[0], s[1], ch, flag, sigmas[i % 5], static_cast<Kind>(i % 3)});
  }
  return cases;
}

class Bitwise : public ::testing::TestWithParam<Case> {};

TEST_P(Bitwise, SameBitsAsThePlainFormulation) {
  const Case c = GetParam();
  const std::vector<float> noisy = make_image(c.w, c.h, c.ch, c.kind, c.w * 100 + c.ch);
  // The two outputs start from different values, so a sample that neither function writes shows up
  // as a difference.
  std::vector<float> want(noisy.size(), -1.0f), got(noisy.size(), -2.0f);
  literal::DCTdenoising(noisy, want, c.w, c.h, c.ch, c.sigma, c.flag);
  DCTdenoising(noisy, got, c.w, c.h, c.ch, c.sigma, c.flag);
  expect_same_bits(want, got);
}

INSTANTIATE_TEST_SUITE_P(Table, Bitwise, ::testing::ValuesIn(bitwise_table()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return case_name(i.param);
                         });

// Every instruction-set path against the scalar one, on window rows of every
// length modulo the vector groups and on one larger image.
TEST(Pipeline, EveryInstructionSetGivesTheScalarBits) {
  const DctIsa isas[] = {DctIsa::sse2, DctIsa::avx2, DctIsa::avx512};
  std::vector<Case> cases;
  // Widths from p to p + 9 give rows of 1 to 10 window positions. Odd extras use three channels
  // and even ones use one.
  for (int flag : {0, 1})
    for (int extra = 0; extra <= 9; ++extra)
      cases.push_back({(flag == 0 ? 16 : 8) + extra, 19, extra % 2 ? 3 : 1, flag, 25.0f, kNatural});
  cases.push_back({150, 97, 3, 0, 25.0f, kNatural});
  cases.push_back({150, 97, 3, 1, 25.0f, kNatural});
  cases.push_back({67, 41, 1, 0, 0.0f, kRandom});
  for (const Case &c : cases) {
    SCOPED_TRACE(case_name(c));
    const std::vector<float> noisy = make_image(c.w, c.h, c.ch, c.kind, c.w);
    std::vector<float> want(noisy.size());
    ASSERT_TRUE(DCTdenoising_isa(DctIsa::scalar, noisy, want, c.w, c.h, c.ch, c.sigma, c.flag));
    for (DctIsa isa : isas) {
      std::vector<float> got(noisy.size(), -1.0f);
      // A false return is taken to mean that this path cannot run here, and it is skipped. The
      // scalar path is the reference and must run, hence the ASSERT above.
      if (!DCTdenoising_isa(isa, noisy, got, c.w, c.h, c.ch, c.sigma, c.flag)) continue;
      SCOPED_TRACE(static_cast<int>(isa));
      expect_same_bits(want, got);
    }
  }
}

// ---- threads ----

// Bands of rows are cut differently for every count: one row each (more
// threads than rows), narrower than the window, or uneven; windows under two
// bands are computed by both. The bits must be the whole grid's for every
// count, window, channel count and instruction set.
TEST(Threads, EveryCountGivesTheBitsOfTheWholeGrid) {
  const DctIsa isas[] = {DctIsa::scalar, DctIsa::sse2, DctIsa::avx2, DctIsa::avx512};
  for (int flag : {0, 1}) {
    const int p = flag == 0 ? 16 : 8;
    // For the window of 16 these are 16x16 with one position, 21x22, 61x45, and 18x33 with 33 - 16
    // + 1 = 18 rows of positions. The count h + 3 asks for more threads than the image has rows.
    const int sizes[][2] = {{p, p}, {p + 5, p + 6}, {61, 45}, {p + 2, 2 * p + 1}};
    for (const auto &size : sizes)
      for (int ch : {1, 3}) {
        const int w = size[0], h = size[1];
        const std::vector<unsigned> counts = testutil::thread_counts(
            {1, 2, 3, 7, dctsuite::available_cpus(), static_cast<unsigned>(h + 3)},
            {1, 3, static_cast<unsigned>(h + 3)});
        const std::vector<float> noisy = make_image(w, h, ch, kNatural, w * 7 + ch);
        std::vector<float> want(noisy.size());
        literal::DCTdenoising(noisy, want, w, h, ch, 25.0f, flag);
        for (DctIsa isa : isas)
          for (unsigned t : counts) {
            SCOPED_TRACE(testing::Message()
                         << w << "x" << h << "c" << ch << " flag " << flag << " isa "
                         << static_cast<int>(isa) << " threads " << t);
            std::vector<float> got(noisy.size(), -1.0f);
            // The answer depends on the instruction set and not on the thread count, so the
            // remaining counts are left out as well.
            if (!DCTdenoising_isa(isa, noisy, got, w, h, ch, 25.0f, flag, DctThreads(t, true)))
              break;
            expect_same_bits(want, got);
          }
      }
  }
}

// A larger image, where bands are many rows and the partial sums slide.
TEST(Threads, LargeImageSameBitsForEveryCount) {
  const int w = 203, h = 157;
  for (int flag : {0, 1}) {
    const std::vector<float> noisy = make_image(w, h, 3, kNatural, 11);
    std::vector<float> want(noisy.size());
    // The reference here is the same driver with one thread, which the test above ties to the
    // plain formulation on smaller images.
    DCTdenoising_threads(noisy, want, w, h, 3, 20.0f, flag, 1);
    for (unsigned t : testutil::thread_counts({2, 3, 7, dctsuite::available_cpus()}, {3})) {
      std::vector<float> got(noisy.size());
      DCTdenoising_threads(noisy, got, w, h, 3, 20.0f, flag, t);
      SCOPED_TRACE(t);
      expect_same_bits(want, got);
    }
  }
}

// ---- sizes at the boundary ----

TEST(Pipeline, DenoisingInPlaceGivesTheSameBits) {
  const int w = 50, h = 41;
  for (int ch : {1, 3}) {
    std::vector<float> im = make_image(w, h, ch, kNatural, 12);
    std::vector<float> want(im.size());
    // The reference has to be computed first, since the next call overwrites its own input.
    DCTdenoising_threads(im, want, w, h, ch, 25.0f, 0, 4);
    DCTdenoising_threads(im, im, w, h, ch, 25.0f, 0, 4);
    expect_same_bits(want, im);
  }
}

TEST(Pipeline, BadSizesFailBeforeAnythingIsWritten) {
  const int big = std::numeric_limits<int>::max();
  // The vector lengths fit the absolute sizes in the two negative cases, so the sign alone must
  // cause the refusal. In the last case the product of three times 2^31 - 1 is about 2^93, which
  // no 64-bit size can hold.
  struct {
    int w, h, ch;
    size_t noisy, denoised;
    bool length;  // std::length_error rather than std::invalid_argument
  } cases[] = {{-20, 20, 1, 400, 400, false},
               {20, 20, -1, 400, 400, false},
               {20, 20, 1, 399, 400, false},
               {20, 20, 3, 1200, 1199, false},
               {big, big, big, 10, 10, true}};
  for (const auto &c : cases) {
    const std::vector<float> noisy(c.noisy, 1.0f);
    std::vector<float> out(c.denoised, 7.0f);
    if (c.length)
      EXPECT_THROW(DCTdenoising(noisy, out, c.w, c.h, c.ch, 10.0f, 0), std::length_error);
    else
      EXPECT_THROW(DCTdenoising(noisy, out, c.w, c.h, c.ch, 10.0f, 0), std::invalid_argument);
    EXPECT_EQ(out, std::vector<float>(c.denoised, 7.0f)) << c.w << " " << c.h << " " << c.ch;
  }
  // Sizes for the helpers: 5x3 pixels need 45 samples and get 30. A 12x10 image has 5 * 3 = 15
  // positions for an 8x8 patch, so a grid of 14 is one short, and the grid named thin has patches
  // of 7 rows.
  std::vector<float> in(30, 1.0f), out(30);
  EXPECT_THROW(ColorTransform(in, out, 5, 3, 1), std::invalid_argument);
  std::vector<float> im(12 * 10, 1.0f);
  PatchGrid small = make_grid(5 * 3 - 1, 1, 8, 8, 0.0f);
  EXPECT_THROW(Image2Patches(im, small, 12, 10, 1, 8, 8), std::invalid_argument);
  EXPECT_THROW(Patches2Image(im, small, 12, 10, 1, 8, 8), std::invalid_argument);
  PatchGrid thin = make_grid(5 * 3, 1, 8, 7, 0.0f);
  EXPECT_THROW(Image2Patches(im, thin, 12, 10, 1, 8, 8), std::invalid_argument);
  std::vector<float> short_im(12 * 10 - 1);
  EXPECT_THROW(Patches2Image(short_im, make_grid(15, 1, 8, 8, 0.0f), 12, 10, 1, 8, 8),
               std::invalid_argument);
}

// A caller's kernel set runs on the same driver: the window denoiser's own
// set gives its bits; a set beyond the driver's buffers, or an image larger
// than the vectors, is refused before anything is written.
TEST(Pipeline, CallersKernelSetRunsOnTheSameDriver) {
  const int w = 37, h = 23;
  const DctKernels &own = *dct16_kernels(DctIsa::scalar);
  const std::vector<float> noisy = make_image(w, h, 3, kNatural, 5);
  std::vector<float> want(noisy.size()), got(noisy.size(), -1.0f);
  DCTdenoising_threads(noisy, want, w, h, 3, 25.0f, 0, 1);
  DCTdenoising_kernels(own, noisy, got, w, h, 3, 25.0f, 3);
  expect_same_bits(want, got);
  // Changes a copy, because own refers to the shared set that the driver itself uses. A window
  // side of kDctMaxSide + 1 is the smallest that must be refused.
  DctKernels wide = own;
  wide.p = kDctMaxSide + 1;
  std::vector<float> out(noisy.size(), 7.0f);
  EXPECT_THROW(DCTdenoising_kernels(wide, noisy, out, w, h, 3, 25.0f), std::logic_error);
  // One more row needs 37 * 24 * 3 = 2664 samples, but the vectors hold 2553.
  EXPECT_THROW(DCTdenoising_kernels(own, noisy, out, w, h + 1, 3, 25.0f), std::invalid_argument);
  EXPECT_EQ(out, std::vector<float>(noisy.size(), 7.0f));
}

// ---- the pipeline's documented behaviour ----

TEST(Pipeline, ConstantImagesAtSigmaTen) {
  // With orthonormal scaling a constant v gives one nonzero coefficient, p * v: 16 and 32 for the
  // window of 16, 29.6 and 30.4 for the window of 8. The pairs lie on both sides of 30, three
  // times sigma, so the mean is subject to the threshold like other coefficients.
  struct {
    int flag;
    float value;
    bool kept;
  } cases[] = {{0, 1.0f, false}, {0, 2.0f, true}, {1, 3.7f, false}, {1, 3.8f, true}};
  for (const auto &c : cases) {
    const int w = 40, h = 30;
    const std::vector<float> im(w * h, c.value);
    std::vector<float> out(w * h);
    DCTdenoising(im, out, w, h, 1, 10.0f, c.flag);
    for (float v : out) ASSERT_NEAR(v, c.kept ? c.value : 0.0f, 1e-5) << c.flag << " " << c.value;
  }
}

TEST(Pipeline, EqualColourPlanesStayBitIdentical) {
  const int w = 45, h = 33, n = w * h;
  const std::vector<float> grey = make_image(w, h, 1, kNatural, 4);
  std::vector<float> noisy;
  // The input is one grey plane repeated three times, so any asymmetry between the channels in
  // either direction of the pipeline would separate the output planes.
  for (int c = 0; c < 3; ++c) noisy.insert(noisy.end(), grey.begin(), grey.end());
  for (int flag : {0, 1}) {
    std::vector<float> out(3 * n);
    DCTdenoising(noisy, out, w, h, 3, 25.0f, flag);
    const std::vector<float> r(out.begin(), out.begin() + n);
    expect_same_bits(r, std::vector<float>(out.begin() + n, out.begin() + 2 * n));
    expect_same_bits(r, std::vector<float>(out.begin() + 2 * n, out.end()));
  }
}

TEST(Pipeline, NoisyImageUnchangedAndOnlyTheImageWritten) {
  const int w = 40, h = 27;
  for (int ch : {1, 3}) {
    const std::vector<float> noisy = make_image(w, h, ch, kNatural, 5);
    // A separate copy is compared by bits afterwards, and the three extra output samples must keep
    // their 123.
    const std::vector<float> copy = noisy;
    std::vector<float> out(noisy.size() + 3, 123.0f);
    DCTdenoising(noisy, out, w, h, ch, 20.0f, 0);
    expect_same_bits(copy, noisy);
    EXPECT_EQ(std::vector<float>(out.end() - 3, out.end()), std::vector<float>(3, 123.0f));
  }
}

TEST(Pipeline, NoThresholdGivesTheNoisyImageBack) {
  const int w = 35, h = 29;
  for (int ch : {1, 3})
    for (float sigma : {0.0f, -4.0f})
      for (int flag : {0, 1}) {
        const std::vector<float> noisy = make_image(w, h, ch, kRandom, 6);
        std::vector<float> out(noisy.size());
        DCTdenoising(noisy, out, w, h, ch, sigma, flag);
        // Sigma of zero or below removes nothing, but the transforms and the averaging still
        // round, so the image returns within 1e-3 and not bit for bit.
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], noisy[i], 1e-3) << i;
      }
}

TEST(Pipeline, ImageSmallerThanTheWindowIsCopied) {
  struct {
    // At least one side is one sample short of the window in every case: 15 against 16 for flag 0,
    // 7 against 8 for the others. The copy must be exact, and the extra last sample must stay at
    // -1.
    int w, h, ch, flag;
  } cases[] = {{15, 40, 1, 0}, {40, 15, 3, 0}, {7, 7, 3, 1}, {30, 7, 2, 8}};
  for (const auto &c : cases) {
    const std::vector<float> noisy = make_image(c.w, c.h, c.ch, kRandom, 7);
    std::vector<float> out(noisy.size() + 1, -1.0f);
    DCTdenoising(noisy, out, c.w, c.h, c.ch, 25.0f, c.flag);
    EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), noisy);
    EXPECT_EQ(out.back(), -1.0f);
  }
}

}  // namespace
