// The noise estimate on pictures whose noise is known: flat, textured,
// clipped, noise-free, grey and colour; its refusals; and the eigenvalue
// solver it rests on against its plain reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "estimate/eigenvalues.h"
#include "estimate/noise_estimate.h"
#include "estimate/outer_sum.h"
#include "noise/gaussian_noise.h"
#include "testutil.h"

using dctsuite::estimate_sigma;

namespace {

struct Picture {
  std::size_t w, h, c;
  std::vector<float> px;
};

Picture flat(std::size_t w, std::size_t h, std::size_t c, float level) {
  return {w, h, c, std::vector<float>(w * h * c, level)};
}

// Busy picture: stripes of period 3 and 5 at 50 levels peak to peak, a
// checkerboard of 8x8 squares, and a smooth ramp.
Picture textured(std::size_t w, std::size_t h) {
  Picture p{w, h, 1, std::vector<float>(w * h)};
  for (std::size_t y = 0; y < h; y++)
    for (std::size_t x = 0; x < w; x++) {
      float v = 60.0f + 0.2f * static_cast<float>(x + y);
      if (x < w / 2)
        v += 25.0f * static_cast<float>(std::sin(2.0944 * x) + std::sin(1.2566 * y));
      else if (((x / 8) + (y / 8)) % 2 == 0)
        v += 40.0f;
      p.px[y * w + x] = v;
    }
  return p;
}

void add_noise(Picture &p, float sigma, unsigned long seed, bool to_8_bits) {
  mt_state st;
  mt_init_genrand_r(&st, seed);
  add_gaussian_noise(st, p.px.data(), p.px.data(), p.px.size(), sigma);
  if (to_8_bits)
    for (float &v : p.px) v = std::fmin(255.0f, std::fmax(0.0f, std::floor(v + 0.5f)));
}

double estimate(const Picture &p, const dctsuite::NoiseEstimateOptions &o = {}) {
  return estimate_sigma(p.px.data(), p.w, p.h, p.c, o);
}

// The estimate of sigma from n samples scatters by about sigma / sqrt(2 n)
// even for a perfect estimator; the patches in the covariance overlap and
// are subsampled, so allow ten times that and no less than 1 %.
double tolerance(double sigma, std::size_t samples) {
  return sigma * std::fmax(0.01, 10.0 / std::sqrt(2.0 * static_cast<double>(samples)));
}

TEST(NoiseEstimate, FlatPictureGivesTheAddedSigma) {
  struct Case {
    float level, sigma;
    std::size_t c;
    bool to_8_bits;
  };
  for (const Case &k : {Case{128, 2, 1, false}, Case{128, 10, 1, false}, Case{100, 30, 1, false},
                        Case{128, 5, 3, false}, Case{90.3f, 1, 1, true}, Case{128, 10, 1, true},
                        // Float samples below 0: nothing was clipped there (a
                        // zero-mean residual).
                        Case{0, 5, 1, false}}) {
    Picture p = flat(200, 160, k.c, k.level);
    add_noise(p, k.sigma, 7, k.to_8_bits);
    EXPECT_NEAR(estimate(p), k.sigma, tolerance(k.sigma, p.px.size()))
        << "sigma " << k.sigma << " channels " << k.c << " 8-bit " << k.to_8_bits;
  }
  // Too small for 7x7 patches: 4x4 ones, grey or colour (a small colour
  // image keeps every patch position).
  for (std::size_t c : {1, 3}) {
    Picture small = flat(12, 12, c, 128);
    add_noise(small, 10, 4, true);
    EXPECT_NEAR(estimate(small), 10.0, tolerance(10.0, small.px.size())) << c << " channels";
  }
  Picture least = flat(10, 10, 3, 128);
  add_noise(least, 10, 4, true);
  EXPECT_NO_THROW(estimate(least));
}

TEST(NoiseEstimate, RoundingVarianceIsTakenOffWholeNumberImages) {
  // At sigma 1 the rounding's 1/12 would add 4 %.
  Picture p = flat(256, 256, 1, 90.3f);
  add_noise(p, 1, 11, true);
  dctsuite::NoiseEstimateOptions raw;
  raw.quantisation = false;
  EXPECT_NEAR(estimate(p), 1.0, 0.015);
  EXPECT_NEAR(estimate(p, raw), std::sqrt(1.0 + 1.0 / 12.0), 0.015);
}

TEST(NoiseEstimate, TextureIsNotTakenForNoise) {
  for (float sigma : {3.0f, 10.0f}) {
    Picture p = textured(256, 256);
    add_noise(p, sigma, 3, true);
    EXPECT_NEAR(estimate(p), sigma, 0.05 * sigma) << "sigma " << sigma;
  }
  EXPECT_LT(estimate(textured(256, 256)), 0.3);
}

TEST(NoiseEstimate, ClippedNoiseIsCorrectedFor) {
  // Dark and bright pictures whose noise is cut at 0 or 255 in a large part
  // of the samples; and a picture half saturated white, whose flat white
  // half carries no noise at all.
  struct Case {
    float level, sigma;
  };
  for (const Case &k : {Case{25, 20}, Case{235, 20}, Case{60, 50}}) {
    Picture p = flat(256, 256, 1, k.level);
    add_noise(p, k.sigma, 5, true);
    EXPECT_NEAR(estimate(p), k.sigma, 0.04 * k.sigma) << "level " << k.level;
  }
  // A quarter of the samples at 255: hardly a 7x7 patch escapes, 4x4 ones
  // still give a rough figure.
  Picture bright = flat(256, 256, 1, 240);
  add_noise(bright, 25, 5, true);
  EXPECT_NEAR(estimate(bright), 25.0, 0.15 * 25.0);
  // Half the samples at 0: too little is left to measure, which is said.
  Picture black = flat(128, 128, 1, 0);
  add_noise(black, 30, 5, true);
  EXPECT_THROW(estimate(black), std::domain_error);
  Picture half = flat(256, 256, 1, 120);
  add_noise(half, 8, 9, true);
  for (std::size_t y = 0; y < 256; y++)
    for (std::size_t x = 128; x < 256; x++) half.px[y * 256 + x] = 255;
  EXPECT_NEAR(estimate(half), 8.0, 0.03 * 8.0);
}

TEST(NoiseEstimate, NoiseFreePicturesGiveAboutZero) {
  EXPECT_EQ(estimate(flat(64, 64, 1, 77)), 0.0);
  EXPECT_EQ(estimate(flat(64, 64, 3, 255)), 0.0);  // nothing unclipped to measure
  Picture ramp = flat(128, 128, 3, 0);
  for (std::size_t k = 0; k < ramp.px.size(); k++)
    ramp.px[k] = std::floor(20.0f + static_cast<float>(k % 128 + (k / 128) % 128) * 0.7f);
  EXPECT_LT(estimate(ramp), 0.3);
}

TEST(NoiseEstimate, ColourPlanesShareOneSigma) {
  // Three different planes with the same noise give that sigma, as the grey
  // picture of any one of them does.
  Picture colour = flat(192, 192, 3, 0);
  const Picture tex = textured(192, 192);
  for (std::size_t i = 0; i < 192 * 192; i++) {
    colour.px[i] = tex.px[i];
    colour.px[192 * 192 + i] = 200.0f - 0.5f * tex.px[i];
    colour.px[2 * 192 * 192 + i] = 90.0f;
  }
  add_noise(colour, 6, 21, true);
  EXPECT_NEAR(estimate(colour), 6.0, 0.04 * 6.0);
  Picture green{
      192, 192, 1,
      std::vector<float>(colour.px.begin() + 192 * 192, colour.px.begin() + 2 * 192 * 192)};
  EXPECT_NEAR(estimate(green), 6.0, 0.04 * 6.0);
}

TEST(NoiseEstimate, ColourPatchesComeFromWhereTheirEnergyWasMeasured) {
  // Bands of 8 rows, flat and busy (fine texture of every direction, like
  // strong noise) in turn, shifted by 5 rows from plane to plane: a patch
  // taken from other rows or another plane than its energy was measured on
  // lands in the busy bands and inflates the estimate.
  constexpr std::size_t kSide = 192;
  Picture colour = flat(kSide, kSide, 3, 100), busy = flat(kSide, kSide, 3, 0);
  add_noise(busy, 30, 5, false);
  for (std::size_t c = 0; c < 3; c++)
    for (std::size_t y = 0; y < kSide; y++)
      if ((y + 5 * c) / 8 % 2 == 1)
        for (std::size_t x = 0; x < kSide; x++)
          colour.px[(c * kSide + y) * kSide + x] += busy.px[(c * kSide + y) * kSide + x];
  add_noise(colour, 5, 33, true);
  EXPECT_NEAR(estimate(colour), 5.0, 0.04 * 5.0);
}

TEST(NoiseEstimate, SameResultFromAnyThread) {
  Picture p = textured(160, 160);
  add_noise(p, 12, 1, true);
  const double once = estimate(p);
  std::vector<double> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); t++)
    threads.emplace_back([&, t] { got[t] = estimate(p); });
  for (std::thread &t : threads) t.join();
  for (double g : got) EXPECT_EQ(g, once);
}

