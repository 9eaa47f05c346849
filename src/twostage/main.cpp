// Command-line driver of the two-stage denoiser: parses the fifteen
// positional arguments, runs the core (and, on request, the bias run on the
// clean image) and reports PSNR/RMSE on standard output and in measures.txt.
// The driver's own messages go to standard output; only a standard output
// that cannot be written is reported on standard error.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/sigma_check.h"
#include "io/safe_output.h"
#include "parallel/parallel.h"
#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"

using std::cout;
using std::endl;

namespace {

const char *const kReport = "measures.txt";

// Transform word to its code, or 0 when unknown.
unsigned transform_code(const char *word) {
  if (std::strcmp(word, "dct") == 0) return TARNEL_DCT;
  if (std::strcmp(word, "bior") == 0) return TARNEL_BIOR;
  return 0;
}

void print_transform_choices(const char *which) {
  cout << which << " is not known. Choice is :" << endl;
  cout << " -dct" << endl;
  cout << " -bior" << endl;
}

// The image outputs this run writes, each refused when it is "-" (standard
// output carries the report), the input image, or the report itself; and the
// report refused when it is the input. Nothing has been written yet.
bool outputs_are_safe(char **argv, bool saves_noisy) {
  struct Output {
    const char *name, *path;
  };
  std::vector<Output> images;
  if (saves_noisy) images.push_back({"noisy", argv[4]});
  images.push_back({"denoised", argv[6]});
  for (const Output &o : images) {
    if (std::strcmp(o.path, "-") == 0) {
      cout << "Error: " << o.name
           << " cannot be -: standard output carries the report; give a file name." << endl;
      return false;
    }
    if (safe_output_same_file(o.path, argv[1])) {
      cout << "Error: output " << o.path << " is the input image; it would be overwritten." << endl;
      return false;
    }
    if (safe_output_same_target(o.path, kReport)) {
      cout << "Error: output " << o.path << " is " << kReport
           << ", where the report is written; give another name." << endl;
      return false;
    }
  }
  if (safe_output_same_file(kReport, argv[1])) {
    cout << "Error: " << kReport << " is the input image; it would be overwritten." << endl;
    return false;
  }
  return true;
}

// The report, written whole or not at all (see safe_output).
bool write_report(const std::string &text) {
  safe_output out;
  if (safe_output_open(&out, kReport) != 0) {
    cout << "Can't open measures.txt !" << endl;
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out.fp) == text.size();
  cout << endl;
  if (!written) {
    safe_output_discard(&out);
  } else if (safe_output_commit(&out) == 0) {
    return true;
  }
  // A report that could not be written completely (full disk, ...) must not
  // pass for a successful run.
  cout << "Can't write measures.txt !" << endl;
  return false;
}

#ifdef __GLIBC__
// The heap grown to hold the images of a run at once, its pages faulted in
// on every thread and left in the heap (see main): the driver and the core
// make their images one after another on the calling thread, which would
// otherwise fault in each page alone while the other threads wait.
void fault_in_heap(size_t samples, size_t images, unsigned threads) {
  if (samples > SIZE_MAX / sizeof(float) / images) return;
  const size_t bytes = samples * sizeof(float) * images;
  char *block = static_cast<char *>(std::malloc(bytes));
  if (block == nullptr) return;  // the images will fault in as they come
  volatile char *pages = block;  // the stores must happen
  const size_t kPage = 4096;
  // A page's fault takes microseconds: 64 make a thread's worth.
  dctsuite::parallel_for(bytes / kPage, threads, 64, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) pages[i * kPage] = 0;
  });
  std::free(block);
}
#endif

