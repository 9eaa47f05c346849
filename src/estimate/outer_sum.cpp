#include "estimate/outer_sum.h"

#include <algorithm>
#include <cstring>

#include "cpu/cpu_features.h"

namespace dctsuite {
namespace {

// Four lanes, each a different entry j of the sum: lanes never share a sum, so
// the bits are the scalar loop's whatever instructions the compiler picks.
typedef float v4 __attribute__((vector_size(16)));

v4 load(const float *p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store(float *p, v4 v) { std::memcpy(p, &v, sizeof v); }
v4 splat(float f) { return v4{f, f, f, f}; }

}  // namespace

void outer_sum_add_lanes4(const float *rows, std::size_t n, std::size_t d, float *acc) {
  const std::size_t s = outer_sum_stride(d);
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    const float *a = rows + r * s, *b = a + s, *c = b + s, *e = c + s;
    for (std::size_t i = 0; i < d; i++) {
      const v4 ai = splat(a[i]), bi = splat(b[i]), ci = splat(c[i]), ei = splat(e[i]);
      float *row = acc + i * s;
      for (std::size_t j = 0; j <= i; j += 4)
        store(row + j, load(row + j) + (((ai * load(a + j) + bi * load(b + j)) + ci * load(c + j)) +
                                        ei * load(e + j)));
    }
  }
  for (; r < n; r++) {
    const float *a = rows + r * s;
    for (std::size_t i = 0; i < d; i++) {
      const v4 ai = splat(a[i]);
      float *row = acc + i * s;
      for (std::size_t j = 0; j <= i; j += 4) store(row + j, load(row + j) + ai * load(a + j));
    }
  }
}

#if defined(__x86_64__)
namespace {

typedef float v8 __attribute__((vector_size(32)));

// One tile of the sum: rows i0 .. i0 + R - 1 (one group of 4, or what is
// left of it), the entries of one vector V from column j, kept in registers
// while every group of four vectors passes; each entry gains the groups'
// terms in the plain order.
template <std::size_t R, typename V>
__attribute__((target("avx2"), always_inline)) inline void tile(const float *rows,
                                                                std::size_t groups, std::size_t s,
                                                                std::size_t i0, std::size_t j,
                                                                float *acc) {
  V sum[R];
  for (std::size_t t = 0; t < R; t++) std::memcpy(&sum[t], acc + (i0 + t) * s + j, sizeof(V));
  for (std::size_t g = 0; g < groups; g++) {
    const float *a = rows + 4 * g * s, *b = a + s, *c = b + s, *e = c + s;
    V va, vb, vc, ve;
    std::memcpy(&va, a + j, sizeof va);
    std::memcpy(&vb, b + j, sizeof vb);
    std::memcpy(&vc, c + j, sizeof vc);
    std::memcpy(&ve, e + j, sizeof ve);
    for (std::size_t t = 0; t < R; t++) {
      const std::size_t i = i0 + t;  // each scalar spread over the lanes
      sum[t] = sum[t] + (((a[i] * va + b[i] * vb) + c[i] * vc) + e[i] * ve);
    }
  }
  for (std::size_t t = 0; t < R; t++) std::memcpy(acc + (i0 + t) * s + j, &sum[t], sizeof(V));
}

template <std::size_t R>
__attribute__((target("avx2"))) void tile_rows(const float *rows, std::size_t groups, std::size_t s,
                                               std::size_t i0, float *acc) {
  const std::size_t end = i0 + 4;  // the end of the rows' group of 4
  std::size_t j = 0;
  for (; j + 8 <= end; j += 8) tile<R, v8>(rows, groups, s, i0, j, acc);
  if (j < end) tile<R, v4>(rows, groups, s, i0, j, acc);
}

// Eight lanes where a group of 8 entries fits before the end of i's group of
// 4, four after it, and a tile of four rows kept in registers while all the
// vectors pass; still one sum per lane, in the same order.
__attribute__((target("avx2"))) void outer_sum_add_lanes8(const float *rows, std::size_t n,
                                                          std::size_t d, float *acc) {
  const std::size_t s = outer_sum_stride(d), groups = n / 4;
  for (std::size_t i0 = 0; i0 < d; i0 += 4) {
    switch (std::min<std::size_t>(4, d - i0)) {
      case 4:
        tile_rows<4>(rows, groups, s, i0, acc);
        break;
      case 3:
        tile_rows<3>(rows, groups, s, i0, acc);
        break;
      case 2:
        tile_rows<2>(rows, groups, s, i0, acc);
        break;
      default:
        tile_rows<1>(rows, groups, s, i0, acc);
    }
  }
  // The last few vectors, one at a time, as in the four-lane form.
  const std::size_t r = 4 * groups;
  if (r < n) outer_sum_add_lanes4(rows + r * s, n - r, d, acc);
}

}  // namespace
#endif

void outer_sum_add(const float *rows, std::size_t n, std::size_t d, float *acc) {
#if defined(__x86_64__)
  if (simd_chosen(Simd::avx2)) {
    outer_sum_add_lanes8(rows, n, d, acc);
    return;
  }
#endif
  if (simd_chosen(Simd::vector))
    outer_sum_add_lanes4(rows, n, d, acc);
  else
    outer_sum_add_plain(rows, n, d, acc);
}

void outer_sum_add_plain(const float *rows, std::size_t n, std::size_t d, float *acc) {
  const std::size_t s = outer_sum_stride(d);
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    const float *a = rows + r * s, *b = a + s, *c = b + s, *e = c + s;
    for (std::size_t i = 0; i < d; i++)
      for (std::size_t j = 0; j < (i / 4 + 1) * 4; j++)
        acc[i * s + j] += ((a[i] * a[j] + b[i] * b[j]) + c[i] * c[j]) + e[i] * e[j];
  }
  for (; r < n; r++) {
    const float *a = rows + r * s;
    for (std::size_t i = 0; i < d; i++)
      for (std::size_t j = 0; j < (i / 4 + 1) * 4; j++) acc[i * s + j] += a[i] * a[j];
  }
}

}  // namespace dctsuite
