#include "tarnel/colour.h"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.h"

#include "tarnel/tarnel.h"

namespace tarnel {

namespace {

struct Matrices {
  double fwd[3][3];
  double inv[3][3];
};

// Forward matrices; the inverses are computed from them so that the pair
// round-trips to rounding error whatever the published inverse coefficients.
const double kForward[3][3][3] = {
    // YUV: U = 0.492 (B - Y), V = 0.877 (R - Y), so grey has no chroma
    {{0.299, 0.587, 0.114},
     {-0.492 * 0.299, -0.492 * 0.587, 0.492 * (1 - 0.114)},
     {0.877 * (1 - 0.299), -0.877 * 0.587, -0.877 * 0.114}},
    // YCbCr (full range, chroma centred on zero: the offset would only move
    // the stack's DC coefficient, which survives every threshold anyway)
    {{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}},
    // Opponent: mean, red-blue and green against red-plus-blue
    {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.5, 0.0, -0.5}, {0.25, -0.5, 0.25}},
};

static_assert(TARNEL_YUV == 0 && TARNEL_YCBCR == 1 && TARNEL_OPP == 2,
              "kForward is indexed by code");

Matrices make(unsigned space) {
  Matrices m;
  const double(&a)[3][3] = kForward[space];
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) m.fwd[i][j] = a[i][j];
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      // Cofactor of a[j][i], divided by the determinant.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      m.inv[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
    }
  return m;
}

const Matrices &matrices(unsigned space) {
  static const Matrices all[3] = {make(TARNEL_YUV), make(TARNEL_YCBCR), make(TARNEL_OPP)};
  return all[space];
}

void apply(const double (&m)[3][3], const std::vector<float> &in, std::vector<float> &out,
           unsigned npix, unsigned threads) {
  if (out.size() < 3 * (size_t)npix) out.resize(3 * (size_t)npix);
  const std::size_t least = dctsuite::min_rows_per_chunk(3);
  dctsuite::parallel_for(npix, threads, least, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i++) {
      const double r = in[i], g = in[npix + i], b = in[2 * (size_t)npix + i];
      for (unsigned c = 0; c < 3; c++)
        out[c * (size_t)npix + i] = (float)(m[c][0] * r + m[c][1] * g + m[c][2] * b);
    }
  });
}

}  // namespace

namespace {

bool convert(const std::vector<float> &in, std::vector<float> &out, unsigned npix, unsigned space,
             bool forward, unsigned threads) {
  if (space > TARNEL_RGB) return false;
  if (space == TARNEL_RGB) {
    if (&out == &in) return true;
    const std::size_t n = 3 * (size_t)npix, least = dctsuite::kMinSamplesPerChunk;
    out.resize(n);
    dctsuite::parallel_for(n, threads, least, [&](std::size_t begin, std::size_t end) {
      std::copy(in.begin() + begin, in.begin() + end, out.begin() + begin);
    });
    return true;
  }
  apply(forward ? matrices(space).fwd : matrices(space).inv, in, out, npix, threads);
  return true;
}

}  // namespace

bool colour_forward(const std::vector<float> &in, std::vector<float> &out, unsigned npix,
                    unsigned space, unsigned threads) {
  return convert(in, out, npix, space, true, threads);
}

bool colour_inverse(const std::vector<float> &in, std::vector<float> &out, unsigned npix,
                    unsigned space, unsigned threads) {
  return convert(in, out, npix, space, false, threads);
}

float colour_noise_gain(unsigned space, unsigned c) {
  if (space >= 3) return 1.f;
  const double(&row)[3] = matrices(space).fwd[c];
  return (float)std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
}

}  // namespace tarnel
