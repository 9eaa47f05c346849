// The image-file unit's readers and writers as the band engine's row source
// and sink: colour planes then the alpha plane, as one band.
#ifndef DCTSUITE_FILE_ROWS_H
#define DCTSUITE_FILE_ROWS_H

#include <cstdint>

#include "dctsuite/streamed_denoise.h"
#include "imagefile/image_file.h"

namespace dctsuite {

class ReaderRows : public RowSource {
 public:
  explicit ReaderRows(imagefile::Reader &reader) : reader_(reader) {}
  void read(std::uint32_t rows, float *planes) override;
  void rewind() override { reader_.rewind(); }

 private:
  imagefile::Reader &reader_;
};

class WriterRows : public RowSink {
 public:
  explicit WriterRows(imagefile::Writer &writer) : writer_(writer) {}
  void write(std::uint32_t rows, const float *planes) override;

 private:
  imagefile::Writer &writer_;
};

// The shape of a file's image as the band engine takes it.
StreamShape stream_shape(const imagefile::Header &h);

// The header an output of a changed image gets: a 1, 2 or 4-bit grey file
// comes out as full 8-bit samples, since its new values lie between the old
// levels (an sBIT of fewer bits would then be false).
imagefile::Header output_header(const imagefile::Header &h);

// The top of the file's sample scale (255, 65535, 1 for float).
double file_top(const imagefile::Header &h);

}  // namespace dctsuite

#endif  // DCTSUITE_FILE_ROWS_H
