/*
 * Denoises an image by cutting it into every overlapping square patch, zeroing small cosine
 * coefficients in each, and averaging the patches back together. Three-channel input goes through
 * a colour rotation before the cutting and through its inverse after the averaging; other channel
 * counts skip both. The patch grid passes through the stages in place, and cutting and averaging
 * must number the positions alike. Images are planar, one whole channel after another, and output
 * vectors must be sized by the caller.
 */
#include "literal_denoise.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace literal {

namespace {

// Row k holds the samples of the k-th cosine, scaled so that the rows are orthonormal. That lets
// one table serve both directions, since the inverse is the transpose.
template <int P>
struct Basis {
  float v[P][P];
  Basis() {
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int k = 0; k < P; ++k)
      for (int n = 0; n < P; ++n) {
        // For P = 8, row 0 is sqrt(1/8), about 0.3536, throughout, and the other rows are scaled
        // by sqrt(2/8) = 0.5. The work is in long double and narrows to float once, at the store.
        const long double c = std::sqrt((k == 0 ? 1.0L : 2.0L) / P);
        v[k][n] = static_cast<float>(c * std::cos((2 * n + 1) * k * pi / (2 * P)));
      }
  }
};

const Basis<8> basis8;
const Basis<16> basis16;

// The forward sum runs along a table row, the inverse along a column. Input and output must be
// different vectors, because output elements are overwritten while the input is still being read.
template <int P>
void dct1d(const float (&b)[P][P], const std::vector<float> &in, std::vector<float> &out,
           int flag) {
  assert((int)in.size() == P);
  assert((int)out.size() == P);
  if (flag == 1) {
    for (int k = 0; k < P; ++k) {
      out[k] = 0;
      // Terms are added in index order in float; another order could round differently and change
      // the result's bits.
      for (int n = 0; n < P; ++n) out[k] = out[k] + in[n] * b[k][n];
    }
  } else if (flag == -1) {
    for (int n = 0; n < P; ++n) {
      out[n] = 0;
      for (int k = 0; k < P; ++k) out[n] = out[n] + in[k] * b[k][n];
    }
  } else {
    std::printf("Error: DCT1D flag should be 1 (forward) or -1 (inverse). \n");
  }
}

// Transforms the rows, transposes, transforms the former columns as rows, then transposes back so
// that the patch keeps its orientation.
template <int P>
void dct2d(const float (&b)[P][P], Patch &patch, int flag) {
  Patch t1(P, std::vector<float>(P, 0.0f));
  Patch t2(P, std::vector<float>(P, 0.0f));
  for (int r = 0; r < P; ++r) dct1d<P>(b, patch[r], t1[r], flag);
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < P; ++j) t2[j][i] = t1[i][j];
  for (int r = 0; r < P; ++r) dct1d<P>(b, t2[r], t1[r], flag);
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < P; ++j) patch[j][i] = t1[i][j];
}

// Copying the bytes gives the exact float for a bit pattern without breaking the aliasing rules.
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

float basis(int p, int k, int n) { return p == 8 ? basis8.v[k][n] : basis16.v[k][n]; }

void DCT1D(const std::vector<float> &in, std::vector<float> &out, int flag) {
  dct1d<8>(basis8.v, in, out, flag);
}
void DCT2D(Patch &patch, int flag) { dct2d<8>(basis8.v, patch, flag); }
void DCT1D16(const std::vector<float> &in, std::vector<float> &out, int flag) {
  dct1d<16>(basis16.v, in, out, flag);
}
void DCT2D16x16(Patch &patch, int flag) { dct2d<16>(basis16.v, patch, flag); }

void Image2Patches(const std::vector<float> &im, PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p) {
  if (height - height_p < 0 || width - width_p < 0) return;
  // Positions count along x first. A 10x9 image with 8x8 patches has 3 across and 2 down, so x =
  // 1, y = 1 is patch 4.
  int pos = 0;
  for (int y = 0; y <= height - height_p; ++y)
    for (int x = 0; x <= width - width_p; ++x, ++pos)
      for (int c = 0; c < channel; ++c)
        for (int r = 0; r < height_p; ++r)
          for (int k = 0; k < width_p; ++k)
            patches[pos][c][r][k] = im[c * width * height + (y + r) * width + x + k];
}

