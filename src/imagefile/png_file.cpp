// PNG through libpng: every bit depth and colour type, palette and tRNS
// expanded, sBIT, iCCP, eXIf, XMP and text chunks.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imagefile/codecs.h"

namespace imagefile {

namespace {

// Marks XMP in both directions: add_text recognises the packet by this key, and write_header
// stores it under the same one.
const char xmp_key[] = "XML:com.adobe.xmp";

// libpng reports through these; the message travels to the throw after the
// longjmp, and warnings (ancillary chunks libpng skips) are dropped.
struct PngErrors {
  char message[256] = "";
};

// libpng requires that this does not return. The jump goes to the buffer inside `png` itself, so
// step() must have armed that same struct. A message over 255 characters is cut.
void on_error(png_structp png, png_const_charp message) {
  auto *e = static_cast<PngErrors *>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_input(png_structp png, png_bytep to, png_size_t n) {
  auto *in = static_cast<Input *>(png_get_io_ptr(png));
  // A short read becomes a libpng error, which unwinds to the running step() instead of leaving
  // part of the buffer unfilled.
  if (in->read(to, n) != n) png_error(png, "the file ends early (truncated)");
}

// PNG keys, and the text of tEXt and zTXt, are Latin-1; the unit's text is
// UTF-8 (as iTXt's is).
std::string latin1_to_utf8(const std::string &s) {
  std::string u;
  for (unsigned char c : s) {
    if (c < 0x80) {
      u += static_cast<char>(c);
    } else {
      // Two bytes are enough for 0x80..0xff: 0xe9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
      u += static_cast<char>(0xc0 | c >> 6);
      u += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return u;
}

// Characters beyond Latin-1 become '?': a key must stay a key.
std::string utf8_to_latin1(const std::string &s) {
  std::string l;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence. Lead bytes up to 0xc3 cover U+0080..U+00FF,
    // so 0xc3 0xa9 turns back into 0xe9, while a three-byte character such as the euro sign
    // becomes a single '?'.
    const std::size_t n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : 4;
    if (n == 2 && i + 1 < s.size() && c <= 0xc3)
      l += static_cast<char>((c & 0x1f) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
    else
      l += n == 1 ? static_cast<char>(c) : '?';
    i += n;
  }
  return l;
}

// Serves the chunks before the image data as well as those after it, adding to what `m` already
// holds. A later XMP packet replaces an earlier one, whereas the first EXIF block stays.
void add_text(Metadata &m, png_structp png, png_infop info) {
  png_textp text = nullptr;
  int n = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string key = latin1_to_utf8(text[i].key);
    // libpng numbers tEXt -1, zTXt 0 and the two iTXt forms 1 and 2. iTXt text is already UTF-8
    // and has its length in a field of its own.
    const bool utf8 = text[i].compression >= PNG_ITXT_COMPRESSION_NONE;
    std::string value(text[i].text ? text[i].text : "",
                      utf8 ? text[i].itxt_length : text[i].text_length);
    if (!utf8) value = latin1_to_utf8(value);
    if (key == xmp_key)
      m.xmp = value;
    else
      m.text.emplace_back(key, value);
  }
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  if (m.exif.empty() && png_get_eXIf_1(png, info, &exif_size, &exif) && exif)
    m.exif.assign(exif, exif + exif_size);
}

// Plain files are decoded row by row through row_buf_; interlaced ones are decoded whole into
// whole_ at the first read and handed out from there. Opening builds the decoder twice, because
// reading the trailing metadata moves the shared input.
class PngReader : public ReaderBase {
 public:
  PngReader(std::unique_ptr<Input> in, const Limits &limits) : ReaderBase(std::move(in), limits) {
    try {
      start();
      read_metadata();
      check_header();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~PngReader() override { stop(); }

 protected:
  void decode_rows(std::uint32_t rows, float *colour, float *alpha) override {
    // Every pass of an interlaced image adds pixels across its full height, so no row is final
    // until the last pass is done.
    if (interlaced_ && whole_.empty()) read_whole();
    for (std::uint32_t r = 0; r < rows; ++r) {
      const unsigned char *src;
      if (interlaced_) {
        src = whole_.data() + std::size_t(row_ + r) * row_bytes_;
      } else {
        if (!step(&PngReader::read_one_row)) failed();
        src = row_buf_.data();
      }
      unpack_row(src, header_, r, rows, colour, alpha);
    }
    if (row_ + rows == header_.height) {
      // Reads on through IEND, so a file cut off after its last row still fails.
      if (!step(&PngReader::read_end)) failed();
      // end_read_ stays set across rewind(), so a second pass does not add the same text again.
      if (!end_read_) add_text(metadata_, png_, end_);
      end_read_ = true;
      whole_.clear();
      whole_.shrink_to_fit();
    }
  }

  void restart() override {
    stop();
    input_->seek(0);
    start();
  }

 private:
  [[noreturn]] void failed() {
    fail(name(), std::string("a truncated or corrupt PNG file: ") + errors_.message);
  }

  // Runs one libpng step; false (with errors_.message set) when libpng
  // failed. No object with a destructor lives in the frames a longjmp
  // crosses.
  bool step(void (PngReader::*f)()) {
    // The trailing metadata's own decoder, while it runs, or the image's.
    png_structp png = trailing_png_ && f == &PngReader::read_trailing_info ? trailing_png_ : png_;
    // The buffer has to belong to the struct the step works on, since on_error jumps to the one
    // inside the struct that failed.
    if (setjmp(png_jmpbuf(png))) return false;
    (this->*f)();
    return true;
  }

  void start() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, on_error, on_warning);
    if (!png_) fail(name(), "out of memory");
    info_ = png_create_info_struct(png_);
    end_ = png_create_info_struct(png_);
    if (!info_ || !end_) fail(name(), "out of memory");
    png_set_read_fn(png_, input_.get(), read_input);
    if (!step(&PngReader::read_header)) failed();
    // Sized after read_header, which sets row_bytes_ for the expanded rows, not for those stored
    // in the file.
    row_buf_.resize(row_bytes_);
  }

  void stop() {
    if (png_) png_destroy_read_struct(&png_, &info_, &end_);
    // Cleared so that a further stop(), from restart or the destructor, finds nothing to release.
    png_ = nullptr;
    info_ = end_ = nullptr;
  }

  void read_header() {
    // The limits are checked, with their own message, on the header.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
    png_read_info(png_, info_);
    // Depth and type are taken before png_read_update_info rewrites info_ to describe the expanded
    // rows; afterwards a palette image would look like RGB. The expansions must be requested
    // between these two calls.
    const int depth = png_get_bit_depth(png_, info_);
    const int type = png_get_color_type(png_, info_);
    interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    // PNG stores 16-bit samples high byte first; after the swap, unpack_row gets them low byte
    // first.
    if (depth == 16) png_set_swap(png_);
    if (interlaced_) png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);

    Header &h = header_;
    h.format = Format::png;
    h.width = png_get_image_width(png_, info_);
    h.height = png_get_image_height(png_, info_);
    // Counted after expansion: a palette image has 3 channels, or 4 with tRNS, and grey with tRNS
    // has 2.
    const int channels = png_get_channels(png_, info_);
    h.alpha = channels == 2 || channels == 4;
    h.channels = channels >= 3 ? 3 : 1;
    h.type = depth == 16 ? SampleType::u16 : SampleType::u8;
    // A palette's depth is that of its indices, while its colours have 8 bits each.
    unsigned bits = type == PNG_COLOR_TYPE_PALETTE ? 8 : unsigned(depth);
    png_color_8p sig = nullptr;
    if (png_get_sBIT(png_, info_, &sig) && sig) {
      unsigned s =
          (type & PNG_COLOR_MASK_COLOR) ? std::max({sig->red, sig->green, sig->blue}) : sig->gray;
      // sBIT can just lower the value: 12 in a 16-bit file gives 12, but 0 or a number at or above
      // the depth is ignored.
      if (s >= 1 && s < bits) bits = s;
    }
    h.bits = bits;
    h.streamed = !interlaced_ && !input_->in_memory();
    row_bytes_ = png_get_rowbytes(png_, info_);
  }

  void read_metadata() {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 size = 0;
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &size) && profile)
      metadata_.icc.assign(profile, profile + size);
    png_uint_32 px = 0, py = 0;
    int unit = 0;
    if (png_get_pHYs(png_, info_, &px, &py, &unit) && px > 0 && py > 0) {
      // Per metre is kept as per centimetre, the unit the other formats know.
      const bool metre = unit == PNG_RESOLUTION_METER;
      // 11811 pixels per metre, the usual form of 300 per inch, becomes 118.11 per centimetre.
      metadata_.density = {metre ? px / 100.0 : px, metre ? py / 100.0 : py,
                           metre ? DensityUnit::centimetre : DensityUnit::none};
    }
    add_text(metadata_, png_, info_);
    read_trailing_metadata();
  }

