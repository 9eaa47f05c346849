// PNG input/output through libpng, planar 8-bit or float buffers.
//
// libpng reports errors by calling _io_png_err_hdl, which jumps back to the
// jmp_buf of the call that owns the failing structure. Only thin functions
// call setjmp; they keep nothing in their own frame that is used after a
// jump, and everything a recovery path releases lives in a state struct of
// the caller's frame, reached through a pointer. The unit holds no mutable
// state of its own, so calls from several threads do not interact.
#include "io/io_png.h"

#include "io/png_pieces.h"
#include "io/png_rows.h"
#include "io/safe_output.h"
#include "parallel/parallel.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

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
  if (block == nullptr) return nullptr;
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

// Encoder state of one write, reached through a pointer as in a read.
struct _io_png_writer {
  jmp_buf jmpbuf;
  png_structp png_ptr;
  png_infop info_ptr;
};

// Growing memory image of an encoded file: false when memory runs out.
static bool _io_png_buffer_append(io_png_buffer *buf, const unsigned char *bytes, size_t len) {
  if (len > SIZE_MAX - buf->size) return false;
  if (buf->size + len > buf->capacity) {
    size_t cap = buf->capacity < 65536 ? 65536 : buf->capacity;
    while (cap < buf->size + len) cap = cap > SIZE_MAX / 2 ? buf->size + len : cap * 2;
    unsigned char *grown = static_cast<unsigned char *>(std::realloc(buf->data, cap));
    if (grown == nullptr) return false;
    buf->data = grown;
    buf->capacity = cap;
  }
  std::memcpy(buf->data + buf->size, bytes, len);
  buf->size += len;
  return true;
}

static void _io_png_append(png_structp png_ptr, png_bytep bytes, png_size_t len) {
  io_png_buffer *buf = static_cast<io_png_buffer *>(png_get_io_ptr(png_ptr));
  if (!_io_png_buffer_append(buf, bytes, len)) png_error(png_ptr, "encoded image too large");
}

static void _io_png_no_flush(png_structp) {}

// Rows prepared by helper threads, chunk after chunk, while the encoder
// takes them in order. The encoder never waits: a row whose chunk is not
// done yet it makes itself, into its own two rows, so that a helper that
// is late or never starts costs no more than libpng's own choice would.
struct _io_png_pipeline {
  png_rows rows;
  size_t chunk_rows, chunks;
  std::atomic<size_t> next;   // the next chunk a helper takes
  std::atomic<bool> stop;     // the encoder is done with the rows
  std::atomic<size_t> taken;  // rows the encoder has taken: helpers skip them
  std::atomic<unsigned char> *done;
  unsigned char *own[2];  // the encoder's rows
  const unsigned char *prev;
};

static void _io_png_pipeline_help(_io_png_pipeline *p) {
  unsigned char *scratch = static_cast<unsigned char *>(std::malloc(p->rows.nx * p->rows.nc));
  if (scratch == nullptr) return;
  while (!p->stop.load(std::memory_order_relaxed)) {
    const size_t k = p->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= p->chunks) break;
    const size_t end = std::min(p->rows.count, (k + 1) * p->chunk_rows);
    if (end <= p->taken.load(std::memory_order_relaxed)) continue;
    png_rows_prepare(&p->rows, k * p->chunk_rows, end, scratch);
    p->done[k].store(1, std::memory_order_release);
  }
  std::free(scratch);
}

// Row r (taken in order) and its filter.
static const unsigned char *_io_png_pipeline_row(_io_png_pipeline *p, size_t r,
                                                 png_filter_type *filter) {
  size_t bytes;
  bool first;
  const unsigned char *row = png_rows_row(&p->rows, r, &bytes, &first);
  if (p->done[r / p->chunk_rows].load(std::memory_order_acquire) != 0) {
    *filter = static_cast<png_filter_type>(p->rows.filters[r]);
  } else {
    unsigned char *own = p->own[r & 1];
    *filter = png_rows_prepare_one(&p->rows, r, own, p->prev);
    row = own;
  }
  p->prev = row;
  p->taken.store(r + 1, std::memory_order_relaxed);
  return row;
}

// libpng's filter bit of each png_filter_type.
static const int _io_png_filter_bit[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                                          PNG_FILTER_AVG, PNG_FILTER_PAETH};

