// The dctsuite command's noise model: `noise` (text, JSON, plot, the
// untrusted warning), `denoise --noise / --noise-model` and `add-noise
// --poisson-gaussian`, run as a user runs them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dctsuite/image_denoise.h"
#include "imagefile/image_file.h"
#include "noise/mt19937ar.h"
#include "noise/poisson_gaussian_noise.h"
#include "noise_model/estimate.h"
#include "testutil.h"

using namespace imagefile;
using testutil::RunResult;

namespace {

// Path of the built dctsuite program, fixed at compile time by the DCTSUITE_PROGRAM_BIN macro.
const std::string kBin = DCTSUITE_PROGRAM_BIN;

// Puts the program's path in front of args and runs it as a separate process. The tests see only
// what a user would: the exit status, the two output texts and the files written.
RunResult suite(const std::vector<std::string> &args) {
  std::vector<std::string> argv{kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv);
}

// Several tests write files of the same name, such as in.png, so each passes its own name here to
// get its own directory.
std::string scratch(const std::string &name) {
  return testutil::scratch_dir("dctsuite_noise_cli_" + name);
}

// Smooth shading over most of the scale, with Poisson-Gaussian noise of
// a * x + b (on the type's scale), rounded and clipped.
Image shot_picture(unsigned channels, SampleType type, double a, double b, std::uint32_t w = 160,
                   std::uint32_t h = 128) {
  // With no noise the shading stays within 0.02 to 0.98 of the scale, so clipping touches only
  // noisy samples near the ends. The seed is fixed: equal arguments give equal pictures, and the
  // shading does not depend on a or b.
  Image im;
  im.header.width = w;
  im.header.height = h;
  im.header.channels = channels;
  im.header.type = type;
  // Only u8 and u16 are told apart here. The float test takes a u16 picture and resets type and
  // bits itself.
  im.header.bits = type == SampleType::u8 ? 8 : 16;
  const double top = scale_max(type);
  // Samples lie plane after plane, not interleaved: with w = 160 and h = 128, channel 1 at x = 3,
  // y = 2 is (128 + 2) * 160 + 3 = 20803.
  im.colour.resize(std::size_t{w} * h * channels);
  for (unsigned c = 0; c < channels; ++c)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        im.colour[(c * std::size_t{h} + y) * w + x] = static_cast<float>(
            top * (0.05 + 0.9 * (0.5 * x / w + 0.5 * y / h) + 0.03 * std::sin(x * 0.1 + c)));
  mt_state st;
  mt_init_genrand_r(&st, 5);
  add_poisson_gaussian_noise(st, im.colour.data(), im.colour.data(), im.colour.size(), a, b);
  // Whole numbers within the scale are what an integer file can hold, so the picture in memory can
  // stand for the file in later comparisons.
  for (float &v : im.colour) v = static_cast<float>(std::fmin(top, std::fmax(0, std::round(v))));
  return im;
}

// The number after "key": in a JSON text (the first, for a list).
double json_number(const std::string &json, const std::string &key) {
  // The quotes and the colon belong to the search text, so that a short key such as "a" does not
  // match inside a longer one. They and the space add 4 characters to the key's length, which is
  // the step to the value.
  const std::size_t at = json.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key << " in " << json;
  std::size_t p = at + key.size() + 4;
  if (json[p] == '[') p++;
  // stod stops at the first character that cannot belong to the number, so the comma or bracket
  // after it needs no handling.
  return std::stod(json.substr(p));
}

// Mean squared difference over all samples of all planes. y must hold at least as many samples as
// x.
double mse(const std::vector<float> &x, const std::vector<float> &y) {
  double s = 0;
  for (std::size_t i = 0; i < x.size(); i++) s += (x[i] - y[i]) * (x[i] - y[i]);
  return s / static_cast<double>(x.size());
}

TEST(DctsuiteNoiseCli, NoiseReportsTheModelOnTheFilesOwnScale) {
  const std::string dir = scratch("report");
  struct Case {
    unsigned channels;
    SampleType type;
    double k;  // the scale's step: 1 for 8-bit, 257 for 16-bit
  };
  // The noise variance is a * x + b. Scaling samples by k scales variance by k * k, so a grows by
  // k and b by k * k: at k = 257 the picture gets a = 514 and b = 594441, the same noise as 2 and
  // 9 on the byte scale.
  for (const Case &c : {Case{1, SampleType::u8, 1}, Case{3, SampleType::u16, 257}}) {
    const std::string in = dir + "/in.png";
    write_image(in, shot_picture(c.channels, c.type, 2 * c.k, 9 * c.k * c.k));
    const RunResult json = suite({"noise", "--json", in});
    ASSERT_EQ(json.status, 0) << json.err;
    // Searching backwards from position 0 can match only at the start, so this also fails if
    // anything is printed before the JSON.
    EXPECT_EQ(json.out.rfind("{\"model\": \"poisson-gaussian\", \"a\": ", 0), 0u) << json.out;
    // For colour this checks the first channel only, since json_number takes the first entry of a
    // list. The tolerance scales with k as a does.
    EXPECT_NEAR(json_number(json.out, "a"), 2 * c.k, 0.3 * c.k);
    EXPECT_EQ(json_number(json.out, "scale"), scale_max(c.type));
    // Numbers for grey, lists of three for colour.
    EXPECT_EQ(json.out.find("\"a\": [") != std::string::npos, c.channels == 3) << json.out;
    EXPECT_EQ(json.err, "");
    const RunResult text = suite({"noise", in});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(c.channels == 3 ? "green" : "grey"), std::string::npos) << text.out;
    // The figures as an option that dctsuite denoise takes back.
    const std::string key = "--noise-model ";
    // The value runs from the end of the key to the next space. Passing it back unchanged shows
    // that the printed form, with slashes between channels for colour, is one the parser accepts.
    const std::size_t at = text.out.find(key);
    ASSERT_NE(at, std::string::npos) << text.out;
    const std::string option =
        text.out.substr(at + key.size(), text.out.find(' ', at + key.size()) - at - key.size());
    EXPECT_EQ(option.find('/') != std::string::npos, c.channels == 3) << option;
    const RunResult back = suite({"denoise", "--noise-model", option, in, dir + "/back.png"});
    EXPECT_EQ(back.status, 0) << back.err;
  }
}

