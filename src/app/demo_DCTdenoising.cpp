// dctdenoise: adds Gaussian noise to a PNG image (or takes it as noisy) and
// denoises it by hard thresholding the DCT of every overlapping window.

#include "app/demo_DCTdenoising.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "denoise/DCTdenoising.h"
#include "io/io_png.h"
#include "noise/gaussian_noise.h"
#include "parallel/parallel.h"

void addnoise(const std::vector<float> &input, std::vector<float> &output, int count, float sigma) {
  mt_state st;
  mt_init_genrand_r(&st, static_cast<unsigned long>(time(NULL)));
  if (count > 0)
    add_gaussian_noise(st, input.data(), output.data(), static_cast<size_t>(count), sigma);
}

namespace {

const char *const kFrame =
    " ************************************************************************** ";

void usage(const char *prog) {
  fprintf(stderr, "%s\n", kFrame);
  fprintf(stderr, " ***************************  DCT image denoising  ************************ \n");
  fprintf(stderr, "%s\n", kFrame);
  fprintf(stderr, "Usage: %s ImClean.png sigma add_noise ImNoisy.png ImDenoised.png \n", prog);
  fprintf(stderr, "Input\n");
  fprintf(stderr, "ImClean: clean image, gray-level (1 channel) or color (3 channels) in PNG. \n");
  fprintf(stderr,
          "sigma: standard deviation of i.i.d. Gaussian white noise to be added to ImClean. \n");
  fprintf(stderr, "Output\n");
  fprintf(stderr, "ImNoisy: noisy image in PNG. \n");
  fprintf(stderr, "ImDenoised: denoised image in PNG. \n");
  fprintf(stderr, "[optional 1/0]. 0: DCT window size 16x16 (default). 1: DCT window size 8x8.\n");
  fprintf(stderr, "%s\n", kFrame);
  fprintf(stderr, " *************  dctdenoise suite: patch DCT image denoising  ************** \n");
  fprintf(stderr, "%s\n", kFrame);
}

// True when path names the very file that `input` names (so writing it would
// destroy the image being read).
bool same_file(const char *path, const char *input) {
  if (strcmp(path, "-") == 0 || strcmp(input, "-") == 0) return false;
  struct stat a, b;
  if (stat(path, &a) != 0 || stat(input, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes one image through the staging buffer; a failure is reported and
// makes the run fail.
bool write_image(const char *path, float *staging, const std::vector<float> &im, size_t w, size_t h,
                 size_t c) {
  std::copy(im.begin(), im.end(), staging);
  const bool ok = io_png_write_f32(path, staging, static_cast<uint32_t>(w),
                                   static_cast<uint32_t>(h), static_cast<uint8_t>(c)) == 0;
  if (!ok) fprintf(stderr, "Unable to write image file %s\n", path);
  return ok;
}

int run(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    usage(argv[0]);
    return 1;
  }
  // DCTdenoising reads the thread count itself; a bad one is refused here.
  unsigned threads = 0;
  const std::string threads_error = dctsuite::threads_from_environment(&threads);
  if (!threads_error.empty()) {
    fprintf(stderr, "Error: %s.\n", threads_error.c_str());
    return 1;
  }

  size_t w = 0, h = 0, c = 0;
  float *read = io_png_read_f32(argv[1], &w, &h, &c);
  if (read == NULL) {
    fprintf(stderr, "Unable to load image file %s\n", argv[1]);
    return 1;
  }
  const size_t n = w * h * c;
  std::vector<float> clean;
  try {
    clean.assign(read, read + n);
  } catch (const std::bad_alloc &) {
    free(read);
    throw;
  }
  free(read);

  if (c != 1 && c != 3) {
    printf("Error: Input image should have 1 channel (gray-level) or 3  channels (color). \n");
    exit(1);
  }

  const float sigma = static_cast<float>(strtod(argv[2], NULL));
  const int add_noise = static_cast<int>(strtol(argv[3], NULL, 10));
  const int window_flag = argc == 7 ? static_cast<int>(strtol(argv[6], NULL, 10)) : 0;
  const size_t side = window_flag == 0 ? 16 : 8;

  // Checks of our own, all before anything is written.
  if (!std::isfinite(sigma)) {
    fprintf(stderr, "Error: sigma \"%s\" is not a finite number.\n", argv[2]);
    return 1;
  }
  if (w < side || h < side) {
    fprintf(stderr, "Error: the image is %zux%zu pixels, smaller than the %zux%zu DCT window.\n", w,
            h, side, side);
    return 1;
  }
  if (n > static_cast<size_t>(INT_MAX)) {
    fprintf(stderr, "Error: the image is %zux%zu pixels of %zu channels, more than %d samples.\n",
            w, h, c, INT_MAX);
    return 1;
  }
  for (int k = 4; k <= 5; k++) {
    if (same_file(argv[k], argv[1])) {
      fprintf(stderr, "Error: output %s is the input image; it would be overwritten.\n", argv[k]);
      return 1;
    }
  }

  std::vector<float> noisy(n, 0.0f);
  if (add_noise == 1)
    addnoise(clean, noisy, static_cast<int>(n), sigma);
  else
    noisy = clean;

  std::vector<float> denoised(n, 0.0f);
  DCTdenoising(noisy, denoised, static_cast<int>(w), static_cast<int>(h), static_cast<int>(c),
               sigma, window_flag);

  std::unique_ptr<float[]> staging(new float[n]);
  // The second write is attempted even when the first failed.
  const bool noisy_ok = write_image(argv[4], staging.get(), noisy, w, h, c);
  const bool denoised_ok = write_image(argv[5], staging.get(), denoised, w, h, c);
  return noisy_ok && denoised_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "Error: not enough memory to denoise %s.\n", argc > 1 ? argv[1] : "the image");
    return 1;
  }
}
