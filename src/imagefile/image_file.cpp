// Format detection and the choice of codec; whole images for small files.
#include "imagefile/image_file.h"

#include <cctype>
#include <cstring>

#include "imagefile/codecs.h"

namespace imagefile {

// Picks a codec by the leading bytes when reading and by the path's extension when writing, and
// wraps the codecs' row calls in bookkeeping common to the formats. row_ counts the rows finished,
// and broken_ is raised around codec calls so that an exception leaves the object refusing further
// rows. A writer needs exactly the header's height in rows before finish, which closes the codec
// and then commits the output. The whole-image functions run that sequence in one call over
// buffers in memory.
const char *format_name(Format f) {
  switch (f) {
    case Format::png:
      return "PNG";
    case Format::jpeg:
      return "JPEG";
    case Format::tiff:
      return "TIFF";
    case Format::webp:
      return "WebP";
  }
  return "?";
}

Format format_for_output(const std::string &path) {
  std::string ext;
  std::size_t dot = path.rfind('.'), slash = path.rfind('/');
  // A dot counts only after the last slash: "a.d/photo" has no extension and ends in the error
  // below, while "a.d/photo.TIF" gives "tif".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    for (char c : path.substr(dot + 1))
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return Format::png;
  if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
  if (ext == "tif" || ext == "tiff") return Format::tiff;
  if (ext == "webp") return Format::webp;
  fail(path == "-" ? std::string("standard output") : path,
       "unknown image format; name the output .png, .jpg, .tif or .webp");
}

float scale_max(SampleType type) {
  return type == SampleType::u8 ? 255.0f : type == SampleType::u16 ? 65535.0f : 1.0f;
}

void ReaderBase::check_header() {
  const Header &h = header_;
  if (h.width == 0 || h.height == 0) fail(name(), "the image is empty");
  // The product is taken in 64 bits: 70000 x 70000 is 4,900,000,000, which would wrap in 32 bits
  // and could slip under max_pixels.
  if (h.width > limits_.max_side || h.height > limits_.max_side ||
      std::uint64_t(h.width) * h.height > limits_.max_pixels)
    fail(name(), "the image is too large (" + std::to_string(h.width) + "x" +
                     std::to_string(h.height) + ")");
}

void ReaderBase::read_rows(std::uint32_t rows, float *colour, float *alpha) {
  if (broken_) fail(name(), "cannot read past an error");
  // Compared by subtraction because row_ + rows could wrap; row_ never passes the height, so the
  // difference cannot. At row 96 of 100, up to 4 rows are accepted.
  if (rows > header_.height - row_) fail(name(), "read past the last row");
  if (rows == 0) return;
  // Raised before the call and lowered only on a normal return, so a throw from decode_rows leaves
  // it set and row_ still at the last good band.
  broken_ = true;
  decode_rows(rows, colour, alpha);
  broken_ = false;
  row_ += rows;
}

void ReaderBase::rewind() {
  // A successful restart also clears an earlier decode failure, making the reader usable again
  // from row 0; if restart throws, it stays broken.
  broken_ = true;
  restart();
  row_ = 0;
  broken_ = false;
}

void WriterBase::write_rows(std::uint32_t rows, const float *colour, const float *alpha) {
  if (broken_) fail(name(), "cannot write past an error");
  if (rows > file_.height - row_) fail(name(), "written past the last row");
  if (rows == 0) return;
  // A band that fails midway cannot be resumed: later writes and finish both refuse, so the output
  // is never committed and is discarded with the writer.
  broken_ = true;
  encode_rows(rows, colour, alpha);
  broken_ = false;
  row_ += rows;
}

void WriterBase::finish() {
  if (broken_) fail(name(), "cannot finish after an error");
  if (row_ != file_.height)
    fail(name(),
         "only " + std::to_string(row_) + " of " + std::to_string(file_.height) + " rows written");
  // Stays set for good, so a second finish or a late band is refused. If close throws, the commit
  // is not reached and the output is discarded on destruction.
  broken_ = true;
  close();
  output_->commit();
}

namespace {

bool starts(const std::vector<unsigned char> &h, const char *magic, std::size_t n,
            std::size_t at = 0) {
  // The length is passed in because some signatures contain zero bytes, where a string function
  // would stop early. Checking the size first keeps memcmp inside a short or empty head.
  return h.size() >= at + n && std::memcmp(h.data() + at, magic, n) == 0;
}

}  // namespace

std::unique_ptr<Reader> Reader::open(const std::string &path, const Limits &limits) {
  auto in = std::make_unique<Input>(path);
  // Sixteen bytes cover the furthest test, "WEBP" at bytes 8 to 11. head puts the position back,
  // so the codec starts from the first byte.
  std::vector<unsigned char> h = in->head(16);
  if (starts(h, "\x89PNG\r\n\x1a\n", 8)) return open_png(std::move(in), limits);
  if (starts(h, "\xff\xd8\xff", 3)) return open_jpeg(std::move(in), limits);
  // Both byte orders, in the classic form and in BigTIFF, marked by '+' (43) in place of '*' (42).
  if (starts(h, "II*\0", 4) || starts(h, "MM\0*", 4) || starts(h, "II+\0", 4) ||
      starts(h, "MM\0+", 4))
    return open_tiff(std::move(in), limits);
  // RIFF also holds other kinds of data, such as WAV sound, so the form name after the 4-byte size
  // has to match too.
  if (starts(h, "RIFF", 4) && starts(h, "WEBP", 4, 8)) return open_webp(std::move(in), limits);
  fail(in->name(), h.empty() ? "the file is empty" : "not an image file (PNG, JPEG, TIFF or WebP)");
}

std::unique_ptr<Writer> Writer::create(const std::string &path, Format format, const Header &header,
                                       const Metadata &metadata, const WriteOptions &options,
                                       const std::string &input) {
  if (header.width == 0 || header.height == 0 || (header.channels != 1 && header.channels != 3))
    fail(path == "-" ? std::string("standard output") : path,
         "nothing to write (an empty image, or neither grey nor RGB)");
  if (options.quality < 1 || options.quality > 100)
    fail(path == "-" ? std::string("standard output") : path, "the quality must be 1 to 100");
  // Opened only after the header and quality checks, so a request they refuse leaves the output
  // path untouched.
  auto out = std::make_unique<Output>(path, input);
  switch (format) {
    case Format::png:
      return create_png(std::move(out), header, metadata, options);
    case Format::jpeg:
      return create_jpeg(std::move(out), header, metadata, options);
    case Format::tiff:
      return create_tiff(std::move(out), header, metadata, options);
    case Format::webp:
      return create_webp(std::move(out), header, metadata, options);
  }
  fail(out->name(), "unknown format");
}

Image read_image(const std::string &path, const Limits &limits) {
  auto r = Reader::open(path, limits);
  Image im;
  im.header = r->header();
  const std::size_t plane = std::size_t(im.header.width) * im.header.height;
  im.colour.resize(plane * im.header.channels);
  if (im.header.alpha) im.alpha.resize(plane);
  r->read_rows(im.header.height, im.colour.data(), im.header.alpha ? im.alpha.data() : nullptr);
  // Metadata that follows the image data is known once it is read.
  im.metadata = r->metadata();
  return im;
}

void write_image(const std::string &path, const Image &image, const WriteOptions &options) {
  const Header &h = image.header;
  const std::size_t plane = std::size_t(h.width) * h.height;
  // The writer gets bare pointers and cannot check their lengths, so the sizes must match exactly
  // here. A 4 x 2 RGB image with alpha needs 24 colour samples and 8 alpha samples; without alpha,
  // that vector must be empty.
  if (image.colour.size() != plane * h.channels || image.alpha.size() != (h.alpha ? plane : 0))
    throw Error((path == "-" ? std::string("standard output") : path) +
                ": the samples do not match the header");
  auto w = Writer::create(path, format_for_output(path), h, image.metadata, options);
  w->write_rows(h.height, image.colour.data(), h.alpha ? image.alpha.data() : nullptr);
  w->finish();
}

}  // namespace imagefile
