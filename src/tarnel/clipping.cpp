#include "tarnel/clipping.h"

#include "noise/normal_law.h"
#include "parallel/parallel.h"

#include <algorithm>
#include <cmath>

namespace tarnel {

namespace {

// Table points per grey level: the linear interpolation between them is
// off by under 1e-4 (m's curvature is at most 1 / (sigma sqrt(2 pi))).
const unsigned kPerLevel = 16;

}  // namespace

ClipEnds clipped_ends(const float *samples, std::size_t count, unsigned threads) {
  // Per range: a sample at 0, at 255, below 0, above 255; or-ed together.
  const unsigned parts = (unsigned)std::max<std::size_t>(
      1, dctsuite::chunk_count(count, threads, dctsuite::kMinSamplesPerChunk));
  std::vector<unsigned char> seen(parts);
  dctsuite::parallel_for(parts, parts, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; k++) {
      bool at_lo = false, at_hi = false, below = false, above = false;
      for (std::size_t i = k * count / parts; i < (k + 1) * count / parts; i++) {
        const float v = samples[i];
        at_lo |= v == 0.f;
        at_hi |= v == 255.f;
        below |= v < 0.f;
        above |= v > 255.f;
      }
      seen[k] = (unsigned char)(at_lo | at_hi << 1 | below << 2 | above << 3);
    }
  });
  unsigned all = 0;
  for (unsigned char s : seen) all |= s;
  return {(all & 1) != 0 && (all & 4) == 0, (all & 2) != 0 && (all & 8) == 0};
}

double clipped_mean(double x, double sigma, ClipEnds ends) {
  // E[clip(y)] for y ~ N(x, sigma^2): the mass below 0 sits at 0, the mass
  // above 255 at 255, the rest keeps its values.
  double mean = x, lo_part = 0.0, hi_part = 0.0;
  if (ends.lo) {
    const double a = -x / sigma;
    lo_part = -x * normal_cdf(a) + sigma * normal_pdf(a);
  }
  if (ends.hi) {
    const double b = (255.0 - x) / sigma;
    hi_part = (255.0 - x) * (1.0 - normal_cdf(b)) - sigma * normal_pdf(b);
  }
  return mean + lo_part + hi_part;
}

ClipInverse::ClipInverse(float sigma, ClipEnds ends) : m_(255 * kPerLevel + 1), ends_(ends) {
  for (std::size_t k = 0; k < m_.size(); k++)
    m_[k] = clipped_mean((double)k / kPerLevel, sigma, ends);
  // m rises with a slope of at most 1, so an edge every 1 / kPerLevel holds
  // a few table points between neighbours.
  const double front = m_.front(), back = m_.back();
  const std::size_t edges = (std::size_t)std::ceil((back - front) * kPerLevel) + 2;
  edge_.resize(edges);
  first_.resize(edges);
  for (std::size_t j = 0; j < edges; j++) {
    edge_[j] = front + (double)j / kPerLevel;
    first_[j] = (std::size_t)(std::upper_bound(m_.begin(), m_.end(), edge_[j]) - m_.begin());
  }
}

bool ClipInverse::outside(float v, float &x) const {
  const double front = m_.front(), back = m_.back();
  if (v <= front) {
    x = ends_.lo ? 0.f : (float)(v - front);
    return true;
  }
  if (v >= back) {
    x = ends_.hi ? 255.f : (float)(255.0 + (v - back));
    return true;
  }
  return false;
}

float ClipInverse::from_index(float v, std::size_t k) const {
  const double m0 = m_[k - 1], m1 = m_[k];
  const double t = m1 > m0 ? (v - m0) / (m1 - m0) : 0.0;
  return (float)(((double)(k - 1) + t) / kPerLevel);
}

float ClipInverse::plain(float v) const {
  float x;
  if (outside(v, x)) return x;
  return from_index(v,
                    (std::size_t)(std::upper_bound(m_.begin(), m_.end(), (double)v) - m_.begin()));
}

float ClipInverse::operator()(float v) const {
  float x;
  if (outside(v, x)) return x;
  // The edge at or below v; the guess from the spacing is corrected where
  // rounding put it one off.
  std::size_t j = std::min((std::size_t)((v - m_.front()) * kPerLevel), edge_.size() - 2);
  while (j > 0 && (double)v < edge_[j]) j--;
  while (j + 2 < edge_.size() && (double)v >= edge_[j + 1]) j++;
  const auto k = std::upper_bound(m_.begin() + first_[j], m_.begin() + first_[j + 1], (double)v);
  return from_index(v, (std::size_t)(k - m_.begin()));
}

void undo_clipping(float sigma, ClipEnds ends, float *estimate, std::size_t count) {
  if (!(sigma > 0.f) || (!ends.lo && !ends.hi)) return;
  const ClipInverse inverse(sigma, ends);
  for (std::size_t i = 0; i < count; i++) estimate[i] = inverse(estimate[i]);
}

}  // namespace tarnel
