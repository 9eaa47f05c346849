// The noise model as people and programs read it: the noise standard
// deviation at a few brightness levels, a JSON object, and a picture of the
// noise level function (the fitted patches' mean against their variance and
// the fitted line, per channel). No files: the command writes them.
#ifndef DCTSUITE_NOISE_REPORT_H
#define DCTSUITE_NOISE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "noise_model/estimate.h"

namespace dctsuite {

// The levels reported, as shares of the scale.
extern const double kReportLevels[5];

// Lines for people: the model per channel and the deviation at each level.
std::string noise_text(const NoiseModelEstimate &e);

// {"model": "poisson-gaussian", "a": A, "b": B, "scale": TOP, "patches": N,
//  "trusted": T, "levels": [...], "std": [...]}: numbers for grey, lists of
// three for colour (std: one entry per level).
std::string noise_json(const NoiseModelEstimate &e);

// The plot as an 8-bit RGB picture (3 planes of width x height) on white:
// the level 0..scale across, the variance 0..*ymax up (ymax chosen to hold
// the line and nearly every point), the points as dots and the lines
// drawn per channel (grey: black; colour: red, green, blue).
std::vector<float> noise_plot(const NoiseModelEstimate &e, std::uint32_t width,
                              std::uint32_t height, double *ymax);

}  // namespace dctsuite

#endif  // DCTSUITE_NOISE_REPORT_H
