// The mix of the second stage T with the 16x16 DCT window estimate D
// (window.h), final = a T + (1 - a) D, and the choice of the stage-1
// threshold, both judged on the whole noisy image by Stein's unbiased
// estimate of the mean squared error. The two stages and the window
// denoiser fail on different structures (grouping on smooth, low-contrast
// areas, where blocks of 8 average too little), so their mix beats both
// there. The divergences the estimate needs come from one more run of each
// estimate on the input moved along a fixed probe of signs.
//
// Everything here is a pure function of its arguments. The probe is a
// function of a sample's place in the image and the sums are exact
// integers, so that an image denoised in pieces (tarnel/pieces.h) makes the
// same choice, to the bit, as one denoise call.
#ifndef TARNEL_MIX_H
#define TARNEL_MIX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnel/clipping.h"
#include "tarnel/core.h"

namespace tarnel {

// opt as the estimates to be mixed are made: the blend and the unclipping
// off, with the stage-1 threshold hard_lambda_alt when alt.
Options unblended(const Options &opt, bool alt = false);

// Whether denoise blends an image of width x height with these options, and
// whether it judges a second stage-1 threshold.
bool blends(const Options &opt, unsigned width, unsigned height);
bool judges_threshold(const Options &opt);

// The probe's sign (+1 or -1) at sample (x, y) of channel c.
float probe_sign(unsigned c, std::uint64_t y, std::uint64_t x);

// A piece of the whole image, planar: w x h samples per channel whose top
// left sample is (x0, y0) in the image.
struct MixPiece {
  unsigned w, h, chnls;
  std::uint64_t x0, y0;
};

// moved = noisy + 0.1 sigma probe over a piece.
void moved_input(const MixPiece &p, float sigma, const float *noisy, float *moved);

// The sums of the risk estimate over some samples, in units of 2^-kMixFrac,
// for T and for T made with the other threshold (index 1). With r = y - D,
// d = T - D (y noisy): r.d, d.d, |y - T|^2, and the divergences as
// b.(F(y + eps b) - F(y)) (not yet divided by eps), F = T and D.
constexpr int kMixFrac = 24;
struct MixSums {
  __int128 rd[2] = {0, 0}, dd[2] = {0, 0}, rt[2] = {0, 0}, div_t[2] = {0, 0}, div_d = 0;
  std::uint64_t inside = 0, samples = 0;  // the samples summed, and all of them
};
void add(MixSums &to, const MixSums &from);

// The estimates over a piece (each of p's size; alt and alt_moved null
// when no second threshold is judged).
struct MixInputs {
  const float *noisy, *t, *t_moved, *alt, *alt_moved, *d, *d_moved;
};
// ends: where the whole image was clipped. Noise clipped to the byte range
// is not the Gaussian noise the estimate assumes: at a clipped end only the
// samples whose window estimate lies 3 sigma or more from it count (their
// noise reaches the end once in 700 draws).
MixSums mix_sums(const MixPiece &p, float sigma, ClipEnds ends, const MixInputs &in);

// From the sums of the whole image: whether the threshold hard_lambda_alt
// replaces hard.lambda, and the mix factor a in [0.25, 1] (1: unmixed).
struct MixChoice {
  bool alt;
  double a;
};
MixChoice blend_choice(const MixSums &sums, float sigma);

// final = a final + (1 - a) window, sample by sample (unchanged for a >= 1).
void blend_mix(double a, const std::vector<float> &window, std::vector<float> &final_estimate);
// The same over `count` samples from the given starts.
void blend_mix(double a, const float *window, float *final_estimate, std::size_t count);

// denoise's estimates with the blend on: the second stage (with the
// threshold chosen) mixed with the window estimate, and its basic estimate,
// neither unclipped.
void mixed_estimates(const Options &opt, const std::vector<float> &noisy, unsigned width,
                     unsigned height, unsigned chnls, std::vector<float> &basic,
                     std::vector<float> &final_estimate);

}  // namespace tarnel

#endif  // TARNEL_MIX_H
