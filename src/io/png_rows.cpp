/*
 * Turns a planar float or byte image into interleaved 8-bit rows, picks a filter for each and
 * applies filters on request. png_rows_init works out where each pass starts, and filling row r
 * uses that table to find its samples in the image. Filling reads only the image and the layout,
 * so disjoint ranges can be prepared at once. Choosing and applying a filter share one predictor,
 * which works on unfiltered neighbours, so the filtered bytes go to a separate buffer.
 */
#include "io/png_rows.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Adam7: first column and row of each pass, and the steps between them.
const size_t kX0[7] = {0, 4, 0, 2, 0, 1, 0};
const size_t kY0[7] = {0, 0, 4, 0, 2, 0, 1};
const size_t kDx[7] = {8, 8, 4, 4, 2, 2, 1};
const size_t kDy[7] = {8, 8, 8, 4, 4, 2, 2};

// Rounds up, so a partial last step still counts: n = 5, start = 4, step = 8 gives (1 + 7) / 8 =
// 1. With n = 4 the guard gives 0, where a smaller n would make the unsigned subtraction wrap.
size_t pass_size(size_t n, size_t start, size_t step) {
  return n > start ? (n - start + step - 1) / step : 0;
}

// A filtered byte's weight: its distance from zero as a signed byte.
inline unsigned weight(unsigned d) {
  // The caller's unsigned subtraction may have wrapped; the mask brings it back to a byte: 3 - 5
  // becomes 254, of weight 2.
  d &= 0xff;
  return d < 128 ? d : 256 - d;
}

inline unsigned paeth(unsigned a, unsigned b, unsigned c) {
  // Signed, since p runs from -255 to 510. The order of the tests below settles ties as PNG
  // requires: a, then b, then c.
  const int p = static_cast<int>(a + b) - static_cast<int>(c);
  const int pa = std::abs(p - static_cast<int>(a));
  const int pb = std::abs(p - static_cast<int>(b));
  const int pc = std::abs(p - static_cast<int>(c));
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The byte that `filter` predicts from the neighbours a (left), b (above)
// and c (above left).
inline unsigned predict(png_filter_type filter, unsigned a, unsigned b, unsigned c) {
  switch (filter) {
    case PNG_ROWS_NONE:
      return 0;
    case PNG_ROWS_SUB:
      return a;
    case PNG_ROWS_UP:
      return b;
    case PNG_ROWS_AVG:
      return (a + b) >> 1;
    case PNG_ROWS_PAETH:
      return paeth(a, b, c);
  }
  return 0;
}

// Which pass row r belongs to.
int pass_of(const png_rows *rows, size_t r) {
  // Searched from the last pass back, because an empty pass shares its first_row with the pass
  // after it. r must be below rows->count.
  int p = rows->passes - 1;
  while (p > 0 && (rows->pass[p].height == 0 || rows->pass[p].first_row > r)) p--;
  return p;
}

// `width` samples of every plane from `start` on, `dx` apart, interleaved
// into out.
void interleave(const float *f32, const unsigned char *u8, size_t plane, size_t nc, size_t start,
                size_t dx, size_t width, unsigned char *out) {
  for (size_t c = 0; c < nc; c++) {
    if (f32 != nullptr) {
      const float *in = f32 + c * plane + start;
      for (size_t i = 0; i < width; i++) out[i * nc + c] = png_sample_from_f32(in[i * dx]);
    } else {
      const unsigned char *in = u8 + c * plane + start;
      for (size_t i = 0; i < width; i++) out[i * nc + c] = in[i * dx];
    }
  }
}

// The samples of row r, interleaved, into out.
void fill(const png_rows *rows, size_t r, unsigned char *out) {
  const int p = pass_of(rows, r);
  const png_rows_pass &pass = rows->pass[p];
  const bool adam7 = rows->passes == 7;
  const size_t dx = adam7 ? kDx[p] : 1, x0 = adam7 ? kX0[p] : 0;
  // Back to an image row: the third row of Adam7 pass index 2 is 4 + 2 * 8 = 20.
  const size_t y = (adam7 ? kY0[p] : 0) + (r - pass.first_row) * (adam7 ? kDy[p] : 1);
  interleave(rows->f32, rows->u8, rows->nx * rows->ny, rows->nc, y * rows->nx + x0, dx, pass.width,
             out);
}

}  // namespace

png_filter_type png_rows_choose_filter(const unsigned char *row, const unsigned char *prev,
                                       size_t bytes, size_t bpp) {
  // Sums of up to 2^32 / 128 bytes cannot overflow; longer rows (wider than
  // any image the unit accepts) would need wider sums.
  uint64_t sum[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < bytes; i++) {
    const unsigned x = row[i];
    const unsigned a = i >= bpp ? row[i - bpp] : 0;
    const unsigned b = prev != nullptr ? prev[i] : 0;
    const unsigned c = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
    for (int f = 0; f < 5; f++)
      sum[f] += weight(x - predict(static_cast<png_filter_type>(f), a, b, c));
  }
  int best = 0;
  // For a first row {10, 12} with bpp 1 the sums are 22, 12, 22, 17, 12: Sub and Paeth tie, and
  // the strict comparison keeps Sub.
  for (int f = 1; f < 5; f++)
    if (sum[f] < sum[best]) best = f;
  return static_cast<png_filter_type>(best);
}

