// The dctsuite command's engine in memory: its strict arguments, the
// progress line, the band engine against the whole-image calls (bit for
// bit), the scale and channel rules shared with Python, and the metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dctsuite/args.h"
#include "dctsuite/image_compare.h"
#include "dctsuite/image_denoise.h"
#include "dctsuite/model_denoise.h"
#include "dctsuite/progress.h"
#include "dctsuite/streamed_denoise.h"
#include "noise/gaussian_noise.h"
#include "noise/mt19937ar.h"
#include "noise_model/denoise.h"
#include "testutil.h"

using namespace dctsuite;

namespace {

// A picture with edges, texture and flat parts, plus noise of sigma on the
// 0..top scale; the last plane (when extra) is an alpha ramp.
std::vector<float> noisy_image(std::uint32_t w, std::uint32_t h, unsigned colour, unsigned extra,
                               double top, float sigma) {
  const std::size_t plane = std::size_t{w} * h;
  std::vector<float> v(plane * (colour + extra));
  for (unsigned c = 0; c < colour; ++c)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const double s = (x / 37 + y / 23) % 2 ? 0.7 : 0.3;
        const double t = 0.3 * std::sin(x * 0.21 + c) * std::cos(y * 0.13);
        v[c * plane + std::size_t{y} * w + x] = static_cast<float>(top * (s + t));
      }
  mt_state st;
  mt_init_genrand_r(&st, 7);
  add_gaussian_noise(st, v.data(), v.data(), plane * colour, sigma);
  if (top > 1)
    for (std::size_t i = 0; i < plane * colour; ++i)
      v[i] = std::min(static_cast<float>(top), std::max(0.f, std::round(v[i])));
  for (std::size_t i = 0; i < plane * extra; ++i)
    v[plane * colour + i] = static_cast<float>(top * (i % w) / w);
  return v;
}

// An image in memory as rows, handed out in the calls' own sizes.
class MemorySource : public RowSource {
 public:
  MemorySource(const std::vector<float> &planes, const StreamShape &s) : planes_(planes), s_(s) {}
  void read(std::uint32_t rows, float *out) override {
    ASSERT_LE(row_ + rows, s_.height);
    const std::size_t w = s_.width, plane = w * s_.height;
    for (unsigned p = 0; p < s_.colour + s_.extra; ++p)
      for (std::uint32_t r = 0; r < rows; ++r)
        for (std::size_t x = 0; x < w; ++x)
          out[(p * std::size_t{rows} + r) * w + x] = planes_[p * plane + (row_ + r) * w + x];
    row_ += rows;
    most_ = std::max(most_, rows);
  }
  void rewind() override {
    row_ = 0;
    ++passes_;
  }
  std::uint32_t most_ = 0;  // the largest read
  unsigned passes_ = 1;

 private:
  const std::vector<float> &planes_;
  StreamShape s_;
  std::uint32_t row_ = 0;
};

class MemorySink : public RowSink {
 public:
  explicit MemorySink(const StreamShape &s)
      : planes(std::size_t{s.width} * s.height * (s.colour + s.extra)), s_(s) {}
  void write(std::uint32_t rows, const float *in) override {
    ASSERT_LE(row_ + rows, s_.height);
    const std::size_t w = s_.width, plane = w * s_.height;
    for (unsigned p = 0; p < s_.colour + s_.extra; ++p)
      for (std::uint32_t r = 0; r < rows; ++r)
        for (std::size_t x = 0; x < w; ++x)
          planes[p * plane + (row_ + r) * w + x] = in[(p * std::size_t{rows} + r) * w + x];
    row_ += rows;
  }
  std::vector<float> planes;
  std::uint32_t rows() const { return row_; }

 private:
  StreamShape s_;
  std::uint32_t row_ = 0;
};

