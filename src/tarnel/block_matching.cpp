#include "tarnel/block_matching.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarnel/block_transform.h"
#include "tarnel/kernels.h"

namespace tarnel {

unsigned power_of_two_floor(unsigned n) {
  unsigned p = 1;
  if (n == 0) return 0;
  while (p <= n / 2) p *= 2;
  return p;
}

// The kernels run the squares of a row's eight columns side by side, the
// order of a distance's terms mattering to nothing but its last bits.
float block_distance(const float *a, const float *b, unsigned stride) {
  return kernels().distance(a, b, stride, INFINITY);
}

// Given up after half the rows when the partial sums already exceed
// `bound`. Every column's sum only grows by adding squares (rounding is
// monotonic), so a partial mean above the bound proves the full one above
// it too; otherwise the full sums are the very same operations.
float block_distance_bounded(const float *a, const float *b, unsigned stride, float bound) {
  return kernels().distance(a, b, stride, bound);
}

namespace {

// block(cx, cy) gives the samples or coefficients of a block, row stride
// `stride`; positions in the group are plane positions cy * w + cx.
template <class Block>
void match_generic(Block block, unsigned stride, unsigned w, unsigned h, unsigned x, unsigned y,
                   unsigned radius, float tau, unsigned max_group, std::vector<Match> &group) {
  group.clear();
  const unsigned ref = y * w + x;
  const unsigned x0 = x > radius ? x - radius : 0, y0 = y > radius ? y - radius : 0;
  const unsigned x1 = std::min<unsigned>(x + radius, w - kBlock);
  const unsigned y1 = std::min<unsigned>(y + radius, h - kBlock);
  const float *r = block(x, y);
  const auto distance = kernels().distance;
  const auto closer = [](const Match &a, const Match &b) {
    return a.dist < b.dist || (a.dist == b.dist && a.pos < b.pos);
  };
  // The reference stays in front; behind it the closest candidates so far,
  // in order. Most candidates lose to the last of them at once, which is
  // cheaper than collecting every candidate and selecting afterwards.
  group.push_back({0.f, ref});
  for (unsigned cy = y0; cy <= y1; cy++)
    for (unsigned cx = x0; cx <= x1; cx++) {
      // A candidate above the bound is dropped below whatever its exact
      // distance, so the bounded distance decides as the full one would.
      const float bound = group.size() == max_group ? std::min(tau, group.back().dist) : tau;
      const Match m{distance(r, block(cx, cy), stride, bound), cy * w + cx};
      if (m.dist > tau || m.pos == ref) continue;
      if (group.size() == max_group) {
        if (max_group == 1 || !closer(m, group.back())) continue;
        group.pop_back();
      }
      group.insert(std::upper_bound(group.begin() + 1, group.end(), m, closer), m);
    }
  group.resize(power_of_two_floor((unsigned)group.size()));
}

}  // namespace

void match_blocks(const std::vector<float> &plane, unsigned w, unsigned h, unsigned x, unsigned y,
                  unsigned radius, float tau, unsigned max_group, std::vector<Match> &group) {
  const float *p = plane.data();
  match_generic([p, w](unsigned cx, unsigned cy) { return p + (size_t)cy * w + cx; }, w, w, h, x, y,
                radius, tau, max_group, group);
}

PrefilteredBlocks::PrefilteredBlocks(const std::vector<float> &plane, unsigned w, unsigned rows,
                                     float thr)
    : plane_(plane),
      w_(w),
      rows_(rows),
      thr_(thr),
      band_((size_t)rows * (w - kBlock + 1) * kBlockSize),
      row_of_slot_(rows, -1) {}

const float *PrefilteredBlocks::at(unsigned x, unsigned y) {
  const unsigned slot = y % rows_, per_row = w_ - kBlock + 1;
  float *row = band_.data() + (size_t)slot * per_row * kBlockSize;
  if (row_of_slot_[slot] != (long)y) {
    for (unsigned cx = 0; cx < per_row; cx++) {
      float *c = row + (size_t)cx * kBlockSize;
      dct8x8_forward(plane_.data() + (size_t)y * w_ + cx, w_, c);
      // The DC coefficient carries the block's mean, which noise hardly
      // hides; it is kept whatever its size.
      for (unsigned q = 1; q < kBlockSize; q++)
        if (std::fabs(c[q]) < thr_) c[q] = 0.f;
    }
    row_of_slot_[slot] = y;
  }
  return row + (size_t)x * kBlockSize;
}

void match_blocks(PrefilteredBlocks &blocks, unsigned w, unsigned h, unsigned x, unsigned y,
                  unsigned radius, float tau, unsigned max_group, std::vector<Match> &group) {
  match_generic([&blocks](unsigned cx, unsigned cy) { return blocks.at(cx, cy); }, kBlock, w, h, x,
                y, radius, tau, max_group, group);
}

}  // namespace tarnel
