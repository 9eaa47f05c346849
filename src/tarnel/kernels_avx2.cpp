// The vector kernels built for AVX2; chosen at run time only on processors
// that have it.
#include "tarnel/kernels_vector.h"

namespace tarnel {

const Kernels &kernels_avx2() {
  static const Kernels set = vector_kernels();
  return set;
}

}  // namespace tarnel
