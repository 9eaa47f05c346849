// Noise synthesis of the dctdenoise program.
#ifndef DEMO_DCTDENOISING_H
#define DEMO_DCTDENOISING_H

#include <vector>

// output[i] = input[i] + Gaussian noise of standard deviation sigma, for
// i < count, from a generator of its own seeded from the clock (whole seconds)
// at every call. input and output may be the same sequence.
void addnoise(const std::vector<float> &input, std::vector<float> &output, int count, float sigma);

#endif  // DEMO_DCTDENOISING_H
