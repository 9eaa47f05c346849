// The window estimate's kernels built for AVX2; chosen at run time only on
// processors that have it.
#include "tarnel/window_forward.h"

namespace tarnel {

DctKernels window_kernels_avx2() { return window_set<v8sf>(*dct16_kernels(DctIsa::avx2)); }

}  // namespace tarnel