  // Text and EXIF chunks may follow the image data. So that a writer made
  // at open carries them, the chunk list is walked (lengths and types only,
  // the image data skipped) and those chunks are handed to libpng on their
  // own, behind the signature, IHDR and PLTE, as if they came first.
  void read_trailing_metadata() {
    static const char *const wanted[] = {"tEXt", "zTXt", "iTXt", "eXIf"};
    std::vector<unsigned char> stub, chunk;
    // The first chunk starts behind the 8-byte signature.
    std::size_t at = 8;
    bool idat = false, found = false;
    unsigned char head[8];
    input_->seek(at);
    while (input_->read(head, 8) == 8) {
      const std::uint32_t length = png_get_uint_32(head);
      const std::string type(reinterpret_cast<char *>(head) + 4, 4);
      // PNG lengths stop at 2^31 - 1. A larger one means damage, so the walk ends with what it has
      // and the main decoder meets the fault itself.
      if (length > PNG_UINT_31_MAX || type == "IEND") break;
      bool keep = type == "IHDR" || type == "PLTE";
      // Text and EXIF count just once an IDAT has been seen; those before it were already added
      // from info_ and would appear twice.
      for (const char *w : wanted) keep = keep || (idat && type == w);
      // The bound of 16 MiB limits what a single length field can make the walk allocate.
      if (keep && length < (std::uint32_t(1) << 24)) {
        chunk.assign(head, head + 8);
        // Header, data and the 4-byte CRC are copied as they stand, so libpng can check the CRC.
        chunk.resize(8 + std::size_t(length) + 4);
        if (input_->read(chunk.data() + 8, length + 4) != length + 4) break;
        stub.insert(stub.end(), chunk.begin(), chunk.end());
        found = found || (type != "IHDR" && type != "PLTE");
      }
      idat = idat || type == "IDAT";
      // A chunk takes 4 bytes of length, 4 of type, its data and 4 of CRC, hence 12 + length.
      // Seeking from `at` works the same whether the data was read or skipped.
      at += 12 + std::size_t(length);
      input_->seek(at);
    }
    input_->seek(0);
    // The main decoder reads from its own position: restart it there.
    stop();
    start();
    if (!found) return;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char idat_head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    // png_read_info returns at the first IDAT header, so an empty one closes the stub without any
    // image data. PLTE had to be copied because libpng rejects a palette image that reaches IDAT
    // without it.
    stub.insert(stub.begin(), signature, signature + 8);
    stub.insert(stub.end(), idat_head, idat_head + 8);
    trailing_ = std::make_unique<Input>(std::move(stub), name());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info) {
      png_set_read_fn(png, trailing_.get(), read_input);
      trailing_png_ = png;
      trailing_info_ = info;
      // A damaged trailing chunk is the main decoder's to report, at the end.
      if (step(&PngReader::read_trailing_info)) add_text(metadata_, png, info);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    trailing_png_ = nullptr;
    trailing_info_ = nullptr;
    trailing_.reset();
    // Tells decode_rows that the chunks it meets at the end have been added already.
    end_read_ = true;
  }
  void read_trailing_info() { png_read_info(trailing_png_, trailing_info_); }

