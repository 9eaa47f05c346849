// Block matching and aggregation of the two-stage denoiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tarnel/aggregation.h"
#include "tarnel/block_matching.h"

namespace {

using namespace tarnel;

const unsigned W = 40, H = 30;

// Random texture with the block at (5, 4) copied exactly to (20, 15) and,
// slightly changed, to (9, 12).
std::vector<float> plane_with_copies() {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0.f, 255.f);
  std::vector<float> p(W * H);
  for (float &v : p) v = u(gen);
  for (unsigned r = 0; r < 8; r++)
    for (unsigned c = 0; c < 8; c++) {
      p[(15 + r) * W + 20 + c] = p[(4 + r) * W + 5 + c];
      p[(12 + r) * W + 9 + c] = p[(4 + r) * W + 5 + c] + ((r + c) % 2 ? 4.f : -4.f);
    }
  return p;
}

TEST(TarnelMatching, FindsCopiesClosestFirst) {
  const std::vector<float> p = plane_with_copies();
  std::vector<Match> g;
  match_blocks(p, W, H, 5, 4, 16, 1e9f, 4, g);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].pos, 4 * W + 5);  // the reference itself
  EXPECT_EQ(g[0].dist, 0.f);
  EXPECT_EQ(g[1].pos, 15 * W + 20);  // the exact copy
  EXPECT_EQ(g[1].dist, 0.f);
  EXPECT_EQ(g[2].pos, 12 * W + 9);
  EXPECT_FLOAT_EQ(g[2].dist, 16.f);
  EXPECT_LE(g[2].dist, g[3].dist);
  EXPECT_FLOAT_EQ(g[3].dist, block_distance(&p[4 * W + 5], &p[g[3].pos], W));

  // From the copy's side, the original is found just the same.
  match_blocks(p, W, H, 20, 15, 16, 1e9f, 2, g);
  EXPECT_EQ(g[1].pos, 4 * W + 5);
}

TEST(TarnelMatching, ThresholdRadiusAndPowerOfTwoSizes) {
  const std::vector<float> p = plane_with_copies();
  std::vector<Match> g;
  // Only the two copies lie within distance 16: three blocks, cut to two.
  match_blocks(p, W, H, 5, 4, 16, 16.f, 32, g);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].pos, 15 * W + 20);
  // The copies lie outside a window of radius 3: the reference alone.
  match_blocks(p, W, H, 5, 4, 3, 16.f, 32, g);
  ASSERT_EQ(g.size(), 1u);
  // Any limit: sorted, within radius, and a power of two in size.
  for (unsigned max_group : {1u, 2u, 3u, 16u, 20u, 1000u}) {
    match_blocks(p, W, H, 30, 20, 4, 1e9f, max_group, g);
    const unsigned n = (unsigned)g.size();
    EXPECT_EQ(n & (n - 1), 0u) << n;
    EXPECT_LE(n, max_group);
    EXPECT_GE(2 * n, std::min(max_group, 7u * 7u)) << "no larger power of two fits";
    for (unsigned j = 1; j < n; j++) {
      EXPECT_LE(g[j - 1].dist, g[j].dist);
      const int dx = (int)(g[j].pos % W) - 30, dy = (int)(g[j].pos / W) - 20;
      EXPECT_LE(std::abs(dx), 4);
      EXPECT_LE(std::abs(dy), 4);
      EXPECT_LE(g[j].pos % W, W - 8);
      EXPECT_LE(g[j].pos / W, H - 8);
    }
  }
  EXPECT_EQ(power_of_two_floor(0), 0u);
  EXPECT_EQ(power_of_two_floor(1), 1u);
  EXPECT_EQ(power_of_two_floor(31), 16u);
  EXPECT_EQ(power_of_two_floor(32), 32u);
  EXPECT_EQ(power_of_two_floor(0xffffffffu), 0x80000000u);
}

