#include "denoise/DCTdenoising.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "denoise/dct_kernels.h"
#include "parallel/parallel.h"

namespace {

// Colour coefficients, the floats nearest to 1/sqrt(3), 1/sqrt(2), 1/sqrt(6)
// and -2/sqrt(6) (bit patterns 3F13CD3A, 3F3504F3, 3ED105EC, BF5105EC).
const float kA = 0x1.279a74p-1f;
const float kB = 0x1.6a09e6p-1f;
const float kC = 0x1.a20bd8p-2f;
const float kM2C = -0x1.a20bd8p-1f;

// The zeros are multiplied like any other coefficient (0 x inf is NaN).
const float kForward[3][3] = {{kA, kA, kA}, {kB, 0.0f, -kB}, {kC, kM2C, kC}};
const float kInverse[3][3] = {{kA, kB, kC}, {kA, 0.0f, kM2C}, {kA, -kB, kC}};

// Bounds of the kernels' window side and of the coefficients of one forward
// call, checked once per call of DCTdenoising.
constexpr int kMaxSide = 16;
constexpr int kMaxCoef = 2 * 16 * 16;
static_assert(kDctMaxSide <= kMaxSide && kDctMaxGroup * kDctMaxSide * kDctMaxSide <= kMaxCoef);

// Number of windows of side p covering index i of an axis of n samples.
inline int cover_count(int i, int n, int p) {
  return std::min(i, n - p) - std::max(0, i - p + 1) + 1;
}

// Floats per image row of row-pass results: every position, plus the ones a
// forward call covering several windows reads past the last (left zero).
std::size_t ring_row_len(const DctKernels &k, int width) {
  return static_cast<std::size_t>(width - k.p + k.group) * k.p;
}

// Image rows of partial sums a band keeps at a time; a larger value moves
// fewer rows when the window slides, a smaller one needs less memory.
int acc_rows(const DctKernels &k) { return 3 * k.p; }

// One thread's working memory: the row-pass results of the p image rows under
// the current window row, the partial sums of the rows the windows reach, and
// one colour-transformed input row.
struct Scratch {
  std::vector<float> ring, acc, row;
  Scratch(const DctKernels &k, int width)
      : ring(static_cast<std::size_t>(k.p) * ring_row_len(k, width)),
        acc(static_cast<std::size_t>(acc_rows(k)) * width),
        row(static_cast<std::size_t>(width)) {}
  static std::size_t bytes(const DctKernels &k, int width) {
    return sizeof(float) * (static_cast<std::size_t>(k.p) * ring_row_len(k, width) +
                            static_cast<std::size_t>(acc_rows(k) + 1) * width);
  }
};

// The rows of the plane being denoised: plane c of the input, or for colour
// the forward colour transform of the input's three planes, made a row at a
// time with the arithmetic of ColorTransform.
struct PlaneSource {
  const float *in;
  std::size_t plane;
  int c;
  bool colour;
  const float *row(int iy, int width, float *buf) const {
    const std::size_t off = static_cast<std::size_t>(iy) * width;
    if (!colour) return in + c * plane + off;
    const float *m = kForward[c];
    const float *s0 = in + off, *s1 = in + plane + off, *s2 = in + 2 * plane + off;
    for (int x = 0; x < width; ++x) buf[x] = (m[0] * s0[x] + m[1] * s1[x]) + m[2] * s2[x];
    return buf;
  }
};

// Writes rows [r0, r1) of one denoised plane into out. Every window covering
// the band is computed here (windows under two bands are computed by both),
// in increasing position index, and each estimate is added as soon as it is
// made, so every sample's estimates are summed in the order of the full patch
// grid, from zero, before its single division by its count: the bits do not
// depend on where the bands are cut. The partial sums of the rows under the
// current windows live in s.acc, which holds image rows [base, base + rows).
void denoise_band(const DctKernels &k, const PlaneSource &src, float *out, int width, int height,
                  int r0, int r1, float threshold, Scratch &s) {
  const int p = k.p;
  const int nx = width - p + 1;
  const int ny = height - p + 1;
  const int rows_kept = acc_rows(k);
  const std::size_t row_len = ring_row_len(k, width);
  const std::size_t w = static_cast<std::size_t>(width);
  const int ya = std::max(0, r0 - p + 1);
  const int yb = std::min(ny - 1, r1 - 1);
  const float *rows[kMaxSide];
  alignas(64) float coef[kMaxCoef];
  std::fill(s.acc.begin(), s.acc.end(), 0.0f);
  int base = ya;
  // Rows before `end` have all their estimates: divide the band's share.
  auto finish = [&](int end) {
    for (int j = std::max(base, r0); j < std::min(end, r1); ++j) {
      const float *a = s.acc.data() + static_cast<std::size_t>(j - base) * w;
      float *o = out + static_cast<std::size_t>(j) * w;
      const int wy = cover_count(j, height, p);
      for (int x = 0; x < width; ++x)
        o[x] = a[x] / static_cast<float>(wy * cover_count(x, width, p));
    }
  };
  for (int y = ya; y <= yb; ++y) {
    if (y + p > base + rows_kept) {
      finish(y);
      const std::size_t kept = static_cast<std::size_t>(base + rows_kept - y) * w;
      std::copy(s.acc.begin() + static_cast<std::ptrdiff_t>((y - base) * w), s.acc.end(),
                s.acc.begin());
      std::fill(s.acc.begin() + static_cast<std::ptrdiff_t>(kept), s.acc.end(), 0.0f);
      base = y;
    }
    for (int r = y == ya ? 0 : p - 1; r < p; ++r) {
      const int iy = y + r;
      k.rows(k.tables, src.row(iy, width, s.row.data()), nx,
             s.ring.data() + static_cast<std::size_t>(iy % p) * row_len);
    }
    for (int m = 0; m < p; ++m)
      rows[m] = s.ring.data() + static_cast<std::size_t>((y + m) % p) * row_len;
    float *dst = s.acc.data() + static_cast<std::size_t>(y - base) * w;
    for (int x = 0; x < nx; x += k.group) {
      k.forward(k.tables, rows, x, coef);
      for (int g = 0; g < k.group && x + g < nx; ++g)
        k.inverse_add(k.tables, coef + static_cast<std::size_t>(g) * p * p, threshold, dst + x + g,
                      width);
    }
  }
  finish(r1);
}

// out = m x in for samples [begin, end) of each of the three planes, as
// (m0 x in0 + m1 x in1) + m2 x in2. A sample's three inputs are read before
// its outputs are written, so in may be out.
void colour_samples(const float (*m)[3], const float *in, float *out, std::size_t plane,
                    std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const float s0 = in[i], s1 = in[plane + i], s2 = in[2 * plane + i];
    for (int r = 0; r < 3; ++r) out[r * plane + i] = (m[r][0] * s0 + m[r][1] * s1) + m[r][2] * s2;
  }
}

