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

// The unit's identification text; owned by the unit.
const char *io_png_info(void);

// Readers. Each returns a newly malloc'ed planar buffer that the caller
// releases with free(), or a null pointer on any failure. 16-bit samples are
// reduced to their high byte, 1/2/4-bit samples keep their values, palette
// images give their indices. The _rgb variants drop alpha and always give 3
// planes; the _gray variants drop alpha and always give 1 plane.
// An image whose decoded rows and buffer would not fit in the memory
// available at the time of the call is refused before it is decoded.
unsigned char *io_png_read_u8(const char *fname, size_t *nx, size_t *ny, size_t *nc);
unsigned char *io_png_read_u8_rgb(const char *fname, size_t *nx, size_t *ny);
unsigned char *io_png_read_u8_gray(const char *fname, size_t *nx, size_t *ny);
float *io_png_read_f32(const char *fname, size_t *nx, size_t *ny, size_t *nc);
float *io_png_read_f32_rgb(const char *fname, size_t *nx, size_t *ny);
float *io_png_read_f32_gray(const char *fname, size_t *nx, size_t *ny);

// Writers: an 8-bit, Adam7-interlaced PNG of 1 (grey), 2 (grey, alpha),
// 3 (RGB) or 4 (RGBA) channels. Floats are rounded half up and clamped to
// 0..255. Return 0 on success, -1 on failure, including data that could
// not be flushed to the stream. A call with a channel count outside 1..4 or
// a zero size fails before the path is opened.
int io_png_write_u8(const char *fname, const unsigned char *data, uint32_t nx, uint32_t ny,
                    uint8_t nc);
int io_png_write_f32(const char *fname, const float *data, uint32_t nx, uint32_t ny, uint8_t nc);

#endif  // IO_PNG_H
