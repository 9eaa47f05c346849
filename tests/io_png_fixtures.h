// PNG fixtures written and checked through libpng (and zlib) directly, so
// that the PNG unit is compared against a decoder path of its own.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pngfix {

// Builds PNG files in memory and reads them back through libpng, so tests can compare another PNG
// unit with known samples. One path runs from a Kind through pattern, which makes samples, to
// encode, which packs them into rows and lets libpng write the file; decode goes the other way.
// The second path, craft, joins signature and chunks by hand and checks nothing, so headers that
// libpng would refuse to write can still be produced. Bytes move through strings handed to libpng
// as its I/O pointer, and a libpng error ends the process.
struct Kind {
  int color_type;  // PNG_COLOR_TYPE_*
  int bit_depth;
  bool interlaced;
};

// Samples stored per pixel, not colours shown: a palette pixel counts as one because the file
// holds just its index.
inline int file_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // grey, palette
  }
}

// Every valid colour type and bit depth combination, each plain and Adam7.
inline std::vector<Kind> all_kinds() {
  // The five rows hold 5 + 4 + 2 + 2 + 2 = 15 combinations, so the loops below yield 30 kinds, the
  // plain one before its Adam7 twin.
  const struct {
    int ct;
    std::vector<int> depths;
  } table[] = {
      {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
      {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},    {PNG_COLOR_TYPE_RGB, {8, 16}},
      {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
  };
  std::vector<Kind> kinds;
  for (const auto &t : table)
    for (int d : t.depths)
      for (bool il : {false, true}) kinds.push_back({t.ct, d, il});
  return kinds;
}

inline std::string describe(const Kind &k) {
  return "colour type " + std::to_string(k.color_type) + ", " + std::to_string(k.bit_depth) +
         "-bit" + (k.interlaced ? ", Adam7" : "");
}

// Deterministic interleaved samples below 2^bit_depth, covering both ends.
inline std::vector<uint16_t> pattern(const Kind &k, uint32_t w, uint32_t h, uint32_t seed) {
  const size_t n = size_t(w) * h * file_channels(k.color_type);
  const uint32_t max = (1u << k.bit_depth) - 1;
  std::vector<uint16_t> s(n);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed repeats the same samples on every
    // platform.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped before
    // masking.
    uint32_t v = state >> 8;
    // The test for 7 comes first: index 0 and index 77 get the maximum, while 11 and 22 get zero.
    s[i] = static_cast<uint16_t>(i % 7 == 0 ? max : i % 11 == 0 ? 0 : v & max);
  }
  return s;
}

// libpng requires that an error handler does not return. Aborting here is why encode and decode
// need no setjmp.
[[noreturn]] inline void fixture_error(png_structp, png_const_charp msg) {
  std::fprintf(stderr, "fixture libpng error: %s\n", msg);
  std::abort();
}

inline void append_bytes(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), len);
}

