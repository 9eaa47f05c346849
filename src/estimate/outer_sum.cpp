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

void outer_sum_add(const float *rows, std::size_t n, std::size_t d, float *acc) {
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