int run(int argc, char **argv) {
  if (argc < 16) {
    cout << "usage: Tarnel image sigma add_noise noisy basic denoised difference bias"
            "                  difference_bias computeBias tau_2d_hard useSD_hard"
            "                  tau_2d_wien useSD_wien color_space"
         << endl;
    return EXIT_FAILURE;
  }
  // The core reads the thread count itself; a bad one is refused here.
  unsigned threads = 0;
  const std::string threads_error = dctsuite::threads_from_environment(&threads);
  if (!threads_error.empty()) {
    cout << "Error: " << threads_error << "." << endl;
    return EXIT_FAILURE;
  }

  std::vector<float> img, img_noisy, img_basic, img_denoised, img_diff;
  std::vector<float> img_bias, img_basic_bias, img_diff_bias;
  unsigned width, height, chnls;

  // The image is loaded before any other argument is looked at.
  if (load_image(argv[1], img, &width, &height, &chnls) != 0) return EXIT_FAILURE;

  const int add_noise_arg = (int)std::strtol(argv[3], NULL, 10);
  if (!outputs_are_safe(argv, add_noise_arg != 0)) return EXIT_FAILURE;

  const float fSigma = (float)std::strtod(argv[2], NULL);
  // Narrowed to int first: only the low 32 bits decide, as for the other flags.
  const bool useSD_1 = (int)std::strtol(argv[12], NULL, 10) != 0;
  const bool useSD_2 = (int)std::strtol(argv[14], NULL, 10) != 0;

  const unsigned tau_2D_hard = transform_code(argv[11]);
  if (tau_2D_hard == 0) {
    print_transform_choices("tau_2d_hard");
    return EXIT_FAILURE;
  }
  const unsigned tau_2D_wien = transform_code(argv[13]);
  if (tau_2D_wien == 0) {
    print_transform_choices("tau_2d_wien");
    return EXIT_FAILURE;
  }

  unsigned color_space;
  if (std::strcmp(argv[15], "rgb") == 0)
    color_space = TARNEL_RGB;
  else if (std::strcmp(argv[15], "yuv") == 0)
    color_space = TARNEL_YUV;
  else if (std::strcmp(argv[15], "ycbcr") == 0)
    color_space = TARNEL_YCBCR;
  else if (std::strcmp(argv[15], "opp") == 0)
    color_space = TARNEL_OPP;
  else {
    cout << "color_space is not known. Choice is :" << endl;
    cout << " -rgb" << endl;
    cout << " -yuv" << endl;
    cout << " -opp" << endl;
    cout << " -ycbcr" << endl;
    return EXIT_FAILURE;
  }

  // The noise reaches kLargestNoiseMultiple sigma; the core's thresholds are
  // multiples of sigma^2 (by the group size and the matching threshold,
  // well below 2^20).
  if (std::isfinite(fSigma) &&
      (!level_fits_float(fSigma, add_noise_arg == 1 ? kLargestNoiseMultiple : 1.0) ||
       !level_fits_float((double)fSigma * fSigma, 1048576.0))) {
    cout << "Error: sigma must be a finite number whose noise and thresholds are finite in "
            "single precision; "
         << argv[2] << " is too large." << endl;
    return EXIT_FAILURE;
  }

  const unsigned size = width * height * chnls;
  const int compute_bias = (int)std::strtol(argv[10], NULL, 10);
#ifdef __GLIBC__
  // The noisy image and the core's (about 7 x the image).
  fault_in_heap(size, 7, threads);
#endif
  // img_diff is made once the core has freed its images.
  img_noisy.resize(size);
  if (compute_bias) {
    img_bias.resize(size);
    img_basic_bias.resize(size);
    img_diff_bias.resize(size);
  }

  cout << endl << "Add noise [sigma = " << fSigma << "] ...";
  if (add_noise_arg == 1)
    add_noise(img, img_noisy, fSigma);
  else
    img_noisy = img;
  cout << "done." << endl;

  if (run_tarnel(fSigma, img_noisy, img_basic, img_denoised, width, height, chnls, useSD_1, useSD_2,
                 tau_2D_hard, tau_2D_wien, color_space) != 0)
    return EXIT_FAILURE;

  float psnr, rmse, psnr_basic, rmse_basic;
  if (compute_psnr(img, img_basic, &psnr_basic, &rmse_basic) != 0) return EXIT_FAILURE;
  if (compute_psnr(img, img_denoised, &psnr, &rmse) != 0) return EXIT_FAILURE;

  cout << endl << "For noisy image :" << endl;
  cout << "PSNR: " << psnr << endl;
  cout << "RMSE: " << rmse << endl << endl;
  cout << "(basic image) :" << endl;
  cout << "PSNR: " << psnr_basic << endl;
  cout << "RMSE: " << rmse_basic << endl << endl;

  float psnr_bias = 0, rmse_bias = 0, psnr_basic_bias = 0, rmse_basic_bias = 0;
  if (compute_bias) {
    // The clean image as the noisy input shows what the core does to
    // noise-free content.
    if (run_tarnel(fSigma, img, img_basic_bias, img_bias, width, height, chnls, useSD_1, useSD_2,
                   tau_2D_hard, tau_2D_wien, color_space) != 0)
      return EXIT_FAILURE;
    if (compute_psnr(img, img_bias, &psnr_bias, &rmse_bias) != 0) return EXIT_FAILURE;
    if (compute_psnr(img, img_basic_bias, &psnr_basic_bias, &rmse_basic_bias) != 0)
      return EXIT_FAILURE;

    cout << "For bias image :" << endl;
    cout << "PSNR: " << psnr_bias << endl;
    cout << "RMSE: " << rmse_bias << endl << endl;
    cout << "(basic bias image) :" << endl;
    cout << "PSNR: " << psnr_basic_bias << endl;
    cout << "RMSE: " << rmse_basic_bias << endl << endl;
  }

  std::ostringstream file;
  file << endl << "************" << endl;
  file << "-sigma           = " << fSigma << endl;
  file << "-PSNR_basic      = " << psnr_basic << endl;
  file << "-RMSE_basic      = " << rmse_basic << endl;
  file << "-PSNR            = " << psnr << endl;
  file << "-RMSE            = " << rmse << endl << endl;
  if (compute_bias) {
    file << "-PSNR_basic_bias = " << psnr_basic_bias << endl;
    file << "-RMSE_basic_bias = " << rmse_basic_bias << endl;
    file << "-PSNR_bias       = " << psnr_bias << endl;
    file << "-RMSE_bias       = " << rmse_bias << endl;
  }
  if (!write_report(file.str())) return EXIT_FAILURE;

  cout << endl << "Compute difference...";
  img_diff.resize(size);
  if (compute_diff(img, img_denoised, img_diff, fSigma) != 0) return EXIT_FAILURE;
  if (compute_bias && compute_diff(img, img_bias, img_diff_bias, fSigma) != 0) return EXIT_FAILURE;
  cout << "done." << endl;

  cout << endl << "Save images...";
  if (add_noise_arg && save_image(argv[4], img_noisy, width, height, chnls) != 0)
    return EXIT_FAILURE;
  if (save_image(argv[6], img_denoised, width, height, chnls) != 0) return EXIT_FAILURE;
  cout << "done." << endl;

  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
#ifdef __GLIBC__
  // Large blocks from the heap, kept when freed: the core frees images and
  // makes new ones of the same size several times, and fresh pages would be
  // faulted in again each time, on the calling thread between the threaded
  // passes. The price is a somewhat higher peak (docs/performance.md).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 0x7fffffff);
#endif
  // A closed standard output must not become the first file opened.
  safe_output_guard_standard_streams();
  safe_output_remove_temporaries_on_signals();
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc &) {
    cout << "Error: not enough memory to denoise " << argv[1] << "." << endl;
    status = EXIT_FAILURE;
  } catch (const std::length_error &) {
    cout << "Error: not enough memory to denoise " << argv[1] << "." << endl;
    status = EXIT_FAILURE;
  }
  // The figures are the point of the run: losing them is a failure.
  cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !cout) {
    std::fprintf(stderr, "Error: the report could not be written to standard output.\n");
    status = EXIT_FAILURE;
  }
  return status;
}
