// WebP through libwebp, its demux and mux libraries: lossy or lossless,
// with alpha, and the ICCP, EXIF and XMP chunks. Read and written whole: the
// format has no rows to stream.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <vector>

#include "imagefile/codecs.h"

namespace imagefile {

namespace {

// Turns still WebP images into rows of float samples and back, holding both the compressed file
// and the 8-bit pixels in memory. Opening parses the header and copies out the metadata; pixels
// are decoded at the first request for rows and served from that buffer. Writing goes the other
// way: rows collect in a full-image buffer, and encoding, adding metadata and output all happen in
// close(). Both classes find their place through the row_ they share with their base class, which
// they read but do not advance. max_side bounds width and height before a writer is built.
const int max_side = WEBP_MAX_DIMENSION;

// Copies the first chunk with this four-character code, so the result outlives the demuxer. A
// missing chunk gives an empty vector.
std::vector<unsigned char> chunk(WebPDemuxer *demux, const char *fourcc) {
  WebPChunkIterator it;
  std::vector<unsigned char> bytes;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &it))
    bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return bytes;
}

class WebpReader : public ReaderBase {
 public:
  WebpReader(std::unique_ptr<Input> in, const Limits &limits) : ReaderBase(std::move(in), limits) {
    // Kept for the reader's lifetime, because decode() needs the compressed bytes later, and again
    // after a restart.
    file_ = input_->all();
    WebPBitstreamFeatures f;
    const VP8StatusCode status = WebPGetFeatures(file_.data(), file_.size(), &f);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) fail(name(), "the file ends early (truncated)");
    if (status != VP8_STATUS_OK) fail(name(), "a corrupt WebP file");
    if (f.has_animation) fail(name(), "an animated WebP, which is not read");
    Header &h = header_;
    h.format = Format::webp;
    h.width = static_cast<std::uint32_t>(f.width);
    h.height = static_cast<std::uint32_t>(f.height);
    h.channels = 3;
    h.alpha = f.has_alpha != 0;
    h.type = SampleType::u8;
    h.bits = 8;
    h.streamed = false;
    // Comes after the header is filled and before any buffer is sized from its width and height.
    check_header();
    WebPData data{file_.data(), file_.size()};
    WebPDemuxer *demux = WebPDemux(&data);
    if (!demux) fail(name(), "a corrupt WebP file");
    metadata_.icc = chunk(demux, "ICCP");
    metadata_.exif = chunk(demux, "EXIF");
    // Some writers keep JPEG's prefix in the chunk.
    if (metadata_.exif.size() >= 6 && std::memcmp(metadata_.exif.data(), "Exif\0\0", 6) == 0)
      metadata_.exif.erase(metadata_.exif.begin(), metadata_.exif.begin() + 6);
    std::vector<unsigned char> xmp = chunk(demux, "XMP ");
    metadata_.xmp.assign(xmp.begin(), xmp.end());
    WebPDemuxDelete(demux);
  }

 protected:
  // Rows are numbered within the batch by r and within the image by row_ + r. With 4 samples a
  // pixel, width 100 and row_ 16, r = 2 starts at byte 18 * 400 = 7200.
  void decode_rows(std::uint32_t rows, float *colour, float *alpha) override {
    if (pixels_.empty()) decode();
    const std::size_t row_bytes = std::size_t(header_.width) * samples_per_pixel(header_);
    for (std::uint32_t r = 0; r < rows; ++r)
      unpack_row(pixels_.data() + (row_ + r) * row_bytes, header_, r, rows, colour, alpha);
    // The last batch releases the pixels; reading again after that decodes file_ anew.
    if (row_ + rows == header_.height) {
      pixels_.clear();
      pixels_.shrink_to_fit();
    }
  }
  // An empty pixels_ is what makes the next decode_rows call decode again.
  void restart() override { pixels_.clear(); }

 private:
  // The buffer must match the layout libwebp writes: 4 bytes a pixel with alpha, 3 without, and no
  // padding between rows.
  void decode() {
    const std::size_t n = samples_per_pixel(header_);
    const std::size_t stride = header_.width * n;
    pixels_.resize(stride * header_.height);
    const bool ok = header_.alpha ? WebPDecodeRGBAInto(file_.data(), file_.size(), pixels_.data(),
                                                       pixels_.size(), static_cast<int>(stride))
                                  : WebPDecodeRGBInto(file_.data(), file_.size(), pixels_.data(),
                                                      pixels_.size(), static_cast<int>(stride));
    if (!ok) fail(name(), "a corrupt or truncated WebP file");
  }

  std::vector<unsigned char> file_, pixels_;
};

const char *encode_error(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "too large for WebP (at most 16383 pixels a side)";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "too large for WebP (4 GB)";
    default:
      return "WebP encoding failed";
  }
}

