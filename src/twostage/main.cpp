// Command-line driver of the two-stage denoiser: parses the fifteen
// positional arguments, runs the core (and, on request, the bias run on the
// clean image) and reports PSNR/RMSE on standard output and in measures.txt.
// Everything is printed on standard output.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "parallel/parallel.h"
#include "tarnel/tarnel.h"
#include "tarnel/utilities.h"

using std::cout;
using std::endl;

namespace {

// Transform word to its code, or 0 when unknown.
unsigned transform_code(const char *word) {
  if (std::strcmp(word, "dct") == 0) return 4;
  if (std::strcmp(word, "bior") == 0) return 5;
  return 0;
}

// True when path names the very file that input names ("-" is a stream).
bool same_file(const char *path, const char *input) {
  if (std::strcmp(path, "-") == 0 || std::strcmp(input, "-") == 0) return false;
  struct stat a, b;
  if (stat(path, &a) != 0 || stat(input, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void print_transform_choices(const char *which) {
  cout << which << " is not known. Choice is :" << endl;
  cout << " -dct" << endl;
  cout << " -bior" << endl;
}

}  // namespace

int main(int argc, char **argv) {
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

  // Saving over the loaded image would destroy the reference of every measure.
  for (int k : {4, 6}) {
    if (same_file(argv[k], argv[1])) {
      cout << "Error: output " << argv[k] << " is the input image; it would be overwritten."
           << endl;
      return EXIT_FAILURE;
    }
  }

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
    color_space = 3;
  else if (std::strcmp(argv[15], "yuv") == 0)
    color_space = 0;
  else if (std::strcmp(argv[15], "ycbcr") == 0)
    color_space = 1;
  else if (std::strcmp(argv[15], "opp") == 0)
    color_space = 2;
  else {
    cout << "color_space is not known. Choice is :" << endl;
    cout << " -rgb" << endl;
    cout << " -yuv" << endl;
    cout << " -opp" << endl;
    cout << " -ycbcr" << endl;
    return EXIT_FAILURE;
  }

  const unsigned size = width * height * chnls;
  const int compute_bias = (int)std::strtol(argv[10], NULL, 10);
  const int add_noise_arg = (int)std::strtol(argv[3], NULL, 10);
  img_noisy.resize(size);
  img_diff.resize(size);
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

  std::ofstream file("measures.txt", std::ios::out | std::ios::trunc);
  if (!file) {
    cout << "Can't open measures.txt !" << endl;
    return EXIT_FAILURE;
  }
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
  cout << endl;
  file.close();
  // A report that could not be written completely (full disk, ...) must not
  // pass for a successful run.
  if (file.fail()) {
    cout << "Can't write measures.txt !" << endl;
    return EXIT_FAILURE;
  }

  cout << endl << "Compute difference...";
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
