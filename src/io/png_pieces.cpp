#include "io/png_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "parallel/parallel.h"

namespace {

struct Piece {
  std::vector<unsigned char> deflated;
  uLong adler = 1;  // of the raw bytes
  size_t raw = 0;
  bool ok = false;
};

// Rows [y0, y1) filtered, deflated as a stream of their own: ended with a
// sync flush so that the next piece starts on a byte, or finished when last.
void deflate_piece(const float *f32, const unsigned char *u8, size_t nx, size_t ny, size_t nc,
                   const png_pieces_options &opt, size_t y0, size_t y1, Piece &piece) {
  const size_t row_bytes = nx * nc, stride = row_bytes + 1;
  std::vector<unsigned char> raw((y1 - y0) * stride), rows[2];
  rows[0].resize(row_bytes);
  rows[1].resize(row_bytes);
  if (y0 > 0) png_rows_fill_plain(f32, u8, nx, ny, nc, y0 - 1, rows[(y0 - 1) & 1].data());
  for (size_t y = y0; y < y1; y++) {
    unsigned char *row = rows[y & 1].data();
    const unsigned char *prev = y > 0 ? rows[(y + 1) & 1].data() : nullptr;
    png_rows_fill_plain(f32, u8, nx, ny, nc, y, row);
    unsigned char *out = raw.data() + (y - y0) * stride;
    out[0] = static_cast<unsigned char>(opt.filter);
    png_rows_filter(opt.filter, row, prev, row_bytes, nc, out + 1);
  }
  piece.raw = raw.size();
  // Chunks of at most 1 GiB keep zlib's 32-bit counts exact.
  piece.adler = 1;
  for (size_t at = 0; at < raw.size();) {
    const uInt n = static_cast<uInt>(std::min<size_t>(raw.size() - at, size_t(1) << 30));
    piece.adler = adler32(piece.adler, raw.data() + at, n);
    at += n;
  }

  z_stream z{};
  if (deflateInit2(&z, opt.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  const bool last = y1 == ny;
  piece.deflated.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 64);
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  int status = Z_OK;
  for (;;) {
    z.next_out = piece.deflated.data() + z.total_out;
    z.avail_out = static_cast<uInt>(piece.deflated.size() - z.total_out);
    status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (status == Z_STREAM_ERROR) break;
    if (last ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
    piece.deflated.resize(piece.deflated.size() * 2);
  }
  piece.deflated.resize(z.total_out);
  deflateEnd(&z);
  piece.ok = status != Z_STREAM_ERROR;
}

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// One chunk: its length, type, the parts of its data one after another and
// the CRC of type and data.
bool emit_chunk(const char *type,
                std::initializer_list<std::pair<const unsigned char *, size_t>> parts,
                const std::function<bool(const unsigned char *, size_t)> &emit) {
  size_t length = 0;
  for (const auto &p : parts) length += p.second;
  unsigned char head[8];
  put32(head, static_cast<uint32_t>(length));
  for (int i = 0; i < 4; i++) head[4 + i] = static_cast<unsigned char>(type[i]);
  uLong crc = crc32(0, head + 4, 4);
  for (const auto &p : parts) crc = crc32(crc, p.first, static_cast<uInt>(p.second));
  unsigned char tail[4];
  put32(tail, static_cast<uint32_t>(crc));
  if (!emit(head, 8)) return false;
  for (const auto &p : parts)
    if (p.second > 0 && !emit(p.first, p.second)) return false;
  return emit(tail, 4);
}

}  // namespace

bool png_pieces_encode(const float *f32, const unsigned char *u8, size_t nx, size_t ny, size_t nc,
                       const png_pieces_options &opt,
                       const std::function<bool(const unsigned char *, size_t)> &emit) {
  if (nx == 0 || ny == 0 || nc == 0 || nc > 4 || (f32 == nullptr && u8 == nullptr)) return false;
  if (nx > 0x7fffffff || ny > 0x7fffffff || opt.level < 0 || opt.level > 9) return false;
  static const unsigned char kColourType[5] = {0, 0, 4, 2, 6};
  const size_t stride = nx * nc + 1;
  // A piece holds whole rows: a row past 1 GiB would overflow zlib's 32-bit
  // counts and a chunk's length.
  if (stride > (size_t(1) << 30)) return false;
  const size_t rows_per_piece = std::max<size_t>(1, opt.piece_bytes / stride);
  const size_t count = (ny + rows_per_piece - 1) / rows_per_piece;
  std::vector<Piece> pieces;
  try {
    pieces.resize(count);
    dctsuite::parallel_for_each(count, opt.threads, [&](size_t k) {
      try {
        deflate_piece(f32, u8, nx, ny, nc, opt, k * rows_per_piece,
                      std::min(ny, (k + 1) * rows_per_piece), pieces[k]);
      } catch (const std::exception &) {
        pieces[k].ok = false;  // no memory for this piece
      }
    });
  } catch (const std::exception &) {
    return false;
  }
  for (const Piece &p : pieces)
    if (!p.ok) return false;

  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!emit(kSignature, 8)) return false;
  unsigned char ihdr[13];
  put32(ihdr, static_cast<uint32_t>(nx));
  put32(ihdr + 4, static_cast<uint32_t>(ny));
  ihdr[8] = 8;
  ihdr[9] = kColourType[nc];
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  if (!emit_chunk("IHDR", {{ihdr, 13}}, emit)) return false;
  // The zlib header in front of the first piece (a 32 KiB window and the
  // level's class, as zlib writes it), the combined Adler-32 after the last.
  const unsigned level_class = opt.level < 2 ? 0 : opt.level < 6 ? 1 : opt.level == 6 ? 2 : 3;
  unsigned char zhead[2] = {0x78, static_cast<unsigned char>(level_class << 6)};
  zhead[1] = static_cast<unsigned char>(zhead[1] + 31 - (0x78 * 256 + zhead[1]) % 31);
  uLong adler = 1;
  for (size_t k = 0; k < count; k++) {
    const Piece &p = pieces[k];
    adler = k == 0 ? p.adler : adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw));
  }
  unsigned char ztail[4];
  put32(ztail, static_cast<uint32_t>(adler));
  for (size_t k = 0; k < count; k++) {
    const std::vector<unsigned char> &d = pieces[k].deflated;
    if (!emit_chunk(
            "IDAT",
            {{zhead, k == 0 ? 2u : 0u}, {d.data(), d.size()}, {ztail, k + 1 == count ? 4u : 0u}},
            emit))
      return false;
  }
  return emit_chunk("IEND", {}, emit);
}