// Encodes either the image rows (libpng interlaces and filters them) or,
// when prepared is not null, rows prepared with their filters: libpng is
// then told each row's filter, the one its adaptive choice would make, so
// the bytes do not change. Its filter buffers are only allocated at the
// first row, which therefore keeps the adaptive choice.
static bool _io_png_encode_guarded(_io_png_writer *w, FILE *fp, io_png_buffer *mem, size_t nx,
                                   size_t ny, int color_type, png_bytepp rows,
                                   _io_png_pipeline *prepared, const io_png_write_options *opt) {
  if (setjmp(w->jmpbuf)) return false;
  if (fp != nullptr)
    png_init_io(w->png_ptr, fp);
  else
    png_set_write_fn(w->png_ptr, mem, _io_png_append, _io_png_no_flush);
  if (opt->compression_level >= 0) png_set_compression_level(w->png_ptr, opt->compression_level);
  if (opt->filters != 0) png_set_filter(w->png_ptr, PNG_FILTER_TYPE_BASE, opt->filters);
  png_set_IHDR(w->png_ptr, w->info_ptr, static_cast<png_uint_32>(nx), static_cast<png_uint_32>(ny),
               8, color_type, opt->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png_ptr, w->info_ptr);
  if (prepared == nullptr) {
    png_write_image(w->png_ptr, rows);
  } else {
    // Without interlace handling libpng takes the passes' rows as they are.
    for (size_t r = 0; r < prepared->rows.count; r++) {
      png_filter_type filter;
      const unsigned char *row = _io_png_pipeline_row(prepared, r, &filter);
      if (r > 0) png_set_filter(w->png_ptr, PNG_FILTER_TYPE_BASE, _io_png_filter_bit[filter]);
      png_write_row(w->png_ptr, row);
    }
  }
  png_write_end(w->png_ptr, w->info_ptr);
  return true;
}

static int _io_png_color_type(size_t nc) {
  switch (nc) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 2:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    case 4:
      return PNG_COLOR_TYPE_RGB_ALPHA;
    default:
      return -1;
  }
}

// Rows prepared by up to three helpers (one helper prepares a row several
// times faster than the encoder compresses it) while this thread encodes.
// 0 or -1.
static int _io_png_encode_prepared(FILE *fp, io_png_buffer *mem, const void *data, size_t nx,
                                   size_t ny, size_t nc, int dtype,
                                   const io_png_write_options *opt) {
  _io_png_pipeline p;
  const bool f32 = dtype == IO_PNG_F32;
  if (!png_rows_init(&p.rows, nx, ny, nc, opt->interlace,
                     f32 ? static_cast<const float *>(data) : nullptr,
                     f32 ? nullptr : static_cast<const unsigned char *>(data)))
    return -1;
  p.chunk_rows = 8;
  p.chunks = (p.rows.count + p.chunk_rows - 1) / p.chunk_rows;
  p.next.store(0);
  p.stop.store(false);
  p.taken.store(0);
  p.done = new (std::nothrow) std::atomic<unsigned char>[p.chunks];
  p.own[0] = static_cast<unsigned char *>(std::malloc(nx * nc));
  p.own[1] = static_cast<unsigned char *>(std::malloc(nx * nc));
  p.prev = nullptr;
  int status = -1;
  if (p.done != nullptr && p.own[0] != nullptr && p.own[1] != nullptr) {
    for (size_t k = 0; k < p.chunks; k++) p.done[k].store(0, std::memory_order_relaxed);
    _io_png_writer w;
    w.info_ptr = nullptr;
    w.png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.jmpbuf, _io_png_err_hdl, nullptr);
    if (w.png_ptr != nullptr) w.info_ptr = png_create_info_struct(w.png_ptr);
    const unsigned helpers = std::min(opt->threads - 1, 3u);
    try {
      // This thread encodes while the helpers prepare rows.
      dctsuite::run_with_helpers(
          helpers,
          [&] {
            if (w.info_ptr != nullptr &&
                _io_png_encode_guarded(&w, fp, mem, nx, ny, _io_png_color_type(nc), nullptr, &p,
                                       opt))
              status = 0;
            p.stop.store(true, std::memory_order_relaxed);
          },
          [&](size_t) { _io_png_pipeline_help(&p); });
    } catch (const std::exception &) {
      status = -1;  // no memory for the threads' bookkeeping
    }
    if (w.png_ptr != nullptr)
      png_destroy_write_struct(&w.png_ptr, w.info_ptr ? &w.info_ptr : nullptr);
  }
  delete[] p.done;
  std::free(p.own[0]);
  std::free(p.own[1]);
  png_rows_free(&p.rows);
  return status;
}

