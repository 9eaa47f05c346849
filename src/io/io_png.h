// PNG input/output: planar 8-bit or float buffers read from and written to
// PNG files, or standard input/output for the path "-".
//
// A planar buffer holds width * height * channels samples, one whole channel
// plane after another; the sample of channel c at row y, column x lies at
// c * width * height + y * width + x. Float samples are on the 0..255 scale.
#ifndef IO_PNG_H
#define IO_PNG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The unit's identification text; owned by the unit.
const char *io_png_info(void);

// Readers. Each returns a newly malloc'ed planar buffer that the caller
// releases with free(), or a null pointer on any failure. 16-bit samples are
// reduced to their high byte, 1/2/4-bit samples keep their values, palette
// images give their indices. The _rgb variants drop alpha and always give 3
// planes; the _gray variants drop alpha and always give 1 plane.
// The header is checked against io_png_default_limits() before anything is
// decoded; an image beyond them gives null.
unsigned char *io_png_read_u8(const char *fname, size_t *nx, size_t *ny, size_t *nc);
unsigned char *io_png_read_u8_rgb(const char *fname, size_t *nx, size_t *ny);
unsigned char *io_png_read_u8_gray(const char *fname, size_t *nx, size_t *ny);
float *io_png_read_f32(const char *fname, size_t *nx, size_t *ny, size_t *nc);
float *io_png_read_f32_rgb(const char *fname, size_t *nx, size_t *ny);
float *io_png_read_f32_gray(const char *fname, size_t *nx, size_t *ny);

// What a read accepts, checked on the header before any row is decoded.
// Sizes count pixels and samples after the reader's own transforms.
struct io_png_limits {
  size_t max_width;        // default 1000000
  size_t max_height;       // default 1000000
  size_t max_samples;      // width * height * channels; default 2147483647
  size_t max_chunk_bytes;  // largest ancillary chunk, decompressed; default 8000000
  // libpng's own memory at any time (row buffers, chunks, inflate state),
  // beside the decoded rows and the result; default 64 MiB
  size_t max_decoder_bytes;
};
io_png_limits io_png_default_limits(void);

enum io_png_status {
  IO_PNG_OK = 0,
  IO_PNG_BAD_ARGUMENT,  // a null path or size pointer
  IO_PNG_CANNOT_OPEN,
  IO_PNG_NOT_PNG,       // does not start with the PNG signature
  IO_PNG_DECODE_ERROR,  // libpng refused the file (its reason is on stderr)
  IO_PNG_TOO_LARGE,     // the header declares more than the limits allow
  IO_PNG_NO_MEMORY,
};

// io_png_read_u8 / io_png_read_f32 with the caller's limits (null: the
// defaults) and the reason of a failure in *status (may be null). When the
// image is too large, the sizes it declares are written, so that the caller
// can say what it refused.
unsigned char *io_png_read_u8_ex(const char *fname, size_t *nx, size_t *ny, size_t *nc,
                                 const io_png_limits *limits, io_png_status *status);
float *io_png_read_f32_ex(const char *fname, size_t *nx, size_t *ny, size_t *nc,
                          const io_png_limits *limits, io_png_status *status);

// Why a read failed, for a message: the limit that was hit, with the sizes
// that the reader wrote ("the image is 1x1048576 pixels, taller than the
// 1000000 rows that are read"), or "not enough memory to read the image".
// Empty for the other failures, which the caller words itself.
std::string io_png_failure_reason(io_png_status status, size_t nx, size_t ny, size_t nc,
                                  const io_png_limits &limits);

// Writers: an 8-bit, Adam7-interlaced PNG of 1 (grey), 2 (grey, alpha),
// 3 (RGB) or 4 (RGBA) channels. Floats are rounded half up and clamped to
// 0..255. Return 0 on success, -1 on failure, including data that could
// not be flushed to the stream. A call with a channel count outside 1..4 or
// a zero size fails before the path is opened. Files are written through
// safe_output (io/safe_output.h): a failed write leaves the old file as it
// was and no partial file behind.
int io_png_write_u8(const char *fname, const unsigned char *data, uint32_t nx, uint32_t ny,
                    uint8_t nc);
int io_png_write_f32(const char *fname, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

// How io_png_write_f32_with encodes; the plain writers use the defaults:
// Adam7 interlacing, libpng's default compression level and adaptive filters.
#define IO_PNG_FILTER_NONE 0x08  // the PNG_FILTER_* bits of libpng
#define IO_PNG_FILTER_SUB 0x10
#define IO_PNG_FILTER_UP 0x20
#define IO_PNG_FILTER_AVG 0x40
#define IO_PNG_FILTER_PAETH 0x80
struct io_png_write_options {
  bool interlace = true;       // Adam7, or rows in order
  int compression_level = -1;  // zlib's 0..9, or -1 for libpng's default
  int filters = 0;             // IO_PNG_FILTER_* bits to choose from, or 0 for libpng's default
  // With libpng's default filters, threads (the caller's among them) that
  // convert the rows and choose their filters ahead of the one that
  // compresses; the bytes are the same for every count. 1 starts none.
  unsigned threads = 1;
  // Rows in order and a single filter bit only: the filtered rows deflated
  // in pieces of a fixed size on `threads` threads and joined into one
  // stream (io/png_pieces.h). Other bytes than libpng's, the same samples,
  // the same bytes for every thread count.
  bool pieces = false;
};
io_png_write_options io_png_default_write_options(void);
int io_png_write_f32_with(const char *fname, const float *data, uint32_t nx, uint32_t ny,
                          uint8_t nc, const io_png_write_options *options);

// The same encoding into memory: on success buf holds the bytes of the PNG
// file (release them with io_png_buffer_free); on failure it is empty.
// options: null for the defaults.
struct io_png_buffer {
  unsigned char *data;
  size_t size;
  size_t capacity;
};
int io_png_encode_u8(io_png_buffer *buf, const unsigned char *data, uint32_t nx, uint32_t ny,
                     uint8_t nc, const io_png_write_options *options = nullptr);
int io_png_encode_f32(io_png_buffer *buf, const float *data, uint32_t nx, uint32_t ny, uint8_t nc,
                      const io_png_write_options *options = nullptr);
void io_png_buffer_free(io_png_buffer *buf);

// The same encoding into an open stream, which is neither flushed nor closed.
int io_png_encode_u8_to(FILE *fp, const unsigned char *data, uint32_t nx, uint32_t ny, uint8_t nc,
                        const io_png_write_options *options = nullptr);
int io_png_encode_f32_to(FILE *fp, const float *data, uint32_t nx, uint32_t ny, uint8_t nc,
                         const io_png_write_options *options = nullptr);

#endif  // IO_PNG_H