// Levels 0 .. top, from row `from` on with noise of up to `noise` added.
std::vector<float> tied_plane(unsigned w, unsigned h, unsigned seed, int top, float noise,
                              unsigned from) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> level(0, top);
  std::uniform_real_distribution<float> u(0.f, noise);
  std::vector<float> p(w * h);
  for (unsigned i = 0; i < w * h; i++) p[i] = (float)level(gen) + (i >= from * w ? u(gen) : 0.f);
  return p;
}

// Against every candidate sorted by (distance, position), on a plane of
// few levels where many distances tie (the top rows) and of levels with a
// little noise (the others), with groups that fill at once, late or never,
// references all over it and windows of up to 33 x 33 candidates (the
// buffer is cut many times): the same blocks in the same order.
TEST(TarnelMatching, SameGroupAsSortingEveryCandidate) {
  const unsigned w = 64, h = 48;
  std::vector<float> p = tied_plane(w, h, 8, 2, 0.5f, 20);
  for (unsigned r = 0; r < 8; r++)  // a flat patch: many distances of 0
    for (unsigned c = 0; c < 12; c++) p[(2 + r) * w + 25 + c] = 1.f;
  struct Case {
    unsigned radius;
    float tau;
    unsigned max_group;
  };
  const Case cases[] = {{16, 1e9f, 64}, {16, 1e9f, 4}, {16, 1e9f, 32},   {16, 0.6f, 16},
                        {5, 0.f, 8},    {16, -0.f, 8}, {16, 0.8f, 1024}, {3, 1e9f, 2},
                        {16, 0.7f, 32}, {16, -1.f, 16}};
  for (const Case &t : cases)
    for (unsigned y = 0; y + 8 <= h; y += 5)
      for (unsigned x = 0; x + 8 <= w; x += 7) {
        const unsigned ref = y * w + x;
        std::vector<Match> all;
        for (unsigned cy = y > t.radius ? y - t.radius : 0; cy <= std::min(y + t.radius, h - 8);
             cy++)
          for (unsigned cx = x > t.radius ? x - t.radius : 0; cx <= std::min(x + t.radius, w - 8);
               cx++) {
            const float d = block_distance(&p[ref], &p[cy * w + cx], w);
            if (cy * w + cx != ref && d <= t.tau) all.push_back({d, cy * w + cx});
          }
        std::sort(all.begin(), all.end(), [](const Match &a, const Match &b) {
          return a.dist < b.dist || (a.dist == b.dist && a.pos < b.pos);
        });
        std::vector<Match> want{{0.f, ref}};
        for (const Match &m : all)
          if (want.size() < t.max_group) want.push_back(m);
        want.resize(power_of_two_floor((unsigned)want.size()));

        std::vector<Match> g;
        match_blocks(p, w, h, x, y, t.radius, t.tau, t.max_group, g);
        ASSERT_EQ(g.size(), want.size()) << x << " " << y << " " << t.max_group;
        for (size_t j = 0; j < g.size(); j++) {
          ASSERT_EQ(g[j].pos, want[j].pos) << x << " " << y << " " << t.max_group << " " << j;
          ASSERT_EQ(g[j].dist, want[j].dist);
        }
      }
}

