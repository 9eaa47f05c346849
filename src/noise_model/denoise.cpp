/*
 * Carries an image onto the denoisers' scale, runs one of them and carries the result back.
 * model_plan checks the model and settles on either a plain gain or a stabilising curve per
 * channel followed by one gain and offset common to the channels. to_denoiser and from_denoiser
 * have to be given the same plan, as the second relies on the numbers the first used.
 * denoise_with_model chains these steps on a working copy and turns exceptions from the planning
 * into a returned message, while auto_model serves beforehand to choose the model.
 */
#include "noise_model/denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "denoise/DCTdenoising.h"
#include "estimate/noise_estimate.h"
#include "tarnel/core.h"

namespace dctsuite {
namespace {

// The stabilised samples are kept this far inside 0..255, so that the
// two-stage core never reads them as clipped: the exact inverse already
// accounts for the clipping of the noisy samples.
constexpr double kMargin = 2.0;
// The largest noise level the denoisers are given (an image of nearly one
// level would otherwise be stretched to the whole scale).
constexpr double kMaxSigma = 50.0;

}  // namespace

bool auto_takes_white(const NoiseModelEstimate &estimate) {
  return !estimate.trusted || is_white(estimate.model);
}

// A trusted model that is not white comes back unchanged. Otherwise the copy keeps its channels
// and white, and only a and b are replaced.
NoiseModel auto_model(const NoiseModelEstimate &estimate, const float *image, std::size_t width,
                      std::size_t height) {
  if (!auto_takes_white(estimate)) return estimate.model;
  NoiseModel m = estimate.model;
  const std::size_t n = width * height * m.channels;
  std::vector<float> scaled(image, image + n);
  const double to_255 = 255.0 / m.white;
  if (to_255 != 1.0)
    for (float &v : scaled) v = static_cast<float>(v * to_255);
  // The estimator runs on samples scaled to 0..255, so its sigma is divided back to the model's
  // scale: with white = 1, a reading of 5.1 becomes 0.02 and b becomes 0.0004.
  const double sigma = estimate_sigma(scaled.data(), width, height, m.channels) / to_255;
  for (std::size_t c = 0; c < m.channels; c++) {
    m.a[c] = 0;
    m.b[c] = sigma * sigma;
  }
  return m;
}

ModelPlan model_plan(const NoiseModel &model, const double *lo, const double *hi) {
  if (model.channels != 1 && model.channels != 3)
    throw std::invalid_argument("noise model: 1 or 3 channels");
  if (!(model.white > 0) || !std::isfinite(model.white))
    throw std::invalid_argument("noise model: white must be a positive number");
  ModelPlan plan;
  plan.channels = model.channels;
  double mean_b = 0;
  for (std::size_t c = 0; c < model.channels; c++) {
    // The conditions are negated as a whole so that a NaN, which fails every comparison, is
    // refused too.
    if (!(model.a[c] >= 0 && model.b[c] >= 0 && std::isfinite(model.a[c]) &&
          std::isfinite(model.b[c])))
      throw std::invalid_argument("noise model: a and b must be finite and >= 0");
    mean_b += model.b[c] / static_cast<double>(model.channels);
  }
  const double to_255 = 255.0 / model.white;
  if (is_white(model)) {
    plan.white = true;
    plan.gain = to_255;
    // The variances are averaged before the root is taken: b of 4, 4 and 16 at white = 255 gives
    // sqrt(8), about 2.83. This path returns without reading lo or hi.
    plan.sigma = std::sqrt(mean_b) * to_255;
    return plan;
  }
  ClippedEnds ends[3];
  for (std::size_t c = 0; c < model.channels; c++) {
    // The inverse maps onto 0..white: samples far past it (noise does not
    // take them there) are on another scale and would all come out as white.
    if (hi[c] > 2 * model.white || lo[c] < -model.white) {
      char msg[200];
      std::snprintf(msg, sizeof msg,
                    "noise model: the samples run from %g to %g, far outside the model's scale "
                    "0..%g (give the model on the samples' own scale)",
                    lo[c], hi[c], model.white);
      throw std::invalid_argument(msg);
    }
    ends[c].lo = lo[c] == 0.0;
    ends[c].hi = hi[c] == model.white;
    if (model.a[c] == 0 && model.b[c] == 0)
      throw std::invalid_argument("noise model: a channel without noise (a = b = 0)");
  }
  auto st = std::make_shared<const Stabiliser>(model, ends);
  // The range is taken over all channels together, because a single gain must leave the same noise
  // level in each of them.
  double flo = INFINITY, fhi = -INFINITY;
  for (std::size_t c = 0; c < model.channels; c++) {
    flo = std::min(flo, st->forward(c, lo[c]));
    fhi = std::max(fhi, st->forward(c, hi[c]));
  }
  plan.white = false;
  // A stabilised range of 2 to 22 gives gain 251 / 20 = 12.55 and offset 2 - 25.1 = -23.1, so its
  // ends land on 2 and 253. Ranges narrower than 251 / 50 = 5.02 get the capped gain, as does an
  // empty one, which would otherwise divide by zero.
  plan.gain = fhi > flo ? std::min(kMaxSigma, (255.0 - 2 * kMargin) / (fhi - flo)) : kMaxSigma;
  plan.offset = kMargin - plan.gain * flo;
  // Stabilised noise is taken to have deviation 1, so after scaling its deviation is the gain
  // itself.
  plan.sigma = plan.gain;
  plan.stabiliser = std::move(st);
  return plan;
}

ModelPlan model_plan(const NoiseModel &model, const float *image, std::size_t plane) {
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  // The bound of 3 keeps a larger channel count from running past lo and hi before the overload
  // called below throws on it.
  for (std::size_t c = 0; c < model.channels && c < 3; c++) {
    const float *p = image + c * plane;
    float mn = INFINITY, mx = -INFINITY;
    for (std::size_t i = 0; i < plane; i++) {
      mn = std::min(mn, p[i]);
      mx = std::max(mx, p[i]);
    }
    lo[c] = mn;
    hi[c] = mx;
  }
  return model_plan(model, lo, hi);
}

void to_denoiser(const ModelPlan &plan, float *image, std::size_t plane) {
  if (plan.white) {
    // The 0..255 scale itself is left bit for bit as it is.
    if (plan.gain == 1.0) return;
    const float g = static_cast<float>(plan.gain);
    for (std::size_t i = 0; i < plan.channels * plane; i++) image[i] *= g;
    return;
  }
  for (std::size_t c = 0; c < plan.channels; c++) {
    float *p = image + c * plane;
    for (std::size_t i = 0; i < plane; i++)
      p[i] = static_cast<float>(plan.offset + plan.gain * plan.stabiliser->forward(c, p[i]));
  }
}

void from_denoiser(const ModelPlan &plan, float *image, std::size_t plane) {
  if (plan.white) {
    if (plan.gain == 1.0) return;
    const float g = static_cast<float>(1.0 / plan.gain);
    for (std::size_t i = 0; i < plan.channels * plane; i++) image[i] *= g;
    return;
  }
  // Offset and gain come off before the curve is inverted: with gain 12.55 and offset -23.1, a
  // denoised 127.5 is handed to the inverse as 12.
  for (std::size_t c = 0; c < plan.channels; c++) {
    float *p = image + c * plane;
    for (std::size_t i = 0; i < plane; i++)
      p[i] = static_cast<float>(plan.stabiliser->inverse(c, (p[i] - plan.offset) / plan.gain));
  }
}

std::string run_denoiser(const ModelDenoiseOptions &options, double sigma,
                         std::vector<float> &image, unsigned width, unsigned height,
                         unsigned channels) {
  const float s = static_cast<float>(sigma);
  if (options.method == Denoiser::window) {
    if (options.window != 8 && options.window != 16) return "the window must be 8 or 16";
    if (width < static_cast<unsigned>(options.window) ||
        height < static_cast<unsigned>(options.window))
      return "the image is smaller than the window";
    DCTdenoising_threads(image, image, static_cast<int>(width), static_cast<int>(height),
                         static_cast<int>(channels), s, options.window == 16 ? 0 : 1,
                         options.threads);
    return "";
  }
  tarnel::Options opt;
  opt.sigma = s;
  opt.tau_hard = options.tau_hard;
  opt.tau_wien = options.tau_wien;
  opt.color_space = options.color_space;
  opt.sd_hard = options.sd_hard;
  opt.sd_wien = options.sd_wien;
  opt.threads = options.threads;
  opt.use_params = true;
  opt.params = tarnel::params_for(s, true);
  // The options can switch off blend and unclip but not switch them on where the parameters for
  // this noise level leave them off.
  opt.params.blend = opt.params.blend && options.blend;
  opt.params.unclip = opt.params.unclip && options.blend;
  std::vector<float> basic, final_estimate;
  std::string refused = tarnel::denoise(opt, image, width, height, channels, basic, final_estimate);
  // The result is swapped in only when nothing was refused.
  if (refused.empty()) image.swap(final_estimate);
  return refused;
}

std::string denoise_with_model(const ModelDenoiseOptions &options, const NoiseModel &model,
                               const std::vector<float> &noisy, unsigned width, unsigned height,
                               unsigned channels, std::vector<float> &denoised) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  // Both checks must precede model_plan, which reads model.channels whole planes from a bare
  // pointer and cannot tell how many samples there are.
  if (channels != model.channels) return "the noise model has another number of channels";
  if (noisy.size() < plane * channels) return "the image holds fewer samples than its size";
  ModelPlan plan;
  try {
    plan = model_plan(model, noisy.data(), plane);
  } catch (const std::exception &e) {
    return e.what();
  }
  // The denoiser works in place, hence the copy; samples beyond plane * channels are left out of
  // it.
  std::vector<float> work(noisy.begin(),
                          noisy.begin() + static_cast<std::ptrdiff_t>(plane * channels));
  to_denoiser(plan, work.data(), plane);
  std::string refused = run_denoiser(options, plan.sigma, work, width, height, channels);
  if (!refused.empty()) return refused;
  from_denoiser(plan, work.data(), plane);
  denoised.swap(work);
  return "";
}

}  // namespace dctsuite
