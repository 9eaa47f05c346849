#include "transforms/lib_transforms.h"

#include <cmath>
#include <cstddef>

void bior15_coef(std::vector<float> &lp_dec, std::vector<float> &hp_dec, std::vector<float> &lp_rec,
                 std::vector<float> &hp_rec) {
  const float s = sqrtf(2.0f);
  const float norm = 1.0f / (s * 128.0f);
  const float h = 1.0f / s;

  static const float lp_dec_int[10] = {3, -3, -22, 22, 128, 128, 22, -22, -3, 3};
  static const float hp_rec_int[10] = {3, 3, -22, -22, 128, -128, 22, 22, -3, -3};

  lp_dec.resize(10);
  for (unsigned t = 0; t < 10; ++t) lp_dec[t] = lp_dec_int[t];
  hp_dec.assign(10, 0.0f);
  hp_dec[4] = -h;
  hp_dec[5] = h;
  lp_rec.assign(10, 0.0f);
  lp_rec[4] = h;
  lp_rec[5] = h;
  hp_rec.resize(10);
  for (unsigned t = 0; t < 10; ++t) hp_rec[t] = hp_rec_int[t];

  for (unsigned t = 0; t < 10; ++t) {
    lp_dec[t] *= norm;
    hp_rec[t] *= norm;
  }
}

void per_ext_ind(std::vector<unsigned> &ind, unsigned N, unsigned L) {
  // An empty signal has no periodic extension; the start value below
  // would never become a valid index.
  if (N == 0) return;
  for (unsigned k = 0; k < N; ++k) ind[L + k] = k;
  // (0 - L) mod N, taken directly rather than by adding N until the
  // start is non-negative, which takes L / N steps.
  const unsigned r = L % N;
  unsigned a = r == 0 ? 0 : N - r;
  unsigned b = 0;
  for (unsigned k = 0; k < L; ++k) {
    ind[k] = a;
    ind[N + L + k] = b;
    a = a < N - 1 ? a + 1 : 0;
    b = b < N - 1 ? b + 1 : 0;
  }
}

unsigned log2(unsigned N) {
  unsigned p = 1, k = 0;
  while (N > p) {
    // Past 2^31 the doubling would wrap to 0 and never end.
    if (k == 31) return 32;
    p *= 2;
    ++k;
  }
  return k;
}

namespace {

// The whole line is read, through the extension table, before any of its
// samples is overwritten.
void gather(std::vector<float> &tmp, const float *x, std::size_t step,
            const std::vector<unsigned> &ind) {
  const std::size_t len = tmp.size();
  for (std::size_t m = 0; m < len; ++m) tmp[m] = x[ind[m] * step];
}

// Filtering step of the analysis: the line x[0], x[step], ..., x[(n-1)*step]
// is replaced by its low-pass half followed by its high-pass half. Gathers
// tmp.size() samples through ind, which the callers size so that every tap
// of every output reads an extended sample of this line.
void analyse_line(float *x, std::size_t step, unsigned n, const std::vector<float> &lp,
                  const std::vector<float> &hp, std::vector<float> &tmp,
                  const std::vector<unsigned> &ind) {
  gather(tmp, x, step, ind);

  const std::size_t F = lp.size();
  const unsigned e = n / 2;
  for (unsigned i = 0; i < e; ++i) {
    const float *w = &tmp[2 * std::size_t(i)];
    float lo = 0.0f, hi = 0.0f;
    for (std::size_t t = 0; t < F; ++t) {
      lo += lp[t] * w[t];
      hi += hp[t] * w[t];
    }
    x[i * step] = lo;
    x[(e + i) * step] = hi;
  }
}

// One level of the forward transform on the top-left n x n region of the
// block B (row stride N): all rows, then all columns.
void analyse_level(float *B, unsigned N, unsigned n, const std::vector<float> &lp,
                   const std::vector<float> &hp, std::vector<float> &tmp,
                   const std::vector<unsigned> &ind) {
  for (unsigned r = 0; r < n; ++r) analyse_line(B + std::size_t(r) * N, 1, n, lp, hp, tmp, ind);
  for (unsigned c = 0; c < n; ++c) analyse_line(B + c, N, n, lp, hp, tmp, ind);
}

// Copies the block into output and applies log2(N) levels of analysis,
// level(B, n) transforming the top-left n x n region of the copy.
template <class Level>
void forward_levels(const std::vector<float> &input, std::vector<float> &output, unsigned N,
                    unsigned in_start, unsigned in_stride, unsigned out_start, Level level) {
  if (N == 0) return;
  float *B = &output[out_start];
  for (unsigned r = 0; r < N; ++r) {
    const float *src = &input[in_start + std::size_t(r) * in_stride];
    float *dst = B + std::size_t(r) * N;
    for (unsigned c = 0; c < N; ++c) dst[c] = src[c];
  }
  if (N == 1) return;
  const unsigned K = log2(N);
  unsigned n = N;
  for (unsigned k = 0; k < K; ++k) {
    level(B, n);
    n >>= 1;
  }
}

unsigned extension_length(const std::vector<float> &lp) { return unsigned(lp.size() / 2 - 1); }

// Synthesis step of the inverse: x[m] and x[m + c] (low and high band of
// the line of d = 2c samples) give the output pair x[2m], x[2m + 1]. tmp
// holds F*c samples and ind the extension of the line by S*c on each side.
void synthesise_line(float *x, std::size_t step, unsigned c, const std::vector<float> &lp,
                     const std::vector<float> &hp, std::vector<float> &tmp,
                     const std::vector<unsigned> &ind) {
  gather(tmp, x, step, ind);

  const std::size_t F = lp.size();
  for (unsigned m = 0; m < c; ++m) {
    float even = 0.0f, odd = 0.0f;
    for (std::size_t t = 0; t < F; ++t) {
      const float v = tmp[m + t * c];
      even += hp[t] * v;
      odd += lp[t] * v;
    }
    x[2 * std::size_t(m) * step] = even;
    x[(2 * std::size_t(m) + 1) * step] = odd;
  }
}

}  // namespace