// Window samples (windows times p * p) a thread must have to be worth its
// start and its band's windows computed twice: a 16x16 window takes about
// half a microsecond, so this is about a millisecond of work.
const std::size_t kMinWindowSamplesPerThread = std::size_t{1} << 19;

// Threads worth starting: no more than the CPUs, each with enough windows,
// and (when memory-bound) no more working memory than a fixed allowance
// beside the image. The bands follow from the count; the bits do not.
unsigned thread_count(const DctKernels &k, int width, int height, int channel,
                      std::size_t image_bytes, DctThreads threads) {
  std::size_t t = threads.count == 0 ? dctsuite::default_threads() : threads.count;
  if (!threads.exact) {
    t = std::min<std::size_t>(t, dctsuite::process_cpus());
    const std::size_t windows =
        static_cast<std::size_t>(width - k.p + 1) * (height - k.p + 1) * channel * k.p * k.p;
    t = std::min(t, std::max<std::size_t>(1, windows / kMinWindowSamplesPerThread));
  }
  if (threads.memory_bound) {
    const std::size_t per_thread = Scratch::bytes(k, width);
    const std::size_t allowance = (std::size_t{16} << 20) + image_bytes;
    t = std::min(t, std::max<std::size_t>(1, allowance / per_thread));
  }
  return static_cast<unsigned>(t);
}

// Bands per plane. The work is channel x bands jobs (a plane's band each), and
// a band of b rows computes about b + p - 1 window rows; with jobs dealt out
// evenly, the busiest thread does ceil(jobs / threads) of them. Cutting the
// planes apart rather than each plane into `threads` bands keeps the windows
// computed twice few.
int bands_per_plane(int p, int height, int channel, unsigned threads) {
  int best = 1;
  double best_cost = 0;
  const int most = std::min<long>(height, static_cast<long>(threads));
  for (int b = 1; b <= most; ++b) {
    const long jobs = static_cast<long>(channel) * b;
    const long per_thread = (jobs + threads - 1) / threads;
    const double cost = static_cast<double>(per_thread) * (static_cast<double>(height) / b + p - 1);
    if (b == 1 || cost < best_cost) {
      best = b;
      best_cost = cost;
    }
  }
  return best;
}

