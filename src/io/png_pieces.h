// PNG image data deflated in independent pieces on several threads.
//
// zlib compresses one stream on one thread. Here the filtered rows (rows in
// order, one filter for every row) are cut into pieces of a fixed number of
// rows, each piece is deflated on its own, ended with a sync flush (the last
// one finished), and the pieces are joined in order into one zlib stream
// whose Adler-32 is combined from theirs. A piece refers to nothing before
// it, so the join is a valid stream; the pieces depend on the image size
// alone, so the bytes are the same for every thread count.
#ifndef IO_PNG_PIECES_H
#define IO_PNG_PIECES_H

#include <cstddef>
#include <functional>

#include "io/png_rows.h"

// Raw bytes (filter bytes included) that a piece holds at least, unless the
// image is smaller: enough that the cuts cost next to nothing in size, small
// enough that a 12-megapixel photograph gives each of 15 threads several.
constexpr size_t kPngPieceBytes = size_t(1) << 19;

struct png_pieces_options {
  png_filter_type filter;  // of every row
  int level;               // zlib's 0..9
  unsigned threads;        // 1 starts none
  size_t piece_bytes;      // kPngPieceBytes; tests cut smaller pieces
};

// The whole PNG file of the nx x ny planar image of nc channels (1 to 4,
// sizes not zero; f32 or u8 not null, floats by png_sample_from_f32), 8 bits
// per sample, passed to `emit` in order. False when memory runs out, zlib
// fails or emit returns false (nothing is emitted after that).
bool png_pieces_encode(const float *f32, const unsigned char *u8, size_t nx, size_t ny, size_t nc,
                       const png_pieces_options &opt,
                       const std::function<bool(const unsigned char *, size_t)> &emit);

#endif  // IO_PNG_PIECES_H