// The filter of the single bit in `filters`, for pieces.
static png_filter_type _io_png_single_filter(int filters) {
  for (int f = PNG_ROWS_SUB; f <= PNG_ROWS_PAETH; f++)
    if (filters == _io_png_filter_bit[f]) return static_cast<png_filter_type>(f);
  return PNG_ROWS_NONE;
}

static int _io_png_encode_pieces(FILE *fp, io_png_buffer *mem, const void *data, size_t nx,
                                 size_t ny, size_t nc, int dtype, const io_png_write_options *opt) {
  const bool f32 = dtype == IO_PNG_F32;
  const png_pieces_options po = {_io_png_single_filter(opt->filters),
                                 opt->compression_level < 0 ? 6 : opt->compression_level,
                                 std::max(1u, opt->threads), kPngPieceBytes};
  const auto emit = [&](const unsigned char *bytes, size_t len) {
    return fp != nullptr ? std::fwrite(bytes, 1, len, fp) == len
                         : _io_png_buffer_append(mem, bytes, len);
  };
  return png_pieces_encode(f32 ? static_cast<const float *>(data) : nullptr,
                           f32 ? nullptr : static_cast<const unsigned char *>(data), nx, ny, nc, po,
                           emit)
             ? 0
             : -1;
}

// Encodes the planar data into fp, or into mem when fp is null, as opt
// says. 0 or -1.
static int _io_png_encode(FILE *fp, io_png_buffer *mem, const void *data, size_t nx, size_t ny,
                          size_t nc, int dtype, const io_png_write_options *opt) {
  const int color_type = _io_png_color_type(nc);
  if (color_type < 0) return -1;
  if (opt->pieces) return _io_png_encode_pieces(fp, mem, data, nx, ny, nc, dtype, opt);
  // An image of one column or one row leaves libpng fewer filters to try
  // than the prepared choice assumes; such images are small anyway.
  if (opt->threads > 1 && opt->filters == 0 && nx > 1 && ny > 1)
    return _io_png_encode_prepared(fp, mem, data, nx, ny, nc, dtype, opt);
  size_t bytes, table_bytes;
  if (!_io_png_mul(&bytes, nx, ny, nc, 1) ||
      !_io_png_mul(&table_bytes, ny, sizeof(png_bytep), 1, 1))
    return -1;
  png_byte *idata = static_cast<png_byte *>(std::malloc(bytes));
  png_bytep *rows = static_cast<png_bytep *>(std::malloc(table_bytes));
  _io_png_writer w;
  w.png_ptr = nullptr;
  w.info_ptr = nullptr;
  if (idata != nullptr && rows != nullptr)
    w.png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.jmpbuf, _io_png_err_hdl, nullptr);
  if (w.png_ptr != nullptr) w.info_ptr = png_create_info_struct(w.png_ptr);
  int status = -1;
  if (w.info_ptr != nullptr) {
    const size_t size = nx * ny;
    for (size_t c = 0; c < nc; c++) {
      png_byte *out = idata + c;
      if (dtype == IO_PNG_F32) {
        const float *in = static_cast<const float *>(data) + c * size;
        for (size_t i = 0; i < size; i++) out[i * nc] = png_sample_from_f32(in[i]);
      } else {
        const unsigned char *in = static_cast<const unsigned char *>(data) + c * size;
        for (size_t i = 0; i < size; i++) out[i * nc] = in[i];
      }
    }
    for (size_t y = 0; y < ny; y++) rows[y] = idata + y * nx * nc;
    if (_io_png_encode_guarded(&w, fp, mem, nx, ny, color_type, rows, nullptr, opt)) status = 0;
  }
  if (w.png_ptr != nullptr)
    png_destroy_write_struct(&w.png_ptr, w.info_ptr ? &w.info_ptr : nullptr);
  std::free(rows);
  std::free(idata);
  return status;
}

static bool _io_png_valid_call(const void *data, size_t nx, size_t ny, size_t nc) {
  return nx != 0 && ny != 0 && nc >= 1 && nc <= 4 && data != nullptr;
}

static const io_png_write_options _io_png_defaults = {true, -1, 0, 1, false};

