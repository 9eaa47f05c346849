// JPEG through libjpeg(-turbo): grey and colour, read and written by
// scanlines, with EXIF and XMP (APP1), the ICC profile (APP2, over as many
// markers as it needs) and comments (COM).
#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "imagefile/codecs.h"

namespace imagefile {

namespace {

// The literal spells one NUL and the compiler adds the other, which makes the six bytes that
// exif_id_size counts.
const char exif_id[] = "Exif\0";  // with the terminating NUL: six bytes
const std::size_t exif_id_size = 6;
const char xmp_id[] = "http://ns.adobe.com/xap/1.0/";  // NUL included: 29 bytes
const std::size_t xmp_id_size = sizeof xmp_id;
// A marker's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for data. EXIF
// or XMP that does not fit together with its prefix is left out on writing, and a longer comment
// is cut to this size.
const std::size_t max_marker = 65533;  // bytes of data one marker holds

// libjpeg reports through these; the message travels to the throw after the
// longjmp.
struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and on_error casts it to the
  // whole struct to reach jump and message.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the codes and parameters of the error are still set in c->err.
void on_error(j_common_ptr c) {
  auto *e = reinterpret_cast<JpegErrors *>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings about damaged data (a file cut short above all, which libjpeg
// would finish with grey) are errors; the harmless ones are dropped.
void on_message(j_common_ptr c, int level) {
  // Levels of 0 and up are trace messages; warnings come with -1. Past this check, a warning
  // outside the three listed below ends the step exactly as a fatal error does.
  if (level >= 0) return;
  const int code = c->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC) return;
  on_error(c);
}

// jpeg_std_error fills in the whole table, so the two handlers have to be set after it. Clearing
// message keeps the text of an earlier failure out of the next one.
void set_errors(JpegErrors &e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = on_error;
  e.mgr.emit_message = on_message;
  e.message[0] = 0;
}

// The length is compared first, so a marker shorter than the prefix is not read past its end.
bool starts(const jpeg_marker_struct *m, const char *id, std::size_t n) {
  return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
}

// Decodes one scanline at a time through row_buf_. Calls into libjpeg that can fail go through
// step(), which turns its longjmp into a false result; failed() then throws from ordinary C++
// code.
class JpegReader : public ReaderBase {
 public:
  JpegReader(std::unique_ptr<Input> in, const Limits &limits) : ReaderBase(std::move(in), limits) {
    try {
      start(true);
    } catch (...) {
      // A constructor that throws does not get its destructor run, so the decoder has to be
      // released here.
      stop();
      throw;
    }
  }
  ~JpegReader() override { stop(); }

 protected:
  void decode_rows(std::uint32_t rows, float *colour, float *alpha) override {
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (!step(&JpegReader::read_row)) failed();
      // r and rows place the line within this batch: plane c starts at c * width * rows, so a
      // batch of another size has another layout.
      unpack_row(row_buf_.data(), header_, r, rows, colour, alpha);
    }
    // row_ still counts the rows before this batch. Finishing reads on to the end of the image, so
    // damage behind the last scanline is reported too.
    if (row_ + rows == header_.height && !step(&JpegReader::finish_decompress)) failed();
  }

  // The decompressor is built afresh, because it cannot be wound back. Passing false skips the
  // metadata, which would otherwise gain every comment a second time.
  void restart() override {
    stop();
    input_->seek(0);
    start(false);
  }

 private:
  [[noreturn]] void failed() {
    fail(name(), std::string("a truncated or corrupt JPEG file: ") + errors_.message);
  }

  // Runs one libjpeg step; false (errors_.message set) when it failed.
  bool step(void (JpegReader::*f)()) {
    // The jump target is valid just while this frame is alive, so it has to be set anew for each
    // step; a jump after step() has returned would land in a dead frame.
    if (setjmp(errors_.jump)) return false;
    (this->*f)();
    return true;
  }

  void start(bool first) {
    set_errors(errors_);
    // Set before create(), since libjpeg reports through err from its first call on and keeps this
    // pointer when it clears the rest of the struct.
    cinfo_.err = &errors_.mgr;
    if (!step(&JpegReader::create)) failed();
    created_ = true;
    if (!step(&JpegReader::read_header)) failed();
    // Checked before the component count, so that a four-component CMYK file gets the message that
    // tells the user what to do.
    if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK)
      fail(name(), "a CMYK JPEG, which cannot be read as grey or RGB; convert it to RGB first");
    if (cinfo_.num_components != 1 && cinfo_.num_components != 3)
      fail(name(), "a JPEG of " + std::to_string(cinfo_.num_components) +
                       " components, neither grey nor colour");
    Header &h = header_;
    h.format = Format::jpeg;
    h.width = cinfo_.image_width;
    h.height = cinfo_.image_height;
    h.channels = cinfo_.num_components == 1 ? 1 : 3;
    h.alpha = false;
    h.type = SampleType::u8;
    h.bits = 8;
    h.streamed = !input_->in_memory();
    // The limits are applied before start_decompress, where libjpeg allocates its working memory,
    // which for a progressive file covers the whole image.
    check_header();
    if (first) read_metadata();
    if (!step(&JpegReader::start_decompress)) failed();
    row_buf_.resize(std::size_t(h.width) * h.channels);
  }

