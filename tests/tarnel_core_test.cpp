// The two-stage core, end to end on small generated pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarnel/core.h"
#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"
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

Result denoise_picture(unsigned w, unsigned h, unsigned chnls, float sigma, unsigned tau_h,
                       unsigned tau_w, unsigned space, bool grouping, bool sd_h = false,
                       bool sd_w = false) {
  const std::vector<float> clean = tarnel_fixtures::picture(w, h, chnls);
  std::vector<float> noisy, basic, final_estimate;
  tarnel::add_noise_seeded(clean, noisy, sigma, 11);
  const std::vector<float> kept = noisy;
  tarnel::denoise(sigma, noisy, basic, final_estimate, w, h, chnls, sd_h, sd_w, tau_h, tau_w, space,
                  tarnel::params_for(sigma, grouping));
  EXPECT_EQ(testutil::first_bit_difference(noisy, kept), -1) << "input changed";
  EXPECT_EQ(basic.size(), clean.size());
  EXPECT_EQ(final_estimate.size(), clean.size());
  return {psnr(clean, noisy), psnr(clean, basic), psnr(clean, final_estimate)};
}

// Final beats basic beats noisy, for both transforms, grey and colour, and
// for both cores; grouping similar blocks beats filtering each alone (on
// photographs always; on this synthetic picture, whose pure sinusoid suits
// blocks at every position best, not at sigma 10 with the wavelet, where
// the first core is 0.14 dB ahead).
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
        denoise_picture(96, 80, c.chnls, c.sigma, c.tau_h, c.tau_w, c.space, false);
    const Result group = denoise_picture(96, 80, c.chnls, c.sigma, c.tau_h, c.tau_w, c.space, true);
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
  const Result r = denoise_picture(48, 40, 3, 25.f, 5, 4, 2, true, true, true);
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
      tarnel::denoise(0.f, noisy, basic, final_estimate, w, 3, 3, false, false, 5, 4, 0,
                      tarnel::params_for(0.f, grouping));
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

}  // namespace
