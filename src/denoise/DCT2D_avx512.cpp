// The 8x8 kernels for AVX512: the AVX2 build, with a column pass that completes
// two windows per call; chosen at run time only on processors that have it.
#include "denoise/dct_simd.h"

DctKernels dct8_kernels_avx512(const float *tables) {
  DctKernels k = dct8_kernels_avx2(tables);
  k.group = 2;
  k.forward = &PairForward<8, VecAvx512>::forward;
  return k;
}
