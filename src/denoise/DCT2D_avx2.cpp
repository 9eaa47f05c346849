// The 8x8 kernels built for AVX2; chosen at run time only on processors that have it.
#include "denoise/dct_simd.h"

DctKernels dct_kernels_avx2(const float *tables, DctSide<8>) {
  return simd_kernels<8, VecAvx>(tables);
}
