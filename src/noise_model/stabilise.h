// Variance stabilisation of Poisson-Gaussian noise (model.h): the
// generalized Anscombe transform, which turns noise of variance a * x + b
// into noise of variance about 1 whatever the level, and its exact unbiased
// inverse, which maps a denoised (expected) transformed value back to the
// clean level that gives it, with the clipping of the samples to the scale
// taken into account.
//
// The algebraic inverse of the transform is biased where counts are low
// (the transform is concave, so the mean of transformed noisy samples lies
// below the transform of the mean); the exact inverse inverts the expectation
// E[f(z) | x] instead, computed numerically for the model's a and b once per
// channel and kept in a small table. A Stabiliser is a value: build it once
// and call it from any number of threads.
#ifndef NOISE_MODEL_STABILISE_H
#define NOISE_MODEL_STABILISE_H

#include <cstddef>
#include <vector>

#include "noise_model/model.h"

namespace dctsuite {

// The ends of the scale (0 and white) at which a channel's noisy samples
// were clipped: on where a sample lies at that end and none beyond it.
struct ClippedEnds {
  bool lo = false, hi = false;
};
ClippedEnds clipped_ends(const float *plane, std::size_t count, double white);

class Stabiliser {
 public:
  // For every channel of `model`, with its clipped ends (one per channel).
  Stabiliser(const NoiseModel &model, const ClippedEnds *ends);

  // The transform of channel c: f(z) = (2 / a) (sqrt(a z + 3/8 a^2 + b) -
  // sqrt(3/8 a^2 + b)) (z / sqrt(b) where a = 0), so that f(0) = 0; constant
  // below the root of the square root.
  double forward(std::size_t c, double z) const;
  // Its algebraic inverse (z from f(z)).
  double algebraic_inverse(std::size_t c, double d) const;
  // E[f(noisy) | clean x] of channel c, from the table (the clean level's
  // range is 0..white).
  double expected(std::size_t c, double x) const;
  // The exact unbiased inverse: the clean level x in 0..white whose expected
  // transform is d (0 or white beyond the table's ends).
  double inverse(std::size_t c, double d) const;

  // E[f(noisy) | clean x] computed afresh (what the table holds at its nodes).
  double expected_exact(std::size_t c, double x) const;

  const NoiseModel &model() const { return model_; }

 private:
  NoiseModel model_;
  ClippedEnds ends_[3];
  // Nodes x_i = f^-1(u_i) over 0..white (stabilise.cpp) and the
  // expectation at each, increasing; top_ = f(white).
  std::vector<double> x_[3], e_[3];
  double top_[3] = {1, 1, 1};
  double node(std::size_t c, std::size_t i) const;

  // E over the Gaussian part: E[f(clip(mu + N(0, b)))].
  double gaussian_expectation(std::size_t c, double mu, double var) const;
  double clip(std::size_t c, double z) const;
};

}  // namespace dctsuite

#endif  // NOISE_MODEL_STABILISE_H
