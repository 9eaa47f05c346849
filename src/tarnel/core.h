// The two-stage denoising core behind run_tarnel: one entry point, denoise,
// driven by an Options value, with its parameters open for tests, tuning and
// other callers (the Python package wraps it). Denoising in pieces with the
// same bits: tarnel/pieces.h.
//
// denoise keeps no state between calls and touches nothing but its
// arguments: it may run on any number of threads at once, each call with its
// own images. Its results are the same bits for every thread count.
#ifndef TARNEL_CORE_H
#define TARNEL_CORE_H

#include <cstddef>
#include <string>
#include <vector>

#include "tarnel/tarnel.h"

namespace tarnel {

struct StageParams {
  unsigned step;       // spacing of the reference blocks
  unsigned radius;     // half side of the search window
  unsigned max_group;  // most blocks in a group (a power of two)
  float tau_match;     // largest mean squared distance of a group member,
                       // for noise of standard deviation 1 on the match plane
                       // (scaled by that plane's noise variance)
  float lambda;        // hard threshold, in noise standard deviations
};

struct Params {
  bool grouping;      // false: every block filtered alone, not grouped
  float kaiser_beta;  // shape of the aggregation window
  StageParams hard, wien;
  // true: the final estimate is the mix of the second stage's and the
  // 16x16 DCT window estimate (window.h) that minimises an unbiased
  // estimate of the mean squared error (computed from the noisy image alone).
  bool blend;
  // > 0 (with the blend on): a second stage-1 threshold, which replaces
  // hard.lambda when the same risk estimate finds the final estimate better
  // with it.
  float hard_lambda_alt;
  // true: where the noisy samples were clipped to 0..255 (a saved 8-bit
  // image), both estimates are mapped back through the clipped mean (see
  // tarnel/clipping.h), after the blend.
  bool unclip;
};

// The parameters run_tarnel uses at noise level sigma (smaller groups up to
// sigma 12); grouping false gives the ungrouped core (every overlapping
// block filtered alone, no blend).
Params params_for(float sigma, bool grouping);

// The sums of a stage are kept per band of this many image rows, counted
// from a block above the image's top, and added band after band: a crop of
// the image whose top lies a multiple of this below the image's top (and
// whose left edge a multiple of the step to the right) sees the same
// reference blocks in the same bands, so that far enough from its edges it
// gives the same bits.
unsigned band_rows(const StageParams &stage);

struct Options {
  float sigma = 0.f;  // noise standard deviation, 0..255 scale, finite, >= 0
  unsigned tau_hard = TARNEL_DCT, tau_wien = TARNEL_DCT;  // TARNEL_DCT or TARNEL_BIOR
  unsigned color_space = TARNEL_OPP;      // TARNEL_YUV .. TARNEL_RGB; ignored for grey
  bool sd_hard = false, sd_wien = false;  // weights from block standard deviations
  unsigned threads = 1;                   // at least 1
  bool use_params = false;                // true: `params` instead of params_for(sigma)
  Params params{};
};

// "" when denoise can run on an image of width x height x chnls planar
// samples (`samples` of them, chnls 1 or 3) with these options, else a
// one-line message saying why not.
std::string check(const Options &opt, std::size_t samples, unsigned width, unsigned height,
                  unsigned chnls);

// Denoises `noisy` (width x height x chnls planar samples on the 0..255
// scale, Gaussian noise of standard deviation opt.sigma) into `basic` (first
// stage) and `final_estimate` (second stage, with the first as its pilot;
// with params.blend its stage-1 threshold and its mix with the window
// estimate chosen on the whole image, tarnel/mix.h; with params.unclip both
// unclipped), both resized to the image; noisy is left unchanged and must
// not be either output. Returns check()'s message without touching the
// outputs when the arguments are refused, else "". Throws std::bad_alloc
// when memory runs out. Memory: about 7 x the image's float size, plus a
// band of rows per thread; with the blend, 6 more for the estimates it
// judges (9 where it judges a second stage-1 threshold).
std::string denoise(const Options &opt, const std::vector<float> &noisy, unsigned width,
                    unsigned height, unsigned chnls, std::vector<float> &basic,
                    std::vector<float> &final_estimate);

}  // namespace tarnel

#endif  // TARNEL_CORE_H
