#include "tarnel/aggregation.h"

#include <cmath>

#include "tarnel/block_transform.h"

namespace tarnel {

namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 50; k++) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

void kaiser_window(float beta, std::vector<float> &window) {
  double k1[kBlock];
  const double n = kBlock - 1;
  for (unsigned i = 0; i < kBlock; i++) {
    const double r = 2.0 * i / n - 1.0;
    k1[i] = bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
  }
  window.resize(kBlockSize);
  for (unsigned i = 0; i < kBlock; i++)
    for (unsigned j = 0; j < kBlock; j++) window[i * kBlock + j] = (float)(k1[i] * k1[j]);
}

void Accumulator::reset(unsigned width, unsigned height) {
  w = width;
  num.assign((size_t)width * height, 0.f);
  den.assign((size_t)width * height, 0.f);
}

void Accumulator::add(unsigned pos, const float *block, float weight,
                      const std::vector<float> &window) {
  for (unsigned r = 0; r < kBlock; r++) {
    float *nr = num.data() + pos + (size_t)r * w;
    float *dr = den.data() + pos + (size_t)r * w;
    for (unsigned c = 0; c < kBlock; c++) {
      const float k = weight * window[r * kBlock + c];
      nr[c] += k * block[r * kBlock + c];
      dr[c] += k;
    }
  }
}

void Accumulator::finish(std::vector<float> &out, const std::vector<float> &fallback) const {
  out.resize(num.size());
  for (size_t i = 0; i < num.size(); i++) out[i] = den[i] > 0.f ? num[i] / den[i] : fallback[i];
}

}  // namespace tarnel