// A row matcher's groups are match_blocks' own, bit for bit: on a plane of
// few levels (many ties; a little noise in the lower rows, where the order
// of the sums shows in the last bits) whose every side clips the windows,
// with reference rows of several steps ending on the far side's last
// block, radii whose offsets fill groups of eight or leave some over (or
// all, below 4), and groups that fill, cut late or stay short of their
// size.
TEST(TarnelMatching, RowMatcherGivesMatchBlocksGroups) {
  const unsigned w = 61, h = 45;
  const std::vector<float> p = tied_plane(w, h, 9, 3, 0.3f, 15);
  struct Case {
    unsigned radius, step;
    float tau;
    unsigned max_group;
  };
  const Case cases[] = {{16, 4, 1e9f, 64}, {12, 4, 0.9f, 16}, {16, 3, 0.7f, 32}, {3, 1, 1e9f, 8},
                        {5, 8, 0.5f, 4},   {20, 7, 1e9f, 1},  {12, 4, -1.f, 16}};
  for (const Case &t : cases) {
    std::vector<unsigned> xs;
    for (unsigned x = 0; x + 8 <= w; x += t.step) xs.push_back(x);
    if (xs.back() != w - 8) xs.push_back(w - 8);
    RowMatcher matcher(p, w, h, t.radius, t.tau, t.max_group);
    std::vector<Match> got, want;
    for (unsigned y : {0u, 3u, 20u, h - 8})
      for (unsigned i = 0; i < xs.size(); i++) {
        matcher.match(xs.data(), (unsigned)xs.size(), y, i, got);
        match_blocks(p, w, h, xs[i], y, t.radius, t.tau, t.max_group, want);
        ASSERT_EQ(got.size(), want.size()) << t.radius << " " << xs[i] << " " << y;
        for (size_t j = 0; j < got.size(); j++) {
          ASSERT_EQ(got[j].pos, want[j].pos) << t.radius << " " << xs[i] << " " << y << " " << j;
          ASSERT_EQ(got[j].dist, want[j].dist);
        }
      }
  }
}

TEST(TarnelAggregation, WeightsSumAndEstimatesAverage) {
  std::vector<float> window;
  kaiser_window(2.f, window);
  ASSERT_EQ(window.size(), 64u);
  EXPECT_FLOAT_EQ(window[3 * 8 + 3], window[4 * 8 + 4]);
  EXPECT_FLOAT_EQ(window[0], window[63]);
  EXPECT_LT(window[0], window[27]);
  kaiser_window(0.f, window);
  for (float k : window) EXPECT_FLOAT_EQ(k, 1.f);
  kaiser_window(2.f, window);

  // Two overlapping constant blocks of 10 (weight 1) and 40 (weight 3).
  Accumulator acc;
  acc.reset(12, 0, 10);
  std::vector<float> b10(64, 10.f), b40(64, 40.f);
  acc.add(0, b10.data(), 1.f, window);
  acc.add(2 * 12 + 3, b40.data(), 3.f, window);
  const unsigned both = 5 * 12 + 6;  // row 5, column 6: in both blocks
  EXPECT_FLOAT_EQ(acc.den[both], window[5 * 8 + 6] + 3.f * window[3 * 8 + 3]);
  EXPECT_FLOAT_EQ(acc.den[1], window[1]);
  std::vector<float> out(120), fallback(120, -1.f);
  acc.finish(out.data(), 0, fallback);
  EXPECT_FLOAT_EQ(out[1], 10.f);
  EXPECT_FLOAT_EQ(out[9 * 12 + 10], 40.f);
  const float k1 = window[5 * 8 + 6], k2 = 3.f * window[3 * 8 + 3];
  EXPECT_NEAR(out[both], (10.f * k1 + 40.f * k2) / (k1 + k2), 1e-4);
  EXPECT_EQ(out[9 * 12 + 0], -1.f);  // covered by neither block

  // A band of rows 2 .. 9 takes positions of the whole plane and adds into
  // it only the rows asked for; finish crops a border.
  Accumulator band, total;
  band.reset(12, 2, 8);
  total.reset(12, 0, 10);
  band.add(2 * 12 + 3, b40.data(), 3.f, window);
  band.add_to(total, 0, 5);
  EXPECT_EQ(total.num[2 * 12 + 3], band.num[3]);
  EXPECT_EQ(total.den[4 * 12 + 4], band.den[2 * 12 + 4]);
  EXPECT_EQ(total.den[5 * 12 + 4], 0.f);
  band.add_to(total, 5, 10);
  EXPECT_EQ(total.den[9 * 12 + 10], band.den[7 * 12 + 10]);
  std::vector<float> inner(10 * 8);
  total.finish(inner.data(), 1, fallback);
  EXPECT_FLOAT_EQ(inner[(8 - 1) * 10 + (10 - 1)], 40.f);
  EXPECT_EQ(inner[0], -1.f);
}

}  // namespace
