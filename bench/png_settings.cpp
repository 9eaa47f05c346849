// CPU time and size of PNG files written with libpng's defaults (Adam7, as
// dctdenoise writes) and with tarnel's settings, for a photograph mirrored
// to 2048x1536 and for the same image with noise of sigma 20 added:
//   build/bin/png_settings photo.png...
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/io_png.h"
#include "tarnel/utilities.h"

namespace {

// Each photo is enlarged by mirroring, given a noisy twin, and both are encoded under the two
// option sets, which prints four rows per photo. Every encode overwrites the same temporary file,
// whose size is read after the last run of a combination and which is removed at the end.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// The size is the position after seeking to the end, or -1 if the file cannot be opened.
long file_size(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned W = 2048, H = 1536;
  const io_png_write_options settings[2] = {io_png_default_write_options(), tarnel_save_options()};
  const char *names[2] = {"defaults, Adam7", "tarnel"};
  // The process id keeps simultaneous runs from overwriting each other's file.
  const std::string out = "/tmp/png_settings_" + std::to_string(getpid()) + ".png";
  std::printf("%-20s %-6s %-16s %8s %10s\n", "image", "kind", "settings", "cpu_s", "bytes");
  for (int a = 1; a < argc; a++) {
    size_t w, h;
    float *img = io_png_read_f32_rgb(argv[a], &w, &h);
    if (img == nullptr) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      return 1;
    }
    std::vector<float> big((size_t)W * H * 3);
    for (size_t c = 0; c < 3; c++)
      for (size_t y = 0; y < H; y++)
        for (size_t x = 0; x < W; x++) {
          // Mirroring has period 2w and repeats the edge sample: with w = 500, x = 499 and 500
          // both read column 499, while 999 and 1000 both read column 0. A photo larger than the
          // target is cropped to its top left part.
          size_t xx = x % (2 * w), yy = y % (2 * h);
          if (xx >= w) xx = 2 * w - 1 - xx;
          if (yy >= h) yy = 2 * h - 1 - yy;
          big[(c * H + y) * W + x] = img[(c * h + yy) * w + xx];
        }
    std::free(img);
    std::vector<float> noisy;
    tarnel::add_noise_seeded(big, noisy, 20.f, 1);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole argument.
    const std::string name = std::string(argv[a]).substr(std::string(argv[a]).rfind('/') + 1);
    for (int k = 0; k < 2; k++)
      for (int s = 0; s < 2; s++) {
        // The smallest of three CPU times is kept, as the run least disturbed by other load; the
        // start value is above any real time.
        double best = 1e30;
        for (int run = 0; run < 3; run++) {
          const double t0 = cpu_seconds();
          if (io_png_write_f32_with(out.c_str(), (k ? noisy : big).data(), W, H, 3, &settings[s]) !=
              0)
            return 1;
          best = std::min(best, cpu_seconds() - t0);
        }
        std::printf("%-20s %-6s %-16s %8.3f %10ld\n", name.c_str(), k ? "noisy" : "clean", names[s],
                    best, file_size(out.c_str()));
      }
  }
  std::remove(out.c_str());
  return 0;
}
