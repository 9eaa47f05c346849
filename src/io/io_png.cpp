// PNG input/output through libpng, planar 8-bit or float buffers.
//
// libpng reports errors by calling _io_png_err_hdl, which jumps back to the
// jmp_buf of the call that owns the failing structure. Every function that
// sets a jump target keeps only plain C data in its frame, and everything the
// recovery path releases is set before setjmp and never changed after it.
#include "io/io_png.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#define IO_PNG_U8 1
#define IO_PNG_F32 2

static const char *const _io_png_tag = "using io_png 0.20110825";

const char *io_png_info(void) { return _io_png_tag; }

[[noreturn]] static void _io_png_err_hdl(png_structp png_ptr, png_const_charp msg) {
  std::fprintf(stderr, "libpng error: %s\n", msg);
  if (png_ptr != nullptr) {
    jmp_buf *jmpbuf_ptr = static_cast<jmp_buf *>(png_get_error_ptr(png_ptr));
    std::longjmp(*jmpbuf_ptr, 1);
  }
  std::fprintf(stderr, "fatal unrecoverable error, terminating\n");
  std::fflush(stderr);
  std::abort();
}

static bool _io_png_is_stdio(const char *fname) { return std::strcmp(fname, "-") == 0; }

static void _io_png_close(FILE *fp) {
  if (fp != stdin && fp != stdout) std::fclose(fp);
}

// a * b * c * d, or false when it does not fit in size_t.
static bool _io_png_mul(size_t *out, size_t a, size_t b, size_t c, size_t d) {
  size_t r = a;
  if (b != 0 && r > SIZE_MAX / b) return false;
  r *= b;
  if (c != 0 && r > SIZE_MAX / c) return false;
  r *= c;
  if (d != 0 && r > SIZE_MAX / d) return false;
  *out = r * d;
  return true;
}

/*
 * Memory budget of a read.
 *
 * A PNG header may declare up to 10^6 x 10^6 pixels of 8 bytes while the
 * file itself is tiny. With overcommitted memory the row allocations would
 * succeed and the process would be killed while filling them, so a read
 * refuses, before decoding, any image whose decoded rows and planar buffer
 * would not fit in the memory available now.
 */

#ifndef IO_PNG_MAX_MEMORY
#define IO_PNG_MAX_MEMORY 0  // 0: no fixed cap, only the available memory
#endif

static bool _io_png_read_number(const char *path, unsigned long long *v) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  bool ok = std::fscanf(f, "%llu", v) == 1;  // "max" reads as no number
  std::fclose(f);
  return ok;
}

static size_t _io_png_available_memory(void) {
  size_t avail = SIZE_MAX;
  bool known = false;
  if (FILE *f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        avail = kb > SIZE_MAX / 1024 ? SIZE_MAX : static_cast<size_t>(kb) * 1024;
        known = true;
        break;
      }
    }
    std::fclose(f);
  }
  if (!known) {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 &&
        static_cast<unsigned long>(pages) <= SIZE_MAX / static_cast<unsigned long>(page))
      avail = static_cast<size_t>(pages) * static_cast<size_t>(page);
  }
  // A container's memory limit may lie well below the machine's.
  static const char *const limits[][2] = {
      {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes",
       "/sys/fs/cgroup/memory/memory.usage_in_bytes"}};
  for (const auto &l : limits) {
    unsigned long long limit, usage;
    if (_io_png_read_number(l[0], &limit) && _io_png_read_number(l[1], &usage)) {
      size_t left = limit > usage ? static_cast<size_t>(limit - usage) : 0;
      if (left < avail) avail = left;
    }
  }
  if (IO_PNG_MAX_MEMORY != 0 && avail > static_cast<size_t>(IO_PNG_MAX_MEMORY))
    avail = static_cast<size_t>(IO_PNG_MAX_MEMORY);
  return avail;
}

// Accounting behind libpng's allocator: the size of every block is kept in
// a header in front of it so that frees can be subtracted.
struct _io_png_mem {
  size_t budget;       // bytes libpng and the planar buffer may use
  size_t used;         // bytes libpng holds now
  png_infop info_ptr;  // set once created: lets the header be checked
  size_t sample_size;  // of the planar buffer the caller will allocate
  int transforms;
  bool checked;  // the declared image was found to fit
};

union _io_png_block_header {
  size_t size;
  std::max_align_t align;
};

