// Orthonormal 16-point DCT-II (flag 1) and its transpose (flag -1), and the
// separable 16x16 block transform built from it, in single precision with a
// fixed order of summation.
#ifndef DCT2D16X16_H
#define DCT2D16X16_H

#include <vector>

// in and out hold exactly 16 values (asserted) and must be distinct.
// Another flag prints an error line on standard output and leaves out alone.
void DCT1D16(const std::vector<float> &in, std::vector<float> &out, int flag);

// patch: 16 rows of 16 floats, transformed in place (rows first, then columns).
void DCT2D16x16(std::vector<std::vector<float>> &patch, int flag);

#endif  // DCT2D16X16_H
