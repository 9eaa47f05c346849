// Accuracy of the noise model and quality of denoising with it, on a clean
// photograph with Poisson-Gaussian noise of a known model (scripts/noise-model).
//
//   noise_model_eval estimate CLEAN.png A B SEED DEPTH
//       prints, per channel, "c a b sd10 sd10_est sd50 sd50_est" (the noise
//       standard deviation at 10 % and 50 % grey, true and estimated, on the
//       0..255 scale), then "patches N trusted T ms M";
//   noise_model_eval denoise CLEAN.png A B SEED DEPTH
//       prints "psnr_noisy psnr_model sigma_est best_sigma psnr_best
//       psnr_true a_est psnr_est" where
//       psnr_model is the two-stage denoiser under the estimated model
//       (noise_model/denoise.h's auto_model, as the dctsuite command runs
//       it by default) and psnr_best the best single sigma of the
//       two-stage denoiser, searched with the clean image around the white
//       noise estimate, psnr_true the two-stage denoiser at sigma sqrt(B)
//       (for white noise, A = 0: the sigma path) and a_est the estimated a
//       of the first channel (0: the model read the noise as white),
//       psnr_est the two-stage denoiser at sigma_est (the sigma path as
//       `dctsuite denoise --noise gaussian` runs it);
//   noise_model_eval approach NAME CLEAN.png A B SEED
//       the estimate of another approach, for docs/noise.md (8-bit, grey or
//       each channel), printed as estimate's rows: NAME "wavelet" (the
//       finest diagonal wavelet band of every 2 x 2 block, its robust
//       spread per level of the block's 8 x 8 neighbourhood) or "levelsets"
//       (the residual of a 3 x 3 mean in every level set of the 8 x 8 mean);
//   noise_model_eval time IMAGE.png RUNS [A B SEED DEPTH]
//       prints the median milliseconds of the model estimate and of the
//       white-noise estimate on the image (with that noise added, on the
//       0..255 scale).
// A and B on the 0..255 scale. DEPTH 8: rounded and clipped to 0..255 as
// an 8-bit PNG holds it; 16: z * 257 rounded and clipped to 0..65535 (the
// model then on that scale); 0: float, not clipped. PSNRs on the 0..255
// scale of the output rounded to DEPTH's samples. One thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "estimate/noise_estimate.h"
#include "io/io_png.h"
#include "noise/mt19937ar.h"
#include "noise/poisson_gaussian_noise.h"
#include "noise_model/denoise.h"
#include "noise_model/estimate.h"

namespace {

struct Image {
  std::vector<float> s;
  std::size_t w = 0, h = 0, c = 0;
};

bool load(const char *path, Image &im) {
  float *d = io_png_read_f32(path, &im.w, &im.h, &im.c);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  im.s.assign(d, d + im.w * im.h * im.c);
  std::free(d);
  return true;
}

// The noisy file's samples, on its own scale (0..255 or 0..65535).
std::vector<float> noisy_file(const Image &clean, double a, double b, unsigned long seed,
                              int depth) {
  std::vector<float> z(clean.s.size());
  mt_state st;
  mt_init_genrand_r(&st, seed);
  add_poisson_gaussian_noise(st, clean.s.data(), z.data(), z.size(), a, b);
  if (depth == 8)
    for (float &v : z) v = std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f);
  if (depth == 16)
    for (float &v : z) v = std::clamp(std::floor(v * 257.0f + 0.5f), 0.0f, 65535.0f);
  return z;
}

double scale_of(int depth) { return depth == 16 ? 65535.0 : 255.0; }

// PSNR on the 0..255 scale of `x` (on the file's scale) rounded to its samples.
double psnr(const std::vector<float> &clean, const std::vector<float> &x, int depth) {
  const double to255 = depth == 16 ? 1.0 / 257.0 : 1.0;
  double se = 0;
  for (std::size_t i = 0; i < clean.size(); i++) {
    double v = x[i];
    if (depth != 0) v = std::clamp(std::floor(v + 0.5), 0.0, scale_of(depth));
    const double d = v * to255 - clean[i];
    se += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(clean.size())));
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

dctsuite::NoiseModelEstimate estimate(const Image &im, const std::vector<float> &z, int depth) {
  dctsuite::NoiseModelOptions o;
  o.white = scale_of(depth);
  return dctsuite::estimate_noise_model(z.data(), im.w, im.h, im.c, o);
}

