#include "tarnel/params.h"

namespace tarnel {

// Tuned on the open photographs with scripts/quality; the figures behind
// each choice are in docs/quality.md.
Params params_for(float sigma, bool grouping) {
  Params p;
  p.grouping = grouping;
  p.kaiser_beta = 2.f;
  p.blend = false;
  p.unclip = false;
  p.hard_lambda_alt = 0.f;
  if (!grouping) {
    // With a step of one every sample gets 64 estimates, which a flat window
    // averages best.
    p.kaiser_beta = 0.f;
    p.hard = {1, 0, 1, 0.f, 3.f};
    p.wien = {1, 0, 1, 0.f, 0.f};
    return p;
  }
  // Step 4 for speed at little cost. The stage-2 distance limit keeps large
  // groups apart from unlike blocks; stage 1's noisy distances need a loose
  // one. The mix with the window estimate rescues smooth pictures, and
  // mapping back through the clipped mean keeps 8-bit inputs unbiased.
  p.blend = true;
  p.unclip = true;
  if (sigma <= 12.f) {
    // At low noise large groups cost textured pictures more than they give
    // smooth ones. A higher stage-1 threshold helps smooth pictures and
    // hurts textured ones, so the risk estimate picks one per image.
    p.hard = {4, 12, 16, 16.f, 2.6f};
    p.wien = {4, 12, 16, 8.f, 0.f};
    p.hard_lambda_alt = 3.2f;
  } else {
    // Smooth, low-contrast areas need groups large enough to average them.
    p.hard = {4, 16, 32, 16.f, 2.6f};
    p.wien = {4, 16, 64, 0.25f, 0.f};
  }
  return p;
}

Params params_of(const Options &opt) {
  return opt.use_params ? opt.params : params_for(opt.sigma, true);
}

}  // namespace tarnel
