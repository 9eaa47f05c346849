#include "dctsuite/streamed_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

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
// The survey pass reads in chunks of this many rows.
constexpr std::uint32_t kSurveyRows = 64;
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
  // The ends of the colour samples on the work scale.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
};

// One pass over the source, in chunks of `chunk` rows: the sample rows of
// the noise estimate's bands (when want_sample) and the ends on the work
// scale `scale` (when want_ends). Reads no further than needed.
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

void denoise_whole(const StreamOptions &o, const StreamShape &shape, double sigma,
                   RowSource &source, RowSink &sink) {
  const std::size_t plane = std::size_t{shape.width} * shape.height;
  std::vector<float> planes(plane * (shape.colour + shape.extra)), out;
  source.read(shape.height, planes.data());
  const std::vector<float> colour(
      planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(plane * shape.colour));
  denoise_planes(o.settings, sigma, o.top, colour, shape.width, shape.height, shape.colour, out);
  std::copy(out.begin(), out.end(), planes.begin());
  sink.write(shape.height, planes.data());
  if (o.progress) o.progress(1.0);
}

// The mix pass's second stages of each band's own rows, for every
// threshold judged, in a temporary file (unlinked at once): the last pass
// reads the chosen one back instead of making it again. Band k's rows
// [r0, r1) of variant v and plane c lie at sample
// ((variants * r0 + v * n) * planes + c * n) * width, n = r1 - r0. Given up,
// so that the last pass makes them again, when the file cannot be made or
// written (a full disk).
class StageStore {
 public:
  explicit StageStore(bool wanted) {
    if (!wanted) return;
    const char *dir = std::getenv("TMPDIR");
    std::string name =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dctsuite-stages-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return;
    unlink(name.c_str());
    file_ = fdopen(fd, "w+b");
    if (file_ == nullptr) close(fd);
  }
  ~StageStore() { drop(); }
  StageStore(const StageStore &) = delete;
  StageStore &operator=(const StageStore &) = delete;

  bool kept() const { return file_ != nullptr; }
  void put(const float *samples, std::size_t count) {
    if (file_ != nullptr && std::fwrite(samples, sizeof(float), count, file_) != count) drop();
  }
  void get(std::uint64_t at, float *samples, std::size_t count) {
    if (fseeko(file_, static_cast<off_t>(at * sizeof(float)), SEEK_SET) != 0 ||
        std::fread(samples, sizeof(float), count, file_) != count)
      throw std::runtime_error("cannot read back the temporary file of the second stages");
  }

 private:
  void drop() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  std::FILE *file_ = nullptr;
};

// A band's estimates for the mix's sums, h rows from row s0 of the image:
// the noisy input, the second stage and the window estimate on it and on
// the moved input.
struct BandEstimates {
  std::uint32_t s0, h;
  const float *noisy, *t, *t_moved, *d, *d_moved;
};

// The mix's sums over rows [r0, r1) of the image from a band's estimates,
// in slices of rows on the threads (the sums are exact integers, so any cut
// gives the same total).
tarnel::MixSums band_sums(const BandEstimates &e, std::uint32_t r0, std::uint32_t r1,
                          const StreamShape &shape, float sigma, tarnel::ClipEnds ends,
                          unsigned threads) {
  constexpr std::uint32_t kSlice = 16;
  const std::size_t w = shape.width, slices = (r1 - r0 + kSlice - 1) / kSlice;
  std::vector<tarnel::MixSums> parts(slices);
  parallel_for_each(slices, threads, [&](std::size_t k) {
    const std::uint32_t a = r0 + static_cast<std::uint32_t>(k) * kSlice;
    const std::uint32_t n = std::min(r1, a + kSlice) - a;
    std::vector<float> rows[5];
    const float *from[5] = {e.noisy, e.t, e.t_moved, e.d, e.d_moved};
    for (unsigned i = 0; i < 5; ++i) {
      rows[i].resize(w * n * shape.colour);
      copy_rows(from[i], e.h, a - e.s0, a - e.s0 + n, rows[i].data(), n, 0, w, shape.colour);
    }
    const tarnel::MixInputs in{rows[0].data(), rows[1].data(), rows[2].data(), nullptr,
                               nullptr,        rows[3].data(), rows[4].data()};
    parts[k] = tarnel::mix_sums({shape.width, n, shape.colour, 0, a}, sigma, ends, in);
  });
  tarnel::MixSums total;
  for (const tarnel::MixSums &p : parts) tarnel::add(total, p);
  return total;
}