// Box mean of side r around each sample (clamped at the borders).
std::vector<float> box_mean(const float *im, std::size_t w, std::size_t h, int r) {
  std::vector<float> out(w * h);
  for (std::size_t y = 0; y < h; y++)
    for (std::size_t x = 0; x < w; x++) {
      double s = 0;
      int n = 0;
      for (int dy = -r / 2; dy < r - r / 2; dy++)
        for (int dx = -r / 2; dx < r - r / 2; dx++) {
          const long yy = static_cast<long>(y) + dy, xx = static_cast<long>(x) + dx;
          if (yy < 0 || xx < 0 || yy >= static_cast<long>(h) || xx >= static_cast<long>(w))
            continue;
          s += im[yy * static_cast<long>(w) + xx];
          n++;
        }
      out[y * w + x] = static_cast<float>(s / n);
    }
  return out;
}

// The line through per-level robust variances ((median |r| / 0.6745)^2 /
// gain) of the residuals r binned by level, least squares weighted by count.
void fit_levels(const std::vector<std::pair<float, float>> &lr, double gain, double &a, double &b) {
  std::vector<std::vector<float>> bins(32);
  std::vector<double> sum(32, 0);
  for (const auto &p : lr) {
    const std::size_t k = std::min<std::size_t>(31, static_cast<std::size_t>(p.first / 8));
    bins[k].push_back(std::fabs(p.second));
    sum[k] += p.first;
  }
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t k = 0; k < 32; k++) {
    std::vector<float> &v = bins[k];
    if (v.size() < 50) continue;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    const double s = v[v.size() / 2] / 0.6745, var = s * s / gain, x = sum[k] / v.size();
    const double wgt = static_cast<double>(v.size());
    sw += wgt;
    sx += wgt * x;
    sy += wgt * var;
    sxx += wgt * x * x;
    sxy += wgt * x * var;
  }
  a = (sw * sxy - sx * sy) / (sw * sxx - sx * sx);
  b = (sy - a * sx) / sw;
}