// A large image is measured on the rows dctsuite denoise estimates from, so
// that both give the same model.
TEST(DctsuiteNoiseCli, LargeImageMeasuredOnTheDenoisersRows) {
  if (testutil::kSlowBuild) GTEST_SKIP() << "natively only";
  const std::string dir = scratch("large");
  const std::uint32_t w = 3000, h = 3000;
  // The picture already holds whole numbers within 0..255, so estimating from im below sees the
  // samples the command reads from the file.
  const Image im = shot_picture(1, SampleType::u8, 2, 4, w, h);
  write_image(dir + "/large.png", im);
  const RunResult r = suite({"noise", "--json", dir + "/large.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::uint32_t rows = dctsuite::sample_rows(dctsuite::estimate_bands(w, h, 1));
  // If the bands covered the whole image, the comparison below would hold without showing that
  // only a sample of the rows was used.
  ASSERT_LT(rows, h);
  // The sample is an image of its own, w wide and rows high, so rows is passed as the height and
  // not h.
  const dctsuite::NoiseModelEstimate e = dctsuite::estimate_noise_model(
      dctsuite::noise_sample(im.colour, w, h, 1).data(), w, rows, 1, {});
  char a[32];
  // The expected value takes the same trip through six significant digits as a printed figure,
  // which allows an exact comparison instead of a tolerance.
  std::snprintf(a, sizeof a, "%.6g", e.model.a[0]);
  EXPECT_EQ(json_number(r.out, "a"), std::stod(a)) << r.out;
  EXPECT_EQ(json_number(r.out, "patches"), static_cast<double>(e.patches)) << r.out;
}

TEST(DctsuiteNoiseCli, UntrustedEstimateWarnsWithStatusZero) {
  const std::string dir = scratch("untrusted");
  // Fine texture everywhere: random levels on cells of 2 x 2 pixels.
  Image im = shot_picture(1, SampleType::u8, 0, 1, 96, 96);
  mt_state st;
  mt_init_genrand_r(&st, 9);
  // One level for each 2 x 2 cell, 48 x 48 for 96 x 96 pixels, from 30 to 220 and so clear of both
  // ends. The pixel at x = 4, y = 5 takes cell 2 * 48 + 2 = 98. Every sample of the shading is
  // replaced; only the header of im is kept.
  std::vector<float> cells(48 * 48);
  for (float &v : cells) v = static_cast<float>(std::round(30 + 190 * mt_genrand_res53_r(&st)));
  for (std::uint32_t y = 0; y < 96; y++)
    for (std::uint32_t x = 0; x < 96; x++) im.colour[y * 96 + x] = cells[(y / 2) * 48 + x / 2];
  write_image(dir + "/grass.png", im);
  const RunResult r = suite({"noise", "--json", dir + "/grass.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"trusted\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning"), std::string::npos);
  // The first line break being the last character means exactly one line was printed.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST(DctsuiteNoiseCli, PlotIsAPicture) {
  const std::string dir = scratch("plot");
  write_image(dir + "/in.png", shot_picture(3, SampleType::u8, 2, 4));
  const RunResult r = suite({"noise", "--plot", dir + "/plot.png", dir + "/in.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Image plot = read_image(dir + "/plot.png");
  EXPECT_EQ(plot.header.channels, 3u);
  EXPECT_EQ(plot.header.width, 640u);
  // Not blank: the axes, the points and the lines are drawn.
  std::size_t drawn = 0;
  // Counts samples, not pixels: a black pixel adds 3, one for each plane, and pure white adds
  // none.
  for (float v : plot.colour) drawn += v < 255.0f;
  EXPECT_GT(drawn, 3000u);
}

TEST(DctsuiteNoiseCli, DenoiseFollowsTheModel) {
  const std::string dir = scratch("denoise");
  // With a = 1e-9 the noise deviation stays below 0.001, which practically vanishes in the
  // rounding. What is left is the rounded shading, the reference for both errors below.
  Image clean = shot_picture(1, SampleType::u8, 1e-9, 0);  // the shading itself
  write_image(dir + "/noisy.png", shot_picture(1, SampleType::u8, 4, 4));
  // No noise option is given, so this runs the default, which must find the model and name it on
  // the error stream.
  const RunResult model = suite({"denoise", dir + "/noisy.png", dir + "/model.png"});
  ASSERT_EQ(model.status, 0) << model.err;
  EXPECT_NE(model.err.find("Poisson-Gaussian"), std::string::npos) << model.err;
  const RunResult white =
      suite({"denoise", "--noise", "gaussian", dir + "/noisy.png", dir + "/white.png"});
  ASSERT_EQ(white.status, 0) << white.err;
  // The variance 4 * x + 4 runs from 44 at level 10 to 964 at level 240. One sigma for the whole
  // image cannot fit both, so following the model must come closer to the clean picture.
  EXPECT_LT(mse(read_image(dir + "/model.png").colour, clean.colour),
            mse(read_image(dir + "/white.png").colour, clean.colour));
  // A stated model, and a white one: the sigma path's file, bit for bit.
  ASSERT_EQ(suite({"denoise", "--noise-model", "4,4", "--method", "dct", dir + "/noisy.png",
                   dir + "/given.png"})
                .status,
            0);
  // With a = 0 the variance is 36 at every level, which is plain white noise of sigma 6.
  ASSERT_EQ(suite({"denoise", "--noise-model", "0,36", dir + "/noisy.png", dir + "/m0.png"}).status,
            0);
  ASSERT_EQ(suite({"denoise", "--sigma", "6", dir + "/noisy.png", dir + "/s6.png"}).status, 0);
  EXPECT_EQ(testutil::read_file(dir + "/m0.png"), testutil::read_file(dir + "/s6.png"));
  // White noise under the default: the sigma path with its own estimate,
  // bit for bit, and said so.
  for (const Image &im : {shot_picture(1, SampleType::u8, 0, 100),
                          shot_picture(3, SampleType::u16, 0, 100.0 * 257 * 257)}) {
    // A variance of 100 is sigma 10 on the byte scale, and 100 * 257 * 257 is sigma 2570 on the
    // 16-bit one: the same noise on both.
    write_image(dir + "/gauss.png", im);
    const RunResult g = suite({"denoise", dir + "/gauss.png", dir + "/g.png"});
    ASSERT_EQ(g.status, 0);
    EXPECT_NE(g.err.find("white Gaussian noise"), std::string::npos) << g.err;
    ASSERT_EQ(suite({"denoise", "--noise", "gaussian", dir + "/gauss.png", dir + "/gs.png"}).status,
              0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the bytes of two whole image
    // files.
    EXPECT_TRUE(testutil::read_file(dir + "/g.png") == testutil::read_file(dir + "/gs.png"))
        << "--noise auto on white noise is not --noise gaussian's file";
  }
}

// Float files hold samples on any scale: counts up to 4000, say. The model
// then runs to the largest sample rather than to 1, where its inverse
// would map every sample.
TEST(DctsuiteNoiseCli, FloatFileOnItsOwnScale) {
  const std::string dir = scratch("float_scale");
  const Image counts = shot_picture(1, SampleType::u16, 0, 0);  // clean, 0..65535
  Image clean = counts, noisy = counts;
  clean.header.type = noisy.header.type = SampleType::f32;
  clean.header.bits = noisy.header.bits = 32;
  mt_state st;
  mt_init_genrand_r(&st, 3);
  for (float &v : clean.colour) v = v / 65535 * 4000;
  // Near 4000 the variance is 30 * 4000 + 900 = 120900, a deviation of about 348. The samples are
  // neither rounded nor clipped, so some may fall below 0 or above 4000.
  add_poisson_gaussian_noise(st, clean.colour.data(), noisy.colour.data(), clean.colour.size(), 30,
                             900);
  write_image(dir + "/counts.tif", noisy);
  const RunResult json = suite({"noise", "--json", dir + "/counts.tif"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NEAR(json_number(json.out, "a"), 30, 4) << json.out;
  // A scale of 1, the usual top for float samples, would fail here. The bound is loose because the
  // top depends on the samples drawn.
  EXPECT_GT(json_number(json.out, "scale"), 3500) << json.out;
  for (const char *noise : {"30,900", ""}) {
    std::vector<std::string> args{"denoise", "--quiet", dir + "/counts.tif", dir + "/out.tif"};
    // The option goes right after the command name. When noise is empty none is added, and the
    // command has to find the model itself.
    if (*noise) args.insert(args.begin() + 1, {"--noise-model", noise});
    const RunResult r = suite(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(mse(read_image(dir + "/out.tif").colour, clean.colour),
              mse(noisy.colour, clean.colour) / 3)
        << noise;
  }
}

TEST(DctsuiteNoiseCli, ModelPerChannel) {
  const std::string dir = scratch("per_channel");
  write_image(dir + "/rgb.png", shot_picture(3, SampleType::u8, 3, 4));
  // Every call overwrites the same out.png, so the file's content is returned for comparison, not
  // its path.
  auto denoised = [&](const std::string &model) {
    const RunResult r =
        suite({"denoise", "--quiet", "--noise-model", model, dir + "/rgb.png", dir + "/out.png"});
    EXPECT_EQ(r.status, 0) << model << ": " << r.err;
    return testutil::read_file(dir + "/out.png");
  };
  // A single figure applies to every channel, so it must give the same file as the figure spelled
  // out three times.
  const std::string same = denoised("3,4");
  EXPECT_TRUE(denoised("3/3/3,4/4/4") == same);
  // The two parts may differ in form: a is given for each channel here, while the single 4 serves
  // as b for all three.
  const std::string mixed = denoised("1/3/9,4");
  EXPECT_FALSE(mixed == same);
  EXPECT_FALSE(mixed == denoised("1,4")) << "only the first channel's figures were used";
  // Three channels for a grey image: refused before any output is made.
  write_image(dir + "/grey.png", shot_picture(1, SampleType::u8, 3, 4));
  const RunResult r =
      suite({"denoise", "--noise-model", "1/3/9,4", dir + "/grey.png", dir + "/g.png"});
  // Status 1, not the 2 of a usage error: the option is well formed, and only the image's channel
  // count shows that it does not fit.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("grey"), std::string::npos) << r.err;
  EXPECT_FALSE(testutil::file_exists(dir + "/g.png"));
}

TEST(DctsuiteNoiseCli, AddNoisePoissonGaussian) {
  const std::string dir = scratch("add");
  Image flat = shot_picture(1, SampleType::u8, 1e-9, 0, 128, 128);
  for (float &v : flat.colour) v = 100;
  write_image(dir + "/flat.png", flat);
  // Two runs with the same seed must write identical files.
  for (const char *name : {"a.png", "b.png"})
    ASSERT_EQ(suite({"add-noise", "--poisson-gaussian", "2,4", "--seed", "7", "--quiet",
                     dir + "/flat.png", dir + "/" + name})
                  .status,
              0);
  EXPECT_EQ(testutil::read_file(dir + "/a.png"), testutil::read_file(dir + "/b.png"));
  const Image noisy = read_image(dir + "/a.png");
  double s = 0, s2 = 0;
  for (float v : noisy.colour) {
    s += v;
    s2 += double{v} * v;
  }
  const double n = static_cast<double>(noisy.colour.size()), mean = s / n;
  // The deviation is about 14.3, so level 100 lies some 7 deviations from 0 and clipping does not
  // shift the figures. Over 128 * 128 samples the mean has a standard error near 0.11.
  EXPECT_NEAR(mean, 100, 0.5);
  // The variance at level 100 is 2 * 100 + 4, and rounding to whole numbers adds 1 / 12. The
  // estimate's own spread is about 2.3, so 12 leaves room for chance but would catch a missing or
  // doubled a.
  EXPECT_NEAR(s2 / n - mean * mean, 2 * 100 + 4 + 1.0 / 12, 12);
}

TEST(DctsuiteNoiseCli, UsageErrors) {
  const std::string dir = scratch("usage");
  // The input is a valid image, so a refusal can come only from the arguments.
  write_image(dir + "/in.png", shot_picture(1, SampleType::u8, 2, 4, 32, 32));
  const std::string in = dir + "/in.png", out = dir + "/out.png";
  // Besides malformed figures, these cover lists of two or of unequal length, a model with no
  // variance in some channel (0/2/2,0 leaves the first at 0 * x + 0), options that exclude each
  // other, and --plot taking the only path as its value, which leaves no input.
  const std::vector<std::vector<std::string>> cases = {
      {"denoise", "--noise", "poisson", in, out},
      {"denoise", "--noise-model", "2", in, out},
      {"denoise", "--noise-model", "2,x", in, out},
      {"denoise", "--noise-model", "-1,4", in, out},
      {"denoise", "--noise-model", "0,0", in, out},
      {"denoise", "--noise-model", "2/3,4", in, out},
      {"denoise", "--noise-model", "2/2/2,4/4/4/4", in, out},
      {"denoise", "--noise-model", "0/2/2,0", in, out},
      {"denoise", "--sigma", "3", "--noise-model", "2,4", in, out},
      {"denoise", "--sigma", "3", "--noise", "auto", in, out},
      {"add-noise", "--sigma", "3", "--poisson-gaussian", "2,4", in, out},
      {"add-noise", "--poisson-gaussian", "1,2,3", in, out},
      {"noise"},
      {"noise", "--plot", in},
      {"noise", "--frobnicate", in},
  };
  for (const auto &c : cases) {
    const RunResult r = suite(c);
    EXPECT_EQ(r.status, 2) << c[1] << " " << (c.size() > 2 ? c[2] : "") << ": " << r.err;
    // All cases share one output path and none may create it, so a file left by one case would
    // fail the later ones too.
    EXPECT_FALSE(testutil::file_exists(out));
  }
}

}  // namespace
