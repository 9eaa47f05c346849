// PNG writing through libpng from planar 8-bit or float buffers: to a file
// (through safe_output), to an open stream or into memory. Errors jump back
// as in reading (io_png_read.cpp).
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/io_png.h"
#include "io/io_png_internal.h"
#include "io/png_pieces.h"
#include "io/png_pipeline.h"
#include "io/png_rows.h"
#include "io/safe_output.h"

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
                                   png_pipeline *prepared, const io_png_write_options *opt) {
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
      const unsigned char *row = png_pipeline_row(prepared, r, &filter);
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
  png_pipeline p;
  const bool f32 = dtype == IO_PNG_F32;
  if (!png_pipeline_init(&p, nx, ny, nc, opt->interlace,
                         f32 ? static_cast<const float *>(data) : nullptr,
                         f32 ? nullptr : static_cast<const unsigned char *>(data)))
    return -1;
  _io_png_writer w;
  w.info_ptr = nullptr;
  w.png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.jmpbuf, _io_png_err_hdl, nullptr);
  if (w.png_ptr != nullptr) w.info_ptr = png_create_info_struct(w.png_ptr);
  int status = -1;
  if (w.info_ptr != nullptr && png_pipeline_run(&p, std::min(opt->threads - 1, 3u), [&] {
        return _io_png_encode_guarded(&w, fp, mem, nx, ny, _io_png_color_type(nc), nullptr, &p,
                                      opt);
      }))
    status = 0;
  if (w.png_ptr != nullptr)
    png_destroy_write_struct(&w.png_ptr, w.info_ptr ? &w.info_ptr : nullptr);
  png_pipeline_free(&p);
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
