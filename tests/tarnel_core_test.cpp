// The two-stage core, end to end on small generated pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarnel/core.h"
#include "tarnel/pieces.h"
#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"
#include "tarnel/window.h"
#include "tarnel_fixtures.h"
#include "testutil.h"

namespace {

float psnr(const std::vector<float> &a, const std::vector<float> &b) {
  float p, r;
  EXPECT_EQ(compute_psnr(a, b, &p, &r), 0);
  return p;
}

struct Result {
  float noisy, basic, final_;
};

tarnel::Options options(float sigma, unsigned tau_h, unsigned tau_w, unsigned space, bool grouping,
                        bool sd_h = false, bool sd_w = false) {
  tarnel::Options o;
  o.sigma = sigma;
  o.tau_hard = tau_h;
  o.tau_wien = tau_w;
  o.color_space = space;
  o.sd_hard = sd_h;
  o.sd_wien = sd_w;
  o.use_params = true;
  o.params = tarnel::params_for(sigma, grouping);
  return o;
}

Result denoise_picture(unsigned w, unsigned h, unsigned chnls, const tarnel::Options &o) {
  const std::vector<float> clean = tarnel_fixtures::picture(w, h, chnls);
  std::vector<float> noisy, basic, final_estimate;
  tarnel::add_noise_seeded(clean, noisy, o.sigma, 11);
  const std::vector<float> kept = noisy;
  EXPECT_EQ(tarnel::denoise(o, noisy, w, h, chnls, basic, final_estimate), "");
  EXPECT_EQ(testutil::first_bit_difference(noisy, kept), -1) << "input changed";
  EXPECT_EQ(basic.size(), clean.size());
  EXPECT_EQ(final_estimate.size(), clean.size());
  return {psnr(clean, noisy), psnr(clean, basic), psnr(clean, final_estimate)};
}

// Final beats basic beats noisy, for both transforms, grey and colour, and
// for both cores; grouping similar blocks beats filtering each alone (on
// photographs always; on this synthetic picture, whose pure sinusoid suits
// blocks at every position best, not at sigma 10 with the wavelet, where
// the ungrouped core is 0.14 dB ahead).
TEST(TarnelCore, EachStageImproves) {
  struct Case {
    unsigned chnls, tau_h, tau_w, space;
    float sigma;
    bool grouping_wins;
  } cases[] = {
      {1, 4, 4, 3, 25.f, true}, {1, 5, 5, 3, 10.f, false}, {3, 5, 4, 2, 25.f, true},
      {3, 4, 5, 0, 50.f, true}, {3, 4, 4, 1, 25.f, true},  {1, 4, 4, 3, 10.f, true},
  };
  for (const Case &c : cases) {
    const Result first =
        denoise_picture(96, 80, c.chnls, options(c.sigma, c.tau_h, c.tau_w, c.space, false));
    const Result group =
        denoise_picture(96, 80, c.chnls, options(c.sigma, c.tau_h, c.tau_w, c.space, true));
    SCOPED_TRACE(testing::Message() << "chnls " << c.chnls << " tau " << c.tau_h << c.tau_w
                                    << " space " << c.space << " sigma " << c.sigma);
    for (const Result &r : {first, group}) {
      EXPECT_GT(r.basic, r.noisy + 3.f);
      EXPECT_GT(r.final_, r.basic);
    }
    if (c.grouping_wins) {
      EXPECT_GT(group.final_, first.final_);
    }
  }
}

TEST(TarnelCore, StandardDeviationWeightsAlsoDenoise) {
  const Result r = denoise_picture(48, 40, 3, options(25.f, 5, 4, 2, true, true, true));
  EXPECT_GT(r.basic, r.noisy + 3.f);
  EXPECT_GT(r.final_, r.basic);
}

// Without noise both stages give the input back; images smaller than a
// block are mirrored out to the block size and come back whole.
TEST(TarnelCore, NoiselessAndTinyImages) {
  for (unsigned w : {1u, 5u, 13u}) {
    const std::vector<float> clean = tarnel_fixtures::picture(w, 3, 3);
    std::vector<float> noisy = clean, basic, final_estimate(2);
    for (bool grouping : {false, true}) {
      ASSERT_EQ(
          tarnel::denoise(options(0.f, 5, 4, 0, grouping), noisy, w, 3, 3, basic, final_estimate),
          "");
      ASSERT_EQ(final_estimate.size(), clean.size());
      for (size_t i = 0; i < clean.size(); i++) {
        ASSERT_NEAR(basic[i], clean[i], 2e-3) << w;
        ASSERT_NEAR(final_estimate[i], clean[i], 2e-3) << w;
      }
    }
  }
}

TEST(TarnelCore, RunTarnelRefusesWhatItCannotDenoise) {
  std::vector<float> img(6 * 5, 100.f), basic, final_estimate;
  testing::internal::CaptureStdout();
  EXPECT_NE(run_tarnel(10.f, img, basic, final_estimate, 6, 5, 1, false, false, 3, 4, 0), 0);
  EXPECT_NE(run_tarnel(10.f, img, basic, final_estimate, 6, 5, 1, false, false, 4, 6, 0), 0);
  EXPECT_NE(run_tarnel(10.f, img, basic, final_estimate, 6, 5, 1, false, false, 4, 4, 4), 0);
  EXPECT_NE(run_tarnel(10.f, img, basic, final_estimate, 6, 4, 1, false, false, 4, 4, 0), 0);
  EXPECT_NE(run_tarnel(10.f, img, basic, final_estimate, 3, 5, 2, false, false, 4, 4, 0), 0);
  for (float bad : {-1.f, NAN, INFINITY, -INFINITY})
    EXPECT_NE(run_tarnel(bad, img, basic, final_estimate, 6, 5, 1, false, false, 4, 4, 0), 0);
  EXPECT_NE(run_tarnel(10.f, img, basic, final_estimate, 65530, 65530, 1, false, false, 4, 4, 0),
            0);
  EXPECT_NE(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(basic.empty());
  EXPECT_EQ(run_tarnel(10.f, img, basic, final_estimate, 6, 5, 1, false, false, 4, 5, 2), 0);
  ASSERT_EQ(final_estimate.size(), img.size());
  // The Wiener gain of the DC coefficient, P^2 / (P^2 + sigma^2) with P = 800,
  // takes a little off a flat block.
  for (float v : final_estimate) EXPECT_NEAR(v, 100.f, 0.02);
}

// The same bits for every thread count, grey and colour, both transforms,
// with the final mix: bands of reference rows are added in a fixed order,
// whichever thread filtered them. 100 x 90 gives several bands and, with
// two or three threads, several waves of them.
TEST(TarnelCore, SameBitsForEveryThreadCount) {
  struct Case {
    unsigned chnls, tau_h, tau_w, space;
  } cases[] = {{1, 4, 4, 3}, {3, 5, 4, 2}, {3, 4, 5, 3}};
  for (const Case &c : cases) {
    const std::vector<float> clean = tarnel_fixtures::picture(100, 90, c.chnls);
    std::vector<float> noisy;
    tarnel::add_noise_seeded(clean, noisy, 30.f, 5);
    tarnel::Options o;
    o.sigma = 30.f;
    o.tau_hard = c.tau_h;
    o.tau_wien = c.tau_w;
    o.color_space = c.space;
    std::vector<float> basic1, final1;
    ASSERT_EQ(tarnel::denoise(o, noisy, 100, 90, c.chnls, basic1, final1), "");
    for (unsigned threads : testutil::thread_counts({2, 3, 7}, {3})) {
      o.threads = threads;
      std::vector<float> basic, final_estimate;
      ASSERT_EQ(tarnel::denoise(o, noisy, 100, 90, c.chnls, basic, final_estimate), "");
      EXPECT_EQ(testutil::first_bit_difference(basic, basic1), -1) << threads;
      EXPECT_EQ(testutil::first_bit_difference(final_estimate, final1), -1) << threads;
    }
  }
}

// A smooth grey w x h picture about `level`.
std::vector<float> smooth(unsigned w, unsigned h, float level, float amplitude) {
  std::vector<float> clean(w * h);
  for (unsigned y = 0; y < h; y++)
    for (unsigned x = 0; x < w; x++)
      clean[y * w + x] =
          level + amplitude * std::sin(0.05f * (float)x) * std::cos(0.04f * (float)y);
  return clean;
}

// On a smooth picture, where the window denoiser is good, the final mix
// with it beats both of its parts.
TEST(TarnelCore, MixWithTheWindowDenoiser) {
  const unsigned w = 128, h = 96;
  const std::vector<float> clean = smooth(w, h, 100.f, 20.f);
  std::vector<float> noisy, basic, mixed, plain, window(clean.size());
  tarnel::add_noise_seeded(clean, noisy, 40.f, 3);
  tarnel::Options o = options(40.f, 4, 4, 3, true);
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, basic, mixed), "");
  o.params.blend = false;
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, basic, plain), "");
  tarnel::window_estimate(noisy, window, w, h, 1, 40.f, 1);
  EXPECT_GT(psnr(clean, mixed), std::max(psnr(clean, plain), psnr(clean, window)));

  // Noise clipped to bytes (a dark picture: a sixth of the samples at 0)
  // is not the Gaussian noise the risk estimate assumes; judged only 3
  // sigma or more above the clipped end, where this picture has no
  // samples: no mix then.
  for (float &v : noisy) v = std::min(255.f, std::max(0.f, std::round(v - 60.f)));
  o.params.blend = true;
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, basic, mixed), "");
  o.params.blend = false;
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, basic, plain), "");
  EXPECT_EQ(testutil::first_bit_difference(mixed, plain), -1);
}

