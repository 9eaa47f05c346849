// Denoising an image on its own sample scale: the rules the dctsuite command
// and the Python package share (which denoiser, the noise it is told of,
// the scale each one runs on, which channels are colour and which alpha).
//
// Samples are planar floats on the image's scale 0..top: 255 for 8-bit
// images, 65535 for 16-bit ones, a float image's own range. Alpha is never
// denoised; the callers pass it through.
#ifndef DCTSUITE_IMAGE_DENOISE_H
#define DCTSUITE_IMAGE_DENOISE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/core.h"

namespace dctsuite {

enum class Method { twostage, dct };
const char *method_name(Method m);

// Channels as colour planes (1 grey, 3 RGB) and an alpha plane besides them.
struct ChannelLayout {
  unsigned colour;
  bool alpha;
};
// 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; std::invalid_argument otherwise.
ChannelLayout channel_layout(unsigned channels);

// The noise a denoiser is told of. Every way of choosing it lives here, so
// that other noise models take their place beside sigma.
struct NoiseChoice {
  // White Gaussian noise of this standard deviation on the image's scale;
  // negative: estimated from the image.
  double sigma = -1.0;
  bool estimated() const { return sigma < 0.0; }
};

struct DenoiseSettings {
  Method method = Method::twostage;
  int window = 16;  // dct: 16 or 8
  NoiseChoice noise;
  unsigned threads = 0;  // 0: default_threads()
};

unsigned thread_count(const DenoiseSettings &s);

// The scale a denoiser runs on. The two-stage core's parameters assume
// 0..255 with clipping at both ends, so it takes the samples (and sigma)
// scaled to 0..255 and its estimate is scaled back; both ends map exactly
// (65535 / 257 is 255). The window denoiser is linear in its samples and
// threshold and runs on the image's own scale.
class WorkScale {
 public:
  WorkScale(Method m, double top);
  void to_work(float *samples, std::size_t count) const;
  void from_work(float *samples, std::size_t count) const;
  float work_sigma(double sigma) const;

 private:
  float factor_ = 1.f;
  bool divide_ = false;  // to the work scale by dividing (a top above 255)
};

// "" when sigma can be the noise of an image on 0..top, else why not (a
// sigma beyond the whole scale is a sigma given on another scale).
std::string check_sigma(double sigma, double top);

// The rows the noise estimate reads: the whole image up to a few million
// samples, else bands spread evenly over its height, their rows stacked
// into one sample image.
struct RowBand {
  std::uint32_t y, rows;
};
std::vector<RowBand> estimate_bands(std::uint32_t width, std::uint32_t height, unsigned colour);
// Rows of all the bands together.
std::uint32_t sample_rows(const std::vector<RowBand> &bands);

// Sigma on the image's scale of a sample (colour planes of width x rows)
// by the white-noise estimator, which works on 0..255.
double estimate_noise(const std::vector<float> &sample, std::uint32_t width, std::uint32_t rows,
                      unsigned colour, double top);

// The sample of a whole image in memory (colour planes of width x height).
std::vector<float> noise_sample(const std::vector<float> &colour_planes, std::uint32_t width,
                                std::uint32_t height, unsigned colour);

// The two-stage options at a sigma on the 0..255 scale.
tarnel::Options twostage_options(float work_sigma, unsigned threads);

// The whole image's colour planes (width x height x colour) denoised into
// `out` at noise sigma (on the image's scale). Throws std::invalid_argument
// when the denoiser refuses the image.
void denoise_planes(const DenoiseSettings &s, double sigma, double top,
                    const std::vector<float> &colour_planes, std::uint32_t width,
                    std::uint32_t height, unsigned colour, std::vector<float> &out);

// What a whole-image call did.
struct DenoiseReport {
  double sigma;  // on the image's scale
  bool estimated;
};

// The whole image, colour and alpha planes one after another as `layout`
// says, denoised in place (alpha untouched), the sigma chosen by s.noise.
DenoiseReport denoise_image(const DenoiseSettings &s, double top, std::vector<float> &planes,
                            std::uint32_t width, std::uint32_t height, ChannelLayout layout);

}  // namespace dctsuite

#endif  // DCTSUITE_IMAGE_DENOISE_H