// The whole-image call's result: colour denoised, the extra planes as they were.
std::vector<float> whole(const DenoiseSettings &s, double sigma, double top,
                         const std::vector<float> &planes, const StreamShape &sh) {
  const std::size_t n = std::size_t{sh.width} * sh.height * sh.colour;
  const std::vector<float> colour(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<float> out;
  denoise_planes(s, sigma, top, colour, sh.width, sh.height, sh.colour, out);
  out.insert(out.end(), planes.begin() + static_cast<std::ptrdiff_t>(n), planes.end());
  return out;
}

struct BandCase {
  const char *name;
  Method method;
  int window;
  std::uint32_t w, h;
  unsigned colour, extra;
  double top;
  float sigma;
  std::uint32_t band_rows;
};

void PrintTo(const BandCase &c, std::ostream *os) { *os << c.name; }

class StreamedBits : public ::testing::TestWithParam<BandCase> {};

TEST_P(StreamedBits, EqualsTheWholeImageCallForEveryThreadCount) {
  const BandCase &c = GetParam();
  // Minutes each under a sanitizer or an emulator; the smaller cases keep
  // the same paths there.
  if (testutil::kSlowBuild && c.w * c.h > 256 * 256) GTEST_SKIP() << "natively only";
  const StreamShape sh{c.w, c.h, c.colour, c.extra};
  const std::vector<float> img = noisy_image(c.w, c.h, c.colour, c.extra, c.top, c.sigma);
  DenoiseSettings s;
  s.method = c.method;
  s.window = c.window;
  s.noise.sigma = c.sigma;
  s.threads = 4;
  const std::vector<float> expect = whole(s, c.sigma, c.top, img, sh);
  for (unsigned threads : testutil::thread_counts({1, 3, 8}, {3})) {
    SCOPED_TRACE(threads);
    s.threads = threads;
    StreamOptions o;
    o.settings = s;
    o.top = c.top;
    o.band_rows = c.band_rows;
    // One thread makes the chosen second stage again, the others read it
    // back from the mix's pass.
    o.keep_stages = threads > 1;
    MemorySource src(img, sh);
    MemorySink sink(sh);
    // The share done rises to 1 over every pass.
    double last = 0;
    bool rising = true;
    o.progress = [&](double f) {
      rising = rising && f >= last && f <= 1.0;
      last = f;
    };
    streamed_denoise(o, sh, src, sink);
    EXPECT_EQ(sink.rows(), c.h);
    EXPECT_TRUE(rising);
    EXPECT_EQ(last, 1.0);
    // Bands, not the whole image, went through memory.
    EXPECT_LT(src.most_, c.h);
    EXPECT_EQ(testutil::first_bit_difference(sink.planes, expect), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedBits,
    ::testing::Values(
        // Band sizes that leave a short last band and margins cut at both borders.
        BandCase{"dct16_grey", Method::dct, 16, 67, 203, 1, 0, 255, 20, 21},
        BandCase{"dct8_colour_alpha", Method::dct, 8, 40, 150, 3, 1, 255, 15, 9},
        BandCase{"dct16_u16_colour", Method::dct, 16, 33, 120, 3, 0, 65535, 3000, 40},
        // Bands of the reference grid's rows, the mix judged on the sums of
        // every band (at sigma 8 and 2000 / 257 with a second stage-1
        // threshold, which the latter takes), clipped ends at 0 and 255
        // (unclipping).
        BandCase{"twostage_grey", Method::twostage, 16, 512, 512, 1, 0, 255, 25, 64},
        BandCase{"twostage_grey_low_noise", Method::twostage, 16, 200, 230, 1, 0, 255, 8, 64},
        BandCase{"twostage_u16_colour_alpha", Method::twostage, 16, 512, 520, 3, 1, 65535, 2000,
                 160},
        // Too narrow for the window estimate: no mix, no pass for its sums.
        BandCase{"twostage_narrow", Method::twostage, 16, 12, 300, 1, 0, 255, 10, 64}),
    [](const ::testing::TestParamInfo<BandCase> &i) { return std::string(i.param.name); });

// Under a noise model the rows are stabilised, denoised in bands and mapped
// back as they pass: the bits of the whole-image model call, alpha as it was.
TEST(StreamedModel, EqualsTheWholeImageModelCall) {
  struct Case {
    Method method;
    unsigned colour, extra;
    double top;
    std::uint32_t band_rows;
  };
  for (const Case &c : {Case{Method::twostage, 1, 0, 255, 64}, Case{Method::dct, 3, 1, 65535, 21},
                        Case{Method::twostage, 3, 1, 65535, 64}}) {
    SCOPED_TRACE(c.top);
    // Taller than the survey's reads of 256 rows, so that bands show.
    const std::uint32_t w = 150, h = 300;
    const StreamShape sh{w, h, c.colour, c.extra};
    const double k = c.top / 255;
    std::vector<float> img = noisy_image(w, h, c.colour, c.extra, c.top, 10 * k);
    // The top of the scale only in the last row: the plan needs every row's range.
    const std::size_t n = std::size_t{w} * h * c.colour;
    for (std::size_t i = 0; i < n; i++) img[i] = std::round(0.9f * img[i]);
    img[std::size_t{w} * (h - 1) + 7] = static_cast<float>(c.top);
    ModelChoice choice;
    choice.kind = NoiseKind::poisson_gaussian;
    choice.given = true;
    choice.given_channels = c.colour;
    for (unsigned ch = 0; ch < c.colour; ch++) {
      choice.model.a[ch] = (1 + ch) * k;
      choice.model.b[ch] = 9 * k * k;
    }
    NoiseModel m = choice.model;
    m.channels = c.colour;
    m.white = c.top;
    ModelDenoiseOptions mo;
    mo.method = c.method == Method::dct ? Denoiser::window : Denoiser::two_stage;
    mo.threads = 3;
    const std::vector<float> colour(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<float> expect;
    ASSERT_EQ(denoise_with_model(mo, m, colour, w, h, c.colour, expect), "");
    expect.insert(expect.end(), img.begin() + static_cast<std::ptrdiff_t>(n), img.end());
    StreamOptions o;
    o.settings.method = c.method;
    o.settings.threads = 3;
    o.top = c.top;
    o.band_rows = c.band_rows;
    MemorySource src(img, sh);
    MemorySink sink(sh);
    model_denoise(o, choice, sh, src, sink);
    EXPECT_LT(src.most_, h);
    EXPECT_EQ(testutil::first_bit_difference(sink.planes, expect), -1);
  }
}

TEST(StreamedDenoise, EstimatesSigmaAsTheWholeImageCallDoes) {
  const StreamShape sh{90, 100, 1, 1};
  const std::vector<float> img = noisy_image(90, 100, 1, 1, 255, 12);
  std::vector<float> whole_planes = img;
  DenoiseSettings s;
  s.method = Method::dct;
  const DenoiseReport w = denoise_image(s, 255, whole_planes, 90, 100, channel_layout(2));
  EXPECT_TRUE(w.estimated);
  EXPECT_NEAR(w.sigma, 12, 1.5);
  StreamOptions o;
  o.settings = s;
  o.band_rows = 30;
  MemorySource src(img, sh);
  MemorySink sink(sh);
  const DenoiseReport r = streamed_denoise(o, sh, src, sink);
  EXPECT_EQ(r.sigma, w.sigma);
  EXPECT_EQ(src.passes_, 2u);  // the estimate's pass, then the bands
  EXPECT_EQ(testutil::first_bit_difference(sink.planes, whole_planes), -1);
}

TEST(EstimateBands, WholeSmallImagesAndSpreadBandsOfLargeOnes) {
  const std::vector<RowBand> small = estimate_bands(1000, 1000, 3);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].rows, 1000u);
  const std::vector<RowBand> big = estimate_bands(6000, 40000, 1);
  ASSERT_GT(big.size(), 4u);
  EXPECT_LE(std::size_t{sample_rows(big)} * 6000, std::size_t{9} << 20);
  for (std::size_t k = 1; k < big.size(); ++k) EXPECT_GE(big[k].y, big[k - 1].y + big[k - 1].rows);
  EXPECT_LT(big.front().y, 40000u / 8);
  EXPECT_GT(big.back().y + big.back().rows, 40000u * 7 / 8);
}

TEST(ImageScale, TwoStageRunsOnTheByteScaleWithBothEndsExact) {
  for (double top : {65535.0, 1.0}) {
    const WorkScale s(Method::twostage, top);
    float ends[2] = {0.f, static_cast<float>(top)};
    s.to_work(ends, 2);
    EXPECT_EQ(ends[0], 0.f);
    EXPECT_EQ(ends[1], 255.f);
  }
  float v = 1234.5f;
  WorkScale(Method::dct, 65535).to_work(&v, 1);
  EXPECT_EQ(v, 1234.5f);
}

TEST(ImageScale, SigmaBeyondTheScaleIsRefusedWithAHint) {
  EXPECT_EQ(check_sigma(25, 255), "");
  EXPECT_EQ(check_sigma(0.1, 1), "");
  const std::string m = check_sigma(25, 1);
  EXPECT_NE(m.find("0..1"), std::string::npos) << m;
  EXPECT_NE(m.find("0.098"), std::string::npos) << m;
  EXPECT_NE(check_sigma(-1, 255), "");
  EXPECT_NE(check_sigma(NAN, 255), "");
}

TEST(ImageScale, ChannelLayouts) {
  const struct {
    unsigned channels, colour;
    bool alpha;
  } cases[] = {{1, 1, false}, {2, 1, true}, {3, 3, false}, {4, 3, true}};
  for (const auto &c : cases) {
    const ChannelLayout l = channel_layout(c.channels);
    EXPECT_EQ(l.colour, c.colour);
    EXPECT_EQ(l.alpha, c.alpha);
  }
  EXPECT_THROW(channel_layout(0), std::invalid_argument);
  EXPECT_THROW(channel_layout(5), std::invalid_argument);
}

TEST(ImageDenoise, AlphaPassesThroughAndSixteenBitMatchesTheByteScale) {
  // A 16-bit image (x 257) through the two-stage core gives the 8-bit
  // result x 257, up to the rounding of the scaling.
  const std::vector<float> img8 = noisy_image(64, 64, 1, 1, 255, 10);
  std::vector<float> img16 = img8;
  for (float &v : img16) v *= 257.f;
  DenoiseSettings s;
  s.noise.sigma = 10;
  s.threads = 2;
  std::vector<float> a = img8, b = img16;
  denoise_image(s, 255, a, 64, 64, channel_layout(2));
  s.noise.sigma = 2570;
  denoise_image(s, 65535, b, 64, 64, channel_layout(2));
  // Block matching may choose otherwise on inputs a rounding apart.
  double sum = 0;
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    ASSERT_NEAR(b[i] / 257.f, a[i], 0.5) << i;
    sum += std::fabs(b[i] / 257.f - a[i]);
  }
  EXPECT_LT(sum / (64 * 64), 0.01);
  for (std::size_t i = 64 * 64; i < a.size(); ++i) {
    ASSERT_EQ(a[i], img8[i]);
    ASSERT_EQ(b[i], img16[i]);
  }
}

TEST(Args, StrictParsing) {
  const std::vector<OptionSpec> specs = {{"sigma", true}, {"quiet", false}, {"help", false}};
  const Args a = parse_args({"--sigma=3", "in", "--quiet", "-", "--", "--out"}, specs);
  EXPECT_EQ(a.value("sigma"), "3");
  EXPECT_TRUE(a.flag("quiet"));
  EXPECT_EQ(a.positional, (std::vector<std::string>{"in", "-", "--out"}));
  EXPECT_TRUE(parse_args({"-h"}, specs).flag("help"));
  const struct {
    std::vector<std::string> argv;
    const char *message;
  } bad[] = {{{"--sigma"}, "option --sigma needs a value"},
             {{"--bogus"}, "unknown option '--bogus'"},
             {{"-x"}, "unknown option '-x'"},
             {{"--quiet=1"}, "option --quiet takes no value"}};
  for (const auto &b : bad) {
    try {
      parse_args(b.argv, specs);
      ADD_FAILURE() << b.message;
    } catch (const UsageError &e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(Args, NumbersParseWholeAndInRange) {
  EXPECT_EQ(parse_number("2.5", "--sigma", 0, 10), 2.5);
  EXPECT_EQ(parse_integer("16", "--window", 8, 16), 16);
  for (const char *t : {"", "abc", "3x", " 3", "nan", "inf", "1e999"})
    EXPECT_THROW(parse_number(t, "--sigma", 0, 1e30), UsageError) << t;
  for (const char *t : {"", "2.5", "1e3", "99999999999999999999"})
    EXPECT_THROW(parse_integer(t, "--threads", 1, 1024), UsageError) << t;
  try {
    parse_number("-3", "--sigma", 0, 100);
    ADD_FAILURE();
  } catch (const UsageError &e) {
    EXPECT_EQ(std::string(e.what()), "--sigma must be from 0 to 100, not -3");
  }
}

TEST(Progress, Formatting) {
  EXPECT_EQ(format_duration(0), "0:00");
  EXPECT_EQ(format_duration(75.4), "1:15");
  EXPECT_EQ(format_duration(3725), "1:02:05");
  const std::string half = format_progress(0.5, 10, 60);
  EXPECT_EQ(half.size(), 60u);
  EXPECT_EQ(half.substr(half.find(']') + 1), "  50%  0:10 elapsed  0:10 left");
  EXPECT_EQ(half.find('#'), 1u);
  EXPECT_EQ(std::count(half.begin(), half.end(), '#'), 14);
  EXPECT_NE(format_progress(0, 3).find("--:-- left"), std::string::npos);
  const std::string full = format_progress(1.0, 4);
  EXPECT_NE(full.find("100%"), std::string::npos);
  EXPECT_EQ(full.find(' '), full.find(']') + 1);  // a full bar
  // Too narrow for a bar: the figures alone.
  EXPECT_EQ(format_progress(0.25, 1, 10), "25%  0:01 elapsed  0:03 left");
}

TEST(Progress, SilentWhenDisabledOrShort) {
  char buf[256] = {};
  std::FILE *f = fmemopen(buf, sizeof buf, "w");
  {
    Progress off(false, f), quick(true, f);
    off.update(0.5);
    quick.update(0.5);  // before its first second
  }
  std::fflush(f);
  EXPECT_EQ(std::string(buf), "");
  std::fclose(f);
}

TEST(Compare, PsnrAndSsim) {
  const std::vector<float> ref = noisy_image(40, 30, 3, 0, 255, 0);
  Comparison same = compare_planes(ref.data(), ref.data(), 40, 30, 3, 255, 2);
  EXPECT_TRUE(std::isinf(same.all.psnr));
  EXPECT_NEAR(same.all.ssim, 1.0, 1e-12);
  // An offset of 5 on channel 1 only: MSE 25 there, 25 / 3 over all.
  std::vector<float> img = ref;
  for (std::size_t i = 1200; i < 2400; ++i) img[i] += 5;
  const Comparison c = compare_planes(ref.data(), img.data(), 40, 30, 3, 255, 3);
  EXPECT_TRUE(std::isinf(c.channels[0].psnr));
  EXPECT_NEAR(c.channels[1].psnr, 10 * std::log10(255.0 * 255 / 25), 1e-5);
  EXPECT_NEAR(c.all.mse, 25.0 / 3, 1e-5);
  EXPECT_LT(c.channels[1].ssim, 1.0);
  EXPECT_GT(c.channels[1].ssim, 0.9);
  // Noise lowers SSIM far more than an offset; thread counts agree.
  const std::vector<float> noisy = noisy_image(40, 30, 3, 0, 255, 30);
  const Comparison n1 = compare_planes(ref.data(), noisy.data(), 40, 30, 3, 255, 1);
  const Comparison n4 = compare_planes(ref.data(), noisy.data(), 40, 30, 3, 255, 4);
  EXPECT_LT(n1.all.ssim, 0.6);
  EXPECT_EQ(n1.all.ssim, n4.all.ssim);
  EXPECT_EQ(comparison_json(same, {"R", "G", "B"}).substr(0, 28),
            "{\"psnr\": null, \"ssim\": 1, \"m");
}

}  // namespace
