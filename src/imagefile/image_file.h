// Image files as cameras, scanners and microscopes write them: PNG (1 to 16
// bits, grey, grey+alpha, RGB, RGBA, palette, tRNS, sBIT), JPEG, TIFF (8 and
// 16-bit integer, 32-bit float; strips or tiles) and WebP, read and written
// through each format's own library, with their metadata (ICC profile, EXIF,
// XMP, text) carried from input to output.
//
// Samples travel as planar float bands on the file's own scale: 0..255 for
// 8-bit (and fewer-bit) files, 0..65535 for 16-bit ones, floats as stored.
// A band of n rows holds the colour planes one after another (plane c at
// c * width * n); alpha, when present, travels in a plane of its own and is
// never denoised.
//
// Readers and writers are values the caller owns; nothing here keeps state
// between calls, so any number may be open at once on any threads.
#ifndef IMAGEFILE_IMAGE_FILE_H
#define IMAGEFILE_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace imagefile {

enum class Format { png, jpeg, tiff, webp };
enum class SampleType { u8, u16, f32 };

// "png", "jpeg", "tiff", "webp".
const char *format_name(Format f);

// The format an output path asks for by its extension (.png; .jpg, .jpeg;
// .tif, .tiff; .webp; any case). Throws Error naming the path otherwise.
Format format_for_output(const std::string &path);

// Every failure: a file that cannot be opened, is not an image, is truncated
// or corrupt, is beyond the limits, or cannot be written. what() is one line
// that names the file.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Metadata {
  std::vector<unsigned char> icc;   // ICC profile, as embedded
  std::vector<unsigned char> exif;  // EXIF as a TIFF structure ("II*\0" / "MM\0*"),
                                    // without JPEG's "Exif\0\0" prefix
  std::string xmp;                  // XMP packet
  // Text entries in UTF-8 (PNG tEXt/zTXt/iTXt; TIFF ImageDescription,
  // Software, ...; JPEG COM as key "Comment"), in file order. A PNG's chunks
  // that follow the image data join them once the last row is read.
  std::vector<std::pair<std::string, std::string>> text;
  // Pixel density (PNG pHYs, JPEG JFIF, TIFF resolution): pixels per unit
  // across and down, per inch, per centimetre, or with no unit (then only
  // their ratio, the pixels' shape, is meant). x == 0: none given. A
  // format's own field holds what it can: whole pixels per metre in PNG,
  // whole pixels per inch or centimetre up to 65535 in JPEG.
  enum class DensityUnit { none, inch, centimetre };
  struct Density {
    double x = 0, y = 0;
    DensityUnit unit = DensityUnit::none;
  } density;
  bool empty() const {
    return icc.empty() && exif.empty() && xmp.empty() && text.empty() && density.x == 0;
  }
};

struct Header {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 1;  // colour channels: 1 (grey) or 3 (RGB)
  bool alpha = false;     // an alpha plane besides them
  SampleType type = SampleType::u8;
  // Significant bits of integer samples (PNG sBIT, the largest over the
  // colour channels; a low-bit grey PNG's depth; 8 or 16 otherwise); 32 for
  // float. Samples stay as stored: a 16-bit PNG with 12 significant bits
  // still travels on 0..65535, and a writer writes sBIT back.
  unsigned bits = 8;
  Format format = Format::png;
  // True when rows come in order from the file without decoding it whole
  // (not interlaced PNG, not WebP, not an image read from standard input).
  // For a progressive JPEG the decoder holds the whole image's
  // coefficients; for a TIFF, one strip or one row of tiles is decoded at a
  // time.
  bool streamed = false;
};

// The top of the sample scale: 255 for u8, 65535 for u16, 1 for float
// (the nominal range of float files; their samples are not clamped).
float scale_max(SampleType type);

// What a read accepts, checked on the header before any row is decoded.
struct Limits {
  std::uint32_t max_side = 1000000;                   // width and height each
  std::uint64_t max_pixels = std::uint64_t(1) << 32;  // width * height
};

class Reader {
 public:
  // Opens a file ("-": standard input, read whole first) and reads its
  // header and metadata. Throws Error.
  static std::unique_ptr<Reader> open(const std::string &path, const Limits &limits = Limits());
  virtual ~Reader() = default;

  virtual const Header &header() const = 0;
  virtual const Metadata &metadata() const = 0;
  // Rows read so far.
  virtual std::uint32_t row() const = 0;

  // Reads the next `rows` rows (row() + rows <= height) into `colour`
  // (channels planes of width * rows samples) and, when the image has alpha
  // and `alpha` is not null, into `alpha` (width * rows). Palette images
  // come expanded to their colours, low-bit grey scaled to 0..255, tRNS as
  // alpha, CMYK or other colour models refused at open. Throws Error when
  // the file ends early or is corrupt: never a partly grey image.
  virtual void read_rows(std::uint32_t rows, float *colour, float *alpha) = 0;

  // Starts again from the top (a second pass over a file). Files only; an
  // image read from standard input starts again from its copy in memory.
  virtual void rewind() = 0;
};

struct WriteOptions {
  int quality = 92;  // JPEG and WebP, 1..100
  // Lossless WebP instead of lossy.
  bool lossless = false;
};

class Writer {
 public:
  // Creates the output ("-": standard output) in `format`, with the
  // header's size, channels, alpha and sample type where the format holds
  // them (JPEG: 8-bit, no alpha, an opaque alpha dropped and any other an
  // Error from write_rows; WebP: 8-bit RGB, grey repeated; a float image to
  // PNG becomes 16-bit), and the metadata the format holds (PNG: all of it;
  // JPEG: text as comments; TIFF: its text tags; WebP: no text). The file
  // is written as safe_output writes
  // (a temporary renamed into place by finish(); the old file intact and
  // no partial file left on any failure or when destroyed unfinished).
  // `input` (may be empty) is refused as a target. Throws Error.
  static std::unique_ptr<Writer> create(const std::string &path, Format format,
                                        const Header &header, const Metadata &metadata,
                                        const WriteOptions &options = WriteOptions(),
                                        const std::string &input = std::string());
  virtual ~Writer() = default;

  // The header as the file will hold it (after the format's reductions).
  virtual const Header &header() const = 0;

  // Writes the next `rows` rows, laid out as Reader::read_rows gives them.
  // Samples are scaled from the input header's scale to the file's (16-bit
  // or float to 8 bits for JPEG and WebP, float to 16 bits for PNG);
  // integer samples are rounded half up and clamped to the file's scale.
  // Throws Error.
  virtual void write_rows(std::uint32_t rows, const float *colour, const float *alpha) = 0;

  // After the last row: puts the file in place. Throws Error.
  virtual void finish() = 0;
};

// A whole image in memory, for small files and for Python.
struct Image {
  Header header;
  Metadata metadata;
  std::vector<float> colour;  // channels planes of width * height
  std::vector<float> alpha;   // empty, or width * height
};
Image read_image(const std::string &path, const Limits &limits = Limits());
void write_image(const std::string &path, const Image &image,
                 const WriteOptions &options = WriteOptions());

}  // namespace imagefile

#endif  // IMAGEFILE_IMAGE_FILE_H
