/*
 * Splits the preparing of rows between helpers and the encoding thread without locks. Helpers
 * claim chunks through the counter next and raise a done flag for each one finished;
 * png_pipeline_row reads that flag and hands out the shared row or makes its own. Rows must be
 * asked for in order, since prev carries the one before.
 */
#include "io/png_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>

#include "parallel/parallel.h"

bool png_pipeline_init(png_pipeline *p, size_t nx, size_t ny, size_t nc, bool interlace,
                       const float *f32, const unsigned char *u8) {
  if (!png_rows_init(&p->rows, nx, ny, nc, interlace, f32, u8)) return false;
  p->chunk_rows = 8;
  // Rounded up: 20 rows give (20 + 7) / 8 = 3 chunks, the last of 4 rows.
  p->chunks = (p->rows.count + p->chunk_rows - 1) / p->chunk_rows;
  p->next.store(0);
  p->stop.store(false);
  p->taken.store(0);
  p->done = new (std::nothrow) std::atomic<unsigned char>[p->chunks];
  p->own[0] = static_cast<unsigned char *>(std::malloc(nx * nc));
  p->own[1] = static_cast<unsigned char *>(std::malloc(nx * nc));
  p->prev = nullptr;
  if (p->done == nullptr || p->own[0] == nullptr || p->own[1] == nullptr) {
    png_pipeline_free(p);
    return false;
  }
  for (size_t k = 0; k < p->chunks; k++) p->done[k].store(0, std::memory_order_relaxed);
  return true;
}

void png_pipeline_free(png_pipeline *p) {
  delete[] p->done;
  std::free(p->own[0]);
  std::free(p->own[1]);
  p->done = nullptr;
  p->own[0] = p->own[1] = nullptr;
  png_rows_free(&p->rows);
}

static void png_pipeline_help(png_pipeline *p) {
  unsigned char *scratch = static_cast<unsigned char *>(std::malloc(p->rows.nx * p->rows.nc));
  if (scratch == nullptr) return;
  while (!p->stop.load(std::memory_order_relaxed)) {
    const size_t k = p->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= p->chunks) break;
    const size_t end = std::min(p->rows.count, (k + 1) * p->chunk_rows);
    // Chunk 2 ends at row 24 and is skipped once taken reaches 24; a chunk taken only in part is
    // still prepared for its remaining rows.
    if (end <= p->taken.load(std::memory_order_relaxed)) continue;
    png_rows_prepare(&p->rows, k * p->chunk_rows, end, scratch);
    // Release pairs with the acquire in png_pipeline_row: whoever sees the flag also sees the
    // chunk's rows and filters.
    p->done[k].store(1, std::memory_order_release);
  }
  std::free(scratch);
}

bool png_pipeline_run(png_pipeline *p, unsigned helpers, const std::function<bool()> &encode) {
  bool ok = false;
  try {
    // This thread encodes while the helpers prepare rows.
    dctsuite::run_with_helpers(
        helpers,
        [&] {
          ok = encode();
          p->stop.store(true, std::memory_order_relaxed);
        },
        [&](size_t) { png_pipeline_help(p); });
  } catch (const std::exception &) {
    return false;  // no memory for the threads' bookkeeping
  }
  return ok;
}

const unsigned char *png_pipeline_row(png_pipeline *p, size_t r, png_filter_type *filter) {
  size_t bytes;
  bool first;
  const unsigned char *row = png_rows_row(&p->rows, r, &bytes, &first);
  if (p->done[r / p->chunk_rows].load(std::memory_order_acquire) != 0) {
    *filter = static_cast<png_filter_type>(p->rows.filters[r]);
  } else {
    // A helper may be writing the shared row at this moment, hence a separate buffer; the two
    // alternate so that prev, which may be the other one, stays intact.
    unsigned char *own = p->own[r & 1];
    *filter = png_rows_prepare_one(&p->rows, r, own, p->prev);
    row = own;
  }
  p->prev = row;
  p->taken.store(r + 1, std::memory_order_relaxed);
  return row;
}
