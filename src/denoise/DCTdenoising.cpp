#include "denoise/DCTdenoising.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "denoise/dct_kernels.h"

namespace {

// Colour coefficients, the floats nearest to 1/sqrt(3), 1/sqrt(2), 1/sqrt(6)
// and -2/sqrt(6) (bit patterns 3F13CD3A, 3F3504F3, 3ED105EC, BF5105EC).
const float kA = 0x1.279a74p-1f;
const float kB = 0x1.6a09e6p-1f;
const float kC = 0x1.a20bd8p-2f;
const float kM2C = -0x1.a20bd8p-1f;

// The zeros are multiplied like any other coefficient (0 x inf is NaN).
const float kForward[3][3] = {{kA, kA, kA}, {kB, 0.0f, -kB}, {kC, kM2C, kC}};
const float kInverse[3][3] = {{kA, kB, kC}, {kA, 0.0f, kM2C}, {kA, -kB, kC}};

// Number of windows of side p covering index i of an axis of n samples.
inline int cover_count(int i, int n, int p) {
  return std::min(i, n - p) - std::max(0, i - p + 1) + 1;
}

// Floats per image row of row-pass results: every position, plus the ones a
// forward call covering several windows reads past the last (left zero).
std::size_t ring_row_len(const DctKernels &k, int width) {
  return static_cast<std::size_t>(width - k.p + k.group) * k.p;
}

// Denoises one plane into out, which must be zero. Windows are visited in
// increasing position index and each estimate is added as soon as it is made,
// so every sample's estimates are summed in the order of the full patch grid,
// before its single division by its count; only the row-pass results of the
// p image rows under the current window row are kept (in ring).
void denoise_plane(const DctKernels &k, const float *in, float *out, int width, int height,
                   float threshold, std::vector<float> &ring) {
  const int p = k.p;
  const int nx = width - p + 1;
  const int ny = height - p + 1;
  const std::size_t row_len = ring_row_len(k, width);
  const float *rows[16];
  alignas(64) float coef[2 * 16 * 16];
  for (int y = 0; y < ny; ++y) {
    for (int r = y == 0 ? 0 : p - 1; r < p; ++r) {
      const int iy = y + r;
      k.rows(k.tables, in + static_cast<std::size_t>(iy) * width, nx,
             ring.data() + (iy % p) * row_len);
    }
    for (int m = 0; m < p; ++m) rows[m] = ring.data() + ((y + m) % p) * row_len;
    float *dst = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < nx; x += k.group) {
      k.forward(k.tables, rows, x, coef);
      for (int g = 0; g < k.group && x + g < nx; ++g)
        k.inverse_add(k.tables, coef + static_cast<std::size_t>(g) * p * p, threshold, dst + x + g,
                      width);
    }
  }
  for (int y = 0; y < height; ++y) {
    const int wy = cover_count(y, height, p);
    float *o = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) o[x] = o[x] / static_cast<float>(wy * cover_count(x, width, p));
  }
}

void denoise(const DctKernels &k, const std::vector<float> &noisy, std::vector<float> &denoised,
             int width, int height, int channel, float sigma) {
  const int p = k.p;
  if (width < p || height < p) {
    // No window fits: nothing to filter.
    if (channel > 0)
      std::copy(noisy.begin(), noisy.begin() + static_cast<std::size_t>(width) * height * channel,
                denoised.begin());
    return;
  }
  const float threshold = 3.0f * sigma;
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::vector<float> ring(p * ring_row_len(k, width));
  if (channel == 3) {
    std::vector<float> transformed(3 * plane, 0.0f);
    ColorTransform(noisy, transformed, width, height, 1);
    std::vector<float> sums(3 * plane, 0.0f);
    for (int c = 0; c < 3; ++c)
      denoise_plane(k, transformed.data() + c * plane, sums.data() + c * plane, width, height,
                    threshold, ring);
    ColorTransform(sums, denoised, width, height, -1);
  } else {
    for (int c = 0; c < channel; ++c) {
      float *out = denoised.data() + c * plane;
      std::fill(out, out + plane, 0.0f);
      denoise_plane(k, noisy.data() + c * plane, out, width, height, threshold, ring);
    }
  }
}

const DctKernels *window_kernels(DctIsa isa, int flag_dct16x16) {
  return flag_dct16x16 == 0 ? dct16_kernels(isa) : dct8_kernels(isa);
}

}  // namespace

bool DCTdenoising_isa(DctIsa isa, const std::vector<float> &noisy, std::vector<float> &denoised,
                      int width, int height, int channel, float sigma, int flag_dct16x16) {
  const DctKernels *k = window_kernels(isa, flag_dct16x16);
  if (k == nullptr) return false;
  denoise(*k, noisy, denoised, width, height, channel, sigma);
  return true;
}

void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float sigma, int flag_dct16x16) {
  for (DctIsa isa : {DctIsa::avx512, DctIsa::avx2, DctIsa::sse2, DctIsa::scalar})
    if (DCTdenoising_isa(isa, noisy, denoised, width, height, channel, sigma, flag_dct16x16))
      return;
}

void Image2Patches(const std::vector<float> &im, PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p) {
  if (height - height_p < 0 || width - width_p < 0) return;
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::size_t pos = 0;
  for (int y = 0; y <= height - height_p; ++y)
    for (int x = 0; x <= width - width_p; ++x, ++pos)
      for (int c = 0; c < channel; ++c)
        for (int r = 0; r < height_p; ++r) {
          const float *src = im.data() + c * plane + static_cast<std::size_t>(y + r) * width + x;
          std::copy(src, src + width_p, patches[pos][c][r].begin());
        }
}

void Patches2Image(std::vector<float> &im, const PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p) {
  const int n = width * height * channel;
  if (n > 0) std::fill(im.begin(), im.begin() + n, 0.0f);
  std::vector<float> weight(n > 0 ? n : 0, 0.0f);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  if (height >= height_p && width >= width_p) {
    std::size_t pos = 0;
    for (int y = 0; y <= height - height_p; ++y)
      for (int x = 0; x <= width - width_p; ++x, ++pos)
        for (int c = 0; c < channel; ++c)
          for (int r = 0; r < height_p; ++r)
            for (int k = 0; k < width_p; ++k) {
              const std::size_t i = c * plane + static_cast<std::size_t>(y + r) * width + x + k;
              im[i] = im[i] + patches[pos][c][r][k];
              weight[i] = weight[i] + 1.0f;
            }
  }
  // A sample no patch covers stays 0 rather than 0 / 0.
  for (int i = 0; i < n; ++i)
    if (weight[i] != 0.0f) im[i] = im[i] / weight[i];
}

void ColorTransform(const std::vector<float> &input, std::vector<float> &output, int width,
                    int height, int flag) {
  if (flag != 1 && flag != -1) {
    std::printf("Error: ColorTransform flag should be 1 (forward) or -1  (inverse). \n");
    return;
  }
  if (height <= 0 || width <= 0) return;
  const float(*m)[3] = flag == 1 ? kForward : kInverse;
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  const float *in = input.data();
  float *out = output.data();
  for (std::size_t i = 0; i < plane; ++i) {
    const float s0 = in[i], s1 = in[plane + i], s2 = in[2 * plane + i];
    for (int r = 0; r < 3; ++r) out[r * plane + i] = (m[r][0] * s0 + m[r][1] * s1) + m[r][2] * s2;
  }
}
