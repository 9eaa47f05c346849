/*
 * Holds the rules for denoising an image on its own sample scale. denoise_image is the whole-image
 * path: it copies out the colour planes, estimates sigma from a sample of rows if none was given,
 * checks it, runs the chosen denoiser and writes the colour back. WorkScale converts samples and
 * sigma for the parts that work on 0..255. The helpers for bands, sampling and scaling can also be
 * called separately.
 */
#include "dctsuite/image_denoise.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "denoise/DCTdenoising.h"
#include "estimate/noise_estimate.h"
#include "parallel/parallel.h"

namespace dctsuite {

namespace {

// The estimate reads at most about this many samples; bands of kBandRows
// rows keep most of its patches away from the seams between them.
constexpr std::size_t kSampleSamples = std::size_t{1} << 23;
constexpr std::uint32_t kBandRows = 64;

}  // namespace

const char *method_name(Method m) { return m == Method::dct ? "dct" : "twostage"; }

ChannelLayout channel_layout(unsigned channels) {
  switch (channels) {
    case 1:
    case 2:
      return {1, channels == 2};
    case 3:
    case 4:
      return {3, channels == 4};
    default:
      throw std::invalid_argument(
          "an image has 1 to 4 channels (grey, grey+alpha, RGB, RGBA), not " +
          std::to_string(channels));
  }
}

unsigned thread_count(const DenoiseSettings &s) {
  return s.threads != 0 ? s.threads : default_threads();
}

WorkScale::WorkScale(Method m, double top) {
  // For dct, or a top of 255, the factor stays 1 and both conversions return at once.
  if (m != Method::twostage || top == 255.0) return;
  // Multiplying by 255 / top (exact for a top of 1) or dividing by
  // top / 255 (exact for 65535), so that the top lands on 255 itself.
  divide_ = top > 255.0;
  // A top of 65535 divides by 257, and a top of 1 multiplies by 255. The factor is thus at least 1
  // for any top above 0, and from_work applies the opposite operation.
  factor_ = static_cast<float>(divide_ ? top / 255.0 : 255.0 / top);
}

void WorkScale::to_work(float *samples, std::size_t count) const {
  if (factor_ == 1.f) return;
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = divide_ ? samples[i] / factor_ : samples[i] * factor_;
}

void WorkScale::from_work(float *samples, std::size_t count) const {
  if (factor_ == 1.f) return;
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = divide_ ? samples[i] * factor_ : samples[i] / factor_;
}

float WorkScale::work_sigma(double sigma) const {
  float s = static_cast<float>(sigma);
  // Noise deviation scales with the samples, so sigma takes the same conversion: 514 on a 16-bit
  // scale becomes 2.
  to_work(&s, 1);
  return s;
}

std::string check_sigma(double sigma, double top) {
  std::ostringstream m;
  // NaN compares false with everything, so it needs the isfinite test to be refused.
  if (!std::isfinite(sigma) || sigma < 0.0) {
    m << "sigma must be a finite number >= 0, not " << sigma;
    return m.str();
  }
  if (sigma > top) {
    // The message converts the number as if it had been meant for 0..255: a sigma of 10 on a float
    // image is shown as about 0.039.
    m << "sigma " << sigma << " is beyond the image's whole scale 0.." << top
      << ": give the noise on the image's own scale (" << sigma << " on 0..255 is "
      << sigma * top / 255.0 << " here)";
    return m.str();
  }
  return "";
}

std::vector<RowBand> estimate_bands(std::uint32_t width, std::uint32_t height, unsigned colour) {
  const std::size_t row = static_cast<std::size_t>(width) * colour;
  // Images of up to 128 rows are read whole however wide they are, as there is little room for
  // separate bands.
  if (row * height <= kSampleSamples || height <= 2 * kBandRows) return {{0, height}};
  // An RGB image 10000 wide has 30000 samples a row and 1920000 a band, so n is 4. At a height of
  // 8000 the bands start at rows 968, 2968, 4968 and 6968. Very wide images still get one band.
  const std::size_t n = std::max<std::size_t>(1, kSampleSamples / (row * kBandRows));
  std::vector<RowBand> bands;
  for (std::size_t k = 0; k < n; ++k) {
    // The middle of each of n equal stretches of the height.
    const std::size_t mid = (2 * k + 1) * height / (2 * n);
    // The inner min stops the unsigned subtraction from wrapping near the top, and the outer one
    // keeps the band's last row inside the image.
    const std::uint32_t y = static_cast<std::uint32_t>(
        std::min<std::size_t>(height - kBandRows, mid - std::min<std::size_t>(mid, kBandRows / 2)));
    // Skipping a band that would overlap the previous one keeps any row from being counted twice.
    if (!bands.empty() && y < bands.back().y + bands.back().rows) continue;
    bands.push_back({y, kBandRows});
  }
  return bands;
}

std::uint32_t sample_rows(const std::vector<RowBand> &bands) {
  std::uint32_t n = 0;
  for (const RowBand &b : bands) n += b.rows;
  return n;
}

double estimate_noise(const std::vector<float> &sample, std::uint32_t width, std::uint32_t rows,
                      unsigned colour, double top) {
  // Built for twostage whatever denoiser is in use, because a WorkScale for dct would leave the
  // samples unscaled and the estimator expects 0..255.
  const WorkScale to255(Method::twostage, top);
  if (top == 255.0) return estimate_sigma(sample.data(), width, rows, colour);
  std::vector<float> scaled(sample);
  to255.to_work(scaled.data(), scaled.size());
  // The estimate comes out on 0..255 and is mapped back to the image's scale.
  return estimate_sigma(scaled.data(), width, rows, colour) * top / 255.0;
}

std::vector<float> noise_sample(const std::vector<float> &colour_planes, std::uint32_t width,
                                std::uint32_t height, unsigned colour) {
  const std::vector<RowBand> bands = estimate_bands(width, height, colour);
  const std::uint32_t rows = sample_rows(bands);
  const std::size_t w = width;
  std::vector<float> sample(w * rows * colour);
  for (unsigned c = 0; c < colour; ++c) {
    float *dst = sample.data() + c * w * rows;
    for (const RowBand &b : bands) {
      // The source offset counts rows of the full planes, c * height + b.y, while dst simply runs
      // on. Each channel of the sample is therefore its bands stacked without gaps, sample_rows
      // high.
      const float *src = colour_planes.data() + (c * static_cast<std::size_t>(height) + b.y) * w;
      dst = std::copy(src, src + b.rows * w, dst);
    }
  }
  return sample;
}

tarnel::Options twostage_options(float work_sigma, unsigned threads) {
  tarnel::Options opt;
  opt.sigma = work_sigma;
  opt.threads = threads;
  return opt;
}

void denoise_planes(const DenoiseSettings &s, double sigma, double top,
                    const std::vector<float> &colour_planes, std::uint32_t width,
                    std::uint32_t height, unsigned colour, std::vector<float> &out) {
  const unsigned threads = thread_count(s);
  const std::size_t n = static_cast<std::size_t>(width) * height * colour;
  // This denoiser runs on the image's own scale, so samples and sigma go in unconverted. The
  // window is passed as a flag: 0 for 16, 1 for any other value.
  if (s.method == Method::dct) {
    out.resize(n);
    DCTdenoising_threads(colour_planes, out, static_cast<int>(width), static_cast<int>(height),
                         static_cast<int>(colour), static_cast<float>(sigma),
                         s.window == 16 ? 0 : 1, threads);
    return;
  }
  const WorkScale scale(s.method, top);
  // The input is const and the scaling works in place, hence the copy.
  std::vector<float> work(colour_planes.begin(), colour_planes.begin() + n), basic;
  scale.to_work(work.data(), n);
  const std::string refused = tarnel::denoise(twostage_options(scale.work_sigma(sigma), threads),
                                              work, width, height, colour, basic, out);
  // The core reports a refusal as a non-empty string. It is thrown before out is scaled back.
  if (!refused.empty()) throw std::invalid_argument(refused);
  scale.from_work(out.data(), out.size());
}

DenoiseReport denoise_image(const DenoiseSettings &s, double top, std::vector<float> &planes,
                            std::uint32_t width, std::uint32_t height, ChannelLayout layout) {
  const std::size_t n = static_cast<std::size_t>(width) * height * layout.colour;
  // Checked before the copy below, which would otherwise run past the end of a short vector. n /
  // colour is the size of one plane, the room alpha needs.
  if (planes.size() < n + (layout.alpha ? n / layout.colour : 0))
    throw std::invalid_argument("the image holds fewer samples than its size");
  std::vector<float> colour(planes.begin(), planes.begin() + n), out;
  DenoiseReport r{s.noise.sigma, s.noise.estimated()};
  if (r.estimated)
    r.sigma = estimate_noise(noise_sample(colour, width, height, layout.colour), width,
                             sample_rows(estimate_bands(width, height, layout.colour)),
                             layout.colour, top);
  // Applies to estimated and given sigmas alike, before planes has been changed.
  const std::string bad = check_sigma(r.sigma, top);
  if (!bad.empty()) throw std::invalid_argument(bad);
  denoise_planes(s, r.sigma, top, colour, width, height, layout.colour, out);
  // Colour planes come first in planes, so the result goes over them and the alpha plane behind
  // them was never part of the work.
  std::copy(out.begin(), out.end(), planes.begin());
  return r;
}

}  // namespace dctsuite
