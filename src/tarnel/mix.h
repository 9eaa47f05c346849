// The mix of the second stage T with the 16x16 DCT window estimate D
// (window.h), final = a T + (1 - a) D, and the choice of the stage-1
// threshold, both judged on sample tiles of the noisy image alone by
// Stein's unbiased estimate of the mean squared error. The two stages and
// the window denoiser fail on different structures (grouping on smooth,
// low-contrast areas, where blocks of 8 average too little), so their mix
// beats both there.
//
// Every function here is a pure function of its arguments; the sums of a
// tile depend on its samples and its index alone, so that an image denoised
// in pieces (tarnel/pieces.h) makes the same choice as one denoise call.
#ifndef TARNEL_MIX_H
#define TARNEL_MIX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnel/core.h"

namespace tarnel {

struct Rect {
  unsigned x, y, w, h;
};

// opt as denoise runs it on the sample tiles: the blend and the unclipping
// off, one thread.
Options unblended(const Options &opt);

// opt with the choice's stage-1 threshold (as a piece is denoised).
Options with_choice(const Options &opt, bool alt);

// Whether denoise blends an image of width x height with these options.
bool blends(const Options &opt, unsigned width, unsigned height);

// The sample tiles of a width x height image denoised with opt (the whole
// image as one tile, for some small images).
std::vector<Rect> blend_tiles(const Options &opt, unsigned width, unsigned height);

// The terms of sample tile number `index`, from its samples alone (a
// tile_w x tile_h x chnls planar image).
struct MixTerms {
  // With r = y - D, d = T - D (y noisy, T second stage, D window estimate):
  // r.d, d.d, the divergences of T and D, and |y - T|^2.
  double rd = 0.0, dd = 0.0, div_t = 0.0, div_d = 0.0, rt = 0.0;
  double inside = 0.0;                  // the samples these sums run over
  double samples = 0.0, clipped = 0.0;  // the tile's samples, those at 0 or 255
  // The same for T made with the stage-1 threshold hard_lambda_alt.
  double rd_alt = 0.0, dd_alt = 0.0, div_alt = 0.0, rt_alt = 0.0;
};
MixTerms blend_terms(const Options &opt, const std::vector<float> &tile, unsigned tile_w,
                     unsigned tile_h, unsigned chnls, std::size_t index);

// The terms of every tile of a whole image, as blend_terms gives them, the
// tiles' runs shared among opt.threads threads.
std::vector<MixTerms> tile_terms(const Options &opt, const std::vector<float> &noisy, unsigned w,
                                 unsigned h, unsigned chnls, const std::vector<Rect> &tiles);

// From the terms of every tile, in tile order: whether the stage-1
// threshold hard_lambda_alt replaces hard.lambda, and the mix factor a in
// [0.25, 1] (1: unmixed).
struct MixChoice {
  bool alt;
  double a;
};
MixChoice blend_choice(const std::vector<MixTerms> &terms, float sigma);

// The whole image as its only tile: its own runs give the choice, the
// second stage made with the threshold chosen (final_estimate, unmixed),
// its basic estimate and the window estimate.
MixChoice image_as_sample(const Options &opt, const std::vector<float> &noisy, unsigned width,
                          unsigned height, unsigned chnls, std::vector<float> &basic,
                          std::vector<float> &final_estimate, std::vector<float> &window);

// final = a final + (1 - a) window, sample by sample (unchanged for a >= 1).
void blend_mix(double a, const std::vector<float> &window, std::vector<float> &final_estimate);
// The same over `count` samples from the given starts.
void blend_mix(double a, const float *window, float *final_estimate, std::size_t count);

// blend_mix with the window estimate of noisy, made here on opt.threads
// threads unless `window` holds it already.
void blend_with_window(const Options &opt, double a, const std::vector<float> &noisy, unsigned w,
                       unsigned h, unsigned chnls, std::vector<float> &window,
                       std::vector<float> &final_estimate);

}  // namespace tarnel

#endif  // TARNEL_MIX_H
