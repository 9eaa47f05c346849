#include "tarnel/block_transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarnel/kernels.h"
#include "tarnel/tarnel.h"
#include "transforms/lib_transforms.h"

namespace tarnel {

namespace {

typedef float v4sf __attribute__((vector_size(16)));

inline v4sf load4(const float *p) {
  v4sf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float *p, v4sf v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void dct8x8_forward(const float *in, unsigned stride, float *out) {
  kernels().dct_forward(in, stride, out);
}

void dct8x8_inverse(const float *in, float *out, unsigned stride) {
  kernels().dct_inverse(in, out, stride);
}

Bior8::Bior8() { bior15_coef(lp_dec, hp_dec, lp_rec, hp_rec); }

namespace {

// One analysis step of the wavelet along the columns 0 .. n-1 of the
// top-left n x n region of b (row stride 8): the low-pass outputs replace
// rows 0 .. n/2-1 and the high-pass ones rows n/2 .. n-1. Each output is the
// module's sum, sum_t f[t] * x[(2i + t - S) mod n] from +0 in increasing t;
// the loops only run the sums of neighbouring columns side by side.
// Taps that are zero are skipped: adding a zero product to the running sum
// never changes it (the sum starts at +0 and +0 + -0 is +0), so for finite
// samples the result is the module's to the bit; the wavelet's high-pass
// filter has two non-zero taps of ten.
void analysis_columns(float *b, unsigned n, const std::vector<float> &lp,
                      const std::vector<float> &hp) {
  const unsigned F = (unsigned)lp.size(), S = F / 2 - 1, e = n / 2;
  float out[kBlock][kBlock] = {};
  for (unsigned i = 0; i < e; i++) {
    const v4sf zero = {0.f, 0.f, 0.f, 0.f};
    v4sf al0 = zero, al1 = zero, ah0 = zero, ah1 = zero;
    for (unsigned t = 0; t < F; t++) {
      const float *row = b + (size_t)((2 * i + t + F * n - S) % n) * kBlock;
      const v4sf r0 = load4(row), r1 = load4(row + 4);
      if (lp[t] != 0.f) {
        const v4sf l = {lp[t], lp[t], lp[t], lp[t]};
        al0 = al0 + l * r0;
        al1 = al1 + l * r1;
      }
      if (hp[t] != 0.f) {
        const v4sf h = {hp[t], hp[t], hp[t], hp[t]};
        ah0 = ah0 + h * r0;
        ah1 = ah1 + h * r1;
      }
    }
    store4(out[i], al0);
    store4(out[i] + 4, al1);
    store4(out[e + i], ah0);
    store4(out[e + i] + 4, ah1);
  }
  // Columns from n on hold other coefficients and keep their values.
  for (unsigned r = 0; r < n; r++)
    for (unsigned c = 0; c < n; c++) b[(size_t)r * kBlock + c] = out[r][c];
}

void transpose(float *b) {
  for (unsigned r = 0; r < kBlock; r++)
    for (unsigned c = r + 1; c < kBlock; c++) std::swap(b[r * kBlock + c], b[c * kBlock + r]);
}

}  // namespace

void bior8x8_forward(const float *in, unsigned stride, float *out, const Bior8 &ws) {
  float b[kBlockSize];
  for (unsigned r = 0; r < kBlock; r++)
    for (unsigned c = 0; c < kBlock; c++) b[r * kBlock + c] = in[r * stride + c];
  // Per level, rows before columns; a row pass is a column pass of the
  // transposed block. Columns beyond n are computed and dropped, which keeps
  // the inner loop at a fixed length of 8.
  for (unsigned n = kBlock; n >= 2; n /= 2) {
    transpose(b);
    analysis_columns(b, n, ws.lp_dec, ws.hp_dec);
    transpose(b);
    analysis_columns(b, n, ws.lp_dec, ws.hp_dec);
  }
  for (unsigned i = 0; i < kBlockSize; i++) out[i] = b[i];
}

namespace {

// Undoes one analysis step along the columns of the top-left n x n region of
// b (row stride 8): rows 0 .. n/2-1 hold the low-pass outputs lo, rows
// n/2 .. n-1 the high-pass outputs hi. With the bior1.5 analysis filters,
// hi[i] = (x[2i+1] - x[2i]) / sqrt2 and
// lo[i] = (x[2i] + x[2i+1]) / sqrt2
//         + (-3 hi[i-2] + 22 hi[i-1] - 22 hi[i+1] + 3 hi[i+2]) / 128
// (indices mod n/2), so the Haar sum is recovered from lo and hi before the
// pair is rebuilt. For n <= 4 the correction vanishes, which is why the
// module's two-tap inverse is exact only there.
void synthesis_columns(float *b, unsigned n) {
  const unsigned e = n / 2;
  const float inv_sqrt2 = 0.70710678118654752f;
  float out[kBlock][kBlock] = {};
  for (size_t i = 0; i < e; i++) {
    const float *lo = b + i * kBlock, *hi = b + (e + i) * kBlock;
    const float *hm2 = b + (e + (i + 2 * (size_t)e - 2) % e) * kBlock;
    const float *hm1 = b + (e + (i + e - 1) % e) * kBlock;
    const float *hp1 = b + (e + (i + 1) % e) * kBlock;
    const float *hp2 = b + (e + (i + 2) % e) * kBlock;
    for (unsigned c = 0; c < kBlock; c++) {
      const float corr =
          (-3.f * hm2[c] + 22.f * hm1[c] - 22.f * hp1[c] + 3.f * hp2[c]) * (1.f / 128.f);
      const float s = lo[c] - corr;
      out[2 * i][c] = (s - hi[c]) * inv_sqrt2;
      out[2 * i + 1][c] = (s + hi[c]) * inv_sqrt2;
    }
  }
  for (unsigned r = 0; r < n; r++)
    for (unsigned c = 0; c < n; c++) b[r * kBlock + c] = out[r][c];
}

}  // namespace

void bior8x8_inverse(const float *in, float *out, unsigned stride) {
  float b[kBlockSize];
  for (unsigned i = 0; i < kBlockSize; i++) b[i] = in[i];
  // Coarsest level first; within a level the forward ran rows, then columns.
  for (unsigned n = 2; n <= kBlock; n *= 2) {
    synthesis_columns(b, n);
    transpose(b);
    synthesis_columns(b, n);
    transpose(b);
  }
  for (unsigned r = 0; r < kBlock; r++)
    for (unsigned c = 0; c < kBlock; c++) out[r * stride + c] = b[r * kBlock + c];
}

void block_forward(unsigned tau, const float *in, unsigned stride, float *out, const Bior8 &ws) {
  if (tau == TARNEL_BIOR)
    bior8x8_forward(in, stride, out, ws);
  else
    dct8x8_forward(in, stride, out);
}

void block_inverse(unsigned tau, const float *in, float *out, unsigned stride) {
  if (tau == TARNEL_BIOR)
    bior8x8_inverse(in, out, stride);
  else
    dct8x8_inverse(in, out, stride);
}

namespace {

struct NoiseGains {
  float dct[kBlockSize], bior[kBlockSize];
  NoiseGains() {
    // Coefficient q of the transform of impulse p is A[q][p]; the noise
    // variance of coefficient q is the sum over p of A[q][p]^2.
    const Bior8 ws;
    double sum[kBlockSize] = {0.0};
    float impulse[kBlockSize] = {0.f}, coef[kBlockSize];
    for (unsigned p = 0; p < kBlockSize; p++) {
      impulse[p] = 1.f;
      bior8x8_forward(impulse, kBlock, coef, ws);
      impulse[p] = 0.f;
      for (unsigned q = 0; q < kBlockSize; q++) sum[q] += (double)coef[q] * coef[q];
    }
    for (unsigned q = 0; q < kBlockSize; q++) {
      dct[q] = 1.f;
      bior[q] = (float)std::sqrt(sum[q]);
    }
  }
};

}  // namespace

const float *coefficient_noise_gains(unsigned tau) {
  static const NoiseGains gains;
  return tau == TARNEL_BIOR ? gains.bior : gains.dct;
}

void hadamard_stack(float *v, float *tmp, unsigned n) { kernels().hadamard(v, tmp, n, 1.f); }

}  // namespace tarnel