TEST(NoiseEstimate, EightBitSamplesGiveTheFloatBits) {
  // Each path of the estimate: textured grey, colour with every position
  // and thinned, heavy clipping (4x4 patches), noise-free (the flattest
  // patches), all clipped; then a refusal.
  Picture grey = textured(160, 160), small_colour = flat(12, 12, 3, 90);
  add_noise(grey, 9, 4, true);
  add_noise(small_colour, 4, 6, true);
  Picture colour = flat(200, 200, 3, 0);
  const Picture tex = textured(200, 200);
  for (std::size_t c = 0; c < 3; c++)
    for (std::size_t i = 0; i < 200 * 200; i++)
      colour.px[c * 200 * 200 + i] = tex.px[i] * (0.5f + 0.3f * static_cast<float>(c));
  add_noise(colour, 15, 8, true);
  Picture bright = flat(96, 96, 1, 240);
  add_noise(bright, 20, 9, true);
  Picture ramp = flat(100, 100, 1, 0);
  for (std::size_t k = 0; k < ramp.px.size(); k++)
    ramp.px[k] = std::floor(30.0f + static_cast<float>(k % 100) * 0.4f);
  for (const Picture *p : {&grey, &small_colour, &colour, &bright, &ramp}) {
    std::vector<unsigned char> u8(p->px.begin(), p->px.end());
    const double f = estimate(*p);
    const double b = dctsuite::estimate_sigma_u8(u8.data(), p->w, p->h, p->c);
    EXPECT_EQ(std::memcmp(&f, &b, sizeof f), 0) << p->w << "x" << p->h << ": " << f << " " << b;
  }
  const std::vector<unsigned char> white(64 * 64, 255), two(64 * 64 * 2, 9);
  EXPECT_EQ(dctsuite::estimate_sigma_u8(white.data(), 64, 64, 1), 0.0);
  EXPECT_THROW(dctsuite::estimate_sigma_u8(two.data(), 64, 32, 2), std::invalid_argument);
}

