// Denoising under the noise model: white models keep the sigma path's bits,
// the stabilised path is the same for every thread count, stays on the
// scale and removes shot noise.
#include "noise_model/denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "noise_model_fixtures.h"
#include "tarnel/core.h"
#include "testutil.h"

namespace {

using dctsuite::Denoiser;
using dctsuite::ModelDenoiseOptions;
using dctsuite::NoiseModel;

// Gives all channels the same slope a but raises b by a tenth per channel, so that planes differ:
// b = 4 becomes 4, 4.4 and 4.8. With a = 0 such a model is still not one single sigma for a colour
// picture.
NoiseModel model(std::size_t channels, double a, double b, double white = 255) {
  NoiseModel m;
  m.channels = channels;
  m.white = white;
  for (std::size_t c = 0; c < channels; c++) {
    m.a[c] = a;
    m.b[c] = b * (1 + 0.1 * static_cast<double>(c));
  }
  return m;
}

// Planes are stored one after the other, each with its own seed (3 + c) and a darkest level 10
// higher than the last, so no two planes are copies. The noise has the same a and b in every
// plane, without the per-channel rise that model() puts on b.
std::vector<float> picture(std::size_t channels, double a, double b, double white = 255) {
  std::vector<float> im;
  for (std::size_t c = 0; c < channels; c++) {
    std::vector<float> p = nm_fixture::noisy(
        nm_fixture::smooth(64, 48, 0.02 * white + 10.0 * c, 0.98 * white), a, b, 3 + c);
    im.insert(im.end(), p.begin(), p.end());
  }
  nm_fixture::quantise(im, static_cast<float>(white));
  return im;
}

// Divides by the size of x and indexes y with it: x must not be empty, nor y shorter.
double mse(const std::vector<float> &x, const std::vector<float> &y) {
  double s = 0;
  for (std::size_t i = 0; i < x.size(); i++) s += (x[i] - y[i]) * (x[i] - y[i]);
  return s / static_cast<double>(x.size());
}

TEST(ModelDenoise, WhiteModelKeepsTheSigmaPathBits) {
  for (std::size_t channels : {1u, 3u}) {
    const std::vector<float> noisy = picture(channels, 0, 100);
    NoiseModel m = model(channels, 0, 100);
    // Undoes the rise of b in model() (100, 110, 120), since the direct calls below take one sigma
    // for all channels: sqrt(100) = 10.
    for (std::size_t c = 0; c < channels; c++) m.b[c] = 100;
    for (Denoiser method : {Denoiser::window, Denoiser::two_stage}) {
      ModelDenoiseOptions o;
      o.method = method;
      std::vector<float> out, direct;
      ASSERT_EQ(dctsuite::denoise_with_model(o, m, noisy, 64, 48, channels, out), "");
      if (method == Denoiser::window) {
        direct.resize(noisy.size());
        DCTdenoising_threads(noisy, direct, 64, 48, static_cast<int>(channels), 10.0f, 0, 1);
      } else {
        tarnel::Options t;
        t.sigma = 10.0f;
        std::vector<float> basic;
        ASSERT_EQ(tarnel::denoise(t, noisy, 64, 48, static_cast<unsigned>(channels), basic, direct),
                  "");
      }
      EXPECT_EQ(testutil::first_bit_difference(out, direct), -1) << channels << " channels";
    }
  }
}

TEST(ModelDenoise, StabilisedPathSameBitsForEveryThreadCount) {
  const std::vector<float> noisy = picture(3, 2, 4);
  for (Denoiser method : {Denoiser::window, Denoiser::two_stage}) {
    ModelDenoiseOptions o;
    o.method = method;
    std::vector<float> one, many;
    ASSERT_EQ(dctsuite::denoise_with_model(o, model(3, 2, 4), noisy, 64, 48, 3, one), "");
    // The first run keeps the default thread count; only this field changes between the two.
    o.threads = 5;
    ASSERT_EQ(dctsuite::denoise_with_model(o, model(3, 2, 4), noisy, 64, 48, 3, many), "");
    EXPECT_EQ(testutil::first_bit_difference(one, many), -1);
  }
}

TEST(ModelDenoise, RemovesShotNoiseOnAnyScale) {
  for (double white : {255.0, 65535.0}) {
    // Samples scaled by k have their variance scaled by k^2, and a multiplies a level that has
    // itself grown by k. So a takes one factor and b two: at white 65535, k = 257 and a = 1028.
    const double k = white / 255;
    const std::vector<float> clean = nm_fixture::smooth(64, 48, 0.02 * white, 0.98 * white);
    std::vector<float> noisy = nm_fixture::noisy(clean, 4 * k, 9 * k * k, 1);
    nm_fixture::quantise(noisy, static_cast<float>(white));
    std::vector<float> out;
    ModelDenoiseOptions o;
    ASSERT_EQ(
        dctsuite::denoise_with_model(o, model(1, 4 * k, 9 * k * k, white), noisy, 64, 48, 1, out),
        "");
    // A ratio of errors, so the same bound serves both scales.
    EXPECT_LT(mse(out, clean), 0.2 * mse(noisy, clean)) << "white " << white;
    for (float v : out) {
      ASSERT_GE(v, 0.0f);
      ASSERT_LE(v, static_cast<float>(white));
    }
  }
}

TEST(ModelDenoise, RefusesMismatchedModels) {
  const std::vector<float> noisy = picture(1, 2, 4);
  // One element, a size no result here could have, shows at the end whether a refused call wrote
  // to it.
  std::vector<float> out{1.0f};
  ModelDenoiseOptions o;
  EXPECT_NE(dctsuite::denoise_with_model(o, model(3, 2, 4), noisy, 64, 48, 1, out), "");
  NoiseModel silent = model(3, 2, 4);
  // Channel 1 now has variance 0 at every level while its neighbours keep theirs.
  silent.a[1] = silent.b[1] = 0;
  const std::vector<float> colour = picture(3, 2, 4);
  EXPECT_NE(dctsuite::denoise_with_model(o, silent, colour, 64, 48, 3, out), "");
  o.method = Denoiser::window;
  o.window = 12;
  EXPECT_NE(dctsuite::denoise_with_model(o, model(1, 2, 4), noisy, 64, 48, 1, out), "");
  // Samples on another scale than the model's: refused, not mapped to white.
  o.window = 16;
  std::vector<float> far = noisy;
  for (float &v : far) v *= 16;
  // The text is checked too, so a refusal for another reason, or the empty string of a success,
  // fails here.
  EXPECT_NE(
      dctsuite::denoise_with_model(o, model(1, 2, 4), far, 64, 48, 1, out).find("far outside"),
      std::string::npos);
  EXPECT_EQ(out.size(), 1u);  // untouched
}

}  // namespace
