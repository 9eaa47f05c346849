// TIFF through libtiff: 8 and 16-bit integer and 32-bit float samples,
// contiguous or planar, in strips or tiles, grey or RGB with alpha; the ICC
// profile, XMP and text tags, and EXIF (through exif_tiff.h).
#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "imagefile/codecs.h"
#include "imagefile/exif_tiff.h"

namespace imagefile {

namespace {

// The text tags kept, by the names they travel under.
const struct {
  ttag_t tag;
  // Serves both ways: the reader stores a tag's text under this key, and the writer looks up the
  // tag by it.
  const char *key;
} text_tags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_DOCUMENTNAME, "DocumentName"},
    {TIFFTAG_PAGENAME, "PageName"},
    {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"},
    {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"},
    {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
};

// libtiff's messages land here instead of on stderr: the first error is
// kept for the throw; warnings (unknown tags and the like) are dropped.
struct TiffErrors {
  // Set before the file is opened, since on_error strips this name from messages that may arrive
  // during the open.
  std::string file;
  // Empty means that no error has been reported; the reader and the writer test this after calls
  // whose results they do not check.
  std::string message;
};

// Returning 1 tells libtiff that the message is handled, so its global handler stays silent. Text
// beyond 511 characters is cut off by vsnprintf.
int on_error(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *e = static_cast<TiffErrors *>(user);
  if (e->message.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // libtiff names the file itself at times; the message names it once.
    std::string m = text;
    // The module prefix is tried first, then the file's, each at the start of what is left: with
    // module "Mod" and file "a.tif", "Mod: a.tif: bad tag" becomes "bad tag".
    for (const std::string &prefix : {std::string(module ? module : "") + ": ", e->file + ": "})
      if (m.compare(0, prefix.size(), prefix) == 0) m.erase(0, prefix.size());
    e->message = m;
  }
  return 1;
}

int on_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// The caller frees the options once the file is open. The handle goes on using `errors`, so that
// object must stay at its address until TIFFClose.
TIFFOpenOptions *open_options(TiffErrors *errors) {
  TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(o, on_error, errors);
  TIFFOpenOptionsSetWarningHandlerExtR(o, on_warning, errors);
  return o;
}

// libtiff's client procedures over an Input.
tmsize_t input_read(thandle_t h, void *to, tmsize_t n) {
  return static_cast<tmsize_t>(static_cast<Input *>(h)->read(to, static_cast<std::size_t>(n)));
}
// The reader's handle is read-only, so a write reports failure.
tmsize_t no_write(thandle_t, void *, tmsize_t) { return -1; }
// Absolute seeks work for both kinds of input. Relative ones need the FILE underneath, so an input
// in memory answers them with -1, libtiff's sign of failure.
toff_t input_seek(thandle_t h, toff_t off, int whence) {
  auto *in = static_cast<Input *>(h);
  if (whence == SEEK_SET) {
    in->seek(static_cast<std::size_t>(off));
    return off;
  }
  if (in->in_memory()) return static_cast<toff_t>(-1);
  if (fseeko(in->file(), static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(in->file()));
}
// TIFFClose calls this, but the Input or Output belongs to the reader or writer object, which
// outlives the handle; hence nothing is closed here.
int no_close(thandle_t) { return 0; }
toff_t input_size(thandle_t h) { return static_cast<toff_t>(static_cast<Input *>(h)->size()); }
// 0 means that no mapping is available, so libtiff goes through the read and seek procedures.
int no_map(thandle_t, void **, toff_t *) { return 0; }
void no_unmap(thandle_t, void *, toff_t) {}

// Decodes on demand: decode_rows asks load_block for the block that holds a row, then turns that
// interleaved row into planar floats. The header fields fixed in read_header decide which path
// both of them take.
class TiffReader : public ReaderBase {
 public:
  // The destructor does not run when a constructor throws, so the handle is closed here before the
  // error goes on. The last check catches errors that libtiff reported while the calls themselves
  // went unchecked.
  TiffReader(std::unique_ptr<Input> in, const Limits &limits) : ReaderBase(std::move(in), limits) {
    try {
      open();
      read_header();
      read_metadata();
      if (!errors_.message.empty()) libtiff_failed("a truncated or corrupt TIFF file");
    } catch (...) {
      if (tif_) TIFFClose(tif_);
      throw;
    }
  }
  ~TiffReader() override {
    if (tif_) TIFFClose(tif_);
  }

 protected:
  void decode_rows(std::uint32_t rows, float *colour, float *alpha) override {
    const std::size_t w = header_.width, plane = w * rows;
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = row_ + r;
      // A block at row 64 with 32 rows serves rows 64 to 95; row 96 loads the next one. With
      // block_rows_ at 0 the test is true for any row, which forces the first load.
      if (y < block_y_ || y >= block_y_ + block_rows_) load_block(y);
      const unsigned char *src = block_.data() + std::size_t(y - block_y_) * row_bytes_;
      // Indices are packed in bits and cannot be read by convert. These images have one sample a
      // pixel and so no alpha, and the rest of the loop can be skipped.
      if (index_bits_) {
        unpack_indices(src, colour + r * w, plane);
        continue;
      }
      for (unsigned c = 0; c < header_.channels; ++c)
        convert(src + c * sample_size_, colour + c * plane + r * w);
      if (!header_.alpha) continue;
      // Alpha is decoded even if the caller takes none, because unpremultiply needs it to restore
      // the colour.
      float *a = alpha ? alpha + r * w : alpha_row_.data();
      convert(src + header_.channels * sample_size_, a);
      // Must follow both conversions, since it divides the finished colour floats by the finished
      // alpha of the same row.
      if (associated_) unpremultiply(colour + r * w, plane, a);
    }
  }

  // Associated (premultiplied) alpha is undone, since the other formats and
  // the writer hold unassociated alpha; where alpha is 0 the colour is 0.
  void unpremultiply(float *colour, std::size_t plane, const float *a) const {
    // On a scale up to 255, a colour of 64 under alpha 128 becomes 64 * 255 / 128 = 127.5; the
    // fraction is kept, as the band is float.
    const float top = scale_max(header_.type);
    const bool clamp = header_.type != SampleType::f32;
    for (unsigned c = 0; c < header_.channels; ++c)
      for (std::uint32_t x = 0; x < header_.width; ++x) {
        float &v = colour[c * plane + x];
        v = a[x] > 0 ? v * top / a[x] : 0.0f;
        // A colour larger than its alpha would pass the top of the scale: 200 under alpha 100
        // gives 510, cut to 255. Float files keep such values.
        if (clamp && v > top) v = top;
      }
  }

  // Marks the block as empty, so the next decode_rows loads afresh from whatever row_ then says.
  void restart() override {
    block_rows_ = 0;
    block_y_ = 0;
  }

 private:
  // Adds the first message kept from libtiff, if there is one, to the caller's own description.
  [[noreturn]] void libtiff_failed(const char *what) {
    fail(name(),
         errors_.message.empty() ? std::string(what) : std::string(what) + ": " + errors_.message);
  }

  void open() {
    errors_.file = name();
    TIFFOpenOptions *o = open_options(&errors_);
    // The "m" in the mode turns memory mapping off, in line with no_map. The handle keeps the raw
    // Input pointer, so input_ must outlive it.
    tif_ = TIFFClientOpenExt(name().c_str(), "rm", input_.get(), input_read, no_write, input_seek,
                             no_close, input_size, no_map, no_unmap, o);
    TIFFOpenOptionsFree(o);
    if (!tif_) libtiff_failed("a truncated or corrupt TIFF file");
    // A stack of pages (a microscope's z-stack, a scanned document) is not
    // one image: refused rather than cut to its first page. Reduced-size
    // copies of the image (thumbnails, pyramids) are no pages.
    unsigned pages = 1;
    // The first directory is open already and counts as page 1 whatever its kind; each further one
    // counts unless it is marked as reduced. An image with two marked thumbnails thus stays at 1,
    // while a directory without the tag adds a page.
    while (TIFFReadDirectory(tif_)) {
      std::uint32_t kind = 0;
      if (!TIFFGetField(tif_, TIFFTAG_SUBFILETYPE, &kind) || !(kind & FILETYPE_REDUCEDIMAGE))
        ++pages;
    }
    errors_.message.clear();  // the end of the directory chain is no error
    // The loop has left the handle at the last directory. Every later field read and decode needs
    // the first one.
    if (!TIFFSetDirectory(tif_, 0)) libtiff_failed("a truncated or corrupt TIFF file");
    if (pages > 1)
      fail(name(), "a TIFF of " + std::to_string(pages) +
                       " pages; only single images are read (split it into files first)");
  }

  // T must be the exact type that libtiff stores for the tag, since it writes through &v as a
  // variadic argument and the compiler cannot check the width.
  template <class T>
  T field(ttag_t tag, T fallback) {
    T v = fallback;
    if (!TIFFGetFieldDefaulted(tif_, tag, &v)) return fallback;
    return v;
  }

  // Settles the sample layout first, then the channels and alpha, then the byte sizes that depend
  // on both. Keep that order: row_bytes_ needs index_bits_, spp_ and the sample size.
  void read_header() {
    Header &h = header_;
    h.format = Format::tiff;
    std::uint32_t w = 0, ht = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &ht);
    h.width = w;
    h.height = ht;
    const std::uint16_t spp = field<std::uint16_t>(TIFFTAG_SAMPLESPERPIXEL, 1);
    const std::uint16_t bps = field<std::uint16_t>(TIFFTAG_BITSPERSAMPLE, 1);
    const std::uint16_t format = field<std::uint16_t>(TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    std::uint16_t photometric = 0;
    // Without the tag, three or more samples are taken as RGB and fewer as grey.
    if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric))
      photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    planar_ =
        field<std::uint16_t>(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    const std::uint16_t compression = field<std::uint16_t>(TIFFTAG_COMPRESSION, COMPRESSION_NONE);

    // Palette indices, and grey of 1, 2 or 4 bits (bilevel scans), come one
    // sample a pixel, unpacked here: 8-bit colours, grey scaled to 0..255.
    const bool palette = photometric == PHOTOMETRIC_PALETTE;
    const bool low_grey =
        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
        (bps == 1 || bps == 2 || bps == 4);
    // Grey of 8 bits is left to the ordinary u8 path below, while an 8-bit palette still belongs
    // here because its samples are indices. A single sample a pixel is required, as unpack_indices
    // steps by index_bits_ alone.
    if ((palette || low_grey) && format == SAMPLEFORMAT_UINT) {
      if (spp != 1 || (palette && bps != 1 && bps != 2 && bps != 4 && bps != 8))
        fail(name(), "a palette or low-bit TIFF of " + std::to_string(spp) + " samples of " +
                         std::to_string(bps) + " bits, which is not read");
      // From here on a nonzero index_bits_ selects the packed path in decode_rows, in load_block
      // and in the row size.
      index_bits_ = bps;
      h.type = SampleType::u8;
    } else if (format == SAMPLEFORMAT_UINT && bps == 8)
      h.type = SampleType::u8;
    else if (format == SAMPLEFORMAT_UINT && bps == 16)
      h.type = SampleType::u16;
    else if (format == SAMPLEFORMAT_IEEEFP && bps == 32)
      h.type = SampleType::f32;
    else
      fail(name(), "a TIFF of " + std::to_string(bps) + "-bit " +
                       (format == SAMPLEFORMAT_IEEEFP ? "float"
                        : format == SAMPLEFORMAT_INT  ? "signed"
                                                      : "unsigned") +
                       " samples; 8 and 16-bit unsigned and 32-bit float ones are read");
    // A palette reports the depth of its colours, not of its indices; low-bit grey reports its own
    // 1, 2 or 4 bits.
    h.bits = palette ? 8 : bps;
    switch (photometric) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE:
        h.channels = 1;
        break;
      case PHOTOMETRIC_RGB:
        h.channels = 3;
        break;
      case PHOTOMETRIC_YCBCR:
        // libtiff's JPEG codec converts to RGB; other YCbCr layouts it cannot.
        if (compression != COMPRESSION_JPEG || planar_)
          fail(name(), "a YCbCr TIFF not compressed as JPEG, which cannot be read; save it as RGB");
        // Has to be set before anything is decoded, so that the samples come out as RGB triples
        // that fit channels = 3.
        TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        h.channels = 3;
        break;
      case PHOTOMETRIC_SEPARATED:
        fail(name(), "a CMYK TIFF, which cannot be read as grey or RGB; convert it to RGB first");
      case PHOTOMETRIC_PALETTE: {
        // The arrays belong to libtiff, so the high bytes are copied out. Both encodings of colour
        // 200 give it back: 51400 >> 8 and 51200 >> 8 are each 200. A map holds 1 << bps entries,
        // 16 for 4-bit indices.
        std::uint16_t *map[3] = {nullptr, nullptr, nullptr};
        if (!TIFFGetField(tif_, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]))
          fail(name(), "a palette TIFF without its colour map");
        // 16-bit entries, c * 257 or c << 8 for an 8-bit colour c.
        for (unsigned c = 0; c < 3; ++c)
          for (unsigned i = 0; i < (1u << bps); ++i)
            colour_map_[c].push_back(static_cast<unsigned char>(map[c][i] >> 8));
        h.channels = 3;
        break;
      }
      default:
        fail(name(), "a TIFF in colour model " + std::to_string(photometric) +
                         ", which cannot be read as grey or RGB");
    }
    invert_ = photometric == PHOTOMETRIC_MINISWHITE;
    // A palette is exempt: it has one sample a pixel but yields three channels.
    if (!palette && spp < h.channels)
      fail(name(), "fewer samples per pixel than its colour model needs");
    // The first extra sample is taken as alpha; any others are left out.
    h.alpha = !palette && spp > h.channels;
    if (h.alpha) {
      std::uint16_t count = 0;
      std::uint16_t *kinds = nullptr;
      // Only a first extra sample declared as associated is undone later; one of unspecified kind
      // is used as plain alpha. The kinds array is libtiff's and is not kept.
      associated_ = TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 &&
                    kinds[0] == EXTRASAMPLE_ASSOCALPHA;
      alpha_row_.resize(w);
    }
    spp_ = spp;
    h.streamed = !input_->in_memory();
    check_header();
    sample_size_ = sample_bytes(h.type);
    // Packed rows are rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2.
    // Otherwise every sample counts, extra ones included, and a planar file gets the same size
    // because its planes are interleaved in block_.
    row_bytes_ = index_bits_ ? (std::size_t(h.width) * index_bits_ + 7) / 8
                             : std::size_t(h.width) * spp_ * sample_size_;
    tiled_ = TIFFIsTiled(tif_);
    // Indices of 8 bits may be tiled, since each fills a byte and place can copy them like any
    // other sample.
    if (tiled_ && index_bits_ && index_bits_ < 8)
      fail(name(),
           "a tiled TIFF of " + std::to_string(index_bits_) + "-bit samples, which is not read");
    if (tiled_) {
      TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tile_w_);
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tile_h_);
      // load_block divides by the tile height and steps by the tile width, so a zero would divide
      // by zero or loop forever.
      if (tile_w_ == 0 || tile_h_ == 0) fail(name(), "tiles of no size");
    } else {
      // Files with one big strip may give a huge count, or none; both end up as the image height,
      // which keeps the divisor in load_block nonzero.
      strip_rows_ = field<std::uint32_t>(TIFFTAG_ROWSPERSTRIP, h.height);
      if (strip_rows_ == 0 || strip_rows_ > h.height) strip_rows_ = h.height;
    }
  }

  // libtiff owns the memory behind the pointers it returns, so each value is copied into
  // metadata_. A tag that is absent leaves its member untouched.
  void read_metadata() {
    std::uint32_t n = 0;
    void *data = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &n, &data) && data)
      metadata_.icc.assign(static_cast<unsigned char *>(data),
                           static_cast<unsigned char *>(data) + n);
    if (TIFFGetField(tif_, TIFFTAG_XMLPACKET, &n, &data) && data)
      metadata_.xmp.assign(static_cast<char *>(data), n);
    float xr = 0, yr = 0;
    // Both directions must be present, positive and finite, or no density is set. NaN already
    // fails the > 0 test; isfinite is there for infinity.
    if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xr) &&
        TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yr) && xr > 0 && yr > 0 && std::isfinite(xr) &&
        std::isfinite(yr)) {
      // A missing or unknown unit counts as inch.
      const std::uint16_t unit = field<std::uint16_t>(TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      metadata_.density = {xr, yr,
                           unit == RESUNIT_CENTIMETER ? DensityUnit::centimetre
                           : unit == RESUNIT_NONE     ? DensityUnit::none
                                                      : DensityUnit::inch};
    }
    for (const auto &t : text_tags) {
      char *text = nullptr;
      if (TIFFGetField(tif_, t.tag, &text) && text) metadata_.text.emplace_back(t.key, text);
    }
    // Orientation and the like live in IFD0 itself, so exiv2 looks whether
    // or not there is an EXIF directory.
    metadata_.exif = input_->in_memory() ? exif_from_tiff("", input_->bytes(), name())
                                         : exif_from_tiff(name(), {}, name());
  }

  // Decodes the strip, or the row of tiles, that holds row y, as contiguous
  // full-width rows.
  void load_block(std::uint32_t y) {
    // Contiguous strips are decoded a row at a time: libtiff reads a strip's
    // compressed bytes as the rows need them, so that a file written as one
    // big strip is not held whole.
    if (!tiled_ && !planar_) {
      // The block shrinks to this single row, so decode_rows comes back here for each new row.
      block_y_ = y;
      block_rows_ = 1;
      block_.resize(row_bytes_);
      // Rows are cheap in ascending order. Going back, as after restart, makes libtiff decode the
      // strip again from its start.
      if (TIFFReadScanline(tif_, block_.data(), y, 0) < 0)
        libtiff_failed("a row cannot be read (the file is truncated or corrupt)");
      return;
    }
    const std::uint32_t unit = tiled_ ? tile_h_ : strip_rows_;
    // Rounds down to the start of the strip or tile row: with unit 32, row 70 gives 64. If the
    // image has 80 rows, the block then holds the remaining 16, not 32.
    block_y_ = y / unit * unit;
    block_rows_ = std::min(unit, header_.height - block_y_);
    block_.resize(row_bytes_ * block_rows_);
    const unsigned planes = planar_ ? spp_ : 1;
    // Bytes from one pixel to the next inside a piece: one sample if the planes are separate,
    // otherwise all spp_ of them.
    const std::size_t per_pixel = (planar_ ? 1 : spp_) * sample_size_;
    if (!tiled_) {
      const tmsize_t size = TIFFStripSize(tif_);
      piece_.resize(static_cast<std::size_t>(size));
      for (unsigned p = 0; p < planes; ++p) {
        const std::uint32_t strip = TIFFComputeStrip(tif_, block_y_, static_cast<std::uint16_t>(p));
        const tmsize_t got = TIFFReadEncodedStrip(tif_, strip, piece_.data(), size);
        // The last strip may decode to less than the full size, so only the rows needed are
        // demanded. For 16 rows of 100 RGB pixels in u8 planes that is 300 / 3 * 16 = 1600 bytes a
        // plane.
        if (got < static_cast<tmsize_t>(row_bytes_ / planes * block_rows_))
          libtiff_failed("a strip cannot be read (the file is truncated or corrupt)");
        // Packed indices may not start on byte boundaries, so the rows are copied whole instead of
        // pixel by pixel. There is a single plane here, as spp_ is 1.
        if (index_bits_)
          std::memcpy(block_.data(), piece_.data(), row_bytes_ * block_rows_);
        else
          place(p, 0, header_.width, block_rows_, per_pixel);
      }
    } else {
      const tmsize_t size = TIFFTileSize(tif_);
      piece_.resize(static_cast<std::size_t>(size));
      // Each plane has its own run of tiles, numbered by TIFFComputeTile from the pixel position
      // and the plane.
      for (unsigned p = 0; p < planes; ++p)
        for (std::uint32_t x = 0; x < header_.width; x += tile_w_) {
          const std::uint32_t tile =
              TIFFComputeTile(tif_, x, block_y_, 0, static_cast<std::uint16_t>(p));
          if (TIFFReadEncodedTile(tif_, tile, piece_.data(), size) < 0)
            libtiff_failed("a tile cannot be read (the file is truncated or corrupt)");
          // Tiles are stored at full size even over the edges, so the full tile width is passed as
          // the row step; place trims the right side and block_rows_ the bottom.
          place(p, x, tile_w_, block_rows_, per_pixel);
        }
    }
  }

  // Copies the decoded piece (rows of `piece_w` pixels of one plane, or of
  // every sample) into block_ at column x.
  void place(unsigned plane, std::uint32_t x, std::uint32_t piece_w, std::uint32_t rows,
             std::size_t per_pixel) {
    // At the right edge just the pixels inside the image are taken: width 100 with tiles of 64
    // leaves 36 at x = 64.
    const std::uint32_t n = std::min(piece_w, header_.width - x);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const unsigned char *from = piece_.data() + std::size_t(r) * piece_w * per_pixel;
      unsigned char *to = block_.data() + r * row_bytes_;
      // Contiguous samples already have block_'s order, so a whole run is copied at once.
      if (!planar_) {
        std::memcpy(to + std::size_t(x) * per_pixel, from, n * per_pixel);
        continue;
      }
      // Spreads one plane into its slot of each pixel: pixel 5 of plane 1, with 3 samples of 2
      // bytes, lands at (5 * 3 + 1) * 2 = 32.
      for (std::uint32_t i = 0; i < n; ++i)
        std::memcpy(to + ((std::size_t(x) + i) * spp_ + plane) * sample_size_,
                    from + i * sample_size_, sample_size_);
    }
  }

  // A row of packed indices (or low-bit grey), most significant bits first.
  void unpack_indices(const unsigned char *src, float *to, std::size_t plane) {
    const unsigned bits = index_bits_, mask = (1u << bits) - 1;
    for (std::uint32_t x = 0; x < header_.width; ++x) {
      const std::size_t bit = std::size_t(x) * bits;
      // With 4 bits, pixel 3 starts at bit 12, which is byte 1 with a shift of 8 - 4 - 4 = 0, the
      // low half. The mask keeps v below 1 << bits, the number of entries in the colour map.
      const unsigned v = (src[bit / 8] >> (8 - bits - bit % 8)) & mask;
      // A filled map is what tells a palette from low-bit grey.
      if (!colour_map_[0].empty()) {
        for (unsigned c = 0; c < 3; ++c) to[c * plane + x] = colour_map_[c][v];
      } else {
        // 255 / mask is whole for 1, 2 and 4 bits.
        const unsigned grey = v * (255 / mask);
        // For 2 bits the step is 255 / 3 = 85, so 2 gives 170, or 85 where white is stored as 0.
        to[x] = static_cast<float>(invert_ ? 255 - grey : grey);
      }
    }
  }

  // Takes one sample from each pixel, spp_ apart, so src must point at the wanted sample of the
  // first pixel. Where white is stored as 0 the scale is turned round, 0 becoming the top value.
  void convert(const unsigned char *src, float *to) {
    samples_to_float(src, header_.type, header_.width, spp_, to);
    if (invert_)
      for (std::uint32_t x = 0; x < header_.width; ++x) to[x] = scale_max(header_.type) - to[x];
  }

  // libtiff's handler holds its address, so it must not move while tif_ is open.
  TiffErrors errors_;
  TIFF *tif_ = nullptr;
  unsigned spp_ = 1;
  bool planar_ = false, tiled_ = false, invert_ = false;
  bool associated_ = false;                   // premultiplied alpha, undone on reading
  std::vector<float> alpha_row_;              // alpha when the caller takes none
  unsigned index_bits_ = 0;                   // palette or low-bit grey: bits an index
  std::vector<unsigned char> colour_map_[3];  // palette colours, 8-bit
  std::uint32_t tile_w_ = 0, tile_h_ = 0, strip_rows_ = 0;
  std::size_t sample_size_ = 1, row_bytes_ = 0;
  // piece_ is one strip or tile as libtiff decodes it; block_ is the full-width interleaved rows
  // put together from such pieces, or read straight from a scanline.
  std::vector<unsigned char> block_, piece_;
  // First row in block_ and how many it holds; 0 rows means that nothing is loaded.
  std::uint32_t block_y_ = 0, block_rows_ = 0;
};