// Decoded rows (with their pointer table) and planar buffer of the image
// that the header declares, or false when that overflows size_t.
static bool _io_png_projected_need(png_structp png_ptr, const _io_png_mem *mem, size_t *need) {
  size_t nx = png_get_image_width(png_ptr, mem->info_ptr);
  size_t ny = png_get_image_height(png_ptr, mem->info_ptr);
  size_t nc = png_get_channels(png_ptr, mem->info_ptr);
  int ctype = png_get_color_type(png_ptr, mem->info_ptr);
  if ((mem->transforms & PNG_TRANSFORM_STRIP_ALPHA) && (ctype & PNG_COLOR_MASK_ALPHA)) nc -= 1;
  // rows of one byte per sample after STRIP_16 and PACKING, as png_read_png
  // allocates them, then the planar buffer of nc samples per pixel
  size_t rows, table, planar;
  if (!_io_png_mul(&rows, nx, ny, nc, 1) || !_io_png_mul(&table, ny, sizeof(png_bytep), 1, 1) ||
      !_io_png_mul(&planar, nx, ny, nc, mem->sample_size))
    return false;
  if (rows > SIZE_MAX - table || rows + table > SIZE_MAX - planar) return false;
  *need = rows + table + planar;
  return true;
}

static png_voidp _io_png_malloc(png_structp png_ptr, png_alloc_size_t size) {
  _io_png_mem *mem = static_cast<_io_png_mem *>(png_get_mem_ptr(png_ptr));
  // The first allocation after the header has been read decides whether
  // the whole image fits; png_read_png allocates its rows only later.
  if (!mem->checked && mem->info_ptr != nullptr &&
      png_get_image_width(png_ptr, mem->info_ptr) != 0) {
    size_t need;
    if (!_io_png_projected_need(png_ptr, mem, &need) || need > mem->budget) return nullptr;
    mem->checked = true;
  }
  const size_t hdr = sizeof(_io_png_block_header);
  if (size > SIZE_MAX - hdr || size + hdr > mem->budget - mem->used) return nullptr;
  void *block = std::malloc(size + hdr);
  if (block == nullptr) return nullptr;
  static_cast<_io_png_block_header *>(block)->size = size + hdr;
  mem->used += size + hdr;
  return static_cast<char *>(block) + hdr;
}

static void _io_png_free(png_structp png_ptr, png_voidp ptr) {
  if (ptr == nullptr) return;
  _io_png_mem *mem = static_cast<_io_png_mem *>(png_get_mem_ptr(png_ptr));
  void *block = static_cast<char *>(ptr) - sizeof(_io_png_block_header);
  mem->used -= static_cast<_io_png_block_header *>(block)->size;
  std::free(block);
}

// Interleaved rows to planar samples: channel, then row, then pixel.
template <typename T>
static void _io_png_deinterleave(T *planar, png_bytepp rows, size_t nx, size_t ny, size_t nc) {
  T *out = planar;
  for (size_t c = 0; c < nc; c++)
    for (size_t y = 0; y < ny; y++) {
      const png_byte *row = rows[y] + c;
      for (size_t x = 0; x < nx; x++) *out++ = static_cast<T>(row[x * nc]);
    }
}

static void *io_png_read_raw(const char *fname, size_t *nxp, size_t *nyp, size_t *ncp,
                             int png_transform, int dtype) {
  if (fname == nullptr || nxp == nullptr || nyp == nullptr || ncp == nullptr) return nullptr;

  FILE *fp = _io_png_is_stdio(fname) ? stdin : std::fopen(fname, "rb");
  if (fp == nullptr) return nullptr;

  png_byte png_sig[4];
  if (std::fread(png_sig, 1, 4, fp) != 4 || png_sig_cmp(png_sig, 0, 4) != 0) {
    _io_png_close(fp);
    return nullptr;
  }

  const size_t sample_size = dtype == IO_PNG_F32 ? sizeof(float) : 1;
  _io_png_mem mem = {_io_png_available_memory(), 0, nullptr, sample_size, png_transform, false};
  jmp_buf jmpbuf;
  png_structp png_ptr = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &jmpbuf, _io_png_err_hdl,
                                                 nullptr, &mem, _io_png_malloc, _io_png_free);
  if (png_ptr == nullptr) {
    _io_png_close(fp);
    return nullptr;
  }
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) {
    png_destroy_read_struct(&png_ptr, nullptr, nullptr);
    _io_png_close(fp);
    return nullptr;
  }
  mem.info_ptr = info_ptr;

  if (setjmp(jmpbuf)) {
    png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
    _io_png_close(fp);
    return nullptr;
  }

  png_init_io(png_ptr, fp);
  png_set_sig_bytes(png_ptr, 4);
  png_read_png(png_ptr, info_ptr, png_transform | PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING,
               nullptr);
  // No libpng call below can fail, so nothing below is seen by a jump.

  const size_t nx = png_get_image_width(png_ptr, info_ptr);
  const size_t ny = png_get_image_height(png_ptr, info_ptr);
  const size_t nc = png_get_channels(png_ptr, info_ptr);
  *nxp = nx;
  *nyp = ny;
  *ncp = nc;
  png_bytepp rows = png_get_rows(png_ptr, info_ptr);

  size_t bytes;
  void *planar = nullptr;
  if (_io_png_mul(&bytes, nx, ny, nc, sample_size) && bytes > 0 && bytes <= mem.budget - mem.used)
    planar = std::malloc(bytes);
  if (planar != nullptr) {
    if (dtype == IO_PNG_F32)
      _io_png_deinterleave(static_cast<float *>(planar), rows, nx, ny, nc);
    else
      _io_png_deinterleave(static_cast<unsigned char *>(planar), rows, nx, ny, nc);
  }

  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  _io_png_close(fp);
  return planar;
}

