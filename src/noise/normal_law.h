// The standard normal law's distribution and density, the chi-square law of
// a patch's noise energy, and the variance left to noise truncated to the
// scale: for the corrections that selection and clipping to the byte range
// call for (the noise estimates' and the two-stage denoiser's).
#ifndef NORMAL_LAW_H
#define NORMAL_LAW_H

#include <algorithm>
#include <cmath>

inline double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
inline double normal_pdf(double z) {
  return std::exp(-0.5 * z * z) / std::sqrt(2.0 * 3.141592653589793);
}

// Chi-square distribution with k degrees of freedom by the cube-root normal
// approximation, good to a fraction of a percent for k >= 10.
inline double chi2_cdf(double x, double k) {
  if (x <= 0) return 0;
  const double v = 2.0 / (9.0 * k);
  return normal_cdf((std::cbrt(x / k) - (1.0 - v)) / std::sqrt(v));
}
inline double chi2_quantile(double prob, double k) {
  double lo = -40, hi = 40;  // the normal quantile, by bisection
  for (int i = 0; i < 100; i++) {
    const double mid = 0.5 * (lo + hi);
    (normal_cdf(mid) < prob ? lo : hi) = mid;
  }
  const double z = 0.5 * (lo + hi), v = 2.0 / (9.0 * k);
  const double c = 1.0 - v + z * std::sqrt(v);
  return k * c * c * c;
}

// Variance factor of the noise in a flat patch whose unclipped samples have
// mean `seen`: the noise is normal of deviation sigma about an unknown level,
// truncated to [lo, hi]. Truncation pushes the mean away from the nearer
// end, so the level is found first, where the truncated mean is `seen`, by
// Newton steps (the truncated mean's derivative in the level is the factor
// itself), each at most sigma long: three or four steps where the plain
// fixed point took 12 on average at sigma 25, and up to 50 without settling
// near the ends.
inline double clipped_variance_factor(double seen, double sigma, double lo, double hi) {
  // Farther than 8 sigma from both ends nothing measurable is cut.
  if (seen - lo > 8 * sigma && hi - seen > 8 * sigma) return 1.0;
  double level = seen, factor = 1.0;
  for (int k = 0; k < 50; k++) {
    const double a = (lo - level) / sigma, b = (hi - level) / sigma;
    const double z = normal_cdf(b) - normal_cdf(a);
    if (z < 1e-12) break;
    const double pa = normal_pdf(a), pb = normal_pdf(b);
    const double fa = std::isfinite(a) ? a * pa : 0.0, fb = std::isfinite(b) ? b * pb : 0.0;
    const double shift = (pa - pb) / z;
    factor = std::max(1e-6, 1.0 + (fa - fb) / z - shift * shift);
    const double miss = seen - (level + sigma * shift);
    if (std::fabs(miss) < 1e-9 * sigma) break;
    level += std::clamp(miss / factor, -sigma, sigma);
  }
  return factor;
}

#endif  // NORMAL_LAW_H
