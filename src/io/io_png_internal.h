// What the reading and writing halves of io_png share; not for callers.
#ifndef IO_PNG_INTERNAL_H
#define IO_PNG_INTERNAL_H

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define IO_PNG_U8 1
#define IO_PNG_F32 2

// libpng's error function for every structure of the unit: prints the
// message and jumps back to the jmp_buf that the structure's error pointer
// designates (io_png_read.cpp).
[[noreturn]] void _io_png_err_hdl(png_structp png_ptr, png_const_charp msg);

inline bool _io_png_is_stdio(const char *fname) { return std::strcmp(fname, "-") == 0; }

inline void _io_png_close(FILE *fp) {
  if (fp != stdin && fp != stdout) std::fclose(fp);
}

// a * b * c * d, or false when it does not fit in size_t.
inline bool _io_png_mul(size_t *out, size_t a, size_t b, size_t c, size_t d) {
  size_t r = a;
  if (b != 0 && r > SIZE_MAX / b) return false;
  r *= b;
  if (c != 0 && r > SIZE_MAX / c) return false;
  r *= c;
  if (d != 0 && r > SIZE_MAX / d) return false;
  *out = r * d;
  return true;
}

#endif  // IO_PNG_INTERNAL_H
