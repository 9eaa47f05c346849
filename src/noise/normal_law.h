// The standard normal law's distribution and density, for the corrections
// that clipping to the byte range calls for (the noise estimate's and the
// two-stage denoiser's).
#ifndef NORMAL_LAW_H
#define NORMAL_LAW_H

#include <cmath>

inline double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
inline double normal_pdf(double z) {
  return std::exp(-0.5 * z * z) / std::sqrt(2.0 * 3.141592653589793);
}

#endif  // NORMAL_LAW_H
