#include "tarnel/mix.h"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.h"
#include "tarnel/clipping.h"
#include "tarnel/params.h"
#include "tarnel/window.h"

namespace tarnel {

namespace {

// A fixed sequence of signs (+1 / -1), the probe of the divergence estimate.
float probe_sign(std::uint64_t &state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return (state >> 33) & 1 ? 1.f : -1.f;
}

// The tiles on which the mix is judged: the image cut into cells of kTile
// to 2 kTile - 1 samples a side, of which every kTileEvery-th along
// diagonal stripes (so that the sample spans both axes). When that leaves
// fewer than four, every cell, or, if no second stage-1 threshold is
// judged, the whole image as one tile: its runs on y are then the image's
// own estimates and only those on the moved input cost extra. The two
// stage-1 thresholds are judged better on the cells than on the whole
// image (docs/quality.md).
// Past kMaxTiles the estimate hardly gains while its cost grows with the
// image, so large images keep that many, evenly spread over the sample.
const unsigned kTile = 128, kTileEvery = 4, kTileMargin = 16, kMaxTiles = 16;

// The terms of Stein's unbiased risk estimate of a mix a T + (1 - a) D on
// one tile: r.d and d.d with r = y - D, d = T - D, and the divergences of
// T and D, each by one run on the input moved by eps along a sign probe b:
// div F ~ b . (F(y + eps b) - F(y)) / eps. A tile's runs are independent
// jobs, so that the tiles' runs together fill the threads.
struct TileRuns {
  Rect t;
  std::vector<float> y, moved, b;
  // T and D on y and on the moved input, then T with the other stage-1
  // threshold on both (when there is one).
  enum { kT, kTMoved, kD, kDMoved, kAlt, kAltMoved, kRuns };
  std::vector<float> out[kRuns];
};

// The runs a tile needs: the last two only with a second stage-1 threshold.
unsigned tile_runs(const Options &plain) {
  return plain.params.hard_lambda_alt > 0.f ? TileRuns::kRuns : TileRuns::kAlt;
}

void tile_inputs(const Options &plain, const std::vector<float> &noisy, unsigned w, unsigned h,
                 unsigned chnls, const Rect &t, std::uint64_t seed, TileRuns &r) {
  const float eps = 0.1f * plain.sigma;
  const size_t n = (size_t)t.w * t.h * chnls;
  r.t = t;
  r.y.resize(n);
  r.moved.resize(n);
  r.b.resize(n);
  std::uint64_t state = seed;
  for (unsigned c = 0; c < chnls; c++)
    for (unsigned row = 0; row < t.h; row++)
      for (unsigned x = 0; x < t.w; x++) {
        const size_t i = ((size_t)c * t.h + row) * t.w + x;
        r.y[i] = noisy[((size_t)c * h + t.y + row) * w + t.x + x];
        r.b[i] = probe_sign(state);
        r.moved[i] = r.y[i] + eps * r.b[i];
      }
}

// Run k of a tile on `threads` threads (the bits do not depend on them);
// a two-stage run's basic estimate goes to basic.
void tile_run(const Options &plain, unsigned chnls, unsigned k, TileRuns &r, unsigned threads,
              std::vector<float> &basic) {
  const Rect &t = r.t;
  const std::vector<float> &in = k % 2 == 0 ? r.y : r.moved;
  if (k == TileRuns::kD || k == TileRuns::kDMoved) {
    window_estimate(in, r.out[k], t.w, t.h, chnls, plain.sigma, threads);
  } else {
    Options o = k < TileRuns::kAlt ? plain : with_choice(plain, true);
    o.threads = threads;
    denoise(o, in, t.w, t.h, chnls, basic, r.out[k]);
  }
}

MixTerms tile_sums(const Options &plain, unsigned chnls, const TileRuns &r) {
  const float eps = 0.1f * plain.sigma;
  const Rect &t = r.t;
  const size_t n = r.y.size();
  const std::vector<float> &y = r.y, &b = r.b;
  const std::vector<float> &tv = r.out[TileRuns::kT], &tm = r.out[TileRuns::kTMoved];
  const std::vector<float> &dv = r.out[TileRuns::kD], &dm = r.out[TileRuns::kDMoved];
  const std::vector<float> &av = r.out[TileRuns::kAlt], &am = r.out[TileRuns::kAltMoved];
  const bool alt = tile_runs(plain) == TileRuns::kRuns;
  MixTerms m;
  m.samples = (double)n;
  // Sums over the tile's inside, where the tile's estimates behave as the
  // whole image's do (its own border sees fewer similar blocks). Noise
  // clipped to the byte range (a noisy 8-bit image) is not the Gaussian
  // noise the risk estimate assumes: at an end that was clipped only the
  // samples whose window estimate lies 3 sigma or more from it count (their
  // noise reaches the end once in 700 draws). Counting every sample picks
  // far too much of the window estimate at high noise (docs/quality.md).
  const ClipEnds ends = clipped_ends(y.data(), n);
  const float lo = ends.lo ? 3.f * plain.sigma : -INFINITY;
  const float hi = ends.hi ? 255.f - 3.f * plain.sigma : INFINITY;
  const unsigned mx = std::min(kTileMargin, (t.w - 1) / 4),
                 my = std::min(kTileMargin, (t.h - 1) / 4);
  for (unsigned c = 0; c < chnls; c++)
    for (unsigned r = my; r < t.h - my; r++)
      for (unsigned x = mx; x < t.w - mx; x++) {
        const size_t i = ((size_t)c * t.h + r) * t.w + x;
        if (dv[i] < lo || dv[i] > hi) continue;
        const double d = (double)tv[i] - dv[i];
        m.rd += ((double)y[i] - dv[i]) * d;
        m.dd += d * d;
        m.div_t += (double)b[i] * ((double)tm[i] - tv[i]);
        m.div_d += (double)b[i] * ((double)dm[i] - dv[i]);
        m.rt += ((double)y[i] - tv[i]) * ((double)y[i] - tv[i]);
        m.inside++;
        if (alt) {
          const double d2 = (double)av[i] - dv[i];
          m.rd_alt += ((double)y[i] - dv[i]) * d2;
          m.dd_alt += d2 * d2;
          m.div_alt += (double)b[i] * ((double)am[i] - av[i]);
          m.rt_alt += ((double)y[i] - av[i]) * ((double)y[i] - av[i]);
        }
      }
  m.div_t /= eps;
  m.div_d /= eps;
  m.div_alt /= eps;
  return m;
}

MixTerms mix_terms(const Options &plain, const std::vector<float> &noisy, unsigned w, unsigned h,
                   unsigned chnls, const Rect &t, std::uint64_t seed) {
  TileRuns r;
  tile_inputs(plain, noisy, w, h, chnls, t, seed, r);
  std::vector<float> basic;
  for (unsigned k = 0; k < tile_runs(plain); k++)
    tile_run(plain, chnls, k, r, plain.threads, basic);
  return tile_sums(plain, chnls, r);
}

}  // namespace

std::vector<Rect> blend_tiles(const Options &opt, unsigned w, unsigned h) {
  const unsigned nx = std::max(1u, w / kTile), ny = std::max(1u, h / kTile);
  const auto cell = [&](unsigned i, unsigned j) {
    const unsigned x0 = (unsigned)((uint64_t)i * w / nx),
                   x1 = (unsigned)((uint64_t)(i + 1) * w / nx);
    const unsigned y0 = (unsigned)((uint64_t)j * h / ny),
                   y1 = (unsigned)((uint64_t)(j + 1) * h / ny);
    return Rect{x0, y0, x1 - x0, y1 - y0};
  };
  std::vector<Rect> tiles;
  for (unsigned j = 0; j < ny; j++)
    for (unsigned i = 0; i < nx; i++)
      if ((i + 3 * j) % kTileEvery == 0) tiles.push_back(cell(i, j));
  if (tiles.size() < 4) {
    if (!(params_of(opt).hard_lambda_alt > 0.f)) return {Rect{0, 0, w, h}};
    tiles.clear();
    for (unsigned j = 0; j < ny; j++)
      for (unsigned i = 0; i < nx; i++) tiles.push_back(cell(i, j));
  }
  if (tiles.size() > kMaxTiles) {
    std::vector<Rect> kept(kMaxTiles);
    for (size_t k = 0; k < kMaxTiles; k++) kept[k] = tiles[k * tiles.size() / kMaxTiles];
    tiles.swap(kept);
  }
  return tiles;
}

// Every run of every tile a job of its own, the two-stage runs (several
// times the window denoiser's cost) first, so that the last jobs are short.
std::vector<MixTerms> tile_terms(const Options &opt, const std::vector<float> &noisy, unsigned w,
                                 unsigned h, unsigned chnls, const std::vector<Rect> &tiles) {
  const Options plain = unblended(opt);
  std::vector<TileRuns> runs(tiles.size());
  for (size_t k = 0; k < tiles.size(); k++)
    tile_inputs(plain, noisy, w, h, chnls, tiles[k], 0x5eed + k, runs[k]);
  std::vector<std::pair<size_t, unsigned>> jobs;
  for (unsigned k : {TileRuns::kT, TileRuns::kTMoved, TileRuns::kAlt, TileRuns::kAltMoved,
                     TileRuns::kD, TileRuns::kDMoved})
    if (k < tile_runs(plain))
      for (size_t i = 0; i < tiles.size(); i++) jobs.push_back({i, k});
  dctsuite::parallel_for_each(jobs.size(), opt.threads, [&](std::size_t j) {
    std::vector<float> basic;
    tile_run(plain, chnls, jobs[j].second, runs[jobs[j].first], 1, basic);
  });
  std::vector<MixTerms> terms(tiles.size());
  for (size_t k = 0; k < tiles.size(); k++) terms[k] = tile_sums(plain, chnls, runs[k]);
  return terms;
}

void blend_with_window(const Options &opt, double a, const std::vector<float> &noisy, unsigned w,
                       unsigned h, unsigned chnls, std::vector<float> &d,
                       std::vector<float> &final_estimate) {
  if (a >= 1.0) return;
  if (d.size() != noisy.size()) window_estimate(noisy, d, w, h, chnls, opt.sigma, opt.threads);
  const std::size_t least = dctsuite::kMinSamplesPerChunk;
  dctsuite::parallel_for(d.size(), opt.threads, least, [&](std::size_t begin, std::size_t end) {
    blend_mix(a, d.data() + begin, final_estimate.data() + begin, end - begin);
  });
}

// One run at a time on every thread keeps the memory to one run's.
MixChoice image_as_sample(const Options &opt, const std::vector<float> &noisy, unsigned width,
                          unsigned height, unsigned chnls, std::vector<float> &basic,
                          std::vector<float> &final_estimate, std::vector<float> &window) {
  const Options plain = unblended(opt);
  TileRuns r;
  tile_inputs(plain, noisy, width, height, chnls, Rect{0, 0, width, height}, 0x5eed, r);
  std::vector<float> basics[2], unused;
  for (unsigned k = 0; k < tile_runs(plain); k++)
    tile_run(plain, chnls, k, r, opt.threads,
             k == TileRuns::kT     ? basics[0]
             : k == TileRuns::kAlt ? basics[1]
                                   : unused);
  const MixChoice choice = blend_choice({tile_sums(plain, chnls, r)}, opt.sigma);
  final_estimate.swap(r.out[choice.alt ? TileRuns::kAlt : TileRuns::kT]);
  basic.swap(basics[choice.alt ? 1 : 0]);
  window.swap(r.out[TileRuns::kD]);
  return choice;
}

Options unblended(const Options &opt) {
  Options plain = opt;
  plain.params = params_of(opt);
  plain.use_params = true;
  plain.params.blend = false;
  plain.params.unclip = false;
  plain.threads = 1;
  return plain;
}

bool blends(const Options &opt, unsigned width, unsigned height) {
  const Params params = params_of(opt);
  // The window denoiser needs 16 x 16 samples.
  return params.blend && params.grouping && opt.sigma > 0.f && width >= 16 && height >= 16;
}

MixTerms blend_terms(const Options &opt, const std::vector<float> &tile, unsigned tile_w,
                     unsigned tile_h, unsigned chnls, std::size_t index) {
  return mix_terms(unblended(opt), tile, tile_w, tile_h, chnls, Rect{0, 0, tile_w, tile_h},
                   0x5eed + index);
}

Options with_choice(const Options &opt, bool alt) {
  Options o = opt;
  o.params = params_of(opt);
  o.use_params = true;
  if (alt && o.params.hard_lambda_alt > 0.f) o.params.hard.lambda = o.params.hard_lambda_alt;
  return o;
}

// The final mix a T + (1 - a) D, D the 16x16 DCT window estimate, takes the
// a in [0.25, 1] that minimises, on the sample tiles, Stein's unbiased
// estimate of the mean squared error
//   |y - f_a|^2 - N sigma^2 + 2 sigma^2 (a div T + (1 - a) div D),
// i.e. a = (r.d - sigma^2 (div T - div D)) / d.d. The two stages and the
// window denoiser fail on different structures (grouping on smooth,
// low-contrast areas, where blocks of 8 average too little), so their mix
// beats both there. The same estimate, |y - T|^2 + 2 sigma^2 div T, judges
// the second stage made with either stage-1 threshold.
MixChoice blend_choice(const std::vector<MixTerms> &terms, float sigma) {
  MixTerms sum;
  for (const MixTerms &m : terms) {
    sum.rd += m.rd;
    sum.dd += m.dd;
    sum.div_t += m.div_t;
    sum.div_d += m.div_d;
    sum.rt += m.rt;
    sum.inside += m.inside;
    sum.samples += m.samples;
    sum.rd_alt += m.rd_alt;
    sum.dd_alt += m.dd_alt;
    sum.div_alt += m.div_alt;
    sum.rt_alt += m.rt_alt;
  }
  // Too few samples far enough from clipped ends (a quarter or more of the
  // tiles' samples when nothing was clipped): unmixed.
  if (sum.inside * 8.0 < sum.samples) return {false, 1.0};
  // At least a quarter of the second stage: the probe's noise moves the
  // estimated a a long way on a smooth picture, while the best a found with
  // the clean images is never below 0.25 (docs/quality.md).
  const double kMinShare = 0.25;
  const double s2 = (double)sigma * sigma;
  // The two thresholds' second stages are alike, so the common probe's
  // noise largely cancels in the difference of their risks; beyond 0.003
  // sigma^2 per sample its sign was the true one on every photograph.
  const bool alt = sum.dd_alt > 0.0 && sum.rt_alt - sum.rt + 2.0 * s2 * (sum.div_alt - sum.div_t) <
                                           -0.003 * s2 * sum.inside;
  const double rd = alt ? sum.rd_alt : sum.rd, dd = alt ? sum.dd_alt : sum.dd;
  const double div = alt ? sum.div_alt : sum.div_t;
  return {alt,
          dd > 0.0 ? std::min(1.0, std::max(kMinShare, (rd - s2 * (div - sum.div_d)) / dd)) : 1.0};
}

void blend_mix(double a, const float *window, float *final_estimate, std::size_t count) {
  if (a >= 1.0) return;
  for (size_t i = 0; i < count; i++)
    final_estimate[i] = (float)(a * final_estimate[i] + (1.0 - a) * window[i]);
}

void blend_mix(double a, const std::vector<float> &window, std::vector<float> &final_estimate) {
  blend_mix(a, window.data(), final_estimate.data(), window.size());
}

}  // namespace tarnel