// A PNG of the given kind holding the interleaved samples; a palette image
// gets 2^bit_depth entries.
inline std::string encode(const Kind &k, uint32_t w, uint32_t h,
                          const std::vector<uint16_t> &samples) {
  std::string out;
  const int nc = file_channels(k.color_type);
  // Rounds up to whole bytes, as each PNG row starts on a byte boundary: 13 samples of 2 bits are
  // 26 bits, hence 4 bytes.
  const size_t rowbytes = (size_t(w) * nc * k.bit_depth + 7) / 8;
  std::vector<png_byte> image(rowbytes * h, 0);
  for (uint32_t y = 0; y < h; y++) {
    png_byte *row = &image[y * rowbytes];
    for (size_t i = 0; i < size_t(w) * nc; i++) {
      uint16_t v = samples[y * size_t(w) * nc + i];
      if (k.bit_depth == 16) {
        // PNG stores 16-bit samples high byte first, whatever the byte order of the machine.
        row[2 * i] = static_cast<png_byte>(v >> 8);
        row[2 * i + 1] = static_cast<png_byte>(v & 255);
      } else if (k.bit_depth == 8) {
        row[i] = static_cast<png_byte>(v);
      } else {
        size_t bit = i * k.bit_depth;
        // The leftmost sample takes the highest bits: at depth 2, sample 5 starts at bit 10, so it
        // goes into byte 1 shifted left by 4. The OR relies on the image starting zeroed and on
        // samples below 2^bit_depth; a larger one would spill into its neighbour.
        row[bit / 8] |= static_cast<png_byte>(v << (8 - k.bit_depth - bit % 8));
      }
    }
  }
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; y++) rows[y] = &image[y * rowbytes];
  // Built for every kind but used for palette images, so the cap at 8 merely keeps 16-bit kinds
  // from allocating 65536 entries.
  std::vector<png_color> palette(1u << (k.bit_depth > 8 ? 8 : k.bit_depth));
  for (size_t i = 0; i < palette.size(); i++)
    palette[i] = {static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7),
                  static_cast<png_byte>(i * 3)};

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fixture_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_IHDR(png, info, w, h, k.bit_depth, k.color_type,
               k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Has to follow png_set_IHDR, since libpng checks the entry count against the colour type and
  // depth, and precede png_write_info, which writes the palette out.
  if (k.color_type == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  // Takes the whole image at once, so libpng can walk the rows again for each Adam7 pass.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What libpng alone makes of an 8-bit file: its header and interleaved rows.
struct Decoded {
  uint32_t width = 0, height = 0;
  // The -1 defaults cannot pass for real values, since 0 means grey and not interlaced.
  int bit_depth = 0, color_type = -1, interlace = -1;
  std::vector<png_byte> samples;  // interleaved, bit depth 8 only
};

struct MemReader {
  const std::string *data;
  size_t pos;
};

inline void read_bytes(png_structp png, png_bytep out, png_size_t len) {
  MemReader *r = static_cast<MemReader *>(png_get_io_ptr(png));
  // Without this check, string::copy would quietly deliver fewer bytes and leave the rest of
  // libpng's buffer unset.
  if (r->pos + len > r->data->size()) fixture_error(png, "fixture cut short");
  r->data->copy(reinterpret_cast<char *>(out), len, r->pos);
  r->pos += len;
}

inline Decoded decode(const std::string &bytes) {
  Decoded d;
  MemReader reader{&bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fixture_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &reader, read_bytes);
  // The identity transform keeps samples as stored, with no palette expansion or depth change.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.bit_depth = png_get_bit_depth(png, info);
  d.color_type = png_get_color_type(png, info);
  d.interlace = png_get_interlace_type(png, info);
  if (d.bit_depth == 8) {
    // The rows belong to the info structure, so they are copied before it is destroyed below.
    png_bytepp rows = png_get_rows(png, info);
    size_t rowbytes = png_get_rowbytes(png, info);
    for (uint32_t y = 0; y < d.height; y++)
      d.samples.insert(d.samples.end(), rows[y], rows[y] + rowbytes);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// Chunk-level crafting, for headers no encoder would write.
inline std::string chunk(const char *type, const std::string &data) {
  std::string c;
  uint32_t len = static_cast<uint32_t>(data.size());
  // The length is big-endian and counts the data alone, without type or CRC: 300 bytes give 0, 0,
  // 1, 44.
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((len >> s) & 255));
  std::string body = std::string(type, 4) + data;
  // The CRC covers type and data but not the length, hence the joined body. An empty IEND chunk
  // comes to 12 bytes.
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
  c += body;
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((crc >> s) & 255));
  return c;
}

inline std::string be32(uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 255));
  return s;
}

inline const std::string &signature() {
  static const std::string sig("\x89PNG\r\n\x1a\n", 8);
  return sig;
}

inline std::string ihdr(uint32_t w, uint32_t h, int bit_depth, int color_type, int interlace) {
  std::string d = be32(w) + be32(h);
  d.push_back(static_cast<char>(bit_depth));
  d.push_back(static_cast<char>(color_type));
  // Compression and filter method, for which PNG defines just the value 0. The interlace byte
  // after them lands at file offset 28.
  d += std::string(2, '\0');
  d.push_back(static_cast<char>(interlace));
  return chunk("IHDR", d);
}

inline std::string zlib_compress(const std::string &raw) {
  // len goes in as the worst-case capacity and comes back as the size used, which the resize below
  // trims to.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(len);
  return out;
}

// A file of the given header whose image data is the compressed raw bytes
// (filter bytes included), optionally without the rest of the stream.
inline std::string craft(uint32_t w, uint32_t h, int bit_depth, int color_type,
                         const std::string &raw, bool complete = true) {
  // raw needs a filter byte before each packed row, so 4 RGB pixels at 16 bits take 25 bytes. Its
  // length is not compared with the header, which lets tests declare more rows than they supply.
  std::string f =
      signature() + ihdr(w, h, bit_depth, color_type, 0) + chunk("IDAT", zlib_compress(raw));
  if (complete) f += chunk("IEND", "");
  return f;
}

}  // namespace pngfix