io_png_write_options io_png_default_write_options(void) { return _io_png_defaults; }

// The options a call uses: the defaults for null, null when they are invalid.
static const io_png_write_options *_io_png_options(const io_png_write_options *opt) {
  if (opt == nullptr) return &_io_png_defaults;
  if (opt->compression_level > 9 || (opt->filters & ~PNG_ALL_FILTERS) != 0) return nullptr;
  const bool one_filter = opt->filters != 0 && (opt->filters & (opt->filters - 1)) == 0;
  if (opt->pieces && (opt->interlace || !one_filter)) return nullptr;
  return opt;
}

static int io_png_write_raw(const char *fname, const void *data, size_t nx, size_t ny, size_t nc,
                            int dtype, const io_png_write_options *opt) {
  // Decided before the path is opened, so that a call bound to fail never
  // creates a file.
  if (fname == nullptr || !_io_png_valid_call(data, nx, ny, nc)) return -1;
  safe_output out;
  if (safe_output_open(&out, fname) != 0) return -1;
  if (_io_png_encode(out.fp, nullptr, data, nx, ny, nc, dtype, opt) != 0) {
    safe_output_discard(&out);
    return -1;
  }
  // Data still buffered in the stream may fail to reach the file (a full
  // disk, a closed standard output): that is a failed write too.
  return safe_output_commit(&out);
}

static int io_png_encode_raw(io_png_buffer *buf, const void *data, size_t nx, size_t ny, size_t nc,
                             int dtype, const io_png_write_options *options) {
  if (buf == nullptr) return -1;
  buf->data = nullptr;
  buf->size = buf->capacity = 0;
  const io_png_write_options *opt = _io_png_options(options);
  if (opt == nullptr || !_io_png_valid_call(data, nx, ny, nc)) return -1;
  if (_io_png_encode(nullptr, buf, data, nx, ny, nc, dtype, opt) != 0) {
    io_png_buffer_free(buf);
    return -1;
  }
  return 0;
}

static int io_png_encode_to_raw(FILE *fp, const void *data, size_t nx, size_t ny, size_t nc,
                                int dtype, const io_png_write_options *options) {
  const io_png_write_options *opt = _io_png_options(options);
  if (fp == nullptr || opt == nullptr || !_io_png_valid_call(data, nx, ny, nc)) return -1;
  return _io_png_encode(fp, nullptr, data, nx, ny, nc, dtype, opt);
}

int io_png_write_u8(const char *fname, const unsigned char *data, uint32_t nx, uint32_t ny,
                    uint8_t nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, IO_PNG_U8, &_io_png_defaults);
}

int io_png_write_f32(const char *fname, const float *data, uint32_t nx, uint32_t ny, uint8_t nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, IO_PNG_F32, &_io_png_defaults);
}

int io_png_write_f32_with(const char *fname, const float *data, uint32_t nx, uint32_t ny,
                          uint8_t nc, const io_png_write_options *options) {
  const io_png_write_options *opt = options != nullptr ? _io_png_options(options) : nullptr;
  if (opt == nullptr) return -1;
  return io_png_write_raw(fname, data, nx, ny, nc, IO_PNG_F32, opt);
}

int io_png_encode_u8(io_png_buffer *buf, const unsigned char *data, uint32_t nx, uint32_t ny,
                     uint8_t nc, const io_png_write_options *options) {
  return io_png_encode_raw(buf, data, nx, ny, nc, IO_PNG_U8, options);
}

int io_png_encode_f32(io_png_buffer *buf, const float *data, uint32_t nx, uint32_t ny, uint8_t nc,
                      const io_png_write_options *options) {
  return io_png_encode_raw(buf, data, nx, ny, nc, IO_PNG_F32, options);
}

int io_png_encode_u8_to(FILE *fp, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc,
                        const io_png_write_options *options) {
  return io_png_encode_to_raw(fp, data, nx, ny, nc, IO_PNG_U8, options);
}

int io_png_encode_f32_to(FILE *fp, const float *data, uint32_t nx, uint32_t ny, uint8_t nc,
                         const io_png_write_options *options) {
  return io_png_encode_to_raw(fp, data, nx, ny, nc, IO_PNG_F32, options);
}

void io_png_buffer_free(io_png_buffer *buf) {
  if (buf == nullptr) return;
  std::free(buf->data);
  buf->data = nullptr;
  buf->size = buf->capacity = 0;
}
