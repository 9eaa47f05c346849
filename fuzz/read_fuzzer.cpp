// One PNG reader on arbitrary bytes: it must give null or a buffer of
// exactly the size it reports, holding samples of the documented range.
#include <cmath>
#include <cstdlib>

#include "fuzz_file.h"
#include "io/io_png.h"

#if defined(FUZZ_READ_u8) || defined(FUZZ_READ_u8_rgb) || defined(FUZZ_READ_u8_gray)
typedef unsigned char sample;
#else
typedef float sample;
#endif

static sample *read_png(const char *path, size_t *nx, size_t *ny, size_t *nc) {
#if defined(FUZZ_READ_u8)
  return io_png_read_u8(path, nx, ny, nc);
#elif defined(FUZZ_READ_f32)
  return io_png_read_f32(path, nx, ny, nc);
#elif defined(FUZZ_READ_u8_rgb) || defined(FUZZ_READ_f32_rgb)
  *nc = 3;
#if defined(FUZZ_READ_u8_rgb)
  return io_png_read_u8_rgb(path, nx, ny);
#else
  return io_png_read_f32_rgb(path, nx, ny);
#endif
#else
  *nc = 1;
#if defined(FUZZ_READ_u8_gray)
  return io_png_read_u8_gray(path, nx, ny);
#else
  return io_png_read_f32_gray(path, nx, ny);
#endif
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
#if !defined(FUZZ_READ_f32_gray)
    if (v != std::floor(v)) std::abort();
#endif
  }
  std::free(img);
  return 0;
}
