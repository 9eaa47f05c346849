// The encoder's helper threads: rows of one image prepared (converted and
// given the filter of libpng's default adaptive choice) chunk after chunk on
// helper threads, while the encoder takes them in order. The encoder never
// waits: a row whose chunk is not done yet it makes itself, into its own two
// rows, so that a helper that is late or never starts costs no more than
// libpng's own choice would. The rows, and so the bytes, are the same
// whatever the helpers manage.
#ifndef IO_PNG_PIPELINE_H
#define IO_PNG_PIPELINE_H

#include <atomic>
#include <cstddef>
#include <functional>

#include "io/png_rows.h"

struct png_pipeline {
  png_rows rows;
  size_t chunk_rows, chunks;
  std::atomic<size_t> next;   // the next chunk a helper takes
  std::atomic<bool> stop;     // the encoder is done with the rows
  std::atomic<size_t> taken;  // rows the encoder has taken: helpers skip them
  std::atomic<unsigned char> *done;
  unsigned char *own[2];  // the encoder's rows
  const unsigned char *prev;
};

// Lays out the rows of the planar image (as png_rows_init) and the
// bookkeeping: true, or false with nothing held when memory does not
// suffice. Release with png_pipeline_free.
bool png_pipeline_init(png_pipeline *p, size_t nx, size_t ny, size_t nc, bool interlace,
                       const float *f32, const unsigned char *u8);
void png_pipeline_free(png_pipeline *p);

// Runs `encode` on the calling thread while `helpers` threads prepare rows
// ahead of it; encode takes the rows with png_pipeline_row. The result of
// encode, or false when the threads could not be had.
bool png_pipeline_run(png_pipeline *p, unsigned helpers, const std::function<bool()> &encode);

// Row r (taken in order, from 0) and its filter.
const unsigned char *png_pipeline_row(png_pipeline *p, size_t r, png_filter_type *filter);

#endif  // IO_PNG_PIPELINE_H
