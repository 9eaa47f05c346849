// PNG reading through libpng into planar 8-bit or float buffers.
//
// libpng reports errors by calling _io_png_err_hdl, which jumps back to the
// jmp_buf of the call that owns the failing structure. Only thin functions
// call setjmp; they keep nothing in their own frame that is used after a
// jump, and everything a recovery path releases lives in a state struct of
// the caller's frame, reached through a pointer. The unit holds no mutable
// state of its own, so calls from several threads do not interact.
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/io_png.h"
#include "io/io_png_internal.h"

static const char *const _io_png_tag = "using io_png 0.20110825";

const char *io_png_info(void) { return _io_png_tag; }

[[noreturn]] void _io_png_err_hdl(png_structp png_ptr, png_const_charp msg) {
  std::fprintf(stderr, "libpng error: %s\n", msg);
  if (png_ptr != nullptr) {
    jmp_buf *jmpbuf_ptr = static_cast<jmp_buf *>(png_get_error_ptr(png_ptr));
    std::longjmp(*jmpbuf_ptr, 1);
  }
  std::fprintf(stderr, "fatal unrecoverable error, terminating\n");
  std::fflush(stderr);
  std::abort();
}

// Interleaved rows to planar samples: channel, then row, then pixel.
template <typename T>
static void _io_png_deinterleave(T *planar, png_bytepp rows, size_t nx, size_t ny, size_t nc) {
  if (nc == 3) {  // the common colour case: each row read once, into the three planes
    const size_t plane = nx * ny;
    for (size_t y = 0; y < ny; y++) {
      const png_byte *row = rows[y];
      T *out = planar + y * nx;
      for (size_t x = 0; x < nx; x++)
        for (size_t c = 0; c < 3; c++) out[c * plane + x] = static_cast<T>(row[3 * x + c]);
    }
    return;
  }
  T *out = planar;
  for (size_t c = 0; c < nc; c++)
    for (size_t y = 0; y < ny; y++) {
      const png_byte *row = rows[y] + c;
      for (size_t x = 0; x < nx; x++) *out++ = static_cast<T>(row[x * nc]);
    }
}

// Decoder state of one read. It lives in the frame of io_png_read_raw, which
// never calls setjmp: the thin functions that do reach it through a pointer,
// so every field keeps its value across a jump back from libpng.
struct _io_png_reader {
  jmp_buf jmpbuf;
  FILE *fp;
  png_structp png_ptr;
  png_infop info_ptr;
  png_bytep rows_block;  // all decoded rows, one after another
  png_bytepp rows;
  size_t lib_budget;  // what libpng's own allocations may hold at once
  size_t lib_used;
  bool out_of_memory;  // the system refused one of them
};

// libpng's allocations, counted against the reader's budget: a chunk that
// declares gigabytes in a small file is refused before it is allocated. The
// size of every block is kept in a header in front of it.
union _io_png_block_header {
  size_t size;
  std::max_align_t align;
};

static png_voidp _io_png_malloc(png_structp png_ptr, png_alloc_size_t size) {
  _io_png_reader *r = static_cast<_io_png_reader *>(png_get_mem_ptr(png_ptr));
  const size_t hdr = sizeof(_io_png_block_header);
  if (size > r->lib_budget - r->lib_used || r->lib_budget - r->lib_used - size < hdr)
    return nullptr;
  void *block = std::malloc(size + hdr);
  if (block == nullptr) {
    r->out_of_memory = true;
    return nullptr;
  }
  static_cast<_io_png_block_header *>(block)->size = size + hdr;
  r->lib_used += size + hdr;
  return static_cast<char *>(block) + hdr;
}

static void _io_png_free(png_structp png_ptr, png_voidp ptr) {
  if (ptr == nullptr) return;
  _io_png_reader *r = static_cast<_io_png_reader *>(png_get_mem_ptr(png_ptr));
  void *block = static_cast<char *>(ptr) - sizeof(_io_png_block_header);
  r->lib_used -= static_cast<_io_png_block_header *>(block)->size;
  std::free(block);
}