  void read_one_row() { png_read_row(png_, row_buf_.data(), nullptr); }

  void read_whole() {
    // Once filled, whole_ is not empty, which is how decode_rows knows not to decode again. rows_
    // is a member so that no local vector is skipped by a longjmp out of read_image.
    whole_.resize(row_bytes_ * header_.height);
    rows_.resize(header_.height);
    for (std::uint32_t y = 0; y < header_.height; ++y) rows_[y] = whole_.data() + y * row_bytes_;
    if (!step(&PngReader::read_image)) failed();
    rows_.clear();
  }
  void read_image() { png_read_image(png_, rows_.data()); }
  void read_end() { png_read_end(png_, end_); }

  PngErrors errors_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr, end_ = nullptr;
  bool interlaced_ = false;
  bool end_read_ = false;            // the chunks after the image data are in metadata_
  std::unique_ptr<Input> trailing_;  // the chunks after the image data, behind a stub header
  png_structp trailing_png_ = nullptr;
  png_infop trailing_info_ = nullptr;
  std::size_t row_bytes_ = 0;
  std::vector<unsigned char> row_buf_, whole_;
  std::vector<png_bytep> rows_;
};

// The constructor writes all chunks that precede the image, encode_rows packs and writes row by
// row, and close() adds the end of the file. libpng calls that can fail run inside step().
class PngWriter : public WriterBase {
 public:
  PngWriter(std::unique_ptr<Output> out, const Header &in, const Header &file,
            const Metadata &metadata)
      : WriterBase(std::move(out), in, file), metadata_(metadata) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, on_error, on_warning);
    if (!png_) fail(name(), "out of memory");
    info_ = png_create_info_struct(png_);
    try {
      if (!info_) fail(name(), "out of memory");
      // A profile libpng finds unfit for the image is left out, not fatal.
      png_set_benign_errors(png_, 1);
      // An RGBA image of 16 bits and 100 pixels across needs 100 * 4 * 2 = 800 bytes.
      row_buf_.resize(std::size_t(file_.width) * samples_per_pixel(file_) *
                      sample_bytes(file_.type));
      if (!step(&PngWriter::write_header)) failed();
    } catch (...) {
      // The destructor does not run when the constructor throws, so the structs are released here.
      png_destroy_write_struct(&png_, &info_);
      throw;
    }
  }
  ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

 protected:
  void encode_rows(std::uint32_t rows, const float *colour, const float *alpha) override {
    for (std::uint32_t r = 0; r < rows; ++r) {
      packer_.pack(colour, alpha, r, rows, row_buf_.data());
      if (!step(&PngWriter::write_row)) failed();
    }
  }
  void close() override {
    if (!step(&PngWriter::write_end)) failed();
  }

 private:
  [[noreturn]] void failed() { fail(name(), std::string("cannot be written: ") + errors_.message); }

  bool step(void (PngWriter::*f)()) {
    if (setjmp(png_jmpbuf(png_))) return false;
    (this->*f)();
    return true;
  }

  void write_header() {
    png_init_io(png_, output_->file());
    const int depth = file_.type == SampleType::u16 ? 16 : 8;
    const int type = file_.channels == 3 ? (file_.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB)
                                         : (file_.alpha ? PNG_COLOR_TYPE_GA : PNG_COLOR_TYPE_GRAY);
    png_set_IHDR(png_, info_, file_.width, file_.height, depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Written just when it says something the depth does not. Alpha gets the full depth, because
    // Header::bits speaks of the colour channels alone.
    if (file_.bits < unsigned(depth)) {
      png_color_8 sig{};
      sig.red = sig.green = sig.blue = sig.gray = static_cast<png_byte>(file_.bits);
      sig.alpha = static_cast<png_byte>(depth);
      png_set_sBIT(png_, info_, &sig);
    }
    const Metadata &m = metadata_;
    if (!m.icc.empty())
      png_set_iCCP(png_, info_, "ICC profile", PNG_COMPRESSION_TYPE_BASE, m.icc.data(),
                   static_cast<png_uint_32>(m.icc.size()));
    if (!m.exif.empty())
      png_set_eXIf_1(png_, info_, static_cast<png_uint_32>(m.exif.size()),
                     const_cast<png_bytep>(m.exif.data()));
    if (m.density.x > 0 && m.density.y > 0) {
      const bool none = m.density.unit == DensityUnit::none;
      // 300 per inch becomes 300 / 0.0254 = 11811 per metre after rounding. Without a unit the
      // numbers are stored as they are, as a ratio.
      const double per_metre = none                                  ? 1.0
                               : m.density.unit == DensityUnit::inch ? 1 / 0.0254
                                                                     : 100.0;
      const double x = std::round(m.density.x * per_metre), y = std::round(m.density.y * per_metre);
      if (x >= 1 && y >= 1 && x <= 2147483647.0 && y <= 2147483647.0)
        png_set_pHYs(png_, info_, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y),
                     none ? PNG_RESOLUTION_UNKNOWN : PNG_RESOLUTION_METER);
    }
    text_.clear();
    // Picks the chunk kind: iTXt for XMP and for text beyond ASCII, zTXt for ASCII over 1024
    // bytes, tEXt otherwise. ASCII reads the same in Latin-1 and UTF-8, so it needs no conversion.
    // The entry points into `key` and `value`, which must live until png_set_text.
    auto add = [&](const char *key, const std::string &value, bool xmp) {
      png_text t{};
      bool ascii = true;
      for (unsigned char c : value) ascii = ascii && c < 0x80;
      t.compression = xmp || !ascii         ? PNG_ITXT_COMPRESSION_NONE
                      : value.size() > 1024 ? PNG_TEXT_COMPRESSION_zTXt
                                            : PNG_TEXT_COMPRESSION_NONE;
      t.key = const_cast<png_charp>(key);
      t.text = const_cast<png_charp>(value.c_str());
      if (t.compression >= PNG_ITXT_COMPRESSION_NONE)
        t.itxt_length = value.size();
      else
        t.text_length = value.size();
      text_.push_back(t);
    };
    if (!m.xmp.empty()) add(xmp_key, m.xmp, true);
    keys_.clear();
    // All keys are converted before any c_str() is taken, since a growing keys_ moves its strings
    // and would leave earlier pointers dangling.
    for (const auto &kv : m.text) keys_.push_back(utf8_to_latin1(kv.first));
    for (std::size_t i = 0; i < m.text.size(); ++i) add(keys_[i].c_str(), m.text[i].second, false);
    if (!text_.empty()) png_set_text(png_, info_, text_.data(), static_cast<int>(text_.size()));
    png_write_info(png_, info_);
    // Set after png_write_info, where libpng expects the transformations for row data, so that
    // rows reach the file high byte first.
    if (depth == 16) png_set_swap(png_);
  }
  void write_row() { png_write_row(png_, row_buf_.data()); }
  void write_end() {
    png_write_end(png_, nullptr);
    // png_error is usable here because write_end runs inside step(); the failure takes the same
    // path as libpng's own.
    if (std::fflush(output_->file()) != 0) png_error(png_, "cannot write the file");
  }

  Metadata metadata_;
  PngErrors errors_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::vector<unsigned char> row_buf_;
  std::vector<png_text> text_;
  std::vector<std::string> keys_;  // Latin-1, as PNG keys are
};

}  // namespace

std::unique_ptr<Reader> open_png(std::unique_ptr<Input> in, const Limits &limits) {
  return std::make_unique<PngReader>(std::move(in), limits);
}

// The options are unnamed because quality and lossless mean nothing to PNG.
std::unique_ptr<Writer> create_png(std::unique_ptr<Output> out, const Header &in,
                                   const Metadata &metadata, const WriteOptions &) {
  Header file = in;
  file.format = Format::png;
  file.streamed = true;
  // PNG has no float samples. `in` still says f32, so the packer knows the scale it converts from.
  if (in.type == SampleType::f32) {
    file.type = SampleType::u16;
    file.bits = 16;
  }
  const unsigned depth = file.type == SampleType::u16 ? 16 : 8;
  // A count of 0 or one above the depth falls back to the depth, so write_header puts out an sBIT
  // just for values from 1 to depth - 1.
  if (file.bits == 0 || file.bits > depth) file.bits = depth;
  return std::make_unique<PngWriter>(std::move(out), in, file, metadata);
}

}  // namespace imagefile