// The output under libtiff: the file itself when it may be seeked in,
// otherwise (standard output, a pipe) a buffer written out at the end.
struct TiffSink {
  // Not owned: it points at the writer's output_.
  Output *out;
  std::vector<unsigned char> bytes;
  // Used with the buffer only, and may lie past its end after a seek; the next write fills the
  // gap.
  std::size_t pos = 0;
};

tmsize_t sink_read(thandle_t h, void *to, tmsize_t n) {
  auto *s = static_cast<TiffSink *>(h);
  if (s->out->seekable())
    return static_cast<tmsize_t>(std::fread(to, 1, std::size_t(n), s->out->file()));
  // Gives what is left, down to nothing when pos is past the end: with 100 bytes, pos 90 and n =
  // 20 it returns 10.
  std::size_t k =
      std::min<std::size_t>(std::size_t(n), s->bytes.size() - std::min(s->pos, s->bytes.size()));
  if (k) std::memcpy(to, s->bytes.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t sink_write(thandle_t h, void *from, tmsize_t n) {
  auto *s = static_cast<TiffSink *>(h);
  if (s->out->seekable())
    return static_cast<tmsize_t>(std::fwrite(from, 1, std::size_t(n), s->out->file()));
  // Grows only when the write passes the end, and resize zeroes any gap left by a seek. Writes in
  // the middle overwrite, which lets libtiff go back and patch offsets it wrote earlier.
  if (s->pos + std::size_t(n) > s->bytes.size()) s->bytes.resize(s->pos + std::size_t(n));
  std::memcpy(s->bytes.data() + s->pos, from, std::size_t(n));
  s->pos += std::size_t(n);
  return n;
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto *s = static_cast<TiffSink *>(h);
  if (s->out->seekable()) {
    if (fseeko(s->out->file(), static_cast<off_t>(off), whence) != 0)
      return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(s->out->file()));
  }
  // off is unsigned, so a negative distance arrives wrapped and the addition wraps it back to the
  // right place.
  std::size_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->bytes.size();
  s->pos = base + std::size_t(off);
  return s->pos;
}
toff_t sink_size(thandle_t h) {
  auto *s = static_cast<TiffSink *>(h);
  if (!s->out->seekable()) return s->bytes.size();
  // Bytes still in stdio's buffer are not in the file's size yet, so they are flushed before
  // fstat.
  std::fflush(s->out->file());
  struct stat st;
  return fstat(fileno(s->out->file()), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Steps in file order: EXIF directories, the image's tags, the rows from encode_rows, and the
// image directory in close. Nothing is complete until close has returned, least of all for a pipe,
// which receives its bytes only there.
class TiffWriter : public WriterBase {
 public:
  TiffWriter(std::unique_ptr<Output> out, const Header &in, const Header &file,
             const Metadata &metadata)
      : WriterBase(std::move(out), in, file), metadata_(metadata) {
    // Both are filled in before the open, since libtiff may call the sink's procedures and the
    // error handler while opening.
    sink_.out = output_.get();
    errors_.file = name();
    TIFFOpenOptions *o = open_options(&errors_);
    tif_ = TIFFClientOpenExt(name().c_str(), "w", &sink_, sink_read, sink_write, sink_seek,
                             no_close, sink_size, no_map, no_unmap, o);
    TIFFOpenOptionsFree(o);
    if (!tif_) libtiff_failed("cannot be written");
    // EXIF's own directories go first, so that the file is written in one
    // pass and the image's directory can point at them.
    try {
      // Leaves the directories' offsets in the two members, which write_header then stores in the
      // image's tags.
      if (!metadata_.exif.empty())
        write_exif_directories(tif_, metadata_.exif, name(), &exif_offset_, &gps_offset_);
      write_header();
      // write_header ignores the results of TIFFSetField, so a tag that was refused with an error
      // shows up here.
      if (!errors_.message.empty()) libtiff_failed("cannot be written");
    } catch (...) {
      // The destructor will not run for a constructor that throws, so the handle is released here.
      TIFFClose(tif_);
      tif_ = nullptr;
      throw;
    }
    row_buf_.resize(std::size_t(file_.width) * samples_per_pixel(file_) * sample_bytes(file_.type));
  }
  // Reached with tif_ still set when writing stopped before close got as far as TIFFClose.
  ~TiffWriter() override {
    if (tif_) TIFFClose(tif_);
  }

 protected:
  // Packs each row into the same buffer and hands it on at once. Rows must arrive from top to
  // bottom, since the strips are compressed as they fill.
  void encode_rows(std::uint32_t rows, const float *colour, const float *alpha) override {
    for (std::uint32_t r = 0; r < rows; ++r) {
      packer_.pack(colour, alpha, r, rows, row_buf_.data());
      if (TIFFWriteScanline(tif_, row_buf_.data(), row_ + r, 0) < 0)
        libtiff_failed("cannot be written");
    }
  }

  void close() override {
    if (!TIFFWriteDirectory(tif_)) libtiff_failed("cannot be written");
    // TIFFClose returns nothing, so a failure in its last writes can only be seen in the message
    // tested after it.
    TIFFClose(tif_);
    tif_ = nullptr;
    if (!errors_.message.empty()) libtiff_failed("cannot be written");
    // The buffer goes out only now, because libtiff may still change earlier bytes up to its
    // close.
    if (!sink_.out->seekable()) output_->write(sink_.bytes.data(), sink_.bytes.size());
    // Errors that stdio held back, such as a full disk, appear at this flush.
    if (std::fflush(output_->file()) != 0) fail(name(), "cannot write the file");
  }

 private:
  [[noreturn]] void libtiff_failed(const char *what) {
    fail(name(),
         errors_.message.empty() ? std::string(what) : std::string(what) + ": " + errors_.message);
  }

  void write_header() {
    const Header &h = file_;
    const std::uint16_t spp = static_cast<std::uint16_t>(samples_per_pixel(h));
    const std::uint16_t bps = h.type == SampleType::u8 ? 8 : h.type == SampleType::u16 ? 16 : 32;
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, h.width);
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, h.height);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT,
                 h.type == SampleType::f32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                 h.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // Matches the interleaved rows that the packer produces.
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (h.alpha) {
      // The bands hold alpha that is not multiplied into the colour, and the tag has to say so for
      // readers to interpret it properly.
      const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Has to precede the predictor, a tag that libtiff knows only once a codec using it is chosen.
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif_, TIFFTAG_PREDICTOR,
                 h.type == SampleType::f32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
    // Strips of about 256 KB: few enough for speed, small enough that
    // memory follows the width.
    const std::size_t row = std::size_t(h.width) * spp * (bps / 8);
    // A row of 4000 RGB pixels in u8 has 12000 bytes, so 262144 / 12000 gives 21 rows a strip. A
    // row longer than 256 KB would give 0, which max raises to 1.
    const std::uint32_t strip_rows = static_cast<std::uint32_t>(
        std::max<std::size_t>(1, std::min<std::size_t>(h.height, (256 << 10) / row)));
    TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, strip_rows);
    const Metadata &m = metadata_;
    if (!m.exif.empty()) set_exif_image_tags(tif_, m.exif, name());
    // The format's own field after EXIF's copy of it, which it overrules
    // (within a float's range: libtiff keeps it as one).
    if (m.density.x > 0 && m.density.y > 0 && m.density.x < 1e30 && m.density.y < 1e30) {
      TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<float>(m.density.x));
      TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<float>(m.density.y));
      TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT,
                   m.density.unit == DensityUnit::inch         ? RESUNIT_INCH
                   : m.density.unit == DensityUnit::centimetre ? RESUNIT_CENTIMETER
                                                               : RESUNIT_NONE);
    }
    // An offset of 0 means that no such directory was written, and the tag is left out.
    if (exif_offset_) TIFFSetField(tif_, TIFFTAG_EXIFIFD, exif_offset_);
    if (gps_offset_) TIFFSetField(tif_, TIFFTAG_GPSIFD, gps_offset_);
    if (!m.icc.empty())
      TIFFSetField(tif_, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(m.icc.size()),
                   m.icc.data());
    if (!m.xmp.empty())
      TIFFSetField(tif_, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(m.xmp.size()), m.xmp.data());
    // Keys without an entry in text_tags, once renamed, are not written.
    for (const auto &kv : m.text) {
      std::string key = kv.first;
      // The usual names of other formats for the same things.
      if (key == "Description" || key == "Comment") key = "ImageDescription";
      if (key == "Author") key = "Artist";
      for (const auto &t : text_tags) {
        char *already = nullptr;
        // A tag already set stays, be it from EXIF or from an earlier entry: if "Description"
        // comes before "Comment", the description wins.
        if (key == t.key && !TIFFGetField(tif_, t.tag, &already))
          TIFFSetField(tif_, t.tag, kv.second.c_str());
      }
    }
  }

  Metadata metadata_;
  TiffErrors errors_;
  // libtiff holds its address as the client handle, so it must stay in place until TIFFClose.
  TiffSink sink_;
  TIFF *tif_ = nullptr;
  std::uint64_t exif_offset_ = 0, gps_offset_ = 0;
  std::vector<unsigned char> row_buf_;
};

}  // namespace

// All header and metadata checks happen in the constructor, so a file that cannot be read throws
// here and not at the first row.
std::unique_ptr<Reader> open_tiff(std::unique_ptr<Input> in, const Limits &limits) {
  return std::make_unique<TiffReader>(std::move(in), limits);
}

std::unique_ptr<Writer> create_tiff(std::unique_ptr<Output> out, const Header &in,
                                    const Metadata &metadata, const WriteOptions &) {
  // `in` goes on describing the caller's bands, while `file` describes what is stored; size,
  // channels, alpha and sample type are the same in both. The write options have no effect on this
  // format.
  Header file = in;
  file.format = Format::tiff;
  file.streamed = true;
  file.bits = in.type == SampleType::u8 ? 8 : in.type == SampleType::u16 ? 16 : 32;
  return std::make_unique<TiffWriter>(std::move(out), in, file, metadata);
}

}  // namespace imagefile