void bior_2d_forward(const std::vector<float> &input, std::vector<float> &output, unsigned N,
                     unsigned in_start, unsigned in_stride, unsigned out_start,
                     const std::vector<float> &lp_dec, const std::vector<float> &hp_dec) {
  const unsigned S = extension_length(lp_dec);
  forward_levels(input, output, N, in_start, in_stride, out_start, [&](float *B, unsigned n) {
    std::vector<float> tmp(n + 2 * S, 0.0f);
    std::vector<unsigned> ind(n + 2 * S, 0u);
    per_ext_ind(ind, n, S);
    analyse_level(B, N, n, lp_dec, hp_dec, tmp, ind);
  });
}

void bior_2d_forward_test(const std::vector<float> &input, std::vector<float> &output, unsigned N,
                          unsigned in_start, unsigned in_stride, unsigned out_start,
                          const std::vector<float> &lp_dec, const std::vector<float> &hp_dec,
                          std::vector<float> &tmp, std::vector<unsigned> &ind) {
  // Entries of ind past n + 2S keep the indices of an earlier level, all
  // inside the block, so the longer gathers of later levels stay in it.
  const unsigned S = extension_length(lp_dec);
  forward_levels(input, output, N, in_start, in_stride, out_start, [&](float *B, unsigned n) {
    per_ext_ind(ind, n, S);
    analyse_level(B, N, n, lp_dec, hp_dec, tmp, ind);
  });
}

void bior_2d_inverse(std::vector<float> &signal, unsigned N, unsigned start,
                     const std::vector<float> &lp_rec, const std::vector<float> &hp_rec) {
  if (N <= 1) return;

  const unsigned K = log2(N);
  const unsigned F = unsigned(lp_rec.size());
  const unsigned h = F / 2;
  const unsigned S = h - 1;
  float *B = &signal[start];
  for (unsigned j = 0; j < K; ++j) {
    const unsigned c = 1u << j;
    const unsigned d = 2 * c;
    // For N not a power of two the last level would reach past the block.
    if (d > N) break;
    std::vector<float> tmp(std::size_t(h) * d, 0.0f);
    std::vector<unsigned> ind(d + 2 * std::size_t(S) * c, 0u);
    per_ext_ind(ind, d, S * c);
    for (unsigned col = 0; col < d; ++col) synthesise_line(B + col, N, c, lp_rec, hp_rec, tmp, ind);
    for (unsigned r = 0; r < d; ++r)
      synthesise_line(B + std::size_t(r) * N, 1, c, lp_rec, hp_rec, tmp, ind);
  }
}

void hadamard_transform(std::vector<float> &vec, std::vector<float> &tmp, unsigned N,
                        unsigned start) {
  // N = 0 is an empty run; it must not reach the split below, which would
  // recurse on it for ever.
  if (N <= 1) return;
  if (N == 2) {
    const float a = vec[start], b = vec[start + 1];
    vec[start] = a + b;
    vec[start + 1] = a - b;
    return;
  }
  const unsigned n = N / 2;
  for (unsigned k = 0; k < n; ++k) {
    const float a = vec[start + 2 * std::size_t(k)];
    const float b = vec[start + 2 * std::size_t(k) + 1];
    vec[start + k] = a + b;
    tmp[k] = a - b;
  }
  for (unsigned k = 0; k < n; ++k) vec[start + n + std::size_t(k)] = tmp[k];
  hadamard_transform(vec, tmp, n, start);
  hadamard_transform(vec, tmp, n, start + n);
}
