// The denoiser in its plain formulation: the whole patch grid in memory, every
// patch transformed by 1-D transforms on freshly allocated temporaries, basis
// tables derived from their closed forms. The fast pipeline must give exactly
// these bits.
#pragma once

#include <vector>

namespace literal {

typedef std::vector<std::vector<float>> Patch;
typedef std::vector<std::vector<std::vector<std::vector<float>>>> PatchGrid;

// Nearest float to c(k) cos((2n + 1) k pi / 2p) for p = 8 or 16.
float basis(int p, int k, int n);

void DCT1D(const std::vector<float> &in, std::vector<float> &out, int flag);
void DCT2D(Patch &patch, int flag);
void DCT1D16(const std::vector<float> &in, std::vector<float> &out, int flag);
void DCT2D16x16(Patch &patch, int flag);

void Image2Patches(const std::vector<float> &im, PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p);
void Patches2Image(std::vector<float> &im, const PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p);
void ColorTransform(const std::vector<float> &input, std::vector<float> &output, int width,
                    int height, int flag);
void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float sigma, int flag_dct16x16);

}  // namespace literal