void denoise(const DctKernels &k, const float *noisy, float *denoised, int width, int height,
             int channel, float sigma, DctThreads threads) {
  const int p = k.p;
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  if (width < p || height < p) {
    // No window fits: nothing to filter.
    std::copy(noisy, noisy + plane * channel, denoised);
    return;
  }
  const float threshold = 3.0f * sigma;
  const bool colour = channel == 3;
  const unsigned t =
      thread_count(k, width, height, channel, plane * channel * sizeof(float), threads);
  const int bands = bands_per_plane(p, height, channel, t);
  const auto band_row = [&](long i) { return static_cast<int>(i * height / bands); };
  dctsuite::parallel_for(
      static_cast<std::size_t>(channel) * bands, t, [&](std::size_t begin, std::size_t end) {
        Scratch s(k, width);
        for (std::size_t job = begin; job < end; ++job) {
          const int c = static_cast<int>(job / bands);
          const long band = static_cast<long>(job % bands);
          denoise_band(k, PlaneSource{noisy, plane, c, colour}, denoised + c * plane, width, height,
                       band_row(band), band_row(band + 1), threshold, s);
        }
      });
  if (colour)
    dctsuite::parallel_for(plane, t, dctsuite::min_rows_per_chunk(3),
                           [&](std::size_t begin, std::size_t end) {
                             colour_samples(kInverse, denoised, denoised, plane, begin, end);
                           });
}

const DctKernels *window_kernels(DctIsa isa, int flag_dct16x16) {
  return flag_dct16x16 == 0 ? dct16_kernels(isa) : dct8_kernels(isa);
}

// Samples of a width x height x channel image; negative sizes, a count past
// size_t or a vector shorter than the image fail here, before any work.
std::size_t checked_samples(const char *fn, long width, long height, long channel) {
  if (width < 0 || height < 0 || channel < 0)
    throw std::invalid_argument(std::string(fn) + ": negative image size");
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height),
             c = static_cast<std::size_t>(channel);
  const std::size_t max = std::numeric_limits<std::size_t>::max() / sizeof(float);
  if ((w != 0 && h > max / w) || (w * h != 0 && c > max / (w * h)))
    throw std::length_error(std::string(fn) + ": image too large");
  return w * h * c;
}

void check_holds(const char *fn, const char *what, const std::vector<float> &v, std::size_t n) {
  if (v.size() < n)
    throw std::invalid_argument(std::string(fn) + ": " + what + " holds " +
                                std::to_string(v.size()) + " samples, fewer than the image's " +
                                std::to_string(n));
}

// Every position's patches as large as the patch size: a grid sized for a
// smaller image or patch fails here rather than being written past its end.
void check_grid(const char *fn, const PatchGrid &patches, int width, int height, int channel,
                int width_p, int height_p) {
  if (width_p < 0 || height_p < 0)
    throw std::invalid_argument(std::string(fn) + ": negative patch size");
  const std::size_t positions = (static_cast<std::size_t>(width) - width_p + 1) *
                                (static_cast<std::size_t>(height) - height_p + 1);
  bool fits = patches.size() >= positions;
  for (std::size_t pos = 0; fits && pos < positions; ++pos) {
    fits = patches[pos].size() >= static_cast<std::size_t>(channel);
    for (int c = 0; fits && c < channel; ++c) {
      fits = patches[pos][c].size() >= static_cast<std::size_t>(height_p);
      for (int r = 0; fits && r < height_p; ++r)
        fits = patches[pos][c][r].size() >= static_cast<std::size_t>(width_p);
    }
  }
  if (!fits)
    throw std::invalid_argument(std::string(fn) + ": the patch grid is smaller than " +
                                std::to_string(positions) + " positions of " +
                                std::to_string(channel) + " patches of " + std::to_string(width_p) +
                                "x" + std::to_string(height_p));
}

// The work of both entry points once the sizes are checked.
void run_checked(const DctKernels &k, const std::vector<float> &noisy, std::vector<float> &denoised,
                 std::size_t n, int width, int height, int channel, float sigma,
                 DctThreads threads) {
  if (k.p > kMaxSide || k.p * k.p * k.group > kMaxCoef)
    throw std::logic_error("DCTdenoising: kernel larger than its buffers");
  if (n == 0) return;
  if (&noisy == &denoised) {
    // Bands read rows that other bands write.
    const std::vector<float> copy(noisy.begin(), noisy.begin() + static_cast<std::ptrdiff_t>(n));
    denoise(k, copy.data(), denoised.data(), width, height, channel, sigma, threads);
  } else {
    denoise(k, noisy.data(), denoised.data(), width, height, channel, sigma, threads);
  }
}

std::size_t checked_call(const std::vector<float> &noisy, const std::vector<float> &denoised,
                         int width, int height, int channel) {
  const std::size_t n = checked_samples("DCTdenoising", width, height, channel);
  check_holds("DCTdenoising", "the noisy image", noisy, n);
  check_holds("DCTdenoising", "the denoised image", denoised, n);
  return n;
}

}  // namespace

