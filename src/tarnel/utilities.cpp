#include "tarnel/utilities.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "io/io_png.h"
#include "noise/gaussian_noise.h"
#include "parallel/parallel.h"

int load_image(char *name, std::vector<float> &img, unsigned *width, unsigned *height,
               unsigned *chnls) {
  // An image too large (the default limit also keeps the driver's 32-bit
  // sample count exact) is refused from its header, before it is decoded.
  // Bytes are read (the decoder is serial), then made floats on the threads.
  const io_png_limits limits = io_png_default_limits();
  size_t w = 0, h = 0, c = 0;
  io_png_status status = IO_PNG_OK;
  unsigned char *data = io_png_read_u8_ex(name, &w, &h, &c, &limits, &status);
  if (!data) {
    if (status == IO_PNG_TOO_LARGE)
      std::printf(
          "error :: %s is too large (%zux%zu pixels of %zu channels, more than %zu samples)\n",
          name, w, h, c, limits.max_samples);
    else
      std::printf("error :: %s not found or not a correct png image\n", name);
    return EXIT_FAILURE;
  }
  const size_t count = w * h * c;
  if (c != 1 && c != 3) {
    std::printf("error :: %s has %zu channels, only 1 or 3 are handled\n", name, c);
    std::free(data);
    return EXIT_FAILURE;
  }
  try {
    img.resize(count);
  } catch (...) {
    std::free(data);
    throw;
  }
  const size_t least = dctsuite::kMinSamplesPerChunk;
  dctsuite::parallel_for(count, dctsuite::default_threads(), least, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) img[i] = (float)data[i];
  });
  std::free(data);
  *width = (unsigned)w;
  *height = (unsigned)h;
  *chnls = (unsigned)c;
  return EXIT_SUCCESS;
}

// tarnel's files are its own: rows in order, the Up filter and zlib level 1
// encode a photograph several times faster than libpng's defaults with
// Adam7, in a smaller file (bench/png_settings.cpp measures it), and
// deflated in pieces on every thread.
io_png_write_options tarnel_save_options() {
  return {false, 1, IO_PNG_FILTER_UP, dctsuite::default_threads(), true};
}

int save_image(char *name, std::vector<float> &img, const unsigned width, const unsigned height,
               const unsigned chnls) {
  const io_png_write_options kSaveOptions = tarnel_save_options();
  if ((uint64_t)width * height * chnls > img.size() || chnls > 255 ||
      io_png_write_f32_with(name, img.data(), width, height, (uint8_t)chnls, &kSaveOptions) != 0) {
    std::printf("error :: could not write %s\n", name);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

namespace tarnel {

void add_noise_seeded(const std::vector<float> &img, std::vector<float> &img_noisy, float sigma,
                      unsigned long seed, unsigned threads) {
  if (img_noisy.size() != img.size()) img_noisy.resize(img.size());
  mt_state st;
  mt_init_genrand_r(&st, seed);
  // The generator is a sequence, but most of the time goes into the
  // logarithm and cosine of each sample: the calling thread makes the draws of the next chunk in
  // order while the others compute the samples of this one from its draws.
  const std::size_t kChunk = std::size_t(1) << 20;
  threads = std::min(threads, dctsuite::process_cpus());
  if (threads <= 1 || img.size() <= kChunk) {
    add_gaussian_noise(st, img.data(), img_noisy.data(), img.size(), sigma);
    return;
  }
  std::vector<double> draws(2 * kChunk), next(2 * kChunk);
  const auto draw = [&](std::vector<double> &d, std::size_t start) {
    const std::size_t n = std::min(kChunk, img.size() - start);
    mt_genrand_res53_block_r(&st, d.data(), 2 * n);
  };
  draw(draws, 0);
  for (std::size_t start = 0; start < img.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, img.size() - start), workers = threads - 1;
    dctsuite::run_with_helpers(
        workers,
        [&] {
          if (start + kChunk < img.size()) draw(next, start + kChunk);
        },
        [&](std::size_t k) {
          for (std::size_t i = k * n / workers; i < (k + 1) * n / workers; i++)
            img_noisy[start + i] =
                gaussian_noise_sample(img[start + i], draws[2 * i], draws[2 * i + 1], sigma);
        });
    draws.swap(next);
  }
}

}  // namespace tarnel

void add_noise(const std::vector<float> &img, std::vector<float> &img_noisy, const float sigma) {
  tarnel::add_noise_seeded(img, img_noisy, sigma, (unsigned long)std::time(NULL),
                           dctsuite::default_threads());
}

int compute_psnr(const std::vector<float> &img_1, const std::vector<float> &img_2, float *psnr,
                 float *rmse) {
  return compute_psnr(img_1, img_2, psnr, rmse, dctsuite::default_threads());
}

int compute_psnr(const std::vector<float> &img_1, const std::vector<float> &img_2, float *psnr,
                 float *rmse, unsigned threads) {
  if (img_1.size() != img_2.size() || img_1.empty()) {
    std::printf("error :: images of different sizes (%zu and %zu samples)\n", img_1.size(),
                img_2.size());
    return EXIT_FAILURE;
  }
  // Pieces of a fixed size summed on the threads, their sums added in
  // order: the same figure for every thread count.
  const size_t kPiece = size_t(1) << 16, n = img_1.size();
  std::vector<double> sums((n + kPiece - 1) / kPiece);
  dctsuite::parallel_for(sums.size(), threads, [&](size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; k++) {
      double sum = 0.0;
      for (size_t i = k * kPiece; i < std::min(n, (k + 1) * kPiece); i++) {
        const double d = (double)img_1[i] - (double)img_2[i];
        sum += d * d;
      }
      sums[k] = sum;
    }
  });
  double sum = 0.0;
  for (double s : sums) sum += s;
  const double r = std::sqrt(sum / (double)n);
  *rmse = (float)r;
  *psnr = (float)(20.0 * std::log10(255.0 / r));
  return EXIT_SUCCESS;
}

int compute_diff(const std::vector<float> &img, const std::vector<float> &img_denoised,
                 std::vector<float> &img_diff, const float sigma) {
  if (img.size() != img_denoised.size()) {
    std::printf("error :: images of different sizes (%zu and %zu samples)\n", img.size(),
                img_denoised.size());
    return EXIT_FAILURE;
  }
  img_diff.resize(img.size());
  const float scale = sigma > 0.f ? 128.f / (3.f * sigma) : 1.f;
  const size_t n = img.size(), least = dctsuite::kMinSamplesPerChunk;
  dctsuite::parallel_for(n, dctsuite::default_threads(), least, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      const float v = 128.f + (img[i] - img_denoised[i]) * scale;
      img_diff[i] = v < 0.f ? 0.f : (v > 255.f ? 255.f : v);
    }
  });
  return EXIT_SUCCESS;
}
