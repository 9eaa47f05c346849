// Image utilities of the two-stage denoiser.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "tarnel/utilities.h"
#include "testutil.h"

namespace {

// Exercises the image loader, saver, noise generator, error measures and difference image, through
// small PNG files in scratch directories and through vectors in memory. Inputs are ramps or
// constants, so expected results can be worked out by hand or compared bit for bit. The failure
// checks share one contract: a nonzero return, with a message on standard output captured so that
// it does not clutter the test log. Where outputs are checked after a failure, they must keep
// their earlier values.
std::vector<float> ramp(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = start + (float)(i % 200);
  return v;
}

TEST(TarnelUtilities, LoadKeepsGreyAndColourAndRefusesOtherChannelCounts) {
  const std::string dir = testutil::scratch_dir("tarnel_load");
  // Small whole numbers, 0 to 14 and 7 to 30, so exact float equality after the trip through a PNG
  // is a fair demand.
  const std::vector<float> grey = ramp(5 * 3, 0.f), rgb = ramp(4 * 2 * 3, 7.f);
  ASSERT_EQ(io_png_write_f32((dir + "/g.png").c_str(), grey.data(), 5, 3, 1), 0);
  ASSERT_EQ(io_png_write_f32((dir + "/c.png").c_str(), rgb.data(), 4, 2, 3), 0);
  // The 24 samples of the 4x2 colour image serve again as 4x3 with two channels and 3x2 with four,
  // so no write reads past the vector.
  ASSERT_EQ(io_png_write_f32((dir + "/ga.png").c_str(), rgb.data(), 4, 3, 2), 0);
  ASSERT_EQ(io_png_write_f32((dir + "/rgba.png").c_str(), rgb.data(), 3, 2, 4), 0);

  // Starts with three stale samples: the load has to replace them, not append to them.
  std::vector<float> img(3, -1.f);
  unsigned w = 0, h = 0, c = 0;
  std::string path = dir + "/g.png";
  ASSERT_EQ(load_image(&path[0], img, &w, &h, &c), 0);
  EXPECT_EQ(img, grey);
  // One number checks all three dimensions: 5 wide, 3 high, 1 channel gives 50 + 300 + 1 = 351;
  // the 4x2 colour image gives 40 + 200 + 3 = 243.
  EXPECT_EQ(w * 10 + h * 100 + c, 351u);
  path = dir + "/c.png";
  ASSERT_EQ(load_image(&path[0], img, &w, &h, &c), 0);
  EXPECT_EQ(img, rgb);
  EXPECT_EQ(w * 10 + h * 100 + c, 243u);

  for (const char *bad : {"/ga.png", "/rgba.png", "/missing.png"}) {
    path = dir + bad;
    testing::internal::CaptureStdout();
    EXPECT_NE(load_image(&path[0], img, &w, &h, &c), 0) << bad;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(path), std::string::npos) << out;
    EXPECT_EQ(w * 10 + h * 100 + c, 243u) << "dimensions must stay untouched";
  }
}

TEST(TarnelUtilities, SaveWritesRoundedBytesAndReportsFailure) {
  const std::string dir = testutil::scratch_dir("tarnel_save");
  // Covers clamping at both ends (-3 to 0, 300 to 255) and rounding with halves going up: 0.49
  // gives 0, 0.5 gives 1, 254.5 gives 255.
  std::vector<float> img = {-3.f, 0.49f, 0.5f, 127.4f, 254.5f, 300.f};
  std::string path = dir + "/s.png";
  ASSERT_EQ(save_image(&path[0], img, 3, 2, 1), 0);
  size_t w, h, c;
  unsigned char *back = io_png_read_u8(path.c_str(), &w, &h, &c);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(back, back + 6),
            (std::vector<unsigned char>{0, 0, 1, 127, 255, 255}));
  free(back);

  testing::internal::CaptureStdout();
  EXPECT_NE(save_image(&path[0], img, 4, 2, 1), 0);  // fewer samples than 4x2
  path = dir + "/no/such/dir.png";
  EXPECT_NE(save_image(&path[0], img, 3, 2, 1), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout(), "");
}

