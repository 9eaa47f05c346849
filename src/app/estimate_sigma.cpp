// estimate-sigma: prints the standard deviation of the white Gaussian noise
// in a grey or colour PNG image, on the 0..255 scale, so that
//   sigma=$(estimate-sigma photo.png) && dctdenoise photo.png "$sigma" 0 noisy.png out.png
// denoises a photograph of unknown noise level. It fails (status 1, nothing
// on standard output) rather than print a figure no image can have, and
// warns when the figure rests on too few flat places.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

#include "estimate/noise_estimate.h"
#include "io/io_png.h"

namespace {

void usage(std::FILE *to, const char *prog) {
  std::fprintf(to,
               "usage: %s IMAGE.png\n"
               "Prints the standard deviation of the white Gaussian noise in IMAGE (grey or\n"
               "colour PNG; - reads standard input), on the 0..255 scale of 8-bit samples.\n",
               prog);
}

#ifdef __GLIBC__
// Large blocks from the heap, kept when freed, and the heap grown at once and
// asked for huge pages from a 2 MiB boundary on: faulting in the image's
// memory page by page would cost about as much as the estimate itself.
// Where the system declines, the pages stay ordinary.
void huge_page_heap() {
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const std::uintptr_t huge = 2 << 20;
  void *volatile probe = std::malloc(16);  // where the next block would start
  const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const std::uintptr_t boundary = (next + 4096 + huge - 1) / huge * huge;
  // Kept to the end (never touched): the blocks after it start at the boundary.
  static void *volatile pad;
  pad = std::malloc(boundary - next - 64);
  void *volatile room = std::malloc(12 << 20);  // untouched: nothing faulted in
  std::free(room);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0)) / huge * huge;
  if (pad != nullptr && end > boundary) {
    // An address of the heap rounded to a huge page: no object is reached.
    void *from = reinterpret_cast<void *>(boundary);  // NOLINT(performance-no-int-to-ptr)
    madvise(from, end - boundary, MADV_HUGEPAGE);
  }
}
#endif

}  // namespace

int main(int argc, char **argv) {
  const char *prog = argc > 0 ? argv[0] : "estimate-sigma";
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(stdout, prog);
    return 0;
  }
  if (argc != 2) {
    usage(stderr, prog);
    return 1;
  }
  const char *path = argv[1];
#ifdef __GLIBC__
  huge_page_heap();
#endif
  size_t w = 0, h = 0, c = 0;
  // 8-bit samples as decoded: a float copy would quadruple the memory touched.
  const io_png_limits limits = io_png_default_limits();
  io_png_status read_status = IO_PNG_OK;
  unsigned char *image = io_png_read_u8_ex(path, &w, &h, &c, &limits, &read_status);
  if (image == nullptr) {
    const std::string reason = io_png_failure_reason(read_status, w, h, c, limits);
    if (!reason.empty())
      std::fprintf(stderr, "%s: %s: %s\n", prog, path, reason.c_str());
    else
      std::fprintf(stderr, "%s: unable to read the PNG image %s\n", prog, path);
    return 1;
  }
  int status = 0;
  if (c != 1 && c != 3) {
    std::fprintf(stderr,
                 "%s: %s has %zu channels; only grey (1) or colour (3) images are accepted\n", prog,
                 path, c);
    status = 1;
  } else {
    try {
      const dctsuite::NoiseEstimate e = dctsuite::estimate_noise_level_u8(image, w, h, c);
      if (e.few_flat_places())
        std::fprintf(stderr,
                     "%s: warning: %s has too few flat places to tell its noise from its texture "
                     "(%zu of %zu patches); the figure may be too high\n",
                     prog, path, e.flat_patches, e.usable_patches);
      if (std::printf("%.2f\n", e.sigma) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: unable to write the result\n", prog);
        status = 1;
      }
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "%s: %s: not enough memory to measure the noise\n", prog, path);
      status = 1;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s: %s: %s\n", prog, path, e.what());
      status = 1;
    }
  }
  std::free(image);
  return status;
}
