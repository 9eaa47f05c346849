// The 8x8 kernels built for AVX2; chosen at run time only on processors that have it.
#include "denoise/dct_simd.h"

DctKernels dct8_kernels_avx2(const float *tables) { return simd_kernels<8, VecAvx>(tables); }