  void stop() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
    // Makes a second stop() harmless: restart() calls it, and so does the destructor later.
    created_ = false;
  }

  void create() {
    jpeg_create_decompress(&cinfo_);
    // libjpeg reads straight from the bytes input_ holds, so input_ must outlive the decompressor.
    // The destructor body runs stop() before the base class goes, which keeps that order.
    if (input_->in_memory())
      jpeg_mem_src(&cinfo_, input_->bytes().data(),
                   static_cast<unsigned long>(input_->bytes().size()));
    else
      jpeg_stdio_src(&cinfo_, input_->file());
    // Markers are kept just for the kinds asked for before the header is read. The limit of 0xffff
    // lets even the longest marker through whole.
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xffff);
    jpeg_save_markers(&cinfo_, JPEG_COM, 0xffff);
  }

  void read_header() { jpeg_read_header(&cinfo_, TRUE); }

  void start_decompress() {
    cinfo_.out_color_space = cinfo_.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo_);
  }

  void read_metadata() {
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
      const char *data = reinterpret_cast<const char *>(m->data);
      // The first EXIF and the first XMP marker win, and later ones are ignored, while each COM
      // marker adds an entry of its own.
      if (m->marker == JPEG_APP0 + 1 && starts(m, exif_id, exif_id_size) && metadata_.exif.empty())
        metadata_.exif.assign(m->data + exif_id_size, m->data + m->data_length);
      else if (m->marker == JPEG_APP0 + 1 && starts(m, xmp_id, xmp_id_size) &&
               metadata_.xmp.empty())
        metadata_.xmp.assign(data + xmp_id_size, m->data_length - xmp_id_size);
      else if (m->marker == JPEG_COM)
        metadata_.text.emplace_back("Comment", std::string(data, m->data_length));
    }
    if (!step(&JpegReader::read_icc)) failed();
    // The JFIF header's density; 1:1 without a unit is every encoder's
    // default and says nothing.
    const unsigned unit = cinfo_.density_unit;
    // For example 300 x 300 with unit 1 becomes 300 per inch, and 2 x 1 with unit 0 is kept as a
    // pixel shape, but 1 x 1 with unit 0 leaves the density unset.
    if (cinfo_.saw_JFIF_marker && cinfo_.X_density > 0 && cinfo_.Y_density > 0 && unit <= 2 &&
        !(unit == 0 && cinfo_.X_density == cinfo_.Y_density))
      metadata_.density = {double(cinfo_.X_density), double(cinfo_.Y_density),
                           unit == 1   ? DensityUnit::inch
                           : unit == 2 ? DensityUnit::centimetre
                                       : DensityUnit::none};
  }

  void read_icc() {
    JOCTET *icc = nullptr;
    unsigned int size = 0;
    // libjpeg joins the profile's APP2 pieces into one malloc'd block that the caller must free. A
    // profile with inconsistent pieces raises JWRN_BOGUS_ICC, which on_message lets pass, so the
    // image is read without it.
    if (jpeg_read_icc_profile(&cinfo_, &icc, &size) && icc) {
      metadata_.icc.assign(icc, icc + size);
      std::free(icc);
    }
  }

  void read_row() {
    JSAMPROW row = row_buf_.data();
    if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) ERREXIT(&cinfo_, JERR_INPUT_EOF);
  }

  void finish_decompress() { jpeg_finish_decompress(&cinfo_); }

  JpegErrors errors_;
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
  std::vector<unsigned char> row_buf_;
};

