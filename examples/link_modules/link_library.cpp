// Links the suite's static library (every unit, with libpng): writes a
// random grey-alpha picture to the PNG file named by the argument, reads it
// back and exits 0 when every sample survived.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "io/io_png.h"
#include "noise/mt19937ar.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  const size_t w = 23, h = 17, c = 2;
  mt_init_genrand(1);
  std::vector<unsigned char> im(w * h * c);
  for (unsigned char &v : im) v = static_cast<unsigned char>(mt_genrand_res53() * 256.0);
  if (io_png_write_u8(argv[1], im.data(), w, h, c) != 0) {
    std::printf("cannot write %s\n", argv[1]);
    return 1;
  }
  size_t rw = 0, rh = 0, rc = 0;
  unsigned char *back = io_png_read_u8(argv[1], &rw, &rh, &rc);
  const bool same = back != NULL && rw == w && rh == h && rc == c &&
                    std::vector<unsigned char>(back, back + w * h * c) == im;
  std::free(back);
  std::printf("%s: %zux%zu, %zu channels, %s\n", io_png_info(), rw, rh, rc,
              same ? "read back unchanged" : "NOT read back unchanged");
  return same ? 0 : 1;
}