class WebpWriter : public WriterBase {
 public:
  WebpWriter(std::unique_ptr<Output> out, const Header &in, const Header &file,
             const Metadata &metadata, const WriteOptions &options)
      : WriterBase(std::move(out), in, file), metadata_(metadata), options_(options) {
    row_bytes_ = std::size_t(file_.width) * samples_per_pixel(file_);
    pixels_.resize(row_bytes_ * file_.height);
  }

 protected:
  // Only stores the packed rows; nothing reaches the output before close().
  void encode_rows(std::uint32_t rows, const float *colour, const float *alpha) override {
    for (std::uint32_t r = 0; r < rows; ++r)
      packer_.pack(colour, alpha, r, rows, pixels_.data() + (row_ + r) * row_bytes_);
  }

  void close() override {
    WebPConfig config;
    WebPPicture picture;
    // Both calls return false when the libwebp headers and the linked library have incompatible
    // ABI versions.
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) fail(name(), "libwebp mismatch");
    config.quality = static_cast<float>(options_.quality);
    if (options_.lossless) {
      config.lossless = 1;
      config.exact = 1;  // colours under transparent pixels kept
      // In lossless mode quality sets the compression effort, not the fidelity, so the caller's
      // quality is not used.
      config.quality = 75;
    }
    // Must be set before the import, which converts to YUV when it is 0 and would then lose colour
    // precision.
    picture.use_argb = options_.lossless ? 1 : 0;
    picture.width = static_cast<int>(file_.width);
    picture.height = static_cast<int>(file_.height);
    const int stride = static_cast<int>(row_bytes_);
    const int imported = file_.alpha ? WebPPictureImportRGBA(&picture, pixels_.data(), stride)
                                     : WebPPictureImportRGB(&picture, pixels_.data(), stride);
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    const bool ok = imported && WebPEncode(&config, &picture);
    const WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    // The picture has its own copy of the samples, so this buffer can go before the muxer makes
    // further copies of the encoded data.
    pixels_.clear();
    pixels_.shrink_to_fit();
    if (!ok) {
      WebPMemoryWriterClear(&memory);
      fail(name(), encode_error(error));
    }
    const Metadata &m = metadata_;
    // With no metadata the encoder's output is already a complete file and skips the muxer.
    if (m.icc.empty() && m.exif.empty() && m.xmp.empty()) {
      try {
        output_->write(memory.mem, memory.size);
      } catch (...) {
        WebPMemoryWriterClear(&memory);
        throw;
      }
      WebPMemoryWriterClear(&memory);
      return;
    }
    WebPMux *mux = WebPMuxNew();
    WebPData image{memory.mem, memory.size};
    // The final 1 makes the mux copy the image, which is why the encoder's memory can be cleared
    // right after.
    bool muxed = mux && WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK;
    WebPMemoryWriterClear(&memory);
    // Skips empty metadata and, once muxed is false, makes no further mux calls, so a null mux is
    // never passed on.
    auto set = [&](const char *fourcc, const void *bytes, std::size_t size) {
      if (!size) return;
      WebPData d{static_cast<const std::uint8_t *>(bytes), size};
      muxed = muxed && WebPMuxSetChunk(mux, fourcc, &d, 1) == WEBP_MUX_OK;
    };
    set("ICCP", m.icc.data(), m.icc.size());
    set("EXIF", m.exif.data(), m.exif.size());
    set("XMP ", m.xmp.data(), m.xmp.size());
    // Starts empty so that the failure path can clear it even when assembly never ran.
    WebPData assembled{nullptr, 0};
    muxed = muxed && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    if (!muxed) {
      WebPDataClear(&assembled);
      fail(name(), "the WebP metadata cannot be written");
    }
    // The assembled bytes belong to libwebp's allocator, so they are freed by hand before the
    // exception continues.
    try {
      output_->write(assembled.bytes, assembled.size);
    } catch (...) {
      WebPDataClear(&assembled);
      throw;
    }
    WebPDataClear(&assembled);
  }

 private:
  Metadata metadata_;
  WriteOptions options_;
  std::size_t row_bytes_ = 0;
  std::vector<unsigned char> pixels_;
};

}  // namespace

std::unique_ptr<Reader> open_webp(std::unique_ptr<Input> in, const Limits &limits) {
  return std::make_unique<WebpReader>(std::move(in), limits);
}

std::unique_ptr<Writer> create_webp(std::unique_ptr<Output> out, const Header &in,
                                    const Metadata &metadata, const WriteOptions &options) {
  // Checked before the writer's constructor allocates the whole image.
  if (in.width > std::uint32_t(max_side) || in.height > std::uint32_t(max_side))
    fail(out->name(), "too large for WebP (at most 16383 pixels a side)");
  // Here in describes the samples the caller supplies and file what is stored: always 8-bit with
  // three colour channels, alpha as in the input.
  Header file = in;
  file.format = Format::webp;
  file.type = SampleType::u8;
  file.bits = 8;
  file.channels = 3;
  file.streamed = false;
  return std::make_unique<WebpWriter>(std::move(out), in, file, metadata, options);
}

}  // namespace imagefile
