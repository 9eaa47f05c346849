#include "tarnel/block_transform.h"

#include "denoise/DCT2D.h"
#include "transforms/lib_transforms.h"

namespace tarnel {

namespace {

// The dct8 unit's basis, read back through its inverse 1-D transform: the
// inverse of the unit vector e_k is exactly row k of the table (every other
// product is a zero added to the zero start).
struct Basis {
  float b[8][8];   // b[k][n]: frequency k, sample n
  float bt[8][8];  // bt[n][k] = b[k][n]
  Basis() {
    std::vector<float> e(8), row(8);
    for (int k = 0; k < 8; k++) {
      for (int i = 0; i < 8; i++) e[i] = i == k ? 1.f : 0.f;
      DCT1D(e, row, -1);
      for (int n = 0; n < 8; n++) b[k][n] = bt[n][k] = row[n];
    }
  }
};

const Basis &basis() {
  static const Basis table;
  return table;
}

}  // namespace

// Every output is a sum started at +0 and taken in increasing index order,
// as in DCT2D; the loops only run the eight sums of a row side by side.
void dct8x8_forward(const float *in, unsigned stride, float *out) {
  const Basis &B = basis();
  float t[8][8];  // row pass: t[m][l] = sum_n in[m][n] * b[l][n]
  for (int m = 0; m < 8; m++) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    const float *row = in + m * stride;
    for (int n = 0; n < 8; n++)
      for (int l = 0; l < 8; l++) acc[l] = acc[l] + row[n] * B.bt[n][l];
    for (int l = 0; l < 8; l++) t[m][l] = acc[l];
  }
  // Column pass: out[k][l] = sum_m t[m][l] * b[k][m].
  for (int k = 0; k < 8; k++) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    for (int m = 0; m < 8; m++)
      for (int l = 0; l < 8; l++) acc[l] = acc[l] + t[m][l] * B.b[k][m];
    for (int l = 0; l < 8; l++) out[k * 8 + l] = acc[l];
  }
}

void dct8x8_inverse(const float *in, float *out, unsigned stride) {
  const Basis &B = basis();
  float t[8][8];  // row pass: t[r][n] = sum_l in[r][l] * b[l][n]
  for (int r = 0; r < 8; r++) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    for (int l = 0; l < 8; l++)
      for (int n = 0; n < 8; n++) acc[n] = acc[n] + in[r * 8 + l] * B.b[l][n];
    for (int n = 0; n < 8; n++) t[r][n] = acc[n];
  }
  // Column pass: out[m][n] = sum_k t[k][n] * b[k][m].
  for (int m = 0; m < 8; m++) {
    float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    for (int k = 0; k < 8; k++)
      for (int n = 0; n < 8; n++) acc[n] = acc[n] + t[k][n] * B.b[k][m];
    for (int n = 0; n < 8; n++) out[m * stride + n] = acc[n];
  }
}

Bior8::Bior8() : tmp(kBlock + 8), ind(kBlock + 8) {
  bior15_coef(lp_dec, hp_dec, lp_rec, hp_rec);
  // The module wants exactly N + 2S line entries, S = F/2 - 1.
  tmp.assign(kBlock + 2 * (lp_dec.size() / 2 - 1), 0.f);
  ind.assign(tmp.size(), 0u);
}

void bior8x8_forward(const std::vector<float> &plane, unsigned start, unsigned stride,
                     std::vector<float> &out, unsigned out_start, Bior8 &ws) {
  bior_2d_forward_test(plane, out, kBlock, start, stride, out_start, ws.lp_dec, ws.hp_dec,
                       ws.tmp, ws.ind);
}

namespace {

// Undoes one analysis step on a periodic line of n samples: line[0 .. n/2)
// holds the low-pass outputs lo, line[n/2 .. n) the high-pass outputs hi.
// With the bior1.5 analysis filters, hi[i] = (x[2i+1] - x[2i]) / sqrt2 and
// lo[i] = (x[2i] + x[2i+1]) / sqrt2
//         + (-3 hi[i-2] + 22 hi[i-1] - 22 hi[i+1] + 3 hi[i+2]) / 128
// (indices mod n/2), so the Haar sum is recovered from lo and hi before the
// pair is rebuilt. For n <= 4 the correction vanishes, which is why the
// module's two-tap inverse is exact only there.
void bior_line_inverse(float *x, unsigned step, unsigned n) {
  const unsigned e = n / 2;
  float lo[kBlock / 2], hi[kBlock / 2];
  for (unsigned i = 0; i < e; i++) {
    lo[i] = x[i * step];
    hi[i] = x[(e + i) * step];
  }
  const float inv_sqrt2 = 0.70710678118654752f;
  for (unsigned i = 0; i < e; i++) {
    const float hm2 = hi[(i + 2 * e - 2) % e], hm1 = hi[(i + e - 1) % e];
    const float hp1 = hi[(i + 1) % e], hp2 = hi[(i + 2) % e];
    const float s = lo[i] - (-3.f * hm2 + 22.f * hm1 - 22.f * hp1 + 3.f * hp2) / 128.f;
    x[2 * i * step] = (s - hi[i]) * inv_sqrt2;
    x[(2 * i + 1) * step] = (s + hi[i]) * inv_sqrt2;
  }
}

}  // namespace

void bior8x8_inverse(const float *in, float *out, unsigned stride) {
  float b[kBlockSize];
  for (unsigned i = 0; i < kBlockSize; i++) b[i] = in[i];
  // Coarsest level first; within a level the forward ran rows, then columns.
  for (unsigned n = 2; n <= kBlock; n *= 2) {
    for (unsigned c = 0; c < n; c++) bior_line_inverse(b + c, kBlock, n);
    for (unsigned r = 0; r < n; r++) bior_line_inverse(b + r * kBlock, 1, n);
  }
  for (unsigned r = 0; r < kBlock; r++)
    for (unsigned c = 0; c < kBlock; c++) out[r * stride + c] = b[r * kBlock + c];
}

void block_forward(unsigned tau, const std::vector<float> &plane, unsigned start,
                   unsigned stride, std::vector<float> &blocks, unsigned out_start,
                   Bior8 &ws) {
  if (tau == 5)
    bior8x8_forward(plane, start, stride, blocks, out_start, ws);
  else
    dct8x8_forward(plane.data() + start, stride, blocks.data() + out_start);
}

void block_inverse(unsigned tau, const float *in, float *out, unsigned stride) {
  if (tau == 5)
    bior8x8_inverse(in, out, stride);
  else
    dct8x8_inverse(in, out, stride);
}

}  // namespace tarnel
