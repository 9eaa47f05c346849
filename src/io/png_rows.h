// The rows of an 8-bit PNG image in the order the encoder takes them (the
// seven Adam7 passes one after another, or the image's rows), each with the
// filter that libpng's default adaptive choice gives it.
//
// Preparing them is independent row by row, so that several threads can do
// it ahead of the encoder, which then only filters and compresses: the
// encoded bytes stay those of libpng's own choice. The functions here start
// no thread; callers hand out row ranges.
#ifndef IO_PNG_ROWS_H
#define IO_PNG_ROWS_H

#include <cmath>
#include <cstddef>

// A float sample as the writers store it: rounded half up in double
// precision, then saturated; NaN gives 0.
inline unsigned char png_sample_from_f32(float v) {
  const float t = static_cast<float>(std::floor(static_cast<double>(v) + 0.5));
  if (t < 0.0f) return 0;
  if (t > 255.0f) return 255;
  if (!(t >= 0.0f)) return 0;  // NaN fails every comparison above
  return static_cast<unsigned char>(t);
}

// The PNG filter types.
enum png_filter_type : unsigned char {
  PNG_ROWS_NONE = 0,
  PNG_ROWS_SUB = 1,
  PNG_ROWS_UP = 2,
  PNG_ROWS_AVG = 3,
  PNG_ROWS_PAETH = 4
};

// The adaptive choice: the filter whose output bytes, read as signed, have
// the smallest sum of magnitudes; the lower type wins a tie. prev is the row
// above in the same pass, or null for a pass's first row (zeros). bytes > 0,
// bpp = bytes per pixel.
png_filter_type png_rows_choose_filter(const unsigned char *row, const unsigned char *prev,
                                       size_t bytes, size_t bpp);

struct png_rows_pass {
  size_t width, height;  // pixels of the sub-image; a pass of zero has no rows
  size_t first_row;      // index of its first row among all rows
  size_t offset;         // of its first sample in `bytes`
};

struct png_rows {
  size_t nx, ny, nc;
  const float *f32;         // the planar image (c * nx * ny + y * nx + x),
  const unsigned char *u8;  // one of the two; floats by png_sample_from_f32
  int passes;               // 7 (Adam7) or 1
  png_rows_pass pass[7];
  size_t count;            // rows of every pass together
  unsigned char *bytes;    // nx * ny * nc samples, interleaved, pass after pass
  unsigned char *filters;  // png_filter_type of every row
};

// Lays out the rows of the nx x ny planar image of nc channels (1 to 4,
// sizes not zero; f32 or u8 not null) and allocates them: true, or false
// (nothing held) when memory or size_t does not suffice. The image must stay
// unchanged while rows are prepared. Release with png_rows_free.
bool png_rows_init(png_rows *rows, size_t nx, size_t ny, size_t nc, bool interlace,
                   const float *f32, const unsigned char *u8);
void png_rows_free(png_rows *rows);

// Where row r lies in `bytes`, its width in bytes, and whether it starts a pass.
unsigned char *png_rows_row(const png_rows *rows, size_t r, size_t *bytes, bool *first);

// Fills and chooses the filters of rows [begin, end) in `bytes`; the row
// before begin is made again in scratch (nx * nc bytes), so that ranges are
// independent of each other.
void png_rows_prepare(png_rows *rows, size_t begin, size_t end, unsigned char *scratch);

// Row r made into out (its width in bytes), with the filter it gets against
// prev, the same row r - 1 (ignored when r starts a pass).
png_filter_type png_rows_prepare_one(const png_rows *rows, size_t r, unsigned char *out,
                                     const unsigned char *prev);

// Row y of the planar image (rows in order, no passes), interleaved into out
// (nx * nc bytes); f32 or u8 not null.
void png_rows_fill_plain(const float *f32, const unsigned char *u8, size_t nx, size_t ny, size_t nc,
                         size_t y, unsigned char *out);

// out = row filtered with `filter` against prev (null: a first row, zeros).
void png_rows_filter(png_filter_type filter, const unsigned char *row, const unsigned char *prev,
                     size_t bytes, size_t bpp, unsigned char *out);

#endif  // IO_PNG_ROWS_H
