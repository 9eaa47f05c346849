// Block-DCT kernels as the denoiser drives them, one set per instruction set.
//
// The denoiser never forms a patch: the 1-D row transform of a window depends
// only on its image row segment, so it is computed once per image row and
// position (rows) and shared by the p windows stacked over it; each window is
// then completed by the column pass (forward) and sent back, thresholded, into
// an accumulation plane (inverse_add). Every path gives the bits of the plain
// scalar kernels, which in turn give the bits of DCT2D / DCT2D16x16 applied to
// each patch.
#ifndef DCT_KERNELS_H
#define DCT_KERNELS_H

#include <type_traits>
#include <vector>

#include "cpu/cpu_features.h"

// sse2, avx2 and avx512 exist on x86-64 only; elsewhere the scalar kernels serve.
enum class DctIsa { scalar, sse2, avx2, avx512 };

// The processor level each set needs.
inline dctsuite::Simd dct_isa_level(DctIsa isa) {
  switch (isa) {
    case DctIsa::sse2:
      return dctsuite::Simd::vector;
    case DctIsa::avx2:
      return dctsuite::Simd::avx2;
    case DctIsa::avx512:
      return dctsuite::Simd::avx512;
    default:
      return dctsuite::Simd::scalar;
  }
}

// The largest window side and windows per forward call of any kernel set: the
// denoiser's per-window buffers have these bounds, and make_dct_kernels
// refuses at compile time any set beyond them.
constexpr int kDctMaxSide = 16;
constexpr int kDctMaxGroup = 2;

// tables: the p x p basis (row = frequency) followed by its transpose.
typedef void DctRowsFn(const float *tables, const float *src, int count, float *out);
typedef void DctForwardFn(const float *tables, const float *const *rows, int x, float *coef);
typedef void DctInverseAddFn(const float *tables, const float *coef, float threshold, float *acc,
                             long stride);

struct DctKernels {
  int p;      // window side
  int group;  // windows completed by one call of forward
  const float *tables;
  // out[x * p + l] = coefficient l of the forward 1-D DCT of src[x .. x + p - 1],
  // for every x < count.
  DctRowsFn *rows;
  // coef[g * p * p + k * p + l] = forward 2-D DCT of the window at x + g,
  // g < group, whose row-pass results are rows[m][(x + g) * p + l], m < p
  // (rows[m] holds image row m of the window). Reads rows up to position
  // x + group - 1 even when fewer windows are wanted.
  DctForwardFn *forward;
  // acc[m * stride + n] += inverse 2-D DCT of coef with every coefficient c
  // for which threshold > |c| taken as zero.
  DctInverseAddFn *inverse_add;
};

template <int P, int Group>
DctKernels make_dct_kernels(const float *tables, DctRowsFn *rows, DctForwardFn *forward,
                            DctInverseAddFn *inverse_add) {
  static_assert(P >= 1 && P <= kDctMaxSide, "window side beyond the denoiser's buffers");
  static_assert(Group >= 1 && Group <= kDctMaxGroup, "forward group beyond the denoiser's buffers");
  return DctKernels{P, Group, tables, rows, forward, inverse_add};
}

// The kernels of one instruction set, or null when this build or this
// processor lacks it. Scalar is always there, and so is sse2 on x86-64.
const DctKernels *dct8_kernels(DctIsa isa);
const DctKernels *dct16_kernels(DctIsa isa);

// The threads of the band driver: count (0: dctsuite::default_threads()),
// trimmed to the CPUs and to a least amount of work per thread unless exact
// is set, and when memory_bound to what a fixed allowance of working memory
// beside the image pays for. The count decides the bands, never the bits;
// exact reaches every band layout on any machine, for tests.
struct DctThreads {
  unsigned count;
  bool exact;
  bool memory_bound;
  // A plain count converts: trimmed, memory-bound.
  DctThreads(unsigned n = 0, bool exact_count = false, bool bound = true)
      : count(n), exact(exact_count), memory_bound(bound) {}
};

// DCTdenoising_threads on the kernels of the given instruction set; false
// (nothing written) when they are not available here.
bool DCTdenoising_isa(DctIsa isa, const std::vector<float> &noisy, std::vector<float> &denoised,
                      int width, int height, int channel, float sigma, int flag_dct16x16,
                      DctThreads threads = {});

// DCTdenoising_threads on a caller's kernel set in place of the window
// denoiser's own (the same checks, bands and threads; the same bits for
// every thread count). The set must keep within kDctMaxSide and
// kDctMaxGroup (std::logic_error otherwise).
void DCTdenoising_kernels(const DctKernels &k, const std::vector<float> &noisy,
                          std::vector<float> &denoised, int width, int height, int channel,
                          float sigma, DctThreads threads = {});

// The basis followed by its transpose, built at compile time from the table.
template <int P>
struct DctTables {
  float v[2 * P * P];
  constexpr explicit DctTables(const float (&basis)[P][P]) : v() {
    for (int k = 0; k < P; ++k)
      for (int n = 0; n < P; ++n) {
        v[k * P + n] = basis[k][n];
        v[P * P + n * P + k] = basis[k][n];
      }
  }
};

// Instruction-set builds for window side P, each in its own source compiled
// for that set (x86-64 only).
template <int P>
using DctSide = std::integral_constant<int, P>;
#if defined(__x86_64__)
DctKernels dct_kernels_avx2(const float *tables, DctSide<8>);
DctKernels dct_kernels_avx2(const float *tables, DctSide<16>);
DctKernels dct_kernels_avx512(const float *tables, DctSide<8>);
DctKernels dct_kernels_avx512(const float *tables, DctSide<16>);
#endif

#endif  // DCT_KERNELS_H
