/*
 * Denoises an image under a signal-dependent noise model, in two steps. survey_model reads the
 * source from top to bottom for the channel ranges, fits the model on request, and rewinds.
 * model_denoise takes the fitted or a given model, makes a plan from it and the ranges, and sets
 * one adapter before streamed_denoise and one after it. The denoiser then works on mapped rows,
 * while source and sink keep the file's scale.
 */
#include "dctsuite/model_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "noise_model/denoise.h"
#include "noise_model/estimate.h"

namespace dctsuite {

// With top 1 on any scale, a largest sample of 1.5 or exactly 2 keeps 1, and 4000 gives 4000.
double model_top(double top, bool any_scale, double largest) {
  return any_scale && largest > 2 * top ? largest : top;
}

ModelSurvey survey_model(RowSource &source, const StreamShape &shape, double top, bool any_scale,
                         bool estimate) {
  if (shape.colour != 1 && shape.colour != 3)
    throw std::invalid_argument("noise model: 1 or 3 colour channels");
  // Without an estimate the list is empty, so no row counts as inside a band and the pass gathers
  // the ranges alone.
  const std::vector<RowBand> bands =
      estimate ? estimate_bands(shape.width, shape.height, shape.colour) : std::vector<RowBand>{};
  const std::uint32_t rows = sample_rows(bands);
  const std::size_t w = shape.width, planes = shape.colour + shape.extra;
  ModelSurvey sv;
  std::vector<float> sample(w * rows * shape.colour);
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  std::vector<float> buf;
  std::size_t k = 0;      // the band the rows reach next
  std::uint32_t out = 0;  // sample rows filled
  for (std::uint32_t y = 0; y < shape.height;) {
    // Up to 256 rows at a time, none across a band's edge.
    std::uint32_t n = std::min<std::uint32_t>(256, shape.height - y);
    bool inside = false;
    // The bands must come in rising order without overlap, since k only moves forward. For a band
    // of 64 rows at row 300, the chunks are rows 0 to 255, then 44 rows up to the band's edge,
    // then the 64 rows inside it.
    if (k < bands.size()) {
      const RowBand &b = bands[k];
      inside = y >= b.y;
      n = std::min(n, inside ? b.y + b.rows - y : b.y - y);
    }
    buf.resize(w * n * planes);
    source.read(n, buf.data());
    for (unsigned c = 0; c < shape.colour; c++) {
      // The planes of a chunk lie one after the other, each w * n samples long, so the offset
      // changes with n.
      const float *p = buf.data() + c * w * n;
      for (std::size_t i = 0; i < w * n; i++) {
        // A NaN sample loses both comparisons and leaves the range as it was.
        lo[c] = std::min(lo[c], p[i]);
        hi[c] = std::max(hi[c], p[i]);
      }
      // In the sample a colour plane is `rows` rows tall, not n, and `out` is the row reached in
      // each plane.
      if (inside) std::copy(p, p + w * n, sample.data() + (c * rows + out) * w);
    }
    y += n;
    if (inside) {
      out += n;
      // A band taller than 256 rows takes several chunks, so k moves on only once its last row has
      // been read.
      if (y == bands[k].y + bands[k].rows) k++;
    }
  }
  // The caller reads the same source again to denoise it and must start at the first row.
  source.rewind();
  double largest = -INFINITY;
  for (unsigned c = 0; c < shape.colour; c++) {
    sv.lo[c] = lo[c];
    sv.hi[c] = hi[c];
    largest = std::max(largest, sv.hi[c]);
  }
  sv.top = model_top(top, any_scale, largest);
  if (estimate) {
    NoiseModelOptions mo;
    // The estimator has to know the scale's top, so it runs after the range is complete.
    mo.white = sv.top;
    sv.estimate = estimate_noise_model(sample.data(), shape.width, rows, shape.colour, mo);
  }
  return sv;
}

namespace {

// The source's rows on the denoiser's scale (to_denoiser), extra planes
// as they are.
class StabilisedRows : public RowSource {
 public:
  // Source and plan are held by reference and must outlive this object. read is told only the row
  // count, so the width is kept to find a plane's size.
  StabilisedRows(RowSource &source, const ModelPlan &plan, std::uint32_t width)
      : source_(source), plan_(plan), width_(width) {}
  void read(std::uint32_t rows, float *planes) override {
    source_.read(rows, planes);
    to_denoiser(plan_, planes, std::size_t{width_} * rows);
  }
  // No state is kept between reads, so a second pass by streamed_denoise is mapped just like the
  // first.
  void rewind() override { source_.rewind(); }

 private:
  RowSource &source_;
  const ModelPlan &plan_;
  std::uint32_t width_;
};

// Denoised rows back on the model's scale (from_denoiser) into the sink.
class RestoredRows : public RowSink {
 public:
  RestoredRows(RowSink &sink, const ModelPlan &plan, const StreamShape &shape)
      : sink_(sink), plan_(plan), shape_(shape) {}
  void write(std::uint32_t rows, const float *planes) override {
    const std::size_t plane = std::size_t{shape_.width} * rows;
    // The rows arrive const, so they are mapped in a copy, which also carries the extra planes the
    // sink expects.
    buf_.assign(planes, planes + plane * (shape_.colour + shape_.extra));
    from_denoiser(plan_, buf_.data(), plane);
    sink_.write(rows, buf_.data());
  }

 private:
  RowSink &sink_;
  const ModelPlan &plan_;
  StreamShape shape_;
  std::vector<float> buf_;
};

}  // namespace

ModelReport model_denoise(const StreamOptions &o, const ModelChoice &choice,
                          const StreamShape &shape, RowSource &source, RowSink &sink) {
  ModelReport r;
  // One given figure suits grey and colour alike, but three cannot be applied to a single channel.
  if (choice.given_channels > shape.colour)
    throw std::invalid_argument("--noise-model gives three channels, and the image is grey");
  // check_scale is off where the samples may lie on any scale.
  const ModelSurvey sv = survey_model(source, shape, o.top, !o.check_scale, !choice.given);
  if (choice.given) {
    r.model = choice.model;
    // The given a and b stand in all three channels; the image decides how many are used and which
    // scale they are on.
    r.model.channels = shape.colour;
    r.model.white = sv.top;
  } else {
    const NoiseModelEstimate &e = sv.estimate;
    r.estimated = true;
    // Only auto_model may leave the model here; with poisson_gaussian the estimate is kept even if
    // it looks white. This branch passes the source and sink themselves, with no mapping between.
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
  // The sigma path in bands on the stabilised rows, which the plan maps
  // sample by sample: the bits of denoise_with_model on the whole image.
  const ModelPlan plan = model_plan(r.model, sv.lo, sv.hi);
  // The caller's top, check and noise describe the file's samples, but streamed_denoise now sees
  // mapped rows, so all three are replaced. plan.sigma is the noise level on the mapped scale.
  StreamOptions so = o;
  so.top = 255.0;
  so.check_scale = true;
  so.settings.noise.sigma = plan.sigma;
  StabilisedRows in(source, plan, shape.width);
  RestoredRows out(sink, plan, shape);
  streamed_denoise(so, shape, in, out);
  return r;
}

// r.trusted is worded only for white noise. Otherwise the figures are joined by slashes per
// channel, such as "a = 0.1/0.2/0.3", or stand alone for grey.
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
