// What each format's reader and writer share, and their factories (one file
// per format: png_file.cpp, jpeg_file.cpp, tiff_file.cpp, webp_file.cpp).
#ifndef IMAGEFILE_CODECS_H
#define IMAGEFILE_CODECS_H

#include <cstdint>
#include <memory>
#include <string>

#include "imagefile/file_io.h"
#include "imagefile/image_file.h"
#include "imagefile/samples.h"

namespace imagefile {

using DensityUnit = Metadata::DensityUnit;

// The state every reader keeps; codecs implement decode_rows and restart.
class ReaderBase : public Reader {
 public:
  const Header &header() const override { return header_; }
  const Metadata &metadata() const override { return metadata_; }
  std::uint32_t row() const override { return row_; }
  void read_rows(std::uint32_t rows, float *colour, float *alpha) override;
  void rewind() override;

 protected:
  ReaderBase(std::unique_ptr<Input> input, const Limits &limits)
      : input_(std::move(input)), limits_(limits) {}
  // After the header is known: the size limits and the sample layout.
  void check_header();
  // Rows row_ .. row_ + rows - 1, into the band's planes.
  virtual void decode_rows(std::uint32_t rows, float *colour, float *alpha) = 0;
  // Back to the first row.
  virtual void restart() = 0;
  const std::string &name() const { return input_->name(); }

  std::unique_ptr<Input> input_;
  Limits limits_;
  Header header_;
  Metadata metadata_;
  std::uint32_t row_ = 0;
  bool broken_ = false;  // a failed decode: no further rows
};

// The state every writer keeps; codecs implement encode_rows and close.
class WriterBase : public Writer {
 public:
  const Header &header() const override { return file_; }
  void write_rows(std::uint32_t rows, const float *colour, const float *alpha) override;
  void finish() override;

 protected:
  WriterBase(std::unique_ptr<Output> output, const Header &in, const Header &file)
      : output_(std::move(output)), in_(in), file_(file), packer_(in, file, output_->name()) {}
  virtual void encode_rows(std::uint32_t rows, const float *colour, const float *alpha) = 0;
  // After the last row: the codec's trailer, before the commit.
  virtual void close() = 0;
  const std::string &name() const { return output_->name(); }

  std::unique_ptr<Output> output_;
  Header in_, file_;
  RowPacker packer_;
  std::uint32_t row_ = 0;
  bool broken_ = false;
};

std::unique_ptr<Reader> open_png(std::unique_ptr<Input> in, const Limits &limits);
std::unique_ptr<Reader> open_jpeg(std::unique_ptr<Input> in, const Limits &limits);
std::unique_ptr<Reader> open_tiff(std::unique_ptr<Input> in, const Limits &limits);
std::unique_ptr<Reader> open_webp(std::unique_ptr<Input> in, const Limits &limits);

std::unique_ptr<Writer> create_png(std::unique_ptr<Output> out, const Header &in,
                                   const Metadata &metadata, const WriteOptions &options);
std::unique_ptr<Writer> create_jpeg(std::unique_ptr<Output> out, const Header &in,
                                    const Metadata &metadata, const WriteOptions &options);
std::unique_ptr<Writer> create_tiff(std::unique_ptr<Output> out, const Header &in,
                                    const Metadata &metadata, const WriteOptions &options);
std::unique_ptr<Writer> create_webp(std::unique_ptr<Output> out, const Header &in,
                                    const Metadata &metadata, const WriteOptions &options);

}  // namespace imagefile

#endif  // IMAGEFILE_CODECS_H
