// Whatever reads also writes: both writers, read back, give the same planes.
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "io/io_png.h"

// Size and channel count are compared before the bytes, so memcmp never runs over a buffer whose
// reported shape differs from the expected one.
static void check_read_back(const char *path, const unsigned char *want, size_t nx, size_t ny,
                            size_t nc) {
  size_t x = 0, y = 0, c = 0;
  unsigned char *back = io_png_read_u8(path, &x, &y, &c);
  if (back == nullptr || x != nx || y != ny || c != nc) std::abort();
  if (std::memcmp(back, want, nx * ny * nc) != 0) std::abort();
  std::free(back);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Both in-memory files are opened once and reused by later executions; only the contents change.
  static const FuzzFile in = fuzz_file_open("fuzz_png_in");
  static const FuzzFile out = fuzz_file_open("fuzz_png_out");
  fuzz_file_set(in, data, size);
  size_t nx = 0, ny = 0, nc = 0;
  unsigned char *bytes = io_png_read_u8(in.path, &nx, &ny, &nc);
  // A rejected input is a normal outcome; from here on the bytes are known to decode, so later
  // failures abort.
  if (bytes == nullptr) return 0;
  size_t fx = 0, fy = 0, fc = 0;
  float *floats = io_png_read_f32(in.path, &fx, &fy, &fc);
  if (floats == nullptr || fx != nx || fy != ny || fc != nc) std::abort();
  const size_t n = nx * ny * nc;
  // Exact comparison works because a float holds every integer from 0 to 255 without rounding.
  for (size_t i = 0; i < n; i++)
    if (floats[i] != bytes[i]) std::abort();
  // Encoding is slow next to decoding: large images add nothing but time.
  if (n <= (1u << 20)) {
    if (io_png_write_u8(out.path, bytes, uint32_t(nx), uint32_t(ny), uint8_t(nc)) != 0)
      std::abort();
    check_read_back(out.path, bytes, nx, ny, nc);
    if (io_png_write_f32(out.path, floats, uint32_t(nx), uint32_t(ny), uint8_t(nc)) != 0)
      std::abort();
    // The floats were shown equal to the bytes above, so the same bytes serve as the expected
    // result.
    check_read_back(out.path, bytes, nx, ny, nc);
  }
  std::free(floats);
  std::free(bytes);
  return 0;
}
