// The orthonormal 8-point DCT-II and its inverse as butterflies: 22
// multiplies and 28 additions each way instead of the matrix form's 64 and
// 56; and the forward 16-point one on top of it (86 and 100 instead of 256
// and 240). Written once over the element type, so that the scalar kernel set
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
// the differences against the odd rows of the basis. C: the constants (Dct8,
// or those of a scaled transform).
template <class T, class C = Dct8>
inline void dct8_forward_1d(T *x) {
  const T s0 = x[0] + x[7], s1 = x[1] + x[6], s2 = x[2] + x[5], s3 = x[3] + x[4];
  const T d0 = x[0] - x[7], d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
  const T e0 = s0 + s3, e1 = s1 + s2, e2 = s0 - s3, e3 = s1 - s2;
  x[0] = (e0 + e1) * C::a;
  x[4] = (e0 - e1) * C::a;
  x[2] = e2 * C::b1 + e3 * C::b3;
  x[6] = e2 * C::b3 - e3 * C::b1;
  x[1] = ((d0 * C::c1 + d1 * C::c3) + d2 * C::c5) + d3 * C::c7;
  x[3] = ((d0 * C::c3 - d1 * C::c7) - d2 * C::c1) - d3 * C::c5;
  x[5] = ((d0 * C::c5 - d1 * C::c1) + d2 * C::c7) + d3 * C::c3;
  x[7] = ((d0 * C::c7 - d1 * C::c5) + d2 * C::c3) - d3 * C::c1;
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

// The even rows of the orthonormal 16-point basis are the 8-point one's
// over sqrt2: Dct8's constants divided by sqrt2.
struct Dct16Even {
  static constexpr float a = 0.25f;
  static constexpr float b1 = 0.326640741219094132f, b3 = 0.135299025036549253f;
  static constexpr float c1 = 0.346759961330536800f, c3 = 0.293968900604839660f;
  static constexpr float c5 = 0.196423739596775560f, c7 = 0.0689748448207357600f;
};

// Its odd rows on the differences x[n] - x[15-n], an 8-point DCT-IV:
// m[k][n] = cos((2n + 1)(2k + 1) pi / 32) / (2 sqrt2), whose
// magnitudes are the o(j) = cos(j pi / 32) / (2 sqrt2) of odd j.
struct Dct16OddBasis {
  static constexpr float o1 = 0.351850934381595600f, o3 = 0.338329500293588100f;
  static constexpr float o5 = 0.311806253246667800f, o7 = 0.273300466750439340f;
  static constexpr float o9 = 0.224291896585659040f, o11 = 0.166663914619436660f;
  static constexpr float o13 = 0.102631131880589320f, o15 = 0.0346542922997729250f;
  static constexpr float m[8][8] = {
      {o1, o3, o5, o7, o9, o11, o13, o15},     {o3, o9, o15, -o11, -o5, -o1, -o7, -o13},
      {o5, o15, -o7, -o3, -o13, o9, o1, o11},  {o7, -o11, -o3, o15, o1, o13, -o5, -o9},
      {o9, -o5, -o13, o1, -o15, -o3, o11, o7}, {o11, -o1, o9, o13, -o3, o7, o15, -o5},
      {o13, -o7, o1, -o5, o11, o15, -o9, o3},  {o15, -o13, o11, -o9, o7, -o5, o3, -o1}};
};

// x[0..15] (samples) -> x[0..15] (coefficients): the even ones by the
// 8-point butterfly of the sums, the odd ones as the DCT-IV's sums of
// products in increasing n.
template <class T>
inline void dct16_forward_1d(T *x) {
  T s[8], d[8];
  for (long n = 0; n < 8; ++n) {
    s[n] = x[n] + x[15 - n];
    d[n] = x[n] - x[15 - n];
  }
  dct8_forward_1d<T, Dct16Even>(s);
  for (long k = 0; k < 8; ++k) {
    T sum = d[0] * Dct16OddBasis::m[k][0];
    for (long n = 1; n < 8; ++n) sum = sum + d[n] * Dct16OddBasis::m[k][n];
    x[2 * k + 1] = sum;
  }
  for (long k = 0; k < 8; ++k) x[2 * k] = s[k];
}

}  // namespace

#endif  // TARNEL_KERNELS_DCT_H