void other_approach(const char *name, const Image &im, const std::vector<float> &z, double a0,
                    double b0) {
  const std::size_t w = im.w, h = im.h;
  for (std::size_t c = 0; c < im.c; c++) {
    const float *p = z.data() + c * w * h;
    const std::vector<float> level = box_mean(p, w, h, 8);
    std::vector<std::pair<float, float>> lr;
    double gain = 1;
    if (std::strcmp(name, "wavelet") == 0) {
      for (std::size_t y = 0; y + 1 < h; y += 2)
        for (std::size_t x = 0; x + 1 < w; x += 2) {
          const float q[4] = {p[y * w + x], p[y * w + x + 1], p[(y + 1) * w + x],
                              p[(y + 1) * w + x + 1]};
          bool clipped = false;
          for (float v : q) clipped |= v <= 0 || v >= 255;
          if (!clipped) lr.push_back({level[y * w + x], 0.5f * (q[0] - q[1] - q[2] + q[3])});
        }
    } else {
      const std::vector<float> m3 = box_mean(p, w, h, 3);
      gain = 8.0 / 9.0;  // var(x - mean3x3) for white noise
      for (std::size_t i = 0; i < w * h; i++)
        if (p[i] > 0 && p[i] < 255) lr.push_back({level[i], p[i] - m3[i]});
    }
    double a, b;
    fit_levels(lr, gain, a, b);
    a = std::max(0.0, a);
    b = std::max(0.0, b);
    std::printf("%zu %.4f %.3f %.3f %.3f %.3f %.3f\n", c, a, b, std::sqrt(a0 * 25.5 + b0),
                std::sqrt(a * 25.5 + b), std::sqrt(a0 * 127.5 + b0), std::sqrt(a * 127.5 + b));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 7 && std::strcmp(argv[1], "approach") == 0) {
    Image clean;
    if (!load(argv[3], clean)) return 1;
    const double a = std::atof(argv[4]), b = std::atof(argv[5]);
    const std::vector<float> z = noisy_file(clean, a, b, std::strtoul(argv[6], nullptr, 10), 8);
    other_approach(argv[2], clean, z, a, b);
    return 0;
  }
  if ((argc == 4 || argc == 8) && std::strcmp(argv[1], "time") == 0) {
    Image im;
    if (!load(argv[2], im)) return 1;
    if (argc == 8) {
      const int depth = std::atoi(argv[7]);
      im.s = noisy_file(im, std::atof(argv[4]), std::atof(argv[5]),
                        std::strtoul(argv[6], nullptr, 10), depth);
      if (depth == 16)
        for (float &v : im.s) v /= 257.0f;
    }
    const int runs = std::max(1, std::atoi(argv[3]));
    std::vector<double> tm, ts;
    for (int r = 0; r < runs; r++) {
      auto t0 = std::chrono::steady_clock::now();
      const auto e = dctsuite::estimate_noise_model(im.s.data(), im.w, im.h, im.c);
      tm.push_back(ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      const double s = dctsuite::estimate_sigma(im.s.data(), im.w, im.h, im.c);
      ts.push_back(ms_since(t0));
      if (e.patches == 0 && s < 0) return 1;  // keeps both calls
    }
    std::sort(tm.begin(), tm.end());
    std::sort(ts.begin(), ts.end());
    std::printf("%.2f %.2f\n", tm[tm.size() / 2], ts[ts.size() / 2]);
    return 0;
  }
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: noise_model_eval estimate|denoise CLEAN.png A B SEED DEPTH\n"
                 "       noise_model_eval time IMAGE.png RUNS\n");
    return 2;
  }
  Image clean;
  if (!load(argv[2], clean)) return 1;
  const double a = std::atof(argv[3]), b = std::atof(argv[4]);
  const unsigned long seed = std::strtoul(argv[5], nullptr, 10);
  const int depth = std::atoi(argv[6]);
  const std::vector<float> z = noisy_file(clean, a, b, seed, depth);
  const double k = depth == 16 ? 257.0 : 1.0;
  if (std::strcmp(argv[1], "estimate") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const dctsuite::NoiseModelEstimate e = estimate(clean, z, depth);
    const double ms = ms_since(t0);
    for (std::size_t c = 0; c < clean.c; c++) {
      // On the 0..255 scale: a' = a / k, b' = b / k^2.
      const double ea = e.model.a[c] / k, eb = e.model.b[c] / (k * k);
      std::printf("%zu %.4f %.3f %.3f %.3f %.3f %.3f\n", c, ea, eb, std::sqrt(a * 25.5 + b),
                  std::sqrt(std::max(0.0, ea * 25.5 + eb)), std::sqrt(a * 127.5 + b),
                  std::sqrt(std::max(0.0, ea * 127.5 + eb)));
    }
    std::printf("patches %zu trusted %d ms %.2f span %.3f\n", e.patches, e.trusted ? 1 : 0, ms,
                e.level_span);
    return 0;
  }
  if (std::strcmp(argv[1], "denoise") != 0) return 2;
  const unsigned w = static_cast<unsigned>(clean.w), h = static_cast<unsigned>(clean.h),
                 c = static_cast<unsigned>(clean.c);
  const dctsuite::NoiseModelEstimate e = estimate(clean, z, depth);
  dctsuite::ModelDenoiseOptions opt;
  std::vector<float> out;
  const dctsuite::NoiseModel model = dctsuite::auto_model(e, z.data(), w, h);
  const std::string err = dctsuite::denoise_with_model(opt, model, z, w, h, c, out);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const double p_model = psnr(clean.s, out, depth);
  // The single-sigma path on the 0..255 scale, as the programs take it.
  std::vector<float> z255(z);
  for (float &v : z255) v = static_cast<float>(v / k);
  const double est = dctsuite::estimate_sigma(z255.data(), w, h, c);
  const int d255 = depth == 16 ? 0 : depth;
  auto single = [&](double sigma) {
    std::vector<float> x(z255);
    dctsuite::run_denoiser(opt, sigma, x, w, h, c);
    if (depth == 16)
      for (float &v : x) v = std::clamp(std::floor(v * 257.0f + 0.5f), 0.0f, 65535.0f) / 257.0f;
    return psnr(clean.s, x, d255);
  };
  // A geometric grid upwards from 0.7 x the estimate, until two steps past
  // the best.
  double best = -1, best_sigma = 0;
  int worse = 0;
  for (double s = 0.7 * std::max(est, 1.0); s < 6 * std::max(est, 1.0) && worse < 2; s *= 1.12) {
    const double p = single(s);
    if (p > best) {
      best = p;
      best_sigma = s;
      worse = 0;
    } else {
      worse++;
    }
  }
  std::printf("%.3f %.3f %.3f %.3f %.3f %.3f %.4f %.3f\n", psnr(clean.s, z, depth), p_model, est,
              best_sigma, best, single(std::sqrt(b)), e.model.a[0] / k, single(est));
  return 0;
}