static bool _io_png_read_header(_io_png_reader *r) {
  if (setjmp(r->jmpbuf)) return false;
  png_init_io(r->png_ptr, r->fp);
  png_set_sig_bytes(r->png_ptr, 4);
  png_read_info(r->png_ptr, r->info_ptr);
  return true;
}

// The transforms of a whole-image read: 16-bit samples to their high byte,
// 1/2/4-bit samples one per byte, alpha dropped on request, the Adam7 passes
// combined. libpng sizes its own row buffers here.
static bool _io_png_start_rows(_io_png_reader *r, int png_transform) {
  if (setjmp(r->jmpbuf)) return false;
  if (png_transform & PNG_TRANSFORM_STRIP_16) png_set_strip_16(r->png_ptr);
  if (png_transform & PNG_TRANSFORM_STRIP_ALPHA) png_set_strip_alpha(r->png_ptr);
  if (png_transform & PNG_TRANSFORM_PACKING) png_set_packing(r->png_ptr);
  png_set_interlace_handling(r->png_ptr);
  png_read_update_info(r->png_ptr, r->info_ptr);
  return true;
}

static bool _io_png_read_rows(_io_png_reader *r) {
  if (setjmp(r->jmpbuf)) return false;
  png_read_image(r->png_ptr, r->rows);
  png_read_end(r->png_ptr, r->info_ptr);
  return true;
}

static void _io_png_reader_end(_io_png_reader *r) {
  if (r->png_ptr != nullptr)
    png_destroy_read_struct(&r->png_ptr, r->info_ptr ? &r->info_ptr : nullptr, nullptr);
  std::free(r->rows);
  std::free(r->rows_block);
  _io_png_close(r->fp);
}

#ifndef IO_PNG_DEFAULT_MAX_SAMPLES
#define IO_PNG_DEFAULT_MAX_SAMPLES 2147483647
#endif

io_png_limits io_png_default_limits(void) {
  io_png_limits l;
  l.max_width = 1000000;
  l.max_height = 1000000;
  l.max_samples = IO_PNG_DEFAULT_MAX_SAMPLES;
  l.max_chunk_bytes = 8000000;
  l.max_decoder_bytes = 64u << 20;
  return l;
}

