// The two-stage denoising core behind run_tarnel, with its parameters open
// for tests and benchmarks.
#ifndef TARNEL_CORE_H
#define TARNEL_CORE_H

#include <vector>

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
};

// The parameters run_tarnel uses at noise level sigma (at present one set
// serves every level); grouping false gives the first core (overlapping
// blocks filtered one by one).
Params params_for(float sigma, bool grouping);

// run_tarnel with explicit parameters; codes and sizes are checked by the
// caller.
void denoise(float sigma, const std::vector<float> &noisy, std::vector<float> &basic,
             std::vector<float> &final_estimate, unsigned width, unsigned height, unsigned chnls,
             bool useSD_h, bool useSD_w, unsigned tau_hard, unsigned tau_wien, unsigned color_space,
             const Params &params);

}  // namespace tarnel

#endif  // TARNEL_CORE_H
