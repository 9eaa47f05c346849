/*
 * Builds each instruction set's kernel table on first request and keeps it in a function-local
 * static, so the pointers handed out stay valid; the estimate picks one table and passes it to the
 * window denoiser's driver.
 */
#include "tarnel/window.h"

#include "tarnel/window_forward.h"

namespace tarnel {

#if defined(__x86_64__)
DctKernels window_kernels_avx2();
#endif

namespace {

const DctKernels &scalar_set() {
  static const DctKernels set = window_set<float>(*dct16_kernels(DctIsa::scalar));
  return set;
}

// The generic vectors in the build's own instruction set, beside the
// window denoiser's kernels of that set.
const DctKernels &vector_set() {
#if defined(__x86_64__)
  static const DctKernels set = window_set<v8sf>(*dct16_kernels(DctIsa::sse2));
#else
  static const DctKernels set = window_set<v8sf>(*dct16_kernels(DctIsa::scalar));
#endif
  return set;
}

}  // namespace

const DctKernels *window_kernels(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::scalar:
      return &scalar_set();
    case KernelIsa::vector:
      return &vector_set();
    case KernelIsa::avx2:
#if defined(__x86_64__)
      // Tested before the static below is initialised, since that runs code built for AVX2 and
      // dereferences this same pointer.
      if (dct16_kernels(DctIsa::avx2) != nullptr) {
        static const DctKernels set = window_kernels_avx2();
        return &set;
      }
#endif
      return nullptr;
  }
  return nullptr;
}

void window_estimate(const std::vector<float> &noisy, std::vector<float> &out, unsigned width,
                     unsigned height, unsigned chnls, float sigma, unsigned threads) {
  // The choice is made on the first call and reused by later ones; C++ makes concurrent first
  // calls wait for it.
  static const DctKernels *const chosen = chosen_set(&window_kernels);
  out.resize(noisy.size());
  DCTdenoising_kernels(*chosen, noisy, out, (int)width, (int)height, (int)chnls, sigma, threads);
}

}  // namespace tarnel