// A small image is its own sample tile where no second stage-1 threshold
// is judged (and is cut into cells where one is): denoise then reuses its
// own runs on the noisy image, with the very bits of judging that tile
// apart, mixing the unblended estimate with the window estimate by hand,
// whatever the thread count.
TEST(TarnelCore, SmallImageIsItsOwnSample) {
  const unsigned w = 300, h = 200;
  const std::vector<float> clean = smooth(w, h, 100.f, 40.f);
  std::vector<float> noisy;
  tarnel::add_noise_seeded(clean, noisy, 40.f, 5);
  const tarnel::Options o = options(40.f, 4, 4, 3, true);
  const std::vector<tarnel::Rect> tiles = tarnel::blend_tiles(o, w, h);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].w * tiles[0].h, w * h);
  EXPECT_EQ(tarnel::blend_tiles(options(10.f, 4, 4, 3, true), w, h).size(), 2u);

  const tarnel::MixChoice choice =
      tarnel::blend_choice({tarnel::blend_terms(o, noisy, w, h, 1, 0)}, 40.f);
  ASSERT_LT(choice.a, 1.0);
  std::vector<float> basic, want, window(noisy.size());
  ASSERT_EQ(tarnel::denoise(tarnel::unblended(o), noisy, w, h, 1, basic, want), "");
  tarnel::window_estimate(noisy, window, w, h, 1, 40.f, 1);
  tarnel::blend_mix(choice.a, window, want);
  for (unsigned threads : testutil::thread_counts({1, 3}, {3})) {
    tarnel::Options t = o;
    t.threads = threads;
    std::vector<float> got_basic, got;
    ASSERT_EQ(tarnel::denoise(t, noisy, w, h, 1, got_basic, got), "");
    EXPECT_EQ(testutil::first_bit_difference(got, want), -1) << threads << " threads";
    EXPECT_EQ(testutil::first_bit_difference(got_basic, basic), -1) << threads << " threads";
  }
}