TEST(NoiseEstimate, RefusesInvalidInput) {
  const std::vector<float> px(40 * 40 * 4, 100.0f);
  std::vector<float> nan_px(40 * 40, 100.0f);
  nan_px[555] = std::numeric_limits<float>::quiet_NaN();
  dctsuite::NoiseEstimateOptions small_patch, few;
  small_patch.patch = 3;
  few.max_patches = 10;
  struct Case {
    const float *data;
    std::size_t w, h, c;
    dctsuite::NoiseEstimateOptions o;
    const char *what;
  };
  for (const Case &k :
       {Case{nullptr, 40, 40, 1, {}, "null"}, Case{px.data(), 0, 40, 1, {}, "empty"},
        Case{px.data(), 40, 40, 2, {}, "2 channels"}, Case{px.data(), 40, 40, 4, {}, "4 channels"},
        Case{px.data(), 6, 40, 1, {}, "narrower than a patch"},
        Case{px.data(), 9, 9, 1, {}, "too few patches even of 4x4"},
        Case{nan_px.data(), 40, 40, 1, {}, "NaN"},
        Case{px.data(), 40, 40, 1, small_patch, "patch 3"},
        Case{px.data(), 40, 40, 1, few, "max_patches 10"}})
    EXPECT_THROW(estimate_sigma(k.data, k.w, k.h, k.c, k.o), std::invalid_argument) << k.what;
}

// No image of 8-bit samples spreads by more than 127.5: patterns far from
// Gaussian noise that would read beyond it are refused, in float and in
// bytes alike; beyond the 0..255 scale the bound is half the samples' range.
TEST(NoiseEstimate, NoFigureBeyondWhatTheSamplesCanSpread) {
  const std::size_t w = 64, h = 64;
  mt_state st;
  mt_init_genrand_r(&st, 5);
  std::vector<float> two_levels(w * h), uniform(w * h);
  for (std::size_t i = 0; i < w * h; i++) {
    two_levels[i] = mt_genrand_res53_r(&st) < 0.5 ? 1.0f : 254.0f;
    uniform[i] = std::floor(static_cast<float>(mt_genrand_res53_r(&st)) * 256.0f);
  }
  for (const auto *px : {&two_levels, &uniform}) {
    const std::vector<unsigned char> u8(px->begin(), px->end());
    EXPECT_THROW(estimate_sigma(px->data(), w, h, 1), std::domain_error);
    EXPECT_THROW(dctsuite::estimate_sigma_u8(u8.data(), w, h, 1), std::domain_error);
  }
  Picture wide = flat(w, h, 1, 0.0f);
  add_noise(wide, 300.0f, 6, false);
  EXPECT_NEAR(estimate(wide), 300.0, 15.0);
}