unsigned char *io_png_read_u8(const char *fname, size_t *nx, size_t *ny, size_t *nc) {
  return static_cast<unsigned char *>(
      io_png_read_raw(fname, nx, ny, nc, PNG_TRANSFORM_IDENTITY, IO_PNG_U8));
}

float *io_png_read_f32(const char *fname, size_t *nx, size_t *ny, size_t *nc) {
  return static_cast<float *>(
      io_png_read_raw(fname, nx, ny, nc, PNG_TRANSFORM_IDENTITY, IO_PNG_F32));
}

// One grey plane repeated into three. The enlargement is refused when it
// overflows or exceeds the available memory; on failure the buffer is freed.
template <typename T>
static T *_io_png_gray_to_rgb(T *img, size_t nx, size_t ny, size_t nc) {
  if (img == nullptr || nc == 3) return img;
  size_t size = nx * ny;  // fits: the reader allocated at least this much
  size_t bytes;
  T *rgb = nullptr;
  if (_io_png_mul(&bytes, size, 3, sizeof(T), 1) && bytes <= _io_png_available_memory())
    rgb = static_cast<T *>(std::realloc(img, bytes));
  if (rgb == nullptr) {
    std::free(img);
    return nullptr;
  }
  std::memcpy(rgb + size, rgb, size * sizeof(T));
  std::memcpy(rgb + 2 * size, rgb, size * sizeof(T));
  return rgb;
}

// Three colour planes reduced in place to the first, then shrunk; a failed
// shrink frees the buffer so that a null result never leaves it to the caller.
template <typename T, typename Gray>
static T *_io_png_rgb_to_gray(T *img, size_t nx, size_t ny, size_t nc, Gray gray) {
  if (img == nullptr || nc == 1) return img;
  size_t size = nx * ny;
  const T *r = img;
  const T *g = img + size;
  const T *b = img + 2 * size;
  for (size_t i = 0; i < size; i++) img[i] = gray(r[i], g[i], b[i]);
  T *shrunk = static_cast<T *>(std::realloc(img, size * sizeof(T)));
  if (shrunk == nullptr) std::free(img);
  return shrunk;
}

static unsigned char _io_png_gray_u8(unsigned char r, unsigned char g, unsigned char b) {
  return static_cast<unsigned char>((6968u * r + 23434u * g + 2366u * b + 16384u) >> 15);
}

static float _io_png_gray_f32(float r, float g, float b) {
  const double wr = 0.21263900587151, wg = 0.715168678767756, wb = 0.072192315360734;
  return static_cast<float>((static_cast<double>(r) * wr + static_cast<double>(g) * wg) +
                            static_cast<double>(b) * wb);
}

unsigned char *io_png_read_u8_rgb(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  unsigned char *img = static_cast<unsigned char *>(
      io_png_read_raw(fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA, IO_PNG_U8));
  return img ? _io_png_gray_to_rgb(img, *nxp, *nyp, nc) : nullptr;
}

float *io_png_read_f32_rgb(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  float *img = static_cast<float *>(
      io_png_read_raw(fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA, IO_PNG_F32));
  return img ? _io_png_gray_to_rgb(img, *nxp, *nyp, nc) : nullptr;
}

