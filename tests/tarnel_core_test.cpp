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
// At sigma 10 the mix also judges a second stage-1 threshold.
TEST(TarnelCore, SameBitsForEveryThreadCount) {
  struct Case {
    unsigned chnls, tau_h, tau_w, space;
    float sigma;
  } cases[] = {{1, 4, 4, 3, 30.f}, {3, 5, 4, 2, 30.f}, {3, 4, 5, 3, 30.f}, {1, 4, 4, 3, 10.f}};
  for (const Case &c : cases) {
    const std::vector<float> clean = tarnel_fixtures::picture(100, 90, c.chnls);
    std::vector<float> noisy;
    tarnel::add_noise_seeded(clean, noisy, c.sigma, 5);
    tarnel::Options o;
    o.sigma = c.sigma;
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

// The mix's sums are exact integers of the samples' places: cut into pieces
// anywhere, the image gives the same total, and denoise's result is the
// second stage mixed with the window estimate by the choice from it,
// whatever the thread count.
TEST(TarnelCore, MixSumsAddUpOverPieces) {
  const unsigned w = 150, h = 100;
  const std::vector<float> clean = smooth(w, h, 100.f, 40.f);
  std::vector<float> noisy;
  tarnel::add_noise_seeded(clean, noisy, 40.f, 5);
  const tarnel::Options o = options(40.f, 4, 4, 3, true);
  ASSERT_TRUE(tarnel::blends(o, w, h));
  ASSERT_FALSE(tarnel::judges_threshold(o));
  const tarnel::MixPiece whole{w, h, 1, 0, 0};
  std::vector<float> moved(noisy.size()), basic, t, t_moved, d, d_moved;
  tarnel::moved_input(whole, 40.f, noisy.data(), moved.data());
  const tarnel::Options plain = tarnel::unblended(o);
  ASSERT_EQ(tarnel::denoise(plain, noisy, w, h, 1, basic, t), "");
  ASSERT_EQ(tarnel::denoise(plain, moved, w, h, 1, basic, t_moved), "");
  tarnel::window_estimate(noisy, d, w, h, 1, 40.f, 1);
  tarnel::window_estimate(moved, d_moved, w, h, 1, 40.f, 1);
  const std::vector<float> *all[] = {&noisy, &t, &t_moved, &d, &d_moved};
  const auto sums = [&](unsigned x0, unsigned y0, unsigned pw, unsigned ph) {
    std::vector<float> piece[5];
    for (unsigned k = 0; k < 5; k++)
      for (unsigned y = y0; y < y0 + ph; y++)
        piece[k].insert(piece[k].end(), all[k]->begin() + y * w + x0,
                        all[k]->begin() + y * w + x0 + pw);
    return tarnel::mix_sums(tarnel::MixPiece{pw, ph, 1, x0, y0}, 40.f, tarnel::ClipEnds{},
                            {piece[0].data(), piece[1].data(), piece[2].data(), nullptr, nullptr,
                             piece[3].data(), piece[4].data()});
  };
  const tarnel::MixSums total = sums(0, 0, w, h);
  tarnel::MixSums parts;
  for (const auto &r : {std::vector<unsigned>{0, 0, 61, 37}, {61, 0, 89, 37}, {0, 37, 150, 63}})
    tarnel::add(parts, sums(r[0], r[1], r[2], r[3]));
  EXPECT_TRUE(parts.rd[0] == total.rd[0] && parts.dd[0] == total.dd[0] &&
              parts.div_t[0] == total.div_t[0] && parts.div_d == total.div_d &&
              parts.inside == total.inside && parts.samples == w * h);

  const tarnel::MixChoice choice = tarnel::blend_choice(total, 40.f);
  ASSERT_LT(choice.a, 1.0);
  std::vector<float> want = t;
  tarnel::blend_mix(choice.a, d, want);
  for (unsigned threads : testutil::thread_counts({1, 3}, {3})) {
    tarnel::Options t_opt = o;
    t_opt.threads = threads;
    t_opt.params.unclip = false;
    std::vector<float> got_basic, got;
    ASSERT_EQ(tarnel::denoise(t_opt, noisy, w, h, 1, got_basic, got), "");
    EXPECT_EQ(testutil::first_bit_difference(got, want), -1) << threads << " threads";
  }
}

// The choice from the sums: the risk-minimising a, at least a quarter; no
// mix when clipping left too few samples to judge it on (under an eighth);
// the other stage-1 threshold only when its risk is lower by more than the
// estimate's noise, and then the mix of its own second stage.
TEST(TarnelCore, BlendChoice) {
  const auto fx = [](double v) { return (__int128)std::llround(std::ldexp(v, tarnel::kMixFrac)); };
  struct Case {
    double rd, div_t, inside, rt_alt;
    bool alt;
    double a;
  };
  // sigma 10 (probe step 1): the margin is 0.003 * 100 per inside sample,
  // 30 in all.
  const Case cases[] = {
      {50.0, 0.0, 100.0, 1000.0, false, 0.5}, {150.0, 0.0, 100.0, 1000.0, false, 1.0},
      {0.0, 0.0, 100.0, 1000.0, false, 0.25}, {50.0, 0.2, 100.0, 1000.0, false, 0.3},
      {50.0, 0.0, 20.0, 900.0, false, 1.0},   {50.0, 0.0, 100.0, 960.0, true, 0.6},
      {50.0, 0.0, 100.0, 980.0, false, 0.5},
  };
  for (const Case &c : cases) {
    tarnel::MixSums m;
    m.rd[0] = fx(c.rd);
    m.dd[0] = fx(100.0);
    m.rt[0] = fx(1000.0);
    m.div_t[0] = fx(c.div_t);
    m.rd[1] = fx(60.0);
    m.dd[1] = fx(100.0);
    m.div_t[1] = fx(c.div_t);
    m.rt[1] = fx(c.rt_alt);
    m.inside = (std::uint64_t)c.inside;
    m.samples = 200;
    const tarnel::MixChoice choice = tarnel::blend_choice(m, 10.f);
    EXPECT_EQ(choice.alt, c.alt) << c.rd << " " << c.inside << " " << c.rt_alt;
    EXPECT_NEAR(choice.a, c.a, 1e-6) << c.rd << " " << c.inside << " " << c.rt_alt;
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
