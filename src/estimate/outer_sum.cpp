#include "estimate/outer_sum.h"

#include <cstring>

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

__attribute__((target("avx2"))) v8 load8(const float *p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((target("avx2"))) v4 load4(const float *p) { return load(p); }

// Eight lanes where a group of 8 entries fits before the end of i's group of
// 4, four after it; still one sum per lane, in the same order.
__attribute__((target("avx2"))) void outer_sum_add_lanes8(const float *rows, std::size_t n,
                                                          std::size_t d, float *acc) {
  const std::size_t s = outer_sum_stride(d);
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    const float *a = rows + r * s, *b = a + s, *c = b + s, *e = c + s;
    for (std::size_t i = 0; i < d; i++) {
      const v8 ai = {a[i], a[i], a[i], a[i], a[i], a[i], a[i], a[i]};
      const v8 bi = {b[i], b[i], b[i], b[i], b[i], b[i], b[i], b[i]};
      const v8 ci = {c[i], c[i], c[i], c[i], c[i], c[i], c[i], c[i]};
      const v8 ei = {e[i], e[i], e[i], e[i], e[i], e[i], e[i], e[i]};
      float *row = acc + i * s;
      const std::size_t end = (i / 4 + 1) * 4;
      std::size_t j = 0;
      for (; j + 8 <= end; j += 8) {
        const v8 sum =
            load8(row + j) +
            (((ai * load8(a + j) + bi * load8(b + j)) + ci * load8(c + j)) + ei * load8(e + j));
        std::memcpy(row + j, &sum, sizeof sum);
      }
      if (j < end) {
        const v4 a4 = {a[i], a[i], a[i], a[i]}, b4 = {b[i], b[i], b[i], b[i]};
        const v4 c4 = {c[i], c[i], c[i], c[i]}, e4 = {e[i], e[i], e[i], e[i]};
        const v4 sum =
            load4(row + j) +
            (((a4 * load4(a + j) + b4 * load4(b + j)) + c4 * load4(c + j)) + e4 * load4(e + j));
        std::memcpy(row + j, &sum, sizeof sum);
      }
    }
  }
  // The last few vectors, one at a time, as in the four-lane form.
  if (r < n) outer_sum_add_lanes4(rows + r * s, n - r, d, acc);
}

}  // namespace
#endif

void outer_sum_add(const float *rows, std::size_t n, std::size_t d, float *acc) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    outer_sum_add_lanes8(rows, n, d, acc);
    return;
  }
#endif
  outer_sum_add_lanes4(rows, n, d, acc);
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
