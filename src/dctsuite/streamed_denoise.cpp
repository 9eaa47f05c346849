#include "dctsuite/streamed_denoise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dctsuite/band_pipeline.h"
#include "denoise/DCTdenoising.h"
#include "parallel/parallel.h"
#include "tarnel/clipping.h"
#include "tarnel/core.h"
#include "tarnel/pieces.h"
#include "tarnel/window.h"

namespace dctsuite {

namespace {

// Samples of colour per band when the caller leaves the band size open:
// large enough that the margins read twice cost little, small enough that
// the few bands in flight stay far below a whole image.
constexpr std::size_t kBandSamples = std::size_t{8} << 20;
// The two-stage core reads a far wider margin (about a hundred rows each
// side), so its bands are larger to keep the rows read twice few.
constexpr std::size_t kTwoStageBandSamples = std::size_t{16} << 20;
// The window estimate reads this far (16 x 16 windows).
constexpr std::uint32_t kWindowMargin = 15;

std::uint32_t round_up(std::uint32_t n, std::uint32_t step) { return (n + step - 1) / step * step; }

// Rows [y0, y1) of each plane of a band of `rows` rows (planes of
// width * rows) into dst, a band of `dst_rows` rows, from its row d0.
void copy_rows(const float *src, std::uint32_t rows, std::uint32_t y0, std::uint32_t y1, float *dst,
               std::uint32_t dst_rows, std::uint32_t d0, std::size_t width, unsigned planes) {
  for (unsigned p = 0; p < planes; ++p)
    std::copy(src + (p * std::size_t{rows} + y0) * width,
              src + (p * std::size_t{rows} + y1) * width,
              dst + (p * std::size_t{dst_rows} + d0) * width);
}

// What the bands need from the whole image, gathered in one pass.
struct Survey {
  std::vector<float> sample;  // the noise estimate's rows, colour planes
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
};

// One pass over the source, in chunks of `chunk` rows: the sample rows of
// `bands` (when want_sample) and the ends (when want_ends), on the work
// scale `scale`. Reads no further than needed.
Survey survey(RowSource &source, const StreamShape &shape, std::uint32_t chunk, bool want_sample,
              bool want_ends, const WorkScale &scale) {
  const std::size_t w = shape.width;
  const unsigned planes = shape.colour + shape.extra;
  Survey s;
  const std::vector<RowBand> bands = estimate_bands(shape.width, shape.height, shape.colour);
  const std::uint32_t rows = sample_rows(bands);
  std::uint32_t end = 0;
  if (want_sample) {
    s.sample.resize(w * rows * shape.colour);
    end = bands.back().y + bands.back().rows;
  }
  if (want_ends) end = shape.height;
  std::vector<float> buf;
  for (std::uint32_t y0 = 0; y0 < end; y0 += chunk) {
    const std::uint32_t n = std::min(chunk, shape.height - y0);
    buf.resize(w * n * planes);
    source.read(n, buf.data());
    if (want_sample) {
      std::uint32_t at = 0;  // the band's first row in the sample
      for (const RowBand &b : bands) {
        const std::uint32_t a = std::max(b.y, y0), z = std::min(b.y + b.rows, y0 + n);
        if (a < z)
          copy_rows(buf.data(), n, a - y0, z - y0, s.sample.data(), rows, at + a - b.y, w,
                    shape.colour);
        at += b.rows;
      }
    }
    if (!want_ends) continue;
    const std::size_t colour = w * n * shape.colour;
    scale.to_work(buf.data(), colour);
    for (std::size_t i = 0; i < colour; ++i) {
      s.lo = std::min(s.lo, buf[i]);
      s.hi = std::max(s.hi, buf[i]);
    }
  }
  source.rewind();
  return s;
}

// Output bands [k * rows, (k + 1) * rows) and the input each reads: its rows
// with `margin` more on each side, cut at the image's border.
struct Bands {
  std::uint32_t height, rows, margin;
  std::size_t count() const { return (height + rows - 1) / rows; }
  std::uint32_t r0(std::size_t k) const { return static_cast<std::uint32_t>(k * rows); }
  std::uint32_t r1(std::size_t k) const { return std::min(height, r0(k) + rows); }
  std::uint32_t s0(std::size_t k) const { return r0(k) - std::min(r0(k), margin); }
  std::uint32_t s1(std::size_t k) const { return std::min(height, r1(k) + margin); }
};

// The read stage: band k's input rows, the rows it shares with band k - 1
// kept from that band and the rest read on.
class SlabReader {
 public:
  SlabReader(RowSource &source, const StreamShape &shape, const Bands &bands,
             const WorkScale &scale)
      : source_(source), shape_(shape), bands_(bands), scale_(scale) {}

