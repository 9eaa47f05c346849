// One PNG reader on arbitrary bytes: it must give null or a buffer of
// exactly the size it reports, holding samples of the documented range.
#include <cmath>
#include <cstdlib>

#include "fuzz_file.h"
#include "io/io_png.h"

// Chosen per target: FUZZ_READ (the entry point), FUZZ_PLANES (0 when the
// reader reports its channel count, else 3 or 1), FUZZ_FLOAT.
#if FUZZ_FLOAT
typedef float sample;
#else
typedef unsigned char sample;
#endif

static sample *read_png(const char *path, size_t *nx, size_t *ny, size_t *nc) {
#if FUZZ_PLANES == 0
  return FUZZ_READ(path, nx, ny, nc);
#else
  *nc = FUZZ_PLANES;
  return FUZZ_READ(path, nx, ny);
#endif
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const FuzzFile in = fuzz_file_open("fuzz_png_in");
  fuzz_file_set(in, data, size);
  size_t nx = 0, ny = 0, nc = 0;
  sample *img = read_png(in.path, &nx, &ny, &nc);
  if (img == nullptr) return 0;
  if (nx == 0 || ny == 0 || nc < 1 || nc > 4) std::abort();
  const size_t n = nx * ny * nc;
  for (size_t i = 0; i < n; i++) {
    // every sample is read, so a short buffer shows as an overflow
    const double v = img[i];
    if (!(v >= 0 && v <= 255)) std::abort();
#if !(FUZZ_FLOAT && FUZZ_PLANES == 1)  // only the float grey formula gives fractions
    if (v != std::floor(v)) std::abort();
#endif
  }
  std::free(img);
  return 0;
}
