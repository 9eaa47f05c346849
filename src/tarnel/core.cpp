/*
 * Refuses unusable arguments before any output is touched, then fills the first-stage and final
 * images by one of two routes, and last, if asked, maps both back through the clipped mean.
 * Because denoise starts with check, the later steps can count on a non-empty image of 1 or 3
 * planes, a finite sigma and at least one thread.
 */
#include "tarnel/core.h"

#include <cmath>
#include <cstdint>

#include "parallel/parallel.h"
#include "tarnel/clipping.h"
#include "tarnel/mix.h"
#include "tarnel/params.h"
#include "tarnel/stages.h"

namespace tarnel {

std::string check(const Options &opt, std::size_t samples, unsigned width, unsigned height,
                  unsigned chnls) {
  if ((opt.tau_hard != TARNEL_DCT && opt.tau_hard != TARNEL_BIOR) ||
      (opt.tau_wien != TARNEL_DCT && opt.tau_wien != TARNEL_BIOR))
    return "unknown 2-D transform code";
  // Codes run from 0 to TARNEL_RGB, so one upper bound covers them; grey images are held to it
  // too.
  if (opt.color_space > TARNEL_RGB) return "unknown colour space code";
  // The planes, mirrored out by a block on every side, are indexed in 32
  // bits.
  if (((uint64_t)width + 2 * (uint64_t)kPad) * ((uint64_t)height + 2 * (uint64_t)kPad) > UINT32_MAX)
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + " is too large";
  const uint64_t count = (uint64_t)width * height * chnls;
  // Zero needs its own test, since an image of width 0 with no samples would match its count. A
  // 64x48 image of 3 planes must bring 9216.
  if (count == 0 || count != samples || (chnls != 1 && chnls != 3))
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + "x" +
           std::to_string(chnls) + " does not match its " + std::to_string(samples) + " samples";
  // NaN, infinite (or overflowed, such as 1e40) and negative levels give no
  // meaningful thresholds.
  if (!(opt.sigma >= 0.f) || !std::isfinite(opt.sigma))
    return "sigma must be a finite number, not negative";
  if (opt.threads == 0) return "the thread count must be at least 1";
  if (opt.use_params) {
    // Looked at only under use_params: the zeros Options holds by default would fail on step.
    for (const StageParams *s : {&opt.params.hard, &opt.params.wien})
      if (s->step == 0 || s->max_group == 0 || s->max_group > 1024)
        return "stage parameters out of range";
  }
  return "";
}

std::string denoise(const Options &opt, const std::vector<float> &noisy, unsigned width,
                    unsigned height, unsigned chnls, std::vector<float> &basic,
                    std::vector<float> &final_estimate) {
  std::string err = check(opt, noisy.size(), width, height, chnls);
  if (!err.empty()) return err;
  const Params params = params_of(opt);
  const float sigma = opt.sigma;
  if (blends(opt, width, height))
    mixed_estimates(opt, noisy, width, height, chnls, basic, final_estimate);
  else
    two_stages(opt, params, noisy, width, height, chnls, basic, final_estimate);
  if (params.unclip) {
    // Taken once from the whole noisy image, not per range: a range without a sample at 0 would
    // otherwise leave that end open, and results would vary with the split. Samples spanning 0 to
    // 240 set lo but not hi.
    const ClipEnds ends = clipped_ends(noisy.data(), noisy.size(), opt.threads);
    // Sample by sample, so in ranges on the threads (each range builds its
    // own small table).
    const std::size_t least = dctsuite::kMinSamplesPerChunk;
    for (std::vector<float> *img : {&basic, &final_estimate})
      dctsuite::parallel_for(img->size(), opt.threads, least,
                             [&](std::size_t begin, std::size_t end) {
                               undo_clipping(sigma, ends, img->data() + begin, end - begin);
                             });
  }
  return "";
}

}  // namespace tarnel
