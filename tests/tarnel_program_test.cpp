// The tarnel program end to end on generated PNG files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "tarnel/utilities.h"
#include "tarnel_fixtures.h"
#include "testutil.h"

namespace {

using testutil::file_exists;
using testutil::read_file;

std::vector<std::string> args(const std::string &dir, const char *sigma, const char *noise,
                              const char *bias, const char *space) {
  return {TARNEL_BIN,
          dir + "/clean.png",
          sigma,
          noise,
          dir + "/noisy.png",
          dir + "/basic.png",
          dir + "/den.png",
          dir + "/diff.png",
          dir + "/bias.png",
          dir + "/diffbias.png",
          bias,
          "bior",
          "0",
          "dct",
          "0",
          space};
}

// The value after "label = " in measures.txt.
float measure(const std::string &report, const std::string &label) {
  const size_t at = report.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  return at == std::string::npos ? 0.f : std::strtof(report.c_str() + at + 19, nullptr);
}

float psnr_of(const std::string &a, const std::string &b) {
  std::vector<float> x, y;
  unsigned w, h, c;
  std::string pa = a, pb = b;
  if (load_image(&pa[0], x, &w, &h, &c) || load_image(&pb[0], y, &w, &h, &c)) return 0.f;
  float p, r;
  return compute_psnr(x, y, &p, &r) == 0 ? p : 0.f;
}

TEST(TarnelProgram, DenoisesGreyAndColourFiles) {
  for (unsigned chnls : {1u, 3u}) {
    const std::string dir = testutil::scratch_dir("tarnel_program");
    const std::vector<float> clean = tarnel_fixtures::picture(40, 32, chnls);
    ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), clean.data(), 40, 32, chnls), 0);
    testutil::RunResult r = testutil::run(args(dir, "20", "1", "0", "ycbcr"), "/dev/null", dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string report = read_file(dir + "/measures.txt");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
    EXPECT_EQ(measure(report, "-sigma           = "), 20.f);
    const float noisy = psnr_of(dir + "/clean.png", dir + "/noisy.png");
    const float basic = measure(report, "-PSNR_basic      = ");
    const float final_ = measure(report, "-PSNR            = ");
    EXPECT_NEAR(noisy, 22.1f, 0.5f);  // 20 log10(255 / 20)
    // The noise is seeded from the clock, so only margins that hold for any
    // draw; the order of the two stages is checked on fixed noise in the
    // core's tests (on this small picture it varies by a few 0.01 dB).
    EXPECT_GT(basic, noisy + 5.f);
    EXPECT_GT(final_, noisy + 5.f);
    // The saved estimate is the one measured (to the rounding to bytes).
    EXPECT_NEAR(psnr_of(dir + "/clean.png", dir + "/den.png"), final_, 0.2f);
    EXPECT_NE(r.out.find("PSNR: " + std::to_string(final_).substr(0, 4)), std::string::npos);
    for (const char *unused : {"/basic.png", "/diff.png", "/bias.png", "/diffbias.png"})
      EXPECT_FALSE(file_exists(dir + unused)) << unused;
  }
}

TEST(TarnelProgram, BiasRunOnTheCleanImage) {
  const std::string dir = testutil::scratch_dir("tarnel_program_bias");
  const std::vector<float> clean = tarnel_fixtures::picture(24, 20, 1);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), clean.data(), 24, 20, 1), 0);
  testutil::RunResult r = testutil::run(args(dir, "15", "0", "1", "rgb"), "/dev/null", dir);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string report = read_file(dir + "/measures.txt");
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 12);
  // Denoising the clean image itself must change it far less than the noise
  // would have: the bias stays well above the noise's 24.6 dB.
  EXPECT_GT(measure(report, "-PSNR_bias       = "), 32.f);
  EXPECT_FALSE(file_exists(dir + "/noisy.png"));  // add_noise 0 saves no noisy image
  EXPECT_TRUE(file_exists(dir + "/den.png"));
}

TEST(TarnelProgram, ImagesItCannotTake) {
  const std::string dir = testutil::scratch_dir("tarnel_program_refuse");
  const std::vector<float> two(8 * 8 * 2, 100.f);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), two.data(), 8, 8, 2), 0);
  testutil::RunResult r = testutil::run(args(dir, "10", "1", "0", "opp"), "/dev/null", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("2 channels"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists(dir + "/measures.txt"));

  testutil::write_file(dir + "/clean.png", "not a png");
  r = testutil::run(args(dir, "10", "1", "0", "opp"), "/dev/null", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST(TarnelProgram, HostileArgumentsFailWithoutResult) {
  const std::string dir = testutil::scratch_dir("tarnel_program_hostile");
  const std::vector<float> grey(16 * 16, 90.f);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), grey.data(), 16, 16, 1), 0);
  const std::string clean = read_file(dir + "/clean.png");
  for (const char *sigma : {"nan", "inf", "-inf", "1e40"}) {
    const testutil::RunResult r =
        testutil::run(args(dir, sigma, "1", "0", "opp"), "/dev/null", dir);
    EXPECT_EQ(r.status, 1) << sigma;
    EXPECT_NE(r.out.find("sigma must be a finite number"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir + "/den.png")) << sigma;
  }
  // An output naming the input image is refused before anything runs.
  for (size_t position : {4u, 6u}) {
    std::vector<std::string> a = args(dir, "10", "1", "0", "opp");
    a[position] = dir + "/./clean.png";
    const testutil::RunResult r = testutil::run(a, "/dev/null", dir);
    EXPECT_EQ(r.status, 1) << position;
    EXPECT_EQ(r.out,
              "Error: output " + a[position] + " is the input image; it would be overwritten.\n");
    EXPECT_EQ(read_file(dir + "/clean.png"), clean);
    EXPECT_FALSE(file_exists(dir + "/measures.txt"));
  }
  // An output directory that does not exist.
  std::vector<std::string> a = args(dir, "10", "1", "0", "opp");
  a[6] = dir + "/no/such/den.png";
  EXPECT_EQ(testutil::run(a, "/dev/null", dir).status, 1);
}

TEST(TarnelProgram, BadThreadCountIsRefusedBeforeAnythingRuns) {
  const std::string dir = testutil::scratch_dir("tarnel_program_threads");
  const std::vector<float> grey(16 * 16, 90.f);
  ASSERT_EQ(io_png_write_f32((dir + "/clean.png").c_str(), grey.data(), 16, 16, 1), 0);
  for (const char *bad : {"0", "-3", "abc", ""}) {
    std::vector<std::string> a = args(dir, "10", "1", "0", "opp");
    a.insert(a.begin(), {"/usr/bin/env", std::string("DCTSUITE_THREADS=") + bad});
    const testutil::RunResult r = testutil::run(a, "/dev/null", dir);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.out.find("DCTSUITE_THREADS"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir + "/measures.txt")) << bad;
    EXPECT_FALSE(file_exists(dir + "/den.png")) << bad;
  }
}

}  // namespace
