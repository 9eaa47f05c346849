// Denoising an image in bands of rows, so that memory follows the width and
// not the height, with the bits of the whole-image call (denoise_planes).
//
// The window denoiser's estimate of a row reads the rows within window - 1
// of it and divides by a count that depends only on the distance to the
// image's border, so a band read with that margin gives the whole call's
// bits. The two-stage core needs the whole image for a few things first: a
// survey pass takes the noise estimate's sample and the ends at which the
// samples were clipped, and with the blend a pass of bands sums the risk
// estimate that chooses the stage-1 threshold and the mix factor; then
// bands start on its grid of reference rows and read the margin its
// grouping reaches (piece_geometry), and the window estimate is mixed in
// band by band.
#ifndef DCTSUITE_STREAMED_DENOISE_H
#define DCTSUITE_STREAMED_DENOISE_H

#include <cstdint>
#include <functional>

#include "dctsuite/image_denoise.h"

namespace dctsuite {

// An image's size and planes: `colour` planes denoised, `extra` ones (alpha)
// passed through.
struct StreamShape {
  std::uint32_t width = 0, height = 0;
  unsigned colour = 1, extra = 0;
};

// Rows in order from the top. A band of n rows is laid out plane after
// plane (colour planes, then the extra ones), each width * n samples.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual void read(std::uint32_t rows, float *planes) = 0;
  // Back to the top, for another pass.
  virtual void rewind() = 0;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void write(std::uint32_t rows, const float *planes) = 0;
};

struct StreamOptions {
  DenoiseSettings settings;
  double top = 255.0;  // the scale: 0..top
  // Refuse a sigma beyond the scale (check_sigma); off for float files,
  // whose samples may lie on any scale.
  bool check_scale = true;
  // Output rows per band; 0: chosen from the width (a few million samples
  // a band).
  std::uint32_t band_rows = 0;
  // Called with the share done after each band written (on the writing
  // thread).
  std::function<void(double)> progress;
};

// Reads the source (once, or again after a survey pass), writes the
// denoised image to the sink and says which sigma it used. Throws what the
// source, the sink or the denoiser throw (std::invalid_argument when a
// denoiser refuses the image or the sigma).
DenoiseReport streamed_denoise(const StreamOptions &options, const StreamShape &shape,
                               RowSource &source, RowSink &sink);

}  // namespace dctsuite

#endif  // DCTSUITE_STREAMED_DENOISE_H