// The constructor already writes everything up to the image data; encode_rows then adds scanlines
// and close() the end of the file. As in the reader, step() stands between libjpeg's longjmp and
// the throw.
class JpegWriter : public WriterBase {
 public:
  JpegWriter(std::unique_ptr<Output> out, const Header &in, const Header &file,
             const Metadata &metadata, const WriteOptions &options)
      : WriterBase(std::move(out), in, file), metadata_(metadata), quality_(options.quality) {
    set_errors(errors_);
    cinfo_.err = &errors_.mgr;
    row_buf_.resize(std::size_t(file_.width) * file_.channels);
    if (!step(&JpegWriter::start)) {
      // start() sets created_ itself, right after the struct exists, so a failure further on in it
      // is cleaned up here. The message lives in errors_ and outlasts the struct.
      if (created_) jpeg_destroy_compress(&cinfo_);
      failed();
    }
  }
  ~JpegWriter() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }

 protected:
  void encode_rows(std::uint32_t rows, const float *colour, const float *alpha) override {
    for (std::uint32_t r = 0; r < rows; ++r) {
      packer_.pack(colour, alpha, r, rows, row_buf_.data());
      if (!step(&JpegWriter::write_row)) failed();
    }
  }
  void close() override {
    if (!step(&JpegWriter::finish_compress)) failed();
    // Flushing brings out a failure that stdio's buffer still hides, such as a full disk, while it
    // can still be reported.
    if (std::fflush(output_->file()) != 0) fail(name(), "cannot write the file");
  }

 private:
  [[noreturn]] void failed() { fail(name(), std::string("cannot be written: ") + errors_.message); }

  bool step(void (JpegWriter::*f)()) {
    if (setjmp(errors_.jump)) return false;
    (this->*f)();
    return true;
  }

  void start() {
    jpeg_create_compress(&cinfo_);
    created_ = true;
    jpeg_stdio_dest(&cinfo_, output_->file());
    cinfo_.image_width = file_.width;
    cinfo_.image_height = file_.height;
    cinfo_.input_components = static_cast<int>(file_.channels);
    // Has to be set before jpeg_set_defaults, which picks the file's colour space and the sampling
    // from it. The density, in turn, is set after the defaults, which would reset it.
    cinfo_.in_color_space = file_.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality_, TRUE);
    set_density(metadata_.density);
    // At high qualities the colour is kept at full resolution too.
    if (file_.channels == 3 && quality_ >= 90) {
      // The defaults give the first component (luma) factors of 2 x 2 and the two colour
      // components 1 x 1, which halves colour each way. With 1 x 1 for all three, nothing is
      // reduced.
      cinfo_.comp_info[0].h_samp_factor = cinfo_.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo_, TRUE);
    const Metadata &m = metadata_;
    // Markers must come after jpeg_start_compress and before the first scanline. With the six-byte
    // prefix, up to 65527 bytes of EXIF fit.
    if (!m.exif.empty() && m.exif.size() + exif_id_size <= max_marker) {
      std::vector<unsigned char> app1(exif_id, exif_id + exif_id_size);
      app1.insert(app1.end(), m.exif.begin(), m.exif.end());
      jpeg_write_marker(&cinfo_, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    if (!m.xmp.empty() && m.xmp.size() + xmp_id_size <= max_marker) {
      std::vector<unsigned char> app1(xmp_id, xmp_id + xmp_id_size);
      app1.insert(app1.end(), m.xmp.begin(), m.xmp.end());
      jpeg_write_marker(&cinfo_, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    if (!m.icc.empty())
      jpeg_write_icc_profile(&cinfo_, m.icc.data(), static_cast<unsigned>(m.icc.size()));
    // Other text keys go into comments with their key, so that they stay readable.
    for (const auto &kv : m.text) {
      std::string com = kv.first == "Comment" ? kv.second : kv.first + ": " + kv.second;
      if (com.size() > max_marker) com.resize(max_marker);
      jpeg_write_marker(&cinfo_, JPEG_COM, reinterpret_cast<const JOCTET *>(com.data()),
                        static_cast<unsigned>(com.size()));
    }
  }

  // JFIF holds whole pixels per inch or centimetre up to 65535: per
  // centimetre where per inch is too fine for it, else left out.
  void set_density(const Metadata::Density &d) {
    if (!(d.x > 0 && d.y > 0)) return;
    double x = d.x, y = d.y;
    DensityUnit unit = d.unit;
    // 70000 per inch becomes 70000 / 2.54 = 27559.06 per centimetre and is stored as 27559.
    if (unit == DensityUnit::inch && std::max(x, y) > 65535.0) {
      x /= 2.54;
      y /= 2.54;
      unit = DensityUnit::centimetre;
    }
    x = std::round(x);
    y = std::round(y);
    // Tested after rounding, so the casts to 16 bits below cannot overflow and a zero density is
    // not written. On return the default, 1:1 without a unit, stands.
    if (x < 1 || y < 1 || std::max(x, y) > 65535.0) return;
    cinfo_.density_unit = unit == DensityUnit::inch ? 1 : unit == DensityUnit::centimetre ? 2 : 0;
    cinfo_.X_density = static_cast<UINT16>(x);
    cinfo_.Y_density = static_cast<UINT16>(y);
  }

  void write_row() {
    JSAMPROW row = row_buf_.data();
    jpeg_write_scanlines(&cinfo_, &row, 1);
  }

  void finish_compress() { jpeg_finish_compress(&cinfo_); }

  Metadata metadata_;
  int quality_;
  JpegErrors errors_;
  jpeg_compress_struct cinfo_{};
  bool created_ = false;
  std::vector<unsigned char> row_buf_;
};

}  // namespace

std::unique_ptr<Reader> open_jpeg(std::unique_ptr<Input> in, const Limits &limits) {
  return std::make_unique<JpegReader>(std::move(in), limits);
}

std::unique_ptr<Writer> create_jpeg(std::unique_ptr<Output> out, const Header &in,
                                    const Metadata &metadata, const WriteOptions &options) {
  // Tested before the writer exists, since its constructor already writes the header to the
  // output.
  if (in.width > JPEG_MAX_DIMENSION || in.height > JPEG_MAX_DIMENSION)
    fail(out->name(), "too large for JPEG (at most 65500 pixels a side)");
  // `in` goes along unchanged beside the reduced header: the samples arrive on its scale and are
  // converted to that of `file`.
  Header file = in;
  file.format = Format::jpeg;
  file.type = SampleType::u8;
  file.bits = 8;
  file.alpha = false;
  file.streamed = true;
  return std::make_unique<JpegWriter>(std::move(out), in, file, metadata, options);
}

}  // namespace imagefile
