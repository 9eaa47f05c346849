// Orthonormal 8-point DCT-II (flag 1) and its transpose (flag -1), and the
// separable 8x8 block transform built from it, in single precision with a
// fixed order of summation.
#ifndef DCT2D_H
#define DCT2D_H

#include <vector>

// in and out hold exactly 8 values (asserted) and must be distinct.
// Another flag prints an error line on standard output and leaves out alone.
void DCT1D(const std::vector<float> &in, std::vector<float> &out, int flag);

// patch: 8 rows of 8 floats, transformed in place (rows first, then columns).
void DCT2D(std::vector<std::vector<float>> &patch, int flag);

#endif  // DCT2D_H
