// Denoising under the noise model (model.h): the one place where an image
// is stabilised (stabilise.h), denoised by either denoiser at the noise
// level the stabilised image has, and mapped back by the exact unbiased
// inverse. The Python package and the dctsuite command both call it; the
// Dask functions call its two pointwise halves around the chunked denoisers.
//
// Where every channel's a is 0 (white noise) nothing is stabilised: the
// denoiser runs at sigma^2 = b (the mean of the channels' b) on the image
// itself, so that on the 0..255 scale the result has exactly the bits of the
// sigma path.
#ifndef NOISE_MODEL_DENOISE_H
#define NOISE_MODEL_DENOISE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "noise_model/estimate.h"
#include "noise_model/model.h"
#include "noise_model/stabilise.h"
#include "tarnel/tarnel.h"

namespace dctsuite {

enum class Denoiser { window, two_stage };

struct ModelDenoiseOptions {
  Denoiser method = Denoiser::two_stage;
  int window = 16;  // the window denoiser's side, 16 or 8
  // The two-stage core's choices (tarnel/core.h), its parameters those of
  // the noise level it is given; blend false: the second stage alone.
  unsigned tau_hard = TARNEL_DCT, tau_wien = TARNEL_DCT, color_space = TARNEL_OPP;
  bool sd_hard = false, sd_wien = false, blend = true;
  unsigned threads = 1;  // at least 1; every count gives the same bits
};

// How an image goes to the denoisers' 0..255 scale and back: a value built
// from the model and the range of the noisy samples of each channel.
struct ModelPlan {
  bool white = true;  // true: no stabilisation, only the scale changed
  double sigma = 0;   // the noise standard deviation the denoiser is given
  // Denoiser sample = offset + gain * f_c(z) (white: gain * z, offset 0).
  double gain = 1, offset = 0;
  std::size_t channels = 1;
  std::shared_ptr<const Stabiliser> stabiliser;  // null when white
};

// The plan for noisy samples of channel c within [lo[c], hi[c]] (the
// channel's smallest and largest sample; a channel is clipped at 0 or white
// where that end is among its samples and nothing lies beyond). Throws
// std::invalid_argument for a model without noise in some channel, one out
// of range, or samples far outside its scale (beyond -white or 2 white).
ModelPlan model_plan(const NoiseModel &model, const double *lo, const double *hi);
// The same from the image itself (planar, `plane` samples per channel).
ModelPlan model_plan(const NoiseModel &model, const float *image, std::size_t plane);

// The noisy image onto the denoiser's scale, in place, and a denoised one
// back onto the model's (0..white), sample by sample.
void to_denoiser(const ModelPlan &plan, float *image, std::size_t plane);
void from_denoiser(const ModelPlan &plan, float *image, std::size_t plane);

// Whether denoising with an estimated model (the dctsuite command's --noise
// auto) takes white noise of the white-noise estimator's sigma (estimate/)
// instead of the estimate: where the estimate is white, or cannot be
// trusted. That estimator reads white noise more closely than the model's
// b, whose fit also takes in the textured levels (worst 5 % against 9 % on
// the photographs), and auto on white noise is then the sigma path bit for
// bit; an untrusted model rests on too few flat places to be preferred.
bool auto_takes_white(const NoiseModelEstimate &estimate);

// The model --noise auto runs under: the estimate's own, or (as above)
// white noise of the white-noise estimator's sigma in every channel.
// `image` is what the estimate was made from (planar, on 0..white).
NoiseModel auto_model(const NoiseModelEstimate &estimate, const float *image, std::size_t width,
                      std::size_t height);

// Denoises `noisy` (width x height x channels planar samples, on the
// model's scale) into `denoised` (resized; may not be noisy itself). Returns
// "" or, without touching denoised, a one-line message saying why the
// arguments are refused.
std::string denoise_with_model(const ModelDenoiseOptions &options, const NoiseModel &model,
                               const std::vector<float> &noisy, unsigned width, unsigned height,
                               unsigned channels, std::vector<float> &denoised);

// The plain denoisers at the plan's sigma, on the denoiser's scale, in
// place (the step between the two halves above).
std::string run_denoiser(const ModelDenoiseOptions &options, double sigma,
                         std::vector<float> &image, unsigned width, unsigned height,
                         unsigned channels);

}  // namespace dctsuite

#endif  // NOISE_MODEL_DENOISE_H
