// The 8x8 kernels for AVX512: the AVX2 build, with a column pass that completes
// two windows per call; chosen at run time only on processors that have it.
#include "denoise/dct_simd.h"

DctKernels dct_kernels_avx512(const float *tables, DctSide<8> side) {
  const DctKernels k = dct_kernels_avx2(tables, side);
  return make_dct_kernels<8, 2>(tables, k.rows, &PairForward<8, VecAvx512>::forward, k.inverse_add);
}