bool png_rows_init(png_rows *rows, size_t nx, size_t ny, size_t nc, bool interlace,
                   const float *f32, const unsigned char *u8) {
  // Cleared before any check, so that png_rows_free may follow a failed init.
  rows->bytes = nullptr;
  rows->filters = nullptr;
  if (nx == 0 || ny == 0 || nc == 0 || nc > 4 || (f32 == nullptr && u8 == nullptr)) return false;
  // The first test keeps nx * nc from wrapping before the second divides by it; together they
  // bound every later offset.
  if (nx > SIZE_MAX / nc || ny > SIZE_MAX / (nx * nc)) return false;
  rows->nx = nx;
  rows->ny = ny;
  rows->nc = nc;
  rows->f32 = f32;
  rows->u8 = f32 != nullptr ? nullptr : u8;
  rows->passes = interlace ? 7 : 1;
  size_t first = 0, offset = 0;
  for (int p = 0; p < 7; p++) {
    png_rows_pass &pass = rows->pass[p];
    if (p < rows->passes) {
      pass.width = interlace ? pass_size(nx, kX0[p], kDx[p]) : nx;
      pass.height = interlace ? pass_size(ny, kY0[p], kDy[p]) : ny;
      // A pass without columns must not add rows: with nx = 4, pass index 1 would start at column
      // 4.
      if (pass.width == 0) pass.height = 0;
    } else {
      pass.width = pass.height = 0;
    }
    pass.first_row = first;
    pass.offset = offset;
    first += pass.height;
    offset += pass.width * pass.height * nc;
  }
  rows->count = first;
  // The passes cover each pixel once, so offset is now nx * ny * nc.
  rows->bytes = static_cast<unsigned char *>(std::malloc(offset));
  rows->filters = static_cast<unsigned char *>(std::malloc(first));
  if (rows->bytes == nullptr || rows->filters == nullptr) {
    png_rows_free(rows);
    return false;
  }
  return true;
}

void png_rows_free(png_rows *rows) {
  std::free(rows->bytes);
  std::free(rows->filters);
  rows->bytes = nullptr;
  rows->filters = nullptr;
}

unsigned char *png_rows_row(const png_rows *rows, size_t r, size_t *bytes, bool *first) {
  const png_rows_pass &pass = rows->pass[pass_of(rows, r)];
  *bytes = pass.width * rows->nc;
  *first = r == pass.first_row;
  // Rows of a pass lie back to back; png_rows_prepare relies on this to find the row above.
  return rows->bytes + pass.offset + (r - pass.first_row) * *bytes;
}

void png_rows_prepare(png_rows *rows, size_t begin, size_t end, unsigned char *scratch) {
  for (size_t r = begin; r < end; r++) {
    size_t bytes;
    bool first;
    unsigned char *row = png_rows_row(rows, r, &bytes, &first);
    fill(rows, r, row);
    const unsigned char *prev = nullptr;
    if (!first) {
      prev = row - bytes;
      // Row begin - 1 may belong to another thread's range and be unwritten still, so it is not
      // read from `bytes`. Later rows find theirs filled by the previous turn of this loop.
      if (r == begin) {
        fill(rows, r - 1, scratch);
        prev = scratch;
      }
    }
    rows->filters[r] = png_rows_choose_filter(row, prev, bytes, rows->nc);
  }
}

png_filter_type png_rows_prepare_one(const png_rows *rows, size_t r, unsigned char *out,
                                     const unsigned char *prev) {
  size_t bytes;
  bool first;
  // Only the width and the pass start are wanted here; neither `bytes` nor `filters` is written.
  png_rows_row(rows, r, &bytes, &first);
  fill(rows, r, out);
  return png_rows_choose_filter(out, first ? nullptr : prev, bytes, rows->nc);
}

void png_rows_fill_plain(const float *f32, const unsigned char *u8, size_t nx, size_t ny, size_t nc,
                         size_t y, unsigned char *out) {
  interleave(f32, u8, nx * ny, nc, y * nx, 1, nx, out);
}

// out must not overlap row or prev, whose original bytes are still read as neighbours. Differences
// are kept modulo 256: 3 predicted as 5 is stored as 254, and adding 5 gives 3 again.
void png_rows_filter(png_filter_type filter, const unsigned char *row, const unsigned char *prev,
                     size_t bytes, size_t bpp, unsigned char *out) {
  for (size_t i = 0; i < bytes; i++) {
    const unsigned x = row[i];
    const unsigned a = i >= bpp ? row[i - bpp] : 0;
    const unsigned b = prev != nullptr ? prev[i] : 0;
    const unsigned c = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
    out[i] = static_cast<unsigned char>(x - predict(filter, a, b, c));
  }
}
