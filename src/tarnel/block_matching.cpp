#include "tarnel/block_matching.h"

#include <algorithm>

#include "tarnel/block_transform.h"

namespace tarnel {

unsigned power_of_two_floor(unsigned n) {
  unsigned p = 1;
  if (n == 0) return 0;
  while (p <= n / 2) p *= 2;
  return p;
}

float block_distance(const float *a, const float *b, unsigned stride) {
  float sum = 0.f;
  for (unsigned r = 0; r < kBlock; r++) {
    float row[kBlock];
    for (unsigned c = 0; c < kBlock; c++) {
      const float d = a[r * stride + c] - b[r * stride + c];
      row[c] = d * d;
    }
    for (unsigned c = 0; c < kBlock; c++) sum += row[c];
  }
  return sum / (float)kBlockSize;
}

void match_blocks(const std::vector<float> &plane, unsigned w, unsigned h, unsigned x,
                  unsigned y, unsigned radius, float tau, unsigned max_group,
                  std::vector<Match> &group) {
  group.clear();
  const unsigned ref = y * w + x;
  const unsigned x0 = x > radius ? x - radius : 0, y0 = y > radius ? y - radius : 0;
  const unsigned x1 = std::min(x + radius, w - kBlock), y1 = std::min(y + radius, h - kBlock);
  const float *p = plane.data();
  group.push_back({0.f, ref});
  for (unsigned cy = y0; cy <= y1; cy++)
    for (unsigned cx = x0; cx <= x1; cx++) {
      const unsigned pos = cy * w + cx;
      if (pos == ref) continue;
      const float d = block_distance(p + ref, p + pos, w);
      if (d <= tau) group.push_back({d, pos});
    }
  const auto closer = [](const Match &a, const Match &b) {
    return a.dist < b.dist || (a.dist == b.dist && a.pos < b.pos);
  };
  const unsigned keep =
      power_of_two_floor(std::min<unsigned>((unsigned)group.size(), max_group));
  // The reference stays in front; the rest is ordered by distance.
  if (group.size() > keep)
    std::nth_element(group.begin() + 1, group.begin() + keep - 1, group.end(), closer);
  std::sort(group.begin() + 1, group.begin() + keep, closer);
  group.resize(keep);
}

}  // namespace tarnel
