// Patch DCT denoising: hard thresholding of the 2-D DCT of every overlapping
// 16x16 (or 8x8) window, averaged back into the image.
#ifndef DCTDENOISING_H
#define DCTDENOISING_H

#include <vector>

// Every overlapping patch of a planar image: [position][channel][row][column],
// positions in raster order of their top-left corners.
typedef std::vector<std::vector<std::vector<std::vector<float>>>> PatchGrid;

// Denoises a planar image of `channel` planes. flag_dct16x16 == 0 selects the
// 16x16 window, any other value 8x8. Coefficients below 3 * sigma in magnitude
// are zeroed. Three channels go through ColorTransform first. denoised must
// hold width * height * channel samples; noisy is left unchanged (it may be
// denoised itself). Runs on dctsuite::default_threads() threads (see
// parallel/parallel.h: DCTSUITE_THREADS, else the CPUs of the process).
// Negative sizes or vectors shorter than the image throw
// std::invalid_argument, a sample count past size_t std::length_error;
// std::bad_alloc when memory runs out.
void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float sigma, int flag_dct16x16);

// DCTdenoising on the given number of threads (0: the default above). The
// result has the same bits for every count.
void DCTdenoising_threads(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                          int height, int channel, float sigma, int flag_dct16x16,
                          unsigned threads);

// DCTdenoising_threads without the allowance of working memory beside the
// image that bounds its threads (each thread has its own, about 1.2 KB per
// column for the 16x16 window): for a band of a larger image read with the
// window's margin, however few rows it has. The same bits.
void DCTdenoising_band(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                       int height, int channel, float sigma, int flag_dct16x16, unsigned threads);

// Sizes: a negative size, an image or grid smaller than the sizes given, or a
// sample count past size_t throws (std::invalid_argument, std::length_error)
// before anything is written; the cases that the functions below leave alone
// (an image smaller than the patch, a zero width) stay as they are.

// Copies every width_p x height_p patch of every plane into the pre-sized grid.
void Image2Patches(const std::vector<float> &im, PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p);

// Overwrites the first width * height * channel samples of im with the plain
// average of the grid's estimates of each sample.
void Patches2Image(std::vector<float> &im, const PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p);

// Fixed orthonormal colour transform of a 3-plane image: flag 1 maps RGB to
// decorrelated planes, -1 maps them back. input and output may be the same.
void ColorTransform(const std::vector<float> &input, std::vector<float> &output, int width,
                    int height, int flag);

#endif  // DCTDENOISING_H
