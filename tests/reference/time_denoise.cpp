// Times the denoising call alone, plain pipeline against the real one, on a
// PNG image, and checks that both give the same bits.
//   denoise_timing IMAGE.png SIGMA WINDOW_FLAG
// prints: literal_seconds fast_seconds (best of 3) identical(0/1)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "io/io_png.h"
#include "literal_denoise.h"

namespace {

template <class F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE.png SIGMA WINDOW_FLAG\n", argv[0]);
    return 1;
  }
  size_t w, h, c;
  float *read = io_png_read_f32(argv[1], &w, &h, &c);
  if (read == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<float> noisy(read, read + w * h * c);
  std::free(read);
  const float sigma = std::strtof(argv[2], nullptr);
  const int flag = std::atoi(argv[3]);
  const int iw = static_cast<int>(w), ih = static_cast<int>(h), ic = static_cast<int>(c);
  std::vector<float> want(noisy.size()), got(noisy.size());
  // The fast call first: the allocator tidies the millions of rows the plain
  // one frees only at the next large allocation, which must not be charged to
  // the fast call.
  double fast = 1e30;
  for (int run = 0; run < 3; ++run)
    fast = std::min(fast, seconds([&] { DCTdenoising(noisy, got, iw, ih, ic, sigma, flag); }));
  const double lit = seconds([&] { literal::DCTdenoising(noisy, want, iw, ih, ic, sigma, flag); });
  const bool same = std::memcmp(want.data(), got.data(), want.size() * sizeof(float)) == 0;
  std::printf("%.4f %.4f %d\n", lit, fast, same ? 1 : 0);
  return same ? 0 : 2;
}