  void operator()(std::size_t k, std::vector<float> &in) {
    const std::size_t w = shape_.width;
    const unsigned planes = shape_.colour + shape_.extra;
    const std::uint32_t s0 = bands_.s0(k), s1 = bands_.s1(k), h = s1 - s0;
    in.resize(w * h * planes);
    const std::uint32_t kept = tail_rows_ > 0 && tail_end_ > s0 ? tail_end_ - s0 : 0;
    if (kept > 0)
      copy_rows(tail_.data(), tail_rows_, tail_rows_ - kept, tail_rows_, in.data(), h, 0, w,
                planes);
    fresh_.resize(w * (h - kept) * planes);
    source_.read(h - kept, fresh_.data());
    // Only the colour planes go to the work scale; alpha stays as read.
    scale_.to_work(fresh_.data(), w * (h - kept) * shape_.colour);
    copy_rows(fresh_.data(), h - kept, 0, h - kept, in.data(), h, kept, w, planes);
    // The next band starts this many rows before this one's end.
    if (k + 1 < bands_.count()) {
      tail_rows_ = s1 - bands_.s0(k + 1);
      tail_end_ = s1;
      tail_.resize(w * tail_rows_ * planes);
      copy_rows(in.data(), h, h - tail_rows_, h, tail_.data(), tail_rows_, 0, w, planes);
    }
  }