// The sums of the whole image, one band at a time. Each threshold's second
// stages are summed on their own, which keeps two of them in memory instead
// of four: mix_sums gives the other threshold's terms with its estimates in
// the first one's place.
tarnel::MixSums streamed_mix_sums(const tarnel::Options &opt, const StreamShape &shape,
                                  const Bands &bands, RowSource &source, const WorkScale &scale,
                                  tarnel::ClipEnds ends, StageStore &store,
                                  const std::function<void(double)> &progress) {
  const std::size_t w = shape.width;
  const float s = opt.sigma;
  const unsigned threads = opt.threads;
  const unsigned variants = tarnel::judges_threshold(opt) ? 2 : 1;
  SlabReader reader(source, shape, bands, scale);
  tarnel::MixSums total;
  std::vector<float> in, moved, d, d_moved, basic, t, t_moved;
  for (std::size_t k = 0; k < bands.count(); ++k) {
    reader(k, in);
    const std::uint32_t s0 = bands.s0(k), h = bands.s1(k) - s0;
    const std::uint32_t r0 = bands.r0(k), r1 = bands.r1(k);
    // The colour planes come first: the extra ones are cut off.
    in.resize(w * h * shape.colour);
    moved.resize(in.size());
    tarnel::moved_input({shape.width, h, shape.colour, 0, s0}, s, in.data(), moved.data());
    // The window estimate over the whole band: its margin is far wider than
    // the window's.
    tarnel::window_estimate(in, d, shape.width, h, shape.colour, s, threads);
    tarnel::window_estimate(moved, d_moved, shape.width, h, shape.colour, s, threads);
    for (unsigned v = 0; v < variants; ++v) {
      tarnel::Options piece = tarnel::unblended(opt, v == 1);
      for (auto [input, out] : {std::pair{&in, &t}, std::pair{&moved, &t_moved}}) {
        const std::string err =
            tarnel::denoise(piece, *input, shape.width, h, shape.colour, basic, *out);
        if (!err.empty()) throw std::invalid_argument(err);
      }
      for (unsigned c = 0; c < shape.colour; ++c)
        store.put(t.data() + (c * std::size_t{h} + (r0 - s0)) * w, w * (r1 - r0));
      const tarnel::MixSums part =
          band_sums({s0, h, in.data(), t.data(), t_moved.data(), d.data(), d_moved.data()}, r0, r1,
                    shape, s, ends, threads);
      if (v == 0) {
        tarnel::add(total, part);
      } else {
        total.rd[1] += part.rd[0];
        total.dd[1] += part.dd[0];
        total.rt[1] += part.rt[0];
        total.div_t[1] += part.div_t[0];
      }
    }
    if (progress) progress(static_cast<double>(k + 1) / static_cast<double>(bands.count()));
  }
  source.rewind();
  return total;
}