// The mix factor from the tiles' terms: the risk-minimising a, at least a
// quarter; no mix when clipping left too few samples to judge it on (under
// an eighth of the tiles'); the other stage-1 threshold only when
// its risk is lower by more than the estimate's noise, and then the mix of
// its own second stage.
TEST(TarnelCore, BlendChoice) {
  tarnel::MixTerms base;
  base.rd = 50.0;
  base.dd = 100.0;
  base.rt = 1000.0;
  base.inside = 100.0;
  base.samples = 200.0;
  base.rd_alt = 60.0;
  base.dd_alt = 100.0;
  base.rt_alt = 1000.0;
  struct Case {
    double rd, inside, rt_alt;
    bool alt;
    double a;
  };
  // sigma 10: the margin is 0.003 * 100 per inside sample, 30 in all.
  const Case cases[] = {
      {50.0, 100.0, 1000.0, false, 0.5}, {150.0, 100.0, 1000.0, false, 1.0},
      {0.0, 100.0, 1000.0, false, 0.25}, {50.0, 20.0, 900.0, false, 1.0},
      {50.0, 100.0, 960.0, true, 0.6},   {50.0, 100.0, 980.0, false, 0.5},
  };
  for (const Case &c : cases) {
    tarnel::MixTerms m = base;
    m.rd = c.rd;
    m.inside = c.inside;
    m.rt_alt = c.rt_alt;
    // Split over two tiles: the sums are what counts.
    tarnel::MixTerms half = m;
    for (double *v : {&half.rd, &half.dd, &half.rt, &half.inside, &half.samples, &half.rd_alt,
                      &half.dd_alt, &half.rt_alt})
      *v /= 2.0;
    const tarnel::MixChoice choice = tarnel::blend_choice({half, half}, 10.f);
    EXPECT_EQ(choice.alt, c.alt) << c.rd << " " << c.inside << " " << c.rt_alt;
    EXPECT_NEAR(choice.a, c.a, 1e-12) << c.rd << " " << c.inside << " " << c.rt_alt;
  }
}

