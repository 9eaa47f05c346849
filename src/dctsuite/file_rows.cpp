/*
 * Adapts the image-file reader and writer to the band engine, which passes each band as one block
 * of planes, colour first and then alpha. Small helpers translate the file header into the
 * engine's shape, scale and output header.
 */
#include "dctsuite/file_rows.h"

#include <cstddef>

namespace dctsuite {

void ReaderRows::read(std::uint32_t rows, float *planes) {
  const imagefile::Header &h = reader_.header();
  const std::size_t plane = std::size_t{h.width} * rows;
  // Planes are packed to the band's own rows: at width 100, 64 rows and three channels, alpha
  // starts at sample 19200. Without alpha a null pointer is passed.
  reader_.read_rows(rows, planes, h.alpha ? planes + h.channels * plane : nullptr);
}

void WriterRows::write(std::uint32_t rows, const float *planes) {
  const imagefile::Header &h = writer_.header();
  const std::size_t plane = std::size_t{h.width} * rows;
  writer_.write_rows(rows, planes, h.alpha ? planes + h.channels * plane : nullptr);
}

StreamShape stream_shape(const imagefile::Header &h) {
  StreamShape s;
  s.width = h.width;
  s.height = h.height;
  s.colour = h.channels;
  s.extra = h.alpha ? 1 : 0;
  return s;
}

double file_top(const imagefile::Header &h) { return imagefile::scale_max(h.type); }

imagefile::Header output_header(const imagefile::Header &h) {
  imagefile::Header out = h;
  if (out.type == imagefile::SampleType::u8 && out.bits < 8) out.bits = 8;
  return out;
}

}  // namespace dctsuite
