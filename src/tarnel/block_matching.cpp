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
  // insertion.)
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

// A reference's distances to the candidates at every offset within the
// radius: table[(dy + radius) * side + dx + radius].
struct TableDistances {
  const float *table;
  unsigned x, y, radius, side;
  const float *row_dist;
  void row(unsigned cy, unsigned, unsigned) { row_dist = table + (size_t)(cy + radius - y) * side; }
  float operator()(unsigned cx, unsigned, float) const { return row_dist[cx + radius - x]; }
};

}  // namespace

void match_blocks(const std::vector<float> &plane, unsigned w, unsigned h, unsigned x, unsigned y,
                  unsigned radius, float tau, unsigned max_group, std::vector<Match> &group) {
  const float *p = plane.data();
  PlaneDistances d{p, p + (size_t)y * w + x, w, 0, std::vector<float>(2 * (size_t)radius + 1)};
  match_generic(d, w, h, x, y, radius, tau, max_group, group);
}

namespace {

// A chunk's distance tables stay within this (whatever the image's width),
// so that they are still in the cache when the groups are chosen.
const std::size_t kTableBytes = std::size_t{64} << 10;

std::size_t table_size(unsigned radius) {
  const std::size_t side = 2 * (std::size_t)radius + 1;
  return side * side;
}

}  // namespace

RowMatcher::RowMatcher(const std::vector<float> &plane, unsigned w, unsigned h, unsigned radius,
                       float tau, unsigned max_group)
    : plane_(plane), w_(w), h_(h), radius_(radius), max_group_(max_group), tau_(tau) {}

// Offset row by offset row, eight consecutive dx at once: the column sums
// of the chunk's span against the candidates, then each reference's eight
// columns folded. The dx left over at the end, fewer than eight, go one
// reference at a time.
void RowMatcher::distances(const unsigned *xs, unsigned n, unsigned y) {
  const Kernels &k = kernels();
  const float *plane = plane_.data();
  const unsigned side = 2 * radius_ + 1, full = side / 8 * 8;
  const std::size_t per_ref = table_size(radius_);
  const unsigned s0 = xs[0], span = xs[n - 1] + kBlock - s0;
  table_.resize(per_ref * n);
  sums_.resize((std::size_t)8 * span);
  edge_.resize((std::size_t)kBlock * (2 * kBlock - 2));
  offsets_.resize(n);
  for (unsigned j = 0; j < n; j++) offsets_[j] = xs[j] - s0;
  const float *ref = plane + (std::size_t)y * w_ + s0;
  const long w = w_, r = radius_;
  for (long dy = -r; dy <= r; dy++) {
    if ((long)y + dy < 0 || (long)y + dy + (long)kBlock > (long)h_) continue;
    const float *cand_rows = plane + (std::size_t)((long)y + dy) * w_;
    const std::size_t at_dy = (std::size_t)(dy + r) * side;
    for (unsigned g = 0; g < full; g += 8) {
      const long first = (long)s0 + (long)g - r;  // the span's first candidate sample
      // No reference has a candidate at these offsets.
      if (first + (long)(span - kBlock) + 7 < 0 || first > w - (long)kBlock) continue;
      // Columns whose candidates all lie within the plane's sides read it
      // directly; those with some off it (which belong to no window: any
      // value serves them, but none may be read) read a copy cut at the
      // sides; those with none on it are used by no reference.
      const long p_lo = std::min<long>(span, std::max(0L, -first));
      const long p_hi = std::max(p_lo, std::min<long>(span, w - 7 - first));
      if (p_hi > p_lo)
        k.column_sums(ref + p_lo, w_, cand_rows + first + p_lo, w_, (unsigned)(p_hi - p_lo),
                      sums_.data() + 8 * p_lo);
      const auto cut = [&](long p0, long p1) {
        if (p1 <= p0) return;
        const unsigned cut_w = (unsigned)(p1 - p0) + 7;
        for (unsigned q = 0; q < kBlock; q++)
          for (unsigned i = 0; i < cut_w; i++) {
            const long c = first + p0 + i;
            edge_[q * cut_w + i] = c >= 0 && c < w ? cand_rows[(std::size_t)q * w_ + c] : 0.f;
          }
        k.column_sums(ref + p0, w_, edge_.data(), cut_w, (unsigned)(p1 - p0),
                      sums_.data() + 8 * p0);
      };
      cut(std::max(0L, p_lo - 7), p_lo);
      cut(p_hi, std::min<long>(span, std::max(p_hi, w - first)));
      k.column_means(sums_.data(), offsets_.data(), n, table_.data() + at_dy + g, per_ref);
    }
    if (full == side) continue;
    for (unsigned j = 0; j < n; j++) {
      const long x = xs[j];
      const long lo = std::max(x + (long)full - r, 0L), hi = std::min(x + r, w - (long)kBlock);
      if (lo > hi) continue;
      k.distance_row(ref + (x - s0), cand_rows + lo, w_, (unsigned)(hi - lo + 1),
                     table_.data() + j * per_ref + at_dy + (std::size_t)(lo - x + r));
    }
  }
}

void RowMatcher::match(const unsigned *xs, unsigned nx, unsigned y, unsigned i,
                       std::vector<Match> &group) {
  const std::size_t per_ref = table_size(radius_);
  if (xs != xs_ || y != y_ || i < first_ || i >= first_ + count_) {
    xs_ = xs;
    y_ = y;
    first_ = i;
    count_ = std::min<unsigned>(
        nx - i, (unsigned)std::max<std::size_t>(1, kTableBytes / (sizeof(float) * per_ref)));
    distances(xs + i, count_, y);
  }
  TableDistances d{
      table_.data() + (i - first_) * per_ref, xs[i], y, radius_, 2 * radius_ + 1, nullptr};
  match_generic(d, w_, h_, xs[i], y, radius_, tau_, max_group_, group);
}

}  // namespace tarnel