// Noise clipped to bytes leaves its mean pushed inwards near 0; mapped back
// through the clipped mean, both estimates come closer to the clean picture
// and the final one stays ahead. Unclipped noise is left alone.
TEST(TarnelCore, UndoesClipping) {
  const unsigned w = 128, h = 96;
  const std::vector<float> clean = smooth(w, h, 40.f, 30.f);
  std::vector<float> noisy, basic, final_estimate, raw_basic, raw_final;
  tarnel::add_noise_seeded(clean, noisy, 40.f, 5);
  tarnel::Options o = options(40.f, 4, 4, 3, true);
  ASSERT_TRUE(o.params.unclip);
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, basic, final_estimate), "");
  o.params.unclip = false;
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, raw_basic, raw_final), "");
  EXPECT_EQ(testutil::first_bit_difference(final_estimate, raw_final), -1);
  EXPECT_EQ(testutil::first_bit_difference(basic, raw_basic), -1);

  for (float &v : noisy) v = std::min(255.f, std::max(0.f, std::round(v)));
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, raw_basic, raw_final), "");
  o.params.unclip = true;
  ASSERT_EQ(tarnel::denoise(o, noisy, w, h, 1, basic, final_estimate), "");
  EXPECT_GT(psnr(clean, final_estimate), psnr(clean, raw_final) + 1.f);
  EXPECT_GT(psnr(clean, basic), psnr(clean, raw_basic) + 1.f);
  EXPECT_GT(psnr(clean, final_estimate), psnr(clean, basic));
}

TEST(TarnelCore, RefusedOptions) {
  const std::vector<float> img(20 * 20, 50.f);
  std::vector<float> basic, final_estimate(3, 7.f);
  tarnel::Options o;
  o.sigma = 10.f;
  o.threads = 0;
  EXPECT_NE(tarnel::denoise(o, img, 20, 20, 1, basic, final_estimate), "");
  o.threads = 1;
  o.use_params = true;
  o.params = tarnel::params_for(10.f, true);
  o.params.wien.step = 0;
  EXPECT_NE(tarnel::denoise(o, img, 20, 20, 1, basic, final_estimate), "");
  EXPECT_TRUE(basic.empty());
  EXPECT_EQ(final_estimate.size(), 3u);
}

}  // namespace
