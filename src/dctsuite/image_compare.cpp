/*
 * Computes MSE, PSNR and SSIM for planar images and formats them as JSON. compare_planes cuts each
 * channel into chunks of rows, and parallel jobs store one squared-error sum and one SSIM sum per
 * chunk. A serial pass then adds these up into scores per channel and overall. SSIM is found with
 * a separable window: row_moments filters along rows and ssim_rows down the columns.
 */
#include "dctsuite/image_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "parallel/parallel.h"

namespace dctsuite {

namespace {

constexpr int kRadius = 5;
constexpr std::size_t kChunkRows = 32;

struct Kernel {
  double g[2 * kRadius + 1];
  Kernel() {
    // The weights are left unnormalised, with 1 at the centre. Both passes divide by the sum of
    // the weights they used, which also covers windows cut at a border.
    for (int i = -kRadius; i <= kRadius; ++i) g[i + kRadius] = std::exp(-(i * i) / (2 * 1.5 * 1.5));
  }
};

// Window sums of x, y, xx, yy, xy along one row, the window cut at the
// ends and renormalised.
void row_moments(const Kernel &k, const float *x, const float *y, std::size_t width, double *out) {
  for (std::size_t i = 0; i < width; ++i) {
    double s[5] = {0, 0, 0, 0, 0}, wsum = 0;
    // Signed arithmetic, because i - kRadius drops below zero near the left edge. At i = 2 in a
    // wide row the window is 0..7, eight samples instead of eleven.
    const long lo = std::max<long>(0, static_cast<long>(i) - kRadius);
    const long hi = std::min<long>(static_cast<long>(width) - 1, static_cast<long>(i) + kRadius);
    for (long j = lo; j <= hi; ++j) {
      const double g = k.g[j - static_cast<long>(i) + kRadius], a = x[j], b = y[j];
      s[0] += g * a;
      s[1] += g * b;
      s[2] += g * a * a;
      s[3] += g * b * b;
      s[4] += g * a * b;
      wsum += g;
    }
    // out holds five runs of width values, one per moment, and ssim_rows indexes them the same
    // way.
    for (int m = 0; m < 5; ++m) out[m * width + i] = s[m] / wsum;
  }
}

// The sum of SSIM over rows [y0, y1) of one plane.
double ssim_rows(const float *x, const float *y, std::size_t width, std::size_t height,
                 std::size_t y0, std::size_t y1, double c1, double c2) {
  const Kernel k;
  // The chunk needs kRadius rows of context on either side, and the min keeps the unsigned
  // subtraction from wrapping. For rows 32..63 of 100, r0 is 27 and r1 is 69, so 42 rows are
  // filtered. Neighbouring chunks filter the shared rows again, which lets them run independently.
  const std::size_t r0 = y0 - std::min<std::size_t>(y0, kRadius);
  const std::size_t r1 = std::min(height, y1 + kRadius);
  std::vector<double> rows((r1 - r0) * 5 * width);
  for (std::size_t r = r0; r < r1; ++r)
    row_moments(k, x + r * width, y + r * width, width, rows.data() + (r - r0) * 5 * width);
  double total = 0;
  for (std::size_t r = y0; r < y1; ++r) {
    const long lo = std::max<long>(0, static_cast<long>(r) - kRadius);
    const long hi = std::min<long>(static_cast<long>(height) - 1, static_cast<long>(r) + kRadius);
    for (std::size_t i = 0; i < width; ++i) {
      double m[5] = {0, 0, 0, 0, 0}, wsum = 0;
      for (long j = lo; j <= hi; ++j) {
        const double g = k.g[j - static_cast<long>(r) + kRadius];
        // Row j of the image sits at j - r0 in the buffer, since the buffer starts with the
        // context rows.
        const double *row = rows.data() + (static_cast<std::size_t>(j) - r0) * 5 * width;
        for (int q = 0; q < 5; ++q) m[q] += g * row[q * width + i];
        wsum += g;
      }
      for (double &v : m) v /= wsum;
      // Variances and covariance follow from the moments, as the mean of the product less the
      // product of the means.
      const double vx = m[2] - m[0] * m[0], vy = m[3] - m[1] * m[1], cxy = m[4] - m[0] * m[1];
      // c1 and c2 keep the quotient defined in flat areas: where both images are all zero it is c1
      // * c2 / (c1 * c2) = 1.
      total += ((2 * m[0] * m[1] + c1) * (2 * cxy + c2)) /
               ((m[0] * m[0] + m[1] * m[1] + c1) * (vx + vy + c2));
    }
  }
  return total;
}

double psnr(double mse, double top) {
  // At top 255 an MSE of 65.025 gives a ratio of 1000, hence 30 dB. Zero is split off to avoid the
  // division.
  return mse > 0 ? 10.0 * std::log10(top * top / mse) : std::numeric_limits<double>::infinity();
}

void put_number(std::string &s, double v) {
  char buf[40];
  // JSON has no notation for infinity or NaN, so both become null.
  if (std::isfinite(v))
    std::snprintf(buf, sizeof buf, "%.6g", v);
  else
    std::snprintf(buf, sizeof buf, "null");
  s += buf;
}

void put_score(std::string &s, const Score &c) {
  s += "\"psnr\": ";
  put_number(s, c.psnr);
  s += ", \"ssim\": ";
  put_number(s, c.ssim);
  s += ", \"mse\": ";
  put_number(s, c.mse);
}

}  // namespace

Comparison compare_planes(const float *ref, const float *img, std::size_t width, std::size_t height,
                          unsigned channels, double top, unsigned threads) {
  const std::size_t plane = width * height;
  const double c1 = (0.01 * top) * (0.01 * top), c2 = (0.03 * top) * (0.03 * top);
  // Rounded up so that the last chunk may be short: 100 rows make 4 chunks, the last of 4 rows.
  const std::size_t chunks = (height + kChunkRows - 1) / kChunkRows;
  // Per chunk of rows, summed in chunk order: the same sums for every
  // thread count.
  std::vector<double> ssim(chunks * channels), sq(chunks * channels);
  parallel_for_each(chunks * channels, threads, [&](std::size_t job) {
    // Jobs run through all chunks of one channel before the next: with 4 chunks, job 6 is chunk 2
    // of channel 1. Each job writes only its own slots, so no lock is needed.
    const std::size_t c = job / chunks, k = job % chunks;
    const std::size_t y0 = k * kChunkRows, y1 = std::min(height, y0 + kChunkRows);
    const float *x = ref + c * plane, *y = img + c * plane;
    double e = 0;
    for (std::size_t i = y0 * width; i < y1 * width; ++i) {
      const double d = static_cast<double>(x[i]) - y[i];
      e += d * d;
    }
    sq[job] = e;
    ssim[job] = ssim_rows(x, y, width, height, y0, y1, c1, c2);
  });
  Comparison r;
  double all_sq = 0, all_ssim = 0;
  for (unsigned c = 0; c < channels; ++c) {
    double e = 0, s = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
      e += sq[c * chunks + k];
      s += ssim[c * chunks + k];
    }
    Score sc;
    sc.mse = e / static_cast<double>(plane);
    sc.psnr = psnr(sc.mse, top);
    sc.ssim = s / static_cast<double>(plane);
    r.channels.push_back(sc);
    // Raw error sums are pooled, so the overall PSNR comes from the overall MSE and is not the
    // average of the channels' PSNRs.
    all_sq += e;
    all_ssim += sc.ssim;
  }
  r.all.mse = all_sq / static_cast<double>(plane * channels);
  r.all.psnr = psnr(r.all.mse, top);
  r.all.ssim = all_ssim / channels;
  return r;
}

std::string comparison_json(const Comparison &c, const std::vector<std::string> &names) {
  std::string s = "{";
  put_score(s, c.all);
  s += ", \"channels\": [";
  for (std::size_t i = 0; i < c.channels.size(); ++i) {
    s += i ? ", {" : "{";
    // names is indexed in step with the channels and must hold an entry for each. The text is
    // inserted unescaped.
    s += "\"name\": \"" + names[i] + "\", ";
    put_score(s, c.channels[i]);
    s += "}";
  }
  s += "]}";
  return s;
}

}  // namespace dctsuite
