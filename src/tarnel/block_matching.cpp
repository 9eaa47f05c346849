#include "tarnel/block_matching.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Rearranges keys[0, n) (all different) as std::nth_element does for
// position m: the key of rank m there, the smaller ones before it in some
// order. Quickselect with a partition free of branches: which side a
// candidate falls on is a matter of noise, and std::nth_element's branches
// on it were mispredicted half the time.
void select_nth(std::uint64_t *keys, std::size_t n, std::size_t m) {
  std::size_t lo = 0, hi = n;
  // keys[0, lo) < keys[lo, hi) < keys[hi, n), and lo <= m < hi.
  while (hi - lo > 2) {
    // The median of three, moved to hi - 1: the pivot.
    std::uint64_t &a = keys[lo], &b = keys[lo + (hi - lo) / 2], &c = keys[hi - 1];
    const auto order = [](std::uint64_t &u, std::uint64_t &v) {
      const std::uint64_t low = std::min(u, v);
      v = std::max(u, v);
      u = low;
    };
    order(a, b);
    order(b, c);
    order(a, b);
    std::swap(b, c);
    const std::uint64_t p = keys[hi - 1];
    std::size_t j = lo;
    for (std::size_t i = lo; i + 1 < hi; i++) {
      // Swapped whether or not it is below p: otherwise both are above.
      const std::uint64_t t = keys[i];
      keys[i] = keys[j];
      keys[j] = t;
      j += t < p;
    }
    std::swap(keys[j], keys[hi - 1]);
    if (j == m) return;
    if (j > m)
      hi = j;
    else
      lo = j + 1;
  }
  if (hi - lo == 2 && keys[lo] > keys[lo + 1]) std::swap(keys[lo], keys[lo + 1]);
}

// distances.row(cy, x0, x1) starts candidate row cy (columns x0 .. x1);
// distances(cx, cy, bound) then gives candidate (cx, cy)'s distance, or some
// value above bound when it is above bound. Positions in the group are plane
// positions cy * w + cx.
template <class Distances>
void match_generic(Distances &distances, unsigned w, unsigned h, unsigned x, unsigned y,
                   unsigned radius, float tau, unsigned max_group, std::vector<Match> &group) {
  group.clear();
  const unsigned ref = y * w + x;
  group.push_back({0.f, ref});
  // Distances are sums of squares from +0, never below +0: a negative (or
  // NaN) limit admits nothing, and -0 admits what +0 does.
  if (max_group <= 1 || !(tau >= 0.f)) return;
  tau += 0.f;
  const unsigned x0 = x > radius ? x - radius : 0, y0 = y > radius ? y - radius : 0;
  const unsigned x1 = std::min<unsigned>(x + radius, w - kBlock);
  const unsigned y1 = std::min<unsigned>(y + radius, h - kBlock);
  // A candidate as one key, its distance's bits above its position: for
  // distances >= +0 the keys order as (distance, position) do, the order
  // of the group (the reference, then the closest, ties by position). The
  // buffer collects every candidate up to the limit without a branch; when
  // it fills, it is cut to the `keep` smallest keys and the limit drops
  // below the last of them, so that most candidates are refused at once.
  // (Keeping the group sorted as candidates come moved most of it at every
  // insertion: a fifth of the whole run's time.)
  const auto bits = [](float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return (std::uint64_t)u;
  };
  const unsigned keep = max_group - 1, row_len = x1 - x0 + 1;
  const std::size_t room = std::max<std::size_t>(3 * (std::size_t)keep, 64);
  std::vector<std::uint64_t> keys(room + row_len);
  std::uint64_t limit = bits(tau) << 32 | 0xffffffffu;
  std::size_t count = 0;
  const auto cut = [&] {
    select_nth(keys.data(), count, keep - 1);
    count = keep;
    limit = std::max<std::uint64_t>(keys[keep - 1], 1) - 1;
  };
  for (unsigned cy = y0; cy <= y1; cy++) {
    distances.row(cy, x0, x1);
    if (count + row_len > keys.size()) cut();
    // A distance above the limit's is refused below whatever its exact
    // value, so a bounded distance decides as the full one would.
    float bound;
    const std::uint32_t limit_bits = (std::uint32_t)(limit >> 32);
    std::memcpy(&bound, &limit_bits, sizeof bound);
    for (unsigned cx = x0; cx <= x1; cx++) {
      const unsigned pos = cy * w + cx;
      const std::uint64_t key = bits(distances(cx, cy, bound)) << 32 | pos;
      keys[count] = key;
      count += key <= limit && pos != ref;
    }
  }
  if (count > keep) cut();
  std::sort(keys.begin(), keys.begin() + count);
  for (std::size_t i = 0; i < count; i++) {
    const std::uint32_t d = (std::uint32_t)(keys[i] >> 32);
    Match m;
    std::memcpy(&m.dist, &d, sizeof m.dist);
    m.pos = (unsigned)keys[i];
    group.push_back(m);
  }
  group.resize(power_of_two_floor((unsigned)group.size()));
}

// A plane's blocks: the full distances of a candidate row at once.
struct PlaneDistances {
  const float *plane, *ref;
  unsigned w, x0;
  std::vector<float> row_dist;  // 2 radius + 1 candidates at most
  void row(unsigned cy, unsigned first, unsigned last) {
    x0 = first;
    kernels().distance_row(ref, plane + (size_t)cy * w + first, w, last - first + 1,
                           row_dist.data());
  }
  float operator()(unsigned cx, unsigned, float) const { return row_dist[cx - x0]; }
};

// Prefiltered blocks: one bounded distance at a time.
struct PrefilteredDistances {
  PrefilteredBlocks &blocks;
  const float *ref;
  void row(unsigned, unsigned, unsigned) {}
  float operator()(unsigned cx, unsigned cy, float bound) const {
    return kernels().distance(ref, blocks.at(cx, cy), kBlock, bound);
  }
};

}  // namespace

void match_blocks(const std::vector<float> &plane, unsigned w, unsigned h, unsigned x, unsigned y,
                  unsigned radius, float tau, unsigned max_group, std::vector<Match> &group) {
  const float *p = plane.data();
  PlaneDistances d{p, p + (size_t)y * w + x, w, 0, std::vector<float>(2 * (size_t)radius + 1)};
  match_generic(d, w, h, x, y, radius, tau, max_group, group);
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
  PrefilteredDistances d{blocks, blocks.at(x, y)};
  match_generic(d, w, h, x, y, radius, tau, max_group, group);
}

}  // namespace tarnel
