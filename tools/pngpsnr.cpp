// pngpsnr: PSNR (dB, peak 255) between two PNG images of the same size, over
// all samples.
//
//   pngpsnr REFERENCE.png ESTIMATE.png

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "io/io_png.h"

// Loads both pictures as float samples, requires equal width, height and channel count, then
// averages the squared differences over all channels alike.
int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s REFERENCE.png ESTIMATE.png\n", argv[0]);
    return 1;
  }
  size_t w[2], h[2], c[2];
  float *im[2];
  for (int k = 0; k < 2; k++) {
    im[k] = io_png_read_f32(argv[1 + k], &w[k], &h[k], &c[k]);
    if (im[k] == NULL) {
      fprintf(stderr, "%s: unable to read %s\n", argv[0], argv[1 + k]);
      // Only the first picture is held when the second read fails, so it alone is released.
      if (k == 1) free(im[0]);
      return 1;
    }
  }
  int status = 0;
  if (w[0] != w[1] || h[0] != h[1] || c[0] != c[1]) {
    fprintf(stderr, "%s: the images differ in size\n", argv[0]);
    status = 1;
  } else {
    const size_t n = w[0] * h[0] * c[0];
    double sum = 0;
    for (size_t i = 0; i < n; i++) {
      const double d = static_cast<double>(im[0][i]) - im[1][i];
      sum += d * d;
    }
    const double rmse = std::sqrt(sum / static_cast<double>(n));
    // Identical pictures have zero error and print as infinity instead of dividing by zero; an
    // rmse of 2.55 gives 40.00.
    printf("%.2f\n", rmse > 0 ? 20.0 * std::log10(255.0 / rmse) : INFINITY);
  }
  free(im[0]);
  free(im[1]);
  return status;
}