// ends: those of the whole image (from the survey pass).
void denoise_twostage(const StreamOptions &o, const StreamShape &shape, double sigma,
                      tarnel::ClipEnds ends, RowSource &source, RowSink &sink) {
  const WorkScale scale(Method::twostage, o.top);
  const unsigned threads = thread_count(o.settings);
  const float s = scale.work_sigma(sigma);
  const tarnel::Options opt = twostage_options(s, threads);
  const std::size_t w = shape.width;
  const std::string refused =
      tarnel::check(opt, w * shape.height * shape.colour, shape.width, shape.height, shape.colour);
  if (!refused.empty()) throw std::invalid_argument(refused);
  const tarnel::PieceGeometry g = tarnel::piece_geometry(opt);
  // The window estimate, computed over whole bands, must see its own reach
  // too (far below the grouping's).
  const std::uint32_t margin = round_up(std::max(g.reach, unsigned{kWindowMargin}), g.row_step);
  const std::uint32_t rows = round_up(
      o.band_rows ? o.band_rows
                  : default_band_rows(shape, kTwoStageBandSamples, 8 * std::size_t{margin}),
      g.row_step);
  const Bands bands{shape.height, rows, margin};
  if (bands.count() == 1) {
    // One band: the whole call itself, which makes each estimate once.
    denoise_whole(o, shape, sigma, source, sink);
    return;
  }

  const bool blend = tarnel::blends(opt, shape.width, shape.height);
  StageStore store(blend && o.keep_stages);
  const unsigned variants = tarnel::judges_threshold(opt) ? 2 : 1;
  // The progress over both passes: the mix's makes 2 runs of the two stages
  // per threshold judged, the last one more or (reading them back) little.
  const double first = !blend ? 0.0 : store.kept() ? 0.95 : 2.0 * variants / (2.0 * variants + 1);
  std::function<void(double)> mix_progress;
  StreamOptions last = o;
  if (o.progress) {
    mix_progress = [&](double f) { o.progress(first * f); };
    last.progress = [&](double f) { o.progress(first + (1.0 - first) * f); };
  }
  const tarnel::MixChoice choice =
      blend ? tarnel::blend_choice(
                  streamed_mix_sums(opt, shape, bands, source, scale, ends, store, mix_progress), s)
            : tarnel::MixChoice{false, 1.0};
  const tarnel::Options piece = tarnel::unblended(opt, choice.alt);
  const bool unclip = tarnel::params_for(s, true).unclip;

  std::vector<float> colour, basic, estimate, window;
  run(last, shape, bands, source, sink, scale, false,
      [&](std::size_t k, std::vector<float> &in, std::vector<float> &out) {
        const std::uint32_t s0 = bands.s0(k), h = bands.s1(k) - s0;
        const std::size_t n = w * h * shape.colour;
        const std::vector<float> *noisy = &in;
        if (shape.extra > 0) {
          colour.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
          noisy = &colour;
        }
        const std::uint32_t r0 = bands.r0(k), r1 = bands.r1(k);
        if (store.kept()) {
          // Only the band's own rows are read back; the rest of estimate
          // goes unused.
          estimate.resize(n);
          const std::size_t plane = w * (r1 - r0);
          const std::uint64_t at =
              (std::uint64_t{variants} * r0 + (choice.alt ? r1 - r0 : 0)) * w * shape.colour;
          for (unsigned c = 0; c < shape.colour; ++c)
            store.get(at + c * plane, estimate.data() + (c * std::size_t{h} + (r0 - s0)) * w,
                      plane);
        } else {
          const std::string err =
              tarnel::denoise(piece, *noisy, shape.width, h, shape.colour, basic, estimate);
          if (!err.empty()) throw std::invalid_argument(err);
        }
        if (choice.a < 1.0) {
          tarnel::window_estimate(*noisy, window, shape.width, h, shape.colour, s, threads);
          for (unsigned c = 0; c < shape.colour; ++c) {
            const std::size_t at = (c * std::size_t{h} + (r0 - s0)) * w;
            tarnel::blend_mix(choice.a, window.data() + at, estimate.data() + at, w * (r1 - r0));
          }
        }
        band_output(bands, k, shape, in, estimate, out);
        if (unclip) tarnel::undo_clipping(s, ends, out.data(), w * (r1 - r0) * shape.colour);
      });
}

}  // namespace

DenoiseReport streamed_denoise(const StreamOptions &o, const StreamShape &shape, RowSource &source,
                               RowSink &sink) {
  DenoiseReport r{o.settings.noise.sigma, o.settings.noise.estimated()};
  const bool twostage = o.settings.method == Method::twostage;
  // One pass for what needs the whole image: the noise estimate's sample
  // and, for the two-stage core, the ends at which the image was clipped.
  if (!r.estimated) check_scale(o, r.sigma);
  Survey sv;
  if (r.estimated || twostage)
    sv = survey(source, shape, kSurveyRows, r.estimated, twostage,
                WorkScale(Method::twostage, o.top));
  if (r.estimated)
    r.sigma = estimate_noise(sv.sample, shape.width,
                             sample_rows(estimate_bands(shape.width, shape.height, shape.colour)),
                             shape.colour, o.top);
  if (r.estimated) check_scale(o, r.sigma);
  if (!twostage) {
    denoise_dct(o, shape, r.sigma, source, sink);
  } else {
    // An end counts when some sample lies on it and none beyond it.
    tarnel::ClipEnds ends;
    ends.lo = sv.lo == 0.f;
    ends.hi = sv.hi == 255.f;
    denoise_twostage(o, shape, r.sigma, ends, source, sink);
  }
  return r;
}

}  // namespace dctsuite
