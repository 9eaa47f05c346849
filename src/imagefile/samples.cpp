// Sample conversion between the files and the planar float bands.
#include "imagefile/samples.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "imagefile/file_io.h"

namespace imagefile {

// Size in bytes of one sample, not of a whole pixel; f32 takes the final 4.
std::size_t sample_bytes(SampleType type) {
  return type == SampleType::u8 ? 1 : type == SampleType::u16 ? 2 : 4;
}

// stride counts samples, not bytes, and values keep the file's scale: a u8 of 200 becomes 200.0f.
// src is read through a pointer of the sample type, so it must be aligned for that type.
void samples_to_float(const void *src, SampleType type, std::size_t count, std::size_t stride,
                      float *to) {
  switch (type) {
    case SampleType::u8: {
      const auto *s = static_cast<const std::uint8_t *>(src);
      for (std::size_t i = 0; i < count; ++i) to[i] = s[i * stride];
      break;
    }
    case SampleType::u16: {
      const auto *s = static_cast<const std::uint16_t *>(src);
      for (std::size_t i = 0; i < count; ++i) to[i] = s[i * stride];
      break;
    }
    case SampleType::f32: {
      const auto *s = static_cast<const float *>(src);
      for (std::size_t i = 0; i < count; ++i) to[i] = s[i * stride];
      break;
    }
  }
}

void unpack_row(const void *src, const Header &h, std::uint32_t r, std::uint32_t rows,
                float *colour, float *alpha) {
  // The band holds whole planes one after another: with w = 4, rows = 2 and r = 1, channel 2 of
  // this row starts at 2 * 8 + 4 = 20.
  const std::size_t w = h.width, plane = w * rows, n = samples_per_pixel(h);
  const std::size_t bytes = sample_bytes(h.type);
  const auto *s = static_cast<const unsigned char *>(src);
  for (unsigned c = 0; c < h.channels; ++c)
    samples_to_float(s + c * bytes, h.type, w, n, colour + c * plane + r * w);
  if (h.alpha && alpha) samples_to_float(s + h.channels * bytes, h.type, w, n, alpha + r * w);
}

RowPacker::RowPacker(const Header &in_, const Header &out_, const std::string &name_)
    : in(in_), out(out_), name(name_) {
  // For f32 input the opaque threshold is 254.5 / 255, about 0.998, which times 255 rounds up to
  // 255.
  factor = double(scale_max(out.type)) / double(scale_max(in.type));
  // Alpha that rounds to the top of an 8-bit output counts as opaque.
  alpha_opaque = in.type == SampleType::f32 ? 1.0 - 0.5 / 255 : scale_max(in.type) - 0.5;
}

namespace {

template <class T>
void pack_samples(const float *from, std::size_t count, std::size_t stride, double factor,
                  double top, T *to) {
  for (std::size_t i = 0; i < count; ++i) {
    // Rounds half up, so 99.5 gives 100. The clamp has to come before the cast, since converting a
    // double outside T's range is undefined.
    double v = std::floor(double(from[i]) * factor + 0.5);
    // NaN lands on 0.
    v = v > 0 ? (v < top ? v : top) : 0;
    to[i * stride] = static_cast<T>(v);
  }
}

}  // namespace

void RowPacker::pack(const float *colour, const float *alpha, std::uint32_t r, std::uint32_t rows,
                     void *dst) const {
  const std::size_t w = in.width, plane = w * rows, n = samples_per_pixel(out);
  // Checked before anything of the row goes into dst. The negated comparison makes a NaN alpha
  // fail as well.
  if (in.alpha && !out.alpha && alpha) {
    const float *a = alpha + r * w;
    for (std::size_t x = 0; x < w; ++x)
      if (!(a[x] >= alpha_opaque))
        fail(name, std::string("the image has transparent pixels, which ") +
                       format_name(out.format) + " cannot hold; write PNG, TIFF or WebP");
  }
  // Writes one plane's row into every n-th sample of dst, starting at sample `at`. Float output is
  // only scaled, so values outside the nominal range survive.
  auto put = [&](const float *src, unsigned at) {
    switch (out.type) {
      case SampleType::u8:
        pack_samples(src, w, n, factor, 255.0, static_cast<std::uint8_t *>(dst) + at);
        break;
      case SampleType::u16:
        pack_samples(src, w, n, factor, 65535.0, static_cast<std::uint16_t *>(dst) + at);
        break;
      case SampleType::f32: {
        float *d = static_cast<float *>(dst) + at;
        for (std::size_t i = 0; i < w; ++i) d[i * n] = static_cast<float>(src[i] * factor);
        break;
      }
    }
  };
  // A grey image written where only colour fits is repeated in each channel.
  for (unsigned c = 0; c < out.channels; ++c)
    put(colour + (in.channels == 1 ? 0 : c) * plane + r * w, c);
  if (out.alpha) {
    if (alpha) {
      put(alpha + r * w, out.channels);
    } else {
      // Filled on in's scale, because put multiplies it by factor like any other plane.
      std::vector<float> opaque(w, scale_max(in.type));
      put(opaque.data(), out.channels);
    }
  }
}

}  // namespace imagefile
