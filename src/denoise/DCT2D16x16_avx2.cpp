// The 16x16 kernels built for AVX2; chosen at run time only on processors that have it.
#include "denoise/dct_simd.h"

DctKernels dct_kernels_avx2(const float *tables, DctSide<16>) {
  return simd_kernels<16, VecAvx>(tables);
}
