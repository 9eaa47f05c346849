// Links the suite's denoising core and transform module into a program of its
// own: denoises a generated picture in memory and transforms a block, printing
// a few figures. Exits 0 only when every figure is what it should be.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "denoise/DCT2D.h"
#include "denoise/DCT2D16x16.h"
#include "denoise/DCTdenoising.h"
#include "transforms/lib_transforms.h"

namespace {

int failures = 0;

void check(bool ok, const char *what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    failures++;
  }
}

// Smooth shading, a bright disc and a striped square on the 0..255 scale.
std::vector<float> make_picture(int w, int h, int channels) {
  std::vector<float> im(static_cast<size_t>(w) * h * channels);
  for (int c = 0; c < channels; c++)
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        float v = 60.0f + 80.0f * x / w + 20.0f * c;
        const float dx = x - 0.35f * w, dy = y - 0.4f * h;
        if (dx * dx + dy * dy < 0.04f * w * h) v = 200.0f - 30.0f * c;
        if (x > w / 2 && y > h / 2) v = ((x / 3) % 2) ? 40.0f : 170.0f;
        im[(static_cast<size_t>(c) * h + y) * w + x] = v;
      }
  return im;
}

double psnr(const std::vector<float> &a, const std::vector<float> &b) {
  double se = 0.0;
  for (size_t i = 0; i < a.size(); i++) se += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
  return 10.0 * std::log10(255.0 * 255.0 / (se / a.size()));
}

void denoise(int w, int h, int channels, float sigma, int window_flag) {
  const std::vector<float> clean = make_picture(w, h, channels);
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, sigma);
  std::vector<float> noisy(clean);
  for (float &v : noisy) v += noise(gen);

  std::vector<float> denoised(clean.size(), 0.0f);
  const std::vector<float> before(noisy);
  DCTdenoising(noisy, denoised, w, h, channels, sigma, window_flag);

  const double p_noisy = psnr(clean, noisy), p_denoised = psnr(clean, denoised);
  std::printf("denoise %dx%dx%d sigma %g window %s: PSNR noisy %.2f dB, denoised %.2f dB\n", w, h,
              channels, sigma, window_flag == 0 ? "16x16" : "8x8", p_noisy, p_denoised);
  check(noisy == before, "the noisy image is left unchanged");
  check(p_denoised > p_noisy + 3.0, "denoising gains more than 3 dB");
}

// The 2-D DCTs are orthonormal: the DC coefficient is the block's sum over its
// side, and forward then inverse gives the block back.
struct DctFigures {
  double dc_error, roundtrip_error;
};

template <void (*dct)(std::vector<std::vector<float>> &, int)>
DctFigures dct_figures(int n) {
  std::vector<std::vector<float>> patch(n, std::vector<float>(n));
  double sum = 0.0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      patch[i][j] = static_cast<float>((i * 31 + j * 17) % 256);
      sum += patch[i][j];
    }
  const std::vector<std::vector<float>> orig(patch);
  dct(patch, 1);
  DctFigures f = {std::fabs(patch[0][0] - sum / n), 0.0};
  dct(patch, -1);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      f.roundtrip_error = std::fmax(f.roundtrip_error, std::fabs(patch[i][j] - orig[i][j]));
  return f;
}

void block_dcts() {
  const DctFigures f8 = dct_figures<DCT2D>(8), f16 = dct_figures<DCT2D16x16>(16);
  std::printf("DCT: DC error %.3g (8x8), %.3g (16x16); round trip error %.3g, %.3g\n", f8.dc_error,
              f16.dc_error, f8.roundtrip_error, f16.roundtrip_error);
  check(f8.dc_error < 1e-2 && f16.dc_error < 1e-2, "the block DCTs are orthonormal");
  check(f8.roundtrip_error < 1e-3 && f16.roundtrip_error < 1e-3,
        "the block DCTs invert each other");
}

void wavelet() {
  std::vector<float> lp_dec, hp_dec, lp_rec, hp_rec;
  bior15_coef(lp_dec, hp_dec, lp_rec, hp_rec);
  const unsigned n = 8;
  // A constant block: all its energy ends in the coarsest low-pass sample.
  const std::vector<float> block(n * n, 10.0f);
  std::vector<float> coef(n * n, 0.0f);
  bior_2d_forward(block, coef, n, 0, n, 0, lp_dec, hp_dec);
  // std::max, not fmax: GCC 12 for arm64 fails to vectorise that reduction.
  double detail = 0.0;
  for (unsigned i = 1; i < n * n; i++) detail = std::max(detail, double(std::fabs(coef[i])));
  std::printf("bior1.5 of a constant 8x8 block: DC %.4f, largest detail %.3g\n", coef[0], detail);
  check(std::fabs(coef[0] - 80.0f) < 1e-3f && detail < 1e-3, "constant block transform");
}

void hadamard() {
  const unsigned n = 16;
  std::vector<float> v(n), tmp(n / 2);
  for (unsigned i = 0; i < n; i++) v[i] = static_cast<float>(i * i % 7);
  const std::vector<float> orig(v);
  hadamard_transform(v, tmp, n, 0);
  const float dc = v[0];
  hadamard_transform(v, tmp, n, 0);
  bool exact = true;
  for (unsigned i = 0; i < n; i++) exact = exact && v[i] == n * orig[i];
  std::printf("Hadamard of 16 samples: DC %g, applied twice %s 16 x input\n", dc,
              exact ? "gives exactly" : "does not give");
  float sum = 0.0f;
  for (float x : orig) sum += x;
  check(dc == sum && exact, "Hadamard transform");
}

}  // namespace

int main() {
  denoise(64, 48, 1, 20.0f, 0);
  denoise(40, 40, 3, 15.0f, 1);
  block_dcts();
  wavelet();
  hadamard();
  if (failures != 0) {
    std::printf("%d figure(s) wrong\n", failures);
    return 1;
  }
  std::printf("all figures as expected\n");
  return 0;
}