TEST(TarnelUtilities, NoiseHasTheRequestedDeviationAndIsReproducibleBySeed) {
  // With 200000 samples the standard error is about 0.056 for the mean and 0.04 for the deviation,
  // so the 0.2 tolerances below leave ample room.
  const std::vector<float> img(200000, 100.f);
  std::vector<float> a, b;
  tarnel::add_noise_seeded(img, a, 25.f, 42);
  tarnel::add_noise_seeded(img, b, 25.f, 42);
  EXPECT_EQ(testutil::first_bit_difference(a, b), -1);
  ASSERT_EQ(a.size(), img.size());
  double s = 0, s2 = 0;
  for (float v : a) {
    s += v - 100.0;
    s2 += (v - 100.0) * (v - 100.0);
  }
  EXPECT_NEAR(s / a.size(), 0.0, 0.2);
  EXPECT_NEAR(std::sqrt(s2 / a.size()), 25.0, 0.2);
  tarnel::add_noise_seeded(img, b, 25.f, 43);
  EXPECT_NE(testutil::first_bit_difference(a, b), -1);

  // Threads compute the samples of the draws made in order: the same bits,
  // over chunks of draws and a last partial one.
  const std::vector<float> large(600001, 50.f);
  std::vector<float> one, three;
  tarnel::add_noise_seeded(large, one, 20.f, 7, 1);
  tarnel::add_noise_seeded(large, three, 20.f, 7, 3);
  EXPECT_EQ(testutil::first_bit_difference(one, three), -1);

  // The driver's entry point seeds from the clock: only what holds for any
  // seed is checked (output sized to the input, noise added).
  std::vector<float> c(3);
  add_noise(img, c, 10.f);
  ASSERT_EQ(c.size(), img.size());
  EXPECT_NE(testutil::first_bit_difference(c, img), -1);
}

TEST(TarnelUtilities, PsnrAndRmse) {
  const std::vector<float> ref = ramp(1000, 10.f);
  std::vector<float> est = ref;
  // Each error is 5 in size, so the RMSE is exactly 5 and the PSNR is 20 log10(255 / 5) = 20
  // log10(51). The alternating sign makes the mean error zero, which a measure that forgot to
  // square would report.
  for (size_t i = 0; i < est.size(); i++) est[i] += i % 2 ? 5.f : -5.f;
  float psnr = 0, rmse = 0;
  ASSERT_EQ(compute_psnr(ref, est, &psnr, &rmse), 0);
  EXPECT_FLOAT_EQ(rmse, 5.f);
  EXPECT_FLOAT_EQ(psnr, (float)(20.0 * std::log10(51.0)));

  // In pieces on the threads (the last one partial): the same figures for
  // every thread count.
  std::vector<float> big = ramp(300001, 0.f), noisy = big;
  // Errors range from -4 to 22 * 0.37 - 4 = 4.14 and are mostly inexact in binary, so sums grouped
  // differently per thread count could show in the last bits.
  for (size_t i = 0; i < big.size(); i++) noisy[i] += (float)((i * 7919) % 23) * 0.37f - 4.f;
  float first[2] = {0, 0};
  for (unsigned threads : {1u, 7u, 3u}) {
    ASSERT_EQ(compute_psnr(big, noisy, &psnr, &rmse, threads), 0);
    // The single-thread pass comes first and sets the reference; zero marks it as not yet set.
    if (first[0] == 0) first[0] = psnr, first[1] = rmse;
    EXPECT_EQ(testutil::float_bits(psnr), testutil::float_bits(first[0])) << threads;
    EXPECT_EQ(testutil::float_bits(rmse), testutil::float_bits(first[1])) << threads;
  }

  est.pop_back();
  psnr = rmse = -1.f;
  testing::internal::CaptureStdout();
  EXPECT_NE(compute_psnr(ref, est, &psnr, &rmse), 0);
  EXPECT_NE(compute_psnr({}, {}, &psnr, &rmse), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(psnr, -1.f);
  EXPECT_EQ(rmse, -1.f);
}

TEST(TarnelUtilities, DifferenceImageSpansThreeSigma) {
  const std::vector<float> ref = {100.f, 100.f, 100.f, 100.f, 100.f};
  const std::vector<float> est = {100.f, 70.f, 130.f, 0.f, 115.f};
  std::vector<float> diff(5);
  // The reference minus the estimate is scaled by 128 / (3 sigma) and centred on 128: for 115
  // against 100 at sigma 10, 128 - 15 * 128 / 30 = 64.
  ASSERT_EQ(compute_diff(ref, est, diff, 10.f), 0);
  EXPECT_FLOAT_EQ(diff[0], 128.f);
  EXPECT_FLOAT_EQ(diff[1], 255.f);  // +3 sigma: 128 + 128, clamped
  EXPECT_FLOAT_EQ(diff[2], 0.f);    // -3 sigma
  EXPECT_FLOAT_EQ(diff[3], 255.f);
  EXPECT_NEAR(diff[4], 128.f - 64.f, 1e-4);
  // A zero sigma would divide by zero; the plain difference is used instead, 128 - 15 = 113.
  ASSERT_EQ(compute_diff(ref, est, diff, 0.f), 0);  // no scale to speak of
  EXPECT_FLOAT_EQ(diff[4], 113.f);
  testing::internal::CaptureStdout();
  EXPECT_NE(compute_diff(ref, std::vector<float>(4), diff, 10.f), 0);
  testing::internal::GetCapturedStdout();
}

}  // namespace
