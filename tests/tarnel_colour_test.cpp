// Colour spaces of the two-stage denoiser.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarnel/colour.h"

namespace {

using namespace tarnel;

TEST(TarnelColour, EverySpaceRoundTripsAndKeepsGreyInTheLuminance) {
  const unsigned npix = 4;
  // Pixels: grey 0, grey 200, saturated red, an arbitrary colour.
  const std::vector<float> rgb = {0, 200, 255, 31, 0, 200, 0, 177, 0, 200, 0, 94};
  for (unsigned space = 0; space <= 3; space++) {
    std::vector<float> conv, back;
    ASSERT_TRUE(colour_forward(rgb, conv, npix, space));
    ASSERT_TRUE(colour_inverse(conv, back, npix, space));
    ASSERT_EQ(back.size(), rgb.size());
    for (size_t i = 0; i < rgb.size(); i++) EXPECT_NEAR(back[i], rgb[i], 1e-3) << space;
    // A grey pixel has luminance equal to its value and no chroma.
    EXPECT_NEAR(conv[1], 200.f, 1e-3) << space;
    if (space != 3) {
      EXPECT_NEAR(conv[npix + 1], 0.f, 1e-3) << space;
      EXPECT_NEAR(conv[2 * npix + 1], 0.f, 1e-3) << space;
    }
    // In place, as the core converts.
    std::vector<float> in_place = rgb;
    colour_forward(in_place, in_place, npix, space);
    for (size_t i = 0; i < rgb.size(); i++) EXPECT_EQ(in_place[i], conv[i]);
    // In ranges on threads, more threads than pixels too: the same values.
    for (unsigned threads : {2u, 3u, 7u}) {
      std::vector<float> ranged, ranged_back = conv;
      colour_forward(rgb, ranged, npix, space, threads);
      colour_inverse(ranged_back, ranged_back, npix, space, threads);
      for (size_t i = 0; i < rgb.size(); i++) EXPECT_EQ(ranged[i], conv[i]) << threads;
      for (size_t i = 0; i < rgb.size(); i++) EXPECT_EQ(ranged_back[i], back[i]) << threads;
    }
  }
  std::vector<float> out;
  EXPECT_FALSE(colour_forward(rgb, out, npix, 4));
  EXPECT_FALSE(colour_inverse(rgb, out, npix, 4));
}

TEST(TarnelColour, NoiseGainIsTheRowNorm) {
  EXPECT_NEAR(colour_noise_gain(2, 0), 1.0 / std::sqrt(3.0), 1e-6);
  EXPECT_NEAR(colour_noise_gain(2, 1), 1.0 / std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(colour_noise_gain(2, 2), std::sqrt(6.0) / 4.0, 1e-6);
  EXPECT_NEAR(colour_noise_gain(0, 0), std::sqrt(0.299 * 0.299 + 0.587 * 0.587 + 0.114 * 0.114),
              1e-6);
  EXPECT_EQ(colour_noise_gain(3, 1), 1.f);
}

}  // namespace