// The common reader. The sizes are written on success, when the planar
// buffer cannot be allocated, and (with report_declared) when the header
// declares an image beyond the limits.
static void *io_png_read_raw(const char *fname, size_t *nxp, size_t *nyp, size_t *ncp,
                             int png_transform, int dtype, const io_png_limits *limits,
                             io_png_status *status, bool report_declared) {
  io_png_status dummy;
  if (status == nullptr) status = &dummy;
  *status = IO_PNG_BAD_ARGUMENT;
  if (fname == nullptr || nxp == nullptr || nyp == nullptr || ncp == nullptr) return nullptr;
  const io_png_limits lim = limits != nullptr ? *limits : io_png_default_limits();

  _io_png_reader r;
  r.fp = _io_png_is_stdio(fname) ? stdin : std::fopen(fname, "rb");
  r.png_ptr = nullptr;
  r.info_ptr = nullptr;
  r.rows_block = nullptr;
  r.rows = nullptr;
  *status = IO_PNG_CANNOT_OPEN;
  if (r.fp == nullptr) return nullptr;

  png_byte png_sig[4];
  *status = IO_PNG_NOT_PNG;
  if (std::fread(png_sig, 1, 4, r.fp) != 4 || png_sig_cmp(png_sig, 0, 4) != 0) {
    _io_png_reader_end(&r);
    return nullptr;
  }

  *status = IO_PNG_NO_MEMORY;
  r.lib_budget = lim.max_decoder_bytes;
  r.lib_used = 0;
  r.out_of_memory = false;
  r.png_ptr = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r.jmpbuf, _io_png_err_hdl, nullptr,
                                       &r, _io_png_malloc, _io_png_free);
  if (r.png_ptr != nullptr) r.info_ptr = png_create_info_struct(r.png_ptr);
  if (r.info_ptr == nullptr) {
    _io_png_reader_end(&r);
    return nullptr;
  }
  // Our own limits decide below; libpng's only bound what it may hold.
  png_set_user_limits(r.png_ptr, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(r.png_ptr, lim.max_chunk_bytes);

  *status = IO_PNG_DECODE_ERROR;
  if (!_io_png_read_header(&r)) {
    if (r.out_of_memory) *status = IO_PNG_NO_MEMORY;
    _io_png_reader_end(&r);
    return nullptr;
  }
  png_transform |= PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING;
  const size_t nx = png_get_image_width(r.png_ptr, r.info_ptr);
  const size_t ny = png_get_image_height(r.png_ptr, r.info_ptr);
  size_t nc = png_get_channels(r.png_ptr, r.info_ptr);
  if ((png_transform & PNG_TRANSFORM_STRIP_ALPHA) &&
      (png_get_color_type(r.png_ptr, r.info_ptr) & PNG_COLOR_MASK_ALPHA))
    nc -= 1;

  // The declared size is checked before libpng allocates a row.
  size_t samples;
  if (nx == 0 || ny == 0 || nc == 0) {  // libpng refuses such headers itself
    _io_png_reader_end(&r);
    return nullptr;
  }
  if (!_io_png_mul(&samples, nx, ny, nc, 1) || nx > lim.max_width || ny > lim.max_height ||
      samples > lim.max_samples) {
    *status = IO_PNG_TOO_LARGE;
    if (report_declared) {
      *nxp = nx;
      *nyp = ny;
      *ncp = nc;
    }
    _io_png_reader_end(&r);
    return nullptr;
  }
  if (!_io_png_start_rows(&r, png_transform)) {
    if (r.out_of_memory) *status = IO_PNG_NO_MEMORY;
    _io_png_reader_end(&r);
    return nullptr;
  }
  const size_t row_bytes = png_get_rowbytes(r.png_ptr, r.info_ptr);
  if (png_get_channels(r.png_ptr, r.info_ptr) != nc || row_bytes != nx * nc) {
    _io_png_reader_end(&r);  // not the layout the limits were checked on
    return nullptr;
  }
  const size_t sample_size = dtype == IO_PNG_F32 ? sizeof(float) : 1;
  size_t block_bytes, table_bytes, bytes;
  *status = IO_PNG_NO_MEMORY;
  if (!_io_png_mul(&block_bytes, row_bytes, ny, 1, 1) ||
      !_io_png_mul(&table_bytes, ny, sizeof(png_bytep), 1, 1) ||
      !_io_png_mul(&bytes, samples, sample_size, 1, 1)) {
    _io_png_reader_end(&r);
    return nullptr;
  }
  r.rows_block = static_cast<png_bytep>(std::malloc(block_bytes));
  r.rows = static_cast<png_bytepp>(std::malloc(table_bytes));
  if (r.rows_block == nullptr || r.rows == nullptr) {
    _io_png_reader_end(&r);
    return nullptr;
  }
  for (size_t y = 0; y < ny; y++) r.rows[y] = r.rows_block + y * row_bytes;

  *status = IO_PNG_DECODE_ERROR;
  if (!_io_png_read_rows(&r)) {
    if (r.out_of_memory) *status = IO_PNG_NO_MEMORY;
    _io_png_reader_end(&r);
    return nullptr;
  }
  *nxp = nx;
  *nyp = ny;
  *ncp = nc;

  void *planar = std::malloc(bytes);
  if (planar != nullptr) {
    if (dtype == IO_PNG_F32)
      _io_png_deinterleave(static_cast<float *>(planar), r.rows, nx, ny, nc);
    else
      _io_png_deinterleave(static_cast<unsigned char *>(planar), r.rows, nx, ny, nc);
  }
  *status = planar != nullptr ? IO_PNG_OK : IO_PNG_NO_MEMORY;
  _io_png_reader_end(&r);
  return planar;
}

