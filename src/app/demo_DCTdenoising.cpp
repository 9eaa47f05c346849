// dctdenoise: adds Gaussian noise to a PNG image (or takes it as noisy) and
// denoises it by hard thresholding the DCT of every overlapping window.

#include "app/demo_DCTdenoising.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/sigma_check.h"
#include "denoise/DCTdenoising.h"
#include "io/io_png.h"
#include "io/png_background.h"
#include "io/safe_output.h"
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

int run(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    usage(argv[0]);
    return 1;
  }
  // DCTdenoising reads the thread count itself; a bad one is refused here.
  // The encoders use it too: one thread means no encoding beside the
  // denoiser either.
  unsigned threads = 0;
  const std::string threads_error = dctsuite::threads_from_environment(&threads);
  if (!threads_error.empty()) {
    fprintf(stderr, "Error: %s.\n", threads_error.c_str());
    return 1;
  }

  // A closed standard output must not become the first file opened.
  safe_output_guard_standard_streams();
  safe_output_remove_temporaries_on_signals();

  // The header is checked before anything is decoded: a huge image is
  // refused at once, whatever memory happens to be free.
  io_png_limits limits = io_png_default_limits();
  limits.max_samples = INT_MAX;
  size_t w = 0, h = 0, c = 0;
  io_png_status status = IO_PNG_OK;
  // Read as bytes, which become the float samples in one pass.
  unsigned char *read = io_png_read_u8_ex(argv[1], &w, &h, &c, &limits, &status);
  if (read == NULL) {
    const std::string reason = io_png_failure_reason(status, w, h, c, limits);
    if (!reason.empty())
      fprintf(stderr, "Error: %s: %s.\n", argv[1], reason.c_str());
    else
      fprintf(stderr, "Unable to load image file %s\n", argv[1]);
    return 1;
  }
  const size_t n = w * h * c;
  std::unique_ptr<unsigned char, void (*)(void *)> bytes(read, free);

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
  // The threshold is 3 sigma; the noise reaches kLargestNoiseMultiple sigma.
  if (!level_fits_float(sigma, add_noise == 1 ? kLargestNoiseMultiple : 3.0)) {
    fprintf(stderr, "Error: sigma \"%s\" is too large: its %s is not finite in single precision.\n",
            argv[2], add_noise == 1 ? "noise" : "threshold");
    return 1;
  }
  if (w < side || h < side) {
    fprintf(stderr, "Error: the image is %zux%zu pixels, smaller than the %zux%zu DCT window.\n", w,
            h, side, side);
    return 1;
  }
  // Standard output ("-") too may be the input file.
  for (int k = 4; k <= 5; k++) {
    if (safe_output_same_file(argv[k], argv[1])) {
      fprintf(stderr, "Error: output %s is the input image; it would be overwritten.\n", argv[k]);
      return 1;
    }
  }
  // How each output is written is settled now, before the work (see
  // safe_output_plan); when neither can be written at all, there is no work.
  if (safe_output_plan(argv[4]) == SAFE_OUTPUT_REFUSED &&
      safe_output_plan(argv[5]) == SAFE_OUTPUT_REFUSED) {
    fprintf(stderr, "Unable to write image file %s\n", argv[4]);
    fprintf(stderr, "Unable to write image file %s\n", argv[5]);
    return 1;
  }

  const uint32_t w32 = static_cast<uint32_t>(w), h32 = static_cast<uint32_t>(h);
  const uint8_t c8 = static_cast<uint8_t>(c);
  // The noisy image is encoded while the denoiser runs, and put in place
  // before the denoised one is written. Should the denoiser throw, it is
  // abandoned and an older file stays as it was. Without added noise it is
  // the input's bytes, encoded while they become floats.
  std::vector<float> noisy;
  std::optional<PngBackgroundWrite> noisy_out;
  if (add_noise != 1) noisy_out.emplace(argv[4], bytes.get(), w32, h32, c8, threads);
  noisy.assign(bytes.get(), bytes.get() + n);
  if (add_noise == 1) {
    bytes.reset();
    addnoise(noisy, noisy, static_cast<int>(n), sigma);
    noisy_out.emplace(argv[4], noisy.data(), w32, h32, c8, threads);
  }
  std::vector<float> denoised(n, 0.0f);
  DCTdenoising(noisy, denoised, static_cast<int>(w), static_cast<int>(h), static_cast<int>(c),
               sigma, window_flag);

  // The denoised image is encoded beside what remains of the noisy one's
  // encoding; the files are put in place in their order, the second write
  // attempted even when the first failed.
  PngBackgroundWrite denoised_out(argv[5], denoised.data(), w32, h32, c8, threads);
  const bool noisy_ok = noisy_out->finish() == 0;
  if (!noisy_ok) fprintf(stderr, "Unable to write image file %s\n", argv[4]);
  const bool denoised_ok = denoised_out.finish() == 0;
  if (!denoised_ok) fprintf(stderr, "Unable to write image file %s\n", argv[5]);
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
