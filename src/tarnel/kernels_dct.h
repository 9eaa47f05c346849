// The orthonormal 8-point DCT-II and its inverse as butterflies: 22
// multiplies and 28 additions each way instead of the matrix form's 64 and
// 56. Written once over the element type, so that the scalar kernel set
// (float) and the vector sets (eight blocks' or eight columns' values side
// by side) run the very same operations in the very same order; everything
// has internal linkage, so builds for different instruction sets never mix.
#ifndef TARNEL_KERNELS_DCT_H
#define TARNEL_KERNELS_DCT_H

namespace {

// c(k) cos(k pi / 16) of the orthonormal basis: a for the DC and k = 4,
// b* for k = 2, 6 (cos(pi/8) / 2, cos(3 pi/8) / 2), c* for the odd k.
struct Dct8 {
  static constexpr float a = 0.353553390593273762f;
  static constexpr float b1 = 0.461939766255643378f, b3 = 0.191341716182544886f;
  static constexpr float c1 = 0.490392640201615225f, c3 = 0.415734806151272619f;
  static constexpr float c5 = 0.277785116509801112f, c7 = 0.0975451610080641339f;
};

// x[0..7] (samples) -> x[0..7] (coefficients, frequency k at x[k]).
// The even half is a 4-point DCT of the sums x[n] + x[7-n], the odd half
// the differences against the odd rows of the basis.
template <class T>
inline void dct8_forward_1d(T *x) {
  const T s0 = x[0] + x[7], s1 = x[1] + x[6], s2 = x[2] + x[5], s3 = x[3] + x[4];
  const T d0 = x[0] - x[7], d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
  const T e0 = s0 + s3, e1 = s1 + s2, e2 = s0 - s3, e3 = s1 - s2;
  x[0] = (e0 + e1) * Dct8::a;
  x[4] = (e0 - e1) * Dct8::a;
  x[2] = e2 * Dct8::b1 + e3 * Dct8::b3;
  x[6] = e2 * Dct8::b3 - e3 * Dct8::b1;
  x[1] = ((d0 * Dct8::c1 + d1 * Dct8::c3) + d2 * Dct8::c5) + d3 * Dct8::c7;
  x[3] = ((d0 * Dct8::c3 - d1 * Dct8::c7) - d2 * Dct8::c1) - d3 * Dct8::c5;
  x[5] = ((d0 * Dct8::c5 - d1 * Dct8::c1) + d2 * Dct8::c7) + d3 * Dct8::c3;
  x[7] = ((d0 * Dct8::c7 - d1 * Dct8::c5) + d2 * Dct8::c3) - d3 * Dct8::c1;
}

// The transpose of dct8_forward_1d, step for step backwards: coefficients
// x[0..7] -> samples x[0..7]. (The odd block of the basis is symmetric.)
template <class T>
inline void dct8_inverse_1d(T *x) {
  const T e0 = (x[0] + x[4]) * Dct8::a, e1 = (x[0] - x[4]) * Dct8::a;
  const T e2 = x[2] * Dct8::b1 + x[6] * Dct8::b3, e3 = x[2] * Dct8::b3 - x[6] * Dct8::b1;
  const T s0 = e0 + e2, s3 = e0 - e2, s1 = e1 + e3, s2 = e1 - e3;
  const T o0 = ((x[1] * Dct8::c1 + x[3] * Dct8::c3) + x[5] * Dct8::c5) + x[7] * Dct8::c7;
  const T o1 = ((x[1] * Dct8::c3 - x[3] * Dct8::c7) - x[5] * Dct8::c1) - x[7] * Dct8::c5;
  const T o2 = ((x[1] * Dct8::c5 - x[3] * Dct8::c1) + x[5] * Dct8::c7) + x[7] * Dct8::c3;
  const T o3 = ((x[1] * Dct8::c7 - x[3] * Dct8::c5) + x[5] * Dct8::c3) - x[7] * Dct8::c1;
  x[0] = s0 + o0;
  x[7] = s0 - o0;
  x[1] = s1 + o1;
  x[6] = s1 - o1;
  x[2] = s2 + o2;
  x[5] = s2 - o2;
  x[3] = s3 + o3;
  x[4] = s3 - o3;
}

}  // namespace

#endif  // TARNEL_KERNELS_DCT_H
