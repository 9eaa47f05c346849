// Whether a noise level keeps the programs' single-precision arithmetic
// finite: the noise they add and the thresholds they derive from it.
#ifndef APP_SIGMA_CHECK_H
#define APP_SIGMA_CHECK_H

#include <cfloat>
#include <cmath>

// The largest multiple of sigma that the Box-Muller noise draws:
// sqrt(-2 ln 2^-53), from the smallest non-zero uniform number.
constexpr double kLargestNoiseMultiple = 8.5718;

// True when |level| * multiple, plus a full-scale sample, is a finite float.
// NaN and infinities fail.
inline bool level_fits_float(double level, double multiple) {
  return std::fabs(level) * multiple + 255.0 <= static_cast<double>(FLT_MAX);
}

#endif  // APP_SIGMA_CHECK_H