std::string io_png_failure_reason(io_png_status status, size_t nx, size_t ny, size_t nc,
                                  const io_png_limits &limits) {
  char text[200];
  if (status == IO_PNG_NO_MEMORY) return "not enough memory to read the image";
  if (status != IO_PNG_TOO_LARGE) return "";
  if (nx > limits.max_width)
    std::snprintf(text, sizeof text,
                  "the image is %zux%zu pixels, wider than the %zu columns that are read", nx, ny,
                  limits.max_width);
  else if (ny > limits.max_height)
    std::snprintf(text, sizeof text,
                  "the image is %zux%zu pixels, taller than the %zu rows that are read", nx, ny,
                  limits.max_height);
  else
    std::snprintf(text, sizeof text,
                  "the image is %zux%zu pixels of %zu channels, more than %zu samples", nx, ny, nc,
                  limits.max_samples);
  return text;
}

unsigned char *io_png_read_u8(const char *fname, size_t *nx, size_t *ny, size_t *nc) {
  return static_cast<unsigned char *>(io_png_read_raw(fname, nx, ny, nc, PNG_TRANSFORM_IDENTITY,
                                                      IO_PNG_U8, nullptr, nullptr, false));
}

float *io_png_read_f32(const char *fname, size_t *nx, size_t *ny, size_t *nc) {
  return static_cast<float *>(io_png_read_raw(fname, nx, ny, nc, PNG_TRANSFORM_IDENTITY, IO_PNG_F32,
                                              nullptr, nullptr, false));
}

unsigned char *io_png_read_u8_ex(const char *fname, size_t *nx, size_t *ny, size_t *nc,
                                 const io_png_limits *limits, io_png_status *status) {
  return static_cast<unsigned char *>(
      io_png_read_raw(fname, nx, ny, nc, PNG_TRANSFORM_IDENTITY, IO_PNG_U8, limits, status, true));
}

float *io_png_read_f32_ex(const char *fname, size_t *nx, size_t *ny, size_t *nc,
                          const io_png_limits *limits, io_png_status *status) {
  return static_cast<float *>(
      io_png_read_raw(fname, nx, ny, nc, PNG_TRANSFORM_IDENTITY, IO_PNG_F32, limits, status, true));
}

// One grey plane repeated into three; on failure the buffer is freed.
template <typename T>
static T *_io_png_gray_to_rgb(T *img, size_t nx, size_t ny, size_t nc) {
  if (img == nullptr || nc == 3) return img;
  size_t size = nx * ny;  // fits: the reader allocated at least this much
  size_t bytes;
  T *rgb = nullptr;
  if (_io_png_mul(&bytes, size, 3, sizeof(T), 1)) rgb = static_cast<T *>(std::realloc(img, bytes));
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
  size_t size = nx * ny;
  if (img == nullptr || nc == 1 || size == 0) return img;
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
  unsigned char *img = static_cast<unsigned char *>(io_png_read_raw(
      fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA, IO_PNG_U8, nullptr, nullptr, false));
  return img ? _io_png_gray_to_rgb(img, *nxp, *nyp, nc) : nullptr;
}

float *io_png_read_f32_rgb(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  float *img = static_cast<float *>(io_png_read_raw(fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA,
                                                    IO_PNG_F32, nullptr, nullptr, false));
  return img ? _io_png_gray_to_rgb(img, *nxp, *nyp, nc) : nullptr;
}

unsigned char *io_png_read_u8_gray(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  unsigned char *img = static_cast<unsigned char *>(io_png_read_raw(
      fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA, IO_PNG_U8, nullptr, nullptr, false));
  return img ? _io_png_rgb_to_gray(img, *nxp, *nyp, nc, _io_png_gray_u8) : nullptr;
}

float *io_png_read_f32_gray(const char *fname, size_t *nxp, size_t *nyp) {
  size_t nc;
  float *img = static_cast<float *>(io_png_read_raw(fname, nxp, nyp, &nc, PNG_TRANSFORM_STRIP_ALPHA,
                                                    IO_PNG_F32, nullptr, nullptr, false));
  return img ? _io_png_rgb_to_gray(img, *nxp, *nyp, nc, _io_png_gray_f32) : nullptr;
}
