// The clipped mean and its inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tarnel/clipping.h"

namespace {

using tarnel::ClipEnds;

TEST(TarnelClipping, EndsAreClippedWhenSamplesLieOnThemAndNoneBeyond) {
  struct Case {
    std::vector<float> samples;
    bool lo, hi;
  };
  const Case cases[] = {
      {{0.f, 10.f, 255.f}, true, true},   {{0.f, -0.5f, 255.f}, false, true},
      {{0.f, 255.f, 256.f}, true, false}, {{1.f, 254.f}, false, false},
      {{0.f, 0.f}, true, false},
  };
  for (const Case &c : cases) {
    const ClipEnds e = tarnel::clipped_ends(c.samples.data(), c.samples.size());
    EXPECT_EQ(e.lo, c.lo) << c.samples[0] << " " << c.samples[1];
    EXPECT_EQ(e.hi, c.hi) << c.samples[0] << " " << c.samples[1];
  }
  // In ranges: a sample on an end or beyond it first or last in the
  // image, in any range, still decides.
  for (const Case &c : cases)
    for (size_t at : {size_t(0), size_t(500), size_t(998)}) {
      std::vector<float> many(1000, 100.f);
      for (size_t i = 0; i < c.samples.size(); i++) many[(at + i * 499) % 1000] = c.samples[i];
      for (unsigned threads : {2u, 3u, 7u, 2000u}) {
        const ClipEnds e = tarnel::clipped_ends(many.data(), many.size(), threads);
        EXPECT_EQ(e.lo, c.lo) << at << " " << threads;
        EXPECT_EQ(e.hi, c.hi) << at << " " << threads;
      }
    }
}

// E[max(0, n)] = sigma / sqrt(2 pi) at x = 0; far from the ends m(x) = x;
// an end left open adds nothing.
TEST(TarnelClipping, ClippedMeanKnownValues) {
  const double s = 20.0, phi0 = 1.0 / std::sqrt(2.0 * M_PI);
  EXPECT_NEAR(tarnel::clipped_mean(0.0, s, {true, true}), s * phi0, 1e-9);
  EXPECT_NEAR(tarnel::clipped_mean(255.0, s, {true, true}), 255.0 - s * phi0, 1e-9);
  EXPECT_NEAR(tarnel::clipped_mean(0.0, s, {false, true}), 0.0, 1e-9);
  EXPECT_NEAR(tarnel::clipped_mean(128.0, 5.0, {true, true}), 128.0, 1e-9);
  // A Monte-Carlo check of the formula at one level near both ends.
  const double x = 30.0, sigma = 120.0;
  double sum = 0.0;
  const int n = 200000;
  unsigned long long state = 12345;
  for (int i = 0; i < n; i += 2) {
    auto uniform = [&state]() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return ((double)(state >> 11) + 0.5) / 9007199254740992.0;
    };
    const double r = std::sqrt(-2.0 * std::log(uniform())), t = 2.0 * M_PI * uniform();
    for (double z : {r * std::cos(t), r * std::sin(t)})
      sum += std::min(255.0, std::max(0.0, x + sigma * z));
  }
  EXPECT_NEAR(tarnel::clipped_mean(x, sigma, {true, true}), sum / n, 0.5);
}

// The inverse undoes m over the whole scale, for small and large noise and
// either end, and sends what lies past m's range to a clipped end.
TEST(TarnelClipping, InverseUndoesTheClippedMean) {
  const ClipEnds ends[] = {{true, true}, {true, false}, {false, true}};
  for (float sigma : {2.f, 25.f, 75.f})
    for (const ClipEnds &e : ends) {
      const tarnel::ClipInverse inverse(sigma, e);
      for (double x = 0.0; x <= 255.0; x += 0.37) {
        const float v = (float)tarnel::clipped_mean(x, sigma, e);
        EXPECT_NEAR(inverse(v), x, 2e-3) << sigma << " " << e.lo << e.hi << " " << x;
      }
      if (e.lo) {
        EXPECT_EQ(inverse(0.f), 0.f);
      }
      if (e.hi) {
        EXPECT_EQ(inverse(255.f), 255.f);
      }
    }
  std::vector<float> v{3.f, 200.f};
  tarnel::undo_clipping(0.f, {true, true}, v.data(), v.size());
  EXPECT_EQ(v[0], 3.f);
  tarnel::undo_clipping(10.f, {false, false}, v.data(), v.size());
  EXPECT_EQ(v[0], 3.f);
}

// The bucketed search gives the whole table's search bit for bit, at the
// table's own points, next to them and everywhere between.
TEST(TarnelClipping, InverseMatchesThePlainSearch) {
  const ClipEnds ends[] = {{true, true}, {true, false}, {false, true}};
  for (float sigma : {0.5f, 2.f, 25.f, 75.f})
    for (const ClipEnds &e : ends) {
      const tarnel::ClipInverse inverse(sigma, e);
      std::vector<float> vs;
      for (double v = -40.0; v <= 300.0; v += 1.0 / 1024) vs.push_back((float)v);
      for (int k = 0; k <= 255 * 16; k++) {
        const float m = (float)tarnel::clipped_mean(k / 16.0, sigma, e);
        vs.insert(vs.end(), {std::nextafter(m, -1e9f), m, std::nextafter(m, 1e9f)});
      }
      for (float v : vs) {
        const float fast = inverse(v), plain = inverse.plain(v);
        ASSERT_EQ(std::memcmp(&fast, &plain, sizeof fast), 0)
            << sigma << " " << e.lo << e.hi << " " << v;
      }
    }
}

}  // namespace
