// Colour spaces of the two-stage denoiser: linear 3x3 transforms of planar
// RGB images that separate a luminance-like channel (channel 0) from two
// chroma channels, so that blocks are matched on luminance and the chroma
// channels carry little detail.
#ifndef TARNEL_COLOUR_H
#define TARNEL_COLOUR_H

#include <vector>

namespace tarnel {

// space: 0 YUV, 1 YCbCr, 2 opponent, 3 none (identity). Returns false for
// another code. Converts the npix pixels of a 3-plane image; in and out may
// be the same sequence. Pixel by pixel, so in ranges on `threads` threads
// with the same bits.
bool colour_forward(const std::vector<float> &in, std::vector<float> &out, unsigned npix,
                    unsigned space, unsigned threads = 1);
bool colour_inverse(const std::vector<float> &in, std::vector<float> &out, unsigned npix,
                    unsigned space, unsigned threads = 1);

// The noise standard deviation of channel c after the forward transform of
// white noise of standard deviation 1 (the Euclidean norm of row c).
float colour_noise_gain(unsigned space, unsigned c);

}  // namespace tarnel

#endif  // TARNEL_COLOUR_H
