// tarnel's 16x16 DCT window estimate, the second part of its final mix: the
// window denoiser's hard thresholding at 3 sigma of every overlapping 16x16
// window, averaged back (the band driver of DCTdenoising), on its own faster
// column pass (the 16-point butterfly) instead of the matrix form. Not the
// bits of DCTdenoising: within float rounding of them.
#ifndef TARNEL_WINDOW_H
#define TARNEL_WINDOW_H

#include <vector>

#include "denoise/dct_kernels.h"
#include "tarnel/kernels.h"

namespace tarnel {

// The kernel set of one instruction set, or null when this build or this
// processor lacks it. Every set gives the scalar set's bits.
const DctKernels *window_kernels(KernelIsa isa);

// The estimate of a planar image of chnls planes (3: through the window
// denoiser's colour transform) into out (resized), on the fastest set and
// the given threads (0: the default); the same bits for every count.
void window_estimate(const std::vector<float> &noisy, std::vector<float> &out, unsigned width,
                     unsigned height, unsigned chnls, float sigma, unsigned threads);

}  // namespace tarnel

#endif  // TARNEL_WINDOW_H
