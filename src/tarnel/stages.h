// The two stages of the core: the basic estimate by hard thresholding of
// groups of similar blocks, then the final one by Wiener filtering them
// with the basic estimate as pilot. Reference rows are taken in bands, each
// summed into its own buffer and added into the image in band order, so
// that the bits do not depend on the thread count.
#ifndef TARNEL_STAGES_H
#define TARNEL_STAGES_H

#include <vector>

#include "tarnel/block_transform.h"
#include "tarnel/core.h"

namespace tarnel {

// Border added on every side of the planes so that edge pixels are covered
// by as many blocks as inner ones; mirrored, which keeps edges free of
// artificial jumps.
constexpr unsigned kPad = kBlock;

// The two stages with these parameters on a checked image: the basic and
// final estimates, neither mixed nor unclipped.
void two_stages(const Options &opt, const Params &params, const std::vector<float> &noisy,
                unsigned width, unsigned height, unsigned chnls, std::vector<float> &basic,
                std::vector<float> &final_estimate);

}  // namespace tarnel

#endif  // TARNEL_STAGES_H
