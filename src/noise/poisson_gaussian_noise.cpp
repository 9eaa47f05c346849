/*
 * Turns uniform draws from the caller's generator into Poisson counts, scales them and adds a
 * normal term, one sample after another. Small means use one draw and inversion, means from 10 up
 * a rejection loop, so the draws used per sample vary and the result depends on keeping the index
 * order.
 */
#include "noise/poisson_gaussian_noise.h"

#include <algorithm>
#include <cmath>

namespace {

// Transformed rejection with squeeze, for lambda >= 10.
double poisson_large(mt_state &st, double lambda) {
  const double slam = std::sqrt(lambda), loglam = std::log(lambda);
  const double b = 0.931 + 2.53 * slam, a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2);
  for (;;) {
    const double u = mt_genrand_res53_r(&st) - 0.5, v = mt_genrand_res53_r(&st);
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2 * a / us + b) * u + lambda + 0.43);
    if (us >= 0.07 && v <= vr) return k;
    // A draw with u = -0.5 makes us 0 and k minus infinity, which the k < 0 test rejects.
    if (k < 0 || (us < 0.013 && v > us)) continue;
    if (std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
        -lambda + k * loglam - std::lgamma(k + 1))
      return k;
  }
}

}  // namespace

double poisson_variate(mt_state &st, double lambda) {
  if (lambda <= 0) return 0;
  if (lambda >= 10) return poisson_large(st, lambda);
  // Inversion: walk the distribution function from 0.
  double u = mt_genrand_res53_r(&st), p = std::exp(-lambda), k = 0;
  // With lambda = 2 and u = 0.5, taking off 0.135 and then 0.271 leaves 0.094, below the next p of
  // 0.271, so k = 2. The cap ends the walk if rounding leaves u above the remaining terms.
  while (u > p && k < 1000) {
    u -= p;
    k += 1;
    p *= lambda / k;
  }
  return k;
}

void add_poisson_gaussian_noise(mt_state &st, const float *in, float *out, std::size_t count,
                                double a, double b) {
  const double sd = std::sqrt(b);
  for (std::size_t i = 0; i < count; i++) {
    const double x = std::max(0.0, static_cast<double>(in[i]));
    double z = a > 0 ? a * poisson_variate(st, x / a) : x;
    // Box-Muller, cosine form, as the Gaussian generator draws it.
    const double u1 = 1.0 - mt_genrand_res53_r(&st), u2 = mt_genrand_res53_r(&st);
    // u1 lies in (0, 1], so the logarithm is finite.
    z += sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    out[i] = static_cast<float>(z);
  }
}
