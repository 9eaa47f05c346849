// The dctsuite command's noise-model paths (--noise, --noise-model): the
// model estimated from the rows the white-noise estimate reads too; under
// --noise auto a white or untrusted estimate handed to the streamed sigma
// path with its own estimate (noise_model/denoise.h's auto_takes_white);
// other models planned from each channel's range (a pass of its own, as the
// stabilisation's exact inverse needs it) and run through the streamed
// sigma path on rows stabilised as they are read and mapped back as they
// are written: memory follows the width, with the bits of
// denoise_with_model on the whole image.
#ifndef DCTSUITE_MODEL_DENOISE_H
#define DCTSUITE_MODEL_DENOISE_H

#include <cstddef>
#include <string>

#include "dctsuite/streamed_denoise.h"
#include "noise_model/estimate.h"
#include "noise_model/model.h"

namespace dctsuite {

enum class NoiseKind { auto_model, gaussian, poisson_gaussian };

struct ModelChoice {
  NoiseKind kind = NoiseKind::auto_model;
  bool given = false;              // model holds --noise-model's a and b in all three channels
  std::size_t given_channels = 1;  // figures given: 1 (for every channel) or 3 (R, G, B)
  NoiseModel model;
};

// What the model path did, for the report.
struct ModelReport {
  bool white = false;   // the sigma path ran, at sigma
  bool trusted = true;  // white: the estimate was trusted (and white)
  double sigma = 0;
  bool estimated = false;
  NoiseModel model;
};

// The top of the scale a noise model of an image is on: the file's `top`,
// except where its samples may lie on any scale (a float file): past twice
// the top, which noise about 0..top does not reach, its largest sample.
// The model's table and its clipped ends need the samples' own range, and
// a model on 0..1 would map samples of 0..4000 to 1.
double model_top(double top, bool any_scale, double largest);

// One pass over the source (left rewound): each colour channel's range, the
// scale a model of the image is on (model_top's) and, when `estimate`, the
// model estimated from the rows the white-noise estimate reads
// (estimate_bands) on that scale: what dctsuite noise reports and --noise
// auto runs under. Throws std::invalid_argument for a shape of other than 1
// or 3 colour planes.
struct ModelSurvey {
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  double top = 255.0;
  NoiseModelEstimate estimate;  // when estimated
};
ModelSurvey survey_model(RowSource &source, const StreamShape &shape, double top, bool any_scale,
                         bool estimate);

// Denoises the source into the sink as o.settings says (its noise ignored),
// with the noise of `choice` (not gaussian: that is the sigma path's own).
ModelReport model_denoise(const StreamOptions &o, const ModelChoice &choice,
                          const StreamShape &shape, RowSource &source, RowSink &sink);

// "Poisson-Gaussian noise, a = ..., b = ... (estimated)" and the like.
std::string describe_model(const ModelReport &r);

}  // namespace dctsuite

#endif  // DCTSUITE_MODEL_DENOISE_H
