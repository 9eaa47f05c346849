// The column pass of tarnel's 16x16 window estimate, written once over the
// element type: float for the scalar set, v8sf for the vector builds, each
// lane one horizontal frequency of the window put through the 16-point
// butterfly down its rows, so that every set gives the scalar set's bits.
// Everything has internal linkage, so builds for different instruction sets
// never mix.
#ifndef TARNEL_WINDOW_FORWARD_H
#define TARNEL_WINDOW_FORWARD_H

#include "denoise/dct_kernels.h"
#include "tarnel/kernels_dct.h"
#include "tarnel/kernels_vector.h"

namespace {

inline void load_lanes(const float *p, float &v) { v = *p; }
inline void load_lanes(const float *p, v8sf &v) { v = load8(p); }
inline void store_lanes(float *p, float v) { *p = v; }
inline void store_lanes(float *p, v8sf v) { store8(p, v); }

// Floats per element.
template <class T>
inline constexpr long kLanes = 8;
template <>
inline constexpr long kLanes<float> = 1;

// DctForwardFn of window side 16 and one window per call (the table is
// not read: the butterfly has its constants).
template <class T>
void window_forward(const float *, const float *const *rows, int x, float *coef) {
  const long at = static_cast<long>(x) * 16;
  for (long l = 0; l < 16; l += kLanes<T>) {
    T v[16];
    for (long m = 0; m < 16; ++m) load_lanes(rows[m] + at + l, v[m]);
    dct16_forward_1d(v);
    for (long k = 0; k < 16; ++k) store_lanes(coef + k * 16 + l, v[k]);
  }
}

// The window denoiser's row pass and sparse inverse of one instruction set
// (cheaper than butterflies at the thresholds tarnel mixes at) with this
// column pass.
template <class T>
DctKernels window_set(const DctKernels &k) {
  return make_dct_kernels<16, 1>(k.tables, k.rows, &window_forward<T>, k.inverse_add);
}

}  // namespace

#endif  // TARNEL_WINDOW_FORWARD_H