// The figure is still given where too few places look like noise alone, but
// the estimate says so: fine texture everywhere, not flat noisy pictures
// large or small.
TEST(NoiseEstimate, SaysWhenTooFewFlatPlacesWereFound) {
  Picture fine{64, 64, 1, std::vector<float>(64 * 64)};
  for (std::size_t i = 0; i < fine.px.size(); i++) {
    const double x = static_cast<double>(i % 64), y = static_cast<double>(i / 64);
    fine.px[i] = static_cast<float>(120 + 30 * std::sin(2.1 * x + 0.7 * y) +
                                    25 * std::sin(1.3 * y - 0.4 * x));
  }
  add_noise(fine, 2.0f, 8, true);
  Picture big = flat(256, 256, 1, 100.0f), small = flat(24, 24, 1, 100.0f);
  add_noise(big, 5.0f, 9, true);
  add_noise(small, 5.0f, 10, true);
  const struct {
    const Picture *p;
    bool few;
  } cases[] = {{&fine, true}, {&big, false}, {&small, false}};
  for (const auto &c : cases) {
    const dctsuite::NoiseEstimate e =
        dctsuite::estimate_noise_level(c.p->px.data(), c.p->w, c.p->h, c.p->c);
    EXPECT_EQ(e.few_flat_places(), c.few) << c.p->w << "x" << c.p->h;
    EXPECT_EQ(e.sigma, estimate(*c.p));  // the figure keeps its bits
    EXPECT_LE(e.flat_patches, e.usable_patches);
  }
}

TEST(SymmetricEigenvalues, AgreeWithTheJacobiReference) {
  mt_state st;
  mt_init_genrand_r(&st, 42);
  for (std::size_t n : {1, 2, 3, 5, 15, 48, 49}) {
    // Covariance-like B B'; a cluster of nearly equal eigenvalues; and a
    // spectrum over twelve decades, as a noise-free picture's patches give
    // (the small ones must keep their accuracy relative to the largest).
    std::vector<double> b(n * n), a(n * n, 0.0), clustered(n * n, 0.0), spread(n * n, 0.0);
    for (double &v : b) v = mt_genrand_res53_r(&st) - 0.5;
    for (std::size_t i = 0; i < n; i++)
      for (std::size_t j = 0; j < n; j++)
        for (std::size_t k = 0; k < n; k++) {
          a[i * n + j] += b[i * n + k] * b[j * n + k];
          spread[i * n + j] += b[i * n + k] * b[j * n + k] * std::pow(10.0, 6.0 - 12.0 * k / n);
        }
    for (std::size_t i = 0; i < n; i++) clustered[i * n + i] = i % 3 == 0 ? 2.5 : 1.0 + 1e-9 * i;
    for (const std::vector<double> *m : {&a, &clustered, &spread}) {
      const std::vector<double> fast = dctsuite::symmetric_eigenvalues(*m, n);
      const std::vector<double> ref = dctsuite::symmetric_eigenvalues_jacobi(*m, n);
      ASSERT_EQ(fast.size(), n);
      for (std::size_t i = 0; i < n; i++)
        EXPECT_NEAR(fast[i], ref[i], 1e-12 * (1 + std::fabs(ref[n - 1]))) << "n " << n << " #" << i;
    }
  }
  std::vector<double> rep(9, 0.0);
  rep[0] = rep[4] = 3;
  rep[8] = -1;
  const std::vector<double> ev = dctsuite::symmetric_eigenvalues(rep, 3);
  EXPECT_NEAR(ev[0], -1, 1e-12);
  EXPECT_NEAR(ev[1], 3, 1e-12);
  EXPECT_NEAR(ev[2], 3, 1e-12);
}

TEST(OuterSum, FastKernelGivesThePlainBits) {
  // Vector counts around the groups of four, lengths around the lanes.
  mt_state st;
  mt_init_genrand_r(&st, 8);
  for (std::size_t d : {1, 4, 5, 12, 16, 25, 49}) {
    const std::size_t s = dctsuite::outer_sum_stride(d);
    for (std::size_t n : {1, 3, 4, 9, 256}) {
      std::vector<float> rows(n * s, 0.0f), fast(d * s), plain(d * s);
      for (std::size_t r = 0; r < n; r++)
        for (std::size_t i = 0; i < d; i++)
          rows[r * s + i] = static_cast<float>(mt_genrand_res53_r(&st) * 300 - 150);
      for (std::size_t i = 0; i < fast.size(); i++) fast[i] = plain[i] = static_cast<float>(i % 7);
      std::vector<float> lanes4 = fast;
      dctsuite::outer_sum_add(rows.data(), n, d, fast.data());
      dctsuite::outer_sum_add_lanes4(rows.data(), n, d, lanes4.data());
      dctsuite::outer_sum_add_plain(rows.data(), n, d, plain.data());
      EXPECT_EQ(testutil::first_bit_difference(fast, plain), -1) << "d " << d << " n " << n;
      EXPECT_EQ(testutil::first_bit_difference(lanes4, plain), -1) << "d " << d << " n " << n;
    }
  }
}

}  // namespace