 private:
  RowSource &source_;
  const StreamShape &shape_;
  const Bands &bands_;
  const WorkScale &scale_;
  std::vector<float> tail_, fresh_;
  std::uint32_t tail_rows_ = 0, tail_end_ = 0;
};

// Band k of the output (all planes) from the colour `estimate` of its
// input rows, the extra planes from the input.
void band_output(const Bands &bands, std::size_t k, const StreamShape &shape,
                 const std::vector<float> &in, const std::vector<float> &estimate,
                 std::vector<float> &out) {
  const std::size_t w = shape.width;
  const std::uint32_t s0 = bands.s0(k), h = bands.s1(k) - s0;
  const std::uint32_t a = bands.r0(k) - s0, z = bands.r1(k) - s0, n = z - a;
  out.resize(w * n * (shape.colour + shape.extra));
  copy_rows(estimate.data(), h, a, z, out.data(), n, 0, w, shape.colour);
  copy_rows(in.data() + w * h * shape.colour, h, a, z, out.data() + w * n * shape.colour, n, 0, w,
            shape.extra);
}

// Bands of about `samples` colour samples, at least `least` rows.
std::uint32_t default_band_rows(const StreamShape &shape, std::size_t samples, std::size_t least) {
  const std::size_t row = std::size_t{shape.width} * shape.colour;
  const std::size_t rows = std::max(samples / std::max<std::size_t>(row, 1), least);
  return static_cast<std::uint32_t>(std::min<std::size_t>(rows, shape.height));
}

// overlap: reading and writing beside the work (the window denoiser, whose
// bands take about as long as their decoding and encoding); the two-stage
// core takes many times longer, so its bands go one at a time, which keeps
// fewer of them in memory.
void run(const StreamOptions &o, const StreamShape &shape, const Bands &bands, RowSource &source,
         RowSink &sink, const WorkScale &scale, bool overlap,
         const std::function<void(std::size_t, std::vector<float> &, std::vector<float> &)> &work) {
  SlabReader reader(source, shape, bands, scale);
  const std::size_t count = bands.count();
  // After a survey pass: the bar may show from here, with no time left known yet.
  if (o.progress) o.progress(0.0);
  // After a survey pass: the bar may show from here, with no time left known yet.
  if (o.progress) o.progress(0.0);
  const std::size_t w = shape.width;
  BandStages stages;
  stages.read = [&](std::size_t k, std::vector<float> &in) { reader(k, in); };
  stages.work = work;
  stages.write = [&](std::size_t k, std::vector<float> &out) {
    const std::uint32_t n = bands.r1(k) - bands.r0(k);
    scale.from_work(out.data(), w * n * shape.colour);
    sink.write(n, out.data());
    if (o.progress) o.progress(static_cast<double>(k + 1) / static_cast<double>(count));
  };
  run_bands(count, stages, overlap && thread_count(o.settings) > 1 && count > 1);
}

void check_scale(const StreamOptions &o, double sigma) {
  const std::string bad =
      check_sigma(sigma, o.check_scale ? o.top : std::numeric_limits<double>::infinity());
  if (!bad.empty()) throw std::invalid_argument(bad);
}

void denoise_dct(const StreamOptions &o, const StreamShape &shape, double sigma, RowSource &source,
                 RowSink &sink) {
  const std::uint32_t margin = static_cast<std::uint32_t>(o.settings.window - 1);
  const Bands bands{
      shape.height,
      o.band_rows ? o.band_rows : default_band_rows(shape, kBandSamples, 4 * std::size_t{margin}),
      margin};
  const WorkScale scale(Method::dct, o.top);
  const unsigned threads = thread_count(o.settings);
  std::vector<float> estimate;
  run(o, shape, bands, source, sink, scale, true,
      [&](std::size_t k, std::vector<float> &in, std::vector<float> &out) {
        const std::uint32_t h = bands.s1(k) - bands.s0(k);
        estimate.resize(std::size_t{shape.width} * h * shape.colour);
        DCTdenoising_band(in, estimate, static_cast<int>(shape.width), static_cast<int>(h),
                          static_cast<int>(shape.colour), static_cast<float>(sigma),
                          o.settings.window == 16 ? 0 : 1, threads);
        band_output(bands, k, shape, in, estimate, out);
      });
}

// The window estimate of rows [r0, r1) of a band (rows s0 .. s0 + h of the
// image) from their own margin, as the whole image's.
void band_window(const std::vector<float> &noisy, const StreamShape &shape, std::uint32_t s0,
                 std::uint32_t h, std::uint32_t r0, std::uint32_t r1, float sigma, unsigned threads,
                 std::vector<float> &around, std::vector<float> &window, std::uint32_t &w0) {
  const std::size_t w = shape.width;
  w0 = r0 - std::min(r0, kWindowMargin);
  const std::uint32_t w1 = std::min(shape.height, r1 + kWindowMargin);
  around.resize(w * (w1 - w0) * shape.colour);
  copy_rows(noisy.data(), h, w0 - s0, w1 - s0, around.data(), w1 - w0, 0, w, shape.colour);
  tarnel::window_estimate(around, window, shape.width, w1 - w0, shape.colour, sigma, threads);
}

// A pass of its own for the mix: each band's sums of the risk estimate
// over its rows, from the estimates on its input and on that input moved
// along the probe (exact integers, so the bands add up to the whole
// image's).
tarnel::MixChoice mix_choice(const tarnel::Options &opt, const StreamShape &shape,
                             const Bands &bands, RowSource &source, const WorkScale &scale,
                             tarnel::ClipEnds ends) {
  const std::size_t w = shape.width;
  const unsigned threads = opt.threads;
  const unsigned variants = tarnel::judges_threshold(opt) ? 2 : 1;
  SlabReader reader(source, shape, bands, scale);
  std::vector<float> in, noisy, moved, unused, t[2], t_moved[2], est[2][2], window[2], around;
  std::vector<float> kept[7];
  tarnel::MixSums sums;
  for (std::size_t k = 0; k < bands.count(); ++k) {
    reader(k, in);
    const std::uint32_t s0 = bands.s0(k), h = bands.s1(k) - s0;
    const std::uint32_t r0 = bands.r0(k), r1 = bands.r1(k), n = r1 - r0;
    noisy.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(w * h * shape.colour));
    moved.resize(noisy.size());
    tarnel::moved_input({shape.width, h, shape.colour, 0, s0}, opt.sigma, noisy.data(),
                        moved.data());
    const std::vector<float> *inputs[2] = {&noisy, &moved};
    for (unsigned v = 0; v < variants; ++v) {
      tarnel::Options o = tarnel::unblended(opt, v == 1);
      for (unsigned m = 0; m < 2; ++m) {
        const std::string err =
            tarnel::denoise(o, *inputs[m], shape.width, h, shape.colour, unused, est[v][m]);
        if (!err.empty()) throw std::invalid_argument(err);
      }
    }
    std::uint32_t w0 = 0;
    for (unsigned m = 0; m < 2; ++m)
      band_window(*inputs[m], shape, s0, h, r0, r1, opt.sigma, threads, around, window[m], w0);
    const std::uint32_t wh = std::min(shape.height, r1 + kWindowMargin) - w0;
    // The band's own rows of each: noisy, T, T moved, alt, alt moved, D, D moved.
    const std::vector<float> *band_rows[5] = {&noisy, &est[0][0], &est[0][1], &est[1][0],
                                              &est[1][1]};
    for (unsigned q = 0; q < 7; ++q) {
      kept[q].resize(w * n * shape.colour);
      if (q >= 3 && q < 5 && variants == 1) continue;
      if (q < 5)
        copy_rows(band_rows[q]->data(), h, r0 - s0, r1 - s0, kept[q].data(), n, 0, w, shape.colour);
      else
        copy_rows(window[q - 5].data(), wh, r0 - w0, r1 - w0, kept[q].data(), n, 0, w,
                  shape.colour);
    }
    const bool alt = variants == 2;
    tarnel::add(sums,
                tarnel::mix_sums(
                    {shape.width, n, shape.colour, 0, r0}, opt.sigma, ends,
                    {kept[0].data(), kept[1].data(), kept[2].data(), alt ? kept[3].data() : nullptr,
                     alt ? kept[4].data() : nullptr, kept[5].data(), kept[6].data()}));
  }
  source.rewind();
  return tarnel::blend_choice(sums, opt.sigma);
}

void denoise_twostage(const StreamOptions &o, const StreamShape &shape, double sigma,
                      RowSource &source, RowSink &sink) {
  const WorkScale scale(Method::twostage, o.top);
  const unsigned threads = thread_count(o.settings);
  const float s = scale.work_sigma(sigma);
  const tarnel::Options opt = twostage_options(s, threads);
  const std::size_t w = shape.width;
  const std::string refused =
      tarnel::check(opt, w * shape.height * shape.colour, shape.width, shape.height, shape.colour);
  if (!refused.empty()) throw std::invalid_argument(refused);
  const tarnel::PieceGeometry g = tarnel::piece_geometry(opt);
  const std::uint32_t margin = round_up(g.reach, g.row_step);
  const std::uint32_t rows = round_up(
      o.band_rows ? o.band_rows
                  : default_band_rows(shape, kTwoStageBandSamples, 8 * std::size_t{margin}),
      g.row_step);
  const Bands bands{shape.height, rows, margin};

  const Survey sv = survey(source, shape, std::max<std::uint32_t>(rows, 64), false, true, scale);
  tarnel::ClipEnds ends;
  ends.lo = sv.lo == 0.f;
  ends.hi = sv.hi == 255.f;
  const tarnel::MixChoice choice = tarnel::blends(opt, shape.width, shape.height)
                                       ? mix_choice(opt, shape, bands, source, scale, ends)
                                       : tarnel::MixChoice{false, 1.0};
  tarnel::Options piece = tarnel::unblended(opt, choice.alt);
  piece.threads = threads;
  const bool unclip = tarnel::params_for(s, true).unclip;

  std::vector<float> colour, basic, estimate, around, window;
  run(o, shape, bands, source, sink, scale, false,
      [&](std::size_t k, std::vector<float> &in, std::vector<float> &out) {
        const std::uint32_t s0 = bands.s0(k), h = bands.s1(k) - s0;
        const std::size_t n = w * h * shape.colour;
        const std::vector<float> *noisy = &in;
        if (shape.extra > 0) {
          colour.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
          noisy = &colour;
        }
        const std::string err =
            tarnel::denoise(piece, *noisy, shape.width, h, shape.colour, basic, estimate);
        if (!err.empty()) throw std::invalid_argument(err);
        const std::uint32_t r0 = bands.r0(k), r1 = bands.r1(k);
        if (choice.a < 1.0) {
          std::uint32_t w0 = 0;
          band_window(*noisy, shape, s0, h, r0, r1, s, threads, around, window, w0);
          const std::uint32_t w1 = std::min(shape.height, r1 + kWindowMargin);
          for (unsigned c = 0; c < shape.colour; ++c)
            tarnel::blend_mix(choice.a, window.data() + (c * std::size_t{w1 - w0} + (r0 - w0)) * w,
                              estimate.data() + (c * std::size_t{h} + (r0 - s0)) * w,
                              w * (r1 - r0));
        }
        band_output(bands, k, shape, in, estimate, out);
        if (unclip) tarnel::undo_clipping(s, ends, out.data(), w * (r1 - r0) * shape.colour);
      });
}

}  // namespace

DenoiseReport streamed_denoise(const StreamOptions &o, const StreamShape &shape, RowSource &source,
                               RowSink &sink) {
  DenoiseReport r{o.settings.noise.sigma, o.settings.noise.estimated()};
  if (r.estimated) {
    const Survey sv = survey(source, shape, 256, true, false, WorkScale(Method::dct, o.top));
    r.sigma = estimate_noise(sv.sample, shape.width,
                             sample_rows(estimate_bands(shape.width, shape.height, shape.colour)),
                             shape.colour, o.top);
  }
  check_scale(o, r.sigma);
  if (o.settings.method == Method::dct) {
    denoise_dct(o, shape, r.sigma, source, sink);
  } else {
    denoise_twostage(o, shape, r.sigma, source, sink);
  }
  return r;
}

}  // namespace dctsuite
