// The two-stage denoising core behind run_tarnel: one entry point, denoise,
// driven by an Options value, with its parameters open for tests, tuning and
// other callers (the Python package wraps it).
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
  bool grouping;           // false: every block alone, the first core
  bool prefilter;          // stage-1 matching on thresholded DCT coefficients
  float prefilter_lambda;  // their threshold, in noise standard deviations
  float kaiser_beta;       // shape of the aggregation window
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
// sigma 12); grouping false gives the first core (overlapping blocks
// filtered one by one, no blend).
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
// estimate chosen on sample tiles; with params.unclip both unclipped),
// both resized to the image; noisy is left unchanged and must not be either
// output. Returns check()'s message without touching the outputs when the
// arguments are refused, else "". Throws std::bad_alloc when memory runs out.
// Memory: about 7 x the image's float size, plus a band of rows per thread.
std::string denoise(const Options &opt, const std::vector<float> &noisy, unsigned width,
                    unsigned height, unsigned chnls, std::vector<float> &basic,
                    std::vector<float> &final_estimate);

// Denoising an image in pieces (the Python package's Dask arrays) with the
// bits of one denoise call. With the blend and the unclipping off (a piece
// does not see the whole image's ends; see tarnel/clipping.h for the whole
// image's step after the mix), a sample's final estimate
// reads the image within geometry.reach samples of it; a piece that starts on
// a multiple of row_step rows and col_step columns (the reference grid, and
// the bands of reference rows) and reaches that far beyond the samples kept,
// or to the image border, gives them the whole call's bits. The blend mixes
// in the 16x16 window estimate by a factor of the whole image, made of the
// terms that each of its sample tiles gives from its own samples.
struct PieceGeometry {
  unsigned row_step, col_step, reach;
};
PieceGeometry piece_geometry(const Options &opt);

// opt as denoise runs it on the sample tiles: the blend and the unclipping
// off, one thread.
Options unblended(const Options &opt);

// Whether denoise blends an image of width x height with these options.
bool blends(const Options &opt, unsigned width, unsigned height);

// The sample tiles of a width x height image denoised with opt (the whole
// image as one tile, for some small images).
struct Rect {
  unsigned x, y, w, h;
};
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

// From the terms of every tile, in tile order: whether the stage-1
// threshold hard_lambda_alt replaces hard.lambda, and the mix factor a in
// [0.25, 1] (1: unmixed).
struct MixChoice {
  bool alt;
  double a;
};
MixChoice blend_choice(const std::vector<MixTerms> &terms, float sigma);

// opt with the choice's stage-1 threshold (as a piece is denoised).
Options with_choice(const Options &opt, bool alt);

// final = a final + (1 - a) window, sample by sample (unchanged for a >= 1).
void blend_mix(double a, const std::vector<float> &window, std::vector<float> &final_estimate);
// The same over `count` samples from the given starts.
void blend_mix(double a, const float *window, float *final_estimate, std::size_t count);

}  // namespace tarnel

#endif  // TARNEL_CORE_H
