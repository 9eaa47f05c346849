// The noise model estimate: known models recovered on synthetic pictures,
// white noise read as white, b clamped, texture and clipping seen through,
// and the trusted flag.
#include "noise_model/estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "noise_model_fixtures.h"

namespace {

using dctsuite::estimate_noise_model;
using dctsuite::NoiseModelEstimate;
using dctsuite::NoiseModelOptions;

// Relative error of the model's noise deviation at level x.
double sd_error(const NoiseModelEstimate &e, std::size_t c, double a, double b, double x) {
  const double truth = std::sqrt(a * x + b);
  return std::fabs(std::sqrt(e.model.variance(c, x)) - truth) / truth;
}

struct Case {
  const char *name;
  double a, b, white;
  bool whole;  // rounded and clipped to 0..white
  // Largest error at 10 % grey. Clipped strong shot noise (a few photons
  // per sample there) is read from the levels above it, whose noise reaches
  // the ends less often.
  double tol10 = 0.05;
};

class KnownModel : public ::testing::TestWithParam<Case> {};

TEST_P(KnownModel, RecoveredAtDarkAndMidGrey) {
  const Case k = GetParam();
  const std::size_t w = 384, h = 384;
  std::vector<float> im =
      nm_fixture::noisy(nm_fixture::smooth(w, h, 0.05 * k.white, 0.95 * k.white), k.a, k.b, 7);
  if (k.whole) nm_fixture::quantise(im, static_cast<float>(k.white));
  NoiseModelOptions o;
  o.white = k.white;
  const NoiseModelEstimate e = estimate_noise_model(im.data(), w, h, 1, o);
  EXPECT_TRUE(e.trusted);
  EXPECT_GT(e.patches, 1000u);
  EXPECT_LT(sd_error(e, 0, k.a, k.b, 0.1 * k.white), k.tol10)
      << e.model.a[0] << " " << e.model.b[0];
  EXPECT_LT(sd_error(e, 0, k.a, k.b, 0.5 * k.white), 0.05) << e.model.a[0] << " " << e.model.b[0];
  if (k.a == 0) {
    EXPECT_EQ(e.model.a[0], 0.0);  // white noise reads as white
    EXPECT_NEAR(e.model.b[0], k.b, 0.05 * k.b);
  } else {
    EXPECT_NEAR(e.model.a[0], k.a, 0.15 * k.a);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, KnownModel,
    ::testing::Values(Case{"white_float", 0, 100, 255, false}, Case{"white_8bit", 0, 25, 255, true},
                      Case{"shot_read_8bit", 2, 4, 255, true},
                      Case{"strong_shot_8bit", 8, 25, 255, true, 0.09},
                      Case{"weak_shot_float", 0.5, 4, 255, false},
                      Case{"strong_shot_float", 8, 25, 255, false},
                      // The same noise as 2, 4 on a 16-bit file: a * 257, b * 257^2.
                      Case{"shot_read_16bit", 2 * 257.0, 4 * 257.0 * 257.0, 65535, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NoiseModelEstimate, PerChannel) {
  const std::size_t w = 256, h = 256, n = w * h;
  const double a[3] = {1, 3, 0.5}, b[3] = {9, 2, 30};
  std::vector<float> im(3 * n);
  for (std::size_t c = 0; c < 3; c++) {
    const std::vector<float> p =
        nm_fixture::noisy(nm_fixture::smooth(w, h, 15, 240), a[c], b[c], 11 + c);
    std::copy(p.begin(), p.end(), im.begin() + c * n);
  }
  nm_fixture::quantise(im, 255);
  const NoiseModelEstimate e = estimate_noise_model(im.data(), w, h, 3);
  ASSERT_EQ(e.model.channels, 3u);
  for (std::size_t c = 0; c < 3; c++) {
    EXPECT_LT(sd_error(e, c, a[c], b[c], 25.5), 0.06) << "channel " << c;
    EXPECT_LT(sd_error(e, c, a[c], b[c], 127.5), 0.05) << "channel " << c;
    EXPECT_GT(e.channel_patches[c], 300u);
    EXPECT_FALSE(e.points[c].empty());
  }
}

TEST(NoiseModelEstimate, NegativeInterceptClampedToZero) {
  // Variance 3 x - 60 (at least 1): a fit through it cuts below zero.
  const std::size_t w = 256, h = 256;
  const std::vector<float> clean = nm_fixture::smooth(w, h, 30, 230);
  std::vector<float> im(clean.size());
  mt_state st;
  mt_init_genrand_r(&st, 5);
  for (std::size_t i = 0; i < im.size(); i++) {
    const double var = std::max(1.0, 3.0 * clean[i] - 60.0);
    const double u1 = 1.0 - mt_genrand_res53_r(&st), u2 = mt_genrand_res53_r(&st);
    im[i] = static_cast<float>(clean[i] + std::sqrt(var) * std::sqrt(-2 * std::log(u1)) *
                                              std::cos(6.283185307179586 * u2));
  }
  const NoiseModelEstimate e = estimate_noise_model(im.data(), w, h, 1);
  EXPECT_EQ(e.model.b[0], 0.0);
  EXPECT_GT(e.model.a[0], 2.0);
}

TEST(NoiseModelEstimate, TextureIsNotNoise) {
  // The left half a fine, strong texture; the right half smooth.
  const std::size_t w = 256, h = 256;
  std::vector<float> clean = nm_fixture::smooth(w, h, 20, 230);
  for (std::size_t y = 0; y < h; y++)
    for (std::size_t x = 0; x < w / 2; x++)
      clean[y * w + x] = static_cast<float>(
          std::clamp(clean[y * w + x] + 30.0 * std::sin(x * 1.3) * std::sin(y * 0.9), 0.0, 255.0));
  std::vector<float> im = nm_fixture::noisy(clean, 2, 4, 3);
  nm_fixture::quantise(im, 255);
  const NoiseModelEstimate e = estimate_noise_model(im.data(), w, h, 1);
  EXPECT_LT(sd_error(e, 0, 2, 4, 127.5), 0.06);
}

TEST(NoiseModelEstimate, LevelsWithFewFlatPlacesDoNotBendTheLine) {
  // The dark levels flat, the bright ones under a texture (flat only along
  // three thin bands) that lifts most of their patches over the cut: those
  // that pass are the ones whose noise happened to be low, and the noise
  // measured in them must not read low with them (it once flattened the
  // slope to 1.2-1.6 here).
  const std::size_t w = 256, h = 256, split = 150;
  std::vector<float> clean(w * h);
  for (std::size_t y = 0; y < h; y++)
    for (std::size_t x = 0; x < w; x++) {
      const double t = static_cast<double>(y) / h;
      const double texture = 30 * std::sin(x * 0.5) * std::sin(y * 0.45) *
                             std::min(1.0, 100 * std::fabs(std::sin(y * 0.03)));
      clean[y * w + x] = static_cast<float>(x < split ? 80 + 25 * t : 110 + 60 * t + texture);
    }
  std::vector<float> im = nm_fixture::noisy(clean, 2, 4, 5);
  nm_fixture::quantise(im, 255);
  const NoiseModelEstimate e = estimate_noise_model(im.data(), w, h, 1);
  EXPECT_NEAR(e.model.a[0], 2.0, 0.25) << e.model.b[0];
  EXPECT_LT(sd_error(e, 0, 2, 4, 160), 0.03);
}

TEST(NoiseModelEstimate, ClippedEndsSeenThrough) {
  // Levels from below black to above white: much of the picture clipped.
  const std::size_t w = 256, h = 256;
  std::vector<float> im = nm_fixture::noisy(nm_fixture::smooth(w, h, -60, 320), 1, 16, 9);
  nm_fixture::quantise(im, 255);
  const NoiseModelEstimate e = estimate_noise_model(im.data(), w, h, 1);
  EXPECT_LT(sd_error(e, 0, 1, 16, 25.5), 0.08);
  EXPECT_LT(sd_error(e, 0, 1, 16, 127.5), 0.05);
}

TEST(NoiseModelEstimate, UntrustedWithoutFlatPlaces) {
  const std::size_t w = 128, h = 128;
  // Dense fine texture everywhere (random levels on cells of 3 x 3 pixels,
  // blurred: unlike white noise, correlated over a few pixels), light noise.
  std::vector<float> cells((w / 3 + 2) * (h / 3 + 2)), tex(w * h);
  mt_state st;
  mt_init_genrand_r(&st, 2);
  for (float &v : cells) v = static_cast<float>(40 + 170 * mt_genrand_res53_r(&st));
  const std::size_t cw = w / 3 + 2;
  for (std::size_t y = 0; y < h; y++)
    for (std::size_t x = 0; x < w; x++)
      tex[y * w + x] =
          0.25f * (cells[(y / 3) * cw + x / 3] + cells[((y + 1) / 3) * cw + x / 3] +
                   cells[(y / 3) * cw + (x + 1) / 3] + cells[((y + 1) / 3) * cw + (x + 1) / 3]);
  std::vector<float> im = nm_fixture::noisy(tex, 0, 4, 1);
  EXPECT_FALSE(estimate_noise_model(im.data(), w, h, 1).trusted);
  // Everything clipped: nothing to measure.
  std::vector<float> black(w * h, 0.0f);
  const NoiseModelEstimate e = estimate_noise_model(black.data(), w, h, 1);
  EXPECT_FALSE(e.trusted);
  EXPECT_EQ(e.model.a[0], 0.0);
  EXPECT_EQ(e.model.b[0], 0.0);
}

TEST(NoiseModelEstimate, RefusesBadArguments) {
  std::vector<float> im(64 * 64, 10.0f);
  NoiseModelOptions bad_patch;
  bad_patch.patch = 4;
  NoiseModelOptions bad_white;
  bad_white.white = 0;
  EXPECT_THROW(estimate_noise_model(nullptr, 64, 64, 1), std::invalid_argument);
  EXPECT_THROW(estimate_noise_model(im.data(), 0, 64, 1), std::invalid_argument);
  EXPECT_THROW(estimate_noise_model(im.data(), 32, 32, 2), std::invalid_argument);
  EXPECT_THROW(estimate_noise_model(im.data(), 64, 64, 1, bad_patch), std::invalid_argument);
  EXPECT_THROW(estimate_noise_model(im.data(), 64, 64, 1, bad_white), std::invalid_argument);
  EXPECT_THROW(estimate_noise_model(im.data(), 7, 64, 1), std::invalid_argument);
  im[5] = NAN;
  EXPECT_THROW(estimate_noise_model(im.data(), 64, 64, 1), std::invalid_argument);
}

}  // namespace
