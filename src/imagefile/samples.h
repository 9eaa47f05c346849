// Between the codecs' interleaved rows of u8, u16 or f32 samples and the
// planar float bands of the interface.
#ifndef IMAGEFILE_SAMPLES_H
#define IMAGEFILE_SAMPLES_H

#include <cstddef>
#include <cstdint>

#include "imagefile/image_file.h"

namespace imagefile {

std::size_t sample_bytes(SampleType type);
// Samples of a pixel in the file: the colour channels and the alpha.
inline unsigned samples_per_pixel(const Header &h) { return h.channels + (h.alpha ? 1 : 0); }

// count samples, stride apart, from src into consecutive floats.
void samples_to_float(const void *src, SampleType type, std::size_t count, std::size_t stride,
                      float *to);

// Row r of a band of `rows` rows: an interleaved row of the file into the
// band's planes (alpha skipped when `alpha` is null).
void unpack_row(const void *src, const Header &h, std::uint32_t r, std::uint32_t rows,
                float *colour, float *alpha);

// Row r of a band of `rows` rows, from the planes of an image laid out as
// `in` says, to an interleaved row of the file that `out` describes: scaled
// from in's sample scale to out's, rounded half up and clamped for integer
// files. An alpha that `out` does not hold must be opaque (Error otherwise,
// naming `name`).
struct RowPacker {
  RowPacker(const Header &in, const Header &out, const std::string &name);
  void pack(const float *colour, const float *alpha, std::uint32_t r, std::uint32_t rows,
            void *dst) const;

  Header in, out;
  std::string name;
  double factor;        // out scale / in scale
  double alpha_opaque;  // the smallest alpha, on in's scale, that rounds to opaque
};

}  // namespace imagefile

#endif  // IMAGEFILE_SAMPLES_H