bool DCTdenoising_isa(DctIsa isa, const std::vector<float> &noisy, std::vector<float> &denoised,
                      int width, int height, int channel, float sigma, int flag_dct16x16,
                      DctThreads threads) {
  const std::size_t n = checked_call(noisy, denoised, width, height, channel);
  const DctKernels *k = window_kernels(isa, flag_dct16x16);
  if (k == nullptr) return false;
  run_checked(*k, noisy, denoised, n, width, height, channel, sigma, threads);
  return true;
}

void DCTdenoising_kernels(const DctKernels &k, const std::vector<float> &noisy,
                          std::vector<float> &denoised, int width, int height, int channel,
                          float sigma, DctThreads threads) {
  const std::size_t n = checked_call(noisy, denoised, width, height, channel);
  run_checked(k, noisy, denoised, n, width, height, channel, sigma, threads);
}

void DCTdenoising_threads(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                          int height, int channel, float sigma, int flag_dct16x16,
                          unsigned threads) {
  for (DctIsa isa : {DctIsa::avx512, DctIsa::avx2, DctIsa::sse2, DctIsa::scalar})
    if (dctsuite::simd_chosen(dct_isa_level(isa)) &&
        DCTdenoising_isa(isa, noisy, denoised, width, height, channel, sigma, flag_dct16x16,
                         threads))
      return;
}

void DCTdenoising_band(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                       int height, int channel, float sigma, int flag_dct16x16, unsigned threads) {
  const std::size_t n = checked_call(noisy, denoised, width, height, channel);
  for (DctIsa isa : {DctIsa::avx512, DctIsa::avx2, DctIsa::sse2, DctIsa::scalar})
    if (const DctKernels *k = window_kernels(isa, flag_dct16x16)) {
      run_checked(*k, noisy, denoised, n, width, height, channel, sigma,
                  DctThreads(threads, false, false));
      return;
    }
}

void DCTdenoising(const std::vector<float> &noisy, std::vector<float> &denoised, int width,
                  int height, int channel, float sigma, int flag_dct16x16) {
  DCTdenoising_threads(noisy, denoised, width, height, channel, sigma, flag_dct16x16, 0);
}

void Image2Patches(const std::vector<float> &im, PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p) {
  if (height - static_cast<long>(height_p) < 0 || width - static_cast<long>(width_p) < 0) return;
  const std::size_t n = checked_samples("Image2Patches", width, height, channel);
  check_holds("Image2Patches", "the image", im, n);
  check_grid("Image2Patches", patches, width, height, channel, width_p, height_p);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::size_t pos = 0;
  for (int y = 0; y <= height - height_p; ++y)
    for (int x = 0; x <= width - width_p; ++x, ++pos)
      for (int c = 0; c < channel; ++c)
        for (int r = 0; r < height_p; ++r) {
          const float *src = im.data() + c * plane + static_cast<std::size_t>(y + r) * width + x;
          std::copy(src, src + width_p, patches[pos][c][r].begin());
        }
}

void Patches2Image(std::vector<float> &im, const PatchGrid &patches, int width, int height,
                   int channel, int width_p, int height_p) {
  const std::size_t n = checked_samples("Patches2Image", width, height, channel);
  check_holds("Patches2Image", "the image", im, n);
  const bool covered = height >= static_cast<long>(height_p) && width >= static_cast<long>(width_p);
  if (covered) check_grid("Patches2Image", patches, width, height, channel, width_p, height_p);
  std::fill(im.begin(), im.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  std::vector<float> weight(n, 0.0f);
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  if (covered) {
    std::size_t pos = 0;
    for (int y = 0; y <= height - height_p; ++y)
      for (int x = 0; x <= width - width_p; ++x, ++pos)
        for (int c = 0; c < channel; ++c)
          for (int r = 0; r < height_p; ++r)
            for (int k = 0; k < width_p; ++k) {
              const std::size_t i = c * plane + static_cast<std::size_t>(y + r) * width + x + k;
              im[i] = im[i] + patches[pos][c][r][k];
              weight[i] = weight[i] + 1.0f;
            }
  }
  // A sample no patch covers stays 0 rather than 0 / 0.
  for (std::size_t i = 0; i < n; ++i)
    if (weight[i] != 0.0f) im[i] = im[i] / weight[i];
}

void ColorTransform(const std::vector<float> &input, std::vector<float> &output, int width,
                    int height, int flag) {
  if (flag != 1 && flag != -1) {
    std::printf("Error: ColorTransform flag should be 1 (forward) or -1  (inverse). \n");
    return;
  }
  if (height <= 0 || width <= 0) return;
  const std::size_t n = checked_samples("ColorTransform", width, height, 3);
  check_holds("ColorTransform", "the input", input, n);
  check_holds("ColorTransform", "the output", output, n);
  const float(*m)[3] = flag == 1 ? kForward : kInverse;
  const std::size_t plane = n / 3;
  colour_samples(m, input.data(), output.data(), plane, 0, plane);
}