void Patches2Image(std::vector<float> &im, const PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p) {
  const int n = width * height * channel;
  for (int i = 0; i < n; ++i) im[i] = 0;
  // Counts the patches covering each sample: 1 at an image corner, up to 64 in the interior for
  // 8x8 patches.
  std::vector<float> weight(n > 0 ? n : 0, 0.0f);
  if (height >= height_p && width >= width_p) {
    int pos = 0;
    for (int y = 0; y <= height - height_p; ++y)
      for (int x = 0; x <= width - width_p; ++x, ++pos)
        for (int c = 0; c < channel; ++c)
          for (int r = 0; r < height_p; ++r)
            for (int k = 0; k < width_p; ++k) {
              const int i = c * width * height + (y + r) * width + x + k;
              im[i] = im[i] + patches[pos][c][r][k];
              weight[i] = weight[i] + 1.0f;
            }
  }
  // When no patch fits, the weights stay zero and the test gives 0 instead of the NaN of 0/0.
  for (int i = 0; i < n; ++i) im[i] = weight[i] == 0.0f ? 0.0f : im[i] / weight[i];
}

void ColorTransform(const std::vector<float> &input, std::vector<float> &output, int width,
                    int height, int flag) {
  const float a = from_bits(0x3F13CD3A), b = from_bits(0x3F3504F3), c = from_bits(0x3ED105EC),
              m2c = from_bits(0xBF5105EC);
  // Any other flag leaves the output untouched.
  if (flag != 1 && flag != -1) {
    std::printf("Error: ColorTransform flag should be 1 (forward) or -1  (inverse). \n");
    return;
  }
  if (height <= 0 || width <= 0) return;
  const int wh = width * height;
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const int i = row * width + col;
      const float i0 = input[i], i1 = input[wh + i], i2 = input[2 * wh + i];
      if (flag == 1) {
        output[i] = (a * i0 + a * i1) + a * i2;
        // The product with zero is not idle: it turns an infinite middle sample into NaN and can
        // change the sign of a zero.
        output[wh + i] = (b * i0 + 0.0f * i1) + -b * i2;
        output[2 * wh + i] = (c * i0 + m2c * i1) + c * i2;
      } else {
        // The inverse uses the forward matrix transposed: the forward rows' first coefficients a,
        // b, c become this row.
        output[i] = (a * i0 + b * i1) + c * i2;
        output[wh + i] = (a * i0 + 0.0f * i1) + m2c * i2;
        output[2 * wh + i] = (a * i0 + -b * i1) + c * i2;
      }
    }
}

void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float sigma, int flag_dct16x16) {
  // Zero selects the 16x16 window, and any other value the 8x8 one.
  const int p = flag_dct16x16 == 0 ? 16 : 8;
  // An image smaller than the window in either direction is copied through unfiltered.
  if (width < p || height < p) {
    for (int i = 0; i < width * height * channel; ++i) denoised[i] = noisy[i];
    return;
  }
  const float threshold = 3 * sigma;
  // One patch per window position: a 512x512 image with p = 8 needs 505 * 505 = 255025 patches,
  // each with all channels.
  const int npos = (width - p + 1) * (height - p + 1);
  PatchGrid grid(npos, std::vector<Patch>(channel, Patch(p, std::vector<float>(p, 0.0f))));
  if (channel == 3) {
    std::vector<float> transformed(3 * width * height, 0.0f);
    ColorTransform(noisy, transformed, width, height, 1);
    Image2Patches(transformed, grid, width, height, 3, p, p);
  } else {
    Image2Patches(noisy, grid, width, height, channel, p, p);
  }
  void (*dct)(Patch &, int) = p == 16 ? DCT2D16x16 : DCT2D;
  for (int pos = 0; pos < npos; ++pos)
    for (int c = 0; c < channel; ++c) dct(grid[pos][c], 1);
  // The comparison is strict and spares no coefficient, not even the patch mean's. With sigma 10,
  // 29.9 becomes 0 while 30 stays.
  for (int pos = 0; pos < npos; ++pos)
    for (int c = 0; c < channel; ++c)
      for (int r = 0; r < p; ++r)
        for (int k = 0; k < p; ++k)
          if (threshold > std::fabs(grid[pos][c][r][k])) grid[pos][c][r][k] = 0;
  for (int pos = 0; pos < npos; ++pos)
    for (int c = 0; c < channel; ++c) dct(grid[pos][c], -1);
  if (channel == 3) {
    // Averaging happens in the rotated colour space, so the inverse rotation runs once per pixel
    // rather than once per patch.
    std::vector<float> sums(3 * width * height, 0.0f);
    Patches2Image(sums, grid, width, height, 3, p, p);
    ColorTransform(sums, denoised, width, height, -1);
  } else {
    Patches2Image(denoised, grid, width, height, channel, p, p);
  }
}

}  // namespace literal
