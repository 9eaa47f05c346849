#include "dctsuite/model_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "noise_model/denoise.h"
#include "noise_model/estimate.h"

namespace dctsuite {

namespace {

// The estimate's rows (estimate_bands), colour planes, in one pass.
std::vector<float> sample_of(RowSource &source, const StreamShape &shape) {
  const std::vector<RowBand> bands = estimate_bands(shape.width, shape.height, shape.colour);
  const std::uint32_t rows = sample_rows(bands);
  const std::size_t w = shape.width, planes = shape.colour + shape.extra;
  std::vector<float> sample(w * rows * shape.colour), buf;
  std::uint32_t y = 0, out = 0;
  for (const RowBand &b : bands) {
    while (y < b.y) {  // rows before the band, read and dropped
      const std::uint32_t n = std::min<std::uint32_t>(256, b.y - y);
      buf.resize(w * n * planes);
      source.read(n, buf.data());
      y += n;
    }
    buf.resize(w * b.rows * planes);
    source.read(b.rows, buf.data());
    for (unsigned c = 0; c < shape.colour; c++)
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(c * w * b.rows),
                buf.begin() + static_cast<std::ptrdiff_t>((c + 1) * w * b.rows),
                sample.begin() + static_cast<std::ptrdiff_t>((c * rows + out) * w));
    y += b.rows;
    out += b.rows;
  }
  source.rewind();
  return sample;
}

}  // namespace

ModelReport model_denoise(const StreamOptions &o, const ModelChoice &choice,
                          const StreamShape &shape, RowSource &source, RowSink &sink) {
  ModelReport r;
  if (choice.given) {
    if (choice.given_channels > shape.colour)
      throw std::invalid_argument("--noise-model gives three channels, and the image is grey");
    r.model = choice.model;
    r.model.channels = shape.colour;
    r.model.white = o.top;
    for (unsigned c = static_cast<unsigned>(choice.given_channels); c < shape.colour; c++) {
      r.model.a[c] = r.model.a[0];
      r.model.b[c] = r.model.b[0];
    }
  } else {
    const std::vector<float> sample = sample_of(source, shape);
    NoiseModelOptions mo;
    mo.white = o.top;
    const std::uint32_t rows = sample_rows(estimate_bands(shape.width, shape.height, shape.colour));
    const NoiseModelEstimate e =
        estimate_noise_model(sample.data(), shape.width, rows, shape.colour, mo);
    r.estimated = true;
    if (choice.kind == NoiseKind::auto_model && auto_takes_white(e)) {
      // The sigma path itself, its own estimate and all, for the bits of
      // --noise gaussian.
      StreamOptions so = o;
      so.settings.noise = NoiseChoice{};
      r.white = true;
      r.trusted = e.trusted;
      r.sigma = streamed_denoise(so, shape, source, sink).sigma;
      r.model = e.model;
      return r;
    }
    r.model = e.model;
  }
  // The whole image, denoised under the model.
  const std::size_t plane = std::size_t{shape.width} * shape.height;
  std::vector<float> planes(plane * (shape.colour + shape.extra));
  source.read(shape.height, planes.data());
  const std::vector<float> colour(
      planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(plane * shape.colour));
  ModelDenoiseOptions mo;
  mo.method = o.settings.method == Method::dct ? Denoiser::window : Denoiser::two_stage;
  mo.window = o.settings.window;
  mo.threads = thread_count(o.settings);
  std::vector<float> out;
  const std::string refused =
      denoise_with_model(mo, r.model, colour, shape.width, shape.height, shape.colour, out);
  if (!refused.empty()) throw std::invalid_argument(refused);
  std::copy(out.begin(), out.end(), planes.begin());
  sink.write(shape.height, planes.data());
  if (o.progress) o.progress(1.0);
  return r;
}

std::string describe_model(const ModelReport &r) {
  char buf[256];
  if (r.white) {
    std::snprintf(buf, sizeof buf, "white Gaussian noise, sigma %.4g (estimated; %s)", r.sigma,
                  r.trusted ? "the noise model found a = 0" : "the noise model cannot be trusted");
    return buf;
  }
  std::string s = "Poisson-Gaussian noise, var = a x + b with a = ";
  for (std::size_t c = 0; c < r.model.channels; c++) {
    std::snprintf(buf, sizeof buf, "%s%.4g", c ? "/" : "", r.model.a[c]);
    s += buf;
  }
  s += ", b = ";
  for (std::size_t c = 0; c < r.model.channels; c++) {
    std::snprintf(buf, sizeof buf, "%s%.4g", c ? "/" : "", r.model.b[c]);
    s += buf;
  }
  return s + (r.estimated ? " (estimated)" : " (given)");
}

}  // namespace dctsuite