unsigned char *io_png_read_u8_gray(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  unsigned char *img = static_cast<unsigned char *>(
      io_png_read_raw(fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA, IO_PNG_U8));
  return img ? _io_png_rgb_to_gray(img, *nxp, *nyp, nc, _io_png_gray_u8) : nullptr;
}

float *io_png_read_f32_gray(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  float *img = static_cast<float *>(
      io_png_read_raw(fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA, IO_PNG_F32));
  return img ? _io_png_rgb_to_gray(img, *nxp, *nyp, nc, _io_png_gray_f32) : nullptr;
}

// Round half up in double precision, then saturate; NaN gives 0.
static png_byte _io_png_f32_to_u8(float v) {
  float t = static_cast<float>(std::floor(static_cast<double>(v) + 0.5));
  if (t < 0.0f) return 0;
  if (t > 255.0f) return 255;
  if (!(t >= 0.0f)) return 0;  // NaN fails every comparison above
  return static_cast<png_byte>(t);
}

static int io_png_write_raw(const char *fname, const void *data, size_t nx, size_t ny, size_t nc,
                            int dtype) {
  if (nx == 0 || ny == 0 || nc == 0 || fname == nullptr || data == nullptr) return -1;
  // Decided before the path is opened, so that a call bound to fail never
  // truncates an existing file.
  int color_type;
  switch (nc) {
    case 1:
      color_type = PNG_COLOR_TYPE_GRAY;
      break;
    case 2:
      color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      color_type = PNG_COLOR_TYPE_RGB;
      break;
    case 4:
      color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
    default:
      return -1;
  }
  size_t bytes, table_bytes;
  if (!_io_png_mul(&bytes, nx, ny, nc, 1) ||
      !_io_png_mul(&table_bytes, ny, sizeof(png_bytep), 1, 1))
    return -1;

  FILE *fp = _io_png_is_stdio(fname) ? stdout : std::fopen(fname, "wb");
  if (fp == nullptr) return -1;

  png_byte *idata = static_cast<png_byte *>(std::malloc(bytes));
  if (idata == nullptr) {
    _io_png_close(fp);
    return -1;
  }
  png_bytep *row_pointers = static_cast<png_bytep *>(std::malloc(table_bytes));
  if (row_pointers == nullptr) {
    std::free(idata);
    _io_png_close(fp);
    return -1;
  }

  jmp_buf jmpbuf;
  png_structp png_ptr =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &jmpbuf, _io_png_err_hdl, nullptr);
  if (png_ptr == nullptr) {
    std::free(row_pointers);
    std::free(idata);
    _io_png_close(fp);
    return -1;
  }
  png_infop info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) {
    png_destroy_write_struct(&png_ptr, nullptr);
    std::free(row_pointers);
    std::free(idata);
    _io_png_close(fp);
    return -1;
  }

  if (setjmp(jmpbuf)) {
    png_destroy_write_struct(&png_ptr, &info_ptr);
    std::free(row_pointers);
    std::free(idata);
    _io_png_close(fp);
    return -1;
  }

  png_init_io(png_ptr, fp);
  png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(nx), static_cast<png_uint_32>(ny), 8,
               color_type, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png_ptr, info_ptr);

  const size_t size = nx * ny;
  for (size_t c = 0; c < nc; c++) {
    png_byte *out = idata + c;
    if (dtype == IO_PNG_F32) {
      const float *in = static_cast<const float *>(data) + c * size;
      for (size_t i = 0; i < size; i++) out[i * nc] = _io_png_f32_to_u8(in[i]);
    } else {
      const unsigned char *in = static_cast<const unsigned char *>(data) + c * size;
      for (size_t i = 0; i < size; i++) out[i * nc] = in[i];
    }
  }
  for (size_t y = 0; y < ny; y++) row_pointers[y] = idata + y * nx * nc;

  png_write_image(png_ptr, row_pointers);
  png_write_end(png_ptr, info_ptr);

  png_destroy_write_struct(&png_ptr, &info_ptr);
  std::free(row_pointers);
  std::free(idata);
  // Data still buffered in the stream may fail to reach the file (a full
  // disk, a closed standard output): that is a failed write too.
  int status = std::fflush(fp) != 0 || std::ferror(fp) ? -1 : 0;
  if (fp != stdout && std::fclose(fp) != 0) status = -1;
  return status;
}

int io_png_write_u8(const char *fname, const unsigned char *data, uint32_t nx, uint32_t ny,
                    uint8_t nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, IO_PNG_U8);
}

int io_png_write_f32(const char *fname, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, IO_PNG_F32);
}
