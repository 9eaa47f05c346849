// The estimate-sigma program as a user runs it: what it prints, its
// refusals, and its output as the sigma argument of dctdenoise.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "noise/gaussian_noise.h"
#include "testutil.h"

using testutil::run;
using testutil::RunResult;

namespace {

// The build defines the macro as the path of the program under test, which becomes argv[0] in
// estimate.
const std::string kBin = ESTIMATE_SIGMA_BIN;

// A smooth picture with noise of deviation sigma, as an 8-bit PNG.
std::string noisy_png(const std::string &dir, const std::string &name, std::size_t c, float sigma) {
  const std::size_t w = 96, h = 80;
  std::vector<float> px(w * h * c);
  // Samples are planar: i / (w * h) is the plane. Index 7777 is x = 1, y = 1 of plane 1, so it
  // starts as 60 + 2 + 20 = 82. The slope is gentle, so the noise dominates within a small patch.
  for (std::size_t i = 0; i < px.size(); i++)
    px[i] =
        60.0f + static_cast<float>(i % w + (i / w) % h) + 20.0f * static_cast<float>(i / (w * h));
  // A fixed seed makes the picture the same on every run, so the tolerance on the estimate cannot
  // fail by chance.
  mt_state st;
  mt_init_genrand_r(&st, 99);
  add_gaussian_noise(st, px.data(), px.data(), px.size(), sigma);
  const std::string path = dir + "/" + name;
  // EXPECT is needed because ASSERT can be used only in functions returning void. A failed write
  // is reported and the path returned all the same.
  EXPECT_EQ(io_png_write_f32(path.c_str(), px.data(), w, h, static_cast<uint8_t>(c)), 0);
  return path;
}

RunResult estimate(const std::vector<std::string> &args,
                   const std::string &stdin_path = "/dev/null") {
  // Standard input is /dev/null unless a test names a file, so a program that reads it
  // unexpectedly meets end of file instead of waiting.
  std::vector<std::string> argv{kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, stdin_path);
}

TEST(EstimateSigmaCli, PrintsTheEstimateAloneForGreyAndColour) {
  const std::string dir = testutil::scratch_dir("estimate_cli_ok");
  for (std::size_t c : {1, 3}) {
    const std::string png = noisy_png(dir, "n" + std::to_string(c) + ".png", c, 8);
    const RunResult r = estimate({png});
    EXPECT_EQ(r.status, 0) << r.err;
    // The printed figure has to be usable by a script as it is: nothing on standard error, and one
    // number with two decimals and a newline as the whole of standard output.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\\.[0-9]{2}\n"))) << r.out;
    EXPECT_NEAR(std::atof(r.out.c_str()), 8.0, 0.5);
    // "-" reads the same image from standard input.
    EXPECT_EQ(estimate({"-"}, png).out, r.out);
  }
}

TEST(EstimateSigmaCli, ItsOutputIsTheSigmaArgumentOfDctdenoise) {
  const std::string dir = testutil::scratch_dir("estimate_cli_pipe");
  const std::string png = noisy_png(dir, "n.png", 3, 10);
  const RunResult e = estimate({png});
  // Stops here on failure, because a refusal leaves standard output empty and there would be no
  // figure to pass on.
  ASSERT_EQ(e.status, 0);
  const std::string sigma = e.out.substr(0, e.out.size() - 1);  // as "$(...)" strips it
  const RunResult d =
      run({DCTDENOISE_BIN, png, sigma, "0", dir + "/noisy.png", dir + "/denoised.png"});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(testutil::file_exists(dir + "/denoised.png"));
}

TEST(EstimateSigmaCli, RefusesWhatItCannotMeasure) {
  const std::string dir = testutil::scratch_dir("estimate_cli_err");
  testutil::write_file(dir + "/text.png", "not a PNG file\n");
  // One grey buffer sized for four channels serves the smaller files too, since a 2-channel image
  // or a 5x5 one reads just its beginning.
  const std::vector<unsigned char> px(40 * 40 * 4, 128);
  for (int c : {2, 4})
    ASSERT_EQ(io_png_write_u8((dir + "/c" + std::to_string(c) + ".png").c_str(), px.data(), 40, 40,
                              static_cast<uint8_t>(c)),
              0);
  ASSERT_EQ(io_png_write_u8((dir + "/tiny.png").c_str(), px.data(), 5, 5, 1), 0);
  // Samples of 1 and 254 at random: no Gaussian noise gives that.
  std::vector<unsigned char> two(64 * 64);
  mt_state st;
  mt_init_genrand_r(&st, 3);
  for (unsigned char &v : two) v = mt_genrand_res53_r(&st) < 0.5 ? 1 : 254;
  ASSERT_EQ(io_png_write_u8((dir + "/two.png").c_str(), two.data(), 64, 64, 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // expected on standard error
  };
  // No argument and two arguments both bring up the usage text. The other rows give one path each
  // and name the part of the message that tells the refusals apart.
  const std::vector<Case> cases = {
      {{}, "usage:"},
      {{dir + "/text.png", dir + "/text.png"}, "usage:"},
      {{dir + "/missing.png"}, "unable to read the PNG image " + dir + "/missing.png"},
      {{dir + "/text.png"}, "unable to read the PNG image"},
      {{dir + "/c2.png"}, "has 2 channels; only grey (1) or colour (3)"},
      {{dir + "/c4.png"}, "has 4 channels; only grey (1) or colour (3)"},
      {{dir + "/tiny.png"}, "smaller than one patch"},
      {{dir + "/two.png"}, "no noise level fits the image: the estimate"},
  };
  // A refusal has status 1 and nothing on standard output, so a shell substitution gets an empty
  // string rather than a wrong figure. The message may stand anywhere in the error text.
  for (const Case &k : cases) {
    const RunResult r = estimate(k.args);
    EXPECT_EQ(r.status, 1) << k.message;
    EXPECT_EQ(r.out, "") << k.message;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
  // Help that was asked for is a success and goes to standard output. Calling rfind with position
  // 0 tests whether the text starts with "usage:".
  const RunResult help = estimate({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage:", 0), 0u);
}

// Fine texture everywhere: the figure, and one line of warning that it
// rests on too few flat places.
TEST(EstimateSigmaCli, WarnsWhenTooFewFlatPlacesWereFound) {
  const std::string dir = testutil::scratch_dir("estimate_cli_warn");
  std::vector<float> px(64 * 64);
  // The two waves have periods of about 3 pixels along x and 5 along y, so even a small patch
  // contains strong variation.
  for (std::size_t i = 0; i < px.size(); i++) {
    const double x = static_cast<double>(i % 64), y = static_cast<double>(i / 64);
    px[i] = static_cast<float>(120 + 30 * std::sin(2.1 * x + 0.7 * y) +
                               25 * std::sin(1.3 * y - 0.4 * x));
  }
  const std::string png = dir + "/fine.png";
  ASSERT_EQ(io_png_write_f32(png.c_str(), px.data(), 64, 64, 1), 0);
  const RunResult r = estimate({png});
  // Too few flat places is a warning and not a refusal: the status stays 0, the figure is printed,
  // and the pattern for standard error allows exactly one line.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\\.[0-9]{2}\n"))) << r.out;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(".*: warning: " + png + " has too few flat places[^\n]*\n")))
      << r.err;
}

}  // namespace
